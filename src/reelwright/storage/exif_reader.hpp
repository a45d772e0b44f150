#pragma once
// A bounded, cached, read-only ExifTool reader: camera identification of videos and photos
// and photo processing read their tags through `read`, which never fails its caller and never
// holds a caller past its time budget. ExifTool runs through the one process runner in its
// own process group, killed as a group on time-out; two reads at most run at once in the whole
// process, and a slot belongs to the reading thread until ExifTool returns or is killed.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reelwright/base/json.hpp"

namespace reelwright::exif_reader {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

// Part of every cache key: a new value makes every cached result stale.
inline constexpr std::string_view VERSION = "13.59";

inline constexpr std::string_view TAGS[] = {
    "Make",           "Model",           "CameraMake",           "CameraModel",
    "CameraModelName", "DeviceManufacturer", "DeviceModelName",  "SonyModelID",
    "SerialNumber",   "CameraSerialNumber", "InternalSerialNumber", "DeviceSerialNumber",
    "DeviceSerialNo", "ExifImageWidth",  "ExifImageHeight",      "ImageWidth",
    "ImageHeight",    "RawImageWidth",   "RawImageHeight",       "RawImageFullSize",
    "DefaultCropSize", "SubSecDateTimeOriginal", "Orientation#", "DateTimeOriginal",
    "ExposureTime",   "FNumber",         "ISO",                  "LensModel"};

inline constexpr int READER_SLOTS = 2;
inline constexpr std::size_t CACHE_LIMIT = 512;
inline constexpr std::size_t OUTPUT_LIMIT = 262144;
inline constexpr Seconds RUN_LIMIT{6};

inline constexpr const char* UNAVAILABLE = "Extended camera reader unavailable";
inline constexpr const char* BUSY = "Extended camera readers busy; refresh metadata to retry";
inline constexpr const char* TAKING_LONGER =
    "Extended camera metadata is taking longer; refresh metadata to retry";
inline constexpr const char* DEADLINE_EXPIRED =
    "Extended camera metadata deadline expired; refresh metadata to retry";
inline constexpr const char* TOO_LONG = "Extended camera metadata took too long; the clip can still be analysed";
inline constexpr const char* TOO_LARGE = "Extended camera metadata exceeded the size limit";
inline constexpr const char* NOT_READ = "Extended camera metadata could not be read";
inline constexpr const char* UNEXPECTED = "Unexpected extended camera metadata";
inline constexpr const char* SOURCE_CHANGED = "Source changed during extended metadata read";

// The ExifTool to run: `exiftool/exiftool` or `build-tools/exiftool/portable/exiftool` of the
// asset folder when one exists, else `exiftool` on the program search path; none without.
std::optional<fs::path> executable();

// The argument list of one read: JSON output, group names of families 1 and 4, duplicates
// kept, short names, no scan for trailing metadata, UTF-8 file names, only the tags of TAGS.
std::vector<std::string> command(const fs::path& exe, const fs::path& path);

// Runs the command once and returns the one tag object it printed. Throws RuntimeFailure
// with TOO_LONG, TOO_LARGE, NOT_READ or UNEXPECTED, OsError when it cannot start.
Json run_reader(const fs::path& exe, const fs::path& path, Seconds timeout = RUN_LIMIT);

struct Reading {
  Json tags = Json::object();  // group:tag → value, as ExifTool printed them
  std::string warning;         // every problem, joined with "; "
  std::string state;           // "read", "error", "deferred" or "unavailable"
};

// Reads the file's tags within `timeout`, from the cache when the same file version was read
// cleanly before. Without a free slot it waits up to `timeout` when `wait_for_slot`, else
// answers "deferred" at once. A read that outlives the budget finishes on its own thread and
// may still fill the cache. Never throws.
Reading read(const fs::path& path, Seconds timeout = Seconds(8), bool wait_for_slot = false);

// The non-empty warnings joined with "; ".
std::string join_warnings(const std::vector<std::string>& warnings);

// Tests: forget every cached result; the number cached; hold reader slots.
void _clear_cache();
std::size_t _cache_size();
bool _take_slot();
void _release_slot();

}  // namespace reelwright::exif_reader
