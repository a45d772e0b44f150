#pragma once
// Clip records as the interface and the exports see them, and the text their search vector is
// made from, and the operations that read and edit single clips.

#include <filesystem>
#include <string>

#include "reelwright/base/json.hpp"
#include "reelwright/store/catalogue_core.hpp"

namespace reelwright {

inline constexpr const char* CLIP_NOT_FOUND = "Clip not found";

// The public view of a raw clip row (JSON columns as text) or of a record whose JSON columns
// are already parsed. Generated details with the user's overrides laid over them; never the
// embedding. Needs no database.
Json public_clip(const Json& clip);
// The same made straight from the first `columns` columns of the statement's current row,
// which have distinct names (the row read as a record: null for a blob).
Json public_clip(db::Statement& row, int columns);
// Members a view has room for beyond the clip's own, so that those a page adds (storage,
// effective LUT, match reason) never move the others: moving an object's members copies them.
inline constexpr std::size_t VIEW_ROOM = 24;

// The five-line text the clip's search vector is made from. `ai` and `overrides`, when they
// are objects, are used instead of the clip's own columns.
std::string search_text(const Json& clip, const Json& ai = nullptr, const Json& overrides = nullptr);

// Members of a clip row as a JSON object: a text member ("" when absent or not text), and a
// JSON column parsed (null when absent or unparsable; already parsed values as they are).
std::string row_text(const Json& row, const char* key);
Json row_json(const Json& row, const char* key);

// The category the path rules suggest for each clip's path, kept per path in
// `path_categories` so that figures and filters never run the rules per row: added by
// triggers when a clip is inserted or its path changes, and for every clip when the rules
// (PATH_RULES_VERSION) are not those it was filled by. An init step, run at every start.
void init_path_categories(db::Connection& db);

class ClipFeatures : public virtual CatalogueCore {
 public:
  // The raw row of a visible clip as a JSON object (JSON columns still text); a missing or
  // archived clip is NotFound "Clip not found".
  Json clip(const std::string& clip_id);
  // The clip's cache folder: stills and workspace previews, named by its fingerprint.
  std::filesystem::path cache(const Json& clip) const;
  // Stock select flag and description overrides; both journalled.
  void favourite(const std::string& clip_id, const Json& value);
  void edit(const std::string& clip_id, const Json& values);
  // The interface theme: "forest", "graphite" (the default) or "light".
  std::string theme();
  void set_theme(const Json& theme);
};

}  // namespace reelwright
