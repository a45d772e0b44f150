#pragma once
// The derived search data kept beside the clip rows: the word index and packed vectors.

#include <optional>
#include <string>

#include "reelwright/catalogue_core.hpp"

namespace reelwright {

// The clip's word document: the merged title, description, keywords, file name and moment
// texts, as case-folded word tokens joined by single spaces.
std::string document(std::string_view filename, const Json& ai, const Json& overrides);

// The embedding as consecutive little-endian 32-bit floats, or nothing for an empty or null
// embedding. Entries that are not numbers make the whole value unusable (nothing).
std::optional<db::Blob> packed_vector(const Json& embedding);

class SearchIndexFeatures : public virtual CatalogueCore {
 public:
  void init_search_index(db::Connection& db);
};

}  // namespace reelwright
