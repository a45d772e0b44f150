// The state and activity views the interface polls: figures and records of every subsystem
// in one answer, so this view sits above them all, beside the composed catalogue.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "reelwright/catalog.hpp"
#include "reelwright/store/clip_changes.hpp"
#include "reelwright/storage/photos.hpp"
#include "reelwright/library/scan_review.hpp"

namespace reelwright {

namespace {

Json job_without_ids(Catalogue& catalogue) {
  Json job = catalogue.job_snapshot();
  if (job.is_object()) job.erase("ids");
  return job;
}

}  // namespace

// The grouped figures of the visible clips, kept per clip so that a changed clip is taken
// away and counted again without reading the others. They are stored in the catalogue with
// the revision they are for, so that a start reads them back and counts only the clips
// changed since, not every clip.
struct Catalogue::StateFigures {
  // What is counted of one visible clip; the texts point into `texts`.
  struct ClipFacts {
    const std::string* status;
    const std::string* category;
    const std::string* location;
    const std::string* root;
    std::int64_t bytes;
    bool photo, favourite, has_seconds;
    double seconds;
  };

  struct Kind {
    std::int64_t total = 0, ready = 0, bytes = 0, favourites = 0;
  };
  std::int64_t revision = -1;  // the catalogue revision the figures are for
  std::unordered_map<std::string, ClipFacts> clips;
  std::set<std::string, std::less<>> texts;  // every status, category, location, root
  Kind video, photo;
  // Keyed by the texts kept in `texts`, so counting compares no text; ordered when shown.
  using Counts = std::unordered_map<const std::string*, std::int64_t>;
  Counts by_status, by_category, by_location, by_root;
  std::int64_t all_total = 0, all_bytes = 0, all_favourites = 0, with_seconds = 0;
  clip_changes::ExactSum seconds;

  // The stored copy: its revision, the clips counted again since, and when it was written.
  struct Copy {
    std::int64_t revision = -1;
    std::size_t behind = 0;
    std::chrono::steady_clock::time_point written{};
  } copy;

  // The stored copy as read at a start, until a change needs the facts per clip: the view it
  // gives (`json()` of the stored figures) and the packed facts.
  std::optional<db::Blob> packed;
  Json packed_view;

  // Forgets every count, not what is known of the stored copy.
  void clear() {
    Copy known = copy;
    *this = StateFigures();
    copy = known;
  }

#define COLUMNS                                                                                \
  "SELECT c.id, c.status, c.path, c.media_category, c.size, c.favourite, c.seconds, c.location, " \
  "c.root, p.category FROM clips c LEFT JOIN path_categories p ON p.path = c.path "
  static constexpr const char* ALL = COLUMNS "WHERE c.archived=0";
  static constexpr const char* ONE = COLUMNS "WHERE c.id=? AND c.archived=0";
#undef COLUMNS

