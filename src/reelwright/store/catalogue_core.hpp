#pragma once
// The state every feature unit of the catalogue shares: folders, the re-entrant catalogue
// lock, the stop signals, the scan worker and the job record. Feature units derive from it
// virtually, so the one `Catalogue` holds exactly one copy.

#include <filesystem>
#include <mutex>
#include <thread>

#include "reelwright/store/catalogue_lock.hpp"
#include "reelwright/store/db.hpp"
#include "reelwright/base/event.hpp"
#include "reelwright/base/json.hpp"

namespace reelwright {

class Catalogue;

class CatalogueCore {
 public:
  static constexpr int SCHEMA_VERSION = 13;
  static constexpr int DISCOVERY_BATCH_SIZE = 128;

  CatalogueCore(const CatalogueCore&) = delete;
  CatalogueCore& operator=(const CatalogueCore&) = delete;

  // Opens one unit of work on the catalogue: SQL functions registered, 15 s busy timeout,
  // foreign keys on, write-ahead log, a deferred transaction begun by the first change.
  // It commits when it goes out of scope normally and rolls back when an exception leaves it.
  db::Connection connect() const;

  // The whole catalogue, for units that call operations of other units.
  Catalogue& catalogue() { return *self_; }
  const Catalogue& catalogue() const { return *self_; }

  std::filesystem::path data;
  std::filesystem::path db_path;
  mutable CatalogueLock lock;         // guards job, worker and in-memory pipeline state
  Event pause_event;                  // asks the scan worker to pause or stop
  std::mutex cache_lock;              // guards the cache statistics snapshot and trimming
  std::mutex _review_frames_lock;     // one on-demand review thumbnail render at a time
  std::thread worker;                 // the scan worker; not joinable when there is none
  Json _cache_snapshot;               // guarded by cache_lock; null until taken
  double _cache_checked = 0;          // monotonic seconds of _cache_snapshot
  Json job = Json::object();          // the job record; guarded by lock

 protected:
  CatalogueCore() = default;
  ~CatalogueCore() = default;
  Catalogue* self_ = nullptr;  // set once by Catalogue's constructor
};

}  // namespace reelwright
