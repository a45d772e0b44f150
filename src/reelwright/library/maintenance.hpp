#pragma once
// Library maintenance: one background check over the whole catalogue (content identities,
// duplicate groups, metadata, source availability, or the plan to move a catalogue root to a
// replacement folder), and relinking one clip to a renamed or moved copy of its file. Paths
// change only when the user applies a reviewed plan with its token, after a backup of the
// catalogue; footage is only ever read.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "reelwright/base/event.hpp"
#include "reelwright/base/json.hpp"
#include "reelwright/library/duplicates.hpp"
#include "reelwright/library/library.hpp"
#include "reelwright/storage/source_checks.hpp"

namespace reelwright {

namespace maintenance {

inline constexpr const char* SCAN_BUSY = "Finish or end the scan before maintaining source paths";
inline constexpr const char* CHECK_RUNNING = "A library check is already running";
inline constexpr const char* STALE_RELINK_PLAN = "Review a fresh relink plan first";
inline constexpr const char* STALE_LINK_PLAN = "Review a fresh replacement file first";
inline constexpr int ERROR_LIMIT = 100;

// A new copy of the catalogue database at `db_path` in `data`/backups, made with SQLite's
// online backup and named "catalogue-<local yyyymmdd-hhmmss>-<ns>.sqlite3".
std::filesystem::path backup_catalogue(const std::filesystem::path& data, const std::filesystem::path& db_path);

// The source key of the file at `path` now, or nothing when it cannot be read.
std::optional<std::string> present_key(const std::string& path);

inline constexpr const char* TOO_SLOW = "Source is taking longer to respond";
inline constexpr std::chrono::milliseconds READ_STALL{10000};

// Runs `work` on a thread of its own and waits while it makes progress: `work` is handed a
// `cancelled` function that it asks before each read, and every question counts as progress.
// Throws Interrupted "Stopped" once `stop` is set and OsError{TimedOut} TOO_SLOW when `stall`
// passes without progress (a share that stopped answering); the thread then finishes alone and
// its answer is dropped. The work's own exceptions arrive unchanged.
template <class R>
R watched(std::function<R(const std::function<bool()>& cancelled)> work, std::chrono::milliseconds stall,
          const Event* stop = nullptr) {
  using Clock = std::chrono::steady_clock;
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;            // guarded by mutex
    std::optional<R> value;       // guarded by mutex
    std::exception_ptr error;     // guarded by mutex
    std::atomic<bool> cancel{false};
    std::atomic<Clock::rep> tick{Clock::now().time_since_epoch().count()};
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)] {
    pthread_setname_np(pthread_self(), "rw-maintenance");
    std::function<bool()> cancelled = [shared] {
      shared->tick = Clock::now().time_since_epoch().count();
      return shared->cancel.load();
    };
    std::optional<R> value;
    std::exception_ptr error;
    try {
      value.emplace(work(cancelled));
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard guard(shared->mutex);
    shared->value = std::move(value);
    shared->error = error;
    shared->done = true;
    shared->done_changed.notify_all();
  }).detach();
  std::unique_lock guard(shared->mutex);
  while (!shared->done) {
    shared->done_changed.wait_for(guard, std::chrono::milliseconds(50));
    if (shared->done) break;
    if (stop && stop->is_set()) {
      shared->cancel = true;
      throw Interrupted("Stopped");
    }
    if (Clock::now() - Clock::time_point(Clock::duration(shared->tick.load())) > stall) {
      shared->cancel = true;
      throw OsError(OsError::Kind::TimedOut, TOO_SLOW);
    }
  }
  if (shared->error) std::rethrow_exception(shared->error);
  return std::move(*shared->value);
}

}  // namespace maintenance

class MaintenanceFeatures : public virtual SourceCheckFeatures,
                            public virtual DuplicateFeatures,
                            public virtual LibraryFeatures {
 public:
  // ---- One clip (file_links.cpp) ----
  // Proves that `path` holds the clip's content and keeps the plan: its fields and `message`.
  Json review_file_link(const std::string& clip_id, const Json& path);
  // Applies the reviewed plan whose token is `token`; answers {"id"}.
  Json apply_file_link(const Json& token);

  // ---- Library checks (maintenance.cpp) ----
  // Refuses while a scan runs or waits (paused, in review) and while a check runs.
  void require_maintenance_idle();
  // Starts a check of `kind` ("identity", "duplicates", "relink", "metadata", "health").
  void start_maintenance(const Json& kind, const Json& old_root = "", const Json& new_root = "");
  // The maintenance record as it stands (a snapshot).
  Json maintenance_record();
  // Asks a running check to stop at its next clip or read.
  void stop_maintenance();
  // Applies the relink plan with `token`; answers the number of clips moved.
  std::int64_t apply_relink(const Json& token, const Json& allow_unverified = false);
  // Waits for the check worker, for the quit sequence and destruction.
  void join_maintenance();

  Event maintenance_stop;

 protected:
  void _maintain(const std::string& kind, const std::string& old_root, const std::string& new_root);

 private:
  // Replaces fields of the record (under _maintenance_lock).
  void record_update(const Json& values);

  std::mutex _maintenance_lock;
  Json _maintenance = Json{{"state", "idle"}};  // guarded by _maintenance_lock
  Json _relink_plan;                            // guarded by lock; null when there is none
  Json _file_link_plan;                         // guarded by lock; null when there is none
  std::thread maintenance_worker;               // guarded by lock
};

}  // namespace reelwright
