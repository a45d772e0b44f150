#pragma once
// Named lists of clips. A regular list holds explicit members; a smart list keeps rules
// instead and shares the table, the name rules and the ordering.

#include <string>

#include "reelwright/base/json.hpp"
#include "reelwright/store/clips.hpp"
#include "reelwright/store/db.hpp"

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

class ListFeatures : public virtual ClipFeatures {
 public:
  // Summaries ordered by name; `save_list` creates a list when `list_id` is empty, else
  // renames it, and answers `id` and `name`.
  Json lists();
  Json save_list(const Json& name, const std::string& list_id = "");
  void delete_list(const std::string& list_id);
  // Ids of the lists that hold the clip, in id order.
  Json clip_lists(const std::string& clip_id);
  void set_membership(const std::string& list_id, const std::string& clip_id, const Json& value);
  // Adds (`value` true) or removes (false) 1 to 500 visible clips as members of a regular
  // list, journalled as one action.
  void bulk_membership(const std::string& list_id, const Json& ids, const Json& value);
};

}  // namespace reelwright
