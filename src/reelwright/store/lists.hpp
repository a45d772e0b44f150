#pragma once
// Named lists of clips. A regular list holds explicit members; a smart list keeps rules
// instead and shares the table, the name rules and the ordering. The operations are members
// of `Catalogue` (and `bulk_membership` of `LibraryFeatures`); these are the shared rules.

#include <string>

#include "reelwright/store/db.hpp"
#include "reelwright/base/json.hpp"

namespace reelwright {

inline constexpr const char* LIST_NOT_FOUND = "This list no longer exists";
inline constexpr const char* LIST_NAME_TAKEN = "A list with this name already exists";
inline constexpr std::size_t LIST_NAME_MAX = 80;
inline constexpr std::size_t BULK_MEMBERSHIP_MAX = 500;

// The trimmed name, or InvalidValue when it is not text, is empty or longer than 80
// characters once trimmed, or holds a control character (below code 32, DEL or C1).
std::string list_name(const Json& name);

// The key two names collide on: the name with full Unicode case folding.
std::string list_name_key(const std::string& name);

// Throws NotFound "This list no longer exists" unless the list exists.
void require_list(db::Connection& db, const std::string& list_id);

}  // namespace reelwright
