// Scan start and discovery: the job record of the one scan of a workspace, the sample walk,
// the resumable full inventory with its frontier in the database, registration of files as
// clips, and ending, clearing and copying the catalogue.
#include "reelwright/scan/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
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
#include "reelwright/store/path_rules.hpp"

namespace reelwright {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_WARNINGS = 30;
constexpr double BATCH_SECONDS = 1.0;
// Entries per inventory transaction: the first batch is small, so the first files show soon,
// and each next one twice the last, up to the largest. The clip row and its derived tables
// have many indexes on random keys (ids and source keys are hashes): once those trees have
// more leaves than a batch has rows, a commit writes about one page per row per tree, and
// the log is copied back again at the checkpoint. A batch larger than the trees' leaves
// writes each of their pages once. The catalogue lock is held for the batch's write, and
// edits and state answers wait behind it: a batch grows only while the last one was written
// within INVENTORY_WRITE_GROW, and one that took longer than INVENTORY_WRITE_MOST halves the
// next, so a slow disk or a busy machine keeps the wait short.
constexpr std::size_t INVENTORY_BATCH_FIRST = 1024;
constexpr std::size_t INVENTORY_BATCH_MOST = 16384;
constexpr double INVENTORY_WRITE_GROW = 0.4;
constexpr double INVENTORY_WRITE_MOST = 0.8;
// See LogCheckpointer.
constexpr int INVENTORY_CHECKPOINT_PAGES = 10000;
constexpr int INVENTORY_LOG_MOST = 40000;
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

// True when every component of `path` (split at '/', leading slash aside) is a name: none
// empty, "." or "..". Such a path is its own lexically normal form.
bool plain_components(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return true;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The path below `root` of a path that is the root and plain names joined (as the walk makes
// them), cut rather than normalised, which costs far less; nothing for any other path. (A name
// that starts with ".." reads as outside the root to the normalised form, so it has none.)
std::optional<std::string_view> cut_below(const std::string& path, const std::string& root) {
  std::string_view below;
  if (root == "/" && path.size() > 1 && path[0] == '/')
    below = std::string_view(path).substr(1);
  else if (path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
    below = std::string_view(path).substr(root.size() + 1);
  if (below.empty() || below.substr(0, 2) == ".." || !plain_components(root) || !plain_components(below))
    return std::nullopt;
  return below;
}

// The file's path below the scanned root; its name alone when it lies outside it.
std::string relative_to_root(const std::string& path, const std::string& root) {
  if (auto below = cut_below(path, root)) return std::string(*below);
  std::string relative =
      fs::path(path).lexically_normal().lexically_relative(fs::path(root).lexically_normal()).generic_string();
  if (relative.empty() || relative.rfind("..", 0) == 0) relative = file_name(path);
  return relative;
}

// The clip's folder: the first folder below the root, or the root's own name.
std::string location_of(const std::string& relative_path, const std::string& root) {
  auto slash = relative_path.find('/');
  return slash == std::string::npos ? storage::folder_name(root) : relative_path.substr(0, slash);
}

// The id of a clip registered at this path, unless another clip has it.
std::string path_clip_id(const std::string& path) {
  return media::sha256_hex(media::normcase(path)).substr(0, validation::CLIP_ID_LENGTH);
}

// What registering a listed file derives from its path and facts alone (see
// `DiscoveryEntry::Derived`), all of it when `complete`; nothing for a path that is not the
// root's and plain names.
std::shared_ptr<const ScanFeatures::DiscoveryEntry::Derived> derive_registration(const std::string& path,
                                                                                const media::FileFacts& facts,
                                                                                const std::string& root,
                                                                                bool complete) {
  auto below = cut_below(path, root);
  if (!below) return nullptr;
  auto derived = std::make_shared<ScanFeatures::DiscoveryEntry::Derived>();
  derived->key = media::source_key(path, facts);
  if (!complete) return derived;
  derived->complete = true;
  derived->id = path_clip_id(path);
  derived->category = classify(path).first;
  derived->words = new_clip_words(file_name(path), root, *below);
  return derived;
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
// memory, and no checkpoints of its own (`LogCheckpointer` runs them). The connection's own
// settings come back afterwards, so it goes back to the pool as it came (set through SQLite
// directly: the connection's own way of running pragmas takes it out of the pool for good).
class WritePragmas {
 public:
  explicit WritePragmas(db::Connection& db) : db_(db) {
    for (const char* name : {"cache_size", "temp_store", "wal_autocheckpoint"})
      saved_.emplace_back(name, db.scalar(std::string("PRAGMA ") + name).integer());
    set("PRAGMA cache_size=-65536; PRAGMA temp_store=MEMORY; PRAGMA wal_autocheckpoint=0");
  }
  ~WritePragmas() {
    std::string restore;
    for (const auto& [name, value] : saved_)
      restore += "PRAGMA " + name + "=" + std::to_string(value) + ";";  // names and numbers from above
    sqlite3_exec(db_.handle(), restore.c_str(), nullptr, nullptr, nullptr);
  }
  WritePragmas(const WritePragmas&) = delete;
  WritePragmas& operator=(const WritePragmas&) = delete;

 private:
  void set(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_.handle(), sql, nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error ? error : "could not set up the inventory's connection";
      sqlite3_free(error);
      throw RuntimeFailure(message);
    }
  }

  db::Connection& db_;
  std::vector<std::pair<std::string, std::int64_t>> saved_;
};

// Copies the inventory's write-ahead log back into the catalogue on a thread and connection
// of its own, so that the next batch is written meanwhile instead of after it: a checkpoint
// once the log holds INVENTORY_CHECKPOINT_PAGES (40 MB, so that a page changed by several
// batches is copied back once). A checkpoint that waits for nobody cannot start the log
// again while batches keep coming, so the walk waits for the one running before its next
// batch once the log has grown to INVENTORY_LOG_MOST pages; the log then starts again.
// Replaces the writing connection's own checkpoints (see WritePragmas) while it lives.
class LogCheckpointer {
 public:
  LogCheckpointer(db::Connection& writer, db::Connection own) : writer_(writer), own_(std::move(own)) {
    sqlite3_wal_hook(writer_.handle(), &LogCheckpointer::committed, this);
    thread_ = std::thread([this] { run(); });
  }
  ~LogCheckpointer() {
    sqlite3_wal_hook(writer_.handle(), nullptr, nullptr);
    {
      std::lock_guard guard(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // The walk is over: the log goes back now, beside the walk's last reads, rather than in
  // the next commit of another connection. Ending waits for it.
  void finish() {
    {
      std::lock_guard guard(mutex_);
      wanted_ = true;
    }
    wake_.notify_all();
  }
  // Before a batch: waits for a running checkpoint when the log has grown too long.
  void bound_log() {
    std::unique_lock guard(mutex_);
    if (log_pages_ >= INVENTORY_LOG_MOST) idle_.wait(guard, [&] { return !wanted_ && !running_; });
  }
  LogCheckpointer(const LogCheckpointer&) = delete;
  LogCheckpointer& operator=(const LogCheckpointer&) = delete;

 private:
  static int committed(void* self, sqlite3*, const char*, int pages) {
    auto* me = static_cast<LogCheckpointer*>(self);
    {
      std::lock_guard guard(me->mutex_);
      me->log_pages_ = pages;
      if (pages < INVENTORY_CHECKPOINT_PAGES) return SQLITE_OK;
      me->wanted_ = true;
    }
    me->wake_.notify_all();
    return SQLITE_OK;
  }
  void run() {
    std::unique_lock guard(mutex_);
    while (true) {
      wake_.wait(guard, [&] { return wanted_ || stop_; });
      if (!wanted_) return;
      wanted_ = false;
      running_ = true;
      guard.unlock();
      // Busy or failed, it is tried again after a later batch; the log is whole either way.
      sqlite3_wal_checkpoint_v2(own_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      guard.lock();
      running_ = false;
      idle_.notify_all();
    }
  }

  db::Connection& writer_;
  db::Connection own_;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  int log_pages_ = 0;  // after the last commit
  bool wanted_ = false, running_ = false, stop_ = false;
  std::thread thread_;
};

// The batch table of the inventory's registration (see `_register_batch`), dropped when the
// walk ends so that the connection goes back to the pool without it.
class BatchTable {
 public:
  explicit BatchTable(db::Connection& db) : db_(db) {}
  ~BatchTable() { sqlite3_exec(db_.handle(), "DROP TABLE IF EXISTS temp.inventory_batch", nullptr, nullptr, nullptr); }
  BatchTable(const BatchTable&) = delete;
  BatchTable& operator=(const BatchTable&) = delete;

 private:
  db::Connection& db_;
};

// The queue's clip index, set aside while the walk adds rows to the queue: the ids are
// hashes, so every batch would change pages all over it, and a commit's writes would grow
// with the queue. Built again in one pass when the walk ends, pauses or fails.
class QueueIndexAside {
 public:
  QueueIndexAside(db::Connection& db, CatalogueLock& lock) : db_(db), lock_(lock) {}
  ~QueueIndexAside() {
    if (!aside_) return;
    // When this fails too, the catalogue's next start builds it.
    try {
      // A batch that failed is still open: it goes first, or it would take the index with it.
      if (std::uncaught_exceptions() > 0) db_.rollback();
      restore();
    } catch (const std::exception&) {
    }
  }
  void set_aside() {
    if (aside_) return;
    std::lock_guard guard(lock_);
    db_.exec_raw("DROP INDEX IF EXISTS scan_queue_clip");
    aside_ = true;
  }
  void restore() {
    if (!aside_) return;
    std::lock_guard guard(lock_);
    db_.exec_raw(SCAN_QUEUE_INDEX);
    aside_ = false;
  }
  QueueIndexAside(const QueueIndexAside&) = delete;
  QueueIndexAside& operator=(const QueueIndexAside&) = delete;

 private:
  db::Connection& db_;
  CatalogueLock& lock_;
  bool aside_ = false;
};

}  // namespace

// The clip ids in the queue while its index is set aside, so that a clip is queued once. A
// flat table of hash tags and places in the list of ids: a look-up reads one slot, and an id
// only when its tag matches.
struct QueuedIds {
  bool contains(std::string_view id) const {
    if (slots.empty()) return false;
    std::size_t hash = std::hash<std::string_view>()(id);
    for (std::size_t at = hash & mask();; at = (at + 1) & mask()) {
      const Slot& slot = slots[at];
      if (slot.place == 0) return false;
      if (slot.tag == tag_of(hash) && ids[slot.place - 1] == id) return true;
    }
  }
  // Adds an id that is not in the table yet.
  void add(std::string id) {
    if ((ids.size() + 1) * 2 > slots.size()) grow();
    ids.push_back(std::move(id));
    place(ids.size());
  }
  std::size_t size() const { return ids.size(); }

 private:
  struct Slot {
    std::uint32_t tag = 0, place = 0;  // place: 1 + the id's index, 0 for an empty slot
  };
  static std::uint32_t tag_of(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
  std::size_t mask() const { return slots.size() - 1; }
  void place(std::size_t place) {
    std::size_t hash = std::hash<std::string_view>()(ids[place - 1]);
    std::size_t at = hash & mask();
    while (slots[at].place != 0) at = (at + 1) & mask();
    slots[at] = {tag_of(hash), static_cast<std::uint32_t>(place)};
  }
  void grow() {
    slots.assign(std::max<std::size_t>(1024, slots.size() * 2), Slot{});
    for (std::size_t i = 1; i <= ids.size(); ++i) place(i);
  }

  std::vector<std::string> ids;
  std::vector<Slot> slots;  // a power of two long, at most half full
};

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
  std::vector<ClipWords> new_words;    // and those whose words were made beforehand
  std::int64_t created = 0;            // clips registered as new in bulk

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

// Whether a text column of the current row holds `expected`, compared where SQLite keeps it.
bool column_is(sqlite3_stmt* row, int column, std::string_view expected) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  return text && std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column))) == expected;
}

}  // namespace

// The queue as the walk fills it, in walk order, each clip once. A full inventory starts from
// the last one's queue (`start_scan` keeps it): while the walk lists the same clips in the
// same order, their rows stay as they are, so an unchanged rescan writes none. At the first
// difference the rows not yet listed again go, and the walk adds its own from there, with
// the queue's index set aside. The first row not yet listed again is stored with each batch
// (QUEUE_KEPT_FROM), so that a resumed walk knows which rows are its own; without it, all are.
struct InventoryQueue {
  InventoryQueue(db::Connection& db, CatalogueLock& lock) : db_(db), lock_(lock), index_(db, lock) {
    kept_from_ = kept_from(db);
    if (kept_from_)
      size_ = db.scalar("SELECT count(*) FROM scan_queue WHERE seq<?", *kept_from_).integer();
    else
      start_adding();
  }

  // Queues a batch's clip ids inside the batch's transaction (the catalogue lock held);
  // returns how many joined this walk's queue.
  std::int64_t add(StatementCache& statements, const std::vector<std::string>& ids) {
    std::size_t same = 0;
    if (kept_from_) {
      std::int64_t after = *kept_from_;
      auto& next = statements.run("SELECT seq, clip_id FROM scan_queue WHERE seq>=? ORDER BY seq LIMIT ?", after,
                                  static_cast<std::int64_t>(ids.size()));
      while (same < ids.size() && next.step() && column_is(next.handle(), 1, ids[same])) {
        after = next.integer(0) + 1;
        ++same;
      }
      next.reset();
      size_ += static_cast<std::int64_t>(same);
      if (same == ids.size()) {
        execute(db_, &statements,
                "INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                QUEUE_KEPT_FROM, std::to_string(after));
        kept_from_ = after;
        return static_cast<std::int64_t>(same);
      }
      // The walk differs from here on. Without the index, dropping the rows is a cut of the
      // table alone.
      index_.set_aside();
      execute(db_, &statements, "DELETE FROM scan_queue WHERE seq>=?", after);
      execute(db_, &statements, "DELETE FROM settings WHERE key=?", QUEUE_KEPT_FROM);
      kept_from_.reset();
      start_adding();
    }
    // One statement for the batch: each statement of a table that counts its own keys reads
    // and writes that count again.
    QueuedIds batch;
    Json list = Json::array();
    for (std::size_t i = same; i < ids.size(); ++i)
      if (!queued_.contains(ids[i]) && !batch.contains(ids[i])) {
        batch.add(ids[i]);
        list.push_back(ids[i]);
        pending_.push_back(ids[i]);
      }
    if (!list.empty())
      execute(db_, &statements, "INSERT INTO scan_queue(clip_id) SELECT value FROM json_each(?) ORDER BY key",
              dump_compact(list));
    size_ += static_cast<std::int64_t>(list.size());
    return static_cast<std::int64_t>(same + list.size());
  }
  // The batch is in: its ids count as queued.
  void committed() {
    for (auto& id : pending_) queued_.add(std::move(id));
    pending_.clear();
  }
  // The walk has listed everything: the last inventory's rows it did not list again go, and
  // the index is built again.
  void finish() {
    if (kept_from_) {
      std::lock_guard guard(lock_);
      db_.begin_immediate();
      db_.run("DELETE FROM scan_queue WHERE seq>=?", *kept_from_);
      db_.run("DELETE FROM settings WHERE key=?", QUEUE_KEPT_FROM);
      db_.commit();
      kept_from_.reset();
    }
    index_.restore();
  }
  std::int64_t size() const { return size_; }

 private:
  void start_adding() {
    index_.set_aside();
    for (const auto& row : db_.query("SELECT clip_id FROM scan_queue"))
      if (!queued_.contains(row["clip_id"].text())) queued_.add(row["clip_id"].text());
    size_ = static_cast<std::int64_t>(queued_.size());
  }

  db::Connection& db_;
  CatalogueLock& lock_;
  QueueIndexAside index_;
  std::optional<std::int64_t> kept_from_;  // the first row not listed again yet, while rows are kept
  QueuedIds queued_;                       // once rows are added
  std::vector<std::string> pending_;       // added by the open batch
  std::int64_t size_ = 0;
};

namespace {

// The source of the files below `root`, its identity and (once asked for) its storage link,
// looked up once per batch.
StatementCache::Root& scan_root(ScanFeatures& scan, db::Connection& db, StatementCache& statements,
                                const std::string& root) {
  auto it = statements.roots.find(root);
  if (it != statements.roots.end()) return it->second;
  StatementCache::Root found;
  found.source_id = scan.registration_source(db, root);
  auto source = first_row(db, &statements, "SELECT identity FROM storage_sources WHERE id=?", found.source_id);
  found.identity = source ? (*source)["identity"].text() : std::string();
  return statements.roots.emplace(root, std::move(found)).first->second;
}

// Whether registering an unchanged file leaves its visibility as it is. Registration shows the
// clip again unless the scan left it out or it is a copy hidden as such, and forgets a copy
// it does not hide.
bool keeps_visibility(std::int64_t archived, std::int64_t scan_excluded, bool copy) {
  bool hidden_copy = copy && archived == 1;
  std::int64_t next = scan_excluded == 1 || hidden_copy ? archived : 0;
  return next == archived && (hidden_copy || !copy);
}

// A hash of the text with ASCII letters folded as SQLite's NOCASE folds them (FNV-1a).
std::uint64_t nocase_hash(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  return hash;
}

}  // namespace

// ---- Worker ------------------------------------------------------------------------------

bool CatalogueCore::scan_worker_alive() const {
  CatalogueLock::Reading guard(lock);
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
    // The last inventory's queue stays on trial: the walk keeps the rows it lists again in
    // the same order (see InventoryQueue).
    if (auto first = db.scalar("SELECT min(seq) FROM scan_queue"); first.is_null())
      db.run("DELETE FROM settings WHERE key=?", QUEUE_KEPT_FROM);
    else
      db.run("INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
             QUEUE_KEPT_FROM, std::to_string(first.integer()));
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
                                                              InventoryQueue& queue,
                                                              const std::vector<std::string>& listed,
                                                              const std::function<Json(const DiscoveryCounts&)>& record) {
  DiscoveryCounts counts;
  if (entries.empty() && listed.empty() && !record) return counts;
  // Registration reads the job under the catalogue lock: take it before the write begins.
  std::lock_guard guard(lock);
  db.begin_immediate();
  StatementCache statements(db);
  WordsLater words;  // the batch's new clips get their words in one statement below
  std::vector<const DiscoveryEntry*> footage;
  for (const auto& entry : entries) {
    switch (entry.kind) {
      case DiscoveryEntry::Kind::Folder:
        execute(db, &statements, "INSERT OR IGNORE INTO scan_folders(path, done) VALUES(?, ?)", entry.path,
                entry.done);
        if (db.changes() > 0 && entry.done == 2) ++counts.excluded;
        break;
      case DiscoveryEntry::Kind::Footage:
        footage.push_back(&entry);
        break;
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
  if (!footage.empty()) {
    // Queued in walk order: analysis takes them in this order.
    counts.queued += queue.add(statements, _register_batch(db, footage, root, statements));
    counts.created = statements.created;
  }
  add_words(db, statements.new_rows);
  add_words(db, std::move(statements.new_words));
  // A folder counts as listed only together with the rows it gave: a crash before this
  // commit lists it again.
  for (const auto& folder : listed)
    execute(db, &statements, "UPDATE scan_folders SET done=1 WHERE path=?", folder);
  if (record)
    execute(db, &statements,
            "INSERT INTO settings(key, value) VALUES('job', ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
            dump_compact(record(counts)));
  db.commit();
  queue.committed();
  return counts;
}

namespace {

// The listing of a full inventory, on a thread of its own while the scan worker writes the
// batches it hands over: the listing holds no transaction and waits for no catalogue lock, so
// the next batch is listed while the last is written. One batch waits at most, so memory and
// the distance between what is listed and what is written stay bounded.
class InventoryWalk {
 public:
  using Entry = ScanFeatures::DiscoveryEntry;
  struct Batch {
    std::vector<Entry> entries;
    std::vector<std::string> listed;  // folders whose last rows are in this batch
  };

  InventoryWalk(ScanFeatures& scan, std::string root, std::set<std::string> frontier, std::set<std::string> known_folders,
                std::set<std::pair<dev_t, ino_t>> entered, std::vector<std::string> exclusions,
                std::vector<std::string_view> extensions)
      : scan_(scan),
        root_(std::move(root)),
        frontier_(std::move(frontier)),
        known_folders_(std::move(known_folders)),
        entered_(std::move(entered)),
        exclusions_(std::move(exclusions)),
        extensions_(std::move(extensions)) {
    thread_ = std::thread([this] { run(); });
  }
  ~InventoryWalk() {
    {
      std::lock_guard guard(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  InventoryWalk(const InventoryWalk&) = delete;
  InventoryWalk& operator=(const InventoryWalk&) = delete;

  // The next batch in walk order, waiting for it; nothing once the walk has ended (done,
  // paused or failed) and every batch was taken.
  std::optional<Batch> next() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return waiting_ || ended_; });
    if (!waiting_) return std::nullopt;
    std::optional<Batch> batch = std::move(waiting_);
    waiting_.reset();
    changed_.notify_all();
    return batch;
  }
  // How long the batch took to write sets the size of the next ones (see
  // INVENTORY_WRITE_GROW); whether it held new files, whether the listing derives what new
  // clips need (an unchanged rescan would spend more on that than on the rest of its listing).
  void written(const Batch& batch, double took, bool found_new) {
    finding_new_ = found_new;
    std::size_t limit = limit_.load();
    if (took > INVENTORY_WRITE_MOST)
      limit_ = std::max(limit / 2, INVENTORY_BATCH_FIRST);
    else if (batch.entries.size() + batch.listed.size() >= limit && took < INVENTORY_WRITE_GROW)
      limit_ = std::min(2 * limit, INVENTORY_BATCH_MOST);
  }
  // The folder being listed, when the listing could not show it itself (the catalogue lock
  // was held): the writer shows it with its batch.
  std::optional<std::string> unshown_folder() {
    std::lock_guard guard(mutex_);
    std::optional<std::string> folder = std::move(unshown_);
    unshown_.reset();
    return folder;
  }
  // Why the listing stopped, when a folder could not be listed to its end (the batches
  // before it were all handed over) or the listing failed.
  void throw_failure() {
    std::lock_guard guard(mutex_);
    if (error_) std::rethrow_exception(error_);
    if (failure_) throw OsError(*failure_);
  }

 private:
  void run() {
    try {
      walk();
    } catch (...) {
      std::lock_guard guard(mutex_);
      error_ = std::current_exception();
    }
    std::lock_guard guard(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  // Hands the batch over once the one before it was taken; false when the walk is to stop.
  bool hand_over() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return !waiting_ || stop_; });
    if (stop_) return false;
    waiting_ = std::move(batch_);
    batch_ = Batch{};
    changed_.notify_all();
    last_handed_ = monotonic_seconds();
    return true;
  }
  bool full() const {
    return batch_.entries.size() + batch_.listed.size() >= limit_.load() ||
           monotonic_seconds() - last_handed_ >= BATCH_SECONDS;
  }
  void show(const std::string& folder) {
    if (scan_.lock.try_lock()) {
      scan_.job["current"] = folder;
      scan_.job["phase"] = "Finding files";
      scan_.lock.unlock();
      std::lock_guard guard(mutex_);
      unshown_.reset();
    } else {
      std::lock_guard guard(mutex_);
      unshown_ = folder;
    }
  }
  // A pause ends the walk: what it found goes to the writer first.
  bool paused() {
    if (!scan_.pause_event.is_set()) return false;
    hand_over();
    return true;
  }

  void walk() {
    // A batch that fills up while the one before is still waiting waits with it.
    while (!frontier_.empty()) {
      if (paused()) return;
      std::string folder = *frontier_.begin();
      frontier_.erase(frontier_.begin());
      show(folder);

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
          if (paused()) return;
          struct stat st {};
          if (::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since listed
          if (S_ISLNK(st.st_mode)) continue;
          std::string path = join(folder, name);
          if (S_ISDIR(st.st_mode)) {
            if (!entered_.emplace(st.st_dev, st.st_ino).second) continue;  // a loop back into the tree
            bool excluded = media::is_excluded(fs::path(name), exclusions_);
            if (known_folders_.insert(path).second && !excluded) frontier_.insert(path);
            batch_.entries.push_back({Entry::Kind::Folder, path, excluded ? 2 : 0, {}, {}});
          } else if (S_ISREG(st.st_mode)) {
            if (has_extension(name, extensions_)) {
              auto facts = facts_of(st);
              batch_.entries.push_back({Entry::Kind::Footage, path, 0, {}, facts,
                                        derive_registration(path, facts, root_, finding_new_.load())});
            } else if (auto kind = asset_type(name); !kind.empty()) {
              batch_.entries.push_back({Entry::Kind::Asset, path, 0, kind, facts_of(st)});
            }
          }
          if (full() && !hand_over()) return;
        }
      }
      if (listing_error != 0) {
        // What was listed of it is written; the inventory stops there.
        if (hand_over()) {
          std::lock_guard guard(mutex_);
          failure_ = "Could not finish " + folder + ": " + system_text(listing_error) +
                     ". Check access and resume, or end this scan and adjust its exclusions.";
        }
        return;
      }
      batch_.listed.push_back(folder);
      if (full() && !hand_over()) return;
    }
    hand_over();
  }

  ScanFeatures& scan_;
  const std::string root_;
  // Folders to list, in the order the table gives them (by path), and those recorded, by
  // path and by device and inode (so that a bind mount that leads back into the tree is not
  // listed a second time). The listing thread's own.
  std::set<std::string> frontier_, known_folders_;
  std::set<std::pair<dev_t, ino_t>> entered_;
  const std::vector<std::string> exclusions_;
  const std::vector<std::string_view> extensions_;
  Batch batch_;  // being listed; the listing thread's own
  double last_handed_ = monotonic_seconds();
  std::atomic<std::size_t> limit_{INVENTORY_BATCH_FIRST};
  std::atomic<bool> finding_new_{true};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Batch> waiting_;                     // guarded by mutex_
  std::optional<std::string> unshown_, failure_;   // guarded by mutex_
  std::exception_ptr error_;                       // guarded by mutex_
  bool stop_ = false, ended_ = false;               // guarded by mutex_
  std::thread thread_;
};

}  // namespace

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

    // One connection for the whole inventory, each batch its own short transaction: opening
    // and closing one per batch would checkpoint the write-ahead log every time. A batch lost
    // to a power cut is listed again, so commits need not wait for the disk.
    auto db = connect();
    WritePragmas bulk(db);
    LogCheckpointer checkpoints(db, connect());
    BatchTable batch_table(db);
    DiscoveryCounts totals;
    // Folders already recorded, by device and inode, so that a bind mount that leads back
    // into the tree is not listed a second time.
    std::set<std::pair<dev_t, ino_t>> entered;
    // The frontier lives in memory, in the order the table gives it (by path), so that a
    // batch can span folders: the table learns that a folder was listed in the batch that
    // holds its last rows, and a resumed inventory starts from what the table says.
    std::set<std::string> known_folders, frontier;
    InventoryQueue queue(db, lock);
    {
      totals.queued = queue.size();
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
    double last_record = 0;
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
    InventoryWalk walk(*this, root, std::move(frontier), std::move(known_folders), std::move(entered), exclusions,
                       footage_extensions(media_type));
    auto write_batch = [&](const InventoryWalk::Batch& batch) {
      double now = monotonic_seconds();
      bool store_record = now - last_record >= BATCH_SECONDS;
      if (batch.entries.empty() && batch.listed.empty() && !store_record) return;
      checkpoints.bound_log();
      auto added = _commit_discovery_batch(db, batch.entries, root, queue, batch.listed,
                                           store_record ? std::function<Json(const DiscoveryCounts&)>(record)
                                                        : std::function<Json(const DiscoveryCounts&)>());
      walk.written(batch, monotonic_seconds() - now, added.created > 0);
      if (store_record) last_record = now;
      totals = sum(totals, added);
      Json values = figures(totals);
      if (auto folder = walk.unshown_folder()) {
        values["current"] = *folder;
        values["phase"] = "Finding files";
      }
      progress(values);
      // Whoever waits for the lock (a state answer, an edit) has it before the next batch,
      // which is usually listed already: otherwise this thread takes it straight back.
      for (int waited = 0; waited < 100 && lock.wanted(); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // The batches the walk hands over, in walk order, up to its end or a pause. A batch listed
    // but not yet written when the pause comes is left, as a crash would leave it: its folders
    // are not marked listed, so a resumed walk lists them again.
    while (auto batch = walk.next()) {
      if (pause_event.is_set()) break;
      write_batch(*batch);
    }
    if (pause_event.is_set()) return paused();
    walk.throw_failure();
    write_batch({});
    queue.finish();
    checkpoints.finish();

    // The queue's clips by location. A queue much smaller than the catalogue leads the join (on
    // its own SQLite walks every clip's browse entry, so ten new files cost as much as the
    // whole catalogue); one that holds most of the catalogue is counted faster that way.
    // The largest row id bounds the number of clips without counting them.
    Json inventory = Json::array();
    {
      bool small = 4 * queue.size() < db.scalar("SELECT coalesce(max(rowid), 0) FROM clips").integer();
      const std::string by_location = std::string("SELECT c.location, count(*) AS count, sum(c.status='ready') AS "
                                                  "ready FROM scan_queue q ") +
                                      (small ? "CROSS JOIN" : "JOIN") +  // a fixed choice of two words
                                      " clips c ON c.id=q.clip_id GROUP BY c.location ORDER BY c.location";
      for (const auto& row : db.query(by_location))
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
  std::string default_id = path_clip_id(path);
  std::string relative_path = relative_to_root(path, root);
  std::string location = location_of(relative_path, root);
  auto size = static_cast<std::int64_t>(facts.size);

  // The root's source and its identity, once per batch when there is one.
  StatementCache::Root own;
  StatementCache::Root* shared = statements ? &scan_root(*this, db, *statements, root) : nullptr;
  if (!shared) {
    own.source_id = registration_source(db, root);
    auto source = db.one("SELECT identity FROM storage_sources WHERE id=?", own.source_id);
    own.identity = source ? (*source)["identity"].text() : std::string();
  }
  const StatementCache::Root& scan_root = shared ? *shared : own;
  const std::string& source_id = scan_root.source_id;
  const std::string& identity = scan_root.identity;

  auto known = first_row(db, statements,
                         "SELECT c.id, c.path, c.size, c.modified_ns, c.fingerprint, c.source_key, c.archived, c.scan_excluded, c.duplicate_of "
                         "FROM clips c JOIN storage_files f ON f.clip_id=c.id "
                         "WHERE c.path=? AND f.source_id=? LIMIT 1",
                         path, source_id);
  bool alias = false;
  // Folders without an identity (a subfolder scanned first, then its parent) have a source
  // per scanned root; a path that such a source already holds is the same file.
  if (!known && identity.empty())
    known = first_row(db, statements,
                      "SELECT c.id, c.path, c.size, c.modified_ns, c.fingerprint, c.source_key, c.archived, c.scan_excluded, c.duplicate_of "
                      "FROM clips c JOIN storage_files f ON f.clip_id=c.id "
                      "JOIN storage_sources s ON s.id=f.source_id WHERE c.path=? AND s.identity='' LIMIT 1",
                      path);
  if (!known) {
    std::string canonical = network_paths::canonical(path);
    std::vector<db::Row> candidates;
    std::vector<db::Row> rows;
    constexpr const char* ALIASES =
        "SELECT c.id, c.path, c.size, c.modified_ns, c.fingerprint, c.source_key, c.archived, c.scan_excluded, c.duplicate_of, "
        "f.source_id, s.identity "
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

  // An unchanged file whose row the statement below would leave as it is (but for its time
  // stamp) is not written: an unchanged rescan changes no clip.
  bool as_it_was = false;
  if (unchanged) {
    const db::Row& row = *known;
    as_it_was = row["path"].text() == path && row["size"].integer() == size &&
                row["modified_ns"].integer() == facts.modified_ns && row["source_key"].text() == key &&
                keeps_visibility(row["archived"].integer(), row["scan_excluded"].integer(),
                                 !row["duplicate_of"].is_null());
  }
  if (!as_it_was)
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

// The batch's files, in walk order, with what registration derives from a path alone. The
// lookups that decide how each is registered run over the whole batch at once.
constexpr const char* BATCH_TABLE =
    "CREATE TEMP TABLE IF NOT EXISTS inventory_batch(n INTEGER PRIMARY KEY, path TEXT, relative_path TEXT, "
    "filename TEXT, location TEXT, size INTEGER, modified_ns INTEGER, source_key TEXT, id TEXT, "
    "volume_path TEXT, parent TEXT, category TEXT, media TEXT, path_known INTEGER)";
// The clips at a path with their file rows: what decides whether a file is as registered.
constexpr const char* KNOWN_AT_PATH =
    "SELECT c.id, c.source_key, c.size, c.modified_ns, c.archived, c.scan_excluded, c.duplicate_of, f.source_id, "
    "f.relative_path, f.parent FROM clips c LEFT JOIN storage_files f ON f.clip_id=c.id WHERE c.path=?";
constexpr const char* BATCH_LOOKUP =
    "SELECT b.n, c.id, c.source_key, c.size, c.modified_ns, c.archived, c.scan_excluded, c.duplicate_of, "
    "f.source_id, f.relative_path, f.parent, "
    // Asked only for a path the catalogue does not hold: the others do not need the answers.
    // A registry row left without its clip would change as the new clip's: one by one.
    "CASE WHEN c.id IS NULL THEN EXISTS (SELECT 1 FROM clips WHERE id=b.id) OR "
    "EXISTS (SELECT 1 FROM storage_files WHERE clip_id=b.id) END, "
    "CASE WHEN c.id IS NULL THEN EXISTS (SELECT 1 FROM clips WHERE source_key=b.source_key) END "
    // A file in a folder that holds no clip by its path is not looked up by it (a CASE that
    // gives no key: behind an AND, SQLite looks it up all the same); its equivalents are looked
    // up after the batch's look-up (ALIAS_PATHS).
    "FROM temp.inventory_batch b LEFT JOIN clips c ON c.path=CASE WHEN b.path_known THEN b.path END "
    "LEFT JOIN storage_files f ON f.clip_id=c.id ORDER BY b.n";
// The paths of the clips that share a path below their root, ignoring case.
constexpr const char* ALIAS_PATHS = "SELECT path FROM clips WHERE relative_path=? COLLATE NOCASE";
// Whether any clip lies below a folder (?1 is the folder and a slash, ?2 the folder and the
// character after the slash), by its path and, ignoring case as equivalent paths are matched,
// by its path below its root. A new folder asks once for all its files instead of once each.
constexpr const char* PATHS_BELOW = "SELECT EXISTS (SELECT 1 FROM clips WHERE path >= ?1 AND path < ?2)";
constexpr const char* ALIASES_BELOW =
    "SELECT EXISTS (SELECT 1 FROM clips WHERE relative_path >= ?1 COLLATE NOCASE AND "
    "relative_path < ?2 COLLATE NOCASE)";
// The batch's rows named by a JSON array of their numbers, in walk order.
#define BATCH_ROWS(list) "FROM temp.inventory_batch WHERE n IN (SELECT value FROM json_each(" list ")) ORDER BY n"
constexpr const char* BATCH_CLIPS =
    "INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
    "source_key, updated) SELECT id, path, ?1, relative_path, filename, location, size, modified_ns, source_key, "
    "source_key, ?2 " BATCH_ROWS("?3");
// New clips have no file row (the batch's look-up found none with their ids).
constexpr const char* BATCH_STORAGE_FILES =
    "INSERT INTO storage_files(clip_id, source_id, relative_path, parent) SELECT id, ?1, volume_path, parent "
    BATCH_ROWS("?2");
#undef BATCH_ROWS

// What the insert triggers on clips and storage_files derive for each new clip, for a whole
// batch of them in one statement each: the clips with row ids ?1 to ?2 (given in insert
// order), whose batch rows are those numbered in the JSON array ?3, from source ?4. Each
// gives the rows that the per-row triggers give, run in the order SQLite runs them: a new
// catalogue's change log trigger fires before the revision bump, so the k-th clip's stamp is
// the revision before the batch plus k - 1. New clips are visible, pending and without
// stills, metadata, descriptions or overrides: they give no summary member (the trigger adds
// one only for a clip with any of those values), and their folder members count no analysed
// clip and give no thumbnail. Their file rows are their batch rows'. The counts by place
// (`BULK_REVISIONS` and the two after it) come from the batch as the writer holds it.
#define NEW_CLIPS "FROM clips c WHERE c.rowid BETWEEN ?1 AND ?2"
#define NEW_FILES "FROM temp.inventory_batch b WHERE b.n IN (SELECT value FROM json_each(?3))"
constexpr const char* BULK_DERIVED[] = {
    // clip_index_insert: a revision bump each (the words come with the batch's `add_words`);
    // clip_changes_insert: the stamp.
    "INSERT OR REPLACE INTO clip_changes(clip_id, clip_rowid, revision) SELECT c.id, c.rowid, "
    "(SELECT value FROM catalogue_revision WHERE id = 1) + c.rowid - ?1 " NEW_CLIPS,
    "UPDATE catalogue_revision SET value = value + ?2 - ?1 + 1 WHERE id = 1",
    // path_category_insert (the batch table holds `suggest_category` of each path): a path
    // that has its category keeps it, as the trigger's NOT EXISTS keeps it, with one look-up
    "INSERT INTO path_categories(path, category) SELECT b.path, b.category " NEW_FILES
    " ORDER BY b.n ON CONFLICT(path) DO NOTHING",
    // folder_figures_file_insert: the members, in walk order (their folder index takes them in
    // order; sorting the batch by id first cost more than it saved on the id tree)
    "INSERT INTO folder_members(clip_id, source_id, folder, media, size, ready, framed) "
    "SELECT b.id, ?4, b.parent, b.media, b.size, 0, 0 " NEW_FILES " ORDER BY b.n",
};
// The same triggers' counts, once for each place that the batch's new clips share: by root
// and location (folder_revision_insert, summary_counts_clip_insert: new clips are visible and
// pending) and by source, folder and media (folder_member_added).
constexpr const char* BULK_REVISIONS =
    "INSERT INTO folder_revisions(root, location, revision) VALUES(?1, ?2, ?3) "
    "ON CONFLICT(root, location) DO UPDATE SET revision=revision+excluded.revision";
constexpr const char* BULK_COUNTS =
    "INSERT INTO summary_counts(root, location, clips, ready) VALUES(?1, ?2, ?3, 0) "
    "ON CONFLICT(root, location) DO UPDATE SET clips=clips+excluded.clips, ready=ready+excluded.ready";
constexpr const char* BULK_FIGURES =
    "INSERT INTO folder_figures(source_id, folder, media, clips, bytes, ready, thumbnail) "
    "VALUES(?1, ?2, ?3, ?4, ?5, 0, NULL) "
    "ON CONFLICT(source_id, folder, media) DO UPDATE SET clips=clips+excluded.clips, bytes=bytes+excluded.bytes";
#undef NEW_FILES
#undef NEW_CLIPS

// Whether every trigger that a batch of new clips would fire is one whose work the statements
// above do (the triggers of the tables they write, on insert; any on the revision). A
// catalogue with another one (a later trigger not yet given its batch form, or one added by
// hand) registers the batch with its triggers on.
bool bulk_form_known(db::Connection& db) {
  static const std::set<std::string, std::less<>> KNOWN = {
      "clip_index_insert",   "clip_changes_insert",      "folder_revision_insert",
      "path_category_insert", "folder_figures_clip_insert", "summary_counts_clip_insert",
      "summary_figures_clip_insert", "folder_figures_file_insert", "folder_member_added",
      // It does nothing for what the batch writes: members without values.
      "summary_member_facets_added"};
  auto found = db.query(
      "SELECT name FROM sqlite_master WHERE type='trigger' AND (tbl_name='catalogue_revision' OR "
      "(tbl_name IN ('clips', 'storage_files', 'clip_changes', 'folder_revisions', "
      "'path_categories', 'summary_members', 'summary_counts', 'folder_members', 'folder_figures') AND "
      "upper(substr(replace(replace(sql, char(10), ' '), char(13), ' '), 1, "
      "instr(upper(replace(replace(sql, char(10), ' '), char(13), ' ')), ' ON '))) LIKE '% INSERT %'))");
  return std::all_of(found.begin(), found.end(), [](const db::Row& row) { return KNOWN.count(row[0].text()) > 0; });
}

// Triggers off on the inventory's connection while a batch of new clips goes in: their work
// is done for the whole batch by the statements above. On again however the batch ends, so
// the connection never goes back to the pool without them. (Turning them off or on makes the
// connection's compiled statements compile again when next run.)
class TriggersOff {
 public:
  explicit TriggersOff(db::Connection& db) : db_(db) { set(0); }
  ~TriggersOff() { set(1); }
  TriggersOff(const TriggersOff&) = delete;
  TriggersOff& operator=(const TriggersOff&) = delete;

 private:
  void set(int on) { sqlite3_db_config(db_.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, on, nullptr); }
  db::Connection& db_;
};

std::vector<std::string> ScanFeatures::_register_batch(db::Connection& db,
                                                       const std::vector<const DiscoveryEntry*>& files,
                                                       const std::string& root, StatementCache& statements) {
  std::vector<std::string> ids(files.size());
  if (files.empty()) return ids;
  auto& shared = scan_root(*this, db, statements, root);
  if (!shared.link) shared.link = storage_link(db, root, shared.source_id);

  // Each file's path below the root, and how many files of the batch share it as equivalent
  // paths are matched (the id and the source key come from the path, so this covers them
  // too): a file that shares one is registered on its own, in order, so that the batch
  // decides as one by one would.
  // Paths are matched by a hash of their folded text: two that only share the hash go one
  // by one as well, which decides the same.
  std::vector<std::string_view> below(files.size());
  std::vector<std::uint64_t> path_hash(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto cut = cut_below(files[i]->path, root);
    if (!cut) {
      // Not a path as the walk makes them: the whole batch goes one by one.
      for (std::size_t j = 0; j < files.size(); ++j)
        ids[j] = _register(db, files[j]->path, root, files[j]->facts, &statements);
      return ids;
    }
    below[i] = *cut;
    path_hash[i] = nocase_hash(*cut);
  }
  std::vector<std::uint64_t> hashes = path_hash;
  std::sort(hashes.begin(), hashes.end());
  auto alone = [&](std::size_t i) {
    auto [from, to] = std::equal_range(hashes.begin(), hashes.end(), path_hash[i]);
    return to - from == 1;
  };

  // The storage path of a file below the root is the root's and the rest of the file's path,
  // as the registry's own rule gives it for names that need no normalising.
  const storage::Mount& mount = shared.link->mount;
  std::optional<std::string> root_volume_path;
  if (!mount.path.empty() && mount.path[0] == '/' && !storage::windows_path(mount.path) &&
      storage::contains_path(mount.path, root))
    root_volume_path = storage::volume_relative(root, mount);
  auto place_of = [&](std::size_t i) {
    if (!root_volume_path) return storage_file_place(files[i]->path, *shared.link);
    std::string volume_path =
        root_volume_path->empty() ? std::string(below[i]) : *root_volume_path + "/" + std::string(below[i]);
    auto slash = volume_path.rfind('/');
    std::string parent = slash == std::string::npos ? "" : volume_path.substr(0, slash);
    return std::pair{std::move(volume_path), std::move(parent)};
  };

  enum class Way { OneByOne, New, Unchanged };
  std::vector<Way> ways(files.size(), Way::OneByOne);

  // Files unchanged since the last inventory, found by their path alone, one look-up each:
  // they need nothing more. As registered before, a new registration would leave their rows
  // as they are: one clip at the path, in this source, with the same key, size and time, the
  // same visibility and the same file row. Where the look-ups keep finding nothing (new
  // files) the rest of the batch is left to the batch's own look-up, which decides the same.
  {
    constexpr int GIVE_UP = 32;  // misses in a row
    auto& known = statements.run(KNOWN_AT_PATH);
    sqlite3_stmt* row = known.handle();
    auto text_is = [&](int column, std::string_view expected) { return column_is(row, column, expected); };
    int misses = 0;
    for (std::size_t i = 0; i < files.size() && misses < GIVE_UP; ++i) {
      const auto& entry = *files[i];
      ++misses;
      if (!alone(i)) continue;
      sqlite3_reset(row);
      sqlite3_bind_text(row, 1, entry.path.data(), static_cast<int>(entry.path.size()), SQLITE_STATIC);
      if (!known.step()) continue;
      bool unchanged = text_is(7, shared.source_id) &&
                       sqlite3_column_int64(row, 2) == static_cast<std::int64_t>(entry.facts.size) &&
                       sqlite3_column_int64(row, 3) == entry.facts.modified_ns &&
                       keeps_visibility(sqlite3_column_int64(row, 4), sqlite3_column_int64(row, 5),
                                        sqlite3_column_type(row, 6) != SQLITE_NULL) &&
                       text_is(1, entry.derived ? entry.derived->key : media::source_key(entry.path, entry.facts));
      if (unchanged) {
        auto [volume_path, parent] = place_of(i);
        unchanged = text_is(8, volume_path) && text_is(9, parent);
      }
      std::string id = unchanged ? known.text(0) : std::string();
      if (!unchanged || known.step()) continue;  // a second clip at the path: not as before
      ways[i] = Way::Unchanged;
      ids[i] = std::move(id);
      misses = 0;
    }
    known.reset();
  }

  // The others go into the batch table, with what registration derives from a path alone:
  // the listing's, or made here where the listing did not make all of it.
  struct File {
    std::shared_ptr<const DiscoveryEntry::Derived> derived;
    std::string volume_path, parent, location;
    const char* media = nullptr;
    bool maybe_aliased = true;  // some clip lies below its folder by the path below its root
  };
  std::vector<File> prepared(files.size());
  // Whether any clip lies below a folder (see PATHS_BELOW), asked once a folder per batch.
  std::map<std::string_view, bool> paths_below, aliases_below;
  auto below_folder = [&](std::map<std::string_view, bool>& known, const char* sql, std::string_view folder) {
    auto [at, added] = known.try_emplace(folder, true);
    if (added) {
      std::string from(folder), to(folder);
      from += '/';
      to += static_cast<char>('/' + 1);
      auto& statement = statements.run(sql, from, to);
      at->second = statement.step() && statement.integer(0) != 0;
      statement.reset();
    }
    return at->second;
  };
  db::Statement* insert = nullptr;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (ways[i] == Way::Unchanged) continue;
    if (!insert) {
      db.exec_raw(BATCH_TABLE);
      execute(db, &statements, "DELETE FROM temp.inventory_batch");
      insert = &statements.run(
          "INSERT INTO temp.inventory_batch(n, path, relative_path, filename, location, size, modified_ns, "
          "source_key, id, volume_path, parent, category, media, path_known) "
          "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    }
    const auto& entry = *files[i];
    File& file = prepared[i];
    const std::string relative_path(below[i]);
    file.derived = entry.derived && entry.derived->complete ? entry.derived
                                                             : derive_registration(entry.path, entry.facts, root, true);
    const auto& derived = *file.derived;
    std::tie(file.volume_path, file.parent) = place_of(i);
    // Bound in place: the texts outlive the step, and copying each into a value costs more
    // than the insert.
    const std::string name = file_name(entry.path);
    file.location = location_of(relative_path, root);
    file.media = is_photo(entry.path) ? "photo" : "video";
    sqlite3_stmt* row = insert->handle();
    sqlite3_reset(row);
    sqlite3_bind_int64(row, 1, static_cast<std::int64_t>(i));
    int column = 2;
    auto bind_text = [&](const std::string& text) {
      sqlite3_bind_text(row, column++, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    };
    for (const std::string& text :
         {std::cref(entry.path), std::cref(relative_path), std::cref(name), std::cref(file.location)})
      bind_text(text);
    sqlite3_bind_int64(row, column++, static_cast<std::int64_t>(entry.facts.size));
    sqlite3_bind_int64(row, column++, entry.facts.modified_ns);
    for (const std::string& text : {std::cref(derived.key), std::cref(derived.id), std::cref(file.volume_path),
                                    std::cref(file.parent), std::cref(derived.category)})
      bind_text(text);
    sqlite3_bind_text(row, column++, file.media, -1, SQLITE_STATIC);
    // A file at the root has no folder below it to ask about: its path is looked up itself.
    const std::string_view path = entry.path, relative = below[i];
    const auto path_slash = path.rfind('/'), relative_slash = relative.rfind('/');
    sqlite3_bind_int(row, column++,
                     path_slash == std::string_view::npos ||
                         below_folder(paths_below, PATHS_BELOW, path.substr(0, path_slash)));
    file.maybe_aliased = relative_slash == std::string_view::npos ||
                         below_folder(aliases_below, ALIASES_BELOW, relative.substr(0, relative_slash));
    while (insert->step()) {
    }
  }
  if (insert) insert->reset();

  // What the catalogue holds for each of them: the clips at its path, and whether its id, its
  // source key or its path below the root (an equivalent path's) are taken.
  if (insert) {
    struct Found {
      int at_path = 0, in_source = 0;
      bool unchanged = false, id_taken = false, key_taken = false;
    };
    std::vector<Found> found(files.size());
    auto& lookup = statements.run(BATCH_LOOKUP);
    auto text_is = [&](int column, std::string_view expected) { return column_is(lookup.handle(), column, expected); };
    while (lookup.step()) {
      auto n = static_cast<std::size_t>(lookup.integer(0));
      auto& f = found[n];
      const auto& entry = *files[n];
      const File& file = prepared[n];
      if (lookup.is_null(1)) {
        f.id_taken = lookup.integer(11) != 0;
        f.key_taken = lookup.integer(12) != 0;
        continue;
      }
      ++f.at_path;
      if (!text_is(8, shared.source_id)) continue;
      ++f.in_source;
      // As for the look-up by path above.
      f.unchanged = text_is(2, file.derived->key) && lookup.integer(3) == static_cast<std::int64_t>(entry.facts.size) &&
                    lookup.integer(4) == entry.facts.modified_ns &&
                    keeps_visibility(lookup.integer(5), lookup.integer(6), !lookup.is_null(7)) &&
                    text_is(9, file.volume_path) && text_is(10, file.parent);
      if (f.unchanged) ids[n] = lookup.text(1);
    }
    lookup.reset();
    // Equivalent paths, asked last, for a file that would be new otherwise: a clip that shares
    // its path below its root, ignoring case, is one only when their paths are the same once
    // normalised, as registration one by one tells them apart (a second card from the same
    // camera shares every path below its root with the first, and would otherwise go one by
    // one throughout).
    auto aliased = [&](std::size_t i) {
      if (!prepared[i].maybe_aliased) return false;
      const std::string canonical = network_paths::canonical(files[i]->path);
      auto& aliases = statements.run(ALIAS_PATHS, below[i]);
      bool found_one = false;
      while (!found_one && aliases.step()) found_one = network_paths::canonical(aliases.text(0)) == canonical;
      aliases.reset();
      return found_one;
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
      const Found& f = found[i];
      if (ways[i] == Way::Unchanged || !alone(i)) continue;
      if (f.at_path == 1 && f.in_source == 1 && f.unchanged)
        ways[i] = Way::Unchanged;
      else if (f.at_path == 0 && !f.id_taken && !f.key_taken && !aliased(i))
        ways[i] = Way::New;
    }
  }

  // New files in a few statements. A file of the batch that is registered on its own shares
  // none of the values that decide a clip with these, so the order between them is free.
  std::size_t count = static_cast<std::size_t>(std::count(ways.begin(), ways.end(), Way::New));
  // The new rows take the row ids after the largest, one each in insert order, while those
  // are left below SQLite's largest row id (from there on it picks them at random).
  std::int64_t last = count ? db.scalar("SELECT coalesce(max(rowid), 0) FROM clips").integer() : 0;
  if (count && last > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(count)) {
    std::replace(ways.begin(), ways.end(), Way::New, Way::OneByOne);
    count = 0;
  }
  if (count) {
    Json fresh = Json::array();
    for (std::size_t i = 0; i < files.size(); ++i)
      if (ways[i] == Way::New) {
        fresh.push_back(static_cast<std::int64_t>(i));
        ids[i] = prepared[i].derived->id;
      }
    std::string rows = dump_compact(fresh);
    std::int64_t first = last + 1;
    last += static_cast<std::int64_t>(count);
    bool bulk = bulk_form_known(db);
    {
      std::optional<TriggersOff> per_row;
      if (bulk) per_row.emplace(db);
      execute(db, &statements, BATCH_CLIPS, root, now_seconds(), rows);
      if (db.changes() != static_cast<std::int64_t>(count) || db.last_insert_rowid() != last)
        throw RuntimeFailure("The catalogue gave the new clips unexpected row ids");
      execute(db, &statements, BATCH_STORAGE_FILES, shared.link->source, rows);
      if (bulk) {
        const db::Value given[] = {first, last, rows, shared.link->source};
        for (const char* sql : BULK_DERIVED) {
          // Each statement takes the first of the values that it names.
          auto& statement = statements.run(sql);
          for (int i = 1; i <= sqlite3_bind_parameter_count(statement.handle()); ++i) statement.bind(i, given[i - 1]);
          while (statement.step()) {
          }
          statement.reset();
        }
        std::map<std::string_view, std::int64_t> per_location;
        struct Figures {
          std::int64_t clips = 0, bytes = 0;
        };
        std::map<std::pair<std::string_view, std::string_view>, Figures> per_folder;
        for (std::size_t i = 0; i < files.size(); ++i) {
          if (ways[i] != Way::New) continue;
          const File& file = prepared[i];
          ++per_location[file.location];
          Figures& figures = per_folder[{file.parent, file.media}];
          ++figures.clips;
          figures.bytes += static_cast<std::int64_t>(files[i]->facts.size);
        }
        for (const auto& [location, clips] : per_location) {
          execute(db, &statements, BULK_REVISIONS, root, location, clips);
          execute(db, &statements, BULK_COUNTS, root, location, clips);
        }
        for (const auto& [place, figures] : per_folder)
          execute(db, &statements, BULK_FIGURES, shared.link->source, place.first, place.second, figures.clips,
                  figures.bytes);
      }
    }
    statements.created += static_cast<std::int64_t>(count);
    // The words wait for the batch's end, or come now when the insert trigger gave none. A
    // new clip's words come from its path.
    if (WordsLater::active() || bulk) {
      std::vector<ClipWords> words;
      words.reserve(count);
      std::int64_t rowid = first;
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (ways[i] != Way::New) continue;
        const auto& derived = *prepared[i].derived;
        words.push_back({rowid++, derived.id, derived.words});
      }
      if (WordsLater::active())
        std::move(words.begin(), words.end(), std::back_inserter(statements.new_words));
      else
        add_words(db, std::move(words));
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i)
    if (ways[i] == Way::OneByOne) ids[i] = _register(db, files[i]->path, root, files[i]->facts, &statements);
  return ids;
}

// ---- End, clear, backup ------------------------------------------------------------------

void ScanFeatures::end_scan() {
  std::lock_guard guard(lock);
  if (worker.joinable()) throw RuntimeFailure("Pause the scan and wait for the current operation to finish first.");
  std::string state = job.value("state", "idle");
  if (state != "paused" && state != "review" && state != "failed" && state != "interrupted")
    throw RuntimeFailure("There is no paused scan to end.");
  {
    // The queue holds what the inventory listed, and no row of the one before it.
    auto db = connect();
    db.begin_immediate();
    if (auto from = kept_from(db)) {
      db.run("DELETE FROM scan_queue WHERE seq>=?", *from);
      db.run("DELETE FROM settings WHERE key=?", QUEUE_KEPT_FROM);
    }
  }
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
    db.run("DELETE FROM settings WHERE key IN ('pipeline_run', 'last_performance_report', ?)", QUEUE_KEPT_FROM);
    db.run("INSERT INTO settings(key, value) VALUES('job', ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
           dump_compact(Json{{"state", "idle"}}));
  }
  job = Json{{"state", "idle"}};
  pause_event.clear();
  init_pipeline();
}

fs::path ScanFeatures::backup() { return maintenance::backup_catalogue(data, db_path); }

}  // namespace reelwright
