// The cache statistics with their one-minute snapshot, and the preview budget: previews
// over the budget are evicted least recently used first, never pinned ones.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "reelwright/base/clock.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/storage/preview_storage.hpp"

namespace reelwright {

namespace fs = std::filesystem;

namespace {

// How long cache_stats may answer from its snapshot before it walks the preview stores again.
constexpr double SNAPSHOT_SECONDS = 60;
// Decimal, not 2^30: a limit of 5 means 5,000,000,000 bytes.
constexpr std::int64_t GB = 1'000'000'000;
constexpr const char* REMOVED_SOURCES = "Previous or removed sources";

// Returns the limit in whole GB, where 0 stands for keeping all previews. The whole text has to be
// a positive number: "50" gives 50, while "50x" stops after two of three characters and gives 0,
// as do "-5" and text that std::stoll rejects by throwing.
std::int64_t read_budget(db::Connection& db) {
  std::string value = db.scalar("SELECT value FROM settings WHERE key='preview_limit_gb'").text();
  try {
    std::size_t used = 0;
    long long gb = std::stoll(value, &used);
    return used == value.size() && gb > 0 ? gb : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// The flag tells a file that is really empty from one whose size cannot be read, since both return
// 0.
std::uint64_t size_of(const fs::path& file, bool& ok) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  ok = !ec;
  return ec ? 0 : size;
}

// Still images are told by prefix and extension together, so "frame-3.jpg" counts and
// "frame-3.mp4" does not.
bool is_still_name(const std::string& name) {
  auto ends = [&](std::string_view s) {
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  auto starts = [&](std::string_view s) { return name.rfind(s, 0) == 0; };
  return ends(".jpg") && (starts("frame-") || starts("overview-") || starts("moment-"));
}

bool lower_hex(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The fingerprint a preview belongs to: the name of its clip folder.
std::string fingerprint_of(const fs::path& file) { return file.parent_path().filename().string(); }

// Bytes and number of files, added up per store, per fingerprint, per source and overall.
struct Usage {
  std::int64_t bytes = 0;
  std::int64_t count = 0;
};

}  // namespace

namespace {

// The preview part of the cache statistics, from one walk of every preview store.
Json preview_figures(PreviewStorageFeatures& catalogue, std::int64_t budget) {
  Usage all;
  std::map<std::string, Usage> by_root, by_fingerprint;
  for (const auto& [root, file] : catalogue.iter_preview_files()) {
    bool ok = false;
    auto size = static_cast<std::int64_t>(size_of(file, ok));
    // A file that vanished since the walk, or cannot be read, is left out of the bytes and the
    // count alike.
    if (!ok) continue;
    // Each file goes into three sums at once: the total, its store's and its fingerprint's. The
    // map lookups create a zeroed entry on first use.
    for (Usage* u : {&all, &by_root[preview_storage::root_key(root)], &by_fingerprint[fingerprint_of(file)]}) {
      u->bytes += size;
      u->count += 1;
    }
  }

  struct SourceUsage {
    std::string name;
    Usage usage;
    std::int64_t protected_bytes = 0;
  };
  // Keyed by source id, because two sources may carry the same name.
  std::map<std::string, SourceUsage> sources;
  // Collects previews whose fingerprint has no clip with a known source.
  SourceUsage removed{REMOVED_SOURCES, {}, 0};
  if (!by_fingerprint.empty()) {
    Json fingerprints = Json::array();
    for (const auto& [fp, _] : by_fingerprint) fingerprints.push_back(fp);
    // Archived clips count too: their previews still take space on their source.
    std::map<std::string, std::pair<std::string, std::string>> owner;  // fp -> (source id, name)
    std::set<std::string> pinned;
    auto db = catalogue.connect();
    // The fingerprints travel as one JSON parameter, so their number does not change the
    // statement. Clips that are not archived sort first, which lets them decide the owner below.
    for (const auto& row : db.query(
             "SELECT c.fingerprint, f.source_id, s.name, "
             "EXISTS(SELECT 1 FROM offline_previews o WHERE o.clip_id=c.id) "
             "FROM clips c LEFT JOIN storage_files f ON f.clip_id=c.id "
             "LEFT JOIN storage_sources s ON s.id=f.source_id "
             "WHERE c.fingerprint IN (SELECT value FROM json_each(?)) ORDER BY c.archived, c.id",
             dump_compact(fingerprints))) {
      std::string fp = row[0].text();
      if (row[3].integer()) pinned.insert(fp);
      // The first row with a source wins. A fingerprint found on two sources is charged to one of
      // them only, so the source figures add up to the total instead of counting the same files
      // twice.
      if (!row[2].is_null() && !owner.count(fp)) owner[fp] = {row[1].text(), row[2].text()};
    }
    for (const auto& [fp, usage] : by_fingerprint) {
      auto it = owner.find(fp);
      SourceUsage* target = &removed;
      if (it != owner.end()) {
        target = &sources[it->second.first];
        target->name = it->second.second;
      }
      target->usage.bytes += usage.bytes;
      target->usage.count += usage.count;
      // Bytes of pinned fingerprints, which trim_previews will not evict; they are also part of
      // the source's bytes.
      if (pinned.count(fp)) target->protected_bytes += usage.bytes;
    }
  }

  std::vector<std::pair<std::string, SourceUsage*>> ordered;
  // The pointers stay valid because std::map does not move its nodes and no source is added from
  // here on.
  for (auto& [id, s] : sources) ordered.emplace_back(id, &s);
  // Sorted by name without regard to case, then by id, so sources with equal names keep a steady
  // order from one call to the next.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return std::tuple(text::casefold(a.second->name), a.first) <
           std::tuple(text::casefold(b.second->name), b.first);
  });
  // Appended after the sort so that it comes last, with an empty id because no single source
  // stands behind it.
  if (removed.usage.count > 0) ordered.emplace_back("", &removed);
  Json source_previews = Json::array();
  for (const auto& [id, s] : ordered) {
    Json entry = Json::object();
    entry["id"] = id;
    entry["name"] = s->name;
    entry["bytes"] = s->usage.bytes;
    entry["count"] = s->usage.count;
    entry["protected_bytes"] = s->protected_bytes;
    source_previews.push_back(std::move(entry));
  }

  Json usage = Json::object();
  // Keyed by root_key, the same key preview_store_stats uses to look the figures up.
  for (const auto& [key, u] : by_root) usage[key] = Json{{"bytes", u.bytes}, {"count", u.count}};
  Json figures = Json::object();
  figures["preview_bytes"] = all.bytes;
  figures["preview_count"] = all.count;
  figures["preview_limit_gb"] = budget;
  figures["source_previews"] = std::move(source_previews);
  figures["preview_stores"] = catalogue.preview_store_stats(usage);
  return figures;
}

}  // namespace

Json PreviewStorageFeatures::cache_stats(bool force) {
  // Held through the whole walk: a second caller that does not force waits and then gets the
  // snapshot just made, instead of walking the stores as well.
  std::lock_guard guard(cache_lock);
  if (!force && monotonic_seconds() < _cache_fresh_until) return _cache_snapshot;
  std::int64_t budget;
  {
    auto db = connect();
    budget = read_budget(db);
  }
  Json figures = preview_figures(*this, budget);

  std::int64_t frames_bytes = 0;
  std::error_code ec;
  // The error-code forms keep an unreadable cache folder from throwing; the sum then holds what
  // was found up to that point. Only stills directly inside a subfolder are counted, and linked
  // subfolders are skipped.
  for (fs::directory_iterator folder(data / "cache", ec), end; !ec && folder != end; folder.increment(ec)) {
    std::error_code inner;
    if (!folder->is_directory(inner) || folder->is_symlink(inner)) continue;
    for (fs::directory_iterator file(folder->path(), inner); !inner && file != end; file.increment(inner)) {
      if (!is_still_name(file->path().filename().string())) continue;
      bool ok = false;
      auto size = size_of(file->path(), ok);
      if (ok) frames_bytes += static_cast<std::int64_t>(size);
    }
  }

  Json stats = Json::object();
  stats["frames_bytes"] = frames_bytes;
  for (auto& [key, value] : figures.items()) stats[key] = value;
  // The version moves only when a figure changed, so a refresh with the same result leaves it
  // alone. The comparison has to come before the snapshot is replaced.
  if (stats != _cache_snapshot) ++_cache_version;
  _cache_snapshot = stats;
  // Counted from the end of the walk, so a slow walk does not use up part of the minute.
  _cache_fresh_until = monotonic_seconds() + SNAPSHOT_SECONDS;
  return stats;
}

// Takes no lock, so it does not wait for a running walk. Nothing is returned once the snapshot has
// expired. A refresh landing between the two reads can only pair the older version with the newer
// deadline.
std::optional<std::uint64_t> PreviewStorageFeatures::cache_stats_version() const {
  std::uint64_t version = _cache_version.load();
  if (monotonic_seconds() >= _cache_fresh_until.load()) return std::nullopt;
  return version;
}

int PreviewStorageFeatures::trim_previews(const std::optional<fs::path>& keep) {
  std::lock_guard guard(cache_lock);
  std::int64_t budget;
  std::set<std::string> pinned;
  {
    auto db = connect();
    budget = read_budget(db);
    if (budget > 0)
      for (const auto& row : db.query("SELECT DISTINCT c.fingerprint FROM offline_previews o "
                                      "JOIN clips c ON c.id=o.clip_id"))
        pinned.insert(row[0].text());
  }
  // Without a limit nothing is deleted; an existing snapshot gets new preview figures and keeps
  // its frames_bytes.
  if (budget == 0) {
    if (!_cache_snapshot.is_null()) {
      Json figures = preview_figures(*this, 0);
      for (auto& [key, value] : figures.items()) _cache_snapshot[key] = value;
      ++_cache_version;
    }
    return 0;
  }

  struct Candidate {
    std::int64_t modified_ns;
    std::int64_t size;
    fs::path file;
  };
  std::vector<Candidate> candidates;
  std::int64_t total = 0, count = 0;
  std::error_code ec;
  // Resolved on both sides, so a different spelling of the same path still protects the file.
  fs::path kept = keep ? fs::weakly_canonical(*keep, ec) : fs::path();
  for (const auto& [root, file] : iter_preview_files()) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;
    // Kept and pinned files count towards the total although they cannot be evicted, so the store
    // may stay over its limit when they alone exceed it.
    total += st.st_size;
    count += 1;
    std::error_code file_ec;
    if (keep && fs::weakly_canonical(file, file_ec) == kept) continue;
    if (pinned.count(fingerprint_of(file))) continue;
    // Use is judged by modification time in nanoseconds: 2 s and 5 ns become 2,000,000,005.
    candidates.push_back({static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                          static_cast<std::int64_t>(st.st_size), file});
  }
  // Oldest first; size and path break ties, so the order does not depend on the directory listing.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.modified_ns, a.size, a.file) < std::tie(b.modified_ns, b.size, b.file);
  });
  // With a limit of 1 GB and 1,300,000,000 bytes stored, the excess is 300,000,000. Two old files
  // of 200,000,000 each are then removed: the first leaves 100,000,000, the second brings it below
  // zero and the loop stops.
  std::int64_t excess = total - budget * GB;
  int removed = 0;
  for (const auto& c : candidates) {
    if (excess <= 0) break;
    std::error_code remove_ec;
    // A file that cannot be removed does not lower the excess, so the next oldest is tried
    // instead.
    if (!fs::remove(c.file, remove_ec) || remove_ec) continue;
    excess -= c.size;
    total -= c.size;
    count -= 1;
    ++removed;
  }
  if (!_cache_snapshot.is_null()) {
    _cache_snapshot["preview_bytes"] = total;
    _cache_snapshot["preview_count"] = count;
    _cache_snapshot["preview_limit_gb"] = budget;
    ++_cache_version;
  }
  return removed;
}

