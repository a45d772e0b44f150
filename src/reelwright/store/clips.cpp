#include "reelwright/base/clock.hpp"
#include "reelwright/store/clips.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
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
Json parsed(const Json& value, const Json& fallback) {
  Json result = value;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    result = text.empty() ? Json() : Json::parse(text, nullptr, false);
  }
  if (result.is_discarded() || result.type() != fallback.type()) return fallback;
  return result;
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

// The category and reason that path rules alone give; the same suggestion that filtering
// uses through the SQL function `suggest_category`.
std::optional<std::pair<std::string, std::string>> path_rule_category(const std::string& path) {
  return classify(path);
}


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
  for (const auto& [key, value] : clip.items())
    if (key != "embedding") view[key] = value;

  // The user's confirmation over the reported camera, as camera::resolved applies it (that
  // unit lies above this one).
  Json metadata = parsed(validation::member(clip, "metadata"), Json::object());
  std::string camera_override = text_member(clip, "camera_override");
  if (!camera_override.empty()) {
    metadata["camera"] = camera_override;
    metadata["camera_source"] = "Your confirmation";
    metadata["camera_status"] = "confirmed";
  }
  Json ai = parsed(validation::member(clip, "ai"), Json::object());
  Json overrides = parsed(validation::member(clip, "overrides"), Json::object());
  Json details = merged(ai, overrides);
  std::string filename = text_member(clip, "filename");
  std::string path = text_member(clip, "path");

  view["metadata"] = metadata;
  view["ai"] = ai;
  view["overrides"] = overrides;
  view["frame_times"] = parsed(validation::member(clip, "frame_times"), Json::array());
  std::string title = text_member(details, "title");
  view["title"] = title.empty() ? std::filesystem::path(filename).stem().string() : title;
  view["description"] = text_member(details, "description");
  const Json& keywords = validation::member(details, "keywords");
  view["keywords"] = keywords.is_array() ? keywords : Json::array();
  std::string shot_type = text_member(ai, "shot_type");
  view["shot_type"] = shot_type.empty() ? "uncertain" : shot_type;
  const Json& favourite = validation::member(clip, "favourite");
  view["favourite"] = favourite.is_boolean() ? favourite.get<bool>()
                                             : (favourite.is_number() && favourite.get<double>() != 0);
  view["media_type"] = is_photo(path) ? "photo" : "video";

  // The path rules run patterns over the path; most clips have a stored category and reason.
  std::optional<std::optional<std::pair<std::string, std::string>>> rules;
  auto suggestion = [&]() -> const std::optional<std::pair<std::string, std::string>>& {
    if (!rules) rules = path_rule_category(path);
    return *rules;
  };
  std::string category = text_member(clip, "media_category");
  if (category.empty() && suggestion()) category = suggestion()->first;
  view["media_category"] = category;
  const Json& manual = validation::member(clip, "category_manual");
  std::string reason;
  if ((manual.is_number() && manual.get<double>() != 0) || (manual.is_boolean() && manual.get<bool>()))
    reason = "Your category";
  else if (!text_member(ai, "category_reason").empty())
    reason = text_member(ai, "category_reason");
  else if (suggestion())
    reason = suggestion()->second;
  view["category_reason"] = reason;
  return view;
}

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
