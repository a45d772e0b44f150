/*
 * Makes test clips with ffmpeg and keeps them in a cache folder that outlives the test program.
 * footage turns a kind into a recipe, hashes the recipe into a file name and returns the file of
 * that name if it exists; otherwise it performs the runs in order, each reading the result of the
 * one before, and renames the last result into place. MediaWorkspace points the folders of the
 * program under test at a temporary root, with links to the system's ffmpeg and ffprobe, for as
 * long as it lives.
 */
#include "support/footage.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/process.hpp"
#include "reelwright/base/paths.hpp"

namespace reelwright::testing {
namespace fs = std::filesystem;

TempFolder::TempFolder() {
  // mkdtemp replaces the six X in this string itself, so afterwards it holds the name of the
  // folder made.
  std::string pattern = (fs::temp_directory_path() / "reelwright-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // With an error code, a failed removal is ignored rather than thrown out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_script(const fs::path& file, const std::string& content) {
  // The stream is a temporary and closes at the end of the statement. The script is therefore
  // complete and no longer open for writing when a test runs it.
  std::ofstream(file, std::ios::binary) << content;
  fs::permissions(file, fs::perms(0755));
}

namespace {

using Args = std::vector<std::string>;

// Used for sound sources such as sine as well. It ends in "-i", so the next argument must be the
// description of the source.
const Args LAVFI_VIDEO = {"-f", "lavfi", "-i"};
const Args X264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};

Args cat(std::initializer_list<Args> parts) {
  Args all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Each fixture is one or two ffmpeg runs; "{out}" is the file being made and "{in}" the
// result of the previous run.
struct Recipe {
  // The name also ends the output file's name, and ffmpeg chooses the container by its extension.
  std::string name;
  // No runs at all means an empty file.
  std::vector<Args> runs;
  bool truncate_half = false;
};

Recipe recipe(Footage kind) {
  switch (kind) {
    case Footage::H264Mp4:
      return {"h264.mp4",
              {cat({LAVFI_VIDEO, {"testsrc2=size=320x180:rate=25:duration=3"}, LAVFI_VIDEO,
                    {"sine=duration=3"}, X264, {"-c:a", "aac", "-shortest", "{out}"}})}};
    case Footage::HevcMov:
      return {"hevc.mov",
              {cat({LAVFI_VIDEO, {"testsrc2=size=320x180:rate=25:duration=2", "-c:v", "libx265", "-preset",
                                  "ultrafast", "-x265-params", "log-level=error", "-tag:v", "hvc1", "{out}"}})}};
    case Footage::Mxf:
      return {"mpeg2.mxf",
              {cat({LAVFI_VIDEO, {"testsrc2=size=320x180:rate=25:duration=2", "-c:v", "mpeg2video", "-pix_fmt",
                                  "yuv420p", "{out}"}})}};
    case Footage::RotatedPhone:
      // The second run copies the encoded video unchanged and adds the rotation as metadata, so
      // the stored picture stays 320x180.
      return {"rotated.mov",
              {cat({LAVFI_VIDEO, {"testsrc2=size=320x180:rate=30:duration=2"}, X264, {"{out}"}}),
               {"-i", "{in}", "-c", "copy", "-metadata:s:v:0", "rotate=90", "{out}"}}};
    case Footage::VariableRate:
      // Keeps frames 0 to 9 of every 30, so 30 of the 90 frames remain. The vfr mode leaves the
      // gaps in the timing instead of filling them with repeated frames.
      return {"vfr.mp4",
              {cat({LAVFI_VIDEO, {"testsrc2=size=160x90:rate=30:duration=3,select='lt(mod(n\\,30)\\,10)'",
                                  "-fps_mode", "vfr"},
                    X264, {"{out}"}})}};
    case Footage::AudioOnly:
      return {"audio.mp4", {cat({LAVFI_VIDEO, {"sine=duration=2", "-c:a", "aac", "{out}"}})}};
    case Footage::AudioWithCover:
      // The second input is reduced to one picture and marked as attached, so the file has a video
      // stream although it is only sound with a cover.
      return {"cover.mp3",
              {cat({LAVFI_VIDEO, {"sine=duration=2"}, LAVFI_VIDEO, {"color=red:size=64x64:duration=1"},
                    {"-map", "0", "-map", "1", "-frames:v", "1", "-c:a", "libmp3lame", "-c:v", "mjpeg",
                     "-disposition:v", "attached_pic", "{out}"}})}};
    case Footage::Truncated:
      return {"truncated.mp4",
              {cat({LAVFI_VIDEO, {"testsrc2=size=320x180:rate=25:duration=2"}, X264, {"{out}"}})},
              true};
    case Footage::Empty:
      return {"empty.mp4", {}};
    case Footage::OneFrame:
      // The source has no duration of its own; the limit of one frame is what ends the run.
      return {"one-frame.mp4",
              {cat({LAVFI_VIDEO, {"testsrc2=size=320x180:rate=25", "-frames:v", "1"}, X264, {"{out}"}})}};
    case Footage::Long:
      return {"long.mp4",
              {cat({LAVFI_VIDEO, {"testsrc2=size=96x54:rate=5:duration=32"}, X264, {"{out}"}})}};
    case Footage::SixMinutes:
      // 360 seconds at 2 frames a second are 720 small frames, which keeps a long clip cheap to
      // make. A group of 20 frames puts key frames at most 10 seconds apart.
      return {"six-minutes.mp4",
              {cat({LAVFI_VIDEO, {"testsrc2=size=96x54:rate=2:duration=360"}, X264, {"-g", "20", "{out}"}})}};
    case Footage::CreationTime:
      // picture_profile is not a standard tag of this container, and use_metadata_tags is what
      // makes ffmpeg write it.
      return {"tagged.mov",
              {cat({LAVFI_VIDEO, {"testsrc2=size=320x180:rate=25:duration=2"}, X264,
                    {"-metadata", "creation_time=2024-05-06T07:08:09.000000Z", "-metadata",
                     "picture_profile=S-Log3-Cine", "-movflags", "use_metadata_tags", "{out}"}})}};
  }
  return {};
}

// FNV-1a over the recipe: a changed recipe gets a new cache file.
std::string recipe_key(const Recipe& r) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](const std::string& s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    // Marks the end of each string, so that "ab","c" and "a","bc" do not hash alike.
    h = (h ^ 0xff) * 1099511628211ull;
  };
  mix(r.name);
  for (const auto& run : r.runs)
    for (const auto& a : run) mix(a);
  // Halving happens after ffmpeg and appears in no argument, so it has to be mixed in separately.
  mix(r.truncate_half ? "half" : "whole");
  std::ostringstream out;
  out << std::hex << h;
  return out.str();
}

fs::path cache_folder() {
  // The user id keeps users who share a temporary folder from meeting files they may not write.
  fs::path folder = fs::temp_directory_path() / ("reelwright-footage-" + std::to_string(getuid()));
  fs::create_directories(folder);
  return folder;
}

}  // namespace

