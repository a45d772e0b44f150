#pragma once

#include "reelwright/store/catalogue_core.hpp"

namespace reelwright {

class FolderLutFeatures : public virtual CatalogueCore {
 public:
  void init_folder_luts(db::Connection& db);
};

}  // namespace reelwright
