#pragma once
// Generated test footage and the small helpers that media tests share. Clips are made with
// the real `ffmpeg -f lavfi`, a few seconds long and small, once per set of arguments: they
// are kept in a cache folder under the system's temporary folder so that the many test
// processes of one run (and later runs) share them.

#include <filesystem>
#include <string>
#include <vector>

namespace reelwright::testing {

// A folder that exists for the life of the object and is removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes an executable file (mode 0755).
void write_script(const std::filesystem::path& file, const std::string& content);

enum class Footage {
  H264Mp4,         // 3 s 320x180 25 fps H.264 4:2:0 + AAC, MP4
  HevcMov,         // 2 s 320x180 HEVC, MOV
  Mxf,             // 2 s 320x180 MPEG-2, MXF
  RotatedPhone,    // 2 s 320x180 30 fps H.264 with a 90 degree display matrix, MOV
  VariableRate,    // 3 s H.264 whose frames arrive in bursts (average rate 90/7)
  AudioOnly,       // 2 s AAC in MP4
  AudioWithCover,  // 2 s MP3 with an attached cover picture
  Truncated,       // the first half of an MP4 whose index is at the end
  Empty,           // zero bytes, named .mp4
  OneFrame,        // a single H.264 frame
  Long,            // 32 s, tiny, over the length for batched stills
  CreationTime,    // H.264 MP4 with creation_time and a log-profile tag
  SixMinutes,      // 360 s, 96x54 at 2 fps with a key frame every 10 s: long enough for moments
};

// The path of the generated clip (made on first use). Fails the calling test with the
// tool's message when ffmpeg cannot make it.
std::filesystem::path footage(Footage kind);

// A 3D LUT (size 2) that maps every colour to (r, g, b), values 0 to 1: its effect is
// plain to check in a frame.
std::string constant_cube_lut(double r, double g, double b);

// The phone clip shipped with the shared fixtures (real QuickTime camera tags).
std::filesystem::path iphone_clip();

// A real camera sample of tests/fixtures/cameras (see its README).
std::filesystem::path camera_sample(const std::string& name);

// A workspace for media tests: `runtime/ffmpeg/bin` holds links to the system's ffmpeg and
// ffprobe, and the program's folders point at it for the life of the object.
class MediaWorkspace {
 public:
  MediaWorkspace();
  ~MediaWorkspace();
  const std::filesystem::path& root() const { return folder_.path(); }
  std::filesystem::path bin() const;
  std::filesystem::path data() const { return root() / "data"; }
  // The system's own tool of that name (what the links in bin() point to).
  static std::filesystem::path system_tool(const std::string& name);

 private:
  TempFolder folder_;
};

}  // namespace reelwright::testing
