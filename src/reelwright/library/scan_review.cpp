#include "reelwright/library/scan_review.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "reelwright/base/errors.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/storage/photos.hpp"
#include "reelwright/base/text.hpp"

namespace reelwright {
namespace {

using text::Regex;

// The naming rules, compiled once. Inputs are case-folded before matching, so the patterns
// are written in lower case; \w, \d and \b are Unicode-aware.
struct Patterns {
  Regex copy_marker{R"((?:[ _-]+copy(?:[ _-]*\d+)?|\s*\(\d+\))$)"};
  Regex graphic{R"((?:^|[\W_])(?:logo animation|animated (?:title|logo)s?|(?:opening|closing|title) animation|lower[ -]?thirds?|motion graphics?|stinger|bumper)(?:$|[\W_]))"};
  Regex final_cut{R"((?:^|[\W_])(?:final\d*|master|deliverable|export\d*)(?:$|[\W_]))"};
  Regex camera_naming{R"((?:dji[_-]\d+(?:[_-]\d+)*(?:[_-][ds])?|(?:mvi|img|fp|bml|chp)[_-]\d+(?:[-_]\d+)*|[ca]\d{4,}|[a-z]\d{3}[a-z]\d{3}.*))"};
  Regex manufacturer_naming{R"((?:_?dsc_?\d{4,}|(?:gopr\d{4}|g[hpx]\d{6})|p\d{7}|[a-z_]{2}\d{4}c\d{3}_[a-z0-9_]+|[a-z0-9]\d{3}_\d{8}_c\d{3,}|.+_\d{4}-\d{2}-\d{2}_\d{4}_c\d{3,}))"};
  Regex five_digits{R"(\d{5})"};
  Regex mxf_naming{R"((?:\d{3,}_\d{3,}|sony[ _-]+nz\d+|cam\d+[ _-]+m\d+|(?:clip|fx)\d+))"};
  Regex edited{R"((?:^|[\W_])(?:draft\d*|teaser\d*|highlights?|edited|nomusic)(?:$|[\W_]))"};
  Regex export_folder{R"(^(?:exports?|deliverables|masters)(?:[ (._-]|$))"};
  Regex numbered{R"((?:dji[_-]?\d+|[ca]\d{4,}|chp[-_]\d+|[a-z]\d{3}[a-z]\d{3}.*))"};
  Regex footage_folder{R"(\b(?:footage|b[- ]?roll|drone|rushes)\b)"};
  Regex camera_folder{R"(\b(?:sony|canon|panasonic|blackmagic|gopro|dji|mavic|mini [2345]|air [23]|fx[369]|a7s?)\b)"};
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

bool any_equal(const std::vector<std::string>& folders, std::initializer_list<std::string_view> names) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
    return std::find(names.begin(), names.end(), folder) != names.end();
  });
}

template <class Test>
bool any_folder(const std::vector<std::string>& folders, Test&& test) {
  return std::any_of(folders.begin(), folders.end(), test);
}

bool is_category_key(const Json& value) {
  return value.is_string() && std::any_of(std::begin(CATEGORIES), std::end(CATEGORIES),
                                          [&](const Category& c) { return c.key == value.get<std::string>(); });
}

bool is_rule_list(const Json& value) {
  if (!value.is_array() || value.size() > 200) return false;
  return std::all_of(value.begin(), value.end(), [](const Json& item) {
    if (!item.is_string()) return false;
    const auto& s = item.get_ref<const std::string&>();
    return !text::trim(s).empty() && text::length(s) <= 500;
  });
}

bool contains(const Json& list, std::string_view key) {
  return list.is_array() && std::any_of(list.begin(), list.end(), [&](const Json& v) { return v == key; });
}

std::string normalised_path(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return text::casefold(p);
}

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

