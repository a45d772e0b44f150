// Scan start and discovery: the job record of the one scan of a workspace, the sample walk,
// the resumable full inventory with its frontier in the database, registration of files as
// clips, and ending, clearing and copying the catalogue.
#include "reelwright/scan/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "reelwright/base/clock.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/library/maintenance.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/storage/media_internal.hpp"
#include "reelwright/base/network_paths.hpp"
#include "reelwright/storage/photos.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/scan/triage.hpp"
#include "reelwright/store/search_index.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/store/search_index.hpp"

namespace reelwright {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_WARNINGS = 30;
constexpr double BATCH_SECONDS = 1.0;
// Files per inventory transaction. The clip row has many indexes on random keys (ids and
// source keys are hashes), so a page that one batch changes is rarely changed by the next:
// what a commit writes grows with the batch far more slowly than the batch.
constexpr std::size_t INVENTORY_BATCH = 1024;
constexpr const char* PAUSED_INVENTORY = "Inventory paused. Resume to continue.";
constexpr const char* SOURCE_UNAVAILABLE =
    "The source folder is unavailable. Reconnect the NAS and resume.";

std::string system_text(int error) { return std::generic_category().message(error); }

// "~" and "~/…" from $HOME; everything else as given.
std::string expand_home(const std::string& root) {
  if (root.empty() || root[0] != '~' || (root.size() > 1 && root[1] != '/')) return root;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return root;
  return std::string(home) + root.substr(1);
}

std::string join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string file_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string_view> footage_extensions(const std::string& media_type) {
  std::vector<std::string_view> out;
  if (media_type == "photo") {
    out.assign(std::begin(IMAGE_EXTENSIONS), std::end(IMAGE_EXTENSIONS));
    out.insert(out.end(), std::begin(RAW_EXTENSIONS), std::end(RAW_EXTENSIONS));
  } else {
    out.assign(std::begin(media::VIDEO_EXTENSIONS), std::end(media::VIDEO_EXTENSIONS));
  }
  return out;
}

bool has_extension(const std::string& name, const std::vector<std::string_view>& set) {
  auto extension = media::split_extension(name).second;
  if (extension.empty()) return false;
  std::string lower = text::to_lower(extension);
  for (auto e : set)
    if (e == lower) return true;
  return false;
}

std::vector<std::string> text_list(const Json& value) {
  std::vector<std::string> out;
  if (value.is_array())
    for (const auto& item : value)
      if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

Json first_warnings(const Json& warnings) {
  Json out = Json::array();
  if (warnings.is_array())
    for (const auto& w : warnings) {
      if (out.size() >= MAX_WARNINGS) break;
      out.push_back(w);
    }
  return out;
}

// Twenty lower-case hexadecimal characters from the system's random source.
std::string random_clip_id() { return validation::new_id().substr(0, validation::CLIP_ID_LENGTH); }

media::FileFacts facts_of(const struct stat& st) {
  return {static_cast<std::uintmax_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Device and inode of a folder, following a mount point to the volume mounted there.
std::optional<std::pair<dev_t, ino_t>> folder_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// For the inventory's connection while it writes: a page cache that holds a whole batch
// (else pages spill to the log mid-transaction and are written again), statement journals in
// memory, and checkpoints every 40 MB of log instead of every 4 MB, so a page changed by
// several batches is copied back once. The connection's own settings come back afterwards.
class WritePragmas {
 public:
  explicit WritePragmas(db::Connection& db) : db_(db) {
    for (const char* name : {"cache_size", "temp_store", "wal_autocheckpoint"})
      saved_.emplace_back(name, db.scalar(std::string("PRAGMA ") + name).integer());
    db.exec_raw("PRAGMA cache_size=-65536; PRAGMA temp_store=MEMORY; PRAGMA wal_autocheckpoint=10000");
  }
  ~WritePragmas() {
    try {
      for (const auto& [name, value] : saved_)
        db_.exec_raw("PRAGMA " + name + "=" + std::to_string(value));  // names and numbers from above
    } catch (const std::exception&) {
    }
  }
  WritePragmas(const WritePragmas&) = delete;
  WritePragmas& operator=(const WritePragmas&) = delete;

 private:
  db::Connection& db_;
  std::vector<std::pair<std::string, std::int64_t>> saved_;
};

}  // namespace

// Compiled statements kept for one batch: compiling the clip insert, with the triggers of
// the search index, costs far more than running it. With them, what every file below one
// scan root shares in the batch's transaction: its source, that source's identity and the
// storage link, looked up once instead of once per file.
struct StatementCache {
  explicit StatementCache(db::Connection& db) : db(db) {}
  db::Connection& db;
  std::map<const char*, std::unique_ptr<db::Statement>> compiled;  // keyed by the SQL literal
  struct Root {
    std::string source_id, identity;
    std::optional<StorageFeatures::StorageLink> link;
  };
  std::map<std::string, Root> roots;
  std::vector<std::int64_t> new_rows;  // clips inserted in the batch, whose words wait for its end

  template <class... A>
  db::Statement& run(const char* sql, const A&... args) {
    auto& slot = compiled[sql];
    if (!slot) slot = std::make_unique<db::Statement>(db, sql);
    slot->reset();
    slot->bind_all(args...);
    return *slot;
  }
};

namespace {

// Runs one statement through the cache when there is one; returns its first row, if any.
template <class... A>
std::optional<db::Row> first_row(db::Connection& db, StatementCache* cache, const char* sql, const A&... args) {
  if (!cache) return db.one(sql, args...);
  auto& statement = cache->run(sql, args...);
  std::optional<db::Row> row;
  if (statement.step()) row = statement.row();
  statement.reset();
  return row;
}

template <class... A>
void execute(db::Connection& db, StatementCache* cache, const char* sql, const A&... args) {
  if (!cache) return db.run(sql, args...);
  auto& statement = cache->run(sql, args...);
  while (statement.step()) {
  }
  statement.reset();
}

}  // namespace

// ---- Worker ------------------------------------------------------------------------------

bool CatalogueCore::scan_worker_alive() const {
  std::lock_guard guard(lock);
  return worker.joinable() || _worker_running;
}

void CatalogueCore::start_worker(std::function<void()> body) {
  if (worker.joinable()) worker.join();  // only a worker that has released its handle remains
  _worker_running = true;
  worker = std::thread([this, body = std::move(body)] {
    body();
    std::lock_guard guard(lock);
    _worker_running = false;
    // The quit sequence may have taken the handle to join it; then it is not ours to drop.
    if (worker.get_id() == std::this_thread::get_id()) worker.detach();
  });
}

// The analysis pipeline's main loop takes over the registered clips here, on this thread.
void ScanFeatures::_start_analysis() { _process(); }

// Scan review decides whether an automatically started inventory goes on to analysis; when it
// does not, the inventory waits in review for the user.
void ScanFeatures::_continue_after_inventory() {
  if (continue_after_discovery()) _start_analysis();
}

// ---- Start -------------------------------------------------------------------------------

void ScanFeatures::start_scan(const Json& root_value, const Json& limit_value, const Json& exclusions_value,
                           const Json& full_value, const Json& auto_start_value, const Json& media_type_value) {
  if (!media_type_value.is_string() || (media_type_value != "video" && media_type_value != "photo"))
    throw InvalidValue("Choose footage or photos");
  std::string media_type = media_type_value.get<std::string>();

  constexpr const char* ABSOLUTE = "Choose an absolute folder path, including the NAS share.";
  if (!root_value.is_string()) throw InvalidValue(ABSOLUTE);
  std::string root = expand_home(root_value.get<std::string>());
  if (root.empty() || root[0] != '/' || root.find('\0') != std::string::npos) throw InvalidValue(ABSOLUTE);
  root = network_paths::normalise_posix(root);

  auto limit = validation::whole(limit_value, 1, 500);
  if (!limit) throw InvalidValue("Choose a sample size from 1 to 500 clips.");
  auto full = validation::boolean(full_value);
  auto auto_start = validation::boolean(auto_start_value);
  if (!full || !auto_start) throw InvalidValue("Invalid scan mode");

  Json exclusions = Json::array();
  if (exclusions_value.is_null()) {
    for (auto name : media::DEFAULT_EXCLUSIONS) exclusions.push_back(std::string(name));
  } else {
    constexpr const char* EXCLUSIONS = "Exclusions must be a list of folder names.";
    if (!exclusions_value.is_array()) throw InvalidValue(EXCLUSIONS);
    for (const auto& name : exclusions_value) {
      if (!validation::text(name, 149)) throw InvalidValue(EXCLUSIONS);
      exclusions.push_back(name);
    }
  }

  std::lock_guard guard(lock);
  if (maintenance_worker_alive()) throw RuntimeFailure("Wait for the library check to finish before scanning");
  if (worker.joinable()) throw RuntimeFailure("A scan is already running. Pause it before starting another.");
  std::string state = job.value("state", "idle");
  if (state == "paused" || state == "review")
    throw RuntimeFailure("Resume or finish the paused scan before starting another.");

  // The scan reads the folder the root leads to: through a link (~/Footage -> a card's DCIM)
  // the files lie on the card, and their paths must be the card's for the registry to place
  // them there. The probe resolves it without touching a share that does not answer.
  std::string entered = root;
  std::optional<storage_identity::StorageProbe> probe;
  try {
    probe = storage_identity::bounded_identify(root);
  } catch (const OsError&) {
  }
  if (probe && !probe->resolved.empty()) root = probe->resolved;
  // A folder without an identity stands for itself: the folder that is read.
  if (probe && probe->identity.empty()) probe->mount = root;
  std::string source_id = probe ? prepare_scan_source(root, probe) : prepare_unprobed_source(root);

  pause_event.clear();
  Json previous = job;
  job = Json::object();
  job["source_id"] = source_id;
  job["state"] = "discovering";
  job["root"] = root;
  // What the user typed, shown where the scan's folder is named.
  if (entered != root) job["entered_root"] = entered;
  job["limit"] = *limit;
  job["index"] = 0;
  job["full"] = *full;
  job["stage"] = "discovery";
  job["exclusions"] = exclusions;
  job["inventory_version"] = 2;
  job["auto_start"] = *auto_start;
  job["media_type"] = media_type;
  job["total"] = 0;
  job["done"] = 0;
  job["errors"] = 0;
  job["reused"] = 0;
  job["started"] = now_seconds();
  job["current"] = "Reading folder structure…";
  job["warnings"] = Json::array();
  job["ids"] = Json::array();
  try {
    persist_job();
  } catch (...) {
    job = previous;  // nothing started: the page must not show a scan that is not running
    throw;
  }

  if (*full) {
    auto db = connect();
    db.begin_immediate();
    db.run("DELETE FROM scan_queue");
    db.run("DELETE FROM scan_folders");
    db.run("DELETE FROM scan_assets");
    db.run("INSERT INTO scan_folders(path, done) VALUES(?, 0)", root);
  }

  if (*full) {
    start_worker([this] { _discover_full(); });
  } else {
    int count = static_cast<int>(*limit);
    start_worker([this, root, count, names = text_list(exclusions)] { _discover(root, count, names); });
  }
}

// ---- Sample ------------------------------------------------------------------------------

void ScanFeatures::_discover(const std::string& root, int limit, const std::vector<std::string>& exclusions) {
  try {
    std::string media_type;
    Json warnings;
    {
      std::lock_guard guard(lock);
      media_type = job.value("media_type", "video");
      warnings = job.contains("warnings") && job["warnings"].is_array() ? job["warnings"] : Json::array();
    }
    auto found = media::discover(root, exclusions, media::MAX_DISCOVERY_FILES, media_type);
    for (auto& w : found.warnings) warnings.push_back(w);
    auto chosen = media::choose_sample(found.paths, root, static_cast<size_t>(limit));

    Json ids = Json::array();
    {
      // Registration reads the job under the catalogue lock: take it before the write begins.
      std::lock_guard guard(lock);
      auto db = connect();
      for (const auto& path : chosen) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
          warnings.push_back(media::unreadable_message(path, errno));
          continue;
        }
        if (!S_ISREG(st.st_mode)) continue;  // replaced by a FIFO, device or link since the walk
        ids.push_back(_register(db, path.string(), root, facts_of(st)));
      }
    }
    update_job({{"state", "running"},
                {"stage", "analysis"},
                {"ids", ids},
                {"total", ids.size()},
                {"discovered", found.paths.size()},
                {"excluded_folders", found.skipped},
                {"warnings", first_warnings(warnings)},
                {"current", ""},
                {"phase", "Preparing clips"}});
    _start_analysis();
  } catch (const std::exception& e) {
    _stop_after_failure(e);
  }
}

// ---- Full inventory ----------------------------------------------------------------------

ScanFeatures::DiscoveryCounts ScanFeatures::_commit_discovery_batch(db::Connection& db,
                                                              const std::vector<DiscoveryEntry>& entries,
                                                              const std::string& root,
                                                              const std::vector<std::string>& listed,
                                                              const std::function<Json(const DiscoveryCounts&)>& record) {
  DiscoveryCounts counts;
  if (entries.empty() && listed.empty() && !record) return counts;
  // Registration reads the job under the catalogue lock: take it before the write begins.
  std::lock_guard guard(lock);
  db.begin_immediate();
  StatementCache statements(db);
  WordsLater words;  // the batch's new clips get their words in one statement below
  for (const auto& entry : entries) {
    switch (entry.kind) {
      case DiscoveryEntry::Kind::Folder:
        execute(db, &statements, "INSERT OR IGNORE INTO scan_folders(path, done) VALUES(?, ?)", entry.path,
                entry.done);
        if (db.changes() > 0 && entry.done == 2) ++counts.excluded;
        break;
      case DiscoveryEntry::Kind::Footage: {
        std::string id = _register(db, entry.path, root, entry.facts, &statements);
        execute(db, &statements, "INSERT OR IGNORE INTO scan_queue(clip_id) VALUES(?)", id);
        if (db.changes() > 0) ++counts.queued;
        break;
      }
      case DiscoveryEntry::Kind::Asset: {
        bool known = first_row(db, &statements, "SELECT 1 FROM scan_assets WHERE path=?", entry.path).has_value();
        execute(db, &statements,
                "INSERT INTO scan_assets(path, kind, size) VALUES(?, ?, ?) "
                "ON CONFLICT(path) DO UPDATE SET kind=excluded.kind, size=excluded.size",
                entry.path, entry.asset_kind, static_cast<std::int64_t>(entry.facts.size));
        if (!known) ++counts.assets;
        break;
      }
    }
  }
  add_words(db, statements.new_rows);
  // A folder counts as listed only together with the rows it gave: a crash before this
  // commit lists it again.
  for (const auto& folder : listed)
    execute(db, &statements, "UPDATE scan_folders SET done=1 WHERE path=?", folder);
  if (record)
    execute(db, &statements,
            "INSERT INTO settings(key, value) VALUES('job', ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
            dump_compact(record(counts)));
  db.commit();
  return counts;
}

void ScanFeatures::_discover_full() {
  std::string root, media_type;
  std::vector<std::string> exclusions;
  Json warnings;
  {
    std::lock_guard guard(lock);
    root = job.value("root", "");
    media_type = job.value("media_type", "video");
    exclusions = text_list(job.value("exclusions", Json::array()));
    warnings = job.contains("warnings") && job["warnings"].is_array() ? job["warnings"] : Json::array();
  }
  auto paused = [&] { update_job({{"state", "paused"}, {"current", ""}, {"message", PAUSED_INVENTORY}}); };
  try {
    struct stat root_stat {};
    if (::stat(root.c_str(), &root_stat) != 0 || !S_ISDIR(root_stat.st_mode))
      throw OsError(OsError::Kind::NotFound, SOURCE_UNAVAILABLE);
    if (media::is_excluded(root, exclusions))
      throw InvalidValue("The selected folder is excluded by your scan rules.");
    auto extensions = footage_extensions(media_type);

    // One connection for the whole inventory, each batch its own short transaction: opening
    // and closing one per batch would checkpoint the write-ahead log every time. A batch lost
    // to a power cut is listed again, so commits need not wait for the disk.
    auto db = connect();
    db.exec_raw("PRAGMA synchronous=NORMAL");
    WritePragmas bulk(db);
    DiscoveryCounts totals;
    // Folders already recorded, by device and inode, so that a bind mount that leads back
    // into the tree is not listed a second time.
    std::set<std::pair<dev_t, ino_t>> entered;
    // The frontier lives in memory, in the order the table gives it (by path), so that a
    // batch can span folders: the table learns that a folder was listed in the batch that
    // holds its last rows, and a resumed inventory starts from what the table says.
    std::set<std::string> known_folders, frontier;
    {
      totals.queued = db.scalar("SELECT count(*) FROM scan_queue").integer();
      totals.assets = db.scalar("SELECT count(*) FROM scan_assets").integer();
      totals.excluded = db.scalar("SELECT count(*) FROM scan_folders WHERE done=2").integer();
      for (const auto& row : db.query("SELECT path, done FROM scan_folders")) {
        std::string path = row["path"].text();
        std::int64_t done = row["done"].integer();
        if (done != 2)
          if (auto id = folder_identity(path)) entered.insert(*id);
        if (done == 0) frontier.insert(path);
        known_folders.insert(std::move(path));
      }
    }

    // Progress goes to the record in memory at once (the page reads it there) and to the
    // stored record with a batch, at most once a second.
    auto progress = [&](const Json& values) {
      std::lock_guard guard(lock);
      for (const auto& [key, value] : values.items()) job[key] = value;
    };
    std::vector<DiscoveryEntry> batch;
    std::vector<std::string> listed;
    double last_write = monotonic_seconds(), last_record = 0;
    auto figures = [](const DiscoveryCounts& counts) {
      return Json{{"total", counts.queued},
                  {"discovered", counts.queued},
                  {"discovered_assets", counts.assets},
                  {"excluded_folders", counts.excluded}};
    };
    auto sum = [](DiscoveryCounts a, const DiscoveryCounts& b) {
      a.queued += b.queued;
      a.assets += b.assets;
      a.excluded += b.excluded;
      return a;
    };
    // The stored record, as it will be once the batch is in.
    auto record = [&](const DiscoveryCounts& added) {
      Json next = job_snapshot();
      Json counted = figures(sum(totals, added));
      for (const auto& [key, value] : counted.items()) next[key] = value;
      return next;
    };
    auto write_batch = [&] {
      double now = monotonic_seconds();
      bool store_record = now - last_record >= BATCH_SECONDS;
      if (batch.empty() && listed.empty() && !store_record) return;
      auto added = _commit_discovery_batch(db, batch, root, listed,
                                           store_record ? std::function<Json(const DiscoveryCounts&)>(record)
                                                        : std::function<Json(const DiscoveryCounts&)>());
      batch.clear();
      listed.clear();
      last_write = now;
      if (store_record) last_record = now;
      totals = sum(totals, added);
      progress(figures(totals));
    };
    auto batch_full = [&] {
      return batch.size() + listed.size() >= INVENTORY_BATCH ||
             monotonic_seconds() - last_write >= BATCH_SECONDS;
    };

    while (true) {
      if (pause_event.is_set()) {
        write_batch();
        return paused();
      }
      if (frontier.empty()) break;
      std::string folder = *frontier.begin();
      frontier.erase(frontier.begin());
      progress({{"current", folder}, {"phase", "Finding files"}});

      // The folder is listed without holding a transaction; batches are short ones. A batch
      // written during the listing may fail, so the handle closes itself.
      std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
      DIR* dir = listing.get();
      int listing_error = dir ? 0 : errno;
      if (dir) {
        int fd = ::dirfd(dir);
        while (true) {
          errno = 0;
          struct dirent* item = ::readdir(dir);
          if (!item) {
            listing_error = errno;
            break;
          }
          std::string name = item->d_name;
          if (name == "." || name == "..") continue;
          if (pause_event.is_set()) {
            listing.reset();
            write_batch();
            return paused();
          }
          struct stat st {};
          if (::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since listed
          if (S_ISLNK(st.st_mode)) continue;
          std::string path = join(folder, name);
          if (S_ISDIR(st.st_mode)) {
            if (!entered.emplace(st.st_dev, st.st_ino).second) continue;  // a loop back into the tree
            bool excluded = media::is_excluded(fs::path(name), exclusions);
            if (known_folders.insert(path).second && !excluded) frontier.insert(path);
            batch.push_back({DiscoveryEntry::Kind::Folder, path, excluded ? 2 : 0, {}, {}});
          } else if (S_ISREG(st.st_mode)) {
            if (has_extension(name, extensions)) {
              batch.push_back({DiscoveryEntry::Kind::Footage, path, 0, {}, facts_of(st)});
            } else if (auto kind = asset_type(name); !kind.empty()) {
              batch.push_back({DiscoveryEntry::Kind::Asset, path, 0, kind, facts_of(st)});
            }
          }
          if (batch_full()) write_batch();
        }
        listing.reset();
      }
      if (listing_error != 0) {
        write_batch();
        throw OsError("Could not finish " + folder + ": " + system_text(listing_error) +
                      ". Check access and resume, or end this scan and adjust its exclusions.");
      }
      listed.push_back(folder);
      if (batch_full()) write_batch();
    }
    write_batch();

    Json inventory = Json::array();
    {
      for (const auto& row : db.query(
               "SELECT c.location, count(*) AS count, sum(c.status='ready') AS ready "
               "FROM scan_queue q JOIN clips c ON c.id=q.clip_id GROUP BY c.location ORDER BY c.location"))
        inventory.push_back(
            {{"location", row["location"].text()}, {"count", row["count"].integer()}, {"ready", row["ready"].integer()}});
    }
    update_job({{"state", "review"},
                {"stage", "analysis"},
                {"current", ""},
                {"phase", ""},
                {"inventory", inventory},
                {"message", "Inventory ready. Review the folders before starting analysis."}});
    bool auto_start = false;
    {
      std::lock_guard guard(lock);
      auto_start = job.value("auto_start", false);
    }
    if (auto_start) _continue_after_inventory();
  } catch (const OsError& e) {
    try {
      update_job({{"state", "paused"}, {"current", ""}, {"message", e.what()}, {"warnings", first_warnings(warnings)}});
    } catch (const std::exception& again) {
      _stop_after_failure(again);
    }
  } catch (const std::exception& e) {
    _stop_after_failure(e);
  }
}

// ---- Registration ------------------------------------------------------------------------

std::string ScanFeatures::_register(db::Connection& db, const std::string& path, const std::string& root,
                                 const std::optional<media::FileFacts>& given, StatementCache* statements) {
  auto [key, facts] = media::fingerprint(path, given);
  std::string default_id = media::sha256_hex(media::normcase(path)).substr(0, validation::CLIP_ID_LENGTH);
  std::string relative_path =
      fs::path(path).lexically_normal().lexically_relative(fs::path(root).lexically_normal()).generic_string();
  if (relative_path.empty() || relative_path.rfind("..", 0) == 0) relative_path = file_name(path);
  auto slash = relative_path.find('/');
  std::string location =
      slash == std::string::npos ? storage::folder_name(root) : relative_path.substr(0, slash);
  auto size = static_cast<std::int64_t>(facts.size);

  // The root's source and its identity, once per batch when there is one.
  StatementCache::Root* shared = nullptr;
  StatementCache::Root own;
  if (statements) {
    auto it = statements->roots.find(root);
    if (it != statements->roots.end()) shared = &it->second;
  }
  if (!shared) {
    own.source_id = registration_source(db, root);
    auto source = first_row(db, statements, "SELECT identity FROM storage_sources WHERE id=?", own.source_id);
    own.identity = source ? (*source)["identity"].text() : std::string();
    if (statements) shared = &statements->roots.emplace(root, std::move(own)).first->second;
  }
  const StatementCache::Root& scan_root = shared ? *shared : own;
  const std::string& source_id = scan_root.source_id;
  const std::string& identity = scan_root.identity;

  auto known = first_row(db, statements,
                         "SELECT c.id, c.path, c.size, c.modified_ns, c.fingerprint, c.source_key "
                         "FROM clips c JOIN storage_files f ON f.clip_id=c.id "
                         "WHERE c.path=? AND f.source_id=? LIMIT 1",
                         path, source_id);
  bool alias = false;
  // Folders without an identity (a subfolder scanned first, then its parent) have a source
  // per scanned root; a path that such a source already holds is the same file.
  if (!known && identity.empty())
    known = first_row(db, statements,
                      "SELECT c.id, c.path, c.size, c.modified_ns, c.fingerprint, c.source_key "
                      "FROM clips c JOIN storage_files f ON f.clip_id=c.id "
                      "JOIN storage_sources s ON s.id=f.source_id WHERE c.path=? AND s.identity='' LIMIT 1",
                      path);
  if (!known) {
    std::string canonical = network_paths::canonical(path);
    std::vector<db::Row> candidates;
    std::vector<db::Row> rows;
    constexpr const char* ALIASES =
        "SELECT c.id, c.path, c.size, c.modified_ns, c.fingerprint, c.source_key, f.source_id, s.identity "
        "FROM clips c JOIN storage_files f ON f.clip_id=c.id JOIN storage_sources s ON s.id=f.source_id "
        "WHERE c.relative_path=? COLLATE NOCASE";
    if (statements) {
      auto& statement = statements->run(ALIASES, relative_path);
      while (statement.step()) rows.push_back(statement.row());
      statement.reset();
    } else {
      rows = db.query(ALIASES, relative_path);
    }
    for (auto& row : rows) {
      if (network_paths::canonical(row["path"].text()) != canonical) continue;
      std::string their_identity = row["identity"].text();
      if (row["source_id"].text() == source_id || identity.empty() ||
          (!their_identity.empty() && their_identity == identity))
        candidates.push_back(std::move(row));
    }
    if (candidates.size() > 1)
      throw InvalidValue("Equivalent mapped-drive entries already exist; review duplicate catalogue links first");
    if (candidates.size() == 1) {
      known = std::move(candidates.front());
      alias = true;
    }
  }

  std::string id;
  if (known) {
    id = (*known)["id"].text();
  } else {
    id = default_id;
    while (first_row(db, statements, "SELECT 1 FROM clips WHERE id=?", id)) id = random_clip_id();
  }

  bool collision = false;
  if (!known && first_row(db, statements, "SELECT 1 FROM clips WHERE source_key=? LIMIT 1", key)) {
    collision = true;
    // The stored whole-file hash belonged to another file with this key.
    db.run("DELETE FROM content_hashes WHERE source_key=?", key);
    forget_full_hash(key);
  }

  bool unchanged = known && ((*known)["source_key"].text() == key ||
                             (alias && (*known)["size"].integer() == size &&
                              (*known)["modified_ns"].integer() == facts.modified_ns));
  if (known && !unchanged) {
    db.run("UPDATE clips SET status='pending', metadata=NULL, frame_times=NULL, ai=NULL, "
           "sample_hash=NULL, error=NULL, seconds=NULL, scan_excluded=0, "
           "media_category=CASE WHEN category_manual=1 THEN media_category ELSE '' END WHERE id=?",
           id);
    clear_vector(db, id);
  }

  std::string cache_key = key;
  if (unchanged)
    cache_key = (*known)["fingerprint"].text();
  else if (collision)
    cache_key = media::sha256_hex(key + source_id).substr(0, 24);

  execute(db, statements,
          "INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, "
         "fingerprint, source_key, updated) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
         "ON CONFLICT(id) DO UPDATE SET path=excluded.path, size=excluded.size, "
         "modified_ns=excluded.modified_ns, fingerprint=excluded.fingerprint, "
         "source_key=excluded.source_key, updated=excluded.updated, "
         // An unchanged file that the scan left out, or hid as a copy, stays hidden until the user
         // includes it or the pipeline judges the copy again.
         "archived=CASE WHEN ?12=1 AND (clips.scan_excluded=1 OR (clips.duplicate_of IS NOT NULL AND "
         "clips.archived=1)) THEN clips.archived ELSE 0 END, "
         "duplicate_of=CASE WHEN ?12=1 AND clips.duplicate_of IS NOT NULL AND clips.archived=1 "
         "THEN clips.duplicate_of END",
         id, path, root, relative_path, file_name(path), location, size, facts.modified_ns, cache_key, key,
         now_seconds(), unchanged ? 1 : 0);
  // No row had this id (checked above), so the statement inserted one.
  if (!known && statements && WordsLater::active()) statements->new_rows.push_back(db.last_insert_rowid());
  if (!shared || !storage::contains_path(root, path)) {
    register_storage_file(db, id, path, root, source_id);
    return id;
  }
  if (!shared->link) shared->link = storage_link(db, root, source_id);
  auto [volume_path, parent] = storage_file_place(path, *shared->link);
  // A file registered as it was before is left as it is (replacing the row would rewrite it
  // and its index entries for nothing).
  execute(db, statements,
          "INSERT INTO storage_files(clip_id, source_id, relative_path, parent) VALUES(?, ?, ?, ?) "
          "ON CONFLICT(clip_id) DO UPDATE SET source_id=excluded.source_id, relative_path=excluded.relative_path, "
          "parent=excluded.parent WHERE source_id IS NOT excluded.source_id OR "
          "relative_path IS NOT excluded.relative_path OR parent IS NOT excluded.parent",
          id, shared->link->source, volume_path, parent);
  return id;
}

// ---- End, clear, backup ------------------------------------------------------------------

void ScanFeatures::end_scan() {
  std::lock_guard guard(lock);
  if (worker.joinable()) throw RuntimeFailure("Pause the scan and wait for the current operation to finish first.");
  std::string state = job.value("state", "idle");
  if (state != "paused" && state != "review" && state != "failed" && state != "interrupted")
    throw RuntimeFailure("There is no paused scan to end.");
  update_job({{"state", "cancelled"}, {"current", ""}, {"message", "Scan ended. Catalogued clips are retained."}});
}

void ScanFeatures::clear_scan(const Json& started, const Json& root) {
  std::lock_guard guard(lock);
  std::string state = job.value("state", "idle");
  if (worker.joinable() || state == "discovering" || state == "running" || state == "pausing")
    throw RuntimeFailure("Pause the scan and wait for active work to finish before clearing it.");
  if (maintenance_worker_alive()) throw RuntimeFailure("Wait for the library check to finish before clearing the scan.");
  if (state == "idle") return;
  auto member = [&](const char* key) { return job.contains(key) ? job[key] : Json(nullptr); };
  if (started != member("started") || root != member("root"))
    throw RuntimeFailure(
        "The scan changed while this window was open. Close it and review the current scan before clearing it.");
  {
    auto db = connect();
    db.begin_immediate();
    for (const char* table : {"scan_tasks", "scan_queue", "scan_folders", "scan_assets"})
      db.run(std::string("DELETE FROM ") + table);  // names from the fixed list above
    db.run("DELETE FROM settings WHERE key IN ('pipeline_run', 'last_performance_report')");
    db.run("INSERT INTO settings(key, value) VALUES('job', ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
           dump_compact(Json{{"state", "idle"}}));
  }
  job = Json{{"state", "idle"}};
  pause_event.clear();
  init_pipeline();
}

fs::path ScanFeatures::backup() { return maintenance::backup_catalogue(data, db_path); }

}  // namespace reelwright
