/*
 * Derives the data that search works on from a clip's JSON: one string of normalised words and one
 * binary embedding. Both functions tolerate absent or mistyped fields; the words simply lack them,
 * while an unusable embedding gives no value at all.
 */
#include "reelwright/search_index.hpp"

#include <bit>
#include <cstring>
#include <filesystem>

#include "reelwright/search.hpp"

namespace reelwright {

namespace {

std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string keywords_of(const Json& object) {
  std::string joined;
  auto it = object.find("keywords");
  if (it == object.end() || !it->is_array()) return joined;
  for (const auto& k : *it) {
    if (!k.is_string()) continue;
    if (!joined.empty()) joined += ' ';
    joined += k.get<std::string>();
  }
  return joined;
}

}  // namespace

std::string document(std::string_view filename, const Json& ai, const Json& overrides) {
  Json merged = ai.is_object() ? ai : Json::object();
  if (overrides.is_object()) {
    // An override replaces the whole value under its key, so an overriding keyword list is not
    // joined with the original one.
    for (const auto& [key, value] : overrides.items()) merged[key] = value;
  }
  std::string title = text_of(merged, "title");
  // An untitled clip takes its file stem, and the full name is added as well: "A001.mov" alone
  // gives "a001 a001 mov".
  if (title.empty()) title = std::filesystem::path(filename).stem().string();
  std::vector<std::string> values = {title, text_of(merged, "description"), keywords_of(merged),
                                     std::string(filename)};
  if (auto it = merged.find("moments"); it != merged.end() && it->is_array()) {
    for (const auto& moment : *it) {
      if (!moment.is_object()) continue;
      values.push_back(text_of(moment, "title"));
      values.push_back(text_of(moment, "description"));
      values.push_back(keywords_of(moment));
    }
  }
  std::string doc;
  for (const auto& value : values) {
    for (const auto& word : tokens(value)) {
      if (!doc.empty()) doc += ' ';
      doc += word;
    }
  }
  return doc;
}

std::optional<db::Blob> packed_vector(const Json& embedding) {
  if (!embedding.is_array() || embedding.empty()) return std::nullopt;
  db::Blob out(embedding.size() * 4);
  std::size_t i = 0;
  for (const auto& v : embedding) {
    if (!v.is_number() || v.is_boolean()) return std::nullopt;
    auto bits = std::bit_cast<std::uint32_t>(v.get<float>());
    // Shifting fixes the byte order whatever the host: 1.0 has the bits 0x3F800000 and is stored
    // as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) out[i++] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

void SearchIndexFeatures::init_search_index(db::Connection&) {}

}  // namespace reelwright