// Accepts 0 to 10,000, where 0 keeps everything. The value has to be stored before trimming,
// because trim_previews reads the limit from the settings again; it also takes cache_lock itself.
// Returns the number of previews evicted.
int PreviewStorageFeatures::set_preview_budget(const Json& gb) {
  auto value = validation::required<InvalidValue>(validation::whole(gb, 0, 10000),
                                                  "Choose Keep all previews or a limit from 1 to 10,000 GB.");
  connect().run("INSERT INTO settings(key, value) VALUES('preview_limit_gb', ?) "
                "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                std::to_string(value));
  return trim_previews();
}

// Deletes the previews of every clip with a file on the source, pinned ones included, and reports
// what was removed. The clips themselves stay.
Json PreviewStorageFeatures::remove_source_previews(const Json& source_id) {
  auto id = validation::text(source_id, 40);
  if (!id || id->empty()) throw InvalidValue("Choose a drive or folder source");
  std::lock_guard guard(cache_lock);
  std::string name;
  std::vector<std::string> fingerprints;
  {
    auto db = connect();
    // The source check, the fingerprint list and the removal of the pins share one write
    // transaction, so no other writer can change the source's files between them.
    db.begin_immediate();
    auto source = db.one("SELECT name FROM storage_sources WHERE id=?", *id);
    if (!source) throw NotFound("Source not found");
    name = (*source)[0].text();
    for (const auto& row : db.query("SELECT DISTINCT c.fingerprint FROM storage_files f "
                                    "JOIN clips c ON c.id=f.clip_id WHERE f.source_id=?",
                                    *id))
      fingerprints.push_back(row[0].text());
    db.run("DELETE FROM offline_previews WHERE clip_id IN "
           "(SELECT clip_id FROM storage_files WHERE source_id=?)",
           *id);
  }
  std::int64_t removed = 0, bytes = 0, failed = 0;
  for (const auto& fp : fingerprints) {
    // The fingerprint becomes a folder name below each root, so only plain hex digits may reach
    // the path.
    if (!lower_hex(fp)) continue;
    for (const auto& [root, file] : iter_preview_files(fp)) {
      bool ok = false;
      // Read before the removal, as the size is gone afterwards.
      auto size = static_cast<std::int64_t>(size_of(file, ok));
      std::error_code ec;
      if (fs::remove(file, ec) && !ec) {
        ++removed;
        bytes += size;
      } else {
        // A file that something else deleted in the meantime counts here too, since fs::remove
        // returns false for it.
        ++failed;
      }
    }
  }
  _forget_cache_snapshot();
  Json answer = Json::object();
  answer["source"] = name;
  answer["removed"] = removed;
  answer["bytes"] = bytes;
  answer["failed"] = failed;
  return answer;
}

}  // namespace reelwright
