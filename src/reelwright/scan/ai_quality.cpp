/*
 * Rewrites generated descriptions with regular expressions. Text first has car models cut back to
 * the make; if an audio claim remains, it is split into sentences, each sentence into clauses, and
 * the clauses that make a claim are left out before the rest is joined again. The record cleaner
 * applies this to the text fields, filters keywords and calls itself for moments. The patterns are
 * function-local statics, compiled on first use and shared by later calls.
 */
#include "reelwright/scan/ai_quality.hpp"

// Must stand before the include: it makes the plain pcre2_ names mean the 8-bit library, which
// matches the UTF-8 bytes of std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "reelwright/base/text.hpp"

namespace reelwright::ai_quality {

const std::string FACTUAL_GUIDANCE =
    "Keep useful detail about the subjects, surroundings, composition, lighting and visible activity.\n"
    "Describe vehicles by their visible colour and body type. Do not guess a vehicle's model, trim,\n"
    "generation, year or engine. A familiar shape does not establish an exact model. A readable badge\n"
    "may establish a manufacturer; otherwise use car, motorcycle, van, truck or another visible type.\n"
    "Do not discuss audio, sound, speech, music or silence, or say that these were not supplied.\n"
    "Describe the scene itself without comments about analysis limitations. Avoid repetition and padding.";

namespace {

// A compiled case-insensitive UTF-8 pattern with Unicode properties: \s, \w and \b know the
// spaces, letters and digits of every script (a no-break space separates sentences; "é"
// before "Audi" is part of the word). Compiled once; matching is thread-safe because every
// call brings its own match data.
class Pattern {
 public:
  // PCRE2_MATCH_INVALID_UTF lets text with broken UTF-8 be searched around the bad bytes instead
  // of failing the whole match.
  explicit Pattern(const std::string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                          PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code_) {
      std::array<PCRE2_UCHAR, 256> buffer{};
      pcre2_get_error_message(error, buffer.data(), buffer.size());
      // code_ is still null here, so nothing leaks although the destructor does not run after a
      // throwing constructor.
      throw std::logic_error("bad pattern at " + std::to_string(offset) + ": " +
                             reinterpret_cast<const char*>(buffer.data()));
    }
    // The result can be ignored: without JIT code, pcre2_match falls back to its interpreter.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~Pattern() { pcre2_code_free(code_); }
  // The object owns code_; a copy would free the same compiled pattern twice.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Calls f(start, end) for every match, left to right, without overlaps.
  template <typename F>
  void for_each_match(std::string_view text, F&& f) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    PCRE2_SIZE pos = 0;
    // Includes pos == size, so an empty match at the very end is still found.
    while (pos <= text.size()) {
      // Passes the whole text with a start offset, not a shortened view, so that lookbehind and \b
      // still see the characters before pos.
      int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, 0,
                           md.get(), nullptr);
      // Both "no match" and a matching error end the walk; callers then treat the remaining text
      // as free of matches.
      if (rc < 0) return;
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
      // f receives the offset vector: ov[0] and ov[1] bound the match, ov[2g] and ov[2g+1] bound
      // group g. The next match overwrites it, so f must not keep the pointer.
      f(ov);
      // An empty match must still move on, by one whole character.
      if (ov[1] == ov[0]) {
        // Continuation bytes have the form 10xxxxxx. After an empty match before "é" (C3 A9), pos
        // lands on A9 and is moved past it.
        pos = ov[1] + 1;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
      } else {
        pos = ov[1];
      }
    }
  }

