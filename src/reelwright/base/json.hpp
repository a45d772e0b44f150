#pragma once
// One JSON type for the whole program: objects keep their keys in the order they were built,
// because answers and stored records have a fixed key order.

#include <nlohmann/json.hpp>
#include <string>

namespace reelwright {

using Json = nlohmann::ordered_json;

// Compact JSON, UTF-8 written as is (never \u-escaped); invalid UTF-8 in a text is replaced
// rather than failing the whole answer. The same bytes as
// `value.dump(-1, ' ', false, Json::error_handler_t::replace)`, written faster: texts that need
// no escape are copied whole.
std::string dump_compact(const Json& value);

}  // namespace reelwright
