#pragma once
// Guidance for the description prompts and the cleanup that every generated description
// passes before it is stored: exact model names of four car makes are cut back to the make
// (the model guesses them from a familiar shape), and clauses that claim anything about
// audio are removed (the model is never given sound).

#include <string>
#include <string_view>

#include "reelwright/base/json.hpp"

namespace reelwright::ai_quality {

// Version of the cleanup rules. When the stored "description_policy" setting differs, the
// catalogue cleans every stored description once and saves this version.
// 3: Unicode spaces and word boundaries, "…" ends a sentence, descriptions are never emptied.
inline constexpr const char* POLICY_VERSION = "3";

// Appended after one line feed to the clip, photograph and moments prompts.
extern const std::string FACTUAL_GUIDANCE;

// The cleaned text.
std::string clean_text(std::string_view value);
inline std::string clean_text(const std::string& value) { return clean_text(std::string_view(value)); }
inline std::string clean_text(const char* value) { return clean_text(std::string_view(value)); }

// `value` cleaned when it is a string; any other value unchanged.
Json clean_text(const Json& value);

// A cleaned copy of a description record (or any map with its fields): title, description
// and category_reason cleaned (a description that the cleanup would empty keeps its original
// text); keywords cleaned, trimmed, de-duplicated ignoring case, with
// empty and sound-only keywords dropped; "; no audio" removed from summary_scope; moments
// cleaned entry by entry. Values that are not maps come back unchanged.
Json clean_generated(const Json& record);

}  // namespace reelwright::ai_quality
