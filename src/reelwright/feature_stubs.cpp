// Initialisers of feature units whose tables and state arrive with their own units. Each
// moves into its unit's source file when that unit is built.
#include "reelwright/library/library.hpp"

namespace reelwright {

void FolderLutFeatures::init_folder_luts(db::Connection&) {}

}  // namespace reelwright
