/*
 * Builds the review of a scan's files as JSON and applies the user's decisions on which to
 * include. A row's inclusion comes from the rules, then the per-file choice, then its duplicate
 * status, and rows are grouped by folder, category and name pattern. The inventory carries a hash
 * of job, rows and rules, and saving or queueing retries demands the same hash, so stale drafts
 * are refused. A save stores a checkpoint that undo accepts while its data is unchanged. These
 * writers hold `lock`, need `worker` idle, and assign `job` last. Thumbnails take `lock` just to
 * copy `job`.
 */
#include "reelwright/library/visual_review.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <variant>

#include "reelwright/base/errors.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/library/library.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/storage/media_internal.hpp"
#include "reelwright/storage/photos.hpp"

namespace reelwright {

namespace fs = std::filesystem;

namespace {

constexpr const char* STALE_SAVE =
    "This inventory changed. Reload the review before saving; your draft has not been applied.";
constexpr const char* STALE_RETRY = "This inventory changed. Reload the review before queueing retries.";
constexpr const char* NOT_IN_SCAN = "A selected file is not in this scan";
constexpr const char* CHANGED_AFTER_SAVE = "The scan changed after this save; it cannot be undone safely";
// Job fields that a save's requeue may change and undo must put back. `errors` is absent because a
// save requeues skipped tasks; queueing retries, which does change `errors`, deletes the undo
// checkpoint instead.
constexpr const char* QUEUE_FIELDS[] = {"index", "skipped", "duplicates", "state",
                                        "message", "current", "phase", "finished"};

// A missing key and a value of another type both read as an empty string, so callers cannot tell
// these from a stored empty string.
std::string text_of(const Json& object, const char* key) {
  const Json& value = validation::member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Anything but a number reads as 0, and a fraction is cut off towards zero.
std::int64_t number_of(const Json& object, const char* key) {
  const Json& value = validation::member(object, key);
  return value.is_number() ? value.get<std::int64_t>() : 0;
}

// States in which a draft may be saved. Callers also check that `worker` is not joinable, because
// the state alone does not show that the thread has finished.
bool editable_state(const std::string& state) {
  return state == "paused" || state == "review" || state == "cancelled" || state == "complete";
}

const text::Regex& copy_marker() {
  // Matches a copy suffix at the end of a stem, such as " copy", "_copy 2" or " (1)". A separator
  // is required before "copy", so "photocopy" is left whole.
  static const text::Regex compiled(R"((?:[ _-]+copy(?:[ _-]*\d+)?|\s*\(\d+\))$)", true);
  return compiled;
}

const text::Regex& digits() {
  static const text::Regex compiled(R"(\d+)");
  return compiled;
}

std::string file_stem(const std::string& name) { return std::string(media::split_extension(name).first); }

// Appends `value` as a JSON string; bytes that are not valid UTF-8 become U+FFFD, as in every
// other answer.
void put_string(std::string& out, std::string_view value) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < value.size();) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // The lead byte gives the sequence length. Continuation bytes (0x80 to 0xBF), 0xC0 and 0xC1
    // get 0, and the next line does the same for 0xF5 and above, which the three-byte case would
    // otherwise take in.
    std::size_t length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (c >= 0xF5) length = 0;
    bool valid = length > 0 && i + length <= value.size();
    for (std::size_t k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(value[i + k]) & 0xC0) == 0x80;
    // After 0xE0, a second byte below 0xA0 would be an overlong form; after 0xED, one from 0xA0 up
    // would encode a surrogate. Neither is valid UTF-8.
    if (valid && length == 3) {
      auto next = static_cast<unsigned char>(value[i + 1]);
      valid = !(c == 0xE0 && next < 0xA0) && !(c == 0xED && next >= 0xA0);
    }
    // The same check for four bytes: 0xF0 followed by less than 0x90 is overlong, and 0xF4
    // followed by 0x90 or more lies beyond U+10FFFF.
    if (valid && length == 4) {
      auto next = static_cast<unsigned char>(value[i + 1]);
      valid = !(c == 0xF0 && next < 0x90) && !(c == 0xF4 && next >= 0x90);
    }
    if (valid) {
      out.append(value.substr(i, length));
      i += length;
    } else {
      // Moves on by one byte rather than by the expected length, so a good character right after a
      // broken lead byte is kept.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
}

// Natural order of case-folded names: digit runs compare as numbers, other runs as text.
using Part = std::variant<std::string, std::string>;  // index 0 text, index 1 digits (no leading zeros)
// Text and digit parts alternate, starting with text, even if that text is empty: "7a" gives "",
// "7", "a". Equal positions in two keys therefore hold the same kind, which `natural_less` relies
// on.
std::vector<Part> natural_key(const std::string& name) {
  std::vector<Part> parts;
  std::string folded = text::casefold(name);
  std::string_view rest = folded;
  while (!rest.empty()) {
    auto hit = digits().find(rest);
    if (!hit) {
      parts.emplace_back(std::in_place_index<0>, std::string(rest));
      break;
    }
    parts.emplace_back(std::in_place_index<0>, std::string(rest.substr(0, hit->first)));
    std::string number(rest.substr(hit->first, hit->second - hit->first));
    // Strips leading zeros but leaves one digit, so "007" becomes "7" and "000" becomes "0". For a
    // run of zeros the search finds nothing and the minimum picks the last digit.
    number.erase(0, std::min(number.find_first_not_of('0'), number.size() - 1));
    parts.emplace_back(std::in_place_index<1>, number);
    rest.remove_prefix(hit->second);
  }
  return parts;
}

// Compares digits as strings, so runs of any length cannot overflow. "clip2" sorts before "clip10"
// since "2" is shorter than "10"; equal lengths compare digit by digit. If one key is a prefix of
// the other, the shorter comes first.
bool natural_less(const std::vector<Part>& a, const std::vector<Part>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const std::string& x = a[i].index() == 0 ? std::get<0>(a[i]) : std::get<1>(a[i]);
    const std::string& y = b[i].index() == 0 ? std::get<0>(b[i]) : std::get<1>(b[i]);
    if (x == y) continue;
    // Digit runs without their leading zeros: the shorter is the smaller number.
    if (a[i].index() == 1 && x.size() != y.size()) return x.size() < y.size();
    return x < y;
  }
  return a.size() < b.size();
}

std::string last_component(const std::string& folder) {
  std::string trimmed = folder;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  auto cut = trimmed.find_last_of("/\\");
  return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

// A generic folder name says little by itself, so the nearest telling ancestor is put in front.
// With folders Wedding, clips, Card 1 from the outside in, "Card 1" is generic, "clips" is skipped
// and the title is "Wedding / Card 1". Without such an ancestor the bare name is used.
std::string group_title(const std::string& folder) {
  static const text::Regex card(R"(card\s*\d+)", true);
  static constexpr std::string_view GENERIC[] = {"fx3",     "fx6",    "clip",     "clips",     "video",
                                                 "gimbal",  "videos", "exports",  "footage",   "graphics",
                                                 "converted", "b-roll"};
  // Narrower than GENERIC: a parent such as "fx3" or "Card 2" is still worth showing in front of a
  // generic child, so the climb stops there.
  static constexpr std::string_view SKIPPED[] = {"clip", "clips", "video", "videos", "footage"};
  std::string component = last_component(folder);
  if (component.empty()) return folder;
  std::string folded = text::casefold(component);
  bool generic = std::find(std::begin(GENERIC), std::end(GENERIC), folded) != std::end(GENERIC) ||
                 card.full_match(component);
  if (!generic) return component;
  std::string parent = parent_folder(folder);
  while (parent != folder) {
    std::string name = last_component(parent);
    if (name.empty()) break;
    if (std::find(std::begin(SKIPPED), std::end(SKIPPED), text::casefold(name)) == std::end(SKIPPED))
      return name + " / " + component;
    // The climb ends where `parent_folder` returns its own argument; without this test a path made
    // of skipped names would loop for ever.
    std::string up = parent_folder(parent);
    if (up == parent) break;
    parent = up;
  }
  return component;
}

std::string upper_extension(const std::string& name) {
  std::string extension(media::split_extension(name).second);
  // The extension comes with its dot, which is removed here, so ".mp4" gives "MP4".
  if (!extension.empty()) extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return extension;
}

// JSON text of a string with everything outside ASCII written as \u escapes.
std::string ascii_json(const std::string& value) {
  return Json(value).dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Inclusion of one row after rules, per-file choice and duplicate status, with its reason.
struct Inclusion {
  bool included;
  std::string reason;
};
// The later step wins. The rules decide first, a file choice replaces their answer, and a
// duplicate is then left out unless the choice is exactly 1. An unset choice also differs from 1,
// so an untouched duplicate is excluded. `save_visual_review` repeats this order when it writes
// the flags, so change both together.
Inclusion include_row(const ReviewRow& row, const CompiledRules& rules, const std::map<std::string, std::string>& dups) {
  const std::string& suggested = suggestion(row.path).first;
  auto [included, reason] =
      decision(DecisionFacts{row.path, row.filename, row.media_category, suggested, row.duration}, rules);
  if (row.scan_choice) {
    included = *row.scan_choice == 1;
    reason = "Your file choice";
  }
  if (row.has_duplicate && row.scan_choice != 1) {
    // `dups` is looked up by the id of the kept clip; if that id is not in the map, the reason
    // falls back to a general phrase.
    auto kept = dups.find(row.duplicate_of);
    included = false;
    reason = "Exact copy of " + (kept == dups.end() ? std::string("a catalogued clip") : kept->second);
  }
  return {included, reason};
}

// The stored category wins, and the suggestion made from the path stands in while none is stored.
std::string category_of(const ReviewRow& row) {
  return row.media_category.empty() ? suggestion(row.path).first : row.media_category;
}

// Rows follow the order of `ids`, and ids without a task are skipped. Undo compares such a list
// with a stored one, so both have to be read with the ids in the same order and with the same
// fields.
Json task_rows(db::Connection& db, const std::vector<std::string>& ids) {
  Json rows = Json::array();
  auto s = db.prepare("SELECT clip_id, seq, priority, state, attempts, error FROM scan_tasks WHERE clip_id=?");
  for (const auto& id : ids) {
    s.reset();
    s.bind(1, id);
    if (!s.step()) continue;
    rows.push_back({{"clip_id", s.text(0)},
                    {"seq", s.integer(1)},
                    {"priority", s.integer(2)},
                    {"state", s.text(3)},
                    {"attempts", s.integer(4)},
                    {"error", s.text(5)}});
  }
  return rows;
}

// Copies just the fields that are present, so undo can tell a field that was missing from one that
// was empty.
Json queue_fields(const Json& job) {
  Json out = Json::object();
  for (const char* key : QUEUE_FIELDS)
    if (job.contains(key)) out[key] = job[key];
  return out;
}

int task_priority(const ReviewRow& row) { return category_of(row) == "finished" ? 10 : 0; }

// Lowers a job counter without letting it go below zero: 2 lowered by 5 gives 0. A missing counter
// reads as 0 and stays there.
std::int64_t drop(const Json& job, const char* key, std::int64_t by) {
  return std::max<std::int64_t>(0, number_of(job, key) - by);
}

}  // namespace

// ---- Module functions --------------------------------------------------------------------

std::string pattern_for(std::string_view name) {
  // Reduces a name to a pattern shared by its numbered siblings. "DSC_0012 copy 2.MP4" loses "
  // copy 2", is case-folded, and its digit run becomes one "#", giving "dsc_#.mp4". Digits in the
  // extension are kept, so "mp4" does not turn into "mp#".
  auto [stem_view, extension] = media::split_extension(name);
  std::string stem(stem_view);
  if (auto marker = copy_marker().find(stem)) stem.erase(marker->first);
  stem = text::casefold(stem);
  std::string out;
  std::string_view rest = stem;
  while (auto hit = digits().find(rest)) {
    out += rest.substr(0, hit->first);
    out += '#';
    rest.remove_prefix(hit->second);
  }
  out += rest;
  return out + text::casefold(extension);
}

// Hashes what a draft depends on. Besides the rows and rules it takes in the job's `index` and
// `cursor`, so progress of the scan also makes a draft stale. Row order counts, and a changed
// field order or separator would invalidate stored undo checkpoints.
std::string revision(const Json& job, const std::vector<ReviewRow>& entries, const Json& rules) {
  auto dumped = [](const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); };
  auto member = [&](const char* key) { return dumped(validation::member(job, key)); };
  std::string text = "[" + member("started") + "," + member("root") + "," + member("index") + "," +
                     member("cursor") + ",[";
  bool first = true;
  for (const ReviewRow& row : entries) {
    if (!first) text += ',';
    first = false;
    text += "[" + dumped(row.id) + "," + dumped(row.media_category) + "," + std::to_string(row.category_manual) +
            "," + (row.scan_choice ? std::to_string(*row.scan_choice) : std::string("null")) + "," +
            std::to_string(row.scan_excluded) + "," + std::to_string(row.archived) + "," + dumped(row.status) + "," +
            (row.has_duplicate ? dumped(row.duplicate_of) : std::string("null")) + "]";
  }
  // Object keys sorted: the plain JSON type keeps its keys in order.
  text += "]," + nlohmann::json::parse(dumped(rules)).dump() + "]";
  return media::sha256_hex(text);
}

// Sorts items into groups and also rewrites `reason` on some of them, so it has to run before the
// items are written out. The `row` pointers must still be valid here.
Json group_items(std::vector<InventoryItem>& items) {
  std::map<std::tuple<std::string, std::string, std::string>, int> families;
  for (const auto& item : items) ++families[{item.folder, item.category, item.pattern}];

  struct Bucket {
    std::string folder, category, label;
    std::vector<std::size_t> members;
  };
  std::vector<Bucket> buckets;
  std::map<std::tuple<std::string, std::string, std::string>, std::size_t> index;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    // A pattern earns its own group from three files in the same folder and category, and only if
    // it contains a number. Two files matching "c#.mp4" fall into "Named MP4 videos" with the
    // other leftovers of that extension.
    bool numbered = families[{item.folder, item.category, item.pattern}] >= 3 &&
                    item.pattern.find('#') != std::string::npos;
    std::string label = numbered ? item.pattern : "Named " + upper_extension(item.row->filename) + " videos";
    auto key = std::make_tuple(item.folder, item.category, label);
    // `index` maps a key to its place in `buckets`, which keeps the order in which groups were
    // first seen.
    auto [at, added] = index.emplace(key, buckets.size());
    if (added) buckets.push_back({item.folder, item.category, label, {}});
    buckets[at->second].members.push_back(i);
  }

