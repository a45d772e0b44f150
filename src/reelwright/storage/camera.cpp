// Camera evidence from tags, sidecars and ExifTool; the user's confirmations.
#include "reelwright/storage/camera.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>

#include <pugixml.hpp>

#include "reelwright/base/bounded_call.hpp"
#include "reelwright/base/clock.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/semaphore.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/storage/media_internal.hpp"
#include "reelwright/storage/exif_reader.hpp"
#include "reelwright/storage/photos.hpp"
#include "reelwright/store/clips.hpp"
#include "reelwright/store/organisation.hpp"

namespace reelwright::camera {

namespace {

constexpr const char* DOT = " \u00b7 ";

// The array length is deduced from the argument, so a key table can grow without a count to keep
// in step.
template <std::size_t N>
bool among(std::string_view value, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

// Both sides are folded before comparing. A text shorter than the prefix does not match, because
// compare then sees strings of unequal length.
bool starts_with_folded(std::string_view text_value, std::string_view prefix) {
  std::string a = text::casefold(text_value), b = text::casefold(prefix);
  return a.compare(0, b.size(), b) == 0;
}

// Changes ASCII letters only; the bytes of multi-byte UTF-8 characters are all above that range
// and pass through.
std::string upper(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// One piece of evidence. The kind decides its weight in judge: "embedded" and "sidecar" are
// reliable, "suggested" is not. Only a missing make is left out; an empty one is written as "".
Json item(const std::string& camera_name, const std::string& raw_model, const std::optional<std::string>& make,
          const char* kind, const std::string& source) {
  Json out = Json::object();
  out["camera"] = camera_name;
  out["raw_model"] = raw_model;
  if (make) out["make"] = *make;
  out["kind"] = kind;
  out["source"] = source;
  return out;
}

// The lookahead asks for a word end or a digit after the family name, so "DJI Mini 3" and "DJI
// Mini3" match but "DJI Airline" does not.
const text::Regex& dji_encoder() {
  static const text::Regex pattern(R"(^DJI (Mini|Mavic|Air|Inspire|Phantom|Osmo|Pocket|Avata)(?=\b|\d))", true);
  return pattern;
}

// ---- Sony XML -------------------------------------------------------------------------------

std::string local_name(std::string_view qualified) {
  auto colon = qualified.find(':');
  return std::string(colon == std::string_view::npos ? qualified : qualified.substr(colon + 1));
}

// The namespace of an element's name, from the xmlns declarations of it and its ancestors.
std::string namespace_of(const pugi::xml_node& element) {
  std::string_view name = element.name();
  auto colon = name.find(':');
  std::string attribute =
      colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  // Walks outwards from the element, so the nearest declaration wins as XML scoping requires. The
  // walk stops at the document node, which is not an element.
  for (pugi::xml_node n = element; n && n.type() == pugi::node_element; n = n.parent())
    if (pugi::xml_attribute a = n.attribute(attribute.c_str())) return a.value();
  return "";
}

// Reduces the spellings of an identifier to bare lower-case hex digits so that they can be
// compared: "urn:smpte:umid:060A2B34.01010105" becomes "060a2b3401010105". The prefixes must go
// before the filter runs, since the "e" and "d" of the URN and the "0" of "0x" would pass as hex
// digits.
std::string normalise_identifier(std::string_view value) {
  std::string id = text::casefold(value);
  constexpr std::string_view URN = "urn:smpte:umid";
  if (id.compare(0, URN.size(), URN) == 0) {
    id.erase(0, URN.size());
    if (!id.empty() && (id[0] == ':' || id[0] == '.')) id.erase(0, 1);
  }
  if (id.compare(0, 2, "0x") == 0) id.erase(0, 2);
  std::string out;
  for (char c : id)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) out += c;
  return out;
}

// Gathers the values of tags whose name contains "umid" in any case, from the container and from
// every stream. They are returned as written; parse_sony_xml normalises them before comparing.
std::vector<std::string> umid_values(const Json& probe_output) {
  std::vector<std::string> ids;
  auto collect = [&](const Json& holder) {
    if (!holder.is_object() || !holder.contains("tags") || !holder["tags"].is_object()) return;
    for (const auto& [key, value] : holder["tags"].items())
      if (text::casefold(key).find("umid") != std::string::npos) ids.push_back(clean(value));
  };
  if (probe_output.is_object()) {
    if (probe_output.contains("format")) collect(probe_output["format"]);
    if (probe_output.contains("streams") && probe_output["streams"].is_array())
      for (const auto& s : probe_output["streams"]) collect(s);
  }
  return ids;
}

// Items and warnings of the same-name sidecars; runs on the sidecar thread.
std::pair<Json, std::vector<std::string>> read_sidecars(const fs::path& path, const std::vector<std::string>& ids) {
  Json items = Json::array();
  std::vector<std::string> warnings;
  std::string stem = path.stem().string();
  std::set<std::pair<dev_t, ino_t>> seen;
  // For "C0001.MP4" this tries "C0001.XML" and "C0001M01.XML", each also with a lower-case suffix
  // for case-sensitive file systems.
  for (const char* suffix : {".XML", ".xml", "M01.XML", "M01.xml"}) {
    fs::path candidate = path.parent_path() / (stem + suffix);
    std::string name = candidate.filename().string();
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) {
      // A sidecar that does not exist is the normal case and stays silent; other failures, such as
      // a denied permission, become a warning.
      if (errno != ENOENT && errno != ENOTDIR)
        warnings.push_back(name + ": " + text::prefix(std::generic_category().message(errno), 150));
      continue;
    }
    // On a case-insensitive file system (a FAT or exFAT card) several spellings are one file.
    if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
    try {
      std::ifstream in(candidate, std::ios::binary);
      if (!in) throw OsError(std::generic_category().message(errno));
      // The buffer size caps what is read however large the file is, and gcount then trims it to
      // the bytes received. The stricter checks on size and content are left to parse_sony_xml.
      std::string raw(SIDECAR_READ_LIMIT, '\0');
      in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
      if (in.bad()) throw OsError("The sidecar could not be read");
      raw.resize(static_cast<std::size_t>(in.gcount()));
      for (auto& found : parse_sony_xml(raw, name, ids)) items.push_back(found);
    } catch (const std::exception& e) {
      // A failure costs only this candidate: its warning is kept and the remaining names are still
      // tried.
      warnings.push_back(name + ": " + text::prefix(e.what(), 150));
    }
  }
  return {items, warnings};
}

Semaphore& sidecar_slots() {
  static Semaphore* slots = new Semaphore(SIDECAR_SLOTS);  // outlives abandoned reader threads
  return *slots;
}

// ---- ExifTool tags ----------------------------------------------------------------------------

struct Tag {
  // The normalised name serves lookups, while the printed key is kept for the source text shown
  // with the evidence.
  std::string normalised;
  std::string key;  // group and name, as ExifTool printed it
  std::string value;
};
struct Group {
  std::string name;
  std::vector<Tag> tags;
};

// Text and integer values grouped by the part of the key before its last ":", indexed by
// normalised name (a later tag of the same normalised name replaces an earlier one).
std::vector<Group> grouped(const Json& tags) {
  std::vector<Group> groups;
  if (!tags.is_object()) return groups;
  for (const auto& [key, value] : tags.items()) {
    // Fractions, booleans, lists and null are passed over, since names and serials come as text or
    // whole numbers.
    if (!value.is_string() && !value.is_number_integer()) continue;
    // Splitting at the last colon keeps nested groups apart: "Main:Sony:Model" falls in group
    // "Main:Sony" under the name "model". A key without a colon goes to the group with the empty
    // name.
    auto colon = key.rfind(':');
    std::string group = colon == std::string::npos ? "" : key.substr(0, colon);
    std::string normalised = normalise_key(colon == std::string::npos ? key : key.substr(colon + 1));
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.name == group; });
    if (g == groups.end()) g = groups.insert(groups.end(), Group{group, {}});
    Tag tag{normalised, key, clean(value)};
    auto same = std::find_if(g->tags.begin(), g->tags.end(), [&](const Tag& t) { return t.normalised == normalised; });
    if (same != g->tags.end())
      *same = std::move(tag);
    else
      g->tags.push_back(std::move(tag));
  }
  return groups;
}

