#pragma once

#include <string>

#include "reelwright/archives/archive.hpp"
#include "reelwright/library/folder_luts.hpp"
#include "reelwright/store/organisation.hpp"
#include "reelwright/library/shoots.hpp"

namespace reelwright {

class LibraryFeatures : public FolderLutFeatures,
                        public OrganisationFeatures,
                        public ShootFeatures,
                        public ArchiveFeatures {
 public:
  // Creates the library's own tables and in-memory state; runs after the core schema.
  void init_library();

  // Adds (`value` true) or removes (false) 1 to 500 visible clips as members of a regular
  // list, journalled as one action. Defined with the lists.
  void bulk_membership(const std::string& list_id, const Json& ids, const Json& value);
};

}  // namespace reelwright