  std::vector<std::pair<std::tuple<std::string, std::string, std::string>, Json>> groups;
  for (auto& bucket : buckets) {
    std::vector<std::pair<std::vector<Part>, std::size_t>> keyed;
    for (auto i : bucket.members) keyed.emplace_back(natural_key(items[i].row->filename), i);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return natural_less(a.first, b.first); });
    std::vector<std::size_t> members;
    for (const auto& k : keyed) members.push_back(k.second);

    // The id depends on folder, category and label and not on the members, so a group keeps its id
    // when files join or leave it. The exact text matters: a different separator or escape would
    // change the ids.
    std::string id = media::sha256_hex("[" + ascii_json(bucket.folder) + ", " + ascii_json(bucket.category) + ", " +
                                       ascii_json(bucket.label) + "]")
                         .substr(0, 20);
    // Names that differ only in case count once towards the three needed here. A category the user
    // set by hand keeps its own reason.
    if (bucket.category == "unknown" && bucket.label.find('#') != std::string::npos) {
      std::set<std::string> names;
      for (auto i : members) names.insert(text::casefold(items[i].row->filename));
      if (names.size() >= 3)
        for (auto i : members)
          if (items[i].row->category_manual != 1)
            items[i].reason = "Related numbered videos in the same folder; included for analysis";
    }
    std::map<std::string, int> cameras;
    std::string camera;
    int best = 0;
    std::vector<std::string> order;
    // Lists cameras in the order they first appear among the sorted members. The strict comparison
    // below then gives a tie to the earliest: two clips each from A and B, with A first, yield A.
    for (auto i : members)
      if (!items[i].row->camera.empty() && cameras[items[i].row->camera]++ == 0) order.push_back(items[i].row->camera);
    for (const auto& name : order)
      if (cameras[name] > best) best = cameras[name], camera = name;
    std::string description;
    // The first title that is not simply the file name describes the group; if there is none, the
    // description stays empty.
    for (auto i : members)
      if (items[i].title != file_stem(items[i].row->filename)) {
        description = items[i].title;
        break;
      }
    Json ids = Json::array();
    std::int64_t bytes = 0;
    for (auto i : members) {
      ids.push_back(items[i].row->id);
      bytes += items[i].row->size;
    }
    // Picks up to four clips spread over the group. Ten members give positions 0, 2.97, 6.03 and
    // 9, rounded to 0, 3, 6 and 9. Small groups hit the same position more than once, so repeats
    // are dropped: two members give two samples.
    Json samples = Json::array();
    const double n = static_cast<double>(members.size());
    for (double p : {0.0, 0.33, 0.67, 1.0}) {
      auto position = static_cast<std::size_t>(std::nearbyint((n - 1) * p));
      const std::string& sample = items[members[position]].row->id;
      if (std::find(samples.begin(), samples.end(), Json(sample)) == samples.end()) samples.push_back(sample);
    }
    Json group = Json::object();
    group["id"] = id;
    group["title"] = group_title(bucket.folder);
    group["folder"] = bucket.folder;
    group["category"] = bucket.category;
    group["pattern"] = bucket.label;
    group["ids"] = std::move(ids);
    group["samples"] = std::move(samples);
    group["description"] = description;
    group["camera"] = camera;
    group["bytes"] = bytes;
    groups.emplace_back(std::make_tuple(text::casefold(bucket.folder), bucket.category, bucket.label),
                        std::move(group));
  }
  // Folders that differ only in case have equal keys when category and label agree; the stable
  // sort keeps them in first-seen order, so the output does not vary between calls.
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& g : groups) out.push_back(std::move(g.second));
  return out;
}

