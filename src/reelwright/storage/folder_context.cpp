/*
 * Turns a folder path and the titles of its clips into short display text, working only on the
 * strings and JSON it is given. For a path, path_context splits it into components, looks forward
 * for the client and backward for the first telling name. For clips, content_summary asks
 * clip_title for one title per row, counts equal titles, ranks them and lets joined_titles build
 * the line. An empty string means "nothing to show" throughout.
 */
#include "reelwright/storage/folder_context.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "reelwright/base/text.hpp"

namespace reelwright::folder_context {

namespace {

// Entries must be in lower case, because they are compared with the case-folded component.
constexpr std::array<std::string_view, 26> GENERIC_NAMES = {
    "fx3",     "fx6",     "fx9",    "raw",    "card",   "clip",    "dcim",          "home",
    "avchd",   "broll",   "clips",  "drone",  "media",  "video",   "gimbal",        "rushes",
    "stream",  "videos",  "xdroot", "footage", "private", "b roll", "b-roll",        "past projects",
    "stock footage", "current projects"};

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  // The index runs one past the end so that the last component is closed like the others.
  // "D:\Jobs\\A" gives "Jobs" and "A".
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string_view part = path.substr(start, i - start);
    start = i + 1;
    if (part.empty()) continue;
    bool drive = part.size() == 2 && part[1] == ':' &&
                 ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'));
    if (!drive) out.emplace_back(part);
  }
  return out;
}

// A JSON object stored as text or given as an object; anything else is an empty object.
Json object_of(const Json& value) {
  if (value.is_object()) return value;
  if (value.is_string()) {
    // Malformed text parses to a discarded value, which is not an object and so ends as the empty
    // object below.
    Json parsed = Json::parse(value.get<std::string>(), nullptr, false);
    if (parsed.is_object()) return parsed;
  }
  return Json::object();
}

std::string string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool generic_component(std::string_view component) {
  static const text::Regex numbered_card("(?:card|cam|camera)[ _-]*\\d+", true);
  std::string folded = text::casefold(component);
  // The pattern must cover the whole name: "Card 01" is generic, "Card 01 Paris" is not.
  return std::find(GENERIC_NAMES.begin(), GENERIC_NAMES.end(), folded) != GENERIC_NAMES.end() ||
         numbered_card.full_match(component);
}

PathContext path_context(std::string_view path) {
  std::vector<std::string> parts = components(path);
  PathContext out;
  // Stops before the last component, since a closing "clients" folder has no client after it.
  // Later matches overwrite earlier ones. "/Clients/Acme/Wedding/Card 01" gives client "Acme",
  // name "Wedding" and context "Acme · Wedding".
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string folded = text::casefold(parts[i]);
    if (folded == "clients" || folded == "past clients" || folded == "current clients") out.client = parts[i + 1];
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    if (!generic_component(*it)) {
      out.name = *it;
      break;
    }
  // When every component is generic the last one still serves, so "/DCIM/Clips" is named "Clips".
  if (out.name.empty() && !parts.empty()) out.name = parts.back();
  out.context = out.client;
  if (!out.name.empty() && out.name != out.client)
    out.context = out.context.empty() ? out.name : out.context + " · " + out.name;
  return out;
}

std::string clip_title(const Json& ai, const Json& overrides, std::string filename) {
  Json record = object_of(ai);
  const Json given = object_of(overrides);
  // Overrides replace whole fields, so a null or non-string title there hides the AI title and the
  // clip gives none.
  for (const auto& [key, value] : given.items()) record[key] = value;
  std::string title(text::trim(string_member(record, "title")));
  while (!title.empty() && title.back() == '.') title.pop_back();
  // Removing dots can expose a space: "Sunset ." becomes "Sunset " and then "Sunset".
  title = std::string(text::trim(title));
  if (title.empty()) return {};
  // A leading dot is not taken as an extension, so ".clip" stays whole while "A001.mov" becomes
  // "A001".
  if (auto dot = filename.rfind('.'); dot != std::string::npos && dot > 0) filename.resize(dot);
  if (text::casefold(title) == text::casefold(filename)) return {};
  return title;
}

std::string joined_titles(const std::vector<std::string>& ranked) {
  std::string joined;
  for (size_t i = 0; i < ranked.size() && i < 3; ++i) joined += (i ? "; " : "") + ranked[i];
  return text::prefix(joined, 240);
}

std::string content_summary(const Json& rows) {
  struct Count {
    std::string title;
    int count = 0;
  };
  std::vector<Count> counts;  // in order of first appearance
  if (rows.is_array()) {
    for (const Json& row : rows) {
      std::string title = clip_title(row.value("ai", Json()), row.value("overrides", Json()), string_member(row, "filename"));
      if (title.empty()) continue;
      // Titles are grouped by exact text, so "Beach" and "beach" count separately.
      auto same = std::find_if(counts.begin(), counts.end(), [&](const Count& c) { return c.title == title; });
      if (same == counts.end()) counts.push_back({title, 1});
      else ++same->count;
    }
  }
  // The stable sort keeps first appearance as the tie-break: B, A, A, C gives "A; B; C".
  std::stable_sort(counts.begin(), counts.end(), [](const Count& a, const Count& b) { return a.count > b.count; });
  std::vector<std::string> ranked;
  for (size_t i = 0; i < counts.size() && i < 3; ++i) ranked.push_back(counts[i].title);
  return joined_titles(ranked);
}

}  // namespace reelwright::folder_context
