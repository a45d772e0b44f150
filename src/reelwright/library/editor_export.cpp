/*
 * Turns JSON clip rows into text for other programs: a CSV table, a plain list of paths, or an
 * xmeml bin for video editors. Each export walks the rows once and returns the whole document as a
 * string, with no state kept between calls. The CSV and path forms leave missing text blank, while
 * the bin needs a usable frame rate and duration for each video and throws otherwise. Small
 * helpers handle the escaping, path and number rules that each format imposes.
 */
#include "reelwright/library/editor_export.hpp"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <pugixml.hpp>
#include <sstream>

#include "platform/desktop.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/storage/media_internal.hpp"
#include "reelwright/storage/photos.hpp"

namespace reelwright::editor_export {

namespace {

std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Missing or non-numeric values become 0, which bin_xml then rejects as missing metadata.
double number_of(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

std::string joined_keywords(const Json& row) {
  std::string out;
  const Json keywords = row.value("keywords", Json::array());
  if (!keywords.is_array()) return out;
  for (const Json& k : keywords)
    if (k.is_string()) out += (out.empty() ? "" : ", ") + k.get<std::string>();
  return out;
}

// Round half to even, whatever rounding mode the thread runs in.
long round_even(double value) {
  const int mode = std::fegetround();
  std::fesetround(FE_TONEAREST);
  // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  long out = std::lrint(value);
  std::fesetround(mode);
  return out;
}

// Text an XML 1.0 document can hold: invalid UTF-8 and the control characters XML forbids
// (file names on Linux may have both) become U+FFFD; the file's own path survives in its URI.
std::string xml_text(std::string_view value) {
  std::string out;
  for (char c : text::valid_utf8(value)) {
    // Where char is signed, bytes of multi-byte UTF-8 characters are negative and would pass the
    // "below 0x20" test; the cast keeps them intact.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') out += "\xEF\xBF\xBD";
    else out += c;
  }
  return out;
}

void add_text(pugi::xml_node parent, const char* name, const std::string& value) {
  pugi::xml_node node = parent.append_child(name);
  // An empty value still leaves its element in place, just without text.
  if (!value.empty()) node.text().set(xml_text(value).c_str());
}

void add_rate(pugi::xml_node parent, const Timebase& rate) {
  pugi::xml_node node = parent.append_child("rate");
  add_text(node, "timebase", std::to_string(rate.timebase));
  add_text(node, "ntsc", rate.ntsc ? "TRUE" : "FALSE");
}

}  // namespace

// Six significant digits with trailing zeros dropped: 12.50 becomes "12.5" and 3.0 becomes "3".
std::string short_number(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", value);
  return buf;
}

std::string file_uri(std::string_view path) {
  // Windows forms are encoded as POSIX paths below the root and then given their authority
  // (a server) or their drive back.
  auto slashed = [](std::string_view rest) {
    std::string out = "/";
    for (char c : rest) out += c == '\\' ? '/' : c;
    return out;
  };
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\')
    return "file://" + platform::file_uri(slashed(path.substr(2))).substr(std::string("file:///").size());
  bool drive = path.size() >= 2 && path[1] == ':' &&
               ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
  if (drive) {
    std::string_view rest = path.substr(2);
    if (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.remove_prefix(1);
    return "file:///" + std::string(path.substr(0, 2)) + platform::file_uri(slashed(rest)).substr(std::string("file://").size());
  }
  // A POSIX path: a backslash is an ordinary character of a file name there.
  return platform::file_uri(path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path));
}

std::string csv_cell(std::string_view text) {
  std::string cell;
  // Spreadsheets may take a cell beginning with one of these signs for a formula, so an apostrophe
  // makes it text: "-3 dB" becomes "'-3 dB". Leading white space is skipped in the test but kept
  // in the cell.
  size_t first = text.find_first_not_of(" \t\r\n\f\v");
  if (first != std::string_view::npos && std::string_view("=+-@").find(text[first]) != std::string_view::npos)
    cell = "'";
  cell += text;
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  // Inside a quoted cell each quote is doubled, so a "b" is written as "a ""b""".
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::optional<Timebase> timebase_of(double fps) {
  if (!std::isfinite(fps) || fps <= 0) return std::nullopt;
  Timebase rate{round_even(fps), false};
  // An NTSC rate is a whole rate times 1000/1001. For 29.97 the rounded base is 30 and 30 * 1000 /
  // 1001 is 29.97003, within 0.001, so the result is 30 with ntsc set. For 25 the NTSC value is
  // 24.975, too far off, so it stays a plain 25.
  rate.ntsc = std::fabs(fps - rate.timebase * 1000.0 / 1001.0) < 0.001;
  // Rates near neither form have no timebase: 12.5 rounds to 12, is 0.5 away, and gives nullopt.
  if (!rate.ntsc && std::fabs(fps - static_cast<double>(rate.timebase)) > 0.001) return std::nullopt;
  return rate;
}

long frame_count(double duration, const Timebase& rate) {
  // The true rate is used, not the rounded base: 10 s at NTSC 30 is 299.7 frames, rounded to 300.
  double per_second = rate.ntsc ? rate.timebase * 1000.0 / 1001.0 : static_cast<double>(rate.timebase);
  return round_even(duration * per_second);
}

std::string csv(const Json& rows) {
  // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding; it must stay the
  // very first bytes.
  std::string out = "\xEF\xBB\xBF";
  auto line = [&out](std::initializer_list<std::string> cells) {
    bool first = true;
    for (const std::string& c : cells) {
      if (!first) out += ',';
      out += csv_cell(c);
      first = false;
    }
    out += "\r\n";
  };
  line({"Title", "Source path", "Duration seconds", "Keywords", "Notes (seconds from start)"});
  for (const Json& row : rows) {
    const Json metadata = row.value("metadata", Json::object());
    std::string duration;
    if (metadata.is_object() && metadata.contains("duration") && metadata["duration"].is_number())
      duration = media::format_seconds(metadata["duration"].get<double>());
    std::string notes;
    for (const Json& note : row.value("notes", Json::array())) {
      std::string entry;
      // A note without a time contributes its text alone, so a cell may read "12.5s: good take;
      // check sound".
      if (note.contains("seconds") && note["seconds"].is_number())
        entry = short_number(note["seconds"].get<double>()) + "s: ";
      entry += text_of(note, "text");
      notes += (notes.empty() ? "" : "; ") + entry;
    }
    line({text_of(row, "title"), text_of(row, "path"), duration, joined_keywords(row), notes});
  }
  return out;
}

std::string paths(const Json& rows) {
  std::string out;
  for (const Json& row : rows) {
    // The break goes between paths, so none follows the last one.
    if (!out.empty()) out += "\r\n";
    out += text_of(row, "path");
  }
  return out;
}

std::string bin_xml(const Json& rows, const std::string& name) {
  pugi::xml_document doc;
  pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  doc.append_child(pugi::node_doctype).set_value("xmeml");
  pugi::xml_node xmeml = doc.append_child("xmeml");
  xmeml.append_attribute("version") = "5";
  pugi::xml_node project = xmeml.append_child("project");
  add_text(project, "name", name);
  pugi::xml_node bin = project.append_child("children").append_child("bin");
  add_text(bin, "name", name);
  pugi::xml_node clips = bin.append_child("children");

  int videos = 0;
  for (const Json& row : rows) {
    const std::string path = text_of(row, "path");
    // Photos are passed over before the metadata checks, since they need no frame rate; counting
    // only the videos lets a selection of photos alone be refused at the end.
    if (is_photo(path)) continue;
    ++videos;
    const std::string filename = text_of(row, "filename");
    const Json metadata = row.value("metadata", Json::object());
    double fps = number_of(metadata, "fps"), duration = number_of(metadata, "duration");
    // The finite tests are needed because NaN compares false with everything and would slip past
    // the "<= 0" tests. One failing clip aborts the whole export, and the message names its file.
    if (!std::isfinite(fps) || !std::isfinite(duration) || fps <= 0 || duration <= 0)
      throw InvalidValue(METADATA_MISSING + filename);
    std::optional<Timebase> rate = timebase_of(fps);
    if (!rate) throw InvalidValue(UNSUPPORTED_RATE + filename);
    // The same count serves as the clip's duration, its out point and the file's duration, so the
    // three always agree.
    const std::string frames = std::to_string(frame_count(duration, *rate));
    const std::string id = text_of(row, "id");

    pugi::xml_node clip = clips.append_child("clip");
    clip.append_attribute("id") = ("clip-" + id).c_str();
    add_text(clip, "name", text_of(row, "title"));
    add_text(clip, "duration", frames);
    add_rate(clip, *rate);
    add_text(clip, "ismasterclip", "TRUE");
    add_text(clip, "in", "0");
    add_text(clip, "out", frames);
    pugi::xml_node file = clip.append_child("file");
    // The prefixes keep the two ids made from one clip id distinct within the document.
    file.append_attribute("id") = ("file-" + id).c_str();
    add_text(file, "name", filename);
    add_text(file, "pathurl", file_uri(path));
    add_rate(file, *rate);
    add_text(file, "duration", frames);
    pugi::xml_node logging = clip.append_child("logginginfo");
    add_text(logging, "description", text_of(row, "description"));
    add_text(logging, "lognote", joined_keywords(row));
  }
  if (videos == 0) throw InvalidValue(NO_VIDEO_CLIPS);

  std::ostringstream out;
  doc.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
  return out.str();
}

}  // namespace reelwright::editor_export
