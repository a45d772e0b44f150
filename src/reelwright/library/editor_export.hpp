#pragma once
// The three download forms of a list: a spreadsheet-safe CSV, a plain list of source paths,
// and an editor bin in the interchange XML (xmeml version 5) that editing applications import
// as master clips pointing at the source files. Pure functions over public clip records.

#include <string>
#include <string_view>

#include "reelwright/base/json.hpp"

namespace reelwright::editor_export {

inline constexpr const char* BIN_NAME = "ReelWright selects";
inline constexpr const char* NO_VIDEO_CLIPS = "Add video clips to this list before exporting an editor bin.";
inline constexpr const char* METADATA_MISSING = "Finish reading video metadata before exporting: ";
inline constexpr const char* UNSUPPORTED_RATE = "This frame rate needs an editor-specific export: ";

// The file URI of a path: Windows drive paths (file:///D:/...), network paths
// (file://server/share/...) and POSIX paths (file:///...). Every byte other than ASCII
// letters, digits, "_", ".", "-", "~" and "/" is percent-encoded, so names that are not valid
// UTF-8 survive the round trip.
std::string file_uri(std::string_view path);

// A number with up to six significant digits and no trailing zeros ("12.5", "3", "29.97").
std::string short_number(double value);

// One CSV cell: the formula guard (an apostrophe before text that begins, after leading
// white space, with "=", "+", "-" or "@"), then quoting where the text needs it.
std::string csv_cell(std::string_view text);

// The timebase of a frame rate and whether it is an NTSC rate, or nothing when the rate is
// neither whole nor NTSC.
struct Timebase {
  long timebase = 0;
  bool ntsc = false;
};
std::optional<Timebase> timebase_of(double fps);
// Frames in `duration` seconds at the rate (halves rounded to even).
long frame_count(double duration, const Timebase& rate);

// `rows`: public clip records (`id`, `title`, `filename`, `path`, `description`, `keywords`,
// `metadata` with `duration` and `fps`), each with the `notes` of its clip for the CSV.
std::string csv(const Json& rows);
std::string paths(const Json& rows);
// Throws InvalidValue with one of the messages above for the first row it cannot express.
std::string bin_xml(const Json& rows, const std::string& name = BIN_NAME);

}  // namespace reelwright::editor_export
