#include "reelwright/base/clock.hpp"
#include "reelwright/store/clips.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "reelwright/base/errors.hpp"
#include "reelwright/store/organisation.hpp"
#include "reelwright/store/path_rules.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright {

namespace {

// A JSON column of a raw row (text) or of a record (already parsed); `fallback` when empty,
// unparsable or of another kind than the fallback.
Json parsed(Json value, const Json& fallback) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    value = text.empty() ? Json() : Json::parse(text, nullptr, false);
  }
  if (value.is_discarded() || value.type() != fallback.type()) return fallback;
  return value;
}

std::string text_member(const Json& object, const char* key) {
  const Json& v = validation::member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The generated details with the user's overrides laid over them, key by key.
Json merged(const Json& ai, const Json& overrides) {
  Json result = ai;
  for (const auto& [key, value] : overrides.items()) result[key] = value;
  return result;
}

// The member `key` of a view being made, taken out of it (null when absent): the view gets
// the member anew.
Json take(Json& view, const char* key) {
  auto it = view.find(key);
  return it == view.end() ? Json() : std::move(*it);
}

// The category and reason that path rules alone give; the same suggestion that filtering
// uses through the SQL function `suggest_category`. The rules run patterns over the path and
// depend on it alone, so the outcome for recent paths is kept: a page shows the same paths
// again and again.
std::pair<std::string, std::string> path_rule_category(const std::string& path) {
  static std::mutex lock;
  static std::unordered_map<std::string, std::pair<std::string, std::string>> known;
  {
    std::lock_guard guard(lock);
    if (auto it = known.find(path); it != known.end()) return it->second;
  }
  auto outcome = classify(path);
  std::lock_guard guard(lock);
  if (known.size() >= 4096) known.clear();
  known.emplace(path, outcome);
  return outcome;
}

// Makes the public view of the object `view` in place.
void make_public(Json& view);

constexpr std::string_view THEMES[] = {"forest", "graphite", "light"};

}  // namespace

void init_path_categories(db::Connection& db) {
  // Keyed by path: a path's category depends on the path alone, so an entry never goes
  // wrong, and a clip that moves finds or adds the entry of its new path. The clip row is
  // not written, so no clip trigger fires again.
  db.exec_raw(
      "CREATE TABLE IF NOT EXISTS path_categories ("
      "  path TEXT PRIMARY KEY,"
      "  category TEXT NOT NULL"
      ") WITHOUT ROWID;"
      "CREATE TRIGGER IF NOT EXISTS path_category_insert AFTER INSERT ON clips BEGIN "
      "INSERT INTO path_categories(path, category) SELECT new.path, suggest_category(new.path) "
      "WHERE NOT EXISTS (SELECT 1 FROM path_categories WHERE path = new.path); END;"
      "CREATE TRIGGER IF NOT EXISTS path_category_update AFTER UPDATE OF path ON clips "
      "WHEN new.path IS NOT old.path BEGIN "
      "INSERT INTO path_categories(path, category) SELECT new.path, suggest_category(new.path) "
      "WHERE NOT EXISTS (SELECT 1 FROM path_categories WHERE path = new.path); END;");
  if (db.scalar("SELECT value FROM settings WHERE key='path_rules'").text() == PATH_RULES_VERSION) return;
  db.run("DELETE FROM path_categories");
  db.run("INSERT OR IGNORE INTO path_categories(path, category) SELECT path, suggest_category(path) FROM clips");
  db.run("INSERT INTO settings(key, value) VALUES('path_rules', ?) "
         "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
         std::string(PATH_RULES_VERSION));
}

