/*
 * Keeps named lists of clips in `lists`, with the members of regular lists in `list_clips`. Names
 * are trimmed and checked, then compared through a case-folded key, so spellings that differ only
 * in case collide. The three writing actions, saving, deleting and changing members, run inside
 * `organisation::track`, which is given the rows they may touch so that the change can be
 * journalled. Their existence checks sit in the tracked callback, next to the writes that depend
 * on them. A non-null `rules` column marks a smart list, which takes no explicit members.
 */
#include "reelwright/base/clock.hpp"
#include "reelwright/store/lists.hpp"

#include <chrono>
#include <set>

#include "reelwright/store/clips.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/store/organisation.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright {

namespace {

using organisation::Scope;
using organisation::Table;
using organisation::Where;


}  // namespace

std::string list_name(const Json& name) {
  if (!name.is_string()) throw InvalidValue("Enter a list name");
  std::string trimmed = std::string(text::trim(name.get<std::string>()));
  // C0 controls, DEL and the C1 controls: none of them shows as a character.
  bool control = false;
  // Works on code points rather than bytes, because the UTF-8 continuation bytes of ordinary
  // letters also fall in 0x80 to 0x9F.
  for (char32_t c : text::code_points(trimmed)) control = control || c < 32 || (c >= 0x7F && c <= 0x9F);
  // Length is measured after trimming, so 80 characters with spaces around them still pass.
  if (trimmed.empty() || control || validation::length(trimmed) > LIST_NAME_MAX)
    throw InvalidValue("Use a list name of 1–80 characters, without line breaks");
  return trimmed;
}

std::string list_name_key(const std::string& name) { return text::casefold(name); }

void require_list(db::Connection& db, const std::string& list_id) {
  if (!db.one("SELECT 1 FROM lists WHERE id=?", list_id)) throw NotFound(LIST_NOT_FOUND);
}

// Archived clips are left out of the count, though their membership rows stay. A smart list has no
// members to count here and reports 0.
Json ListFeatures::lists() {
  auto db = connect();
  Json result = Json::array();
  for (const auto& row : db.query(
           "SELECT l.id, l.name, l.rules, CASE WHEN l.rules IS NULL THEN "
           "(SELECT count(*) FROM list_clips m JOIN clips c ON c.id=m.clip_id "
           " WHERE m.list_id=l.id AND c.archived=0) ELSE 0 END AS count "
           "FROM lists l ORDER BY l.name_key, l.id"))
    result.push_back(Json{{"id", row["id"].text()},
                          {"name", row["name"].text()},
                          {"rules", row["rules"].json()},
                          {"count", row["count"].integer()}});
  return result;
}

Json ListFeatures::save_list(const Json& name, const std::string& list_id) {
  std::string clean = list_name(name);
  std::string key = list_name_key(clean);
  bool creating = list_id.empty();
  std::string id = creating ? validation::new_id() : list_id;
  auto db = connect();
  organisation::track(
      db, creating ? "Create list" : "Rename list", Scope{Table::lists, Where("id=?", id)},
      [&](db::Connection& c) {
        if (!creating) require_list(c, id);
        // The list's own id is excluded, so a rename from "dailies" to "Dailies" passes although
        // both names have the same key.
        if (c.one("SELECT 1 FROM lists WHERE name_key=? AND id<>?", key, id))
          throw InvalidValue(LIST_NAME_TAKEN);
        if (creating)
          c.run("INSERT INTO lists(id, name, name_key, created, rules) VALUES(?, ?, ?, ?, NULL)", id,
                clean, key, now_seconds());
        else
          c.run("UPDATE lists SET name=?, name_key=? WHERE id=?", clean, key, id);
      });
  return Json{{"id", id}, {"name", clean}};
}

void ListFeatures::delete_list(const std::string& list_id) {
  auto db = connect();
  // Memberships are listed before the list so that undoing re-creates the list first.
  organisation::track(db, "Delete list",
                      {Scope{Table::list_clips, Where("list_id=?", list_id)},
                       Scope{Table::lists, Where("id=?", list_id)}},
                      [&](db::Connection& c) {
                        require_list(c, list_id);
                        // Only the list row is deleted here; memberships that go with it are still
                        // recorded, because the first scope compares `list_clips` before and
                        // after.
                        c.run("DELETE FROM lists WHERE id=?", list_id);
                      });
}

// An archived clip counts as not found, the same rule that membership changes apply.
Json ListFeatures::clip_lists(const std::string& clip_id) {
  auto db = connect();
  if (!db.one("SELECT 1 FROM clips WHERE id=? AND archived=0", clip_id)) throw NotFound(CLIP_NOT_FOUND);
  Json ids = Json::array();
  for (const auto& row :
       db.query("SELECT list_id FROM list_clips WHERE clip_id=? ORDER BY list_id", clip_id))
    ids.push_back(row[0].text());
  return ids;
}

void ListFeatures::set_membership(const std::string& list_id, const std::string& clip_id,
                               const Json& value) {
  bulk_membership(list_id, Json::array({clip_id}), value);
}

void ListFeatures::bulk_membership(const std::string& list_id, const Json& ids,
                                      const Json& value) {
  // The limit applies to the ids as sent, before duplicates are merged: 501 copies of one id are
  // refused.
  bool ids_ok = ids.is_array() && !ids.empty() && ids.size() <= BULK_MEMBERSHIP_MAX;
  for (const auto& id : ids_ok ? ids : Json::array()) ids_ok = ids_ok && id.is_string();
  if (!ids_ok) throw InvalidValue("Select between 1 and 500 clips");
  bool add = validation::required<InvalidValue>(validation::boolean(value),
                                                "Membership must be true or false");
  std::set<std::string> distinct;
  for (const auto& id : ids) distinct.insert(id.get<std::string>());

  auto db = connect();
  organisation::track(
      db, "Change list membership", Scope{Table::list_clips, Where("list_id=?", list_id)},
      [&](db::Connection& c) {
        auto list = c.one("SELECT rules FROM lists WHERE id=?", list_id);
        if (!list) throw NotFound(LIST_NOT_FOUND);
        if (!(*list)["rules"].is_null())
          throw InvalidValue("Smart lists update from their filters; choose a regular list");
        // The whole selection is checked before the first write. This holds for removal too, so
        // one archived or unknown clip refuses the request.
        auto visible = c.prepare("SELECT 1 FROM clips WHERE id=? AND archived=0");
        for (const auto& id : distinct) {
          visible.reset();
          visible.bind(1, id);
          if (!visible.step()) throw NotFound("A selected clip no longer exists");
        }
        double added = now_seconds();
        // Repeating a request is harmless: an existing member keeps its first `added` time, and
        // deleting an absent one changes nothing.
        auto change = c.prepare(add ? "INSERT OR IGNORE INTO list_clips(list_id, clip_id, added) "
                                      "VALUES(?, ?, ?)"
                                    : "DELETE FROM list_clips WHERE list_id=? AND clip_id=?");
        for (const auto& id : distinct) {
          change.reset();
          change.bind(1, list_id).bind(2, id);
          // The DELETE has two placeholders, so the time is bound for the INSERT alone.
          if (add) change.bind(3, added);
          while (change.step()) {
          }
        }
      });
}

}  // namespace reelwright