// Widens the key list that embedded uses with one more name, for ExifTool tags only; model_like
// does the same for models.
bool make_like(const std::string& normalised) { return among(normalised, MAKE_KEYS) || normalised == "devicemanufacturer"; }
bool model_like(const std::string& normalised) { return among(normalised, MODEL_KEYS) || normalised == "sonymodelid"; }

// Tells whether a model value names no camera. Besides the usual filler words, a value of digits
// alone, such as "345", counts as one, because it is a code and not a name.
bool placeholder_model(const std::string& value) {
  std::string folded = text::casefold(value);
  if (folded.empty() || folded == "unknown" || folded == "n/a" || folded == "none" || folded == "0") return true;
  return std::all_of(folded.begin(), folded.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Status and chosen camera over evidence items.
struct Verdict {
  std::string camera_name, source, status;
};

// Weighs the evidence by distinct camera names, ignoring case. "Sony FX3" twice, once in capitals,
// is one group and gives "reported"; two different names give "conflict" and no camera. Items of
// kind "suggested" are not counted in either.
Verdict judge(const Json& evidence, bool photo) {
  std::vector<std::string> groups;
  const Json* chosen = nullptr;
  for (const auto& e : evidence) {
    std::string kind = e.value("kind", "");
    if (kind != "embedded" && kind != "sidecar") continue;
    std::string folded = text::casefold(e.value("camera", ""));
    if (std::find(groups.begin(), groups.end(), folded) == groups.end()) groups.push_back(folded);
    // Being the last, this item also decides the source text: a linked sidecar after agreeing
    // container tags gives "Linked sidecar", but agreeing ExifTool evidence after that gives
    // "Embedded metadata".
    chosen = &e;  // the last reliable item; it belongs to the only group when there is one
  }
  if (groups.size() >= 2) return {"", "", "conflict"};
  if (groups.size() == 1) {
    std::string kind = (*chosen)["kind"].get<std::string>();
    return {(*chosen)["camera"].get<std::string>(), kind == "sidecar" ? "Linked sidecar" : "Embedded metadata",
            "reported"};
  }
  // Reached without reliable evidence. Weak hints make a video "suggested", with the camera left
  // empty until the user confirms one; a photo stays "unknown".
  return {"", "", !photo && !evidence.empty() ? "suggested" : "unknown"};
}

// Builds the record that is merged into a clip's metadata. Every key here, and both identity keys,
// begin with "camera", which read_camera relies on when it copies facts by that prefix. A new
// field needs the same prefix to be taken over.
Json fields(const Verdict& verdict, const Json& evidence, const std::string& warning, const std::string& reader,
            const Json& identity) {
  Json out = Json::object();
  out["camera"] = verdict.camera_name;
  out["camera_source"] = verdict.source;
  out["camera_status"] = verdict.status;
  out["camera_evidence"] = evidence;
  out["camera_warning"] = warning;
  out["camera_metadata_version"] = VERSION;
  out["camera_extended_reader"] = reader;
  for (const auto& [key, value] : identity.items()) out[key] = value;
  return out;
}

}  // namespace

// Turns a metadata value into one tidy line: null gives "", other non-text values their JSON form,
// and each run of white space becomes one space. "  Sony \t FX3 " gives "Sony FX3". Names are
// compared after this step, so both sides need it.
std::string clean(const Json& value) {
  std::string raw;
  if (value.is_null()) return "";
  raw = value.is_string() ? value.get<std::string>() : value.dump();
  std::string collapsed;
  bool space = false;
  for (char32_t c : text::code_points(raw)) {
    // Tests code points rather than bytes, so that the no-break space and the other Unicode spaces
    // are caught too.
    bool white = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 ||
                 c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
                 c == 0x202f || c == 0x205f || c == 0x3000 || (c >= 0x1c && c <= 0x1f);
    if (white) {
      space = true;
      continue;
    }
    // A space is written only when a further character follows, which drops leading and trailing
    // white space without a separate trim.
    if (space && !collapsed.empty()) collapsed += ' ';
    space = false;
    collapsed += text::from_code_points(std::u32string_view(&c, 1));
  }
  // The cut comes after collapsing, so padding does not use up the length limit.
  return text::prefix(collapsed, NAME_LIMIT);
}

// Makes differently punctuated tag names equal by keeping only ASCII letters and digits:
// "Camera-Model_Name" becomes "cameramodelname". The key tables must hold names in this form.
std::string normalise_key(std::string_view key) {
  std::string out;
  for (char c : text::casefold(key))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  return out;
}

// Forms the display name from make and model without naming the maker twice. Make "Acme" gives
// "Acme X1" for both the model "X1" and the model "Acme X1". Either part may be empty; with both
// empty the result is empty.
std::string canonical(std::string_view make_text, std::string_view model_text) {
  std::string make = clean(Json(std::string(make_text)));
  std::string model = clean(Json(std::string(model_text)));
  std::string folded_model = text::casefold(model);
  // The comparison uses the model as it was before the loop, so one alias cannot lead on to
  // another. The aliases must be stored case-folded.
  for (const auto& [alias, short_name] : ALIASES)
    if (folded_model == alias) model = std::string(short_name);
  // Shortens a longer company name to the brand it begins with. The first match wins, so a brand
  // that is a prefix of another must stand after it in the table.
  for (auto brand : BRANDS)
    if (starts_with_folded(make, brand)) {
      make = std::string(brand);
      break;
    }
  // Some sources give only a short model code; the table is in upper case, so the code is raised
  // to match.
  if (make.empty() && among(upper(model), SONY_SHORT_MODELS)) make = "Sony";
  if (make.empty() || (!model.empty() && starts_with_folded(model, make))) return std::string(text::trim(model));
  return std::string(text::trim(make + " " + model));
}

// Reads camera evidence from the tags of the probe result, taking the container first and then
// each video stream. Make and model are paired only within one holder, so a make in the container
// is not joined to a model in a stream.
Json embedded(const Json& probe_output) {
  Json items = Json::array();
  if (!probe_output.is_object()) return items;
  std::vector<std::pair<std::string, const Json*>> groups;
  if (probe_output.contains("format") && probe_output["format"].is_object())
    groups.emplace_back("Container", &probe_output["format"]);
  if (probe_output.contains("streams") && probe_output["streams"].is_array())
    for (const auto& s : probe_output["streams"])
      if (s.is_object() && s.value("codec_type", Json()) == "video")
        groups.emplace_back("Video stream " + clean(s.value("index", Json())), &s);

  for (const auto& [label, holder] : groups) {
    if (!holder->contains("tags") || !(*holder)["tags"].is_object()) continue;
    const Json& tags = (*holder)["tags"];
    std::string make;
    // The make is found in a pass of its own, because a model key may come before it among the
    // tags.
    for (const auto& [key, value] : tags.items())
      if (among(normalise_key(key), MAKE_KEYS) && !clean(value).empty()) {
        make = clean(value);
        break;
      }
    for (const auto& [key, value] : tags.items()) {
      std::string model = clean(value);
      if (!among(normalise_key(key), MODEL_KEYS) || model.empty()) continue;
      // Every model tag gives an item, even when two agree; judge merges equal names afterwards.
      items.push_back(item(canonical(make, model), model, make, "embedded", label + DOT + key));
    }
    std::string encoder = tags.contains("encoder") ? clean(tags["encoder"])
                          : tags.contains("ENCODER") ? clean(tags["ENCODER"])
                                                     : "";
    // An encoder string only hints at the camera, so it is marked "suggested" and cannot make
    // judge report a camera or a conflict.
    if (dji_encoder().search(encoder))
      items.push_back(item(encoder, encoder, std::nullopt, "suggested", label + DOT + "encoder hint"));
  }
  return items;
}

// Gives one of three results. A document that breaks a limit, is malformed or belongs to another
// clip throws, which read_sidecars turns into a warning. One of another kind or without a model
// gives an empty list. Otherwise there is one item, reliable only if its identifier matches one
// embedded in the clip.
Json parse_sony_xml(std::string_view raw, std::string_view name, const std::vector<std::string>& embedded_ids) {
  // Folds at most one byte beyond the limit, so an oversized input is not lowered in full before
  // it is refused.
  std::string folded = text::to_lower(raw.substr(0, std::min(raw.size(), SIDECAR_PARSE_LIMIT + 1)));
  // These checks run on the raw bytes before parsing. A zero byte is refused because UTF-16 text
  // contains them, and the searches for the two declarations would not find their words in it.
  if (raw.size() > SIDECAR_PARSE_LIMIT || raw.find('\0') != std::string_view::npos ||
      folded.find("<!doctype") != std::string::npos || folded.find("<!entity") != std::string::npos)
    throw RuntimeFailure(SIDECAR_REFUSED);

  pugi::xml_document doc;
  // Without parse_doctype no document type node is kept; pugixml never expands entities
  // beyond the five predefined ones and character references, and never fetches anything.
  pugi::xml_parse_result parsed = doc.load_buffer(raw.data(), raw.size(), pugi::parse_default);
  if (!parsed)
    throw RuntimeFailure(std::string("not well-formed XML (") + parsed.description() + ") at byte " +
                         std::to_string(parsed.offset));
  pugi::xml_node root = doc.document_element();
  static const text::Regex root_namespace(R"(urn:schemas-professionalDisc:nonRealTimeMeta:ver\.[\d.]+)");
  // The namespace must match in full, with any version number, as in "ver.2.00". Other XML beside
  // a clip is ordinary, so it is passed over without a warning.
  if (!root || local_name(root.name()) != "NonRealTimeMeta" || !root_namespace.full_match(namespace_of(root)))
    return Json::array();

  std::size_t elements = 0;
  struct Counter : pugi::xml_tree_walker {
    std::size_t* count;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() == pugi::node_element) ++*count;
      // Returning false ends the walk, so a huge document is counted only to one past the limit,
      // which is enough for the test below.
      return *count <= SIDECAR_ELEMENT_LIMIT;
    }
  } counter;
  counter.count = &elements;
  // traverse visits the descendants but not the node it starts from.
  elements = 1;  // the root itself
  doc.document_element().traverse(counter);
  if (elements > SIDECAR_ELEMENT_LIMIT) throw RuntimeFailure(SIDECAR_TOO_MANY);

  pugi::xml_node target, device;
  for (pugi::xml_node child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string local = local_name(child.name());
    // Only direct children of the root are considered, and the first of each name is kept.
    if (local == "TargetMaterial" && !target) target = child;
    if (local == "Device" && !device) device = child;
  }
  // Without a target element pugixml yields an empty attribute value, so the identifier is empty,
  // which means unknown and not different.
  std::string sidecar_id = normalise_identifier(clean(Json(std::string(target.attribute("umidRef").value()))));
  std::vector<std::string> known;
  for (const auto& id : embedded_ids) {
    std::string n = normalise_identifier(id);
    if (!n.empty()) known.push_back(n);
  }
  bool listed = std::find(known.begin(), known.end(), sidecar_id) != known.end();
  // A sidecar is refused only when both sides have an identifier and they disagree. If either side
  // lacks one, the file is kept as a suggestion.
  if (!known.empty() && !sidecar_id.empty() && !listed) throw RuntimeFailure(SIDECAR_OTHER_CLIP);

  std::string model = device ? clean(Json(std::string(device.attribute("modelName").value()))) : "";
  if (model.empty()) return Json::array();
  std::string make = clean(Json(std::string(device.attribute("manufacturer").value())));
  bool linked = !known.empty() && !sidecar_id.empty() && listed;
  std::string label(name);
  Json found = item(canonical(make, model), model, make, linked ? "sidecar" : "suggested",
                    label + DOT + (linked ? "matching clip identifier" : "same-name sidecar, confirm association"));
  // The digest covers the bytes as read, which ties the evidence to that exact sidecar content.
  found["sidecar_sha256"] = media::sha256_hex(raw);
  return Json::array({found});
}

