#pragma once
// Path classification and scan rules: a video category suggested from the path alone, and
// the user's rules that decide per file whether it goes on to analysis. The free functions
// read only strings and stored values (never a file, the database or the model), so any
// view may call them over a whole review set.

#include <string>
#include <string_view>
#include <utility>

#include "reelwright/store/catalogue_core.hpp"
#include "reelwright/base/json.hpp"

namespace reelwright {

struct Category {
  std::string_view key;
  std::string_view label;
};

inline constexpr Category CATEGORIES[] = {
    {"camera", "Camera footage"},
    {"finished", "Finished videos"},
    {"other", "Animation / motion graphics"},
    {"unknown", "Other video (included)"},
};

// The suggested category key of a path (either separator) and the reason shown for it.
// Never fails.
std::pair<std::string, std::string> classify(std::string_view path);

// A complete scan rules object {categories, patterns, folders, max_duration} with defaults
// filled in. Throws InvalidValue "Invalid scan rules", "Choose valid video categories",
// "Use up to 200 exclusion rules" or "Enter a positive duration limit".
Json validate(const Json& value);

// Whether one file goes on to analysis under validated rules, and why. The clip needs
// `path`, and may carry `filename`, a stored `media_category` and `metadata` (an object or
// its JSON text). Never fails.
std::pair<bool, std::string> decision(const Json& clip, const Json& rules);

class ScanReviewFeatures : public virtual CatalogueCore {
};

}  // namespace reelwright