  bool search(std::string_view text) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md.get(),
                       nullptr) >= 0;
  }

  // Splits at every match; the separators are dropped.
  std::vector<std::string> split(std::string_view text) const {
    std::vector<std::string> parts;
    size_t last = 0;
    for_each_match(text, [&](PCRE2_SIZE* ov) {
      // An empty match at either end separates nothing and would only add an empty part.
      if (ov[0] == ov[1] && (ov[0] == 0 || ov[0] == text.size())) return;
      parts.emplace_back(text.substr(last, ov[0] - last));
      last = ov[1];
    });
    // The tail is added even when empty, so the result has at least one part.
    parts.emplace_back(text.substr(last));
    return parts;
  }

  // Replaces every match by the first of its groups that took part in it.
  std::string replace_with_group(std::string_view text) const {
    uint32_t groups = 0;
    pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &groups);
    std::string out;
    size_t last = 0;
    for_each_match(text, [&](PCRE2_SIZE* ov) {
      out.append(text.substr(last, ov[0] - last));
      for (uint32_t g = 1; g <= groups; ++g) {
        // With "A BMW 320d waits" the match covers bytes 2 to 10; group 1 is unset and group 2
        // covers 2 to 5, which gives "A BMW waits".
        if (ov[2 * g] == PCRE2_UNSET) continue;
        out.append(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
        break;
      }
      last = ov[1];
    });
    out.append(text.substr(last));
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// Exact models of four makes; group 1 is the make as written.
const Pattern& vehicle_models() {
  // The groups must stay one per make, since the replacement keeps the first group that is set.
  // "Audi RS6 Quattro" becomes "Audi"; a make without a listed model does not match and stays as
  // it is.
  static const Pattern p(
      R"(\b(?:(Audi)\s+(?:RS\s?[1-8]|SQ[2-9]|Q[2-9]|A[1-8]|S[1-8]|R8|TT|e-tron)(?:\s+Quattro)?)"
      R"(|(BMW)\s+(?:[1-8]\s?Series|[1-8][0-9]{2}[a-z]{0,3}|M[1-8]|X[1-8]|i[3-8]))"
      R"(|(Tesla)\s+Model\s+[SXY3])"
      R"(|(Mercedes(?:-Benz)?)\s+(?:[ABCEGSV]-?Class|[ABCEGSV]\s?[0-9]{2,3}|GL[ABCEKS]))\b)");
  return p;
}

// "Audio was not supplied" matches, "music is playing" does not. The final lookahead keeps phrases
// such as "without sound equipment".
const std::string AUDIO_CLAIM =
    R"(\b(?:no\s+(?:(?:audible|background|discernible|accompanying)\s+)?(?:audio|sound|music|speech|narration))"
    R"(|(?:audio|sound|music|speech|narration)(?:\s+track)?\s+(?:is|was|has been|appears to be)\s+(?:not\s+)?)"
    R"((?:absent|missing|present|audible|provided|supplied|included|available|heard))"
    R"(|(?:clip|video|footage|recording|scene)\s+(?:is|was|appears)\s+(?:to be\s+)?silent)"
    R"(|without\s+(?:any\s+)?(?:audio|sound|music|narration)(?!\s+equipment))\b)";

const std::string AUDIO_CLAUSE_START =
    R"((?:(?:there\s+(?:is|was)|(?:the|this))\s+)?(?:no\s+(?:audible\s+)?(?:audio|sound|music|speech))"
    R"(|(?:clip|video|footage|recording|scene)\s+(?:is|was|appears)|(?:audio|sound|music|speech)\s+(?:is|was)))";

const Pattern& audio_claim() {
  static const Pattern p(AUDIO_CLAIM);
  return p;
}

// The lookbehind leaves the punctuation with its sentence: "One. Two." splits into "One." and
// "Two.".
const Pattern& sentence_break() {
  static const Pattern p(R"((?<=[.!?…])\s+)");
  return p;
}

// "and" and "with" separate clauses only before the start of an audio remark, or after a comma in
// the case of "and". "A street with no music" is cut in two, while "a man with a dog" stays whole.
// Lookahead leaves the remark's own words in its clause, where audio_claim can find them.
const Pattern& clause_break() {
  static const Pattern p(R"(\s*;\s*|,\s*(?:and\s+)?|\s+(?:and|with)\s+(?=)" + AUDIO_CLAUSE_START +
                         R"()|\s+(?=without\s+(?:audio|sound|music))|\s+(?:while|whereas)\s+)");
  return p;
}

// "…" takes three bytes in UTF-8, so it needs ends_with rather than a look at the last byte.
bool ends_sentence(std::string_view s) {
  return !s.empty() && (s.back() == '.' || s.back() == '!' || s.back() == '?' || s.ends_with("…"));
}

bool trailing_separator(std::string_view s) {
  return !s.empty() && (s.back() == ',' || s.back() == ';');
}

// Separators are lost in the split and kept clauses are joined by commas: "A dog runs; a man waits
// and there is no sound." becomes "A dog runs, a man waits." The full stop went with the last
// clause and is put back. A sentence made only of claims gives an empty string.
std::string rebuild_sentence(const std::string& sentence) {
  std::string joined;
  bool any = false;
  for (const auto& clause : clause_break().split(sentence)) {
    if (audio_claim().search(clause)) continue;
    if (any) joined += ", ";
    joined += clause;
    any = true;
  }
  if (!any) return {};
  // Trailing spaces of any kind, commas and semicolons (the sentence starts with none).
  for (;;) {
    joined = std::string(text::trim(joined));
    if (!trailing_separator(joined)) break;
    joined.pop_back();
  }
  if (ends_sentence(sentence) && !ends_sentence(joined)) joined += '.';
  return joined;
}

// Compared with the whole case-folded keyword, so entries must be lower case. "music" alone is no
// claim to the audio pattern and has to be caught here; "music festival" stays.
const std::set<std::string> DROPPED_KEYWORDS = {"audio", "music", "sound", "silent", "silence", "no audio",
                                                "no sound"};

}  // namespace