// Reads the sidecars on a separate thread with a deadline, so that a stalled disk cannot hold up
// the caller. Problems come back as the warning text beside an empty list.
std::pair<Json, std::string> sidecar_evidence(const fs::path& path, const Json& probe_output, Seconds timeout) {
  Semaphore& slots = sidecar_slots();
  // Does not wait: with all slots taken the sidecars are skipped for this clip and the warning
  // says so.
  if (!slots.try_acquire()) return {Json::array(), SIDECARS_BUSY};
  using Found = std::pair<Json, std::vector<std::string>>;
  std::vector<std::string> ids = umid_values(probe_output);
  std::optional<Found> found;
  try {
    found = bounded_call<Found>(
        "camera-sidecar", std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout),
        [path, ids]() -> Found {
          try {
            return read_sidecars(path, ids);
          } catch (const std::exception& e) {
            // Failures while reading become a warning inside the task and so count as a result,
            // leaving the outer handler for a thread that did not start.
            return {Json::array(), {text::prefix(e.what(), 150)}};
          }
        },
        [] { sidecar_slots().release(); });
  } catch (const std::exception& e) {
    // The reader thread could not start; a sidecar problem never fails an identification.
    slots.release();
    return {Json::array(), text::prefix(e.what(), 150)};
  }
  if (!found) return {Json::array(), SIDECAR_TIMED_OUT};
  return {found->first, exif_reader::join_warnings(found->second)};
}