// ---- Inventory ---------------------------------------------------------------------------

std::string pipeline_run_key(const Json& job) {
  // Identifies the scan a task table belongs to by its start and root. A job without `started`
  // uses "0".
  return (job.contains("started") ? job["started"].dump() : std::string("0")) + ":" +
         job.value("root", std::string());
}

std::optional<std::map<std::string, std::string>> VisualReviewFeatures::_review_retry_tasks(db::Connection& db,
                                                                                            const Json& job) {
  db::Value run = db.scalar("SELECT value FROM settings WHERE key='pipeline_run'");
  // Tasks left by another run say nothing about this job. No value is different from an empty map:
  // it tells callers that there is no matching queue, and they fall back on `Remaining`.
  if (run.is_null() || run.text() != pipeline_run_key(job)) return std::nullopt;
  std::map<std::string, std::string> tasks;
  for (const auto& row : db.query("SELECT clip_id, state FROM scan_tasks")) tasks.emplace(row[0].text(), row[1].text());
  return tasks;
}

// `included` is passed in because it is worked out from the current rules, while `scan_excluded`
// is the flag stored at the last save. Both have to allow the file.
bool VisualReviewFeatures::_review_retry_eligible(const ReviewRow& row, bool included) {
  return row.status == "error" && row.archived == 0 && row.scan_excluded == 0 && included;
}