  const std::string* text(std::string_view value) {
    auto found = texts.find(value);
    if (found == texts.end()) found = texts.emplace(value).first;
    return &*found;
  }
  static std::string_view column(db::Statement& stmt, int index) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt.handle(), index));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), index)))
             : std::string_view();
  }
  // The counted texts in byte order, as SQLite's default collation orders them.
  static std::map<std::string_view, std::int64_t> ordered(const Counts& counts) {
    std::map<std::string_view, std::int64_t> out;
    for (const auto& [key, n] : counts) out.emplace(*key, n);
    return out;
  }

  void count(const ClipFacts& c, int sign) {
    auto bump = [sign](Counts& map, const std::string* key) {
      auto& n = map[key];
      n += sign;
      if (n == 0) map.erase(key);
    };
    bump(by_status, c.status);
    bump(by_category, c.category);
    bump(by_location, c.location);
    bump(by_root, c.root);
    Kind& kind = c.photo ? photo : video;
    bool ready = *c.status == "ready";
    kind.total += sign;
    kind.ready += ready ? sign : 0;
    kind.bytes += sign * c.bytes;
    kind.favourites += c.favourite ? sign : 0;
    all_total += sign;
    all_bytes += sign * c.bytes;
    all_favourites += c.favourite ? sign : 0;
    if (c.has_seconds) {
      with_seconds += sign;
      sign > 0 ? seconds.add(c.seconds) : seconds.remove(c.seconds);
    }
  }

  // Counts the row `stmt` stands on (in the columns' order of ALL). The category is the
  // stored one, else the one kept for the path, else the path rules' (a row written by a
  // connection without the catalogue's triggers).
  void add(db::Statement& stmt) {
    std::string_view stored_category = column(stmt, 3);
    std::string_view path = column(stmt, 2);
    std::string suggested;
    if (stored_category.empty()) {
      stored_category = column(stmt, 9);
      if (stmt.is_null(9)) stored_category = suggested = classify(path).first;
    }
    ClipFacts c{text(column(stmt, 1)),
                text(stored_category),
                text(column(stmt, 7)),
                text(column(stmt, 8)),
                stmt.integer(4),
                is_photo(path),
                stmt.integer(5) != 0,
                !stmt.is_null(6),
                stmt.is_null(6) ? 0.0 : stmt.real(6)};
    count(c, 1);
    clips.insert_or_assign(stmt.text(0), c);
  }

  void remove(const std::string& id) {
    auto found = clips.find(id);
    if (found == clips.end()) return;
    count(found->second, -1);
    clips.erase(found);
  }

  void recount(db::Connection& db) {
    clear();
    auto stmt = db.prepare(ALL);
    while (stmt.step()) add(stmt);
  }

  void update(db::Connection& db, const std::vector<std::string>& ids) {
    auto stmt = db.prepare(ONE);
    for (const auto& id : ids) {
      remove(id);
      stmt.reset();
      stmt.bind(1, id);
      if (stmt.step()) add(stmt);
    }
  }

  // ---- The stored copy: the texts once, then each clip's facts naming them by number.
  // Its format names the path rules, whose suggestions it holds.
  static std::string format() { return std::string("state-figures-1/") + PATH_RULES_VERSION; }

  db::Blob pack() const {
    db::Blob out;
    auto put = [&out](const void* p, std::size_t n) {
      auto* bytes = static_cast<const std::uint8_t*>(p);
      out.insert(out.end(), bytes, bytes + n);
    };
    auto put32 = [&put](std::size_t v) {
      auto n = static_cast<std::uint32_t>(v);
      put(&n, sizeof n);
    };
    std::unordered_map<const std::string*, std::uint32_t> number;
    put32(texts.size());
    for (const auto& t : texts) {
      number.emplace(&t, static_cast<std::uint32_t>(number.size()));
      put32(t.size());
      put(t.data(), t.size());
    }
    put32(clips.size());
    for (const auto& [id, c] : clips) {
      put32(id.size());
      put(id.data(), id.size());
      for (const std::string* t : {c.status, c.category, c.location, c.root}) put32(number.at(t));
      put(&c.bytes, sizeof c.bytes);
      put(&c.seconds, sizeof c.seconds);
      std::uint8_t flags = (c.photo ? 1 : 0) | (c.favourite ? 2 : 0) | (c.has_seconds ? 4 : 0);
      put(&flags, 1);
    }
    return out;
  }

  // Counts the stored copy; false (and nothing counted) when it is cut short or damaged.
  bool unpack(const db::Blob& blob) {
    clear();
    std::size_t at = 0;
    auto get = [&](void* p, std::size_t n) {
      if (blob.size() - at < n) return false;
      std::memcpy(p, blob.data() + at, n);
      at += n;
      return true;
    };
    auto get32 = [&](std::uint32_t& v) { return get(&v, sizeof v); };
    auto get_text = [&](std::string_view& v) {
      std::uint32_t n = 0;
      if (!get32(n) || blob.size() - at < n) return false;
      v = std::string_view(reinterpret_cast<const char*>(blob.data()) + at, n);
      at += n;
      return true;
    };
    std::uint32_t n = 0;
    if (!get32(n)) return false;
    std::vector<const std::string*> numbered;
    numbered.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string_view t;
      if (!get_text(t)) return false;
      numbered.push_back(text(t));
    }
    if (!get32(n)) return false;
    clips.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string_view id;
      std::uint32_t t[4];
      ClipFacts c{};
      std::uint8_t flags = 0;
      if (!get_text(id)) return false;
      for (auto& v : t)
        if (!get32(v) || v >= numbered.size()) return false;
      if (!get(&c.bytes, sizeof c.bytes) || !get(&c.seconds, sizeof c.seconds) || !get(&flags, 1)) return false;
      c.status = numbered[t[0]];
      c.category = numbered[t[1]];
      c.location = numbered[t[2]];
      c.root = numbered[t[3]];
      c.photo = flags & 1;
      c.favourite = flags & 2;
      c.has_seconds = flags & 4;
      if (!clips.emplace(std::string(id), c).second) return false;
      count(c, 1);
    }
    return at == blob.size();
  }

  // Reads the stored copy in the caller's transaction; its facts per clip are counted when a
  // change first needs them (`unpacked`). False when there is none of this format.
  bool load(db::Connection& db) {
    auto row = db.one("SELECT revision, figures, view FROM state_figures WHERE id=1 AND format=?", format());
    if (!row || !(*row)[1].is_blob()) return false;
    Json view = (*row)[2].parse_json();
    if (!view.is_object()) return false;
    clear();
    packed = (*row)[1].blob();
    packed_view = std::move(view);
    revision = copy.revision = (*row)[0].integer();
    return true;
  }

  // The facts per clip of a loaded copy counted; false when it was damaged (nothing counted).
  bool unpacked() {
    if (!packed) return true;
    auto blob = std::move(*packed);
    packed.reset();
    packed_view = Json();
    return unpack(blob);
  }

  Json view() const { return packed ? packed_view : json(); }

  // Stores the figures when the stored copy lags by many clips, at most twice a minute. A
  // writer holding the catalogue is not waited for: the copy is written at a later view.
  void store_if_behind(const std::filesystem::path& file, bool counted_all) {
    constexpr std::size_t BEHIND = 1;
    auto now = std::chrono::steady_clock::now();
    if (packed || revision == copy.revision || (!counted_all && copy.behind < BEHIND)) return;
    if (copy.revision >= 0 && now - copy.written < std::chrono::seconds(30)) return;
    try {
      auto db = db::Connection::open_plain(file, 0);
      db.run("INSERT OR REPLACE INTO state_figures(id, revision, format, figures, view) VALUES(1, ?, ?, ?, ?)",
             revision, format(), pack(), dump_compact(json()));
      copy = {revision, 0, now};
    } catch (const std::exception&) {
      // Busy, read-only or full: the figures in memory stay right; only the next start counts more.
    }
  }
  Json json() const {
    Json figures = Json::object();
    Json counts = Json::object();
    for (const auto& [status, n] : ordered(by_status)) counts[std::string(status)] = n;
    Json media_counts = Json::object();
    if (video.total) media_counts["video"] = video.total;
    if (photo.total) media_counts["photo"] = photo.total;
    Json media_totals = Json::object();
    for (auto [name, kind] : {std::pair{"video", &video}, std::pair{"photo", &photo}}) {
      Json k = Json::object();
      k["total"] = kind->total;
      k["ready"] = kind->ready;
      k["bytes"] = kind->bytes;
      k["favourites"] = kind->favourites;
      media_totals[name] = std::move(k);
    }
    Json totals = Json::object();
    totals["total"] = all_total;
    totals["bytes"] = all_bytes;
    totals["favourites"] = all_favourites;
    totals["seconds"] = with_seconds ? Json(seconds.value()) : Json(0);
    Json categories = Json::object();
    for (const auto& [category, n] : ordered(by_category)) categories[std::string(category)] = n;
    // Ordered by the text's bytes, as SQLite's default collation orders them.
    Json locations = Json::array();
    for (const auto& [location, n] : ordered(by_location)) {
      Json entry = Json::object();
      entry["location"] = location;
      entry["count"] = n;
      locations.push_back(std::move(entry));
    }
    Json roots = Json::array();
    for (const auto& [root, n] : ordered(by_root)) roots.push_back(root);
    figures["counts"] = std::move(counts);
    figures["media_counts"] = std::move(media_counts);
    figures["media_totals"] = std::move(media_totals);
    figures["totals"] = std::move(totals);
    figures["categories"] = std::move(categories);
    figures["locations"] = std::move(locations);
    figures["roots"] = std::move(roots);
    return figures;
  }
};

