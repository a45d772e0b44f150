/*
 * Scores how well a clip answers a typed query, and writes the same query as a full-text
 * expression. Query and field text go through one tokeniser, so case, punctuation and accent
 * composition do not set them apart. Each query word then widens to its variants, and a set of
 * fields matches only when every word is found in one of them. The clip's own fields are scored
 * first, then its AI samples, which can supply the moment and the reason. Scoring and expression
 * share the tokens and variants, so changing either step affects both.
 */
#include "reelwright/store/search.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "reelwright/base/text.hpp"

namespace reelwright {

namespace {

// Everything else separates words, "_" and the apostrophe included: "DJI_0012.MP4" gives "dji",
// "0012" and "mp4" after folding.
bool is_word_char(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    // Combining marks belong to the letter they sit on: vowel signs and viramas of Indic
    // scripts, and accents that stay separate after composition.
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  // Folding can leave a decomposed sequence (U+01F0 folds to j and a combining caron), so
  // each word is composed again: the same word gives the same token however it was written.
  auto flush = [&] {
    if (!current.empty()) words.push_back(text::nfc(current));
    current.clear();
  };
  // Composed first: "Re\u0301union" (as macOS and some cameras write names) is "Réunion".
  const std::string composed = text::nfc(text);
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(composed.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(composed.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // an invalid byte ends the word
      flush();
      ++p;
      --left;
      continue;
    }
    p += n;
    left -= n;
    if (!is_word_char(cp)) {
      flush();
      continue;
    }
    // Full case folding may turn one code point into several (ß -> ss).
    utf8proc_int32_t folded[8];
    int last = 0;
    utf8proc_ssize_t count =
        utf8proc_decompose_char(cp, folded, 8, UTF8PROC_CASEFOLD, &last);
    // A negative count is an error, and a count above 8 is the room that would have been needed;
    // in both cases the buffer is unusable, so the character goes in unfolded.
    if (count < 0 || count > 8) {
      folded[0] = cp;
      count = 1;
    }
    for (utf8proc_ssize_t i = 0; i < count; ++i) {
      utf8proc_uint8_t buf[4];
      utf8proc_ssize_t len = utf8proc_encode_char(folded[i], buf);
      current.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
    }
  }
  flush();
  return words;
}

namespace search {

// Entries are compared with tokens as they stand, so each must be a single folded, composed word.
// A word takes the first group that holds it, and no plural rule is applied on top: "drone"
// reaches "aerial", but "drones" is in no group and reaches only "drone".
const std::vector<std::vector<std::string>> GROUPS = {
    {"car", "cars", "automobile", "automobiles"},
    {"sea", "ocean", "seaside", "oceanside"},
    {"coast", "coastal", "coastline", "coastlines"},
    {"drone", "aerial"},
    {"lamb", "lambs", "sheep"},
};

namespace {

// "62:05": minutes are not folded into hours.
std::string sample_time(double seconds) {
  auto whole = static_cast<long long>(std::floor(std::max(seconds, 0.0)));
  std::string text = std::to_string(whole / 60);
  text += whole % 60 < 10 ? ":0" : ":";
  return text += std::to_string(whole % 60);
}

}  // namespace

int weight(std::string_view label) {
  if (label == "title") return 4;
  if (label == "keywords") return 3;
  if (label == "description") return 2;
  return 1;  // filename, folder, camera
}

// The result always contains the word itself; match relies on this to prefer the exact word.
std::vector<std::string> variants(const std::string& word) {
  for (const auto& group : GROUPS)
    if (std::find(group.begin(), group.end(), word) != group.end()) return group;
  // The length test leaves short words such as "bus" whole, so they fall through to the added "s".
  // "boats" gives "boats" and "boat", and "boat" gives the same pair, so singular and plural find
  // each other.
  if (word.size() > 1 && word.back() == 's' && text::length(word) > 3)
    return {word, word.substr(0, word.size() - 1)};
  return {word, word + "s"};
}

Match match(std::string_view query, const std::vector<Field>& fields) {
  auto words = tokens(query);
  // A query of punctuation or spaces alone matches nothing rather than everything.
  if (words.empty()) return {};
  // Sorted token lists: fields are short, and a search matches thousands of clips.
  struct TokenSet {
    std::vector<std::string> words;
    bool count(const std::string& w) const { return std::binary_search(words.begin(), words.end(), w); }
  };
  std::vector<TokenSet> field_tokens;
  field_tokens.reserve(fields.size());
  for (const auto& field : fields) {
    auto list = tokens(field.second);
    std::sort(list.begin(), list.end());
    field_tokens.push_back({std::move(list)});
  }
  int total = 0;
  std::vector<std::string> evidence;
  for (const auto& word : words) {
    auto options = variants(word);
    // Sorting fixes which variant is reported when a field holds several: a query for "cars"
    // against a title with "car" and "automobile" reports "automobile".
    std::sort(options.begin(), options.end());
    bool found = false;
    // Stops at the first field that holds the word, so each word is weighed once. Callers list the
    // heaviest fields first, which makes the first hit also the best one.
    for (std::size_t f = 0; f < fields.size() && !found; ++f) {
      const auto& set = field_tokens[f];
      std::string shown;
      if (set.count(word) && std::find(options.begin(), options.end(), word) != options.end()) {
        shown = word;
      } else {
        for (const auto& option : options)
          if (set.count(option)) {
            shown = option;
            break;
          }
      }
      if (shown.empty()) continue;
      found = true;
      total += weight(fields[f].first);
      std::string piece = shown + " in " + fields[f].first;
      // A word repeated in the query adds to the score each time but appears once in the reason.
      if (std::find(evidence.begin(), evidence.end(), piece) == evidence.end())
        evidence.push_back(std::move(piece));
    }
    // One missing word rejects the whole set of fields, whatever the others scored.
    if (!found) return {};
  }
  Match result;
  // The mean keeps long and short queries comparable. For "red car", with "red" in the description
  // (2) and "car" in the title (4), the score is 6 / 2 = 3.
  result.score = static_cast<double>(total) / static_cast<double>(words.size());
  for (const auto& piece : evidence) {
    if (!result.reason.empty()) result.reason += "; ";
    result.reason += piece;
  }
  return result;
}

std::vector<Field> fields(const Json& clip) {
  // The order matters to match: weights must not rise along the list. The check on `clip` is
  // needed because value() throws on anything but an object.
  return {{"title", text_of(clip, "title")},
          {"keywords", joined_keywords(clip)},
          {"description", text_of(clip, "description")},
          {"filename", text_of(clip, "filename")},
          {"folder", folder_words(text_of(clip, "root"), text_of(clip, "relative_path"))},
          {"camera", camera_words(clip.is_object() ? clip.value("metadata", Json()) : Json(), "")}};
}

std::string folder_words(std::string_view root, std::string_view relative_path) {
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  while (!root.empty() && separator(root.back())) root.remove_suffix(1);
  // Only the last part of the root is searchable, not the path leading to it. "/Volumes/Card A/"
  // with "Day 1/Drone/c0012.mp4" gives "Card A Day 1 Drone ".
  std::size_t start = root.size();
  while (start > 0 && !separator(root[start - 1])) --start;
  std::string words(root.substr(start));
  words += ' ';
  std::size_t end = relative_path.size();
  while (end > 0 && !separator(relative_path[end - 1])) --end;  // drop the file name
  for (char c : relative_path.substr(0, end)) words += separator(c) ? ' ' : c;
  return words;
}

std::string camera_words(const Json& metadata, std::string_view camera_override) {
  // An override replaces the recorded camera entirely, so the recorded name is no longer found.
  if (!camera_override.empty()) return std::string(camera_override);
  return text_of(metadata, "camera");
}

Match match_clip(std::string_view query, const Json& clip) {
  Match best = match(query, fields(clip));
  const Json* ai = clip.is_object() && clip.contains("ai") ? &clip["ai"] : nullptr;
  if (!ai || !ai->is_object() || !ai->contains("moments") || !(*ai)["moments"].is_array())
    return best;
  bool taken = false;
  for (const auto& sample : (*ai)["moments"]) {
    if (!sample.is_object()) continue;
    // A sample must hold every query word by itself; words split between the clip's fields and a
    // sample do not add up.
    Match m = match(query, {{"title", text_of(sample, "title")},
                            {"keywords", joined_keywords(sample)},
                            {"description", text_of(sample, "description")}});
    // The first matching sample is taken even below the clip's own score, so that a moment can be
    // shown. Later samples must beat the best score so far, and a tie keeps the earlier one.
    if (!(m.score > best.score || (m.score > 0 && !taken))) continue;
    taken = true;
    auto seconds = sample.find("seconds");
    double at = seconds != sample.end() && seconds->is_number() && !seconds->is_boolean()
                    ? seconds->get<double>()
                    : 0.0;
    // With a clip score of 4 and a first sample of 2, the score stays 4 while the moment and
    // reason come from the sample.
    best.score = std::max(best.score, m.score);
    best.moment = at;
    best.reason = "Matching sample at ";
    best.reason += sample_time(at);
  }
  return best;
}

std::string expression(std::string_view query) {
  std::string out;
  // Words are joined by AND and their variants by OR, as in match: "drone boats" gives ("aerial"
  // OR "drone") AND ("boat" OR "boats"). A query without words gives an empty expression.
  for (const auto& word : tokens(query)) {
    auto options = variants(word);
    std::sort(options.begin(), options.end());
    std::string group;
    for (const auto& option : options) {
      if (!group.empty()) group += " OR ";
      group += '"';
      // Doubling a quote keeps it inside the quoted string instead of ending it.
      for (char c : option) group += c == '"' ? std::string("\"\"") : std::string(1, c);
      group += '"';
    }
    if (!out.empty()) out += " AND ";
    out += "(" + group + ")";
  }
  return out;
}

std::vector<std::size_t> variant_counts(std::string_view query) {
  std::vector<std::size_t> counts;
  // One count per word, in the order of the groups in expression: "drone boats" gives 2 and 2.
  for (const auto& word : tokens(query)) counts.push_back(variants(word).size());
  return counts;
}

}  // namespace search
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  // A missing key, null or another type reads as empty text, so a malformed field matches nothing
  // instead of failing the search.
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string joined_keywords(const Json& object) {
  std::string joined;
  if (!object.is_object()) return joined;
  auto it = object.find("keywords");
  if (it == object.end() || !it->is_array()) return joined;
  for (const auto& k : *it) {
    // Entries that are not strings are skipped and the rest still count.
    if (!k.is_string()) continue;
    if (!joined.empty()) joined += ' ';
    joined += k.get<std::string>();
  }
  return joined;
}

}  // namespace reelwright
