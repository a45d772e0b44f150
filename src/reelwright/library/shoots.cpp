// Shoot records, their folder links and their colour presets.
#include "reelwright/library/shoots.hpp"

#include <cmath>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "reelwright/base/errors.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/library/library.hpp"
#include "reelwright/storage/photos.hpp"
#include "reelwright/store/lists.hpp"

namespace reelwright {

namespace {

using organisation::Scope;
using organisation::Table;
using organisation::Where;

// Applies to the four fact fields after trimming and to the camera name passed to `shoot_lut`. The
// error text in `save_shoot` spells out 160 itself, so change both together.
constexpr std::size_t FACT_MAX = 160;
constexpr std::size_t FOLDERS_MAX = 5000;
// Keys that `save_shoot` reads and checks in one loop. Its INSERT and UPDATE and the key list in
// `shoots` name the same columns by hand, so a new fact has to be added there too.
constexpr const char* FACTS[] = {"client", "place", "shoot_date", "footage_type"};
constexpr const char* BAD_COORDINATES = "Enter both latitude (-90 to 90) and longitude (-180 to 180)";
constexpr const char* BAD_FOLDERS = "Choose one or more folder groups";
constexpr const char* BAD_CAMERA_OR_LUT = "Choose a camera and LUT";

// A malformed id fails with the same message as a well-formed id that has no row, so callers
// handle one error for both.
std::string shoot_id_of(const Json& value) {
  if (!validation::hex_id(value, validation::ID_LENGTH)) throw InvalidValue(SHOOT_NOT_FOUND);
  return value.get<std::string>();
}

// Accepts both ends of the range: with a limit of 90, -90 and 90 pass and 90.5 does not. Null,
// strings and non-finite numbers give no value, which the caller turns into an error.
std::optional<double> coordinate(const Json& value, double limit) {
  if (!value.is_number()) return std::nullopt;
  double v = value.get<double>();
  if (!std::isfinite(v) || v < -limit || v > limit) return std::nullopt;
  return v;
}

// The camera a preset reaches: the user's override, the metadata camera, else "Unknown".
std::string preset_camera(const db::Row& row) {
  std::string camera = row["camera_override"].text();
  if (!camera.empty()) return camera;
  Json metadata = row["metadata"].parse_json(Json::object());
  const Json& named = validation::member(metadata, "camera");
  if (named.is_string() && !named.get<std::string>().empty()) return named.get<std::string>();
  return "Unknown";
}

// `shoot_scope` and `link_scope` name the rows a change may touch, for `organisation::track`. A
// change that writes to another table or other rows needs a scope of its own in that call.
Scope shoot_scope(const std::string& id) { return Scope{Table::shoots, Where("id=?", id)}; }
Scope link_scope(const std::string& id) { return Scope{Table::shoot_folders, Where("shoot_id=?", id)}; }

}  // namespace

Json ShootFeatures::shoots() {
  auto db = connect();
  Json out = Json::array();
  for (const auto& row : db.query("SELECT id, name, client, place, shoot_date, footage_type, latitude, longitude, "
                                  "presets FROM shoots ORDER BY name, id")) {
    std::string id = row["id"].text();
    Json shoot = Json::object();
    for (const char* key : {"id", "name", "client", "place", "shoot_date", "footage_type"})
      shoot[key] = row[key].text();
    // Coordinates go out as stored, so a shoot without them answers null rather than 0, which
    // would be a real place.
    shoot["latitude"] = row["latitude"].json();
    shoot["longitude"] = row["longitude"].json();
    Json presets = row["presets"].parse_json(Json::object());
    shoot["presets"] = presets.is_object() ? presets : Json::object();
    Json folders = Json::array();
    for (const auto& link : db.query("SELECT root, location FROM shoot_folders WHERE shoot_id=? ORDER BY root, location",
                                     id))
      folders.push_back(Json{{"root", link["root"].text()}, {"location", link["location"].text()}, {"shoot_id", id}});
    shoot["folders"] = folders;
    // Folders match on root and location together, since the same location can exist under two
    // roots. Photos are counted here, whereas `shoot_lut` leaves them out, so its count can be
    // lower.
    shoot["count"] = db.scalar("SELECT COUNT(*) FROM clips c JOIN shoot_folders sf ON sf.root=c.root AND "
                               "sf.location=c.location WHERE sf.shoot_id=? AND c.archived=0",
                               id)
                         .integer();
    out.push_back(std::move(shoot));
  }
  return out;
}

// Checks that need just the request run before the lock is taken. Those that depend on stored rows
// run inside the tracked change, under the lock, so the rows they looked at are the ones being
// changed.
Json ShootFeatures::save_shoot(const Json& value) {
  if (!value.is_object()) throw InvalidValue("Invalid shoot");
  const Json& given_id = validation::member(value, "id");
  bool creating = given_id.is_null();
  std::string id = creating ? validation::new_id() : shoot_id_of(given_id);
  std::string name = list_name(validation::member(value, "name"));
  std::map<std::string, std::string> facts;
  for (const char* key : FACTS) {
    const Json& fact = validation::member(value, key);
    if (fact.is_null()) {
      facts[key] = "";
      continue;
    }
    if (!fact.is_string()) throw InvalidValue("Keep shoot details under 160 characters");
    std::string trimmed(text::trim(fact.get<std::string>()));
    if (validation::length(trimmed) > FACT_MAX) throw InvalidValue("Keep shoot details under 160 characters");
    facts[key] = trimmed;
  }
  const Json &latitude = validation::member(value, "latitude"), &longitude = validation::member(value, "longitude");
  db::Value lat, lon;
  // Coordinates come as a pair or not at all. Latitude 51.5 with a null longitude enters this
  // branch, `coordinate` gives nothing for the null, and the save is refused. With both null,
  // `lat` and `lon` keep their default value.
  if (!latitude.is_null() || !longitude.is_null()) {
    auto a = coordinate(latitude, 90), b = coordinate(longitude, 180);
    if (!a || !b) throw InvalidValue(BAD_COORDINATES);
    if (facts["place"].empty()) throw InvalidValue("Name the confirmed location");
    lat = *a;
    lon = *b;
  }
  const Json& folder_list = validation::member(value, "folders");
  if (!folder_list.is_array() || folder_list.empty() || folder_list.size() > FOLDERS_MAX) throw InvalidValue(BAD_FOLDERS);
  // The set drops repeated folders, so a folder sent twice is linked once. It is filled from
  // entries holding exactly `root` and `location`; a further key is refused above.
  std::set<std::pair<std::string, std::string>> folders;
  for (const Json& f : folder_list) {
    if (!f.is_object() || f.size() != 2 || !validation::member(f, "root").is_string() ||
        !validation::member(f, "location").is_string())
      throw InvalidValue(BAD_FOLDERS);
    folders.emplace(f["root"].get<std::string>(), f["location"].get<std::string>());
  }

  std::lock_guard guard(lock);
  idle_for_metadata();
  auto db = connect();
  organisation::track(db, "Save shoot record", {shoot_scope(id), link_scope(id)}, [&](db::Connection& c) {
    if (!creating && !c.one("SELECT 1 FROM shoots WHERE id=?", id)) throw InvalidValue(SHOOT_NOT_FOUND);
    for (const auto& [root, location] : folders) {
      // A folder counts as linked while it holds at least one clip that is not archived. The next
      // query keeps a folder in one shoot at a time; `shoot_id<>?` lets an edit keep the folders
      // it already has.
      if (!c.one("SELECT 1 FROM clips WHERE root=? AND location=? AND archived=0", root, location))
        throw InvalidValue("A selected folder is no longer linked");
      if (c.one("SELECT 1 FROM shoot_folders WHERE root=? AND location=? AND shoot_id<>?", root, location, id))
        throw InvalidValue("A folder already belongs to another shoot; edit that shoot first");
    }
    // One spelling per client and place: a value that matches a stored one ignoring case
    // takes the stored spelling.
    for (const char* key : {"client", "place"}) {
      std::string& fact = facts[key];
      if (fact.empty()) continue;
      std::string folded = text::casefold(fact);
      // Row order makes the earliest stored spelling win: with "Acme" stored, "ACME" is saved as
      // "Acme". On an edit the shoot's own row is searched too, so changing just the case of a
      // client keeps the stored form.
      for (const auto& row : c.query(key == std::string("client") ? "SELECT client FROM shoots ORDER BY rowid"
                                                                  : "SELECT place FROM shoots ORDER BY rowid"))
        if (text::casefold(row[0].text()) == folded) {
          fact = row[0].text();
          break;
        }
    }
    if (creating)
      c.run("INSERT INTO shoots(id, name, client, place, shoot_date, footage_type, latitude, longitude) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
            id, name, facts["client"], facts["place"], facts["shoot_date"], facts["footage_type"], lat, lon);
    else
      c.run("UPDATE shoots SET name=?, client=?, place=?, shoot_date=?, footage_type=?, latitude=?, longitude=? "
            "WHERE id=?",
            name, facts["client"], facts["place"], facts["shoot_date"], facts["footage_type"], lat, lon, id);
    // Links are replaced as a whole, so a folder left out of the request is unlinked. The UPDATE
    // above does not name `presets`, so an edit keeps the colour presets.
    c.run("DELETE FROM shoot_folders WHERE shoot_id=?", id);
    for (const auto& [root, location] : folders)
      c.run("INSERT INTO shoot_folders(root, location, shoot_id) VALUES(?, ?, ?)", root, location, id);
  });
  shoots_changed();
  return Json{{"id", id}};
}

void ShootFeatures::delete_shoot(const Json& shoot_id) {
  std::string id = shoot_id_of(shoot_id);
  std::lock_guard guard(lock);
  idle_for_metadata();
  auto db = connect();
  organisation::track(db, "Delete shoot record", {link_scope(id), shoot_scope(id)}, [&](db::Connection& c) {
    if (!c.one("SELECT 1 FROM shoots WHERE id=?", id)) throw InvalidValue(SHOOT_NOT_FOUND);
    c.run("DELETE FROM shoots WHERE id=?", id);
  });
  shoots_changed();
}

Json ShootFeatures::shoot_lut(const Json& shoot_id, const Json& camera_value, const Json& lut_value) {
  std::string id = shoot_id_of(shoot_id);
  // A null camera or LUT is treated as an empty string. An empty camera means the whole shoot; an
  // empty LUT skips the path lookup and is stored as empty, still marked as a manual choice.
  const Json& camera_json = camera_value.is_null() ? Json("") : camera_value;
  const Json& lut_json = lut_value.is_null() ? Json("") : lut_value;
  auto camera = validation::text(camera_json, FACT_MAX);
  if (!camera || !lut_json.is_string()) throw InvalidValue(BAD_CAMERA_OR_LUT);
  std::string lut = lut_json.get<std::string>();
  if (!lut.empty()) lut_path(lut);

  std::lock_guard guard(lock);
  idle_for_metadata();
  std::int64_t count = 0;
  auto db = connect();
  organisation::track(
      db, "Apply shoot colour preset",
      {shoot_scope(id),
       Scope{Table::clips,
             Where("archived=0 AND EXISTS (SELECT 1 FROM shoot_folders sf WHERE sf.shoot_id=? AND "
                   "sf.root=clips.root AND sf.location=clips.location)",
                   id),
             {"id", "preview_lut", "preview_lut_manual"}}},
      [&](db::Connection& c) {
        auto shoot = c.one("SELECT presets FROM shoots WHERE id=?", id);
        if (!shoot) throw InvalidValue(SHOOT_NOT_FOUND);
        std::vector<std::string> ids;
        for (const auto& row : c.query("SELECT c.id, c.path, c.camera_override, c.metadata FROM clips c JOIN "
                                       "shoot_folders sf ON sf.root=c.root AND sf.location=c.location "
                                       "WHERE sf.shoot_id=? AND c.archived=0 ORDER BY c.id",
                                       id)) {
          // Photos never receive the LUT. The camera must equal the name from `preset_camera`
          // exactly, so asking for "Unknown" reaches the clips that have neither an override nor a
          // metadata camera.
          if (is_photo(row["path"].text())) continue;
          if (!camera->empty() && preset_camera(row) != *camera) continue;
          ids.push_back(row["id"].text());
        }
        // A request that reaches no clip fails before anything is written, so no preset is
        // remembered for a camera the shoot does not have.
        if (ids.empty()) throw InvalidValue("No clips match this shoot and camera");
        for (const auto& clip : ids) c.run("UPDATE clips SET preview_lut=?, preview_lut_manual=1 WHERE id=?", lut, clip);
        Json presets = (*shoot)["presets"].parse_json(Json::object());
        if (!presets.is_object()) presets = Json::object();
        // "*" holds the preset for the whole shoot. Setting it leaves entries for single cameras
        // in place, and setting one camera leaves "*" and the other cameras alone.
        presets[camera->empty() ? "*" : *camera] = lut;
        c.run("UPDATE shoots SET presets=? WHERE id=?", dump_compact(presets), id);
        count = static_cast<std::int64_t>(ids.size());
      });
  return Json{{"count", count}};
}

void ShootFeatures::shoots_changed() { feature<LibraryFeatures>().drop_folder_summaries(); }

}  // namespace reelwright
