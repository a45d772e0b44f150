#pragma once
// The state every feature unit of the catalogue shares: folders, the re-entrant catalogue
// lock, the stop signals, the scan worker and the job record. Feature units derive from it
// virtually, so the one composed catalogue holds exactly one copy. A feature unit that calls
// another derives (virtually) from that unit's class too; the few operations that units
// below call in units above them are declared here and implemented above.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "reelwright/store/catalogue_lock.hpp"
#include "reelwright/store/clip_changes.hpp"
#include "reelwright/store/db.hpp"
#include "reelwright/base/event.hpp"
#include "reelwright/base/json.hpp"

namespace reelwright {

inline constexpr const char* DISK_FULL_PAUSED_MESSAGE =
    "Scan paused: the workspace disk is full. Free some space on it, then resume.";

class CatalogueCore {
 public:
  static constexpr int SCHEMA_VERSION = 17;
  static constexpr int DISCOVERY_BATCH_SIZE = 128;

  CatalogueCore(const CatalogueCore&) = delete;
  CatalogueCore& operator=(const CatalogueCore&) = delete;

  // Hands out one unit of work on the catalogue: SQL functions registered, 15 s busy
  // timeout, foreign keys on, write-ahead log, a deferred transaction begun by the first
  // change. It commits when it goes out of scope normally and rolls back when an exception
  // leaves it; then its connection goes back to the catalogue's pool, open for the next unit.
  db::Connection connect() const;
  // Closes the pool's idle connections; units still running close theirs when they end.
  void close_connections() const;

  // Another feature unit of the same catalogue, for the calls between two units of one
  // subsystem that call each other (a base class cannot express the cycle). Every feature
  // unit is a base of the composed catalogue, so the cast cannot fail.
  template <class Feature>
  Feature& feature() {
    return dynamic_cast<Feature&>(*this);
  }

  // The job record (catalog.cpp). `persist_job` writes the whole record under the settings
  // key "job"; `update_job` merges `values` into it and persists it (per-task progress from
  // a pipeline worker goes to that worker's task instead); `job_snapshot` copies it under
  // the lock.
  // When storing fails (a full disk) `update_job` leaves the in-memory record as it was.
  void persist_job();
  void update_job(const Json& values);
  Json job_snapshot() const;
  void write_job(const Json& record);
  // Ends a scan worker's run after `failure`: "paused" with DISK_FULL_PAUSED_MESSAGE when the
  // workspace disk is full (resumable once there is room), else "failed" with its message.
  // The in-memory record changes even when it cannot be stored.
  void _stop_after_failure(const std::exception& failure);

  // The scan worker (scan.cpp). True while the worker thread runs, also after the quit
  // sequence took its handle to wait for it.
  bool scan_worker_alive() const;
  // Runs `body` as the scan worker; the thread gives up its handle when it ends, so that
  // `worker.joinable()` means a live worker. Call with lock held. Resume starts it too.
  void start_worker(std::function<void()> body);
  std::atomic<bool> _worker_running{false};  // set before the worker starts, cleared as it ends
  // The library check worker (library/maintenance): set under `lock` before it starts and
  // cleared under `lock` as it ends, so scans, organisation changes and undo refuse meanwhile.
  bool maintenance_worker_alive() const { return _maintenance_running; }
  std::atomic<bool> _maintenance_running{false};

  // Operations of higher subsystems that units below them call, each implemented by the
  // unit named.
  // scan/pipeline: true when a pipeline worker's progress update went to its task.
  virtual bool pipeline_phase(const Json& values) = 0;
  // scan/pipeline: resets the in-memory pipeline state (after the scan under review ends).
  virtual void init_pipeline() = 0;
  // scan/pipeline: runs `call` holding one AI slot, so model calls never exceed the limit.
  virtual void with_ai_slot(const std::function<void()>& call) = 0;
  // storage/storage: adds `storage` and `offline_preview` to public clip records.
  virtual Json decorate_storage(Json clips) = 0;
  // scan/pipeline: whether the scan can be resumed, for the visual review's answer.
  virtual bool can_resume() = 0;
  // scan/pipeline: the metadata record of a clip with the least work, for review thumbnails.
  virtual Json sampling_metadata(const Json& clip, const std::filesystem::path& path,
                                 const std::filesystem::path& cache, double timeout) = 0;
  // library/library: one summary per catalogued folder (the folder-context filters use them).
  virtual Json folder_summaries() = 0;
  // library/luts: the .cube file of a known LUT id (InvalidValue "LUT not found" otherwise).
  virtual std::filesystem::path lut_path(const std::string& lut_id) = 0;
  // library/folder_luts: adds the effective preview LUT fields to clip records (`links`:
  // their storage records by clip id when the caller has them).
  virtual Json apply_folder_luts(Json clips, const Json& links = nullptr) = 0;
  // library/folder_luts: grades the cached ungraded preview `base_name` of a (resolved) clip
  // into `target` when it exists, so that no source is read.
  virtual void render_cached_lut_preview(const Json& clip, const std::filesystem::path& target,
                                         const std::string& base_name = "preview.mp4") = 0;
  // library/folder_luts: moves folder LUT rules when storage merges or rebases a source, inside
  // the caller's transaction; the mounts are {`path`, `root`} or null.
  virtual void merge_folder_luts(db::Connection& db, const std::string& old_id, const std::string& target_id,
                                 const Json& old_mount = nullptr, const Json& new_mount = nullptr) = 0;

  std::filesystem::path data;
  std::filesystem::path db_path;
  mutable CatalogueLock lock;         // guards job, worker and in-memory pipeline state
  Event pause_event;                  // asks the scan worker to pause or stop
  std::mutex cache_lock;              // guards the cache statistics snapshot and trimming
  std::mutex _review_frames_lock;     // one on-demand review thumbnail render at a time
  std::thread worker;                 // the scan worker; not joinable when there is none
  Json _cache_snapshot;               // guarded by cache_lock; null until taken
  // Moved (under cache_lock) whenever the snapshot's figures differ from the last ones, and
  // the monotonic time until which the snapshot answers (0 while there is none): the state
  // answer checks its figures with them, without the lock that every answer would otherwise
  // queue on.
  std::atomic<std::uint64_t> _cache_version{0};
  std::atomic<double> _cache_fresh_until{0};
  // Under cache_lock: the next call reads the figures again.
  void _forget_cache_snapshot() {
    _cache_snapshot = nullptr;
    _cache_fresh_until = 0;
  }
  Json job = Json::object();          // the job record; guarded by lock
  // The values the footage filters offer (filters.cpp), kept in step with the clip changes.
  clip_changes::DistinctValues facet_values;
  // True during a start when neither the clips nor the tables that the start's catalogue-wide
  // checks compare them with changed since the last start's checks (catalog.cpp): the checks
  // (unregistered clips, hashes to verify, folders without a revision) would find nothing.
  bool start_checks_current = false;
  bool start_checks_retry = false;  // set by a check that leaves work for the next start

 protected:
  CatalogueCore() = default;
  virtual ~CatalogueCore() = default;

 private:
  mutable std::once_flag _pool_once;
  mutable std::shared_ptr<db::Pool> _pool;  // made on first use, for db_path
};

}  // namespace reelwright