Json VisualReviewFeatures::visual_inventory() { return Json::parse(visual_inventory_text()); }

std::string VisualReviewFeatures::visual_inventory_text() {
  std::lock_guard guard(lock);
  // The lock is held to the end, since `worker` and `can_resume` are read last and should describe
  // the same moment as the snapshot.
  const Json snapshot = job;
  auto db = connect();
  std::vector<ReviewRow> rows = read_review_set(db, snapshot);
  const std::string root = text_of(snapshot, "root");
  Json rules = saved_rules(db, root);
  auto dups = duplicate_paths(db);
  const bool full = validation::member(snapshot, "full") == true;
  Json assets = Json::array();
  Json asset_counts = Json::object();
  if (full)
    for (const auto& row : db.query("SELECT path, kind, size FROM scan_assets ORDER BY path")) {
      assets.push_back({{"path", row[0].text()}, {"kind", row[1].text()}, {"size", row[2].integer()}});
      std::string kind = row[1].text();
      asset_counts[kind] = asset_counts.value(kind, 0) + 1;
    }
  // Computed from the very rows and rules shown below; `save_visual_review` and
  // `queue_review_retries` recompute it from the database and compare.
  std::string stamp = revision(snapshot, rows, rules);
  auto tasks = _review_retry_tasks(db, snapshot);
  Remaining remaining(snapshot);
  CompiledRules compiled = compile_rules(rules);

  std::vector<InventoryItem> items;
  items.reserve(rows.size());
  for (const ReviewRow& row : rows) {
    InventoryItem item;
    // Items point into `rows`, so `rows` must not grow, shrink or be reordered until the text has
    // been written.
    item.row = &row;
    item.folder = parent_folder(row.path);
    const auto& [suggested, suggested_reason] = suggestion(row.path);
    item.category = row.media_category.empty() ? suggested : row.media_category;
    item.reason = suggested_reason;
    auto inclusion = include_row(row, compiled, dups);
    item.included = inclusion.included;
    item.selection_reason = std::move(inclusion.reason);
    // A manual choice comes first, then a stored analysis reason, then the reason behind the
    // suggested category. `group_items` may still replace it for numbered files of unknown
    // category.
    if (row.category_manual == 1)
      item.reason = "Your category choice";
    else if (!row.ai_reason.empty())
      item.reason = row.ai_reason;
    item.retry_eligible = _review_retry_eligible(row, item.included);
    bool scheduled = false;
    if (tasks) {
      auto task = tasks->find(row.id);
      // These three task states mean the clip is already due to run. An errored or skipped task is
      // not pending, so the clip can still be offered for retry.
      scheduled = task != tasks->end() &&
                  (task->second == "queued" || task->second == "deferred" || task->second == "active");
    } else {
      scheduled = remaining(row);
    }
    item.retry_pending = item.retry_eligible && scheduled;
    item.pattern = pattern_for(row.filename);
    item.title = row.title.empty() ? file_stem(row.filename) : row.title;
    items.push_back(std::move(item));
  }
  Json groups = group_items(items);

  // Written as text: tens of thousands of items built as JSON values cost more than the rest.
  std::string out;
  // Reserves about 420 bytes an item to avoid repeated copying as the text grows. This is an
  // estimate and not a limit; longer items still fit.
  out.reserve(items.size() * 420 + 4096);
  out += "{\"revision\":";
  put_string(out, stamp);
  out += ",\"rules\":" + dump_compact(rules) + ",\"items\":[";
  bool first = true;
  // Writes the comma and the key, so `id`, which opens the object, is written by hand. Keys are
  // not escaped and must be plain literals.
  auto field = [&](const char* key) {
    out += ",\"";
    out += key;
    out += "\":";
  };
  for (const InventoryItem& item : items) {
    const ReviewRow& row = *item.row;
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    put_string(out, row.id);
    field("filename"), put_string(out, row.filename);
    field("path"), put_string(out, row.path);
    field("folder"), put_string(out, item.folder);
    field("category"), put_string(out, item.category);
    field("reason"), put_string(out, item.reason);
    field("included"), out += item.included ? "true" : "false";
    field("selection_reason"), put_string(out, item.selection_reason);
    field("choice"), out += row.scan_choice ? std::to_string(*row.scan_choice) : "null";
    field("manual"), out += row.category_manual == 1 ? "true" : "false";
    field("ready"), out += row.status == "ready" ? "true" : "false";
    field("status"), put_string(out, row.status);
    field("error"), put_string(out, row.error);
    field("retry_eligible"), out += item.retry_eligible ? "true" : "false";
    field("retry_pending"), out += item.retry_pending ? "true" : "false";
    field("duplicate"), out += row.has_duplicate ? "true" : "false";
    // Stored by this program as a compact object; anything else reads as an empty one.
    field("metadata"), out += row.metadata_object ? row.metadata : "{}";
    field("size"), out += std::to_string(row.size);
    field("pattern"), put_string(out, item.pattern);
    field("title"), put_string(out, item.title);
    // Marks files that land in "other" by suggestion alone; once a category is stored the flag is
    // false.
    field("weak_graphics"), out += row.media_category.empty() && item.category == "other" ? "true" : "false";
    out += '}';
  }
  const std::string state = text_of(snapshot, "state");
  out += "],\"groups\":" + dump_compact(groups);
  out += ",\"assets\":" + dump_compact(assets);
  out += ",\"asset_counts\":" + dump_compact(asset_counts);
  out += ",\"assets_inventoried\":";
  // An empty asset list can mean that none were found or that none were looked for. This flag
  // tells the two apart and needs a full scan with inventory version 2.
  out += full && number_of(snapshot, "inventory_version") == 2 ? "true" : "false";
  out += ",\"root\":";
  put_string(out, root);
  out += ",\"job_state\":";
  put_string(out, state);
  out += ",\"media_type\":" + dump_compact(snapshot.contains("media_type") ? snapshot["media_type"] : Json("video"));
  out += ",\"excluded_folders\":" +
         dump_compact(snapshot.contains("excluded_folders") ? snapshot["excluded_folders"] : Json(0));
  out += ",\"editable\":";
  out += !worker.joinable() && editable_state(state) ? "true" : "false";
  out += ",\"resumable\":";
  out += can_resume() ? "true" : "false";
  out += '}';
  return out;
}

