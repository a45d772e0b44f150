/*
 * Turns scan rules and what is known of a clip into an include or exclude verdict with its reason.
 * Raw rules go through validate, which fills in defaults and throws on bad input, then
 * compile_rules, which folds case and separators once for a whole set. The decision overload that
 * takes compiled rules tests a file in a fixed order, and the first test to fail supplies the
 * reason; the Json overload prepares one clip for it. The cache inside suggestion is the one piece
 * of mutable shared state and has its own mutex.
 */
#include "reelwright/library/scan_review.hpp"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "reelwright/base/errors.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/storage/photos.hpp"
#include "reelwright/base/text.hpp"

namespace reelwright {
namespace {

using text::Regex;

// An empty list passes and means no exclusions. Blank entries fail, and 200 rules of 500
// characters each are still accepted.
bool is_rule_list(const Json& value) {
  if (!value.is_array() || value.size() > 200) return false;
  return std::all_of(value.begin(), value.end(), [](const Json& item) {
    if (!item.is_string()) return false;
    const auto& s = item.get_ref<const std::string&>();
    return !text::trim(s).empty() && text::length(s) <= 500;
  });
}

// Rules and clip paths must both pass through here to be comparable: "D:\Clips\A.MOV" becomes
// "d:/clips/a.mov", so folder rules ignore case and separator style.
std::string normalised_path(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return text::casefold(p);
}

// Parsing with exceptions off turns broken text into a discarded value that fails the object test,
// so damaged metadata reads as 0 and passes every validated duration limit.
double stored_duration(const Json& clip) {
  if (!clip.contains("metadata")) return 0;
  Json metadata = clip["metadata"];
  if (metadata.is_string()) metadata = Json::parse(metadata.get<std::string>(), nullptr, false);
  if (!metadata.is_object() || !metadata.contains("duration") || !metadata["duration"].is_number()) return 0;
  return metadata["duration"].get<double>();
}

std::string text_field(const Json& clip, const char* key) {
  return clip.is_object() && clip.contains(key) && clip[key].is_string() ? clip[key].get<std::string>() : std::string();
}

}  // namespace

Json validate(const Json& value) {
  static constexpr std::string_view KEYS[] = {"folders", "patterns", "categories", "max_duration"};
  if (!value.is_object()) throw InvalidValue("Invalid scan rules");
  for (const auto& [key, v] : value.items())
    if (std::find(std::begin(KEYS), std::end(KEYS), key) == std::end(KEYS)) throw InvalidValue("Invalid scan rules");

  Json categories = value.contains("categories") ? value["categories"] : Json{"camera", "finished", "unknown"};
  // An empty category list is valid and then excludes every file, because decision finds no
  // category listed.
  if (!categories.is_array() || !std::all_of(categories.begin(), categories.end(), is_category_key))
    throw InvalidValue("Choose valid video categories");
  Json patterns = value.contains("patterns") ? value["patterns"] : Json::array();
  Json folders = value.contains("folders") ? value["folders"] : Json::array();
  if (!is_rule_list(patterns) || !is_rule_list(folders)) throw InvalidValue("Use up to 200 exclusion rules");
  Json max_duration = value.contains("max_duration") ? value["max_duration"] : Json();
  if (!max_duration.is_null()) {
    bool valid = max_duration.is_number() && max_duration.get<double>() > 0 && max_duration.get<double>() <= 864000;
    if (!valid) throw InvalidValue("Enter a positive duration limit");
  }
  Json rules = Json::object();
  rules["categories"] = categories;
  rules["patterns"] = patterns;
  rules["folders"] = folders;
  rules["max_duration"] = max_duration;
  return rules;
}

CompiledRules compile_rules(const Json& rules) {
  CompiledRules out;
  if (rules.contains("categories") && rules["categories"].is_array())
    for (const auto& c : rules["categories"])
      if (c.is_string()) out.categories.push_back(c.get<std::string>());
  if (rules.contains("patterns") && rules["patterns"].is_array())
    for (const auto& pattern : rules["patterns"])
      if (pattern.is_string()) out.patterns.push_back(text::code_points(text::casefold(pattern.get<std::string>())));
  if (rules.contains("folders") && rules["folders"].is_array())
    for (const auto& folder : rules["folders"]) {
      if (!folder.is_string()) continue;
      std::string prefix = normalised_path(folder.get<std::string>());
      while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
      // The closing slash keeps a rule to whole folder names: "D:\Clips" becomes "d:/clips/",
      // which matches "d:/clips/a.mov" but not "d:/clips2/a.mov".
      out.folders.push_back(prefix + '/');
    }
  if (rules.contains("max_duration") && rules["max_duration"].is_number())
    out.max_duration = rules["max_duration"].get<double>();
  return out;
}

std::pair<bool, std::string> decision(const DecisionFacts& facts, const CompiledRules& rules) {
  std::string_view category = facts.media_category.empty() ? facts.suggested : facts.media_category;
  auto listed = [&](std::string_view key) {
    return std::find(rules.categories.begin(), rules.categories.end(), key) != rules.categories.end();
  };
  // A graphic suggested by the path alone is a weak guess, so it is let in when "unknown" is
  // listed, as it is by default. Once "other" is the stored category this no longer applies, and
  // the rules must list "other" itself.
  bool provisional_graphic = category == "other" && facts.media_category.empty() && listed("unknown");
  if (!listed(category) && !provisional_graphic) return {false, "Category excluded"};

  std::string_view filename = facts.filename;
  if (filename.empty()) {
    size_t cut = facts.path.find_last_of("\\/");
    filename = cut == std::string_view::npos ? facts.path : facts.path.substr(cut + 1);
  }
  if (!rules.patterns.empty()) {
    auto name = text::code_points(text::casefold(filename));
    for (const auto& pattern : rules.patterns)
      if (text::wildcard_match(name, pattern)) return {false, "Filename exclusion"};
  }
  if (!rules.folders.empty()) {
    std::string normalised = normalised_path(facts.path);
    for (const auto& prefix : rules.folders)
      if (normalised.starts_with(prefix)) return {false, "Folder excluded"};
  }
  // The limit is inclusive: with 600, a clip of 600 stays and one of 600.5 is excluded.
  if (rules.max_duration && facts.duration > *rules.max_duration) return {false, "Longer than duration limit"};
  return {true, provisional_graphic ? "Included pending visual verification" : "Included"};
}

std::pair<bool, std::string> decision(const Json& clip, const Json& rules) {
  std::string path = text_field(clip, "path");
  std::string filename = text_field(clip, "filename");
  std::string stored = text_field(clip, "media_category");
  // DecisionFacts holds views, so these strings must stay in named locals until decision returns.
  std::string suggested = stored.empty() ? classify(path).first : std::string();
  return decision(DecisionFacts{path, filename, stored, suggested, stored_duration(clip)}, compile_rules(rules));
}

const std::pair<std::string, std::string>& suggestion(const std::string& path) {
  static std::mutex guard;
  static std::unordered_map<std::string, std::unique_ptr<std::pair<std::string, std::string>>> known;
  {
    std::lock_guard hold(guard);
    auto it = known.find(path);
    if (it != known.end()) return *it->second;
  }
  // Classification runs outside the mutex, so two threads may classify the same new path. The
  // later emplace then finds the first entry and both callers get a reference to that one.
  auto made = std::make_unique<std::pair<std::string, std::string>>(classify(path));
  std::lock_guard hold(guard);
  // Entries are never dropped (callers keep references); a catalogue's paths bound the size.
  auto [it, added] = known.emplace(path, std::move(made));
  return *it->second;
}

std::string_view category_label(std::string_view key) {
  for (const auto& c : CATEGORIES)
    if (c.key == key) return c.label;
  return {};
}

bool is_category_key(const Json& value) {
  return value.is_string() && !category_label(value.get_ref<const std::string&>()).empty();
}

std::string parent_folder(std::string_view path) {
  if (path.starts_with("/")) {
    auto cut = path.find_last_of('/');
    std::string_view head = path.substr(0, cut + 1);
    while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
    return std::string(head);
  }
  // Windows rules: a drive ("D:") or share ("\\server\share") root stays whole.
  auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  size_t drive = 0;
  if (path.size() >= 2 && path[1] == ':') {
    drive = 2;
  } else if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    // For "\\server\share\a.mov" the second search stops after "share", so the protected root is
    // "\\server\share". A share with nothing after it is protected whole.
    size_t server_end = path.find_first_of("\\/", 2);
    if (server_end != std::string_view::npos) {
      size_t share_end = path.find_first_of("\\/", server_end + 1);
      drive = share_end == std::string_view::npos ? path.size() : share_end;
    }
  }
  auto cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos || cut < drive) return std::string(path.substr(0, drive));
  std::string_view head = path.substr(0, cut + 1);
  size_t keep = head.size();
  while (keep > drive && is_sep(head[keep - 1])) --keep;
  // "D:\a.mov" is trimmed to "D:", then gets its separator back as "D:\"; "D:\clips\a.mov" gives
  // "D:\clips" and skips this step.
  if (keep == drive) keep = std::min(head.size(), drive + 1);  // the root itself: "D:\\"
  return std::string(head.substr(0, keep));
}

}  // namespace reelwright
