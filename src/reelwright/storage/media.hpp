#pragma once
// The one place where the program reads footage: the ffmpeg/ffprobe runner, source keys of
// file versions, the sample-mode folder walk, the metadata probe, the placement of stills
// in time, and the writing of stills and playback previews. Nothing here ever writes into a
// source folder; every file it makes appears by renaming a finished temporary file.
//
// All functions are safe to call from many threads at once; each tool call is its own
// process. The failure memories of frame extraction are process-wide and locked.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reelwright/base/errors.hpp"
#include "reelwright/base/json.hpp"
#include "reelwright/store/path_rules.hpp"

namespace reelwright::media {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

inline constexpr std::string_view VIDEO_EXTENSIONS[] = {".avi", ".m4v", ".mkv", ".mov",  ".mp4",  ".mpg",
                                                        ".mts", ".mxf", ".wmv", ".m2ts", ".mpeg", ".webm"};
inline constexpr std::string_view DEFAULT_EXCLUSIONS[] = {"Avid MediaFiles", "ReelWright Previews", "#Recycle",
                                                          "$RECYCLE.BIN",    ".snapshot",           "@eaDir"};
inline constexpr std::string_view PIPELINE_VERSION = "frames5-v1-gemma3-4b-embeddinggemma";
inline constexpr int FRAME_TIMING_VERSION = 2;
inline constexpr size_t MAX_DISCOVERY_FILES = 20000;

// ---- Tools -------------------------------------------------------------------------------

// `runtime/ffmpeg/bin` of the workspace, holding `ffmpeg` and `ffprobe`.
fs::path bin();
fs::path ffmpeg_path();
fs::path ffprobe_path();

// A tool ran longer than its time-out and was killed with everything it started. The
// message names the command and contains "timed out" (or a caller's own "took longer"
// sentence), which is how the pipeline tells time-outs from other failures.
struct ToolTimedOut : RuntimeFailure {
  using RuntimeFailure::RuntimeFailure;
};

// Runs a tool (args[0] is its path) and returns its standard output. Throws ToolTimedOut
// after `timeout`; RuntimeFailure with the last 900 characters of standard error (or
// "Video processing failed" when it printed nothing) on a non-zero exit; OsError when the
// tool cannot be started.
std::string run(const std::vector<std::string>& args, Seconds timeout = Seconds(90),
                const std::optional<fs::path>& working_folder = std::nullopt);

// A tool's standard error as the user reads it: valid UTF-8, FFmpeg's "[component @ 0x…] "
// prefixes removed, and "<argument>: Permission denied" worded like unreadable_message.
std::string tool_message(std::string_view err, const std::vector<std::string>& args);

// The one wording of a source file that cannot be read: "Could not read <name>: <reason>".
std::string unreadable_message(const fs::path& path, int error);

// ---- Source keys -------------------------------------------------------------------------

struct FileFacts {
  std::uintmax_t size = 0;
  std::int64_t modified_ns = 0;  // modification time, nanoseconds since the Unix epoch
};

// Size and modification time of a file (links followed). Throws OsError.
FileFacts file_facts(const fs::path& path);

// The path text that source keys are built from. On Linux, where names differ by case,
// the path itself; on Windows the case-normalised form ("\" separators, lower case).
std::string normcase(std::string_view path);

// The source key of one version of one file: the first 24 hex digits of the SHA-256 of
// "normcase(path)|size|modified_ns|PIPELINE_VERSION". Storage rebasing computes keys for
// moved paths with this same function.
std::string source_key(std::string_view path, const FileFacts& facts);

// (source key, facts); the facts are read from the file when not given. Throws OsError.
std::pair<std::string, FileFacts> fingerprint(const fs::path& path,
                                              const std::optional<FileFacts>& facts = std::nullopt);

// ---- Walk and sample ---------------------------------------------------------------------

// True when any component of the path (the root "/", every folder name and the final name),
// case-folded, equals one of the exclusion names, trimmed and case-folded. Blank names are
// ignored; matching is by whole component only.
bool is_excluded(const fs::path& path, const std::vector<std::string>& exclusions);

struct Discovery {
  std::vector<fs::path> paths;        // candidates, in walk order
  int skipped = 0;                    // folders not entered: excluded, linked or looping back
  std::vector<std::string> warnings;  // unreadable folders, the candidate limit
};

// Walks `root` top-down for video files (photo files when media_type is "photo"): a folder's
// own files before its subfolders, both in case-folded name order; symbolic links are never
// followed and a folder already entered (a bind mount looping back) is not entered again.
// Throws OsError "This folder is unavailable. …" when root is not a folder and InvalidValue
// "The selected folder is excluded by your scan rules." when root itself is excluded.
Discovery discover(const fs::path& root, const std::vector<std::string>& exclusions,
                   size_t max_files = MAX_DISCOVERY_FILES, std::string_view media_type = "video");

// At most `limit` of the paths, spread over the root's top-level folders: a fixed
// pseudo-random order inside each folder, then one path of every folder per pass.
std::vector<fs::path> choose_sample(const std::vector<fs::path>& paths, const fs::path& root, size_t limit);

// ---- Probe -------------------------------------------------------------------------------

// Camera identification from the whole parsed ffprobe output and the path; every key of the
// object it returns is added to the metadata record. Installed by the camera unit.
using CameraReader = std::function<Json(const Json& tool_output, const fs::path& path)>;
void set_camera_reader(CameraReader reader);

// The metadata record of a clip, fields in their fixed order. Throws ToolTimedOut ("Reading
// video metadata took longer than …"), the runner's errors, RuntimeFailure "No video stream
// found; this may be audio-only media." and, unless allow_partial, "Could not determine this
// clip's duration.".
Json probe(const fs::path& path, Seconds timeout = Seconds(90), bool allow_partial = false,
           bool read_camera = true);

// probe() in two steps, so that the camera reading (an ExifTool run, slower than the probe
// itself) can overlap other work: `probe_tool` runs the tool and gives the record without the
// camera's fields, with the tool's parsed output; `with_camera` adds them, giving what
// probe() gives.
struct ToolProbe {
  Json record;
  Json tool_output;
};
ToolProbe probe_tool(const fs::path& path, Seconds timeout = Seconds(90), bool allow_partial = false);
Json with_camera(const ToolProbe& probed, const fs::path& path);

// Five still positions (rounded to milliseconds) and twelve overview positions, each kept
// out of the last 50 ms of the clip.
std::vector<double> frame_times(double duration);
std::vector<double> overview_times(double duration);

// ---- Stills and previews -----------------------------------------------------------------

// Moves a finished temporary file to its final name in the same folder. Throws OsError and
// removes the temporary file when that fails.
void publish(const fs::path& temporary, const fs::path& target);

// Output arguments of every JPEG still the program writes: fit in 768x432, full range,
// BT.601, quality 3.
std::vector<std::string> jpeg_output_args();

// Ensures "frame-0.jpg" … "frame-4.jpg" in the cache folder at frame_times(duration);
// short H.264 clips get one tool process for all missing frames. Returns the positions.
std::vector<double> extract_frames(const fs::path& path, const fs::path& cache, const Json& metadata,
                                   Seconds timeout = Seconds(90), bool batch = true);

// One tool process for every missing "frame-{i}.jpg". Throws on failure ("Incomplete frame
// batch" when an output is missing) and leaves no batch file behind.
std::vector<double> extract_frames_batch(const fs::path& path, const fs::path& cache, const Json& metadata,
                                         Seconds timeout = Seconds(90));

// Ensures "overview-0.jpg" … "overview-11.jpg" at overview_times(duration).
void extract_overview(const fs::path& path, const fs::path& cache, const Json& metadata,
                      Seconds timeout = Seconds(90));

// Writes one still at `seconds` into `temporary` (the caller renames it), on the graphics
// card first when `cuda` (a CUDA failure is remembered for the temporary file's folder, the
// clip's cache folder); returns whether the next still of the clip should use CUDA. Throws
// "Could not extract frame at {seconds}s" or the tool's error; never leaves `temporary`
// behind on failure.
bool _extract_frame(const fs::path& path, const fs::path& temporary, const Json& metadata, double seconds,
                    Seconds timeout, bool cuda);

// Encodes `length` seconds from `start` into `temporary` with the playback preview's
// settings (fit in 640x360, even sizes, 15 fps, H.264), through a .cube LUT when given.
// Leaves nothing behind on failure; the caller checks and renames the result.
void encode_preview(const fs::path& path, const fs::path& temporary, const Json& metadata, double start,
                    double length, const std::optional<fs::path>& lut, Seconds timeout);

inline constexpr const char* EMPTY_PREVIEW =
    "The preview came out without any picture: this clip is too short or its video could not be read.";
// Makes (once) the 10 s, 640x360, 15 fps H.264 preview "preview.mp4" in `folder`, or
// "preview-{LUT stem}.mp4" through a .cube LUT. Returns its path.
fs::path make_preview(const fs::path& path, const fs::path& folder, const Json& metadata,
                      const std::optional<fs::path>& lut = std::nullopt);

// The lut3d filter naming the .cube file by its bare name: the tool runs in its folder.
std::string lut_filter(const fs::path& lut);

// The still `image` scaled to 640 pixels wide through the LUT: one frame on one thread, as
// JPEG bytes on standard output.
std::string lut_still(const fs::path& image, const fs::path& lut, Seconds timeout = Seconds(20));

// Grades the cached preview `base` through the LUT into `target` (at most 10 s of its first
// video stream, no sound) by way of "<target stem>.tmp.mp4", which never stays behind.
void grade_preview(const fs::path& base, const fs::path& target, const fs::path& lut,
                   Seconds timeout = Seconds(90));

// CUDA decoding: chosen for large 8-bit 4:2:0 H.264 when the machine has it and the cache
// folder has not failed with it before.
bool _use_cuda_frames(const Json& metadata, const fs::path& cache);
bool _cuda_available(const fs::path& ffmpeg);
void _record_cuda_failure(const fs::path& cache);

// Forgets the failure memories and the remembered CUDA capability (tests only).
void _reset_frame_memories();

}  // namespace reelwright::media
