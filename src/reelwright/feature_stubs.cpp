// Initialisers of feature units whose tables and state arrive with their own units. Each
// moves into its unit's source file when that unit is built.
#include "reelwright/catalog.hpp"

namespace reelwright {

void FolderLutFeatures::init_folder_luts(db::Connection&) {}
void LibraryFeatures::init_library() {}
void PipelineFeatures::init_pipeline() {}
bool PipelineFeatures::pipeline_phase(const Json&) { return false; }

}  // namespace reelwright
