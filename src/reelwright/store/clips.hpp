#pragma once
// Clip records as the interface and the exports see them, and the text their search vector is
// made from. The operations that read and edit single clips are members of `Catalogue`.

#include <string>

#include "reelwright/base/json.hpp"

namespace reelwright {

inline constexpr const char* CLIP_NOT_FOUND = "Clip not found";

// The public view of a raw clip row (JSON columns as text) or of a record whose JSON columns
// are already parsed. Generated details with the user's overrides laid over them; never the
// embedding. Needs no database.
Json public_clip(const Json& clip);

// The five-line text the clip's search vector is made from. `ai` and `overrides`, when they
// are objects, are used instead of the clip's own columns.
std::string search_text(const Json& clip, const Json& ai = nullptr, const Json& overrides = nullptr);

// Members of a clip row as a JSON object: a text member ("" when absent or not text), and a
// JSON column parsed (null when absent or unparsable; already parsed values as they are).
std::string row_text(const Json& row, const char* key);
Json row_json(const Json& row, const char* key);

}  // namespace reelwright