std::string row_text(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json row_json(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return nullptr;
  if (it->is_string()) {
    Json parsed = Json::parse(it->get<std::string>(), nullptr, false);
    return parsed.is_discarded() ? Json() : parsed;
  }
  return *it;
}

Json public_clip(const Json& clip) {
  Json view = Json::object();
  if (clip.is_object()) {
    // One allocation for the record's members and those added below and by the page.
    view.get_ref<Json::object_t&>().reserve(clip.size() + VIEW_ROOM);
    for (const auto& [key, value] : clip.items())
      if (key != "embedding") view.get_ref<Json::object_t&>().Container::emplace_back(key, value);
  } else {
    for (const auto& [key, value] : clip.items())
      if (key != "embedding") view[key] = value;
  }
  make_public(view);
  return view;
}

Json public_clip(db::Statement& row, int columns) {
  Json view = Json::object();
  auto& members = view.get_ref<Json::object_t&>();
  members.reserve(static_cast<std::size_t>(columns) + VIEW_ROOM);
  sqlite3_stmt* statement = row.handle();
  for (int i = 0; i < columns; ++i) {
    std::string_view name = sqlite3_column_name(statement, i);
    if (name == "embedding") continue;
    Json value;
    switch (sqlite3_column_type(statement, i)) {
      case SQLITE_INTEGER:
        value = static_cast<std::int64_t>(sqlite3_column_int64(statement, i));
        break;
      case SQLITE_FLOAT:
        value = sqlite3_column_double(statement, i);
        break;
      case SQLITE_TEXT:
        value = row.text(i);
        break;
      default:  // null, and blobs, which have no JSON form
        break;
    }
    members.Container::emplace_back(name, std::move(value));
  }
  make_public(view);
  return view;
}

namespace {

void make_public(Json& view) {
  // Every member read here is read before the view's own member of that name is set.
  // The user's confirmation over the reported camera, as camera::resolved applies it (that
  // unit lies above this one).
  Json metadata = parsed(take(view, "metadata"), Json::object());
  std::string camera_override = text_member(view, "camera_override");
  if (!camera_override.empty()) {
    metadata["camera"] = camera_override;
    metadata["camera_source"] = "Your confirmation";
    metadata["camera_status"] = "confirmed";
  }
  Json ai = parsed(take(view, "ai"), Json::object());
  Json overrides = parsed(take(view, "overrides"), Json::object());
  Json frame_times = parsed(take(view, "frame_times"), Json::array());
  // A member of the generated details with the user's overrides laid over them.
  auto detail = [&](const char* key) -> const Json& {
    auto it = overrides.find(key);
    return it != overrides.end() ? *it : validation::member(ai, key);
  };
  std::string filename = text_member(view, "filename");
  std::string path = text_member(view, "path");
  std::string title = detail("title").is_string() ? detail("title").get<std::string>() : std::string();
  if (title.empty()) title = std::filesystem::path(filename).stem().string();
  std::string description = detail("description").is_string() ? detail("description").get<std::string>() : "";
  Json keywords = detail("keywords").is_array() ? detail("keywords") : Json::array();
  std::string shot_type = text_member(ai, "shot_type");
  const Json& favourite = validation::member(view, "favourite");
  bool favoured = favourite.is_boolean() ? favourite.get<bool>()
                                         : (favourite.is_number() && favourite.get<double>() != 0);

  // Most clips have a stored category and reason; the path rules run only without them.
  std::optional<std::pair<std::string, std::string>> rules;
  auto suggestion = [&]() -> const std::pair<std::string, std::string>& {
    if (!rules) rules = path_rule_category(path);
    return *rules;
  };
  std::string category = text_member(view, "media_category");
  if (category.empty()) category = suggestion().first;
  const Json& manual = validation::member(view, "category_manual");
  std::string reason;
  if ((manual.is_number() && manual.get<double>() != 0) || (manual.is_boolean() && manual.get<bool>()))
    reason = "Your category";
  else if (!text_member(ai, "category_reason").empty())
    reason = text_member(ai, "category_reason");
  else
    reason = suggestion().second;

  view["metadata"] = std::move(metadata);
  view["ai"] = std::move(ai);
  view["overrides"] = std::move(overrides);
  view["frame_times"] = std::move(frame_times);
  view["title"] = std::move(title);
  view["description"] = std::move(description);
  view["keywords"] = std::move(keywords);
  view["shot_type"] = shot_type.empty() ? "uncertain" : shot_type;
  view["favourite"] = favoured;
  view["media_type"] = is_photo(path) ? "photo" : "video";
  view["media_category"] = std::move(category);
  view["category_reason"] = std::move(reason);
}

}  // namespace

std::string search_text(const Json& clip, const Json& ai, const Json& overrides) {
  Json details = merged(ai.is_object() ? ai : parsed(validation::member(clip, "ai"), Json::object()),
                        overrides.is_object()
                            ? overrides
                            : parsed(validation::member(clip, "overrides"), Json::object()));
  std::string keywords;
  const Json& list = validation::member(details, "keywords");
  if (list.is_array())
    for (const auto& k : list)
      if (k.is_string()) keywords += (keywords.empty() ? "" : ", ") + k.get<std::string>();

  std::string relative = text_member(clip, "relative_path");
  auto slash = relative.rfind('/');
  std::string folder;
  if (slash == std::string::npos) {
    folder = ".";
  } else {
    for (char c : relative.substr(0, slash)) folder += c == '/' ? std::string(" / ") : std::string(1, c);
  }
  return text_member(details, "title") + "\n" + text_member(details, "description") + "\n" +
         keywords + "\nFolder context: " + folder + "\nOriginal filename: " +
         text_member(clip, "filename");
}

Json ClipFeatures::clip(const std::string& clip_id) {
  auto db = connect();
  auto row = db.one("SELECT * FROM clips WHERE id=? AND archived=0", clip_id);
  if (!row) throw NotFound(CLIP_NOT_FOUND);
  Json record = Json::object();
  for (std::size_t i = 0; i < row->size(); ++i) record[row->names()[i]] = (*row)[i].json();
  return apply_folder_luts(Json::array({std::move(record)}))[0];
}

std::filesystem::path ClipFeatures::cache(const Json& clip) const {
  return data / "cache" / text_member(clip, "fingerprint");
}

void ClipFeatures::favourite(const std::string& clip_id, const Json& value) {
  clip(clip_id);
  bool on = validation::required<InvalidValue>(validation::boolean(value),
                                               "Selection must be true or false.");
  auto db = connect();
  organisation::track(db, "Change stock select",
                      {organisation::Table::clips, organisation::Where("id=?", clip_id),
                       {"id", "favourite"}},
                      [&](db::Connection& c) {
                        c.run("UPDATE clips SET favourite=? WHERE id=? AND archived=0", on, clip_id);
                        if (c.changes() == 0) throw NotFound(CLIP_NOT_FOUND);
                      });
}

void ClipFeatures::edit(const std::string& clip_id, const Json& values) {
  constexpr const char* NOT_READY =
      "Wait until this clip has finished analysis before editing its description.";
  if (text_member(clip(clip_id), "status") != "ready") throw InvalidValue(NOT_READY);
  if (values.is_object() && !validation::only_keys(values, {"title", "description", "keywords"}))
    throw InvalidValue("Edit only the title, description and keywords.");

  auto title = validation::text(validation::member(values, "title"), 180);
  std::string trimmed_title = title ? std::string(text::trim(*title)) : std::string();
  if (trimmed_title.empty()) throw InvalidValue("Enter a title of 1–180 characters.");
  auto description = validation::required<InvalidValue>(
      validation::text(validation::member(values, "description"), 1600),
      "Description must be at most 1,600 characters.");
  const Json& keywords = validation::member(values, "keywords");
  bool keywords_ok = keywords.is_array() && keywords.size() <= 30;
  for (const auto& k : keywords_ok ? keywords : Json::array())
    keywords_ok = keywords_ok && validation::text(k, 60).has_value();
  if (!keywords_ok) throw InvalidValue("Use up to 30 keywords, each at most 60 characters.");

  Json overrides = {{"title", trimmed_title},
                    {"description", std::string(text::trim(description))},
                    {"keywords", keywords}};
  auto db = connect();
  organisation::track(
      db, "Edit clip description",
      {organisation::Table::clips, organisation::Where("id=?", clip_id), {"id", "overrides"}},
      [&](db::Connection& c) {
        c.run("UPDATE clips SET overrides=?, updated=? WHERE id=? AND archived=0 AND status='ready'",
              dump_compact(overrides), now_seconds(), clip_id);
        if (c.changes() > 0) return;
        if (!c.one("SELECT 1 FROM clips WHERE id=? AND archived=0", clip_id))
          throw NotFound(CLIP_NOT_FOUND);
        throw InvalidValue(NOT_READY);
      });
}

std::string ClipFeatures::theme() {
  std::string stored = connect().scalar("SELECT value FROM settings WHERE key='theme'").text();
  for (auto t : THEMES)
    if (t == stored) return stored;
  return "graphite";
}

void ClipFeatures::set_theme(const Json& theme) {
  bool known = false;
  if (theme.is_string())
    for (auto t : THEMES) known = known || t == theme.get_ref<const std::string&>();
  if (!known) throw InvalidValue("Choose Forest, Charcoal or Cream");
  connect().run("INSERT INTO settings(key, value) VALUES('theme', ?) "
                "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                theme.get<std::string>());
}

}  // namespace reelwright
