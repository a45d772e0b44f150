#pragma once

#include <string>

#include "reelwright/library/folder_luts.hpp"
#include "reelwright/store/organisation.hpp"
#include "reelwright/library/shoots.hpp"

namespace reelwright {

class LibraryFeatures : public virtual FolderLutFeatures,
                        public virtual OrganisationFeatures,
                        public virtual ShootFeatures {
 public:
  // Creates the library's own tables and in-memory state; runs after the core schema.
  void init_library();
};

}  // namespace reelwright
