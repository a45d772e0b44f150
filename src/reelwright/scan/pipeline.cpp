/*
 * Runs a scan: one scheduling thread takes pending rows of scan_tasks, hands them to worker
 * threads and settles what comes back. A clip can pass through several tasks, first a content
 * hash, then a comparison with finished clips, then the analysis, and returns to the queue in
 * between. Workers report only a flight number; the scheduling thread alone decides whether a
 * result is settled, requeued, deferred or pauses the scan. Read and AI slots limit the heavy
 * steps separately from the number of threads. The job record, limits, running tasks and stage
 * times are shared with the status views under `lock`, and the figures of a run are kept as a
 * report when it ends.
 */
#include "reelwright/scan/pipeline.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "reelwright/base/clock.hpp"
#include "reelwright/library/duplicates.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/scan/local_ai.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/storage/storage_identity.hpp"
#include "reelwright/base/paths.hpp"
#include "reelwright/library/scan_review.hpp"
#include "reelwright/base/text.hpp"

namespace reelwright {

namespace fs = std::filesystem;

namespace {

constexpr const char* REPORT_NOTE =
    "Local summary without filenames or source paths. Rates cover this resume session; worker "
    "times overlap. AI metrics may include concurrent interactive searches.";
// Larger than what one pass can start, because many candidates are settled at once or passed over
// while their content is in work.
constexpr int CANDIDATE_LIMIT = 256;
// Seconds at least between two commits of finished tasks while tasks keep finishing.
constexpr double SETTLE_INTERVAL = 0.25;

// The task running on this thread. `owner` keeps two catalogues in one process apart.
struct TaskContext {
  PipelineFeatures* owner = nullptr;
  // Points to a record on the worker's stack, so it is valid only while _pipeline_task runs.
  PipelineFeatures::TaskRecord* task = nullptr;
  bool retry = false;
  bool duplicate_checked = false;
};
// Lets code deep inside a task find its own record without passing it along. Threads that run no
// task see a null owner.
thread_local TaskContext t_context;

// A fixed set of threads working through one queue. The destructor lets queued and running
// work finish before joining.
class Pool {
 public:
  Pool(int threads, const std::string& name) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, name] {
        // Linux accepts at most 15 characters for a thread name and refuses longer ones, so
        // "reelwright-duplicates" shows as "reelwright-dupl".
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        run();
      });
  }
  ~Pool() {
    {
      // Set under the mutex so that a worker between testing the condition and falling asleep
      // cannot miss the wake-up.
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void submit(std::function<void()> work) {
    {
      std::lock_guard guard(mutex_);
      queue_.push_back(std::move(work));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock guard(mutex_);
        ready_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
        // An empty queue after the wait can only mean stopping. While work is left, the loop goes
        // on even though stopping_ is set.
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without the mutex, so other workers can take work meanwhile. An exception leaving
      // this call would end the process, so submitted work has to catch its own.
      work();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::vector<std::thread> threads_;
};

// Analysis does the full work, Identity only stores a content hash, and Duplicate compares with
// finished clips. After Identity, or a Duplicate task without a find, the clip goes back to the
// queue.
enum class Kind { Analysis, Identity, Duplicate };
using Key = std::pair<std::string, std::string>;

// One submitted task; the pool thread fills result or error, then reports its number.
struct Flight {
  std::string clip_id;
  std::string root;
  std::int64_t size = 0;
  Kind kind = Kind::Analysis;
  Key key;
  // Attempts before this one; above 0 the task runs as a retry.
  int attempts = 0;
  // Written by the pool thread before it reports its number under the mutex of Finished, and read
  // by the scheduling thread after taking that number. This order is what makes access without a
  // lock valid.
  PipelineFeatures::TaskResult result;
  std::exception_ptr error;
};

struct Finished {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<long> ids;  // guarded by mutex
};

Json row_json(const db::Row& row) {
  Json record = Json::object();
  for (std::size_t i = 0; i < row.size(); ++i) record[row.names()[i]] = row[i].json();
  return record;
}

std::string lower_ascii(std::string value) {
  // The cast matters: std::tolower is undefined for negative values, which bytes of UTF-8 text can
  // be where char is signed.
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value;
}

double rounded(double value, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

bool is_terminal(const std::string& state) {
  return std::any_of(std::begin(TERMINAL), std::end(TERMINAL),
                     [&](const char* t) { return state == t; });
}

// Maps a task's final state to its counter in the job record. The names differ for "error", and a
// state not named here counts as skipped.
const char* counter_of(const std::string& outcome) {
  if (outcome == "done") return "done";
  if (outcome == "error") return "errors";
  if (outcome == "reused") return "reused";
  return "skipped";
}

void store_setting(db::Connection& db, const char* key, const std::string& value) {
  db.run("INSERT INTO settings(key, value) VALUES(?, ?) "
         "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
         key, value);
}

// Returns a task that was taken by a worker to the queue, keeping what its attempts say.
void requeue(db::Connection& db, const std::string& clip_id) {
  // Only a row still marked active is changed, so a settled task is not revived. One that has
  // timed out before returns as deferred and keeps waiting behind the queued ones.
  db.run("UPDATE scan_tasks SET state=CASE WHEN attempts>0 THEN 'deferred' ELSE 'queued' END "
         "WHERE clip_id=? AND state='active'",
         clip_id);
}

// Gives what was added between two snapshots. A field missing at the start counts from 0, and a
// counter that went down gives 0: from 5 to 12 is 7, from 5 to 2 is 0. Whole numbers stay whole.
Json metric_difference(const Json& end, const Json& start) {
  Json out = Json::object();
  for (const auto& [name, fields] : end.items()) {
    Json entry = Json::object();
    for (const auto& [field, value] : fields.items()) {
      double before = start.contains(name) && start[name].contains(field)
                          ? start[name][field].get<double>()
                          : 0.0;
      double diff = std::max(0.0, value.get<double>() - before);
      if (value.is_number_integer())
        entry[field] = static_cast<long>(std::llround(diff));
      else
        entry[field] = rounded(diff, 2);
    }
    out[name] = entry;
  }
  return out;
}

}  // namespace

Limits pipeline_limits(const std::string& mode, unsigned cpu_threads, long gpu_memory_mb,
                       bool network_share) {
  // The fallback for a mode that matches no profile.
  Profile profile = PROFILES[1];
  for (const auto& p : PROFILES)
    if (mode == p.mode) profile = p;
  Limits limits;
  // The thread count may be reported as 0 when unknown; the inner max turns that into one reader.
  limits.readers = std::max(1, std::min(profile.readers, static_cast<int>(std::max(1u, cpu_threads))));
  limits.ai_workers = profile.ai_workers;
  // More than one AI worker needs at least 12000 MB of GPU memory.
  if (profile.ai_workers > 1 && gpu_memory_mb < 12000) limits.ai_workers = 1;
  if (network_share) limits.readers = std::min(limits.readers, 2);
  // With 4 readers and 2 AI workers, 10 tasks may be open, so some can wait for the model while
  // others read. One reader means strictly one task at a time.
  limits.capacity = limits.readers > 1 ? 2 * limits.readers + limits.ai_workers : 1;
  return limits;
}

// ---- Slots and phases -----------------------------------------------------------------------

PipelineFeatures::SlotScope::SlotScope(PipelineFeatures& owner, Semaphore& semaphore,
                                       const char* waiting)
    : semaphore_(semaphore) {
  // A free slot is taken without touching the phase, so waiting shows up only when there is some.
  if (semaphore.try_acquire()) return;
  // Only a task has a phase to show; other callers (the search refresher) just wait.
  if (t_context.owner != &owner || !t_context.task) {
    semaphore.acquire();
    return;
  }
  // The phase is remembered and put back after the wait, so the time spent waiting is booked under
  // its own name. The lock is released before acquire(), or the holder of the slot could not
  // report its progress.
  std::string previous;
  {
    std::lock_guard guard(owner.lock);
    previous = t_context.task->phase;
  }
  owner.update_job({{"phase", waiting}});
  semaphore.acquire();
  owner.update_job({{"phase", previous}});
}

PipelineFeatures::SlotScope::~SlotScope() { semaphore_.release(); }

// The owner test makes this false on threads that run no task and on threads working for another
// catalogue.
bool PipelineFeatures::task_retry() const { return t_context.owner == this && t_context.retry; }
bool PipelineFeatures::task_duplicate_checked() const {
  return t_context.owner == this && t_context.duplicate_checked;
}

// Books a progress update on the task of this thread instead of the shared job record. False means
// the update was not taken. One key other than phase, current or duplicates is enough to refuse
// the whole update.
bool PipelineFeatures::pipeline_phase(const Json& values) {
  if (t_context.owner != this || !t_context.task || !values.is_object() || values.empty())
    return false;
  for (const auto& [key, value] : values.items())
    if (key != "phase" && key != "current" && key != "duplicates") return false;
  std::lock_guard guard(lock);
  // With one reader the inline duplicate check counts on the job record itself.
  if (values.contains("duplicates") && _limits.readers <= 1) return false;
  TaskRecord& task = *t_context.task;
  double now = monotonic_seconds();
  // The time so far goes to the old phase before the name changes: a phase begun at 100.0 and left
  // at 102.5 gains 2.5 s. An empty or missing phase keeps the name and only books the time.
  task.timings[task.phase] += now - task.phase_started;
  task.phase_started = now;
  auto phase = values.find("phase");
  if (phase != values.end() && phase->is_string() && !phase->get<std::string>().empty())
    task.phase = phase->get<std::string>();
  return true;
}

void PipelineFeatures::sample_overview(const fs::path& path, const fs::path& cache,
                                       const Json& metadata) {
  auto slot = read_slot();
  // A first attempt gets 20 s. If it times out, the scheduler defers the clip, and the retry gets
  // 90 s.
  media::extract_overview(path, cache, metadata, media::Seconds(task_retry() ? 90 : 20));
}

// ---- Settings and state -----------------------------------------------------------------

void PipelineFeatures::init_pipeline() {
  std::lock_guard guard(lock);
  _reset_pipeline_counters();
  // Zero means that no run has started in this process; the performance views test for it.
  _run_started = _run_ended = 0;
  _report.reset();
  _active_mode.reset();
  _ai_metrics_start = local_ai::metrics_json();
  _ai_metrics_end = Json::object();
}

void PipelineFeatures::_reset_pipeline_counters() {
  // Both callers hold `lock`, which these fields need.
  _stage_totals.clear();
  _finished = 0;
  _task_order = 0;
  _outcomes.clear();
}

std::string PipelineFeatures::performance_mode() {
  std::string mode;
  {
    db::Connection db = connect();
    mode = db.scalar("SELECT value FROM settings WHERE key='performance_mode'").text();
  }
  // The stored text is used only if it names a known profile; a missing or unknown value becomes
  // "balanced".
  for (const auto& p : PROFILES)
    if (mode == p.mode) return mode;
  return "balanced";
}

Json PipelineFeatures::set_performance_mode(const Json& mode) {
  // Anything but a string is looked up as an empty name. A run reads its mode once at the start,
  // so saving here does not alter one in progress.
  std::string name = mode.is_string() ? mode.get<std::string>() : std::string();
  bool known = std::any_of(std::begin(PROFILES), std::end(PROFILES),
                           [&](const Profile& p) { return name == p.mode; });
  if (!known) throw InvalidValue("Choose Background, Balanced or Maximum throughput");
  {
    db::Connection db = connect();
    store_setting(db, "performance_mode", name);
  }
  return {{"mode", name}, {"message", "Saved. Worker limits take effect on the next resume or scan."}};
}

// Gathers the figures for the status view: counts from the database first, then the counters and
// running tasks from one moment under the lock. Nothing stored is changed.
Json PipelineFeatures::performance() {
  long deferred = 0, remaining = 0;
  {
    // Counted before taking the lock: the polled views never wait behind a scan for it.
    db::Connection db = connect();
    deferred = db.scalar("SELECT count(*) FROM scan_tasks WHERE state='deferred'").integer();
    remaining = db.scalar(
                      "SELECT count(*) FROM scan_tasks t JOIN clips c ON c.id=t.clip_id "
                      "WHERE t.state IN ('queued','active','deferred') AND c.status<>'ready' "
                      "AND c.scan_excluded=0")
                    .integer();
  }
  CatalogueLock::Reading guard(lock);
  double now = monotonic_seconds();
  bool running = _run_started > 0 && _run_ended == 0;
  // Time runs on during a scan and stands still at its end, so the rates of a finished run do not
  // sink afterwards.
  double elapsed = _run_started > 0 ? (running ? now : _run_ended) - _run_started : 0;
  long done = _outcomes.count("done") ? _outcomes.at("done") : 0;
  // Every settled task counts here, also reused and skipped ones. With 60 settled and 15 of them
  // analysed in 1800 s, the two rates are 120 and 30 per hour.
  double per_hour = elapsed > 0 ? _finished * 3600.0 / elapsed : 0;
  double analysed_per_hour = elapsed > 0 ? done * 3600.0 / elapsed : 0;

  Json active = Json::array();
  std::vector<const TaskRecord*> tasks;
  for (const auto& [id, task] : _active_tasks) tasks.push_back(task);
  // The map is ordered by clip id; sorting by start number lists the longest-running task first.
  std::sort(tasks.begin(), tasks.end(),
            [](const TaskRecord* a, const TaskRecord* b) { return a->order < b->order; });
  // Works on a copy. The times of running tasks are added only for display, because each task adds
  // them to the real totals when it ends, and they would otherwise count twice.
  std::map<std::string, double> stages = _stage_totals;
  for (const TaskRecord* task : tasks) {
    active.push_back({{"filename", task->filename},
                      {"phase", task->phase},
                      {"seconds", rounded(now - task->phase_started, 1)}});
    for (const auto& [phase, seconds] : task->timings) stages[phase] += seconds;
    stages[task->phase] += now - task->phase_started;
  }
  Json stage_seconds = Json::object();
  for (const auto& [phase, seconds] : stages) stage_seconds[phase] = rounded(seconds, 2);
  Json outcomes = Json::object();
  for (const auto& [outcome, count] : _outcomes) outcomes[outcome] = count;

  // Stays null until ten clips have been analysed in this run. With 300 left at 120 per hour it is
  // 300 * 3600 / 120 = 9000 s.
  Json eta = nullptr;
  if (running && done >= 10 && remaining > 0 && analysed_per_hour > 0)
    eta = std::llround(remaining * 3600.0 / std::llround(analysed_per_hour));

  Json record = Json::object();
  record["mode"] = performance_mode();
  record["read_workers"] = _limits.readers;
  record["ai_workers"] = _limits.ai_workers;
  record["active_mode"] = _active_mode ? Json(*_active_mode) : Json();
  record["active"] = active;
  record["deferred"] = deferred;
  record["clips_per_hour"] = std::llround(per_hour);
  record["analysed_per_hour"] = std::llround(analysed_per_hour);
  record["elapsed_seconds"] = rounded(elapsed, 2);
  record["outcomes"] = outcomes;
  record["remaining_analysis"] = remaining;
  record["eta_seconds"] = eta;
  record["stage_seconds"] = stage_seconds;
  // After the run the closing snapshot is used, so later interactive searches do not raise its
  // numbers.
  record["ai_metrics"] =
      metric_difference(running ? local_ai::metrics_json() : _ai_metrics_end, _ai_metrics_start);
  record["gpu"] = _gpu;
  record["session_completed"] = _finished;
  return record;
}

bool PipelineFeatures::performance_moves() {
  CatalogueLock::Reading guard(lock);
  return (_run_started > 0 && _run_ended == 0) || !_active_tasks.empty();
}

Json PipelineFeatures::performance_report() {
  std::lock_guard guard(lock);
  // A finished run keeps its report. Failing that, a process that has not run a scan yet returns
  // the one saved in the settings, and otherwise the report is made from the current figures.
  if (_report) return *_report;
  if (_run_started == 0) {
    db::Connection db = connect();
    Json stored =
        db.scalar("SELECT value FROM settings WHERE key='last_performance_report'").parse_json();
    if (stored.is_object()) return stored;
  }
  // performance() takes the same lock again, so that lock has to allow nesting within one thread.
  Json perf = performance();
  // The list of running tasks contains file names, which the report promises to leave out.
  perf.erase("active");
  return {{"version", paths::VERSION},
          {"captured_at", now_seconds()},
          {"state", job.value("state", "idle")},
          {"cpu_threads", std::max(1u, std::thread::hardware_concurrency())},
          {"performance", perf},
          {"note", REPORT_NOTE}};
}

// ---- Task table ---------------------------------------------------------------------------


void PipelineFeatures::_init_scan_tasks() {
  std::lock_guard guard(lock);
  // The key tells a resumed job from a new one. If it matches the stored key, the task table stays
  // with all its states; otherwise the table is emptied and filled again.
  std::string run_key = pipeline_run_key(job);
  db::Connection db = connect();
  // One transaction covers emptying, filling and storing the key, so the key is not saved apart
  // from the rows it stands for.
  db.begin_immediate();
  Json saved = db.scalar("SELECT value FROM settings WHERE key='pipeline_run'").json();
  if (!saved.is_string() || saved.get<std::string>() != run_key) {
    db.run("DELETE FROM scan_tasks");
    // Lower numbers run first, so finished videos come after the others with the same number of
    // attempts. A clip without a stored category is classified by its path.
    auto category_priority = [](const db::Row& row) {
      std::string category = row["media_category"].text();
      if (category.empty()) category = classify(row["path"].text()).first;
      return category == "finished" ? 10 : 0;
    };
    // A full scan continues in scan_queue after the cursor, while a scan of chosen clips continues
    // in the job's id list from its index.
    if (job.value("full", false)) {
      std::int64_t cursor = job.contains("cursor") && job["cursor"].is_number_integer()
                                ? job["cursor"].get<std::int64_t>()
                                : 0;
      for (const auto& row : db.query(
               "SELECT q.seq, q.clip_id, c.media_category, c.path FROM scan_queue q "
               "JOIN clips c ON c.id=q.clip_id WHERE q.seq>? ORDER BY q.seq",
               cursor))
        db.run("INSERT OR IGNORE INTO scan_tasks(clip_id, seq, priority, state) "
               "VALUES(?, ?, ?, 'queued')",
               row["clip_id"].text(), row["seq"].integer(), category_priority(row));
    } else {
      const Json ids = job.contains("ids") && job["ids"].is_array() ? job["ids"] : Json::array();
      // A negative index is taken as 0, since the cast to an unsigned type would turn it into a
      // huge position.
      std::size_t start = job.contains("index") && job["index"].is_number_integer()
                              ? static_cast<std::size_t>(std::max<std::int64_t>(0, job["index"].get<std::int64_t>()))
                              : 0;
      int seq = 0;
      for (std::size_t i = start; i < ids.size(); ++i) {
        if (!ids[i].is_string()) continue;
        auto row = db.one("SELECT id AS clip_id, media_category, path FROM clips WHERE id=?",
                          ids[i].get<std::string>());
        if (!row) continue;
        db.run("INSERT OR IGNORE INTO scan_tasks(clip_id, seq, priority, state) "
               "VALUES(?, ?, ?, 'queued')",
               (*row)["clip_id"].text(), seq++, category_priority(*row));
      }
    }
    store_setting(db, "pipeline_run", run_key);
  }
  // At this point no worker is running, so an active row can only come from a run that was cut
  // short. It goes back to the queue, on a resume as well.
  db.run("UPDATE scan_tasks SET state=CASE WHEN attempts>0 THEN 'deferred' ELSE 'queued' END "
         "WHERE state='active'");
}

void PipelineFeatures::_settle_task(const std::string& clip_id, const std::string& outcome,
                                    const std::string& error, bool duplicate) {
  _settle_tasks({Settlement{clip_id, outcome, error, duplicate}});
}

// Settles several tasks in one transaction. Task states, counters and the stored job change
// together, and the lock keeps the job from changing between the copy and its return.
void PipelineFeatures::_settle_tasks(const std::vector<Settlement>& entries) {
  if (entries.empty()) return;
  std::lock_guard guard(lock);
  Json next = job;
  std::map<std::string, long> settled;
  {
    db::Connection db = connect();
    db.begin_immediate();
    double now = now_seconds();
    for (const auto& [clip_id, outcome, error, duplicate] : entries) {
      auto state = db.scalar("SELECT state FROM scan_tasks WHERE clip_id=?", clip_id);
      // A task that is gone or already settled is passed over, so no clip is counted twice.
      if (state.is_null() || is_terminal(state.text())) continue;
      std::string kept = text::prefix(error, TASK_ERROR_LIMIT);
      db.run("UPDATE scan_tasks SET state=?, error=? WHERE clip_id=?", outcome, kept, clip_id);
      // Only an error is written to the clip row here; the other outcomes leave it as it is.
      if (outcome == "error")
        db.run("UPDATE clips SET status='error', error=?, updated=? WHERE id=?", kept, now, clip_id);
      next["index"] = next.value("index", 0) + 1;
      const char* counter = counter_of(outcome);
      next[counter] = next.value(counter, 0) + 1;
      if (duplicate) next["duplicates"] = next.value("duplicates", 0) + 1;
      ++settled[outcome];
    }
    store_setting(db, "job", dump_compact(next));
  }
  // Replaced only after the database work has gone through. If that throws, the job in memory and
  // the session counters keep their old values.
  job = std::move(next);
  for (const auto& [outcome, count] : settled) {
    _outcomes[outcome] += count;
    _finished += count;
  }
}

// ---- Task body ----------------------------------------------------------------------------

PipelineFeatures::TaskResult PipelineFeatures::_pipeline_task(const Json& clip, bool retry,
                                                              bool duplicate, bool identity) {
  const std::string id = clip.value("id", std::string());
  // Lives on this thread's stack while _active_tasks points to it, so it must be taken out of that
  // map before the function is left.
  TaskRecord record;
  record.filename = clip.value("relative_path", std::string());
  record.phase_started = monotonic_seconds();
  bool checked;
  {
    std::lock_guard guard(lock);
    record.order = ++_task_order;
    _active_tasks[id] = &record;
    // With several readers the scheduler makes the duplicate comparison a task of its own, and the
    // analysis may skip it. With one reader this is false and the analysis compares inline.
    checked = !duplicate && _limits.readers > 1;
  }
  t_context = TaskContext{this, &record, retry, checked};
  // Runs on return and on exceptions alike: closes the last phase, adds the times to the totals
  // and removes the record. Its object is created after `record`, so it is destroyed first and the
  // record is still there.
  struct Finish {
    PipelineFeatures& self;
    TaskRecord& record;
    std::string id;
    ~Finish() {
      std::lock_guard guard(self.lock);
      record.timings[record.phase] += monotonic_seconds() - record.phase_started;
      for (const auto& [phase, seconds] : record.timings) self._stage_totals[phase] += seconds;
      self._active_tasks.erase(id);
      t_context = TaskContext{};
    }
  } finish{*this, record, id};

  TaskResult result;
  const std::string path = clip.value("path", std::string());
  if (identity) {
    update_job({{"phase", "Checking content identity"}});
    auto slot = read_slot();
    ContentHash hash = content_hash(path, false, [this] { return pause_event.is_set(); });
    const std::string key = clip.value("source_key", std::string());
    // The key is built from the facts seen while hashing. If it differs from the clip's, the hash
    // belongs to another state of the file and is not stored. The update below repeats the test on
    // the row.
    if (media::source_key(path, hash.facts) != key)
      throw RuntimeFailure("Source changed during identity check; rescan");
    db::Connection db = connect();
    db.run("UPDATE clips SET sample_hash=? WHERE id=? AND source_key=?", hash.sha256, id, key);
    result.sample_hash = hash.sha256;
  } else if (duplicate) {
    auto slot = read_slot();
    result.found_copy = exclude_verified_duplicate(clip);
  } else {
    result.analysed = process_clip(clip);
  }
  return result;
}

// ---- Scheduling loop ----------------------------------------------------------------------

bool PipelineFeatures::scan_reads_from_share() {
  std::string root, source_id;
  {
    // Copied out under the lock, so that neither the query nor the look at the root is made while
    // holding it.
    std::lock_guard guard(lock);
    root = job.value("root", std::string());
    source_id = job.value("source_id", std::string());
  }
  // The recorded kind of the source settles it if it says network; otherwise the root folder is
  // asked, provided the job has one.
  if (connect().scalar("SELECT kind FROM storage_sources WHERE id=?", source_id).text() == "network") return true;
  return !root.empty() && storage_identity::slots_for(root) == storage_identity::Slots::Network;
}

// Runs on the scheduling thread from preparing the table to the closing state. Mode and limits are
// fixed once at the start and hold until the run ends.
void PipelineFeatures::_process() {
  PipelineFeatures& cat = *this;
  std::string fatal;
  try {
    cat.clear_full_hash_memo();
    _init_scan_tasks();
    std::string mode = performance_mode();
    bool share = scan_reads_from_share();
    Limits limits = pipeline_limits(mode, std::thread::hardware_concurrency(),
                                    local_ai::gpu_memory_mb(), share);
    {
      // Limits, counters and start time change under one lock, so a status view does not mix two
      // runs.
      std::lock_guard guard(lock);
      _limits = limits;
      _read_slots.set_limit(limits.readers);
      _ai_slots.set_limit(limits.ai_workers);
      _reset_pipeline_counters();
      _active_mode = mode;
      _run_started = monotonic_seconds();
      _run_ended = 0;
      _report.reset();
      _ai_metrics_start = local_ai::metrics_json();
    }
    const int capacity = limits.capacity;

    // Declared before the pools and so destroyed after them: their threads still report here while
    // the pools are being joined.
    Finished finished;
    std::map<long, std::shared_ptr<Flight>> inflight;  // only this thread touches it
    // Clips whose comparison found no copy. Without this set the same comparison would be
    // scheduled again and again instead of the analysis.
    std::set<std::string> no_copy;
    // Keys of the flights in progress. Two clips with the same size and hash do not run side by
    // side, so the later one can be compared with the first once that is ready.
    std::set<Key> occupied;
    double next_gpu = 0, next_status = 0;
    long next_flight = 0;
    {
      Pool workers(capacity, "reelwright-clip");
      Pool duplicates(1, "reelwright-duplicates");

      // Comparisons have a thread of their own and do not use up worker capacity.
      auto count_non_duplicate = [&] {
        return static_cast<int>(std::count_if(inflight.begin(), inflight.end(), [](const auto& f) {
          return f.second->kind != Kind::Duplicate;
        }));
      };
      auto duplicate_running = [&] {
        return std::any_of(inflight.begin(), inflight.end(),
                           [](const auto& f) { return f.second->kind == Kind::Duplicate; });
      };

      // One pass: read candidates, settle those that need no work, then start as many as capacity,
      // keys and task kind allow. What is passed over keeps its state for a later pass.
      auto schedule = [&] {
        struct Candidate {
          std::string id, state, sample_hash, status;
          std::int64_t size = 0, attempts = 0;
          bool excluded = false, included = false;
        };
        std::vector<Candidate> candidates;
        bool any_queued = false;
        {
          Json keys = Json::array(), sizes = Json::array();
          for (const auto& [n, f] : inflight) {
            // Only keys made of size and hash are passed on; a key made from a clip id has no size
            // to convert.
            if (f->key.first != "clip") keys.push_back({std::stoll(f->key.first), f->key.second});
            sizes.push_back(f->size);
          }
          db::Connection db = connect();
          constexpr const char* COLUMNS =
              "SELECT t.attempts, t.priority, t.seq, t.state, c.id, c.size, c.sample_hash, c.status, "
              "c.scan_excluded, c.scan_choice FROM scan_tasks t JOIN clips c ON c.id=t.clip_id "
              "WHERE t.state=? ";
          constexpr const char* ORDER = " ORDER BY t.attempts, t.priority, t.seq LIMIT ?";
          // Both queries below can return the same clip; the set keeps its first place in the
          // list.
          std::set<std::string> seen;
          // The first `limit` pending tasks that pass `filter`, in (attempts, priority, seq)
          // order. One query per state, so that each walks the task index in that order
          // instead of sorting every pending task on each pass.
          auto add = [&](const std::string& filter, const std::string& values, int limit) {
            std::vector<std::pair<std::tuple<std::int64_t, std::int64_t, std::int64_t, int>, Candidate>> found;
            int state_rank = 0;
            for (const char* state : {"deferred", "queued"}) {
              for (const auto& row : db.query(std::string(COLUMNS) + filter + ORDER, state, values, limit)) {
                Candidate c;
                c.id = row["id"].text();
                c.state = row["state"].text();
                c.attempts = row["attempts"].integer();
                c.size = row["size"].integer();
                c.sample_hash = row["sample_hash"].text();
                c.status = row["status"].text();
                c.excluded = row["scan_excluded"].integer() == 1;
                c.included = row["scan_choice"].opt_integer() == 1;
                // The last field decides ties between the states and puts deferred before queued.
                found.emplace_back(std::tuple{c.attempts, row["priority"].integer(), row["seq"].integer(), state_rank},
                                   std::move(c));
              }
              ++state_rank;
            }
            std::stable_sort(found.begin(), found.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            // Each state gives up to `limit` rows, so the merged list can be twice as long. Both
            // parts are sorted, so its beginning holds the true first ones.
            if (found.size() > static_cast<std::size_t>(limit)) found.resize(static_cast<std::size_t>(limit));
            for (auto& [order, c] : found)
              if (seen.insert(c.id).second) candidates.push_back(std::move(c));
          };
          // Clips of a size not in work come first, since they cannot be copies of a clip in work.
          // With 500 and 700 bytes in flight, a clip of 900 goes ahead of an earlier one of 500.
          if (!inflight.empty())
            add("AND c.size NOT IN (SELECT value FROM json_each(?))", dump_compact(sizes), capacity);
          // Leaves out clips whose content is in flight. They could not start anyway and might
          // fill the whole limit, hiding others that can.
          add("AND (c.scan_choice IS 1 OR c.sample_hash IS NULL OR c.sample_hash='' "
              "OR NOT EXISTS (SELECT 1 FROM json_each(?) k WHERE "
              "json_extract(k.value,'$[0]')=c.size AND "
              "json_extract(k.value,'$[1]')=c.sample_hash))",
              dump_compact(keys), CANDIDATE_LIMIT);
          any_queued = !db.scalar("SELECT 1 FROM scan_tasks WHERE state='queued' LIMIT 1").is_null();
        }

        std::vector<Settlement> fast;
        std::vector<Candidate> remaining;
        for (auto& c : candidates) {
          // Exclusion is tested first, so an excluded clip counts as skipped even if it is ready.
          if (c.excluded)
            fast.emplace_back(c.id, "skipped", "", false);
          else if (c.status == "ready")
            fast.emplace_back(c.id, "reused", "", false);
          else
            remaining.push_back(std::move(c));
        }
        _settle_tasks(fast);

        for (const auto& c : remaining) {
          // Counted anew for each candidate because this loop itself adds flights. With a capacity
          // of 10 there can be 10 worker tasks and 1 comparison, 11 in all.
          int non_duplicate = count_non_duplicate();
          if (static_cast<int>(inflight.size()) >= capacity + 1 || non_duplicate >= capacity ||
              pause_event.is_set())
            break;
          // A deferred clip waits until nothing is queued or in flight. Once one has started, the
          // next waits in turn, so retries run one at a time.
          if (c.state == "deferred" && (any_queued || !inflight.empty())) continue;
          // A clip with a hash is keyed by its content. One without a hash, or one included by
          // choice, is keyed by its own id and does not block equal content.
          Key key = !c.sample_hash.empty() && !c.included ? Key{std::to_string(c.size), c.sample_hash}
                                                          : Key{"clip", c.id};
          if (occupied.count(key)) continue;
          bool peers = false, comparison = false;
          Json clip;
          {
            db::Connection db = connect();
            // With one reader both stay false, so each clip goes straight to the analysis.
            if (limits.readers > 1) {
              peers = !db.scalar("SELECT 1 FROM clips WHERE size=? AND id<>? AND archived=0 LIMIT 1",
                                 c.size, c.id)
                           .is_null();
              // Stricter than `peers`: comparing is only of use against a clip that is ready and
              // not a duplicate itself.
              comparison = !db.scalar("SELECT 1 FROM clips WHERE size=? AND id<>? AND archived=0 "
                                      "AND status='ready' AND (duplicate_of IS NULL OR duplicate_of='') "
                                      "LIMIT 1",
                                      c.size, c.id)
                                .is_null();
            }
            auto row = db.one("SELECT * FROM clips WHERE id=?", c.id);
            if (!row) continue;
            clip = row_json(*row);
          }
          // Take an unhashed clip with a ready one of the same size. It first gets an Identity
          // task, then a Duplicate task now that its hash is known, and if no copy is found, the
          // Analysis.
          Kind kind = Kind::Analysis;
          if (limits.readers > 1 && peers && c.sample_hash.empty() && !c.included)
            kind = Kind::Identity;
          else if (limits.readers > 1 && comparison && !no_copy.count(c.id) && !c.included)
            kind = Kind::Duplicate;
          if (kind == Kind::Duplicate && duplicate_running()) continue;

          clip["attempts"] = c.attempts;
          {
            db::Connection db = connect();
            // Marked before the task is submitted, so the next pass no longer sees it as pending.
            db.run("UPDATE scan_tasks SET state='active' WHERE clip_id=?", c.id);
            // A clip that is processed again loses its old duplicate mark. The row in memory is
            // changed as well, because the worker gets that copy and does not read the table
            // first.
            if (clip["duplicate_of"].is_string() && !clip["duplicate_of"].get<std::string>().empty()) {
              db.run("UPDATE clips SET duplicate_of=NULL, archived=0 WHERE id=?", c.id);
              clip["duplicate_of"] = nullptr;
              clip["archived"] = 0;
            }
          }
          occupied.insert(key);
          // Shared by the map and the worker's function, so the flight lives until both have let
          // go of it.
          auto flight = std::make_shared<Flight>();
          flight->clip_id = c.id;
          flight->root = clip.value("root", std::string());
          flight->size = c.size;
          flight->kind = kind;
          flight->key = key;
          flight->attempts = static_cast<int>(c.attempts);
          long number = ++next_flight;
          inflight[number] = flight;
          auto work = [this, flight, clip, number, &finished] {
            try {
              flight->result = _pipeline_task(clip, flight->attempts > 0,
                                              flight->kind == Kind::Duplicate,
                                              flight->kind == Kind::Identity);
            } catch (...) {
              // Carried over to the scheduling thread, where the kind of error decides what
              // happens to the clip.
              flight->error = std::current_exception();
            }
            {
              std::lock_guard guard(finished.mutex);
              finished.ids.push_back(number);
            }
            finished.changed.notify_all();
          };
          (kind == Kind::Duplicate ? duplicates : workers).submit(std::move(work));
        }
      };

      // Finished tasks wait here to be settled together: after the next tasks have started,
      // so that the commit is not between one task and the next, and at most every
      // SETTLE_INTERVAL while tasks keep finishing.
      std::vector<Settlement> finished_tasks;
      double next_settle = 0;
      // While results are held back, their rows stay active in the table, so the clips are not
      // picked a second time.
      auto settle_finished = [&](bool now) {
        if (finished_tasks.empty() || (!now && monotonic_seconds() < next_settle)) return;
        _settle_tasks(finished_tasks);
        finished_tasks.clear();
        next_settle = monotonic_seconds() + SETTLE_INTERVAL;
      };

      // Decides what becomes of a returned flight. Its key is freed first, whatever the outcome,
      // so that clips with the same content can follow.
      auto handle = [&](Flight& f) {
        occupied.erase(f.key);
        if (!f.error) {
          if (f.kind == Kind::Identity || (f.kind == Kind::Duplicate && !f.result.found_copy)) {
            if (f.kind == Kind::Duplicate) no_copy.insert(f.clip_id);
            db::Connection db = connect();
            requeue(db, f.clip_id);
          } else if (f.kind == Kind::Duplicate) {
            // The last argument also raises the duplicates counter, besides the one for skipped
            // clips.
            finished_tasks.emplace_back(f.clip_id, "skipped", "", true);
          } else {
            finished_tasks.emplace_back(f.clip_id, f.result.analysed ? "done" : "skipped", "", false);
          }
          return;
        }
        std::string message;
        bool interrupted = false;
        try {
          std::rethrow_exception(f.error);
        } catch (const Interrupted& e) {
          interrupted = true;
          message = e.what();
        } catch (const std::exception& e) {
          message = e.what();
        } catch (...) {
          message = "Unexpected failure";
        }
        std::error_code ec;
        // Stopped by a pause, which is not a failure: the clip is queued again and its attempts
        // stay as they were.
        if (interrupted && pause_event.is_set()) {
          db::Connection db = connect();
          db.run("UPDATE scan_tasks SET state='queued' WHERE clip_id=?", f.clip_id);
        } else if (message.rfind(NO_VIDEO_STREAM, 0) == 0) {
          {
            // A file without a video stream will not improve on a retry, so it is excluded and
            // archived and the task counts as skipped, not as an error.
            db::Connection db = connect();
            db.run("UPDATE clips SET scan_excluded=1, archived=1, error=? WHERE id=?",
                   NO_VIDEO_EXCLUDED, f.clip_id);
          }
          finished_tasks.emplace_back(f.clip_id, "skipped", "", false);
        } else if (db::disk_full_text(message)) {
          // Nothing can be stored until there is room; every task would fail the same way.
          if (fatal.empty()) fatal = DISK_FULL_PAUSED_MESSAGE;
          // Stops new tasks from starting, while those in flight still come back and are handled.
          // The first fatal message is the one shown.
          pause_event.set();
          db::Connection db = connect();
          db.run("UPDATE scan_tasks SET state='queued' WHERE clip_id=?", f.clip_id);
        } else if (message.find("Local AI") != std::string::npos ||
                   !fs::is_directory(f.root, ec)) {
          // A missing source folder or local AI would fail clip after clip. The scan pauses
          // instead of marking them all as errors, and this clip waits for the resume.
          if (fatal.empty())
            fatal = "Scan paused: " + message + " Reconnect the source or local AI, then resume.";
          pause_event.set();
          db::Connection db = connect();
          db.run("UPDATE scan_tasks SET state='queued' WHERE clip_id=?", f.clip_id);
        } else if (f.attempts == 0 && (lower_ascii(message).find("timed out") != std::string::npos ||
                                       lower_ascii(message).find("took longer") != std::string::npos)) {
          // Only the first timeout leads here. The raised attempt count makes the next run a
          // retry, and a second timeout is settled as an error.
          db::Connection db = connect();
          db.run("UPDATE scan_tasks SET state='deferred', attempts=1, error=? WHERE clip_id=?",
                 text::prefix(message, TASK_ERROR_LIMIT), f.clip_id);
        } else {
          finished_tasks.emplace_back(f.clip_id, "error", message, false);
        }
      };

      // Each turn starts tasks, settles what is due, waits briefly for finished flights and
      // handles them. It ends when nothing is in flight and the scan is paused or has no task
      // left.
      for (;;) {
        double now = monotonic_seconds();
        if (now >= next_gpu) {
          // Taken before the lock, so a slow query of the GPU does not hold up the views.
          Json gpu = local_ai::gpu_snapshot();
          std::lock_guard guard(lock);
          _gpu = std::move(gpu);
          next_gpu = now + 10;
        }
        if (!pause_event.is_set() && count_non_duplicate() < capacity) schedule();
        // Forced when nothing is in flight or a pause is on, so that no result is still held back
        // when the loop ends.
        settle_finished(inflight.empty() || pause_event.is_set());
        if (inflight.empty()) {
          if (pause_event.is_set()) break;
          db::Connection db = connect();
          if (db.scalar("SELECT 1 FROM scan_tasks WHERE state IN ('queued','deferred','active') "
                        "LIMIT 1")
                  .is_null())
            break;
          // Work is left that nothing could take this pass; do not spin on it.
          pause_event.wait_for(std::chrono::milliseconds(200));
          continue;
        }
        std::deque<long> done;
        {
          // Wakes for a finished task, or when held settlements are due.
          auto wait = std::chrono::milliseconds(200);
          // Shortens the wait if a settlement is due sooner: due in 50 ms, it waits 50 and not
          // 200. An overdue one gives 1 ms, since the difference would be negative.
          if (!finished_tasks.empty())
            wait = std::min(wait, std::chrono::milliseconds(std::max<long>(
                                      1, std::lround((next_settle - monotonic_seconds()) * 1000))));
          std::unique_lock guard(finished.mutex);
          finished.changed.wait_for(guard, wait, [&] { return !finished.ids.empty(); });
          // All numbers are taken at once, so the mutex is free again while they are handled and
          // workers can go on reporting.
          done.swap(finished.ids);
        }
        for (long number : done) {
          auto it = inflight.find(number);
          if (it == inflight.end()) continue;
          // Keeps the flight alive after it leaves the map; it is removed first so that it no
          // longer counts as in flight.
          std::shared_ptr<Flight> flight = it->second;
          inflight.erase(it);
          handle(*flight);
        }
        now = monotonic_seconds();
        if (now >= next_status) {
          next_status = now + 1;
          std::optional<Json> status;
          {
            std::lock_guard guard(lock);
            // The task that started earliest stands for all running ones in the job's status line,
            // which is refreshed at most once a second.
            const TaskRecord* first = nullptr;
            for (const auto& [id, task] : _active_tasks)
              if (!first || task->order < first->order) first = task;
            if (first) status = Json{{"current", first->filename}, {"phase", first->phase}};
          }
          // This thread runs no task, so pipeline_phase declines the values and they are meant for
          // the job record itself.
          if (status) cat.update_job(*status);
        }
      }
    }  // pools drained here

    // Reached only after both pools have joined, so no worker is still writing when the closing
    // state is set.
    if (pause_event.is_set())
      cat.update_job({{"state", "paused"},
                      {"current", ""},
                      {"phase", ""},
                      {"message", fatal.empty() ? std::string(PAUSED_MESSAGE) : fatal}});
    else {
      bool errors;
      {
        std::lock_guard guard(lock);
        errors = job.value("errors", 0) > 0;
      }
      cat.update_job({{"state", "complete"},
                      {"current", ""},
                      {"phase", ""},
                      {"finished", now_seconds()},
                      {"message", errors ? ATTENTION_MESSAGE : COMPLETE_MESSAGE}});
    }
  } catch (const std::exception& e) {
    // The pools are destroyed, and so joined, while the exception unwinds; the state is set after
    // that.
    cat._stop_after_failure(e);
  }
  try {
    std::lock_guard guard(lock);
    // The end time comes first, so the report is made with a fixed duration and the closing AI
    // snapshot. This part also runs after a pause or a failure.
    _run_ended = monotonic_seconds();
    _ai_metrics_end = local_ai::metrics_json();
    // Cleared so that performance_report() makes a new report instead of returning a kept one. An
    // error in this block is dropped, because the scan's own state is already set.
    _report.reset();
    Json report = performance_report();
    _report = report;
    db::Connection db = connect();
    store_setting(db, "last_performance_report", dump_compact(report));
  } catch (...) {
  }
}

}  // namespace reelwright
