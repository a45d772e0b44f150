#include "app/server_state.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "reelwright/catalog.hpp"

namespace reelwright::app {

std::optional<std::uint64_t> CatalogueVersion::now() {
  const std::size_t first = std::hash<std::thread::id>{}(std::this_thread::get_id()) % watchers_.size();
  for (std::size_t i = 0; i < watchers_.size(); ++i) {
    Watcher& watcher = watchers_[(first + i) % watchers_.size()];
    std::unique_lock guard(watcher.lock, std::try_to_lock);
    if (guard.owns_lock()) return read(watcher);
  }
  Watcher& watcher = watchers_[first];
  std::lock_guard guard(watcher.lock);
  return read(watcher);
}

namespace {

// The write-ahead log index header: two 48-byte copies at the start of the shared memory. A
// committing writer writes the second copy, then the first; two equal copies read first to
// second are one whole header (SQLite's readers check it the same way).
constexpr std::size_t HEADER = 48;

std::optional<std::array<unsigned char, HEADER>> log_index_header(const volatile unsigned char* index) {
  if (!index) return std::nullopt;
  std::array<unsigned char, HEADER> first{}, second{};
  for (std::size_t i = 0; i < HEADER; ++i) first[i] = index[i];
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (std::size_t i = 0; i < HEADER; ++i) second[i] = index[HEADER + i];
  constexpr std::size_t IS_INIT = 12;
  if (first != second || first[IS_INIT] == 0) return std::nullopt;
  return first;
}

// The connection's mapping of the first region of the log index; null when the file is not in
// write-ahead log mode or nothing is mapped yet.
const volatile unsigned char* log_index(db::Connection& db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
    return nullptr;
  void volatile* region = nullptr;
  // Not extending: only a region the connection mapped for its own reads is given back.
  if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK) return nullptr;
  return static_cast<const volatile unsigned char*>(region);
}

}  // namespace

std::optional<std::uint64_t> CatalogueVersion::read(Watcher& watcher) {
  struct stat st {};
  auto forget = [&] {
    watcher.index = nullptr;
    watcher.header.reset();
    watcher.db.reset();
    watcher.seen.reset();
  };
  if (::stat(file_.c_str(), &st) != 0) {
    forget();
    return std::nullopt;
  }
  try {
    if (!watcher.db || st.st_dev != watcher.device || st.st_ino != watcher.inode) {
      forget();
      // Stat first, open second: a file replaced in between shows a new inode next time.
      watcher.db.emplace(db::Connection::open_plain(file_, 1000));
      watcher.device = st.st_dev;
      watcher.inode = st.st_ino;
    }
    // Read before the version: a commit after this read rewrites the header, and one before
    // it shows in the version read next.
    auto header = log_index_header(watcher.index);
    if (header && header == watcher.header && watcher.seen) return changes_.load();
    // The statement ends its read transaction when it is reset, so a watcher never holds a
    // snapshot that would keep the log from being checkpointed.
    auto stmt = watcher.db->prepare("PRAGMA data_version");
    if (!stmt.step()) return std::nullopt;
    std::int64_t version = stmt.integer(0);
    stmt.reset();
    // Taken again after every read: a read that finds the file out of write-ahead log mode
    // unmaps the index. Asking for the mapping of a file in another mode would create one.
    auto mode = watcher.db->prepare("PRAGMA journal_mode");
    watcher.index = mode.step() && mode.text(0) == "wal" ? log_index(*watcher.db) : nullptr;
    watcher.header = watcher.index ? header : std::nullopt;
    // Counted after the read: a caller that gets a count already moved by another watcher
    // for this change was given a newer count than any answer made before the change.
    if (watcher.seen != version) {
      watcher.seen = version;
      ++changes_;
    }
    return changes_.load();
  } catch (const std::exception&) {
    forget();
    return std::nullopt;
  }
}

StateAnswer::StateAnswer(Catalogue& catalogue) : catalogue_(catalogue), version_(catalogue.db_path) {}

namespace {

void member(std::string& out, const std::string& key, const std::string& value) {
  out += out.size() > 1 ? "," : "";
  out += dump_compact(Json(key));
  out += ':';
  out += value;
}

// The whole answer: the state view's members in `view`, then the server's own fields.
std::shared_ptr<const std::string> finish(std::string out, const Json& server_fields) {
  for (const auto& [key, value] : server_fields.items()) member(out, key, dump_compact(value));
  out += '}';
  return std::make_shared<const std::string>(std::move(out));
}

}  // namespace

StateAnswer::Stamp StateAnswer::stamp() {
  Stamp now;
  now.catalogue = version_.now();
  now.luts = catalogue_.shipped_lut_files_version();
  now.records = catalogue_.lock.changes();
  return now;
}

