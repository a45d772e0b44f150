#pragma once
// Readable context of a folder, derived from its path and its clips' titles alone: the
// folder's meaningful name and client, and a short summary of what its clips show. Neither
// ever names a camera, and neither touches the file system.

#include <string>
#include <string_view>
#include <vector>

#include "reelwright/base/json.hpp"

namespace reelwright::folder_context {

struct PathContext {
  std::string name;     // the last component that is not a generic folder name
  std::string client;   // the component after the last "clients" folder
  std::string context;  // client and name, the non-empty ones, joined by " · "
};

// True for folder names that say nothing about the footage ("DCIM", "Clips", "Card 01").
bool generic_component(std::string_view component);

// Splits at "/" and "\", dropping empty and drive components ("D:").
PathContext path_context(std::string_view path);

// The three most frequent clip titles (overrides win over the AI record; titles equal to the
// file name are left out) joined by "; ", at most 240 characters. `rows` is an array of
// objects with `ai` and `overrides` (JSON texts or objects) and `filename`.
std::string content_summary(const Json& rows);

// The title one clip gives a content summary ("" when it gives none): the AI record's title
// with the overrides' fields over it, trimmed, without trailing dots, unless it merely repeats
// the file name. `ai` and `overrides` are JSON texts or objects.
std::string clip_title(const Json& ai, const Json& overrides, std::string filename);
// The first three of titles ranked by frequency, as content_summary joins them.
std::string joined_titles(const std::vector<std::string>& ranked);

}  // namespace reelwright::folder_context