// ---- Saving a draft ----------------------------------------------------------------------

Json VisualReviewFeatures::save_visual_review(const Json& body) {
  Json rules = validate(validation::member(body, "rules"));
  const Json empty = Json::array();
  const Json& choices = body.is_object() && body.contains("choices") ? body["choices"] : empty;
  if (!choices.is_array() || choices.size() > MAX_REVIEW_CHOICES) throw InvalidValue("Invalid batch selection");
  std::set<std::string> seen;
  // Exactly three known keys means that `id`, `include` and `category` are all present, so the
  // lookups that follow cannot miss. The type of `id` is tested before it is read, and inserting
  // into `seen` comes last to catch repeats.
  for (const Json& choice : choices) {
    if (!choice.is_object() || choice.size() != 3 || !validation::only_keys(choice, {"id", "include", "category"}) ||
        !choice["id"].is_string() || !seen.insert(choice["id"].get<std::string>()).second)
      throw InvalidValue("Invalid or repeated file selection");
    if (!choice["include"].is_null() && !choice["include"].is_boolean()) throw InvalidValue("Invalid inclusion choice");
    if (!choice["category"].is_null() && !is_category_key(choice["category"])) throw InvalidValue("Invalid category");
  }

  std::lock_guard guard(lock);
  if (worker.joinable() || !editable_state(text_of(job, "state")))
    throw RuntimeFailure("Pause and wait for the scan before saving choices");
  const std::string root = text_of(job, "root");
  // Changes are made to a copy. If anything below throws, `job` keeps its old contents in memory.
  Json next = job;
  std::int64_t requeued = 0;
  {
    auto db = connect();
    // The transaction opens before the rows are read, so the revision is checked against the same
    // state that the updates then change.
    db.begin_immediate();
    std::vector<ReviewRow> rows = read_review_set(db, job);
    Json old_rules = saved_rules(db, root);
    if (validation::member(body, "revision") != Json(revision(job, rows, old_rules))) throw InvalidValue(STALE_SAVE);
    std::map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < rows.size(); ++i) position.emplace(rows[i].id, i);
    // All ids are checked before the first update; the lookup `position[...]` further down relies
    // on it, as an unknown id would silently insert position 0 there.
    for (const Json& choice : choices)
      if (!position.count(choice["id"].get<std::string>())) throw InvalidValue(NOT_IN_SCAN);

    // The before image of every row, written as text: a save may touch the whole set.
    std::string before = "[";
    for (const ReviewRow& row : rows) {
      if (before.size() > 1) before += ',';
      before += "{\"id\":";
      put_string(before, row.id);
      before += ",\"source_key\":";
      put_string(before, row.source_key);
      before += ",\"media_category\":";
      put_string(before, row.media_category);
      before += ",\"category_manual\":" + std::to_string(row.category_manual) + ",\"scan_choice\":" +
                (row.scan_choice ? std::to_string(*row.scan_choice) : std::string("null")) +
                ",\"scan_excluded\":" + std::to_string(row.scan_excluded) +
                ",\"archived\":" + std::to_string(row.archived) + "}";
    }
    before += "]";

    // Works on a copy so that `rows` keeps the old values for the comparison that decides which
    // rows to write.
    std::vector<ReviewRow> changed = rows;
    for (const Json& choice : choices) {
      ReviewRow& row = changed[position[choice["id"].get<std::string>()]];
      // A null `include` clears an earlier file choice and hands the file back to the rules. A
      // null category differs: it leaves the stored category as it is.
      if (choice["include"].is_null())
        row.scan_choice.reset();
      else
        row.scan_choice = choice["include"].get<bool>() ? 1 : 0;
      if (!choice["category"].is_null()) {
        row.media_category = choice["category"].get<std::string>();
        row.category_manual = 1;
      }
    }
    CompiledRules compiled = compile_rules(rules);
    auto update = db.prepare(
        "UPDATE clips SET media_category=?, category_manual=?, scan_choice=?, scan_excluded=?, archived=? "
        "WHERE id=?");
    for (std::size_t i = 0; i < changed.size(); ++i) {
      ReviewRow& row = changed[i];
      const std::string& suggested = suggestion(row.path).first;
      bool include =
          decision(DecisionFacts{row.path, row.filename, row.media_category, suggested, row.duration}, compiled)
              .first;
      if (row.scan_choice) include = *row.scan_choice == 1;
      if (row.has_duplicate && row.scan_choice != 1) include = false;
      // Excluded and hidden are separate. A ready clip that the rules leave out gets
      // `scan_excluded` 1 but stays visible, whereas one that is not ready is archived too. A
      // duplicate without an explicit choice of 1 is hidden even when ready.
      bool hidden = (row.has_duplicate && row.scan_choice != 1) || (!include && row.status != "ready");
      row.scan_excluded = include ? 0 : 1;
      row.archived = hidden ? 1 : 0;
      const ReviewRow& old = rows[i];
      // Each row is recomputed because new rules can affect files the user never touched, but rows
      // with the same result are not written again.
      if (row.media_category == old.media_category && row.category_manual == old.category_manual &&
          row.scan_choice == old.scan_choice && row.scan_excluded == old.scan_excluded && row.archived == old.archived)
        continue;
      update.reset();
      update.bind_all(row.media_category, row.category_manual,
                      row.scan_choice ? db::Value(*row.scan_choice) : db::Value(), row.scan_excluded, row.archived,
                      row.id);
      while (update.step()) {
      }
    }
    save_rules(db, root, rules);

    // Reads the rows back after the updates, so that the requeue and the stored revision work from
    // what is now in the database.
    std::vector<ReviewRow> after = read_review_set(db, job);
    next["review_rules"] = rules;
    next["selection_applied"] = true;
    // Must run before `after_revision` is computed, because it may lower `index` in `next`, which
    // is part of the hash. In the other order undo would see a mismatch.
    Json queue = _requeue_review_choices(db, after, next);
    if (!queue.empty()) requeued = static_cast<std::int64_t>(queue["after"].size());
    std::string checkpoint = "{\"root\":";
    put_string(checkpoint, root);
    checkpoint += ",\"started\":" + dump_compact(validation::member(job, "started")) + ",\"before\":" + before +
                  ",\"rules\":" + dump_compact(old_rules) + ",\"after_revision\":";
    put_string(checkpoint, revision(next, after, rules));
    checkpoint += ",\"queue\":" + dump_compact(queue) + "}";
    // There is a single checkpoint, and a new save overwrites it, so undo goes back one save and
    // no further.
    db.run("INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
           REVIEW_UNDO_KEY, checkpoint);
    store_job(db, next);
  }
  // Reached after the transaction's block has ended without an exception, so memory does not get
  // ahead of a failed write.
  job = std::move(next);
  feature<LibraryFeatures>().drop_folder_summaries();
  return {{"saved", choices.size()}, {"requeued", requeued}};
}

