// The state and activity views the interface polls: figures and records of every subsystem
// in one answer, so this view sits above them all, beside the composed catalogue.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "reelwright/catalog.hpp"
#include "reelwright/storage/photos.hpp"
#include "reelwright/library/scan_review.hpp"

namespace reelwright {

namespace {

// Views of units that are not part of the catalogue yet. Each answers the neutral value
// (no shoots, folders or LUTs) until its unit arrives and this becomes a call to it.
Json pending_shoots(Catalogue&) { return Json::array(); }
Json pending_luts(Catalogue&) { return Json::array(); }
Json pending_lut_downloads(Catalogue&) { return Json::array(); }

Json job_without_ids(Catalogue& catalogue) {
  Json job = catalogue.job_snapshot();
  if (job.is_object()) job.erase("ids");
  return job;
}

}  // namespace

namespace {

// The grouped figures of the visible clips from one pass over their rows. The kind and the
// path-suggested category depend on the path alone; `memo` keeps them per path between
// passes (and forgets paths no longer seen), so a recount after a change classifies only
// new paths.
Json clip_figures(Catalogue& catalogue, std::unordered_map<std::string, PathFacts>& memo) {
  struct Kind {
    std::int64_t total = 0, ready = 0, bytes = 0, favourites = 0;
  } video, photo;
  std::map<std::string, std::int64_t> by_status, by_category, by_location;
  std::set<std::string> roots_seen;
  std::int64_t all_total = 0, all_bytes = 0, all_favourites = 0;
  double seconds = 0;
  bool any_seconds = false;
  std::unordered_map<std::string, PathFacts> next;
  next.reserve(memo.size());
  {
    auto db = catalogue.connect();
    auto stmt = db.prepare("SELECT status, path, media_category, size, favourite, seconds, location, root "
                           "FROM clips WHERE archived=0");
    while (stmt.step()) {
      std::string path = stmt.text(1);
      auto known = memo.find(path);
      PathFacts facts;
      if (known != memo.end()) {
        facts = known->second;
      } else {
        facts.photo = is_photo(path);
        facts.category = classify(path).first;
      }
      std::string stored = stmt.text(2);
      std::string status = stmt.text(0);
      std::int64_t bytes = stmt.integer(3), favourite = stmt.integer(4) != 0 ? 1 : 0;
      by_status[status] += 1;
      by_category[stored.empty() ? facts.category : stored] += 1;
      by_location[stmt.text(6)] += 1;
      roots_seen.insert(stmt.text(7));
      Kind& kind = facts.photo ? photo : video;
      kind.total += 1;
      kind.ready += status == "ready" ? 1 : 0;
      kind.bytes += bytes;
      kind.favourites += favourite;
      all_total += 1;
      all_bytes += bytes;
      all_favourites += favourite;
      if (!stmt.is_null(5)) {
        seconds += stmt.real(5);
        any_seconds = true;
      }
      next.emplace(std::move(path), std::move(facts));
    }
  }
  memo = std::move(next);

  Json figures = Json::object();
  Json counts = Json::object();
  for (const auto& [status, n] : by_status) counts[status] = n;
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
  totals["seconds"] = any_seconds ? Json(seconds) : Json(0);
  Json categories = Json::object();
  for (const auto& [category, n] : by_category) categories[category] = n;
  // Ordered by the text's bytes, as SQLite's default collation orders them.
  Json locations = Json::array();
  for (const auto& [location, n] : by_location) {
    Json entry = Json::object();
    entry["location"] = location;
    entry["count"] = n;
    locations.push_back(std::move(entry));
  }
  Json roots = Json::array();
  for (const auto& root : roots_seen) roots.push_back(root);
  figures["counts"] = std::move(counts);
  figures["media_counts"] = std::move(media_counts);
  figures["media_totals"] = std::move(media_totals);
  figures["totals"] = std::move(totals);
  figures["categories"] = std::move(categories);
  figures["locations"] = std::move(locations);
  figures["roots"] = std::move(roots);
  return figures;
}

}  // namespace

Json Catalogue::state() {
  // The revision is read before counting: a change that lands in between moves it on, so
  // the figures kept here are never older than the revision they are kept for.
  std::int64_t current = revision();
  Json figures;
  {
    std::lock_guard guard(_state_counts_lock);
    if (_state_counts_revision == current) figures = _state_counts;
  }
  if (figures.is_null()) {
    std::lock_guard guard(_state_counts_lock);
    figures = clip_figures(*this, _state_paths);
    _state_counts_revision = current;
    _state_counts = figures;
  }

  Json state = Json::object();
  state["revision"] = current;
  for (auto& [key, value] : figures.items()) state[key] = std::move(value);
  state["job"] = job_without_ids(*this);
  state["can_resume"] = can_resume();
  state["performance"] = performance();
  state["cache"] = cache_stats();
  state["lists"] = lists();
  state["shoots"] = pending_shoots(*this);
  state["theme"] = theme();
  state["folders"] = folder_summaries();
  state["history"] = history();
  state["luts"] = pending_luts(*this);
  state["lut_downloads"] = pending_lut_downloads(*this);
  return state;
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