std::pair<std::string, std::string> classify(std::string_view path) {
  const Patterns& re = patterns();
  std::string folded = text::casefold(path);
  std::vector<std::string> folders;
  size_t start = 0;
  while (true) {
    size_t cut = folded.find_first_of("\\/", start);
    if (cut == std::string::npos) break;
    folders.push_back(folded.substr(start, cut - start));
    start = cut + 1;
  }
  std::string name = folded.substr(start);
  auto [stem_view, ext_view] = media::split_extension(name);
  std::string stem(stem_view), ext(ext_view);
  std::string camera_stem = stem;
  if (auto marker = re.copy_marker.find(stem)) camera_stem.erase(marker->first, marker->second - marker->first);

  if (is_photo(path)) return {"camera", "Photo selected for the photo library"};
  if (re.graphic.search(stem)) return {"other", "Filename suggests a standalone graphic, logo or animation"};
  if (re.final_cut.search(stem)) return {"finished", "Filename suggests a final, master or export"};
  if (re.camera_naming.full_match(camera_stem)) return {"camera", "Recognised camera clip naming pattern"};
  if (re.manufacturer_naming.full_match(camera_stem)) return {"camera", "Recognised manufacturer clip naming pattern"};
  if ((ext == ".mts" || ext == ".m2ts") && re.five_digits.full_match(camera_stem))
    return {"camera", "Numbered AVCHD recording"};
  if (ext == ".mxf" && re.mxf_naming.full_match(camera_stem)) return {"camera", "Recognised numbered MXF clip pattern"};
  if (re.edited.search(stem)) return {"finished", "Filename suggests an edited version, teaser or highlights"};
  if (any_equal(folders, {"final", "export", "finals", "exports", "masters", "deliverables", "finished videos"}) ||
      any_folder(folders, [&](const std::string& f) { return re.export_folder.starts_with(f); }))
    return {"finished", "In an exports, deliverables or finished-video folder"};
  if (any_equal(folders, {"gfx", "titles", "graphics", "animations", "motion graphics"}))
    return {"other", "Folder suggests graphics; the video still needs visual verification"};
  if (re.numbered.full_match(stem)) return {"camera", "Camera-style numbered filename"};
  if (any_equal(folders, {"raw", "clip", "dcim", "avchd", "broll", "clips", "drone", "stock", "rushes", "xdroot",
                          "footage", "b roll", "b-roll", "stock footage"}) ||
      any_folder(folders, [&](const std::string& f) { return re.footage_folder.search(f); }))
    return {"camera", "In a footage, drone or stock folder"};
  if (any_folder(folders, [&](const std::string& f) { return re.camera_folder.search(f); }))
    return {"camera", "Folder suggests a camera or drone"};
  return {"unknown", "Auto included; visual AI will assess the category during analysis"};
}

Json validate(const Json& value) {
  static constexpr std::string_view KEYS[] = {"folders", "patterns", "categories", "max_duration"};
  if (!value.is_object()) throw InvalidValue("Invalid scan rules");
  for (const auto& [key, v] : value.items())
    if (std::find(std::begin(KEYS), std::end(KEYS), key) == std::end(KEYS)) throw InvalidValue("Invalid scan rules");

  Json categories = value.contains("categories") ? value["categories"] : Json{"camera", "finished", "unknown"};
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

std::pair<bool, std::string> decision(const Json& clip, const Json& rules) {
  std::string path = text_field(clip, "path");
  std::string stored = text_field(clip, "media_category");
  std::string category = stored.empty() ? classify(path).first : stored;
  const Json& categories = rules.contains("categories") ? rules["categories"] : Json::array();
  bool provisional_graphic = category == "other" && stored.empty() && contains(categories, "unknown");
  if (!contains(categories, category) && !provisional_graphic) return {false, "Category excluded"};

  std::string filename = text_field(clip, "filename");
  if (filename.empty()) {
    size_t cut = path.find_last_of("\\/");
    filename = cut == std::string::npos ? path : path.substr(cut + 1);
  }
  auto name = text::code_points(text::casefold(filename));
  if (rules.contains("patterns") && rules["patterns"].is_array())
    for (const auto& pattern : rules["patterns"])
      if (pattern.is_string() && text::wildcard_match(name, text::code_points(text::casefold(pattern.get<std::string>()))))
        return {false, "Filename exclusion"};

  std::string normalised = normalised_path(path);
  if (rules.contains("folders") && rules["folders"].is_array())
    for (const auto& folder : rules["folders"]) {
      if (!folder.is_string()) continue;
      std::string prefix = normalised_path(folder.get<std::string>());
      while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
      prefix += '/';
      if (normalised.starts_with(prefix)) return {false, "Folder excluded"};
    }

  if (rules.contains("max_duration") && rules["max_duration"].is_number() &&
      stored_duration(clip) > rules["max_duration"].get<double>())
    return {false, "Longer than duration limit"};
  return {true, provisional_graphic ? "Included pending visual verification" : "Included"};
}

}  // namespace reelwright
