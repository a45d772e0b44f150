#pragma once

#include "reelwright/catalogue_core.hpp"

namespace reelwright {

class StorageFeatures : public virtual CatalogueCore {
 public:
  void init_storage(db::Connection& db);
  // Rebuilds a clips table of an older layout whose path was unique; runs before the schema.
  void migrate_storage_paths();
};

}  // namespace reelwright