void Catalogue::init_state_figures(db::Connection& db) {
  db.exec_raw("CREATE TABLE IF NOT EXISTS state_figures ("
              "  id INTEGER PRIMARY KEY CHECK (id = 1),"
              "  revision INTEGER NOT NULL,"
              "  format TEXT NOT NULL,"
              "  figures BLOB NOT NULL,"
              "  view TEXT NOT NULL)");
}

Json Catalogue::clip_figures(bool recount) {
  std::lock_guard guard(_state_counts_lock);
  if (!_state_figures) _state_figures = std::make_shared<StateFigures>();
  StateFigures& kept = *_state_figures;
  bool counted_all = false;
  Json figures;
  {
    auto db = connect();
    // One snapshot for the stored copy, the revision, the change log and the rows.
    db.exec_raw("BEGIN");
    if (kept.revision < 0 && !recount) kept.load(db);
    std::int64_t since = recount ? -1 : kept.revision;
    kept.revision = -1;  // until counted: a failure part way leaves figures only a recount mends
    auto plan = clip_changes::plan(db, since, std::max<std::size_t>(1000, kept.clips.size() / 4));
    if (plan.full || (!plan.ids.empty() && !kept.unpacked())) {
      kept.recount(db);
      counted_all = true;
    } else if (!plan.ids.empty()) {
      kept.update(db, plan.ids);
      kept.copy.behind += plan.ids.size();
    }
    kept.revision = plan.revision;
    figures = kept.view();
    figures["revision"] = plan.revision;
  }
  kept.store_if_behind(db_path, counted_all);
  return figures;
}

Json Catalogue::state() {
  Json figures = clip_figures();
  Json state = Json::object();
  state["revision"] = figures["revision"];
  figures.erase("revision");
  for (auto& [key, value] : figures.items()) state[key] = std::move(value);
  Json records = state_records();
  for (auto& [key, value] : records.items()) state[key] = std::move(value);
  state["lists"] = lists();
  state["shoots"] = shoots();
  state["theme"] = theme();
  state["folders"] = folder_summaries();
  state["history"] = history();
  state["luts"] = luts();
  state["lut_downloads"] = lut_downloads();
  return state;
}

Json Catalogue::state_records() {
  Json records = Json::object();
  records["job"] = job_without_ids(*this);
  records["can_resume"] = can_resume();
  // The scan view offers the next step once the worker has ended, not when the job says so.
  records["worker_active"] = scan_worker_alive();
  records["performance"] = performance();
  records["cache"] = cache_stats();
  return records;
}

Json Catalogue::activity() {
  Json activity = Json::object();
  activity["job"] = job_without_ids(*this);
  activity["revision"] = revision();
  activity["can_resume"] = can_resume();
  activity["worker_active"] = scan_worker_alive();
  activity["performance"] = performance();
  return activity;
}

}  // namespace reelwright
