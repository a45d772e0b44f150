/*
 * Declares a catalogue layer whose setup runs on the caller's connection.
 */
#pragma once

#include "reelwright/catalogue_core.hpp"

namespace reelwright {

class PreviewStorageFeatures : public virtual CatalogueCore {
 public:
  void init_preview_storage(db::Connection& db);
};

}  // namespace reelwright
