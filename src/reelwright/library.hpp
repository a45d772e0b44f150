#pragma once

#include "reelwright/archive.hpp"
#include "reelwright/folder_luts.hpp"
#include "reelwright/organisation.hpp"
#include "reelwright/shoots.hpp"

namespace reelwright {

class LibraryFeatures : public FolderLutFeatures,
                        public OrganisationFeatures,
                        public ShootFeatures,
                        public ArchiveFeatures {
 public:
  // Creates the library's own tables and in-memory state; runs after the core schema.
  void init_library();
};

}  // namespace reelwright