fs::path footage(Footage kind) {
  Recipe r = recipe(kind);
  fs::path target = cache_folder() / (recipe_key(r) + "-" + r.name);
  // The name depends on the recipe alone, so a clip made by a different ffmpeg is used again until
  // it is deleted.
  if (fs::exists(target)) return target;

  // Made under a name of this process and renamed, so concurrent test processes never see
  // a half-written clip.
  std::string unique = std::to_string(getpid()) + "-" +
                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  fs::path previous;
  for (size_t i = 0; i < r.runs.size(); ++i) {
    // Lies in the cache folder itself so that the later rename stays within one file system. The
    // run's number keeps its output apart from the input it reads.
    fs::path out = target.parent_path() / (unique + "-" + std::to_string(i) + "-" + r.name);
    Args argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    // Replaces an argument that is exactly the placeholder, not one that merely contains it.
    for (const auto& a : r.runs[i]) argv.push_back(a == "{out}" ? out.string() : a == "{in}" ? previous.string() : a);
    auto result = platform::run_process(argv, std::chrono::seconds(120));
    // The input is removed before the result is checked, so a failed second run does not leave the
    // first one's file behind.
    if (!previous.empty()) fs::remove(previous);
    if (!result.succeeded()) {
      // Marks the test as failed but still returns the path. Nothing has been renamed to it, so a
      // later call tries again.
      ADD_FAILURE() << "could not generate " << r.name << ": " << result.err;
      return target;
    }
    previous = out;
  }
  fs::path finished = target.parent_path() / (unique + "-" + r.name);
  // Without any run, opening and closing the stream leaves a file of zero bytes.
  if (previous.empty()) {
    std::ofstream(finished, std::ios::binary);
  } else if (r.truncate_half) {
    std::ifstream in(previous, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // ffmpeg writes the index of an MP4 after the picture data unless told otherwise, so the first
    // half has no index.
    std::ofstream(finished, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    fs::remove(previous);
  } else {
    fs::rename(previous, finished);
  }
  // The rename replaces an existing file in one step. If two processes made the same clip, the
  // later one wins and a reader gets a whole file either way.
  fs::rename(finished, target);
  return target;
}

std::string constant_cube_lut(double r, double g, double b) {
  std::ostringstream lut;
  lut << "TITLE \"constant\"\nLUT_3D_SIZE 2\n";
  // A cube of size 2 has 2 x 2 x 2 = 8 entries. As they are equal, any input colour comes out as
  // r, g, b.
  for (int i = 0; i < 8; ++i) lut << r << " " << g << " " << b << "\n";
  return lut.str();
}

fs::path camera_sample(const std::string& name) {
  return fs::path(REELWRIGHT_TEST_SOURCE_DIR) / "tests" / "fixtures" / "cameras" / name;
}

fs::path iphone_clip() { return fs::path(REELWRIGHT_FIXTURES_DIR) / "video" / "iphone5-motion.mov"; }

fs::path MediaWorkspace::system_tool(const std::string& name) {
  // The name is passed as an argument of the shell, not pasted into its command, so its characters
  // are not read as shell syntax. The word "sh" before it fills $0.
  auto found = platform::run_process({"/bin/sh", "-c", "command -v \"$1\"", "sh", name}, std::chrono::seconds(10));
  return found.out.substr(0, found.out.find('\n'));
}

MediaWorkspace::MediaWorkspace() {
  fs::create_directories(bin());
  for (const char* tool : {"ffmpeg", "ffprobe"}) fs::create_symlink(system_tool(tool), bin() / tool);
  // The folders are set last, once the links to both tools exist. The assets come from the source
  // tree, while the rest lies under the temporary root.
  paths::Folders folders;
  folders.workspace = root();
  folders.data = data();
  folders.runtime = root() / "runtime";
  folders.assets = REELWRIGHT_TEST_SOURCE_DIR;
  paths::set(folders);
}

// Hands over an empty set of folders, so the next test does not inherit paths into a root that is
// about to go.
MediaWorkspace::~MediaWorkspace() { paths::set({}); }

// Has to stay below the runtime folder that the constructor sets, since the links to the tools are
// made here.
fs::path MediaWorkspace::bin() const { return root() / "runtime" / "ffmpeg" / "bin"; }

}  // namespace reelwright::testing