// Turns ExifTool tags into reliable evidence, one item for each usable model tag. Make and model
// are matched only within a tag group, so that values describing different things are not
// combined.
Json extended_evidence(const Json& tags) {
  Json items = Json::array();
  for (const auto& group : grouped(tags)) {
    std::string make;
    for (const auto& t : group.tags)
      if (make_like(t.normalised)) {
        make = t.value;
        break;
      }
    for (const auto& t : group.tags) {
      if (!model_like(t.normalised) || placeholder_model(t.value)) continue;
      // This tag is specific to one maker, so it supplies the make when the group has none. The
      // make then also holds for later models of the group.
      if (t.normalised == "sonymodelid" && make.empty()) make = "Sony";
      Json found = item(canonical(make, t.value), t.value, make, "embedded", "ExifTool" + std::string(DOT) + t.key);
      found["reader"] = "ExifTool";
      items.push_back(found);
    }
  }
  return items;
}

// Derives a stable identifier for the physical device from its serial number. It returns an empty
// object unless all usable serials in the tags lead to the same identifier, since a wrong match
// would spread a camera name to clips of another device.
Json extended_identity(const Json& tags) {
  std::vector<std::pair<std::string, std::string>> identities;  // (identity, source)
  for (const auto& group : grouped(tags)) {
    std::string make, model;
    for (const auto& t : group.tags) {
      if (make.empty() && make_like(t.normalised)) make = t.value;
      if (model.empty() && model_like(t.normalised)) model = t.value;
    }
    // Serials are unique only within a maker, so the make is hashed along with the serial. Without
    // a make the model takes its place, and a group with neither is skipped.
    std::string space = canonical(make, "");
    if (space.empty()) space = canonical("", model);
    if (space.empty()) continue;
    for (const auto& t : group.tags) {
      if (!among(t.normalised, SERIAL_KEYS)) continue;
      // Punctuation is dropped before the tests, so "12-345 678" counts as the eight characters
      // "12345678". Fewer than six characters, only zeros or a filler word cannot tell devices
      // apart.
      std::string compact = normalise_key(t.value);
      bool zeros = std::all_of(compact.begin(), compact.end(), [](char c) { return c == '0'; });
      if (compact.size() < 6 || compact == "none" || compact == "unknown" || compact == "notavailable" || zeros)
        continue;
      std::string source = group.name.empty() ? "ExifTool" + std::string(DOT) + "device serial"
                                              : "ExifTool" + std::string(DOT) + group.name + DOT + "device serial";
      // The stored identity is a digest of maker and serial, so clips can be matched without
      // keeping the serial itself.
      identities.emplace_back(media::sha256_hex(text::casefold(space) + "|" + compact), source);
    }
  }
  if (identities.empty()) return Json::object();
  // Two differing serials leave no way to choose, so neither is used.
  for (const auto& [identity, source] : identities)
    if (identity != identities.front().first) return Json::object();
  return {{"camera_identity", identities.front().first}, {"camera_identity_source", identities.front().second}};
}

