#pragma once
// Technical footage filters, shared by browse, smart lists and saved views: strict checking
// of the filter object, the clip conditions it stands for (as SQL over `clips` with bound
// parameters), and the values the interface offers for each filter.

#include <string>
#include <vector>

#include "reelwright/base/json.hpp"
#include "reelwright/store/catalogue_core.hpp"
#include "reelwright/store/db.hpp"

namespace reelwright {

namespace filters {

// SQL for the effective values of a row of `clips`; the same expressions serve filtering and
// the offered values, so a value offered always finds its clips.
extern const std::string CATEGORY_SQL;    // stored category, else the path rules' suggestion
extern const std::string CAMERA_SQL;      // confirmed camera, else metadata, else "__unknown__"
extern const std::string CODEC_SQL;
extern const std::string RESOLUTION_SQL;  // "1920x1080" or "__unknown__"
extern const std::string FPS_SQL;         // two decimals or "__unknown__"

// Conditions on `clips`, all to be combined with AND; `params` bind their placeholders in
// order.
struct Clauses {
  std::vector<std::string> conditions;
  std::vector<db::Value> params;

  void add(std::string condition, std::vector<db::Value> values = {});
  void append(const Clauses& other);
  // "WHERE a AND b ..." or "" when there is no condition.
  std::string where() const;
};

// The cleaned filter object: empty and null values dropped, durations as numbers. Throws
// InvalidValue with the message of the first rule broken.
Json validate(const Json& value);

// Validates `value` and returns its conditions, in the fixed order of the filter keys.
// Null gives no condition.
Clauses clauses(CatalogueCore& cat, const Json& value);

// The values offered for each filter, keys in the interface's order.
Json facets(CatalogueCore& cat);

}  // namespace filters
}  // namespace reelwright
