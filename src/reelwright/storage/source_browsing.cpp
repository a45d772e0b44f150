// Source browsing: the drives, shares and folders footage lives on, with their sizes and
// analysis progress, then each source's folders level by level, and the view's saved place.
// Listings read on the request thread with one connection each and hold no catalogue lock;
// their figures come from the per-folder table the registry's triggers keep (folder_figures).
#include <algorithm>
#include <optional>
#include <set>

#include "reelwright/base/errors.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/storage/folder_context.hpp"
#include "reelwright/storage/folder_figures.hpp"
#include "reelwright/storage/storage.hpp"
#include "reelwright/store/lists.hpp"
#include "reelwright/store/organisation.hpp"

namespace reelwright {

namespace {

using storage::contains_path;
using storage::folder_name;
using storage::path_key;

constexpr std::int64_t FOLDER_PAGE = 100;
constexpr int SOURCE_THUMBNAILS = 4;
constexpr int DESCRIPTION_CLIPS = 24;
constexpr std::size_t SOURCE_CONTEXT_MAX = 200;
constexpr const char* SOURCE_NOT_FOUND = "Source not found";

void check_media_type(const std::string& media_type) {
  if (media_type != "" && media_type != "video" && media_type != "photo")
    throw InvalidValue("Choose footage or photos");
}

// Figure rows of folders strictly below folder ?3 ("" for the whole source); the media type
// is parameter ?2 and the source ?1 of every query below.
const char* deeper(const std::string& path) {
  // '0' follows '/' directly in ASCII, so this range holds whatever begins with the folder and a
  // slash. For "a/b" it takes in "a/b/c" but neither "a/b" itself nor "a/bc", and wildcard
  // characters in folder names need no escaping, as they would with LIKE.
  return path.empty() ? "?3='' AND folder<>''" : "folder >= ?3||'/' AND folder < ?3||'0'";
}

std::string sql(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

int upper_letters(std::string_view text) {
  return static_cast<int>(std::count_if(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
}

Json folder_entry(const std::string& name, const std::string& path, const folder_figures::Figures& a,
                  const std::string& context) {
  Json entry = Json::object();
  entry["name"] = name;
  entry["path"] = path;
  entry["clips"] = a.clips;
  entry["bytes"] = a.bytes;
  entry["ready"] = a.ready;
  entry["thumbnail"] = a.thumbnail.empty() ? Json() : Json(a.thumbnail);
  entry["context"] = context;
  return entry;
}

}  // namespace

// Works in stages: one item per key, then the pending mark from the current job, then the media
// filter, then removal of roots inside other roots. The mark must come before the filter, because
// a root still being scanned may have no figures and is kept for that mark alone.
std::vector<StorageFeatures::RootItem> StorageFeatures::_source_roots(db::Connection& db, const db::Row& source,
                                                                      const std::string& media_type) {
  const std::string source_id = source["id"].text();
  const std::string mount = source["mount"].text();
  Json aliases = source["root_aliases"].parse_json(Json::object());
  if (!aliases.is_object()) aliases = Json::object();
  // A recorded alias replaces the key made from the root's text, so a folder known by both a local
  // path and a share path can end up with one key. An alias that is not a string is ignored.
  auto key_of = [&](const std::string& root) {
    auto it = aliases.find(root);
    return it != aliases.end() && it->is_string() ? it->get<std::string>() : path_key(root);
  };

  std::vector<RootItem> roots;
  for (const auto& row : db.query("SELECT root FROM storage_roots WHERE source_id=? ORDER BY rowid", source_id)) {
    RootItem item;
    item.root = row["root"].text();
    item.key = key_of(item.root);
    try {
      // When the mount is a share path (two leading backslashes), the key is measured against it,
      // since the root text may be a local spelling that does not lie below the share.
      item.path = storage::relative(mount.rfind("\\\\", 0) == 0 ? item.key : item.root, mount);
    } catch (const InvalidValue&) {
      continue;  // not below the mount it is on now
    }
    item.name = folder_name(item.root);
    auto same = std::find_if(roots.begin(), roots.end(), [&](const RootItem& r) { return r.key == item.key; });
    if (same == roots.end()) {
      roots.push_back(std::move(item));
      continue;
    }
    // One root per key: the text the user typed beats a share path recorded for it, then the
    // text with more capitals (how the folder is really spelled).
    bool share_now = item.root.rfind("\\\\", 0) == 0, share_kept = same->root.rfind("\\\\", 0) == 0;
    // With equal keys, a kept "\\nas\clips" gives way to "/mnt/clips", and "/mnt/clips" gives way
    // to "/mnt/Clips", one capital against none. On a tie the earlier row stays, so the rowid
    // order of the query matters.
    if ((share_kept && !share_now) ||
        (share_kept == share_now && upper_letters(item.root) > upper_letters(same->root)))
      *same = std::move(item);
  }

  Json job;
  {
    // The job is copied under the lock and examined afterwards, so the lock is not held during the
    // queries that follow.
    std::lock_guard guard(lock);
    job = this->job;
  }
  static const std::set<std::string> ACTIVE = {"discovering", "running", "pausing", "paused", "review", "interrupted"};
  bool active = job.is_object() && job.value("source_id", "") == source_id && ACTIVE.count(job.value("state", ""));
  std::string job_type = job.is_object() ? job.value("media_type", "video") : "video";
  std::string job_root = job.is_object() ? job.value("root", "") : "";
  std::string job_key = job_root.empty() ? "" : key_of(job_root);
  // A root is pending when the job's folder lies in it and the job handles the requested media; an
  // empty media type matches either kind. A job without a root leaves job_key empty and marks
  // nothing.
  for (auto& r : roots)
    r.pending = active && !job_key.empty() && (media_type.empty() || media_type == job_type) &&
                contains_path(r.key, job_key);

  // With no media type, roots without clips stay in the list. With one, a single figure row is
  // enough to keep a root, hence LIMIT 1 rather than a sum.
  if (!media_type.empty()) {
    std::vector<RootItem> kept;
    for (auto& r : roots) {
      if (r.pending || !db.scalar("SELECT 1 FROM folder_figures WHERE source_id=?1 AND " +
                                      folder_figures::below(r.path) + " LIMIT 1",
                                  source_id, media_type, r.path)
                            .is_null())
        kept.push_back(std::move(r));
    }
    roots = std::move(kept);
  }

  std::vector<RootItem> outermost;
  for (const auto& r : roots) {
    // Of "/media/a" and "/media/a/b" the first alone is returned, so a clip does not show up under
    // two roots. Keys are unique by now, so the inequality merely stops a root from being compared
    // with itself.
    bool inside = std::any_of(roots.begin(), roots.end(),
                              [&](const RootItem& o) { return o.key != r.key && contains_path(o.key, r.key); });
    if (!inside) outermost.push_back(r);
  }
  return outermost;
}

Json StorageFeatures::storage_sources(const std::string& media_type) {
  check_media_type(media_type);
  Json out = Json::array();
  {
    auto db = connect();
    // Figures are summed per source before the join, so each source gives one row, and the LEFT
    // JOIN with coalesce shows a source without figures as zeros.
    auto sources = db.query("SELECT s.id, s.name, s.custom_name, s.identity, s.mount, s.kind, s.filesystem, "
                            "s.capacity, s.free, s.status, s.first_seen, s.last_seen, s.last_checked, "
                            "s.device_type, s.root_aliases, coalesce(g.clips, 0) AS clips, "
                            "coalesce(g.bytes, 0) AS bytes, coalesce(g.ready, 0) AS analysed FROM storage_sources s "
                            "LEFT JOIN (SELECT source_id, sum(clips) AS clips, sum(bytes) AS bytes, sum(ready) AS ready "
                            "FROM folder_figures WHERE ?1='' OR media=?1 GROUP BY source_id) g ON g.source_id=s.id "
                            "ORDER BY s.name COLLATE NOCASE, s.rowid",
                            media_type);
    std::int64_t total = 0;
    for (const auto& source : sources) total += source["clips"].integer();
    for (const auto& source : sources) {
      std::vector<RootItem> roots = _source_roots(db, source, media_type);
      bool pending = std::any_of(roots.begin(), roots.end(), [](const RootItem& r) { return r.pending; });
      // With a media type chosen, a source holding no clips of that kind is hidden unless a job is
      // working in one of its roots. With none chosen, empty sources are listed too.
      if (!media_type.empty() && source["clips"].integer() == 0 && !pending) continue;

      Json record = Json::object();
      for (std::size_t i = 0; i < source.size(); ++i)
        if (source.names()[i] != "root_aliases") record[source.names()[i]] = source[i].json();
      Json root_texts = Json::array(), root_folders = Json::array();
      std::vector<std::string> contexts;
      for (const auto& r : roots) {
        root_texts.push_back(r.root);
        root_folders.push_back(Json{{"name", r.name}, {"path", r.path}, {"pending", r.pending}});
        std::string context = folder_context::path_context(r.root).context;
        if (!context.empty() && std::find(contexts.begin(), contexts.end(), context) == contexts.end())
          contexts.push_back(context);
      }
      std::string context;
      for (const auto& c : contexts) context += (context.empty() ? "" : "; ") + c;
      record["roots"] = root_texts;
      record["root_folders"] = root_folders;
      record["context"] = text::prefix(context, SOURCE_CONTEXT_MAX);
      record["device_name"] = source["name"].text();
      record["display_path"] = roots.size() == 1 ? roots[0].root : source["mount"].text();
      // A source with one root below its mount is titled after that folder, while device_name
      // keeps the stored name. A name given through rename_source sets custom_name and wins; a
      // root that is the whole mount has an empty path and changes nothing.
      if (roots.size() == 1 && !roots[0].path.empty() && source["custom_name"].integer() == 0) {
        std::string name = folder_context::path_context(roots[0].root).name;
        record["name"] = name.empty() ? roots[0].name : name;
      }
      if (source["device_type"].text().empty()) {
        std::string kind = source["kind"].text();
        record["device_type"] = kind == "network" ? "Network folder" : kind == "folder" ? "Local folder" : "Drive";
      }
      record["pending"] = pending;
      // Walking every member in id order stops at the fourth hit: cheap for a source that
      // holds a good share of the catalogue; a smaller one sorts its own rows.
      Json thumbnails = Json::array();
      // The threshold is one eighth of the clips counted: of 800, a source with 100 is walked (100
      // * 8 = 800) and one with 99 is not (792).
      bool walk = source["clips"].integer() * 8 >= total;
      for (const std::string& id : folder_figures::first_framed(db, source["id"].text(), media_type, walk, SOURCE_THUMBNAILS))
        thumbnails.push_back(id);
      record["thumbnails"] = thumbnails;
      out.push_back(std::move(record));
    }
  }
  // The query ordered by stored name, but "name" may have become a folder name since, so the
  // records are sorted again. Equal names keep the query's order.
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return text::casefold(a["name"].get<std::string>()) < text::casefold(b["name"].get<std::string>());
  });

  Json previews = cache_stats().value("source_previews", Json::array());
  for (Json& record : out) {
    record["preview_bytes"] = 0;
    record["preview_count"] = 0;
    for (const Json& p : previews)
      if (p.value("id", "") == record["id"]) {
        record["preview_bytes"] = p.value("bytes", 0);
        record["preview_count"] = p.value("count", 0);
      }
  }
  return out;
}

// Entries are either the source's roots or the child folders grouped from the figure rows. In both
// cases "path" is relative to the mount, so it can be passed back as the folder of the next call.
Json StorageFeatures::source_folder(const std::string& source_id, const Json& folder_value, const Json& offset_value,
                                    const std::string& media_type) {
  std::string folder = storage::clean_folder(folder_value);
  auto offset = validation::whole(offset_value, 0);
  if (!offset) throw InvalidValue("Invalid folder page");
  check_media_type(media_type);
  const std::string prefix = folder.empty() ? "" : folder + "/";

  auto db = connect();
  auto source = db.one("SELECT * FROM storage_sources WHERE id=?", source_id);
  if (!source) throw NotFound(SOURCE_NOT_FOUND);
  const std::string mount = (*source)["mount"].text();
  // The mount as a folder to put a relative path after: "/srv/card" has no separator of its own.
  const std::string base = mount.empty() || mount.back() == '/' || mount.back() == '\\' ? mount : mount + "/";

  Json entries = Json::array();
  std::int64_t total = 0, direct = 0;
  std::vector<RootItem> roots;
  if (folder.empty()) roots = _source_roots(db, *source, media_type);
  // Listing the roots puts a root "Footage/2024" at the top level instead of behind "Footage". If
  // one root has an empty path it covers the whole mount, and the ordinary child listing is used.
  bool list_roots = folder.empty() && !roots.empty() &&
                    std::none_of(roots.begin(), roots.end(), [](const RootItem& r) { return r.path.empty(); });
  if (list_roots) {
    Json all = Json::array();
    for (const auto& r : roots) {
      folder_figures::Figures a = folder_figures::subtree(db, source_id, r.path, media_type);
      // Without a media type _source_roots keeps empty roots, so they are dropped here, before the
      // total is taken. A pending root stays with zero figures.
      if (a.clips == 0 && !r.pending) continue;
      Json entry = folder_entry(r.name, r.path, a, folder_context::path_context(r.root).context);
      entry["pending"] = r.pending;
      all.push_back(std::move(entry));
    }
    describe_source_folders(db, source_id, all, media_type);
    total = static_cast<std::int64_t>(all.size());
    // The test against total comes first, so an offset past the end gives an empty page and the
    // addition, which could overflow for a huge offset, is not evaluated.
    for (std::int64_t i = *offset; i < total && i < *offset + FOLDER_PAGE; ++i) entries.push_back(all[i]);
  } else {
    // Children: the first component below the folder of the figure rows of deeper folders,
    // found through the folder range.
    const std::string groups = sql(
        {"SELECT CASE WHEN instr(rest, '/')>0 THEN substr(rest, 1, instr(rest, '/')-1) ELSE rest END AS name, "
         "sum(clips) AS clips, sum(bytes) AS bytes, sum(ready) AS ready, min(thumbnail) AS thumbnail FROM ("
         "SELECT CASE WHEN ?3='' THEN folder ELSE substr(folder, length(?3)+2) END AS rest, clips, bytes, ready, "
         "thumbnail FROM folder_figures WHERE source_id=?1 AND (?2='' OR media=?2) AND ",
         deeper(folder), ") GROUP BY name"});
    // One pass over the groups gives the page and the total.
    std::int64_t index = 0;
    // For folder "2024", the row "2024/June/day1" is cut from character 6 to "June/day1" and
    // grouped as "June", together with the row "2024/June". The second sort key fixes the order of
    // names that differ in case alone, so they do not swap places between pages.
    for (const auto& row : db.query(groups + " ORDER BY name COLLATE NOCASE, name", source_id, media_type, folder)) {
      // The increment must stay in the first operand, since it has to run for each group, even
      // once the page is full. With offset 100, indexes 0 to 99 are skipped, 100 to 199 kept and
      // later ones just counted.
      if (index++ < *offset || static_cast<std::int64_t>(entries.size()) >= FOLDER_PAGE) continue;
      std::string name = row["name"].text();
      folder_figures::Figures a{row["clips"].integer(), row["bytes"].integer(), row["ready"].integer(),
                                row["thumbnail"].text()};
      entries.push_back(folder_entry(name, prefix + name, a, folder_context::path_context(base + prefix + name).context));
    }
    total = index;
    describe_source_folders(db, source_id, entries, media_type);
    // Clips lying in the folder itself are matched by equality, because the range used for the
    // children leaves them out.
    direct = db.scalar("SELECT coalesce(sum(clips), 0) FROM folder_figures "
                       "WHERE source_id=?1 AND (?2='' OR media=?2) AND folder=?3",
                       source_id, media_type, folder)
                 .integer();
  }
  return Json{{"folders", entries}, {"total", total}, {"offset", *offset}, {"direct_clips", direct}};
}

// Fills in descriptions in place. A folder gets a summary when all its clips are ready; otherwise
// the text stays empty, so a partly analysed folder is not described by a fraction of its clips.
void StorageFeatures::describe_source_folders(db::Connection& db, const std::string& source_id, Json& folders,
                                              const std::string& media_type) {
  std::vector<folder_figures::Subtree> described;
  std::vector<Json*> entries;
  for (Json& entry : folders) {
    entry["description"] = "";
    std::int64_t clips = entry.value("clips", std::int64_t{0});
    if (clips == 0 || entry.value("ready", std::int64_t{0}) != clips) continue;
    std::string path = entry.value("path", "");
    while (!path.empty() && path.back() == '/') path.pop_back();
    described.push_back({path, clips});
    // Shares its index with described and firsts. The pointers hold because the array is not
    // resized while they are in use.
    entries.push_back(&entry);
  }
  if (entries.empty()) return;
  auto firsts = folder_figures::first_ready(db, source_id, media_type, described, DESCRIPTION_CLIPS);
  auto read = db.prepare("SELECT ai, overrides, filename FROM clips WHERE id=?");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Json rows = Json::array();
    for (const std::string& id : firsts[i]) {
      read.reset();
      read.bind(1, id);
      if (!read.step()) continue;
      db::Row row = read.row();
      rows.push_back(Json{{"ai", row["ai"].json()}, {"overrides", row["overrides"].json()},
                          {"filename", row["filename"].text()}});
    }
    (*entries[i])["description"] = folder_context::content_summary(rows);
  }
}

Json StorageFeatures::rename_source(const std::string& source_id, const Json& name) {
  std::string clean = list_name(name);
  // Journalled like every other naming, so History can undo it; only the name is kept, the
  // status and sizes that storage checks write meanwhile stay as they are.
  auto db = connect();
  organisation::track(db, "Rename source",
                      organisation::Scope{organisation::Table::storage_sources, organisation::Where("id=?", source_id),
                                          {"id", "name", "custom_name"}},
                      [&](db::Connection& c) {
                        // custom_name=1 makes storage_sources show this name instead of replacing
                        // it with the folder's.
                        c.run("UPDATE storage_sources SET name=?, custom_name=1 WHERE id=?", clean, source_id);
                        if (c.changes() == 0) throw NotFound(SOURCE_NOT_FOUND);
                      });
  return Json{{"ok", true}};
}

// Reads when no value is given and saves otherwise. A saved view that is absent or not an object
// is answered with the home view, without storing it.
Json StorageFeatures::storage_view(const std::optional<Json>& value) {
  auto db = connect();
  if (!value) {
    Json saved = db.scalar("SELECT value FROM storage_preferences WHERE key='view'").parse_json();
    if (saved.is_object()) return saved;
    return Json{{"mode", "home"}, {"source", ""}, {"folder", ""}, {"scope", "all"}};
  }
  const Json& v = *value;
  if (!v.is_object() || !validation::only_keys(v, {"mode", "scope", "folder", "source"}))
    throw InvalidValue("Invalid archive view");
  const Json& mode = validation::member(v, "mode");
  // The mode is required, whereas scope, folder and source are checked when present.
  if (mode != "home" && mode != "folders" && mode != "clips") throw InvalidValue("Invalid archive view");
  if (v.contains("scope") && v["scope"] != "all" && v["scope"] != "source" && v["scope"] != "folder")
    throw InvalidValue("Invalid search scope");
  // Called for its check alone: the text it returns is dropped and the view is stored as sent.
  if (v.contains("folder")) storage::clean_folder(v["folder"]);
  if (v.contains("source") && !validation::text(v["source"], 40)) throw InvalidValue("Invalid source");
  // The single row under 'view' is overwritten by each save.
  db.run("INSERT INTO storage_preferences(key, value) VALUES('view', ?) "
         "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
         dump_compact(v));
  return v;
}

}  // namespace reelwright
