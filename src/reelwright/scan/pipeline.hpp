#pragma once
// The analysis stage of a scan: the scan's files become durable tasks (`scan_tasks`) that a
// fixed set of pool threads runs out of order, with separate bounds on source reads and model
// calls. Every settled task is written in the same transaction as the job counters, so a
// restart at any moment repeats at most the tasks that were running.
//
// The clip analysis itself (process_clip, pause and resume) is defined in analysis.cpp.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "reelwright/base/semaphore.hpp"
#include "reelwright/library/duplicates.hpp"
#include "reelwright/library/visual_review.hpp"
#include "reelwright/store/search_index.hpp"

namespace reelwright {

inline constexpr const char* TERMINAL[] = {"done", "reused", "skipped", "error"};

struct Profile {
  const char* mode;
  int readers;
  int ai_workers;
};
inline constexpr Profile PROFILES[] = {
    {"background", 1, 1},
    {"balanced", 2, 1},
    {"maximum", 4, 2},
};

inline constexpr const char* NO_VIDEO_STREAM = "No video stream found";
inline constexpr const char* NO_VIDEO_EXCLUDED = "Automatically excluded: no video stream";
inline constexpr const char* PAUSED_MESSAGE = "Paused. Completed clips and deferred files are saved.";
inline constexpr const char* COMPLETE_MESSAGE = "Scan complete.";
inline constexpr const char* ATTENTION_MESSAGE =
    "Scan finished. Some files need attention; you can retry them.";
inline constexpr std::size_t TASK_ERROR_LIMIT = 1500;

// (source readers, AI workers, capacity) for a mode on this machine: readers bounded by the
// processor threads, a second AI worker only with a card of 12000 MB or more, at most two
// readers on a network share. Capacity is 2 × readers + AI workers, or 1 with one reader.
struct Limits {
  int readers = 1;
  int ai_workers = 1;
  int capacity = 1;
};
Limits pipeline_limits(const std::string& mode, unsigned cpu_threads, long gpu_memory_mb,
                       bool network_share);

// Retrying failed clips goes through the visual review's eligible items.
class PipelineFeatures : public virtual DuplicateFeatures,
                         public virtual SearchIndexFeatures,
                         public virtual VisualReviewFeatures {
 public:
  // A running task as the performance view reports it; guarded by `lock`.
  struct TaskRecord {
    std::string filename;  // the clip's relative path
    std::string phase = "Checking source";
    double phase_started = 0;  // monotonic
    std::map<std::string, double> timings;
    long order = 0;  // start order within the run
  };
  // One settling: (clip id, outcome, error text, duplicate flag).
  using Settlement = std::tuple<std::string, std::string, std::string, bool>;

  void init_pipeline() override;
  // True when a pipeline worker's per-task progress update was recorded on its task instead
  // of the job record (called by update_job before it changes anything).
  bool pipeline_phase(const Json& values) override;

  std::string performance_mode();
  // {mode, message}; InvalidValue "Choose Background, Balanced or Maximum throughput".
  Json set_performance_mode(const Json& mode);

  // Holds one slot of `semaphore`; on a task thread the task shows `waiting` as its phase
  // until the slot is free, then its previous phase again.
  class SlotScope {
   public:
    SlotScope(PipelineFeatures& owner, Semaphore& semaphore, const char* waiting);
    ~SlotScope();
    SlotScope(const SlotScope&) = delete;
    SlotScope& operator=(const SlotScope&) = delete;

   private:
    Semaphore& semaphore_;
  };
  SlotScope read_slot() { return SlotScope(*this, _read_slots, "Waiting for source reader"); }

  // Runs `call` while holding one AI slot, so model calls never exceed the worker limit.
  template <class F>
  auto ai_call(F&& call) {
    SlotScope slot(*this, _ai_slots, "Waiting for AI worker");
    return std::forward<F>(call)();
  }
  void with_ai_slot(const std::function<void()>& call) override { ai_call(call); }

  // The twelve overview frames inside a read slot: 90 s on a retry, 20 s otherwise.
  void sample_overview(const std::filesystem::path& path, const std::filesystem::path& cache,
                       const Json& metadata);

  Json performance();
  // True while performance() changes with the clock alone: a run in progress or a task
  // active. Otherwise it changes only with the catalogue file and what `lock` guards.
  bool performance_moves();
  Json performance_report();

  // ---- Clip analysis (analysis.cpp) ------------------------------------------------------

  // Analyses one queued clip (a full row). True when analysed and stored as "ready", false
  // when the clip was left out (hidden). Throws with the step's message otherwise; nothing is
  // caught here, partial results stay stored.
  bool process_clip(const Json& clip);
  // The metadata record with the least work: a stored record while valid, else a fresh
  // probe stored safely against concurrent changes of the row.
  Json sampling_metadata(const Json& clip, const std::filesystem::path& path,
                         const std::filesystem::path& cache, double timeout = 12) override;
  // The same, running `meanwhile` with the record as soon as it can: the stored record, or the
  // tool's fields of a fresh probe while the camera's are read beside it. A fresh record is
  // stored even when `meanwhile` throws, and its error is rethrown.
  Json sampling_metadata(const Json& clip, const std::filesystem::path& path,
                         const std::filesystem::path& cache, double timeout,
                         const std::function<void(const Json&)>& meanwhile);
  void pause();
  // Also true while a worker that has recorded its pause ends: the pause shows at once, and
  // Resume waits a while for that end.
  bool can_resume();
  // The scan worker has recorded its pause and has nothing left but to end (its report, its
  // connection). Call with the lock held.
  bool worker_ending() const;
  // Without retry starts the scan worker again; with retry queues the failed clips again.
  Json resume(bool retry = false);

  // ---- Scheduler ---------------------------------------------------------------------------

  void _init_scan_tasks();
  // What one pool task found; exactly one of the fields is meaningful per kind.
  struct TaskResult {
    bool analysed = false;     // analysis: false when left out
    bool found_copy = false;   // duplicate check
    std::string sample_hash;   // identity check
  };
  TaskResult _pipeline_task(const Json& clip, bool retry, bool duplicate, bool identity);
  void _settle_task(const std::string& clip_id, const std::string& outcome,
                    const std::string& error = "", bool duplicate = false);
  void _settle_tasks(const std::vector<Settlement>& entries);
  // The scheduling loop of one run, on the scan worker thread.
  void _process();
  // True when the job's files are read from a network share, where readers are capped: by
  // the kind of the scan's source, or for a folder without an identity, by the kind of file
  // system it is mounted from.
  bool scan_reads_from_share();

  // Concurrent source reads and model calls; sized (1, 1) until a run sets its limits.
  Semaphore _read_slots{1};
  Semaphore _ai_slots{1};

  // The flags of the task running on this thread (false on other threads).
  bool task_retry() const;
  bool task_duplicate_checked() const;

 protected:
  void _reset_pipeline_counters();  // guarded by lock

  // In-memory run state, all guarded by `lock`.
  std::map<std::string, TaskRecord*> _active_tasks;
  std::map<std::string, double> _stage_totals;
  double _run_started = 0, _run_ended = 0;
  long _finished = 0;
  long _task_order = 0;
  std::map<std::string, long> _outcomes;
  Json _ai_metrics_start = Json::object(), _ai_metrics_end = Json::object();
  std::optional<Json> _report;
  std::optional<std::string> _active_mode;
  Json _gpu = Json::object();
  Limits _limits;
};

}  // namespace reelwright