// Collects the evidence for a video. Without a path only the probe tags are used; with one,
// sidecars and ExifTool add theirs, in that order, which matters because judge takes the source
// from the last reliable item.
Json identify(const Json& probe_output, const std::optional<fs::path>& path) {
  Json evidence = embedded(probe_output);
  std::string warning;
  std::string reader = "not_requested";
  Json identity = Json::object();
  if (path) {
    auto [sidecar_items, sidecar_warning] = sidecar_evidence(*path, probe_output);
    for (auto& e : sidecar_items) evidence.push_back(e);
    exif_reader::Reading reading = exif_reader::read(*path);
    for (auto& e : extended_evidence(reading.tags)) evidence.push_back(e);
    identity = extended_identity(reading.tags);
    warning = exif_reader::join_warnings({sidecar_warning, reading.warning});
    reader = reading.state;
  }
  return fields(judge(evidence, false), evidence, warning, reader, identity);
}

// Lays the user's confirmation over the reported facts in a copy. The evidence, warning and
// identity stay as they were, so clearing the confirmation brings the reported camera back.
Json resolved(const Json& metadata, std::string_view override_name) {
  Json out = metadata.is_object() ? metadata : Json::object();
  if (!override_name.empty()) {
    out["camera"] = std::string(override_name);
    out["camera_source"] = "Your confirmation";
    out["camera_status"] = "confirmed";
  }
  return out;
}

