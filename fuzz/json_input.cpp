// JSON from outside the program on hostile text: the nesting limit, the parser's messages,
// and the strict readers that every route applies to the members it takes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reelwright/base/errors.hpp"
#include "reelwright/base/json_input.hpp"
#include "reelwright/base/validation.hpp"

using namespace reelwright;

namespace {

void read_members(const Json& value, int depth) {
  if (depth > static_cast<int>(MAX_INPUT_DEPTH) + 1) std::abort();  // deeper input was refused
  validation::boolean(value);
  validation::whole(value, 1, 500);
  validation::whole(value);
  validation::text(value, 149);
  validation::hex_id(value, validation::CLIP_ID_LENGTH);
  validation::hex_id(value, validation::ID_LENGTH);
  if (value.is_string()) {
    validation::whole_text(value.get<std::string>());
    validation::length(value.get<std::string>());
  }
  validation::only_keys(value, {"root", "limit", "full"});
  if (value.is_structured())
    for (const auto& member : value) read_members(member, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool deep = nesting_depth(text, MAX_INPUT_DEPTH) > MAX_INPUT_DEPTH;
  try {
    Json value = parse_input(text);
    if (deep) std::abort();  // nesting past the limit must be refused
    read_members(value, 1);
    // What the program writes it reads back unchanged.
    if (dump_compact(parse_input(dump_compact(value))) != dump_compact(value)) std::abort();
    // The program's writer gives the library's own bytes.
    if (dump_compact(value) != value.dump(-1, ' ', false, Json::error_handler_t::replace)) std::abort();
  } catch (const InvalidValue& e) {
    if (validation::length(e.what()) > EXCERPT_LIMIT + 64) std::abort();
  }
  excerpt(text);
  return 0;
}
