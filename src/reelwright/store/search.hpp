#pragma once
// The word matcher behind text search: tokens, word variants and synonym groups, matching a
// query against labelled fields with an explanation, and the keyword index expression that
// narrows a search before any clip is read.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reelwright/base/json.hpp"

namespace reelwright {

// The maximal runs of letters, digits and combining marks (any script; the underscore is not
// part of a word) of the composed (NFC), case-folded text, each word composed again. Invalid
// UTF-8 bytes separate words.
std::vector<std::string> tokens(std::string_view text);

// The text under `key` of a JSON object, or the empty text when it is not one.
std::string text_of(const Json& object, const char* key);
// The object's `keywords` texts joined by single spaces.
std::string joined_keywords(const Json& object);

namespace search {

using reelwright::tokens;

// Version of the rules of `tokens`. The word index stores the version it was built with and
// is rebuilt once at start-up when this differs: 1 split words at combining marks and did not
// compose, 2 is the rule above.
inline constexpr const char* TOKENS_VERSION = "2";

// Case-folded synonym groups: a word of a group matches every other word of it.
extern const std::vector<std::vector<std::string>> GROUPS;

// The words a query word also finds: its synonym group, else the word and its singular (a
// word of more than 3 characters ending in "s"), else the word and its plural.
std::vector<std::string> variants(const std::string& word);

// A labelled field: `title`, `keywords`, `description`, `filename`, `folder` or `camera`, and
// its text.
using Field = std::pair<std::string, std::string>;

// A field's weight: title 4, keywords 3, description 2, any other 1.
int weight(std::string_view label);

struct Match {
  double score = 0;
  std::string reason;                  // "word in field; ..." or empty when nothing matched
  std::optional<double> moment;        // seconds of the timed sample that matched, if any
};

// Every query word must be found in some field (the first in the given order wins, adding
// that field's weight), else the score is 0. The score is the mean weight per query word.
Match match(std::string_view query, const std::vector<Field>& fields);

// The fields of a public clip view: title, keywords, description, file name, then its folder
// names and its camera.
std::vector<Field> fields(const Json& clip);

// The folder names a clip is found by: the scanned folder's own name and every folder between
// it and the file ("/" or "\\" separated).
std::string folder_words(std::string_view root, std::string_view relative_path);
// The effective camera of a stored clip: the confirmed name, else the probed one.
std::string camera_words(const Json& metadata, std::string_view camera_override);

// Matches the clip's fields, then each timed sample of its description record.
Match match_clip(std::string_view query, const Json& clip);

// The keyword index query for `query`: per word the group of its variants as quoted phrases
// joined by OR, the groups joined by AND. Never lets index syntax from the user through.
// Empty when the query has no word.
std::string expression(std::string_view query);
// How many variants (phrases of the expression) each query word has, in order.
std::vector<std::size_t> variant_counts(std::string_view query);

}  // namespace search
}  // namespace reelwright