// Photos are judged on ExifTool tags the caller has already read, with no probe or sidecar
// evidence.
Json photo_identity(const Json& tags, const std::string& warning, const std::string& reader_state) {
  Json evidence = extended_evidence(tags);
  return fields(judge(evidence, true), evidence, warning, reader_state, extended_identity(tags));
}

void install_reader() {
  media::set_camera_reader([](const Json& output, const fs::path& path) { return identify(output, path); });
}

}  // namespace reelwright::camera

namespace reelwright {

namespace {

constexpr const char* CHOOSE_CLIP = "Choose a clip";
constexpr const char* NO_LONGER_IN_LIBRARY = "Clip is no longer in the library";

std::string text_of(const db::Value& value) { return value.is_null() ? std::string() : value.text(); }

// The resolved camera of a stored row: the confirmation, else the reported camera.
std::string effective_camera(const std::string& override_name, const Json& metadata) {
  // The override is cleaned first, so one of white space alone counts as no confirmation.
  std::string confirmed = camera::clean(Json(override_name));
  if (!confirmed.empty()) return confirmed;
  return metadata.is_object() ? camera::clean(metadata.value("camera", Json(""))) : "";
}

Json record_of(const db::Row& row) {
  Json record = Json::object();
  for (std::size_t i = 0; i < row.size(); ++i) record[row.names()[i]] = row[i].json();
  return record;
}

}  // namespace

// Registers identify as the camera reader of the media module, so this must run before probes that
// are to include camera facts.
void CameraFeatures::init_camera() { camera::install_reader(); }

// Counts the other visible clips of the same physical device, as a preview of what set_camera with
// matching would reach. A clip without an identity answers that matching is not available.
Json CameraFeatures::camera_matches(const Json& clip_id) {
  if (!clip_id.is_string()) throw InvalidValue(CHOOSE_CLIP);
  auto db = connect();
  auto row = db.one("SELECT metadata FROM clips WHERE id=? AND archived=0", clip_id.get<std::string>());
  if (!row) throw InvalidValue(NO_LONGER_IN_LIBRARY);
  Json metadata = (*row)["metadata"].parse_json();
  std::string identity = metadata.is_object() ? camera::clean(metadata.value("camera_identity", Json(""))) : "";
  if (identity.empty()) return {{"available", false}, {"total", 0}, {"unknown", 0}, {"confirmed_camera", ""}};
  long total = 0, unknown = 0;
  std::set<std::string> confirmed;
  // Rows are tested with json_valid because json_extract raises an error on malformed JSON.
  for (const auto& other :
       db.query("SELECT camera_override, metadata FROM clips WHERE archived=0 AND id<>? AND "
                "json_valid(metadata) AND json_extract(metadata, '$.camera_identity')=?",
                clip_id.get<std::string>(), identity)) {
    ++total;
    std::string override_name = text_of(other["camera_override"]);
    // Unknown means neither confirmed nor reported; set_camera fills in just these among the
    // matching clips.
    if (effective_camera(override_name, other["metadata"].parse_json()).empty()) ++unknown;
    std::string cleaned = camera::clean(Json(override_name));
    if (!cleaned.empty()) confirmed.insert(cleaned);
  }
  return {{"available", true},
          {"total", total},
          {"unknown", unknown},
          {"confirmed_camera", confirmed.size() == 1 ? *confirmed.begin() : std::string()},
          {"conflict", confirmed.size() > 1}};
}

// Reads the camera facts of one clip again and stores them. The slow read runs without a
// transaction, so the file is checked before and after it and the row is checked again before the
// write.
Json CameraFeatures::read_camera(const Json& clip_id) {
  if (!clip_id.is_string()) throw InvalidValue(CHOOSE_CLIP);
  const std::string id = clip_id.get<std::string>();
  std::string path, key;
  {
    // The block ends this connection before the file is read, which can take seconds.
    auto db = connect();
    auto row = db.one("SELECT path, source_key FROM clips WHERE id=? AND archived=0", id);
    if (!row) throw NotFound(CLIP_NOT_FOUND);
    path = text_of((*row)["path"]);
    key = text_of((*row)["source_key"]);
  }
  auto present_key = [&] {
    try {
      return media::fingerprint(path).first;
    } catch (const OsError&) {
      // A file that cannot be read gives an empty key, so a missing source is reported as changed
      // when a key is stored.
      return std::string();
    }
  };
  if (present_key() != key) throw InvalidValue("Source changed; rescan this folder first");

  Json facts;
  if (is_photo(path)) {
    exif_reader::Reading reading = exif_reader::read(path, exif_reader::Seconds(8), true);
    // Failing here, before anything is written, is what leaves the saved camera unchanged as the
    // message promises.
    if (reading.state != "read")
      throw InvalidValue(
          "Camera metadata could not be read. Your saved camera is unchanged. Check the source and try again.");
    facts = camera::photo_identity(reading.tags, reading.warning, reading.state);
  } else {
    facts = media::probe(path, media::Seconds(12), true, true);
  }
  // If the file was replaced during the read, the facts may belong to either version and are
  // discarded.
  if (present_key() != key) throw InvalidValue("Source changed during metadata read");

  auto db = connect();
  // Takes the write lock before the row is checked, so no other connection can change it between
  // the check and the update.
  db.begin_immediate();
  auto row = db.one("SELECT * FROM clips WHERE id=?", id);
  if (!row || (*row)["archived"].integer() != 0 || text_of((*row)["path"]) != path ||
      text_of((*row)["source_key"]) != key)
    throw InvalidValue("Clip changed while reading metadata; try again");
  Json metadata = (*row)["metadata"].parse_json();
  if (!metadata.is_object()) metadata = Json::object();
  for (const auto& [name, value] : facts.items())
    if (name.rfind("camera", 0) == 0) metadata[name] = value;
  double updated = now_seconds();
  db.run("UPDATE clips SET metadata=?, updated=? WHERE id=?", dump_compact(metadata), updated, id);
  // Folder summaries follow: the update moves the folder's revision on (library triggers).
  Json record = record_of(*row);
  // The row was fetched before the update, so the two changed columns are patched in for the
  // answer.
  record["metadata"] = dump_compact(metadata);
  record["updated"] = updated;
  return public_clip(record);
}

// Confirms or clears the camera of the chosen clips, optionally extending it to other clips of the
// same device. All options are validated before the transaction begins, and the answer counts what
// was really changed.
Json CameraFeatures::set_camera(const Json& ids, const Json& name, const Json& fill_unknown,
                                const Json& match_identity) {
  std::vector<std::string> chosen;
  bool ids_ok = ids.is_array() && !ids.empty() && ids.size() <= 500;
  for (const auto& id : ids_ok ? ids : Json::array()) {
    // Duplicates must be refused, because the check for missing clips below compares the number of
    // rows with the number of ids.
    if (!id.is_string() || std::find(chosen.begin(), chosen.end(), id.get<std::string>()) != chosen.end()) {
      ids_ok = false;
      break;
    }
    chosen.push_back(id.get<std::string>());
  }
  if (!ids_ok) throw InvalidValue("Choose 1 to 500 distinct clips");
  auto raw_name = validation::text(name, camera::NAME_LIMIT);
  bool name_ok = raw_name.has_value();
  // Control characters are tested on the raw text, since clean would turn a line break into a
  // space and hide it.
  for (char32_t c : raw_name ? text::code_points(*raw_name) : std::u32string()) name_ok = name_ok && c >= 0x20;
  if (!name_ok) throw InvalidValue("Use a camera name of at most 160 characters");
  auto fill = validation::boolean(fill_unknown);
  if (!fill) throw InvalidValue("Invalid camera update option");
  auto matching = validation::boolean(match_identity);
  if (!matching) throw InvalidValue("Invalid camera matching option");
  if (*matching && chosen.size() != 1) throw InvalidValue("Match one exact camera device at a time");
  // An empty name is allowed and clears the confirmation, except when matching a device.
  const std::string cleaned = camera::clean(Json(*raw_name));

  auto db = connect();
  db.begin_immediate();
  struct Member {
    std::string id;
    std::string override_name;
    Json metadata;
  };
  // The ids travel as one JSON parameter, so the statement is the same for any number of them.
  // Archived clips are not returned.
  auto load = [&](const std::vector<std::string>& list) {
    std::vector<Member> found;
    for (const auto& row : db.query("SELECT id, camera_override, metadata FROM clips WHERE archived=0 AND id IN "
                                    "(SELECT value FROM json_each(?)) ORDER BY id",
                                    dump_compact(Json(list))))
      found.push_back({row["id"].text(), text_of(row["camera_override"]), row["metadata"].parse_json()});
    return found;
  };
  std::vector<Member> scope = load(chosen);
  if (scope.size() != chosen.size()) throw InvalidValue("A selected clip is no longer in the library");
  if (*matching) {
    if (cleaned.empty()) throw InvalidValue("Enter a camera before matching this device");
    const Json& metadata = scope.front().metadata;
    std::string identity = metadata.is_object() ? camera::clean(metadata.value("camera_identity", Json(""))) : "";
    if (identity.empty()) throw InvalidValue("No exact device identifier is available for this clip");
    std::vector<std::string> all = chosen;
    for (const auto& row : db.query("SELECT id FROM clips WHERE archived=0 AND id<>? AND json_valid(metadata) AND "
                                    "json_extract(metadata, '$.camera_identity')=?",
                                    chosen.front(), identity))
      all.push_back(row["id"].text());
    // Loads the chosen clip and its matches together, so that all of them carry their current
    // override and metadata.
    scope = load(all);
  }
  std::vector<std::string> scope_ids;
  for (const auto& m : scope) scope_ids.push_back(m.id);

  const char* label = *matching ? "Confirm camera on matching device"
                      : cleaned.empty() ? "Clear camera confirmation"
                                        : "Confirm camera";
  long updated = 0, matched = 0;
  // The change runs inside track, which is told the rows and columns it may touch: every clip in
  // scope, though some are skipped below, and only the override.
  organisation::track(
      db, label,
      {organisation::Table::clips, organisation::Where("id IN (SELECT value FROM json_each(?))", dump_compact(Json(scope_ids))),
       {"id", "camera_override"}},
      [&](db::Connection& c) {
        double now = now_seconds();
        for (const auto& m : scope) {
          bool was_chosen = std::find(chosen.begin(), chosen.end(), m.id) != chosen.end();
          bool has_camera = !effective_camera(m.override_name, m.metadata).empty();
          // Matching clips that already have a camera are left alone whatever the fill option
          // says. For example, a chosen clip A with matches B, which has a camera, and C, which
          // has none, changes A and C: updated 2, unchanged 1, matched 1.
          if (!was_chosen && has_camera) continue;
          // With the fill option on, chosen clips are treated the same way and a known camera is
          // not overwritten.
          if (was_chosen && *fill && has_camera) continue;
          // A clip that already holds this name is not written, so its update time stays and it
          // counts as unchanged.
          if (m.override_name == cleaned) continue;
          c.run("UPDATE clips SET camera_override=?, updated=? WHERE id=?", cleaned, now, m.id);
          ++updated;
          if (!was_chosen) ++matched;
        }
      });
  return {{"updated", updated},
          {"unchanged", static_cast<long>(scope.size()) - updated},
          {"camera", cleaned},
          {"matched", matched}};
}

}  // namespace reelwright
