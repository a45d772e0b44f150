#include "app/server_state.hpp"

#include <sys/stat.h>

#include <set>

#include "reelwright/catalog.hpp"

namespace reelwright::app {

std::optional<std::pair<std::uint64_t, std::int64_t>> CatalogueVersion::now() {
  std::lock_guard guard(lock_);
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) {
    watcher_.reset();
    return std::nullopt;
  }
  try {
    if (!watcher_ || st.st_dev != device_ || st.st_ino != inode_) {
      watcher_.reset();
      // Stat first, open second: a file replaced in between shows a new inode next time.
      watcher_.emplace(db::Connection::open_plain(file_, 1000));
      device_ = st.st_dev;
      inode_ = st.st_ino;
      ++opened_;
    }
    // The statement ends its read transaction when it is reset, so the watcher never holds
    // a snapshot that would keep the log from being checkpointed.
    auto stmt = watcher_->prepare("PRAGMA data_version");
    if (!stmt.step()) return std::nullopt;
    return std::pair{opened_, stmt.integer(0)};
  } catch (const std::exception&) {
    watcher_.reset();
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

}  // namespace

std::shared_ptr<const std::string> StateAnswer::answer(const std::function<Json()>& server_fields) {
  std::unique_lock guard(flight_lock_);
  // One begun before this call may have read what was there before a change the caller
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
    made = std::make_shared<const std::string>(text(server_fields()));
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

std::string StateAnswer::text(const Json& server_fields) {
  // Both versions are read before the view: a change made while it is built shows as a
  // newer version at the next answer, which then reads everything again.
  auto version = version_.now();
  auto luts = catalogue_.shipped_lut_files_version();
  std::shared_ptr<const Kept> kept;
  if (version && luts) {
    std::lock_guard guard(lock_);
    if (kept_ && kept_->version == *version && kept_->luts == *luts) kept = kept_;
  }

  std::string out = "{";
  bool whole = true;  // every record the kept members name was found
  if (kept) {
    Json records = catalogue_.state_records();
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
  }
  if (!kept || !whole) {
    out = "{";
    std::call_once(record_keys_once_, [&] {
      Json records = catalogue_.state_records();
      for (const auto& [key, value] : records.items()) record_keys_.insert(key);
    });
    Json state = catalogue_.state();
    auto made = std::make_shared<Kept>();
    for (const auto& [key, value] : state.items()) {
      std::string text = dump_compact(value);
      member(out, key, text);
      made->members.emplace_back(key, record_keys_.count(key) ? std::string() : std::move(text));
    }
    if (version && luts) {
      made->version = *version;
      made->luts = *luts;
      std::lock_guard guard(lock_);
      kept_ = std::move(made);
    }
  }
  for (const auto& [key, value] : server_fields.items()) member(out, key, dump_compact(value));
  out += '}';
  return out;
}

}  // namespace reelwright::app