Json VisualReviewFeatures::_requeue_review_choices(db::Connection& db, const std::vector<ReviewRow>& entries,
                                                   Json& next) {
  db::Value run = db.scalar("SELECT value FROM settings WHERE key='pipeline_run'");
  // The task table belongs to another run or to none, so there is nothing to requeue. The empty
  // object is how the caller and undo recognise this.
  if (run.is_null() || run.text() != pipeline_run_key(next)) return Json::object();
  std::map<std::string, const ReviewRow*> eligible;
  for (const ReviewRow& row : entries)
    if (row.scan_excluded == 0 && row.archived == 0 && row.status != "ready" && row.status != "error" &&
        row.error.empty())
      eligible.emplace(row.id, &row);
  std::vector<std::string> ids;
  for (const auto& row : db.query("SELECT clip_id FROM scan_tasks WHERE state='skipped' ORDER BY clip_id"))
    if (eligible.count(row[0].text())) ids.push_back(row[0].text());
  if (ids.empty()) return Json::object();

  Json record = Json::object();
  // Tasks and job fields are recorded before and after the change. Undo compares the "after" half
  // with the present and writes back the "before" half.
  record["before"] = task_rows(db, ids);
  record["job_before"] = queue_fields(next);
  std::int64_t copies = 0;
  for (const auto& id : ids) {
    const ReviewRow& row = *eligible[id];
    if (row.has_duplicate) ++copies;
    db.run("UPDATE scan_tasks SET state='queued', attempts=0, error='', priority=? WHERE clip_id=?",
           task_priority(row), id);
  }
  const auto n = static_cast<std::int64_t>(ids.size());
  // Requeued tasks had been counted as dealt with, so the counters go back. With index 50 and
  // skipped 8, three requeued clips give 47 and 5.
  next["index"] = drop(next, "index", n);
  next["skipped"] = drop(next, "skipped", n);
  next["duplicates"] = drop(next, "duplicates", copies);
  // A complete job with queued tasks would contradict itself, so it becomes paused and loses its
  // `finished` mark. In other states the message and state stay as they were.
  if (text_of(next, "state") == "complete") {
    next["state"] = "paused";
    next["current"] = "";
    next["phase"] = "";
    next["message"] = "Your review added clips to the queue. Resume when ready.";
    next.erase("finished");
  }
  record["after"] = task_rows(db, ids);
  record["job_after"] = queue_fields(next);
  return record;
}

// ---- Undo --------------------------------------------------------------------------------

