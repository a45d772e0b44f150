#pragma once

#include <utility>

#include "reelwright/catalogue_core.hpp"
#include "reelwright/semaphore.hpp"

namespace reelwright {

class PipelineFeatures : public virtual CatalogueCore {
 public:
  void init_pipeline();
  // True when a pipeline worker's per-task progress update was recorded on its task.
  bool pipeline_phase(const Json& values);

  // Runs `call` while holding one AI slot, so model calls never exceed the worker limit.
  template <class F>
  auto ai_call(F&& call) {
    Semaphore::Slot slot(_ai_slots);
    return std::forward<F>(call)();
  }

  // Concurrent source reads and model calls; sized (1, 1) until a run sets its limits.
  Semaphore _read_slots{1};
  Semaphore _ai_slots{1};
};

}  // namespace reelwright
