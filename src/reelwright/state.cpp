// The state and activity views the interface polls: figures and records of every subsystem
// in one answer, so this view sits above them all, beside the composed catalogue.
#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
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
// away and counted again without reading the others.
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
  // What a clip's path alone says: its kind and the category the path suggests.
  struct PathCategory {
    bool photo = false;
    std::string category;
  };
  static PathCategory path_category(const std::string& path) { return {is_photo(path), classify(path).first}; }

  struct Kind {
    std::int64_t total = 0, ready = 0, bytes = 0, favourites = 0;
  };
  std::int64_t revision = -1;  // the catalogue revision the figures are for
  std::unordered_map<std::string, ClipFacts> clips;
  std::unordered_map<std::string, PathCategory> paths;  // the path-suggested kind and category
  std::set<std::string, std::less<>> texts;              // every status, category, location, root
  Kind video, photo;
  // Keyed by the texts kept in `texts`, so counting compares no text; ordered when shown.
  using Counts = std::unordered_map<const std::string*, std::int64_t>;
  Counts by_status, by_category, by_location, by_root;
  std::int64_t all_total = 0, all_bytes = 0, all_favourites = 0, with_seconds = 0;
  clip_changes::ExactSum seconds;

#define COLUMNS "SELECT id, status, path, media_category, size, favourite, seconds, location, root FROM clips "
  static constexpr const char* ALL = COLUMNS "WHERE archived=0";
  static constexpr const char* ONE = COLUMNS "WHERE id=? AND archived=0";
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

  // Counts the row `stmt` stands on (in the columns' order of ALL).
  void add(db::Statement& stmt, const PathCategory& path) {
    std::string_view stored = column(stmt, 3);
    ClipFacts c{text(column(stmt, 1)),
                text(stored.empty() ? std::string_view(path.category) : stored),
                text(column(stmt, 7)),
                text(column(stmt, 8)),
                stmt.integer(4),
                path.photo,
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

  // The facts of the path of the row `stmt` stands on, classified once; taken over from
  // `before` (an earlier count) when it knew the path.
  const PathCategory& facts(db::Statement& stmt, std::unordered_map<std::string, PathCategory>* before) {
    std::string path = stmt.text(2);
    auto known = paths.find(path);
    if (known != paths.end()) return known->second;
    if (before) {
      auto node = before->extract(path);
      if (!node.empty()) return paths.insert(std::move(node)).position->second;
    }
    PathCategory made = path_category(path);
    return paths.emplace(std::move(path), std::move(made)).first->second;
  }

  void recount(db::Connection& db) {
    // Path facts of paths still present are kept; those of paths gone are dropped.
    auto before = std::move(paths);
    *this = StateFigures();
    paths.reserve(before.size());
    auto stmt = db.prepare(ALL);
    while (stmt.step()) add(stmt, facts(stmt, &before));
  }

  void update(db::Connection& db, const std::vector<std::string>& ids) {
    auto stmt = db.prepare(ONE);
    for (const auto& id : ids) {
      remove(id);
      stmt.reset();
      stmt.bind(1, id);
      if (stmt.step()) add(stmt, facts(stmt, nullptr));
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

Json Catalogue::clip_figures(bool recount) {
  std::lock_guard guard(_state_counts_lock);
  if (!_state_figures) _state_figures = std::make_shared<StateFigures>();
  StateFigures& kept = *_state_figures;
  auto db = connect();
  // One snapshot for the revision, the change log and the rows.
  db.exec_raw("BEGIN");
  std::int64_t since = recount ? -1 : kept.revision;
  kept.revision = -1;  // until counted: a failure part way leaves figures only a recount mends
  auto plan = clip_changes::plan(db, since, std::max<std::size_t>(1000, kept.clips.size() / 4));
  if (plan.full) {
    kept.recount(db);
  } else if (!plan.ids.empty()) {
    kept.update(db, plan.ids);
  }
  kept.revision = plan.revision;
  Json figures = kept.json();
  figures["revision"] = plan.revision;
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
