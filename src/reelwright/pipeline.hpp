#pragma once

#include "reelwright/catalogue_core.hpp"

namespace reelwright {

class PipelineFeatures : public virtual CatalogueCore {
 public:
  void init_pipeline();
  // True when a pipeline worker's per-task progress update was recorded on its task.
  bool pipeline_phase(const Json& values);
};

}  // namespace reelwright
