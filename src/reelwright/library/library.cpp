// Folder summaries, folder labels, smart lists and clip notes.
#include "reelwright/library/library.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

#include "reelwright/base/clock.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/library/editor_export.hpp"
#include "reelwright/storage/folder_context.hpp"
#include "reelwright/store/clips.hpp"
#include "reelwright/store/filters.hpp"
#include "reelwright/store/lists.hpp"

namespace reelwright {

namespace {

using organisation::Scope;
using organisation::Table;
using organisation::Where;

constexpr std::size_t FOLDER_DESCRIPTION_MAX = 500;
constexpr std::size_t FOLDER_DETAIL_MAX = 160;
constexpr std::size_t RULE_TEXT_MAX = 500;
constexpr std::size_t NOTE_MAX = 2000;
// The latest time, in seconds, that a note may have on a clip whose metadata gives no numeric
// duration: one full day.
constexpr double DURATION_WITHOUT_METADATA = 86400;
// The same four names are used as keys of a shoot, of a label's details and of the finished
// summary. save_folder spells out its own list of accepted keys, so a new fact has to be added
// there as well.
constexpr const char* FACT_KEYS[] = {"client", "place", "shoot_date", "footage_type"};

// Every change of a clip row moves the revision of the folders it leaves and enters (once
// when they are the same folder), so a folder's summary is computed again only when one of
// its clips changed.
constexpr const char* FOLDER_REVISION_SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS folder_revisions (
  root TEXT,
  location TEXT,
  revision INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (root, location)
);
CREATE TRIGGER IF NOT EXISTS folder_revision_insert AFTER INSERT ON clips BEGIN
  INSERT INTO folder_revisions(root, location, revision) VALUES(new.root, new.location, 1)
    ON CONFLICT(root, location) DO UPDATE SET revision=revision+1;
END;
CREATE TRIGGER IF NOT EXISTS folder_revision_update AFTER UPDATE ON clips BEGIN
  INSERT INTO folder_revisions(root, location, revision) VALUES(old.root, old.location, 1)
    ON CONFLICT(root, location) DO UPDATE SET revision=revision+1;
  INSERT INTO folder_revisions(root, location, revision)
    SELECT new.root, new.location, 1 WHERE new.root IS NOT old.root OR new.location IS NOT old.location
    ON CONFLICT(root, location) DO UPDATE SET revision=revision+1;
END;
CREATE TRIGGER IF NOT EXISTS folder_revision_delete AFTER DELETE ON clips BEGIN
  INSERT INTO folder_revisions(root, location, revision) VALUES(old.root, old.location, 1)
    ON CONFLICT(root, location) DO UPDATE SET revision=revision+1;
END;
)SQL";

// Accepts null as the object, which lets summarise ask a folder without a label or shoot for its
// fields and get "" for each.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Expects an object, so summarise first replaces metadata of another kind with an empty one. 0
// stands for missing.
double number_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

// Splits at both kinds of slash and drops empty parts, so "C:\Media//A" gives "C:", "Media" and
// "A". The slash added to the end makes the loop store the last part as well.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::string part;
  for (char c : path + "/") {
    if (c == '/' || c == '\\') {
      if (!part.empty()) out.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return out;
}

bool valid_date(int year, int month, int day) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Has to come before the table lookup below, which would read outside DAYS for month 0 or 13.
  if (month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= DAYS[month - 1] + (month == 2 && leap ? 1 : 0);
}

// "YYYY-MM-DD" when the first ten characters form a valid calendar date.
std::optional<std::string> date_prefix(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // With only digits in these places, the std::stoi calls below cannot throw.
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  int year = std::stoi(std::string(text.substr(0, 4))), month = std::stoi(std::string(text.substr(5, 2))),
      day = std::stoi(std::string(text.substr(8, 2)));
  if (!valid_date(year, month, day)) return std::nullopt;
  return std::string(text.substr(0, 10));
}

// Every date written into the folder path, normalised to YYYY-MM-DD.
std::vector<std::string> path_dates(const std::string& subject) {
  // Takes dates of the years 2000 to 2099 with a hyphen, underscore or space between the parts.
  // The two digit guards keep it from cutting a date out of a longer number.
  static const text::Regex date_pattern("(?<!\\d)(20\\d{2}[-_ ]\\d{2}[-_ ]\\d{2})(?!\\d)");
  std::vector<std::string> out;
  size_t from = 0;
  while (from < subject.size()) {
    auto found = date_pattern.find(std::string_view(subject).substr(from));
    if (!found) break;
    // The positions found count from the cut, so the offset is added to get back to the whole
    // text.
    size_t begin = from + found->first, end = from + found->second;
    // A match at the cut would have had a digit before it in the whole text.
    if (begin == from && from > 0 && subject[from - 1] >= '0' && subject[from - 1] <= '9') {
      from += 1;
      continue;
    }
    std::string date = subject.substr(begin, end - begin);
    // date_prefix accepts hyphens only. "2024_03_09" becomes "2024-03-09", while "2024-13-01" fits
    // the pattern but is dropped because there is no month 13.
    for (char& c : date)
      if (c == '_' || c == ' ') c = '-';
    if (auto valid = date_prefix(date)) out.push_back(*valid);
    from = end;
  }
  return out;
}


// Changes ASCII letters only, so that codec spellings differing in case share one count.
std::string upper_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The folder's name when nothing better names it: the location, unless the location is a
// generic recording folder, in which case the folder above it speaks for it.
std::string folder_name_rule(const std::string& root, const std::string& location) {
  static const std::set<std::string> GENERIC = {"raw", "clip", "clips", "drone", "video", "videos", "footage"};
  // The comparison ignores case, so "RAW" is generic too, while a name such as "Interviews" is
  // returned at once.
  if (!GENERIC.count(text::casefold(location))) return location;
  std::vector<std::string> parts = components(root);
  std::string name;
  // The root may or may not already end in the location. Both "/media/Smith/raw" with "raw" and
  // "/media/Smith" with "raw" give "Smith". If nothing stands above, as with "/raw", the generic
  // name itself is returned.
  if (!parts.empty() && parts.back() == location) name = parts.size() >= 2 ? parts[parts.size() - 2] : "";
  else if (!parts.empty()) name = parts.back();
  return name.empty() ? location : name;
}

// Both members start as null, so a folder looked up without a label or shoot gets a usable empty
// entry.
struct FolderInputs {
  Json label;  // null when the folder has no label
  Json shoot;  // null when the folder belongs to no shoot
};

// Builds one folder's summary in layers: facts guessed from the path, then figures from a single
// pass over the clips, then the shoot record and the user's label laid over the guesses. It reads
// no database. folder_summaries calls it only for folders with at least one visible clip.
Json summarise(const std::string& root, const std::string& location, const std::vector<db::Row>& clips,
               const FolderInputs& inputs) {
  std::vector<std::string> root_parts = components(root);
  std::string client, place;
  // Stops one short of the end because the client is the part after the match:
  // "/Clients/Acme/2024" gives "Acme". If several parts match, the deepest one wins.
  for (size_t i = 0; i + 1 < root_parts.size(); ++i) {
    std::string folded = text::casefold(root_parts[i]);
    if (folded == "clients" || folded == "current clients" || folded == "past clients") client = root_parts[i + 1];
  }
  for (const auto& part : root_parts) {
    std::string folded = text::casefold(part);
    if (folded == "stock" || folded == "stock footage") place = location;
  }
  std::vector<std::string> dates = path_dates(root + "/" + location);
  // Has to be settled before the loop over the clips, which adds recording dates to the same list.
  const bool from_path = !dates.empty();

  std::map<std::string, std::int64_t> cameras, resolutions, rates, codecs;
  std::int64_t ready = 0;
  bool aerial = false, ground = false;
  Json rows = Json::array();
  for (const auto& clip : clips) {
    if (clip["status"].text() == "ready") ++ready;
    // Valid JSON may still be an array or a number, hence the second check. The AI record needs
    // none, because only text_of reads it.
    Json metadata = clip["metadata"].parse_json(Json::object());
    if (!metadata.is_object()) metadata = Json::object();
    Json ai = clip["ai"].parse_json(Json::object());
    std::string camera = clip["camera_override"].text();
    if (camera.empty()) camera = text_of(metadata, "camera");
    // Every clip adds one to each of the four technical counts, under "Unknown" if need be, so
    // each of them adds up to the number of clips.
    ++cameras[camera.empty() ? "Unknown" : camera];
    double width = number_of(metadata, "width"), height = number_of(metadata, "height");
    ++resolutions[width != 0 ? editor_export::short_number(width) + " × " + editor_export::short_number(height) : "Unknown"];
    double fps = number_of(metadata, "fps");
    ++rates[fps > 0 && std::isfinite(fps) ? editor_export::short_number(fps) + " fps" : "Unknown"];
    std::string codec = text_of(metadata, "codec");
    ++codecs[codec.empty() ? "Unknown" : upper_ascii(codec)];
    // Recording dates count only when the path holds no valid date, so a dated folder is not
    // widened into a range by what the cameras recorded.
    if (!from_path)
      if (auto date = date_prefix(text_of(metadata, "recorded_at"))) dates.push_back(*date);
    std::string shot = text_of(ai, "shot_type");
    aerial = aerial || shot == "aerial";
    ground = ground || shot == "ground";
    rows.push_back(Json{{"ai", clip["ai"].json()}, {"overrides", clip["overrides"].json()},
                        {"filename", clip["filename"].text()}});
  }

  std::string shoot_date;
  if (!dates.empty()) {
    // Text order is date order for YYYY-MM-DD, so comparing strings finds the range. Equal ends
    // give a single date, others a range such as "2024-03-09 – 2024-03-11".
    auto [earliest, latest] = std::minmax_element(dates.begin(), dates.end());
    shoot_date = *earliest == *latest ? *earliest : *earliest + " – " + *latest;
  }
  std::string footage_type = aerial && ground ? "Mixed" : aerial ? "Aerial" : ground ? "Ground" : "";

  Json facts = {{"client", client}, {"place", place}, {"shoot_date", shoot_date}, {"footage_type", footage_type}};
  // Names where each guessed value would come from. The loop below replaces an entry when a better
  // source has the value, or sets it to "Unknown" when there is no value.
  Json provenance = {{"client", "Folder path"},
                     {"place", "Stock folder name"},
                     {"shoot_date", from_path ? "Folder date" : "Embedded media date"},
                     {"footage_type", "AI shot classifications"}};
  // The label is const here, so "details" must exist: the const operator[] of the JSON library
  // does not add a missing key. folder_summaries sets it in every label it builds.
  Json details = inputs.label.is_object() ? inputs.label["details"] : Json::object();
  // For each fact a non-empty value of the shoot wins, then the user's details, then the guess. An
  // empty string in the details still counts as an entry: with "Acme" guessed from the path and ""
  // entered, the client is shown empty as "Your entry".
  for (const char* key : FACT_KEYS) {
    std::string confirmed = text_of(inputs.shoot, key);
    if (!confirmed.empty()) {
      facts[key] = confirmed;
      provenance[key] = "Confirmed shoot record";
    } else if (details.is_object() && details.contains(key) && details[key].is_string()) {
      facts[key] = details[key];
      provenance[key] = "Your entry";
    } else if (facts[key].get_ref<const std::string&>().empty()) {
      provenance[key] = "Unknown";
    }
  }

  auto counted = [](const std::map<std::string, std::int64_t>& counts) {
    Json out = Json::object();
    for (const auto& [value, count] : counts) out[value] = count;
    return out;
  };
  // Avoids naming the folder twice: "/m/Smith" with location "Smith" stays "/m/Smith", while "/m"
  // with "Smith" becomes "/m/Smith".
  std::string full_path = !root_parts.empty() && root_parts.back() == location ? root : root + "/" + location;
  std::string shoot_name = text_of(inputs.shoot, "name");
  std::string label_name = text_of(inputs.label, "name");
  // The label's name comes first, then the shoot's, then what the path suggests. folder_name_rule
  // is the last resort, used when all of these are empty.
  std::string name = !label_name.empty()   ? label_name
                     : !shoot_name.empty() ? shoot_name
                                           : folder_context::path_context(full_path).name;
  if (name.empty()) name = folder_name_rule(root, location);
  // Trimmed so that a description of blanks counts as none and the automatic one is used.
  std::string label_description(text::trim(text_of(inputs.label, "description")));
  std::string description = label_description;
  if (description.empty()) description = folder_context::content_summary(rows);
  if (description.empty()) description = PREPARING_DESCRIPTIONS;

  Json summary = Json::object();
  summary["root"] = root;
  summary["location"] = location;
  summary["count"] = static_cast<std::int64_t>(clips.size());
  summary["ready"] = ready;
  summary["shoot_id"] = text_of(inputs.shoot, "id");
  summary["shoot_name"] = shoot_name;
  for (const char* key : FACT_KEYS) summary[key] = facts[key];
  summary["provenance"] = provenance;
  summary["technical"] = Json{{"camera", counted(cameras)},
                              {"resolution", counted(resolutions)},
                              {"frame_rate", counted(rates)},
                              {"codec", counted(codecs)}};
  summary["name"] = name;
  summary["description"] = description;
  // Speaks of the description only: a folder named by the user still counts as automatic while its
  // label has no description.
  summary["automatic"] = label_description.empty();
  return summary;
}

std::string folder_text(const Json& root, const char* message) {
  if (!root.is_string()) throw InvalidValue(message);
  return root.get<std::string>();
}

}  // namespace

void LibraryFeatures::init_library() {
  auto db = connect();
  db.begin_immediate();
  db.exec_raw(FOLDER_REVISION_SCHEMA);
  // Folders get a revision row only when a clip in them changes, yet folder_summaries finds its
  // folders through these rows. Clips from before the triggers therefore need a starting row, and
  // OR IGNORE keeps revisions that have already moved on.
  if (!start_checks_current)
    db.run("INSERT OR IGNORE INTO folder_revisions(root, location, revision) "
           "SELECT DISTINCT root, location, 0 FROM clips");
}

// Clears only the key of the finished list, so the next call reads the tables again. The details
// kept per folder stay, and a folder whose revision and inputs are unchanged is not computed
// again.
void LibraryFeatures::drop_folder_summaries() {
  std::lock_guard guard(_folder_summary_lock);
  _summary_key.clear();
}

// Caches on two levels. If all revisions, labels and shoots read the same as last time, the
// finished list is returned; otherwise only folders whose revision moved are computed, or all of
// them after a change to a label or shoot. The lock is held throughout, so a second caller waits
// and then finds the finished result instead of repeating the work.
Json LibraryFeatures::folder_summaries() {
  std::lock_guard guard(_folder_summary_lock);
  struct Folder {
    std::string root, location;
    std::int64_t revision;
  };
  std::vector<Folder> folders;
  std::map<std::pair<std::string, std::string>, FolderInputs> inputs;
  std::map<std::pair<std::string, std::string>, std::vector<db::Row>> changed;
  std::string labels_text, shoots_text, key;
  {
    // The connection lives only in this block, and the summaries are computed after it has closed.
    // The collected rows are used beyond its life, so they must hold their own values.
    auto db = connect();
    Json revisions = Json::array();
    // The revisions are read before the clips. If a clip changes in between, its folder is stored
    // under the older revision and computed again on the next call. The fixed order also matters,
    // because the key is compared as text.
    for (const auto& row : db.query("SELECT root, location, revision FROM folder_revisions ORDER BY root, location")) {
      folders.push_back({row[0].text(), row[1].text(), row[2].integer()});
      revisions.push_back(Json::array({row[0].json(), row[1].json(), row[2].integer()}));
    }
    Json labels = Json::array();
    for (const auto& row : db.query("SELECT root, location, name, description, details FROM folder_labels "
                                    "ORDER BY root, location")) {
      Json label = {{"description", row["description"].text()},
                    {"details", row["details"].parse_json(Json::object())},
                    {"location", row["location"].text()},
                    {"name", row["name"].text()},
                    {"root", row["root"].text()}};
      inputs[{row["root"].text(), row["location"].text()}].label = label;
      labels.push_back(std::move(label));
    }
    Json shoots = Json::array();
    for (const auto& row : db.query("SELECT f.root, f.location, s.id, s.name, s.client, s.place, s.shoot_date, "
                                    "s.footage_type FROM shoot_folders f JOIN shoots s ON s.id=f.shoot_id "
                                    "ORDER BY f.root, f.location")) {
      Json shoot = {{"client", row["client"].text()},   {"footage_type", row["footage_type"].text()},
                    {"id", row["id"].text()},           {"location", row["location"].text()},
                    {"name", row["name"].text()},       {"place", row["place"].text()},
                    {"root", row["root"].text()},       {"shoot_date", row["shoot_date"].text()}};
      inputs[{row["root"].text(), row["location"].text()}].shoot = shoot;
      shoots.push_back(std::move(shoot));
    }
    labels_text = dump_compact(labels);
    shoots_text = dump_compact(shoots);
    const std::string inputs_text = labels_text + "\n" + shoots_text;
    key = dump_compact(revisions) + "\n" + inputs_text;
    // An empty key means that no list may be reused. A real key is never empty, since it contains
    // line breaks.
    if (!_summary_key.empty() && key == _summary_key) return _summaries;
    // Cleared before the work starts, so that an exception further down cannot leave the old key
    // standing beside half-renewed details.
    _summary_key.clear();

    auto read = db.prepare("SELECT root, location, filename, ai, overrides, metadata, camera_override, status "
                           "FROM clips WHERE root IS ? AND location IS ? AND archived=0");
    // A change of any label or shoot renews every folder; otherwise a folder is computed
    // again only when its revision moved.
    if (inputs_text != _details_inputs) {
      _folder_details.clear();
      _details_inputs = inputs_text;
    }
    for (const auto& folder : folders) {
      auto cached = _folder_details.find({folder.root, folder.location});
      if (cached != _folder_details.end() && cached->second.first == folder.revision) continue;
      read.reset();
      read.bind(1, folder.root).bind(2, folder.location);
      // Creates the entry even if the query finds no clip. Below, an empty entry means a folder
      // without visible clips, while a missing one means a folder that has not changed.
      auto& rows = changed[{folder.root, folder.location}];
      while (read.step()) rows.push_back(read.row());
    }
  }

  for (const auto& folder : folders) {
    auto it = changed.find({folder.root, folder.location});
    if (it == changed.end()) continue;
    // The revision row outlives the last visible clip, so such a folder is still listed in
    // folders. Removing its details is what takes it out of the result.
    if (it->second.empty()) {
      _folder_details.erase(it->first);
      continue;
    }
    _folder_details[it->first] = {folder.revision,
                                  summarise(folder.root, folder.location, it->second, inputs[it->first])};
  }
  // Walks the folders as read, so the result is sorted by root and location whichever of them were
  // just computed.
  Json out = Json::array();
  for (const auto& folder : folders)
    if (auto it = _folder_details.find({folder.root, folder.location}); it != _folder_details.end())
      out.push_back(it->second.second);
  _summaries = out;
  // Set last, when the list it vouches for is complete.
  _summary_key = key;
  return out;
}

// Checks all plain input before opening a connection. Details given as null keep what is stored,
// while an object replaces the stored details as a whole, dropping the keys it leaves out.
void LibraryFeatures::save_folder(const Json& root_value, const Json& location_value, const Json& name,
                                  const Json& description, const Json& details) {
  std::string clean_name = list_name(name);
  auto clean_description = validation::text(description, FOLDER_DESCRIPTION_MAX);
  if (!clean_description) throw InvalidValue(FOLDER_DESCRIPTION_TOO_LONG);
  if (!details.is_null()) {
    // Only an object gets as far as the key check, and the loop over its values runs only once the
    // keys are accepted.
    bool ok = details.is_object() && validation::only_keys(details, {"place", "client", "shoot_date", "footage_type"});
    if (ok)
      for (const auto& [key, value] : details.items()) ok = ok && validation::text(value, FOLDER_DETAIL_MAX).has_value();
    if (!ok) throw InvalidValue(INVALID_FOLDER_DETAILS);
  }
  std::string root = folder_text(root_value, FOLDER_NOT_FOUND);
  std::string location = folder_text(location_value, FOLDER_NOT_FOUND);
  std::string trimmed(text::trim(*clean_description));

  auto db = connect();
  // The scope picks the label row by the same root and location that the callback writes.
  organisation::track(db, "Edit folder description",
                      Scope{Table::folder_labels, Where("root=? AND location=?", root, location)},
                      [&](db::Connection& c) {
                        // A folder exists here only through its visible clips, so one whose clips
                        // are all archived is refused.
                        if (!c.one("SELECT 1 FROM clips WHERE root=? AND location=? AND archived=0", root, location))
                          throw NotFound(FOLDER_NOT_FOUND);
                        Json kept = details;
                        if (kept.is_null())
                          kept = c.scalar("SELECT details FROM folder_labels WHERE root=? AND location=?", root,
                                          location)
                                     .parse_json(Json::object());
                        // Covers both stored details of another JSON type and a details argument
                        // that was null with nothing usable stored.
                        if (!kept.is_object()) kept = Json::object();
                        // REPLACE writes the whole row anew, which is why details that are to be
                        // kept were read back first.
                        c.run("INSERT OR REPLACE INTO folder_labels(root, location, name, description, details) "
                              "VALUES(?, ?, ?, ?, ?)",
                              root, location, clean_name, trimmed, dump_compact(kept));
                      });
}

// Returns all seven keys whatever was given, so stored rules have one shape: text rules default to
// "", the favourite rule to false and the filters to an empty object. Unknown keys are refused,
// not dropped.
Json LibraryFeatures::validate_rules(const Json& rules) {
  if (!rules.is_object() ||
      !validation::only_keys(rules, {"kind", "root", "query", "status", "filters", "location", "favourite"}))
    throw InvalidValue(INVALID_SMART_RULES);
  Json out = Json::object();
  for (const char* key : {"query", "location", "root", "kind", "status"}) {
    const Json& value = validation::member(rules, key);
    if (value.is_null()) {
      out[key] = "";
      continue;
    }
    auto text = validation::text(value, RULE_TEXT_MAX);
    if (!text) throw InvalidValue(INVALID_SMART_RULES);
    out[key] = *text;
  }
  const Json& favourite = validation::member(rules, "favourite");
  if (!favourite.is_null() && !favourite.is_boolean()) throw InvalidValue(INVALID_FAVOURITE_RULE);
  // Null and false both give false. Other types have been refused above, so get<bool> is reached
  // for booleans only.
  out["favourite"] = favourite.is_boolean() && favourite.get<bool>();
  const Json& given_filters = validation::member(rules, "filters");
  out["filters"] = given_filters.is_null() ? Json::object() : filters::validate(given_filters);
  return out;
}

// Creates a list when list_id is empty and edits that list otherwise. Rules and name are prepared
// before the database is touched.
Json LibraryFeatures::save_smart(const Json& name, const Json& rules, const std::string& list_id) {
  Json clean_rules = validate_rules(rules);
  std::string clean = list_name(name);
  std::string key = list_name_key(clean);
  bool creating = list_id.empty();
  // A new id is made up front because the scope below has to name the row before it exists.
  std::string id = creating ? validation::new_id() : list_id;
  auto db = connect();
  organisation::track(db, creating ? "Create smart list" : "Edit smart list", Scope{Table::lists, Where("id=?", id)},
                      [&](db::Connection& c) {
                        // A manual list is recognised by its empty rules. It is refused here,
                        // since writing rules to it would turn it into a smart list.
                        if (!creating) {
                          auto list = c.one("SELECT rules FROM lists WHERE id=?", id);
                          if (!list) throw NotFound(LIST_NOT_FOUND);
                          if ((*list)["rules"].text().empty()) throw InvalidValue(MANUAL_LIST_NOT_SMART);
                        }
                        // Names are compared by their key, not as typed. Leaving out the list's
                        // own id lets an edit keep its name; a new id matches no row, so creating
                        // checks against every list.
                        if (c.one("SELECT 1 FROM lists WHERE name_key=? AND id<>?", key, id))
                          throw InvalidValue("A list with this name already exists");
                        if (creating)
                          c.run("INSERT INTO lists(id, name, name_key, created, rules) VALUES(?, ?, ?, ?, ?)", id,
                                clean, key, now_seconds(), dump_compact(clean_rules));
                        else
                          c.run("UPDATE lists SET name=?, name_key=?, rules=? WHERE id=?", clean, key,
                                dump_compact(clean_rules), id);
                      });
  return Json{{"id", id}, {"name", clean}};
}

Json LibraryFeatures::notes(const std::string& clip_id) {
  auto db = connect();
  if (!db.one("SELECT 1 FROM clips WHERE id=? AND archived=0", clip_id)) throw NotFound(CLIP_NOT_FOUND);
  Json out = Json::array();
  // The first sort term is 0 for notes without a time, so these come before the timed ones. Notes
  // at null, 3.5 and 12 seconds are returned in that order, and the id settles equal times.
  for (const auto& row : db.query("SELECT id, clip_id, seconds, text, created FROM notes WHERE clip_id=? "
                                  "ORDER BY seconds IS NOT NULL, seconds, id",
                                  clip_id))
    out.push_back(Json{{"id", row["id"].text()},
                       {"clip_id", row["clip_id"].text()},
                       {"seconds", row["seconds"].json()},
                       {"text", row["text"].text()},
                       {"created", row["created"].json()}});
  return out;
}

Json LibraryFeatures::add_note(const std::string& clip_id, const Json& note_text, const Json& seconds) {
  // Input that is no string becomes "" and is refused by the same test as blank text. The length
  // limit applies after trimming.
  std::string trimmed = note_text.is_string() ? std::string(text::trim(note_text.get<std::string>())) : "";
  if (trimmed.empty() || validation::length(trimmed) > NOTE_MAX) throw InvalidValue(INVALID_NOTE_TEXT);
  std::string id = validation::new_id();
  auto db = connect();
  organisation::track(db, "Add clip note", Scope{Table::notes, Where("id=?", id)}, [&](db::Connection& c) {
    auto clip = c.one("SELECT metadata FROM clips WHERE id=? AND archived=0", clip_id);
    if (!clip) throw NotFound(CLIP_NOT_FOUND);
    // Stays null when no time is given, which stores a note on the clip as a whole.
    db::Value at;
    if (!seconds.is_null()) {
      Json metadata = (*clip)["metadata"].parse_json(Json::object());
      double limit = metadata.is_object() && metadata.contains("duration") && metadata["duration"].is_number()
                         ? metadata["duration"].get<double>()
                         : DURATION_WITHOUT_METADATA;
      // The type is tested first, so that the later reads are valid. NaN needs the finite test
      // because it would pass both comparisons. Both ends are allowed: with a duration of 12.5, a
      // note at 0 or 12.5 is accepted and one at 12.6 is refused.
      if (!seconds.is_number() || !std::isfinite(seconds.get<double>()) || seconds.get<double>() < 0 ||
          seconds.get<double>() > limit)
        throw InvalidValue(INVALID_NOTE_TIME);
      at = seconds.get<double>();
    }
    c.run("INSERT INTO notes(id, clip_id, seconds, text, created) VALUES(?, ?, ?, ?, ?)", id, clip_id, at, trimmed,
          now_seconds());
  });
  return Json{{"id", id}};
}

void LibraryFeatures::delete_note(const std::string& clip_id, const std::string& note_id) {
  auto db = connect();
  organisation::track(db, "Delete clip note", Scope{Table::notes, Where("id=?", note_id)}, [&](db::Connection& c) {
    // The clip id is part of the condition, so a note id paired with the wrong clip deletes
    // nothing and is reported as not found.
    c.run("DELETE FROM notes WHERE id=? AND clip_id=?", note_id, clip_id);
    // Has to follow the delete directly, because the count belongs to the latest change made on
    // the connection.
    if (c.changes() == 0) throw NotFound(NOTE_NOT_FOUND);
  });
}

}  // namespace reelwright