std::shared_ptr<const std::string> StateAnswer::answer(const ServerFields& fields) {
  // Everything is read after the call began: a change made before it shows as a new stamp,
  // different preview figures or different fields.
  if (auto kept = reuse(stamp(), fields)) return kept;

  std::unique_lock guard(flight_lock_);
  // One begun before this point may have read what was there before a change the caller
  // just made: only one begun from here on will do.
  const std::uint64_t needed = started_ + 1;
  while (true) {
    if (latest_ && latest_from_ >= needed) return latest_;
    if (!making_) break;
    flight_done_.wait(guard);
  }
  making_ = true;
  const std::uint64_t mine = ++started_;
  guard.unlock();
  std::shared_ptr<const std::string> made;
  try {
    made = make(fields);
  } catch (...) {
    guard.lock();
    making_ = false;
    flight_done_.notify_all();
    throw;
  }
  guard.lock();
  making_ = false;
  latest_ = made;
  latest_from_ = mine;
  flight_done_.notify_all();
  return made;
}

std::shared_ptr<const std::string> StateAnswer::reuse(const Stamp& stamp, const ServerFields& fields) {
  if (!stamp.catalogue || !stamp.luts) return nullptr;
  std::shared_ptr<const Kept> kept;
  {
    std::lock_guard guard(lock_);
    kept = kept_;
  }
  if (!kept || kept->catalogue != *stamp.catalogue || kept->luts != *stamp.luts || kept->records != stamp.records)
    return nullptr;
  // The preview cache figures are refreshed on a clock of their own (and at once by some
  // changes): their version says whether they moved. Past their age they are read again
  // here, as the answer would read them.
  auto cache = catalogue_.cache_stats_version();
  if (!cache) {
    catalogue_.cache_stats();
    cache = catalogue_.cache_stats_version();
  }
  if (!cache || cache != kept->cache) return nullptr;
  if (fields.same(kept->server_fields)) return kept->text;
  Json server_fields = fields.make();
  if (server_fields == kept->server_fields) return kept->text;
  auto next = std::make_shared<Kept>(*kept);
  next->server_fields = server_fields;
  next->text = finish(kept->view, server_fields);
  std::lock_guard guard(lock_);
  if (kept_ == kept) kept_ = next;
  return next->text;
}

std::shared_ptr<const std::string> StateAnswer::make(const ServerFields& fields) {
  // Every stamp is read before the view: a change made while it is built shows as a newer
  // stamp at the next answer, which then reads again what it changed.
  const Stamp before = stamp();
  // The figures the records read below are these or newer ones (with none, the records read
  // them again, and the next answer is made again with their version).
  const auto cache = catalogue_.cache_stats_version();
  std::shared_ptr<const Kept> kept;
  if (before.catalogue && before.luts) {
    std::lock_guard guard(lock_);
    if (kept_ && kept_->catalogue == *before.catalogue && kept_->luts == *before.luts) kept = kept_;
  }

  auto made = std::make_shared<Kept>();
  std::string out = "{";
  bool whole = true;  // every record the kept members name was found
  bool moves = true;  // the records change with the clock alone
  if (kept) {
    Json records = catalogue_.state_records();
    moves = catalogue_.performance_moves();
    std::size_t used = 0;
    for (const auto& [key, value] : kept->members) {
      if (!value.empty()) {
        member(out, key, value);
        continue;
      }
      auto found = records.find(key);
      if (found == records.end()) {
        whole = false;
        break;
      }
      member(out, key, dump_compact(*found));
      ++used;
    }
    whole = whole && used == records.size();
    if (whole) {
      made->members = kept->members;
      made->cache = cache;
    }
  }
  if (!kept || !whole) {
    out.clear();
    out += '{';
    std::call_once(record_keys_once_, [&] {
      Json records = catalogue_.state_records();
      for (const auto& [key, value] : records.items()) record_keys_.insert(key);
    });
    Json state = catalogue_.state();
    moves = catalogue_.performance_moves();
    made->members.clear();
    for (const auto& [key, value] : state.items()) {
      std::string text = dump_compact(value);
      member(out, key, text);
      made->members.emplace_back(key, record_keys_.count(key) ? std::string() : std::move(text));
    }
    made->cache = cache;
  }
  // The records stand for the lock's count only when no changing hold ended while they were
  // read, and only while the clock does not move them.
  if (!moves && catalogue_.lock.changes() == before.records) made->records = before.records;
  made->server_fields = fields.make();
  made->text = finish(out, made->server_fields);
  made->view = std::move(out);
  if (before.catalogue && before.luts) {
    made->catalogue = *before.catalogue;
    made->luts = *before.luts;
    std::lock_guard guard(lock_);
    kept_ = made;
  }
  return made->text;
}

}  // namespace reelwright::app
