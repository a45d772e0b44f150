// Folder LUT rules: their table, resolving the effective LUT of clips, the folder view and
// its journalled rule changes, the comparison image, grading cached previews, and moving the
// rules when storage merges or rebases a source.
#include "reelwright/library/folder_luts.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "reelwright/base/clock.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/storage/photos.hpp"

namespace reelwright {

namespace fs = std::filesystem;

namespace {

using organisation::Scope;
using organisation::Table;
using organisation::Where;

// A macro rather than a constant, because the schema is joined from adjacent string literals at
// compile time.
#define BUMP "UPDATE catalogue_revision SET value = value + 1 WHERE id = 1;"
// A rule change moves the catalogue revision, so views that watch it read clips again.
constexpr const char* FOLDER_LUT_SCHEMA =
    "CREATE TABLE IF NOT EXISTS folder_luts ("
    "  source_id TEXT NOT NULL REFERENCES storage_sources(id) ON DELETE CASCADE,"
    "  folder TEXT NOT NULL,"
    "  lut TEXT NOT NULL,"
    "  recursive INTEGER NOT NULL DEFAULT 1,"
    "  updated REAL NOT NULL,"
    "  PRIMARY KEY (source_id, folder));"
    "CREATE TRIGGER IF NOT EXISTS folder_lut_insert AFTER INSERT ON folder_luts BEGIN " BUMP " END;"
    "CREATE TRIGGER IF NOT EXISTS folder_lut_update AFTER UPDATE ON folder_luts BEGIN " BUMP " END;"
    "CREATE TRIGGER IF NOT EXISTS folder_lut_delete AFTER DELETE ON folder_luts BEGIN " BUMP " END;";
#undef BUMP

constexpr const char* CHOOSE_LIBRARY_FOLDER = "Choose a folder from your library";
constexpr const char* CHOOSE_RECURSION = "Choose whether to include subfolders";
constexpr const char* NO_VIDEO_CLIPS = "This folder has no video clips in your library";
constexpr const char* NOT_RENDERED = "The preview could not be rendered";
// Limits the JPEG bytes before encoding. At the limit, base64 yields 4 * ((2000000 + 2) / 3) =
// 2666668 characters.
constexpr std::size_t SAMPLE_MAX = 2000000;

// A value that is not a string reads as empty, so callers need no type check of their own.
std::string text_of(const Json& record, std::string_view key) {
  const Json& v = validation::member(record, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Accepts both forms in which the manual flag occurs here: an integer as read from the table, and
// the boolean that apply_folder_luts writes. Null and strings count as false.
bool truthy(const Json& v) {
  return (v.is_boolean() && v.get<bool>()) || (v.is_number() && v.get<double>() != 0);
}

// Drive-letter paths and shares are matched without regard to case; everything else exactly.
bool folded_mount(std::string_view mount) {
  // The rfind from position 0 is a prefix test. "D:/" and "\\server\share" are folded mounts,
  // while "/mnt/d" and an empty mount are not.
  return (mount.size() >= 2 && std::isalpha(static_cast<unsigned char>(mount[0])) && mount[1] == ':') ||
         mount.rfind("\\\\", 0) == 0;
}

// The key of a folder that is already known to be well formed (a stored parent or rule).
std::string key_of(std::string_view folder, std::string_view mount) {
  std::string out;
  std::size_t i = 0;
  // Empty segments are dropped, so "A//B/" gives "A/B" and an empty folder stays empty. The loop
  // also runs with i equal to the size, where it finds an empty last segment and stops.
  while (i <= folder.size()) {
    std::size_t j = folder.find('/', i);
    if (j == std::string_view::npos) j = folder.size();
    if (j > i) {
      if (!out.empty()) out.push_back('/');
      out.append(folder.substr(i, j - i));
    }
    i = j + 1;
  }
  return folded_mount(mount) ? text::casefold(out) : out;
}

// The folder of a volume-relative file path: "" at the top.
std::string parent_of(const std::string& relative_path) {
  // "a/b/c.mov" gives "a/b", and "c.mov" gives the empty string that stands for the top of the
  // volume.
  auto slash = relative_path.rfind('/');
  return slash == std::string::npos ? std::string() : relative_path.substr(0, slash);
}

// A row of folder_luts held in memory. The folder is already a key, so it can be passed to
// contains without keying it again.
struct Rule {
  std::string folder, lut;
  bool recursive = true;
};

Json rule_json(const db::Row& row) {
  return Json{{"source_id", row["source_id"].text()},
              {"folder", row["folder"].text()},
              {"lut", row["lut"].text()},
              {"recursive", row["recursive"].integer() != 0},
              {"updated", row["updated"].real()}};
}

std::string base64(std::string_view bytes) {
  // Base64 turns each started group of three bytes into four characters, so 4 bytes need 4 * ((4 +
  // 2) / 3) = 8. EVP_EncodeBlock also writes a terminating NUL after them, which lands on the
  // string's own terminator and is not counted in the length it returns.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Without an object that has a text path there is no mount, and the merge then skips rebasing. An
// empty root is read as "/".
std::optional<storage::Mount> mount_of(const Json& value) {
  if (!value.is_object() || !validation::member(value, "path").is_string()) return std::nullopt;
  std::string root = text_of(value, "root");
  return storage::Mount(value["path"].get<std::string>(), root.empty() ? "/" : root);
}

}  // namespace

namespace folder_luts {

// For a folder that comes from a caller: it goes through clean_folder before it is keyed. Rules
// are looked up by exact equality of this key, so a rule must be stored and searched under the
// same mount.
std::string folder_key(const Json& folder, const std::string& mount) {
  return key_of(storage::clean_folder(folder), mount);
}

// Both folders must be keys made for the same mount, since the comparison is byte for byte.
bool contains(const std::string& folder, const std::string& parent, bool recursive) {
  if (folder == parent) return true;
  if (!recursive) return false;
  // The slash test stops a rule from reaching siblings that share a prefix. With the parent
  // "shoot/day1", character 10 of "shoot/day10" is "0", so it is outside, while "shoot/day1/a" has
  // "/" there and is inside. An empty parent covers the whole source.
  return parent.empty() ||
         (folder.size() > parent.size() && folder.compare(0, parent.size(), parent) == 0 && folder[parent.size()] == '/');
}

// Moves the rules first and then rewrites the journal, on the caller's connection and without
// starting or committing a transaction. The two ids may be equal, which means that one source
// changed its mount.
void merge_folder_luts(db::Connection& db, const std::string& old_id, const std::string& target_id,
                       const std::optional<storage::Mount>& old_mount, const std::optional<storage::Mount>& new_mount) {
  if (!db.table_exists("folder_luts")) return;
  bool rebase = old_mount && new_mount && (old_mount->path != new_mount->path || old_mount->root != new_mount->root);
  // Keys follow the mount the rules end up on, because that mount decides about case folding. With
  // neither mount known, nothing is folded.
  std::string key_mount = new_mount ? new_mount->path : old_mount ? old_mount->path : std::string();
  // Where a folder of the old mount is on the new one; unchanged when the new one does not
  // reach it (folders are relative to the volume, which a drive keeps wherever it is mounted).
  auto rebased = [&](const std::string& folder) {
    std::string out = folder;
    if (rebase) {
      if (auto full = storage::path_on_mount(folder, *old_mount)) {
        try {
          out = storage::volume_relative(*full, *new_mount);
        } catch (const InvalidValue&) {
        }
      }
    }
    return key_of(out, key_mount);
  };

  // Two folders can end up under one key, such as "A" and "a" on a folded mount. Reading in rowid
  // order lets the rule with the lower rowid keep the key.
  auto rules = db.query("SELECT folder, lut, recursive, updated FROM folder_luts WHERE source_id=? ORDER BY rowid", old_id);
  // When a source is rebased onto itself, its old rows must go first. Otherwise the lookup below
  // would take them for rules of the target and block the moved ones.
  if (old_id == target_id) db.run("DELETE FROM folder_luts WHERE source_id=?", old_id);
  // Holds the old folders whose rule was dropped. Their journal entries are left alone below,
  // since pointing them at the new key would let an undo change the rule that won.
  std::set<std::string> blocked;
  for (const auto& rule : rules) {
    std::string folder = rule["folder"].text(), moved = rebased(folder);
    if (db.one("SELECT 1 FROM folder_luts WHERE source_id=? AND folder=?", target_id, moved)) {
      blocked.insert(folder);  // the target's own rule wins
      continue;
    }
    db.run("INSERT INTO folder_luts(source_id, folder, lut, recursive, updated) VALUES(?, ?, ?, ?, ?)", target_id, moved,
           rule["lut"].text(), rule["recursive"].integer(), rule["updated"].real());
  }
  if (old_id != target_id) db.run("DELETE FROM folder_luts WHERE source_id=?", old_id);

  // Undo of earlier rule changes then acts on the rules where they are now.
  for (const auto& entry : db.query("SELECT id, changes FROM history WHERE changes LIKE '%folder_luts%'")) {
    Json changes = entry["changes"].parse_json();
    if (!changes.is_array()) continue;
    bool changed = false;
    for (Json& change : changes) {
      if (!change.is_object() || text_of(change, "table") != "folder_luts") continue;
      Json& key = change["key"];
      if (!key.is_object() || text_of(key, "source_id") != old_id || !validation::member(key, "folder").is_string())
        continue;
      std::string folder = key["folder"].get<std::string>();
      if (blocked.count(folder)) continue;
      std::string moved = rebased(folder);
      if (old_id == target_id && moved == folder) continue;
      // The key and both row images must move together, or an undo would look for one row and
      // write another. An image that is null, as when no row existed on that side, is skipped.
      for (Json* row : {&key, &change["before"], &change["after"]}) {
        if (!row->is_object()) continue;
        (*row)["source_id"] = target_id;
        (*row)["folder"] = moved;
      }
      changed = true;
    }
    if (changed) db.run("UPDATE history SET changes=? WHERE id=?", dump_compact(changes), entry["id"].integer());
  }
}

}  // namespace folder_luts

void FolderLutFeatures::init_folder_luts(db::Connection& db) {
  db.exec_raw(FOLDER_LUT_SCHEMA);
  // SQLite has no conditional form for adding a column, so the table is inspected first. This also
  // keeps the update below to the one run that adds the column.
  if (!db.one("SELECT 1 FROM pragma_table_info('clips') WHERE name='preview_lut_manual'")) {
    db.run("ALTER TABLE clips ADD COLUMN preview_lut_manual INTEGER NOT NULL DEFAULT 0");
    // A LUT chosen before the column existed was a manual choice.
    db.run("UPDATE clips SET preview_lut_manual=1 WHERE preview_lut<>''");
  }
}

bool FolderLutFeatures::_is_photo_clip(const Json& clip) {
  return text_of(clip, "media_type") == "photo" || is_photo(text_of(clip, "path"));
}

// Works in two passes: the first normalises the LUT fields of the records and collects the clips a
// rule may reach, the second looks up where those clips are and applies the deepest rule that
// covers them. Early returns after the first pass still give normalised records. With links as an
// object, each clip's source and relative path come from there instead of storage_files.
Json FolderLutFeatures::apply_folder_luts(Json clips, const Json& links) {
  if (!clips.is_array()) return clips;
  std::vector<std::size_t> open;  // clips without a manual choice that rules may reach
  for (std::size_t i = 0; i < clips.size(); ++i) {
    Json& clip = clips[i];
    if (!clip.is_object()) continue;
    // A record resolved before keeps its own choice apart from the effective one.
    std::string own = text_of(clip, clip.contains("preview_lut_override") ? "preview_lut_override" : "preview_lut");
    // An empty LUT with the manual flag set is a choice too: it means no LUT, and it keeps folder
    // rules away from the clip.
    bool manual = !own.empty() || truthy(validation::member(clip, "preview_lut_manual"));
    clip["preview_lut"] = own;
    clip["preview_lut_override"] = own;
    clip["preview_lut_manual"] = manual;
    clip["preview_lut_source"] = manual ? "clip" : "";
    clip["preview_lut_folder"] = "";
    // Photos get no folder LUT. The id has to be text because it is the key for finding the clip's
    // link.
    if (!manual && !_is_photo_clip(clip) && validation::member(clip, "id").is_string()) open.push_back(i);
  }
  if (open.empty()) return clips;

  auto db = connect();
  std::unordered_map<std::string, std::pair<std::string, std::string>> link;  // clip -> (source, relative path)
  if (links.is_object()) {
    for (std::size_t i : open) {
      const Json& record = validation::member(links, clips[i]["id"].get<std::string>());
      if (record.is_object()) link[clips[i]["id"]] = {text_of(record, "source_id"), text_of(record, "relative_path")};
    }
  } else {
    if (!db.one("SELECT 1 FROM folder_luts LIMIT 1")) return clips;
    // The ids travel as one JSON parameter, so the statement stays the same for a list of any
    // length.
    Json ids = Json::array();
    for (std::size_t i : open) ids.push_back(clips[i]["id"]);
    for (const auto& row : db.query("SELECT f.clip_id, f.source_id, f.relative_path FROM json_each(?) j "
                                    "JOIN storage_files f ON f.clip_id=j.value",
                                    dump_compact(ids)))
      link[row["clip_id"].text()] = {row["source_id"].text(), row["relative_path"].text()};
  }
  if (link.empty()) return clips;
  // Only rules on the clips' folders or above them can cover them: those folders, keyed both
  // as they are and case-folded (the source's mount decides which applies), are looked up by
  // the table's key instead of reading every rule of the sources.
  std::set<std::pair<std::string, std::string>> wanted;
  for (const auto& [clip, where] : link) {
    std::string parent = parent_of(where.second);
    // The mount is not known yet, so both spellings are collected; the "\\" argument merely forces
    // folding. A clip at "Shoot/Day1/a.mov" asks for "", "Shoot" and "Shoot/Day1", and also for
    // "shoot" and "shoot/day1". The set removes duplicates between clips.
    for (const std::string& folder : {key_of(parent, ""), key_of(parent, "\\\\")}) {
      wanted.emplace(where.first, "");
      for (std::size_t at = folder.find('/'); at != std::string::npos; at = folder.find('/', at + 1))
        wanted.emplace(where.first, folder.substr(0, at));
      wanted.emplace(where.first, folder);
    }
  }
  Json keys = Json::array();
  for (const auto& [source, folder] : wanted) keys.push_back(Json::array({source, folder}));

  // Longest folder first: the deepest covering rule wins.
  std::map<std::string, std::pair<std::string, std::vector<Rule>>> rules;  // source -> (mount, rules)
  // Folders that cover the same clip are prefixes of one another, so for any clip the longer key
  // is the deeper folder. The order within each source's list depends on this sort.
  for (const auto& row : db.query("SELECT r.source_id, r.folder, r.lut, r.recursive, s.mount FROM json_each(?) j "
                                  "JOIN folder_luts r ON r.source_id=j.value->>0 AND r.folder=j.value->>1 "
                                  "JOIN storage_sources s ON s.id=r.source_id "
                                  "ORDER BY length(r.folder) DESC, r.folder",
                                  dump_compact(keys))) {
    auto& entry = rules[row["source_id"].text()];
    entry.first = row["mount"].text();
    entry.second.push_back({row["folder"].text(), row["lut"].text(), row["recursive"].integer() != 0});
  }
  if (rules.empty()) return clips;
  for (std::size_t i : open) {
    auto where = link.find(clips[i]["id"].get<std::string>());
    if (where == link.end()) continue;
    auto source = rules.find(where->second.first);
    if (source == rules.end()) continue;
    // The folder is keyed again with the real mount, which discards rules fetched under the wrong
    // spelling. On "/mnt/a" a rule for "shoot" does not cover a clip in "Shoot".
    std::string folder = key_of(parent_of(where->second.second), source->second.first);
    for (const Rule& rule : source->second.second) {
      // A rule without subfolders is passed over for deeper clips, and the search goes on upwards.
      // With "a/b" not recursive and "a" recursive, a clip in "a/b" gets the rule of "a/b", but
      // one in "a/b/c" gets the rule of "a".
      if (!folder_luts::contains(folder, rule.folder, rule.recursive)) continue;
      clips[i]["preview_lut"] = rule.lut;
      clips[i]["preview_lut_source"] = "folder";
      clips[i]["preview_lut_folder"] = rule.folder;
      break;
    }
  }
  return clips;
}

// One record takes the same path as a list, so both give the same effective LUT.
Json FolderLutFeatures::resolve_preview_lut(Json clip) { return apply_folder_luts(Json::array({std::move(clip)}))[0]; }

// Checks the request, keys the folder for the source's mount and loads the video clips it covers.
// An empty folder stands for the whole source and is accepted even without clips.
FolderLutFeatures::FolderScope FolderLutFeatures::_folder_lut_scope(db::Connection& db, const Json& source_id,
                                                                    const Json& folder, const Json& recursive) {
  if (!validation::hex_id(source_id, validation::ID_LENGTH)) throw InvalidValue(CHOOSE_LIBRARY_FOLDER);
  if (!recursive.is_boolean()) throw InvalidValue(CHOOSE_RECURSION);
  FolderScope scope;
  scope.source_id = source_id.get<std::string>();
  scope.recursive = recursive.get<bool>();
  auto source = db.one("SELECT name, mount FROM storage_sources WHERE id=?", scope.source_id);
  if (!source) throw NotFound(FOLDER_LUT_SOURCE_GONE);
  scope.source_name = (*source)["name"].text();
  scope.mount = (*source)["mount"].text();
  scope.folder = folder_luts::folder_key(folder, scope.mount);

  auto read = [&](bool deep) {
    Json out = Json::array();
    std::string sql =
        "SELECT c.id, c.filename, c.path, c.fingerprint, c.preview_lut, c.preview_lut_manual, c.frame_times, f.parent "
        "FROM storage_files f JOIN clips c ON c.id=f.clip_id WHERE f.source_id=?1 AND c.archived=0";
    // Exact keys narrow the rows in SQL (a range on the folder index); folded ones are
    // matched below only.
    bool exact = !folded_mount(scope.mount);
    // "0" is the character after "/", so the range from "a/" up to but excluding "a0" holds
    // exactly the paths below "a". It leaves out neighbours such as "a-b" and "a0".
    if (exact && !scope.folder.empty())
      sql += deep ? " AND (f.parent=?2 OR (f.parent>=?2 || '/' AND f.parent<?2 || '0'))" : " AND f.parent=?2";
    sql += " ORDER BY c.id";
    auto statement = db.prepare(sql);
    statement.bind(1, scope.source_id);
    // This condition must match the one that adds ?2 to the statement, since SQLite refuses to
    // bind a parameter the statement does not have.
    if (exact && !scope.folder.empty()) statement.bind(2, scope.folder);
    while (statement.step()) {
      db::Row row = statement.row();
      if (is_photo(row["path"].text())) continue;
      // This test decides for every mount. It is what limits folded mounts and a non-recursive
      // request at the top, neither of which is narrowed in SQL.
      if (!folder_luts::contains(key_of(row["parent"].text(), scope.mount), scope.folder, deep)) continue;
      Json clip = Json::object();
      for (const char* column : {"id", "filename", "path", "fingerprint", "preview_lut", "parent"})
        clip[column] = row[column].text();
      // Kept as an integer, because folder_view reads it as one.
      clip["preview_lut_manual"] = row["preview_lut_manual"].integer();
      Json times = row["frame_times"].parse_json(Json::array());
      clip["frame_times"] = times.is_array() ? times : Json::array();
      out.push_back(std::move(clip));
    }
    return out;
  };
  scope.clips = read(scope.recursive);
  // A rule only on the folder itself may find no clips directly in it; a folder without any
  // video below it is not one of the library's folders for this purpose.
  if (!scope.folder.empty() && scope.clips.empty() && (scope.recursive || read(true).empty()))
    throw InvalidValue(NO_VIDEO_CLIPS);
  return scope;
}

// Sorts the scope's clips into three groups that do not overlap: those with their own choice,
// those under a deeper rule, and the rest, which a rule on this folder affects.
Json FolderLutFeatures::folder_view(db::Connection& db, const FolderScope& scope) {
  Json rule = nullptr;
  std::vector<Rule> nested;
  // Rules above the folder are left out, so a null rule says just that this folder has none of its
  // own.
  for (const auto& row : db.query("SELECT source_id, folder, lut, recursive, updated FROM folder_luts WHERE source_id=?",
                                  scope.source_id)) {
    std::string folder = row["folder"].text();
    if (folder == scope.folder)
      rule = rule_json(row);
    else if (folder_luts::contains(folder, scope.folder))
      nested.push_back({folder, row["lut"].text(), row["recursive"].integer() != 0});
  }
  std::int64_t overrides = 0, deeper = 0;
  std::string sample;
  for (const Json& clip : scope.clips) {
    // The clip's own choice is tested first, so a clip that also lies under a nested rule is
    // counted once, as an override.
    if (!clip["preview_lut"].get<std::string>().empty() || clip["preview_lut_manual"].get<std::int64_t>() != 0) {
      ++overrides;
    } else {
      std::string folder = key_of(clip["parent"].get<std::string>(), scope.mount);
      for (const Rule& r : nested)
        if (folder_luts::contains(folder, r.folder, r.recursive)) {
          ++deeper;
          break;
        }
    }
    // The first clip in id order with a cached frame becomes the sample, and the text stays empty
    // when there is none. The error code form turns a failed file check into "no frame" instead of
    // an exception.
    if (sample.empty() && !clip["frame_times"].empty()) {
      std::error_code ec;
      if (fs::is_regular_file(cache(clip) / "frame-2.jpg", ec)) sample = clip["id"].get<std::string>();
    }
  }
  auto count = static_cast<std::int64_t>(scope.clips.size());
  // For a top-level folder rfind returns npos, and npos + 1 wraps to 0, so the whole key is the
  // name. "a/b" gives "b".
  std::string name = scope.folder.empty() ? scope.source_name : scope.folder.substr(scope.folder.rfind('/') + 1);
  // With 10 clips, 2 overrides and 3 under nested rules, affected is 5.
  return Json{{"source", scope.source_id}, {"folder", scope.folder}, {"name", name},
              {"count", count},            {"affected", count - overrides - deeper},
              {"overrides", overrides},    {"nested", deeper},
              {"rule", rule},              {"sample", sample},
              {"luts", luts()}};
}

// Describes a possible rule without storing anything, so any folder and recursion setting can be
// asked about before it is applied.
Json FolderLutFeatures::folder_lut_info(const Json& source_id, const Json& folder, const Json& recursive) {
  auto db = connect();
  FolderScope scope = _folder_lut_scope(db, source_id, folder, recursive);
  return folder_view(db, scope);
}

// An empty LUT removes the folder's rule; any other value creates or replaces it. The change is
// journalled, and the returned view is read after the commit.
Json FolderLutFeatures::set_folder_lut(const Json& source_id, const Json& folder, const Json& lut, const Json& recursive) {
  if (!lut.is_string()) throw InvalidValue(CHOOSE_PREVIEW_LUT);
  std::string id = lut.get<std::string>();
  // The returned path is not used here. The call is made so that an id lut_path rejects ends the
  // request before the lock is taken.
  if (!id.empty()) lut_path(id);

  std::lock_guard guard(lock);
  idle_for_metadata();
  // The journal's scope is keyed like the rule: check the source and key the folder first.
  std::string source, key;
  {
    auto db = connect();
    if (!validation::hex_id(source_id, validation::ID_LENGTH)) throw InvalidValue(CHOOSE_LIBRARY_FOLDER);
    if (!recursive.is_boolean()) throw InvalidValue(CHOOSE_RECURSION);
    auto row = db.one("SELECT mount FROM storage_sources WHERE id=?", source_id.get<std::string>());
    if (!row) throw NotFound(FOLDER_LUT_SOURCE_GONE);
    source = source_id.get<std::string>();
    key = folder_luts::folder_key(folder, (*row)["mount"].text());
  }
  bool deep = recursive.get<bool>();
  auto db = connect();
  // The scope names the single row that the callback may write. A change to any other row in it
  // would escape the journal.
  auto history_id = organisation::track(
      db, id.empty() ? "Remove folder preview LUT" : "Apply folder preview LUT",
      Scope{Table::folder_luts, Where("source_id=? AND folder=?", source, key)}, [&](db::Connection& c) {
        // The result is dropped; the call matters for its exceptions, which stop the change when
        // the source is gone or the folder has no videos.
        _folder_lut_scope(c, source_id, folder, recursive);
        auto before = c.one("SELECT lut, recursive FROM folder_luts WHERE source_id=? AND folder=?", source, key);
        if (id.empty()) {
          c.run("DELETE FROM folder_luts WHERE source_id=? AND folder=?", source, key);
        } else if (!before || (*before)["lut"].text() != id || ((*before)["recursive"].integer() != 0) != deep) {
          // Reached only when the LUT or the recursion differs, so repeating a request neither
          // moves the catalogue revision nor touches the updated time. The upsert changes an
          // existing row in place and keeps its rowid, which sets the order in merge_folder_luts.
          c.run("INSERT INTO folder_luts(source_id, folder, lut, recursive, updated) VALUES(?, ?, ?, ?, ?) "
                "ON CONFLICT(source_id, folder) DO UPDATE SET lut=excluded.lut, recursive=excluded.recursive, "
                "updated=excluded.updated",
                source, key, id, deep ? 1 : 0, now_seconds());
        }
      });
  // Must come before the view is built, because folder_lut_info opens its own connection and would
  // not see uncommitted rows.
  db.commit();
  Json view = folder_lut_info(source_id, folder, recursive);
  view["history_id"] = history_id ? Json(*history_id) : Json(nullptr);
  return view;
}

// Grades one cached frame for comparison and returns it inline, so the graded image is not saved
// by this method. An empty LUT is refused here, although set_folder_lut takes it as a removal.
Json FolderLutFeatures::folder_lut_sample(const std::string& clip_id, const Json& lut) {
  if (!lut.is_string() || lut.get_ref<const std::string&>().empty()) throw InvalidValue(CHOOSE_PREVIEW_LUT);
  Json clip = this->clip(clip_id);
  if (_is_photo_clip(clip)) throw InvalidValue("Folder LUTs are for video previews");
  fs::path cube = lut_path(lut.get<std::string>());
  fs::path frame = cache(clip) / "frame-2.jpg";
  std::error_code ec;
  if (!fs::is_regular_file(frame, ec)) throw InvalidValue("A sampled frame is not available yet");
  std::string jpeg = media::lut_still(frame, cube, media::Seconds(20));
  // A JPEG starts with the bytes FF D8. The length test comes before the indexing, and the casts
  // are needed because a plain char may be signed and would not equal 0xFF.
  if (jpeg.size() > SAMPLE_MAX || jpeg.size() < 2 || static_cast<unsigned char>(jpeg[0]) != 0xFF ||
      static_cast<unsigned char>(jpeg[1]) != 0xD8)
    throw RuntimeFailure(NOT_RENDERED);
  return Json{{"before", "/media/" + clip_id + "/frame-2.jpg"}, {"after", "data:image/jpeg;base64," + base64(jpeg)}};
}

void FolderLutFeatures::render_cached_lut_preview(const Json& given, const fs::path& target,
                                                  const std::string& base_name) {
  // The presence of preview_lut_source shows that apply_folder_luts has already handled the
  // record, which saves a second lookup.
  Json clip = given.contains("preview_lut_source") ? given : resolve_preview_lut(given);
  std::string lut = text_of(clip, "preview_lut");
  std::error_code ec;
  // An existing target is taken as finished whatever LUT made it, so callers need a different
  // target for each LUT.
  if (lut.empty() || fs::exists(target, ec)) return;
  // The whole name must match, which also keeps separators out of it: "preview-moment-42.mp4"
  // passes and "../preview.mp4" does not.
  static const text::Regex base_names("preview(?:-moment-[0-9]{1,10})?\\.mp4");
  if (!base_names.full_match(base_name)) throw InvalidValue("Choose a saved playback preview");
  fs::path base = preview_file(clip, base_name);
  // A missing or empty base ends the call quietly, without a target. When file_size fails it
  // returns the largest value rather than 0, so the error code is tested after it.
  if (!fs::is_regular_file(base, ec) || fs::file_size(base, ec) == 0 || ec) return;
  fs::path cube = lut_path(lut);
  if (base_name == "preview.mp4") {
    // The ungraded preview has its picture as stream 0.
    fs::path made = media::make_preview(base, target.parent_path(), Json{{"stream", 0}}, cube);
    // make_preview gets a directory and returns the file it made, so the result is renamed when
    // that is not the target.
    if (made != target) fs::rename(made, target);
  } else {
    media::grade_preview(base, target, cube, media::Seconds(90));
  }
}

// Turns the JSON mounts into optional ones for the free function, which does the work.
void FolderLutFeatures::merge_folder_luts(db::Connection& db, const std::string& old_id, const std::string& target_id,
                                          const Json& old_mount, const Json& new_mount) {
  folder_luts::merge_folder_luts(db, old_id, target_id, mount_of(old_mount), mount_of(new_mount));
}

}  // namespace reelwright