std::string clean_text(std::string_view value) {
  std::string cleaned = vehicle_models().replace_with_group(value);
  // Without a claim the text leaves here with its spacing and separators untouched; rebuilding
  // would turn semicolons into commas.
  if (!audio_claim().search(cleaned)) return cleaned;

  std::string out;
  for (const auto& sentence : sentence_break().split(std::string(text::trim(cleaned)))) {
    std::string kept = rebuild_sentence(sentence);
    if (kept.empty()) continue;
    if (!out.empty()) out += ' ';
    out += kept;
  }
  return std::string(text::trim(out));
}

Json clean_text(const Json& value) {
  if (!value.is_string()) return value;
  return clean_text(value.get_ref<const std::string&>());
}

Json clean_generated(const Json& record) {
  if (!record.is_object()) return record;
  Json out = record;
  for (const char* key : {"title", "description", "category_reason"}) {
    if (out.contains(key)) out[key] = clean_text(out[key]);
  }
  // A description made only of claims about sound would vanish whole; its text, claims and
  // all, says more about the footage than nothing.
  if (out.contains("description") && out["description"].is_string() &&
      text::trim(out["description"].get_ref<const std::string&>()).empty())
    out["description"] = record["description"];
  if (out.contains("keywords") && out["keywords"].is_array()) {
    // Keeps the order and first spelling. Cleaning comes before the duplicate test: ["Music",
    // "Audi A4", "audi"] gives ["Audi"].
    Json kept = Json::array();
    std::set<std::string> seen;
    for (const auto& entry : out["keywords"]) {
      if (!entry.is_string()) continue;
      std::string keyword = std::string(text::trim(clean_text(entry.get_ref<const std::string&>())));
      std::string folded = text::casefold(keyword);
      if (keyword.empty() || DROPPED_KEYWORDS.count(folded) || !seen.insert(folded).second) continue;
      kept.push_back(keyword);
    }
    out["keywords"] = kept;
  }
  if (out.contains("summary_scope") && out["summary_scope"].is_string()) {
    std::string scope = out["summary_scope"];
    const std::string needle = "; no audio";
    // Searches again from the same position, because the text behind the erased part has moved
    // there.
    for (auto at = scope.find(needle); at != std::string::npos; at = scope.find(needle, at)) scope.erase(at, needle.size());
    out["summary_scope"] = scope;
  }
  if (out.contains("moments") && out["moments"].is_array()) {
    // Moments have the same fields as a record, so each object among them takes the same path;
    // other entries stay as they are.
    for (auto& moment : out["moments"]) {
      if (moment.is_object()) moment = clean_generated(moment);
    }
  }
  return out;
}

}  // namespace reelwright::ai_quality