Json VisualReviewFeatures::undo_visual_review() {
  std::lock_guard guard(lock);
  if (worker.joinable()) throw RuntimeFailure("Pause the scan before undoing a saved review");
  Json next = job;
  {
    auto db = connect();
    db.begin_immediate();
    Json checkpoint = db.scalar("SELECT value FROM settings WHERE key=?", REVIEW_UNDO_KEY).parse_json();
    if (!checkpoint.is_object()) throw RuntimeFailure("There is no saved review to undo");
    const std::string root = text_of(job, "root");
    // The root and start must match, so a checkpoint from an earlier scan is not applied to a new
    // one.
    if (validation::member(checkpoint, "root") != Json(root) ||
        validation::member(checkpoint, "started") != validation::member(job, "started"))
      throw RuntimeFailure(CHANGED_AFTER_SAVE);
    std::vector<ReviewRow> rows = read_review_set(db, job);
    // Any change since the save to the hashed rows, rules or job progress refuses the undo, as
    // restoring the old values would overwrite it.
    if (validation::member(checkpoint, "after_revision") != Json(revision(job, rows, saved_rules(db, root))))
      throw RuntimeFailure(CHANGED_AFTER_SAVE);

    const Json& queue = validation::member(checkpoint, "queue");
    if (queue.is_object() && !queue.empty()) {
      std::vector<std::string> ids;
      for (const Json& task : queue["after"]) ids.push_back(text_of(task, "clip_id"));
      // The revision covers neither task rows nor fields such as `state` and `message`, so these
      // are compared separately before the queue is put back.
      if (task_rows(db, ids) != queue["after"] || queue_fields(job) != queue["job_after"])
        throw RuntimeFailure(CHANGED_AFTER_SAVE);
      for (const Json& task : queue["before"])
        db.run("UPDATE scan_tasks SET seq=?, priority=?, state=?, attempts=?, error=? WHERE clip_id=?",
               task["seq"].get<std::int64_t>(), task["priority"].get<std::int64_t>(), text_of(task, "state"),
               task["attempts"].get<std::int64_t>(), text_of(task, "error"), text_of(task, "clip_id"));
      // Erasing first matters: a field that did not exist before the save, and so is missing from
      // `job_before`, must not survive the undo.
      for (const char* key : QUEUE_FIELDS) next.erase(key);
      for (const auto& [key, value] : queue["job_before"].items()) next[key] = value;
    }
    auto update = db.prepare(
        "UPDATE clips SET media_category=?, category_manual=?, scan_choice=?, scan_excluded=?, archived=? "
        "WHERE id=?");
    for (const Json& row : validation::member(checkpoint, "before")) {
      update.reset();
      const Json& choice = row["scan_choice"];
      // A null choice is bound as a null value and not as 0, since 0 means that the user left the
      // file out.
      update.bind_all(text_of(row, "media_category"), number_of(row, "category_manual"),
                      choice.is_number() ? db::Value(choice.get<std::int64_t>()) : db::Value(),
                      number_of(row, "scan_excluded"), number_of(row, "archived"), text_of(row, "id"));
      while (update.step()) {
      }
    }
    Json old_rules = validate(checkpoint["rules"]);
    save_rules(db, root, old_rules);
    next["review_rules"] = old_rules;
    // The checkpoint is used up, so a second undo reports that there is nothing to undo.
    db.run("DELETE FROM settings WHERE key=?", REVIEW_UNDO_KEY);
    store_job(db, next);
  }
  job = std::move(next);
  feature<LibraryFeatures>().drop_folder_summaries();
  return {{"undone", true}};
}

// ---- Retry -------------------------------------------------------------------------------

Json VisualReviewFeatures::queue_review_retries(const Json& body) {
  const Json& ids = validation::member(body, "ids");
  constexpr const char* BAD_LIST = "Choose distinct failed clips to retry";
  // The list must hold distinct ids. A repeat is refused rather than merged, so the three counts
  // in the answer add up to the number of ids sent.
  if (!ids.is_array() || ids.empty() || ids.size() > MAX_REVIEW_CHOICES) throw InvalidValue(BAD_LIST);
  std::set<std::string> wanted;
  for (const Json& id : ids)
    if (!id.is_string() || !wanted.insert(id.get<std::string>()).second) throw InvalidValue(BAD_LIST);

  std::lock_guard guard(lock);
  if (worker.joinable() || maintenance_worker_alive())
    throw RuntimeFailure("Pause and wait for the current operation before queueing retries");
  std::string state = text_of(job, "state");
  if (state != "review" && state != "paused" && state != "cancelled" && state != "complete")
    throw RuntimeFailure("Finish the scan inventory before queueing retries");
  std::int64_t queued = 0, already = 0, not_eligible = 0;
  Json next = job;
  {
    auto db = connect();
    db.begin_immediate();
    std::vector<ReviewRow> rows = read_review_set(db, job);
    Json rules = saved_rules(db, text_of(job, "root"));
    if (validation::member(body, "revision") != Json(revision(job, rows, rules))) throw InvalidValue(STALE_RETRY);
    std::map<std::string, const ReviewRow*> members;
    for (const ReviewRow& row : rows) members.emplace(row.id, &row);
    // One unknown id refuses the whole request before any task has been changed.
    for (const auto& id : wanted)
      if (!members.count(id)) throw InvalidValue(NOT_IN_SCAN);

    auto dups = duplicate_paths(db);
    CompiledRules compiled = compile_rules(rules);
    auto tasks = _review_retry_tasks(db, job);
    Remaining remaining(job);
    std::int64_t from_error = 0, from_skipped = 0, copies = 0;
    for (const auto& id : wanted) {
      const ReviewRow& row = *members[id];
      // Inclusion is worked out afresh from the saved rules, in the same way as the inventory's
      // `retry_eligible`, so the answer agrees with what the reviewer was shown.
      if (!_review_retry_eligible(row, include_row(row, compiled, dups).included)) {
        ++not_eligible;
        continue;
      }
      if (!tasks) {
        // Without a matching task table nothing can be queued here. A clip that `Remaining` still
        // accepts counts as already queued; another is reported as not eligible.
        ++(remaining(row) ? already : not_eligible);
        continue;
      }
      auto task = tasks->find(id);
      std::string task_state = task == tasks->end() ? std::string() : task->second;
      if (task_state == "queued" || task_state == "deferred" || task_state == "active") {
        // Tasks already due are left untouched, which keeps their attempts and priority.
        ++already;
      } else if (task_state == "error" || task_state == "skipped") {
        db.run("UPDATE scan_tasks SET state='queued', attempts=0, error='', priority=? WHERE clip_id=?",
               task_priority(row), id);
        ++queued;
        // Remembers where each task came from, so that `errors` and `skipped` are each lowered by
        // their own share. A missing task, or one in a state not named above, is reported as not
        // eligible.
        ++(task_state == "error" ? from_error : from_skipped);
        if (task_state == "skipped" && row.has_duplicate) ++copies;
      } else {
        ++not_eligible;
      }
    }
    if (queued > 0) {
      // With index 40, retrying three failed and one skipped task gives 36, with `errors` down by
      // 3 and `skipped` by 1.
      next["index"] = drop(next, "index", queued);
      next["errors"] = drop(next, "errors", from_error);
      next["skipped"] = drop(next, "skipped", from_skipped);
      next["duplicates"] = drop(next, "duplicates", copies);
      if (text_of(next, "state") == "complete") next["state"] = "paused";
      next.erase("finished");
      next["current"] = "";
      next["phase"] = "";
      next["message"] = std::to_string(queued) + " failed clips queued for retry. Resume when ready.";
      store_job(db, next);
      // The queue no longer matches what the last save recorded, so its checkpoint is dropped.
      db.run("DELETE FROM settings WHERE key=?", REVIEW_UNDO_KEY);
    }
  }
  if (queued > 0) job = std::move(next);
  return {{"queued", queued}, {"already_queued", already}, {"not_eligible", not_eligible}};
}

