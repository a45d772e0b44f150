/*
 * Turns a JSON object of footage filters into SQL conditions on the clips table, and lists the
 * values that several of those filters can take. Input goes through validate, which rejects or
 * normalises it, then clauses adds one condition per rule together with its bound values, and
 * Clauses::where joins the conditions into text. Conditions and params grow in step, so the
 * placeholders and the values stay in the same order. The filters and the lists share the same SQL
 * expressions and the same "__unknown__" marker, so a listed value sent back as a filter is
 * compared with the expression that produced it.
 */
#include "reelwright/store/filters.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <string_view>

#include "reelwright/base/errors.hpp"
#include "reelwright/store/path_rules.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright::filters {

namespace {

// A metadata member; stays null for a row whose metadata is not valid JSON, so one damaged
// row cannot fail a whole query.
std::string meta(const char* key) {
  // The key is pasted into the SQL unescaped, so pass fixed names here and bind anything that
  // comes from a request. A missing member also reads as null.
  return std::string("(CASE WHEN json_valid(clips.metadata) THEN json_extract(clips.metadata, '$.") +
         key + "') END)";
}

// The accepted filter names; validate throws on any other. A new filter needs an entry here as
// well as its condition in clauses.
constexpr std::string_view KEYS[] = {
    "media_type", "source",       "source_folder", "source_direct", "availability",
    "shoot",      "category",     "camera",        "codec",         "resolution",
    "fps",        "duration_min", "duration_max",  "date_from",     "date_to",
    "client",     "place",        "footage_type"};

// These are matched in C++ against the folder summaries, not by an expression on the clip row.
constexpr std::string_view CONTEXT_KEYS[] = {"client", "place", "footage_type"};

// Ten days in seconds. The error text in validate repeats the number, so change both together.
constexpr double MAX_DURATION = 864000;

bool known_key(std::string_view key) {
  for (auto k : KEYS)
    if (k == key) return true;
  return false;
}

// Null and "" both mean that the filter is not set, so a cleared form field is dropped before its
// type is checked.
bool absent(const Json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

// Numbers and decimal numeric texts ("30", " 12.5 ", "+1e3", "inf"), as a number; nothing for
// anything else. strtod would also read hexadecimal ("0x10" as 16), which nobody means by a
// number of seconds.
std::optional<double> number_of(const Json& value) {
  if (value.is_boolean()) return std::nullopt;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string_view text = text::trim(value.get_ref<const std::string&>());
  bool plus = text.starts_with('+');  // from_chars takes a minus sign only
  if (plus) text.remove_prefix(1);
  // With its plus removed, "+-5" would otherwise parse as -5.
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  double parsed = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The infinity fails the finite check in validate, so a text such as "1e999" gets the range
  // message, not the one for text that is no number.
  if (error == std::errc::result_out_of_range) return HUGE_VAL;  // out of range, said as such
  // Parsing must reach the end of the text, so "30s" is refused and not read as 30.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return parsed;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// YYYY-MM-DD naming a real calendar day.
bool calendar_date(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  // Checking the digits first means the std::stoi calls below cannot throw.
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return false;
  int year = std::stoi(text.substr(0, 4));
  int month = std::stoi(text.substr(5, 2));
  int day = std::stoi(text.substr(8, 2));
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  // February gains a day in leap years: 2024-02-29 passes, while 1900-02-29 fails because 1900
  // divides by 100 but not by 400.
  return day <= DAYS[month - 1] + (month == 2 && leap(year) ? 1 : 0);
}

// One to five digits, "x", one to five digits.
bool resolution_text(const std::string& text) {
  auto x = text.find('x');
  if (x == std::string::npos) return false;
  auto digits = [](std::string_view part) {
    if (part.empty() || part.size() > 5) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    return true;
  };
  // The split is at the first "x", so "1920x1080" passes, "1920x" fails on its empty right side,
  // and "1x2x3" fails because "2x3" is not all digits.
  return digits(std::string_view(text).substr(0, x)) && digits(std::string_view(text).substr(x + 1));
}

// The folder summaries that the folder-context filters and values draw on, each with `root`,
// `location`, `client`, `place` and `footage_type`, from the library.
Json folder_summaries(CatalogueCore& cat) { return cat.folder_summaries(); }

// Gives folders without a usable value the marker that the SQL expressions use, so they can be
// listed and filtered too.
std::string context_value(const Json& summary, std::string_view key) {
  const Json& v = validation::member(summary, key);
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  return "__unknown__";
}

std::string text_value(const Json& cleaned, std::string_view key) {
  const Json& v = validation::member(cleaned, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

// The clip's own category wins, then the one stored for its path, then suggest_category. That
// function is not built into SQLite, so the connection must have it registered. A null
// media_category fails the first test and falls through.
const std::string CATEGORY_SQL =
    "(CASE WHEN clips.media_category <> '' THEN clips.media_category "
    "ELSE coalesce((SELECT category FROM path_categories p WHERE p.path = clips.path), "
    "suggest_category(clips.path)) END)";
// An override beats the metadata. coalesce makes a missing camera equal to an empty one, so both
// end as "__unknown__".
const std::string CAMERA_SQL =
    "(CASE WHEN clips.camera_override <> '' THEN clips.camera_override WHEN coalesce(" +
    meta("camera") + ", '') <> '' THEN " + meta("camera") + " ELSE '__unknown__' END)";
const std::string CODEC_SQL = "(CASE WHEN coalesce(" + meta("codec") + ", '') <> '' THEN " +
                              meta("codec") + " ELSE '__unknown__' END)";
// The typeof tests are needed because SQLite sorts text above numbers, so a text width would pass
// "> 0". The inner casts drop fractions: 1920.0 by 1080.0 gives "1920x1080", the form
// resolution_text accepts.
const std::string RESOLUTION_SQL =
    "(CASE WHEN typeof(" + meta("width") + ") IN ('integer', 'real') AND typeof(" +
    meta("height") + ") IN ('integer', 'real') AND " + meta("width") + " > 0 AND " +
    meta("height") + " > 0 THEN CAST(CAST(" + meta("width") + " AS INTEGER) AS TEXT) || 'x' || " +
    "CAST(CAST(" + meta("height") + " AS INTEGER) AS TEXT) ELSE '__unknown__' END)";
// Rates are compared as text with two decimals: 29.97003 becomes "29.97" and 25 becomes "25.00",
// so a filter of "25" matches nothing.
const std::string FPS_SQL = "(CASE WHEN typeof(" + meta("fps") + ") IN ('integer', 'real') AND " +
                            meta("fps") + " > 0 THEN printf('%.2f', " + meta("fps") +
                            ") ELSE '__unknown__' END)";

// Give the values in the order of the condition's question marks; nothing here checks that their
// number agrees.
void Clauses::add(std::string condition, std::vector<db::Value> values) {
  conditions.push_back(std::move(condition));
  for (auto& v : values) params.push_back(std::move(v));
}

void Clauses::append(const Clauses& other) {
  conditions.insert(conditions.end(), other.conditions.begin(), other.conditions.end());
  params.insert(params.end(), other.params.begin(), other.params.end());
}

// Conditions are joined without brackets, so one containing a top-level OR must bring its own.
// With no conditions the result is empty and can still be appended to a query.
std::string Clauses::where() const {
  std::string sql;
  for (const auto& c : conditions) sql += (sql.empty() ? "WHERE " : " AND ") + c;
  return sql;
}

// Returns a new object holding just the filters that are set, durations as numbers and the rest as
// text: {"duration_min": "30", "camera": ""} becomes {"duration_min": 30.0}. Names are checked
// first, so an unknown one throws even when its value is empty.
Json validate(const Json& value) {
  if (!value.is_object()) throw InvalidValue("Invalid footage filters");
  for (const auto& [key, _] : value.items())
    if (!known_key(key)) throw InvalidValue("Invalid footage filters");
  Json cleaned = Json::object();
  for (const auto& [key, v] : value.items()) {
    if (absent(v)) continue;
    if (key == "duration_min" || key == "duration_max") {
      auto number = number_of(v);
      if (!number) throw InvalidValue("Duration must be a number of seconds");
      if (!std::isfinite(*number) || *number < 0 || *number > MAX_DURATION)
        throw InvalidValue("Duration must be between 0 and 864000 seconds");
      cleaned[key] = *number;
      continue;
    }
    auto text = validation::text(v, key == "source_folder" ? 4000 : 160);
    if (!text) throw InvalidValue("Invalid footage filter value");
    if ((key == "date_from" || key == "date_to") && !calendar_date(*text))
      throw InvalidValue("Use a valid recorded date");
    // "__unknown__" is let through because RESOLUTION_SQL yields it for clips without usable
    // dimensions.
    if (key == "resolution" && *text != "__unknown__" && !resolution_text(*text))
      throw InvalidValue("Invalid resolution");
    cleaned[key] = *text;
  }
  // A range with one end is accepted, and so are equal ends. Dates compare as text, which is
  // calendar order because their fields are zero-padded.
  auto out_of_order = [&](const char* start, const char* end) {
    if (!cleaned.contains(start) || !cleaned.contains(end)) return false;
    return cleaned[start] > cleaned[end];
  };
  if (out_of_order("duration_min", "duration_max") || out_of_order("date_from", "date_to"))
    throw InvalidValue("The end of a filter range must follow its start");
  return cleaned;
}

// Null gives no conditions; any other value is validated here first. The conditions name the table
// as clips, so the query using them must not alias it, and its connection needs the is_photo and
// suggest_category functions.
Clauses clauses(CatalogueCore& cat, const Json& value) {
  Clauses out;
  if (value.is_null()) return out;
  Json f = validate(value);
  auto has = [&](const char* key) { return f.contains(key); };

  if (has("media_type")) {
    std::string type = text_value(f, "media_type");
    if (type == "photo") out.add("is_photo(clips.path)");
    else if (type == "video") out.add("NOT is_photo(clips.path)");
    else throw InvalidValue("Choose footage or photos");
  }
  // EXISTS, unlike a join, keeps a clip with several stored files to a single result row.
  if (has("source"))
    out.add("EXISTS (SELECT 1 FROM storage_files f WHERE f.clip_id = clips.id AND f.source_id = ?)",
            {text_value(f, "source")});
  if (has("source_folder")) {
    std::string folder = storage::clean_folder(f["source_folder"]);
    if (!folder.empty()) {
      // The closing slash stops "a/b" from matching "a/bc/x.mov". Comparing with substr, not LIKE,
      // keeps "%" and "_" in folder names literal. The prefix is bound twice, once for its length
      // and once for the comparison.
      std::string prefix = folder + "/";
      out.add("EXISTS (SELECT 1 FROM storage_files f WHERE f.clip_id = clips.id AND "
              "substr(f.relative_path, 1, length(?)) = ?)",
              {prefix, prefix});
    }
  }
  // Narrows the result to files whose parent is exactly the given folder, leaving out deeper ones.
  if (has("source_direct")) {
    if (text_value(f, "source_direct") != "yes" || !has("source"))
      throw InvalidValue("Choose a source for folder browsing");
    out.add("EXISTS (SELECT 1 FROM storage_files f WHERE f.clip_id = clips.id AND f.parent = ?)",
            {text_value(f, "source_folder")});
  }
  // A clip with copies on both an online and an offline source matches either choice.
  if (has("availability")) {
    std::string status = text_value(f, "availability");
    if (status != "online" && status != "offline")
      throw InvalidValue("Choose online or offline footage");
    out.add("EXISTS (SELECT 1 FROM storage_files f JOIN storage_sources s ON s.id = f.source_id "
            "WHERE f.clip_id = clips.id AND s.status = ?)",
            {status});
  }
  if (has("shoot"))
    out.add("EXISTS (SELECT 1 FROM shoot_folders sf WHERE sf.shoot_id = ? AND "
            "sf.root = clips.root AND sf.location = clips.location)",
            {text_value(f, "shoot")});
  // "all" adds no condition.
  if (has("category") && text_value(f, "category") != "all")
    out.add(CATEGORY_SQL + " = ?", {text_value(f, "category")});
  const std::pair<const char*, const std::string*> effective[] = {
      {"camera", &CAMERA_SQL}, {"codec", &CODEC_SQL}, {"resolution", &RESOLUTION_SQL}, {"fps", &FPS_SQL}};
  for (const auto& [key, sql] : effective)
    if (has(key)) out.add(*sql + " = ?", {text_value(f, key)});
  // A clip without a duration compares as null, so setting either bound excludes it.
  if (has("duration_min")) out.add(meta("duration") + " >= ?", {f["duration_min"].get<double>()});
  if (has("duration_max")) out.add(meta("duration") + " <= ?", {f["duration_max"].get<double>()});
  // Undated clips (the prober stores "" when a file names no time) match neither bound.
  const std::string day = "substr(" + meta("recorded_at") + ", 1, 10)";
  // SQLite's date() rolls 2024-02-30 over to 2024-03-01, so the equality turns impossible days
  // into null. Cutting to ten characters drops the time, which keeps a clip recorded late on the
  // date_to day inside the range.
  const std::string recorded = "(CASE WHEN date(" + day + ") = " + day + " THEN " + day + " END)";
  if (has("date_from")) out.add(recorded + " >= ?", {text_value(f, "date_from")});
  if (has("date_to")) out.add(recorded + " <= ?", {text_value(f, "date_to")});

  bool context = false;
  for (auto key : CONTEXT_KEYS) context = context || f.contains(key);
  if (context) {
    Json folders = Json::array();
    for (const auto& summary : folder_summaries(cat)) {
      // One folder must satisfy all the context filters that are set; matches spread over
      // different folders do not count.
      bool matches = true;
      for (auto key : CONTEXT_KEYS)
        if (f.contains(key) && context_value(summary, key) != text_value(f, key)) matches = false;
      if (matches)
        folders.push_back({text_value(summary, "root"), text_value(summary, "location")});
    }
    // The root and location pairs travel as one JSON parameter, so the SQL stays the same however
    // many folders match. With no match the array is empty and no clip is returned.
    out.add("EXISTS (SELECT 1 FROM json_each(?) j WHERE j.value ->> 0 = clips.root AND "
            "j.value ->> 1 = clips.location)",
            {dump_compact(folders)});
  }
  return out;
}

Json facets(CatalogueCore& cat) {
  Json result = Json::object();
  result["availability"] = {"online", "offline"};
  auto db = cat.connect();
  Json shoots = Json::array();
  for (const auto& row : db.query("SELECT id FROM shoots ORDER BY name, id")) shoots.push_back(row[0].text());
  result["shoot"] = shoots;
  // Paired by position with EXPRESSIONS, so keep both in the same order. This array hides the
  // file-level KEYS inside the function.
  static const char* const KEYS[] = {"category", "camera", "codec", "resolution", "fps"};
  static const std::vector<std::string> EXPRESSIONS = {CATEGORY_SQL, CAMERA_SQL, CODEC_SQL, RESOLUTION_SQL, FPS_SQL};
  auto values = cat.facet_values.values(db, EXPRESSIONS);
  for (std::size_t i = 0; i < EXPRESSIONS.size(); ++i) result[KEYS[i]] = values[i];
  Json summaries = folder_summaries(cat);
  for (auto key : CONTEXT_KEYS) {
    // The set removes duplicates and sorts, and "__unknown__" appears when some folder lacks the
    // value.
    std::set<std::string> values;
    for (const auto& summary : summaries) values.insert(context_value(summary, key));
    result[std::string(key)] = Json(values);
  }
  return result;
}

}  // namespace reelwright::filters