// ---- Review thumbnails -------------------------------------------------------------------

Json VisualReviewFeatures::review_clip(const std::string& clip_id) {
  Json snapshot;
  {
    // Holds the lock just long enough to copy the job; the queries run without it, so loading a
    // thumbnail does not block the scan controls.
    std::lock_guard guard(lock);
    snapshot = job;
  }
  auto db = connect();
  std::optional<db::Row> row;
  // A full scan keeps its members in the database, other scans list them in the job's `ids`. A
  // clip outside the scan is reported as not found even if the catalogue has it.
  if (validation::member(snapshot, "full") == true) {
    if (in_inventory_queue(db, clip_id)) row = db.one("SELECT * FROM clips WHERE id=?", clip_id);
  } else {
    const Json& ids = validation::member(snapshot, "ids");
    if (ids.is_array() && std::find(ids.begin(), ids.end(), Json(clip_id)) != ids.end())
      row = db.one("SELECT * FROM clips WHERE id=?", clip_id);
  }
  if (!row) throw NotFound("File is not in this scan");
  Json record = Json::object();
  for (std::size_t i = 0; i < row->size(); ++i) record[row->names()[i]] = (*row)[i].json();
  return record;
}

fs::path VisualReviewFeatures::review_frame(const std::string& clip_id, const Json& index_value, bool generate) {
  auto index = validation::whole(index_value, 0, 4);
  if (!index) throw InvalidValue("Invalid frame");
  Json clip = review_clip(clip_id);
  const std::string path = text_of(clip, "path");
  const bool photo = is_photo(path);
  // A photo has one picture, so a request for any frame from 0 to 4 leads to `frame-2.jpg`.
  if (photo) index = 2;
  const std::string name = "frame-" + std::to_string(*index);
  const fs::path cache = this->cache(clip);
  const fs::path target = cache / (name + ".jpg");
  std::error_code ec;
  // Without `generate` the path is returned even when no file is there, so the caller has to check
  // that it exists.
  if (fs::exists(target, ec) || !generate) return target;

  // One extraction runs at a time. A second caller is turned away at once instead of waiting, so
  // requests do not pile up behind a slow file.
  std::unique_lock busy(_review_frames_lock, std::try_to_lock);
  if (!busy.owns_lock()) throw RuntimeFailure("Another thumbnail is loading. Try again shortly.");
  clip = review_clip(clip_id);
  // Another caller may have finished this frame between the first check and getting the lock, so
  // look again before extracting.
  if (fs::exists(target, ec)) return target;
  const std::string key = text_of(clip, "source_key");
  // The fingerprint is compared before and after extraction, so a file replaced in the meantime
  // does not leave a picture of the wrong content accepted under the old key.
  if (media::fingerprint(path).first != key) throw RuntimeFailure("Source changed. Rescan to refresh the preview.");
  if (photo) {
    try {
      photos::photo_frame(path, cache, photos::Seconds(REVIEW_FRAME_SECONDS));
    } catch (const media::ToolTimedOut&) {
      throw RuntimeFailure("Thumbnail extraction took longer than 15 seconds. Your file selection is unchanged.");
    }
    if (media::fingerprint(path).first != key) throw RuntimeFailure("Source changed while loading thumbnail");
    return target;
  }

  // The frame is written beside its target and renamed once complete, so a reader that finds
  // `target` does not meet a half-written picture.
  const fs::path temporary = cache / (name + ".review.jpg");
  // Removes the temporary file on each way out, including exceptions. After a successful rename
  // there is nothing left to remove, and the error code keeps the destructor from throwing.
  struct Cleanup {
    const fs::path& file;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  } cleanup{temporary};
  try {
    Json metadata = sampling_metadata(clip, path, cache, REVIEW_FRAME_SECONDS);
    fs::create_directories(cache);
    // A missing or non-numeric duration counts as 0 when the frame times are worked out. `at`
    // throws if there is no time for the requested index.
    double duration = metadata.contains("duration") && metadata["duration"].is_number()
                          ? metadata["duration"].get<double>()
                          : 0;
    double seconds = media::frame_times(duration).at(static_cast<std::size_t>(*index));
    media::_extract_frame(path, temporary, metadata, seconds, media::Seconds(REVIEW_FRAME_SECONDS), false);
    if (media::fingerprint(path).first != key) throw RuntimeFailure("Source changed while loading thumbnail");
    auto db = connect();
    db.begin_immediate();
    // The row is read again inside the transaction, as a rescan may have changed or removed it
    // during extraction. The frame takes its final name only after this check.
    auto row = db.one("SELECT source_key FROM clips WHERE id=?", clip_id);
    if (!row || (*row)["source_key"].text() != key) throw RuntimeFailure("File changed in the catalogue");
    fs::rename(temporary, target);
    // Fills in metadata only where none is stored, so a preview does not overwrite what a scan has
    // recorded.
    db.run("UPDATE clips SET metadata=? WHERE id=? AND metadata IS NULL", dump_compact(metadata), clip_id);
  } catch (const media::ToolTimedOut&) {
    // The text states 15 seconds itself and does not follow REVIEW_FRAME_SECONDS, so a new limit
    // has to be changed here and in the photo branch as well.
    throw RuntimeFailure("Thumbnail extraction took longer than 15 seconds. Your file selection is unchanged.");
  }
  return target;
}

}  // namespace reelwright
