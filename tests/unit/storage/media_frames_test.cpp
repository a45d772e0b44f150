// Stills, overview frames and previews, through the real ffmpeg behind a logging wrapper so
// that tests can see which processes ran with which arguments, and can force failures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "platform/process.hpp"
#include "reelwright/storage/media.hpp"
#include "support/error_of.hpp"
#include "support/footage.hpp"

namespace reelwright::media {
namespace {

using testing::Footage;

// Runs the functions that make stills, overview frames and previews on real footage, then checks
// both the files they leave and the ffmpeg processes they started. The fixture puts a script in
// place of the workspace's ffmpeg; it appends its arguments to calls.log, and calls() reads that
// log back as Call records. Tests choose a failure with flag() before the call they examine, and
// use forget_calls() to count a second round from zero. What the code remembers about failed
// batches and CUDA outlives a single call, so the fixture clears it around each test.
struct Call {
  std::string cwd;
  std::vector<std::string> args;
  // Matches a whole argument, not a part of one.
  bool has(const std::string& arg) const { return std::find(args.begin(), args.end(), arg) != args.end(); }
  // Counting "-i" gives the number of inputs one process opened.
  size_t count(const std::string& arg) const { return std::count(args.begin(), args.end(), arg); }
};

// The workspace's ffmpeg becomes a script that logs each call and then runs the real tool.
// Files beside it switch on failures: "fail-batch", "hang-batch", "fail-cuda", "cuda-works"
// (drops "-hwaccel cuda" and decodes normally), "no-frames" (a preview run succeeds with a
// file of no frames, as ffmpeg does for some very short clips), and a stand-in nvidia-smi
// joins PATH.
class FramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _reset_frame_memories();
    fs::remove(ws.bin() / "ffmpeg");
    auto real = testing::MediaWorkspace::system_tool("ffmpeg").string();
    // The call is logged before a failure is acted out, so failed runs count too. Fields end in
    // NUL, which no argument can contain, so spaces, quotes and line breaks survive. The loops
    // rebuild the argument list by shifting each argument off the front and appending it again:
    // one puts "-frames:v 0" before "-y", the other leaves out "-hwaccel" and its value. The log
    // therefore still shows CUDA while the real tool decodes normally. The closing exec replaces
    // the shell, so a kill reaches ffmpeg itself.
    testing::write_script(ws.bin() / "ffmpeg", R"SH(#!/bin/sh
dir=$(dirname "$0")
{ printf 'CALL\0%s\0' "$(pwd)"; for a in "$@"; do printf '%s\0' "$a"; done; printf 'END\0'; } >> "$dir/calls.log"
case " $* " in
  *.batch.jpg*) [ -e "$dir/fail-batch" ] && { echo "batch refused" >&2; exit 1; }
                [ -e "$dir/hang-batch" ] && { sleep 60; exit 1; } ;;
  *.tmp.mp4*) if [ -e "$dir/no-frames" ]; then
                for a do shift; [ "$a" = "-y" ] && set -- "$@" "-frames:v" "0"; set -- "$@" "$a"; done
              fi ;;
esac
case " $* " in
  *" -hwaccel cuda "*)
    [ -e "$dir/fail-cuda" ] && { echo "No device available for decoder" >&2; exit 1; }
    skip=0
    for a do
      shift
      if [ $skip = 1 ]; then skip=0; continue; fi
      if [ "$a" = "-hwaccel" ]; then skip=1; continue; fi
      set -- "$@" "$a"
    done ;;
esac
exec )SH" + real + " \"$@\"\n");
    // Kept because add_gpu() changes PATH for the whole process; TearDown puts it back even after
    // a failed assertion.
    original_path_ = getenv("PATH") ? getenv("PATH") : "";
  }

  void TearDown() override {
    setenv("PATH", original_path_.c_str(), 1);
    _reset_frame_memories();
  }

  // The file stays empty: the script only asks whether it exists.
  void flag(const std::string& name) { std::ofstream(ws.bin() / name); }

  void add_gpu() {
    fs::create_directories(ws.root() / "gpu");
    testing::write_script(ws.root() / "gpu" / "nvidia-smi", "#!/bin/sh\necho 'NVIDIA Stand-in GPU'\n");
    setenv("PATH", ((ws.root() / "gpu").string() + ":" + original_path_).c_str(), 1);
  }

  // Calls of the real decoding work (the -hwaccels listing is not one).
  std::vector<Call> calls() {
    // Without a log the stream fails at once and the list is empty, which is how tests see that no
    // process ran.
    std::ifstream in(ws.bin() / "calls.log", std::ios::binary);
    std::vector<std::string> parts;
    // Splitting at NUL instead of at line ends mirrors how the script writes; an empty argument
    // stays as an empty part.
    for (std::string part; std::getline(in, part, '\0');) parts.push_back(part);
    std::vector<Call> out;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] != "CALL") continue;
      // The field after CALL is the working directory; what follows, up to END, are the arguments.
      Call c{parts[++i], {}};
      while (parts[++i] != "END") c.args.push_back(parts[i]);
      if (!c.has("-hwaccels")) out.push_back(c);
    }
    return out;
  }
  // The script opens the log for appending, so the next call creates it again.
  void forget_calls() { fs::remove(ws.bin() / "calls.log"); }

  Json metadata_of(Footage f) { return probe(testing::footage(f)); }

  // Only a path: several tests pass it on before the folder exists and leave its creation to the
  // code under test.
  fs::path cache() const { return ws.data() / "cache" / "0123456789abcdef01234567"; }

  // Sorted because a directory is listed in no fixed order. Tests compare the full list, so a
  // temporary file left behind fails them as well.
  std::vector<std::string> cache_files() const {
    std::vector<std::string> names;
    if (!fs::exists(cache())) return names;
    for (const auto& e : fs::directory_iterator(cache())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::MediaWorkspace ws;
  std::string original_path_;
};

// A JPEG starts with the bytes FF D8 FF. A file shorter than three bytes puts the stream in a
// failed state and counts as no JPEG.
bool is_jpeg(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char head[3] = {};
  in.read(head, 3);
  return in && head[0] == '\xff' && head[1] == '\xd8' && head[2] == '\xff';
}

// Sorted as text to match cache_files(): with 12 names, "overview-10.jpg" comes before
// "overview-2.jpg".
std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i) + ".jpg");
  std::sort(names.begin(), names.end());
  return names;
}

TEST(JpegOutputArgs, FixedOrder) {
  // The scale filter fits the picture into 768x432 without changing its shape and converts it to
  // full range; the colour options after it label the output to match.
  EXPECT_EQ(jpeg_output_args(),
            (std::vector<std::string>{"-vf",
                                      "scale=768:432:force_original_aspect_ratio=decrease:out_range=full:out_color_"
                                      "matrix=bt601",
                                      "-color_range", "pc", "-colorspace", "bt470bg", "-c:v", "mjpeg", "-q:v", "3"}));
}

TEST_F(FramesTest, ShortH264ClipGetsAllFiveStillsFromOneProcess) {
  Json metadata = metadata_of(Footage::H264Mp4);
  auto times = extract_frames(testing::footage(Footage::H264Mp4), cache(), metadata);
  EXPECT_EQ(times, frame_times(metadata["duration"].get<double>()));
  EXPECT_EQ(cache_files(), numbered("frame-", 5));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(is_jpeg(cache() / ("frame-" + std::to_string(i) + ".jpg")));
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  // One input per still, all within the same process.
  EXPECT_EQ(c[0].count("-i"), 5u);
  // A 16:9 still fills the 768x432 box even from smaller footage.
  Json still = probe(cache() / "frame-2.jpg", Seconds(30), true, false);
  EXPECT_EQ(still["width"], 768);
  EXPECT_EQ(still["height"], 432);
}

TEST_F(FramesTest, BatchAsksOnlyForMissingStillsAndReusesWholeOnes) {
  Json metadata = metadata_of(Footage::H264Mp4);
  fs::create_directories(cache());
  // This is not a JPEG, yet it is kept: a still counts as whole when the file has content. The
  // text also proves later that nobody wrote the file again.
  std::ofstream(cache() / "frame-0.jpg") << "kept";
  std::ofstream(cache() / "frame-3.jpg") << "kept";
  std::ofstream(cache() / "frame-4.jpg");  // empty: made again
  extract_frames(testing::footage(Footage::H264Mp4), cache(), metadata);
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  std::vector<std::string> maps, outputs;
  for (size_t i = 0; i + 1 < c[0].args.size(); ++i) {
    if (c[0].args[i] == "-map") maps.push_back(c[0].args[i + 1]);
    if (c[0].args[i + 1].ends_with(".batch.jpg")) outputs.push_back(fs::path(c[0].args[i + 1]).filename().string());
  }
  // Inputs are numbered by their place among the missing stills, not by still: frame-1 comes from
  // input 0, frame-2 from input 1 and frame-4 from input 2.
  EXPECT_EQ(maps, (std::vector<std::string>{"0:0", "1:0", "2:0"}));
  // The batch writes under names of its own; the finished stills appear under their final names
  // afterwards.
  EXPECT_EQ(outputs, (std::vector<std::string>{"frame-1.batch.jpg", "frame-2.batch.jpg", "frame-4.batch.jpg"}));
  std::ifstream kept(cache() / "frame-0.jpg");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
  EXPECT_TRUE(is_jpeg(cache() / "frame-4.jpg"));

  forget_calls();
  extract_frames(testing::footage(Footage::H264Mp4), cache(), metadata);
  EXPECT_TRUE(calls().empty()) << "whole stills are never made again";
}

TEST_F(FramesTest, FailedBatchFallsBackAndIsNotTriedAgainForThatFolder) {
  Json metadata = metadata_of(Footage::H264Mp4);
  flag("fail-batch");
  extract_frames(testing::footage(Footage::H264Mp4), cache(), metadata);
  EXPECT_EQ(cache_files(), numbered("frame-", 5));
  auto c = calls();
  ASSERT_EQ(c.size(), 6u);  // the failed batch, then one process per still
  for (size_t i = 1; i < c.size(); ++i) EXPECT_EQ(c[i].count("-i"), 1u);

  fs::remove(ws.bin() / "fail-batch");
  // With the flag and the stills gone, a new batch would succeed. Only the memory kept for this
  // folder can still prevent it.
  fs::remove_all(cache());
  forget_calls();
  extract_frames(testing::footage(Footage::H264Mp4), cache(), metadata);
  // Five single runs; a batch tried again would show up as one call.
  EXPECT_EQ(calls().size(), 5u);
}

TEST_F(FramesTest, BatchTimeoutLeavesNoTimeAndNoFiles) {
  Json metadata = metadata_of(Footage::H264Mp4);
  flag("hang-batch");
  // The script sleeps for 60 seconds, far beyond the half second allowed. A time-out is passed on
  // as ToolTimedOut instead of falling back to single stills.
  EXPECT_THROW(extract_frames(testing::footage(Footage::H264Mp4), cache(), metadata, Seconds(0.5)), ToolTimedOut);
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(FramesTest, ClipsOutsideTheBatchRuleGetOneProcessPerStill) {
  Json long_clip = metadata_of(Footage::Long);
  // Guards the premise: the clip has to be longer than 30 seconds to fall outside the batch rule.
  EXPECT_GT(long_clip["duration"].get<double>(), 30);
  extract_frames(testing::footage(Footage::Long), cache(), long_clip);
  EXPECT_EQ(calls().size(), 5u);
  EXPECT_EQ(cache_files(), numbered("frame-", 5));

  // Stills left from the clip before would be reused, and no process would run.
  fs::remove_all(cache());
  forget_calls();
  Json hevc = metadata_of(Footage::HevcMov);
  extract_frames(testing::footage(Footage::HevcMov), cache(), hevc);
  EXPECT_EQ(calls().size(), 5u);

  fs::remove_all(cache());
  forget_calls();
  // This clip gets a batch in the tests above; here the last argument switches it off.
  extract_frames(testing::footage(Footage::H264Mp4), cache(), metadata_of(Footage::H264Mp4), Seconds(90), false);
  EXPECT_EQ(calls().size(), 5u);
}

TEST_F(FramesTest, OverviewFramesOfALongClip) {
  Json metadata = metadata_of(Footage::Long);
  extract_overview(testing::footage(Footage::Long), cache(), metadata);
  // Overview frames have their own prefix, so they can share the cache folder with the stills.
  EXPECT_EQ(cache_files(), numbered("overview-", 12));
  EXPECT_EQ(calls().size(), 12u);
  forget_calls();
  extract_overview(testing::footage(Footage::Long), cache(), metadata);
  EXPECT_TRUE(calls().empty());
}

TEST_F(FramesTest, StillsOfOtherContainersAndAwkwardPlaces) {
  // A workspace folder with "%" in it must not be read as an image sequence pattern.
  fs::path odd_cache = ws.data() / "50%d off" / "it's -cache";
  // Even the clip with a single frame has to give five stills.
  for (Footage f : {Footage::Mxf, Footage::RotatedPhone, Footage::VariableRate, Footage::OneFrame}) {
    SCOPED_TRACE(testing::footage(f).filename().string());
    // The still names are the same for each clip, so the last clip's files would otherwise pass
    // for this one's.
    fs::remove_all(odd_cache);
    extract_frames(testing::footage(f), odd_cache, metadata_of(f));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(is_jpeg(odd_cache / ("frame-" + std::to_string(i) + ".jpg")));
    if (f == Footage::RotatedPhone) {
      fs::create_directories(cache());
      // Copied to a plain path before probing, since the "%d" in the odd folder could be read as a
      // sequence pattern there too.
      fs::copy_file(odd_cache / "frame-0.jpg", cache() / "rotated.jpg");
      Json still = probe(cache() / "rotated.jpg", Seconds(30), true, false);
      EXPECT_EQ(still["height"], 432) << "the phone's display rotation is applied";
      // An upright picture is limited by its height: 9:16 footage would come out as 243x432.
      EXPECT_LT(still["width"].get<int>(), 432);
    }
  }
}

TEST_F(FramesTest, AFrameThatCannotBeTakenLeavesNothing) {
  Json metadata = metadata_of(Footage::H264Mp4);
  // The folder is made here because _extract_frame() is called directly, not through
  // extract_frames().
  fs::create_directories(cache());
  fs::path temporary = cache() / "frame-0.tmp.jpg";
  try {
    _extract_frame(testing::footage(Footage::H264Mp4), temporary, metadata, 99.0, Seconds(30), false);
    // Reached only when nothing was thrown, so a silent success fails the test.
    ADD_FAILURE();
  } catch (const RuntimeFailure& e) {
    EXPECT_STREQ(e.what(), "Could not extract frame at 99.0s");
  }
  EXPECT_FALSE(fs::exists(temporary));

  // A vanished source: the tool's own error, no file.
  EXPECT_THROW(extract_frames(cache() / "gone.mp4", cache(), metadata), RuntimeFailure);
  // The failed call must leave neither stills nor temporary files.
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(FramesTest, CudaDecision) {
  Json base = {{"codec", "h264"}, {"pixel_format", "yuv420p"}, {"width", 3840}, {"height", 2160}};
  EXPECT_FALSE(_use_cuda_frames(base, cache())) << "no nvidia-smi on this machine";
  // Clears the remembered answer, so that the next question looks for nvidia-smi again.
  _reset_frame_memories();
  add_gpu();
  struct Case {
    Json change;
    bool cuda;
  };
  // Each entry changes the accepted UHD clip in one respect. A side of 4096 passes and 4097 does
  // not; the height is limited too, as 2100x4100 shows. 1920x1080 is below the size where CUDA is
  // used. A width given as text or as a boolean is refused, not converted.
  const Case cases[] = {
      {Json::object(), true},
      {{{"width", 4096}}, true},
      {{{"width", 4097}}, false},
      {{{"height", 4100}, {"width", 2100}}, false},
      {{{"width", 1920}, {"height", 1080}}, false},
      {{{"codec", "hevc"}}, false},
      {{{"pixel_format", "yuv422p10le"}}, false},
      {{{"width", "3840"}}, false},
      {{{"width", true}}, false},
  };
  for (const auto& c : cases) {
    Json metadata = base;
    for (const auto& [k, v] : c.change.items()) metadata[k] = v;
    EXPECT_EQ(_use_cuda_frames(metadata, cache()), c.cuda) << c.change.dump();
  }
  _record_cuda_failure(cache());
  // A failure counts only for the cache folder it was recorded under; the same metadata with
  // another folder still gets CUDA.
  EXPECT_FALSE(_use_cuda_frames(base, cache()));
  EXPECT_TRUE(_use_cuda_frames(base, cache() / "other"));
}

TEST_F(FramesTest, CudaFailureOnTheFirstFrameTurnsTheClipToOrdinaryDecoding) {
  add_gpu();
  flag("fail-cuda");
  Json metadata = metadata_of(Footage::H264Mp4);
  metadata["width"] = 3840;  // looks like UHD, so CUDA is tried
  metadata["height"] = 2160;
  // The batch is switched off, so each still goes through the path for single frames, where CUDA
  // is tried.
  extract_frames(testing::footage(Footage::H264Mp4), cache(), metadata, Seconds(90), false);
  EXPECT_EQ(cache_files(), numbered("frame-", 5));
  auto c = calls();
  // One failed CUDA run, the same still again with ordinary decoding, then the other four: 1 + 1 +
  // 4.
  ASSERT_EQ(c.size(), 6u);
  EXPECT_TRUE(c[0].has("-hwaccel"));
  for (size_t i = 1; i < c.size(); ++i) EXPECT_FALSE(c[i].has("-hwaccel")) << i;

  forget_calls();
  // Another function with the same cache folder, so the failure recorded while making the stills
  // applies here as well.
  extract_overview(testing::footage(Footage::H264Mp4), cache(), metadata);
  for (const auto& call : calls()) EXPECT_FALSE(call.has("-hwaccel"));
}

TEST_F(FramesTest, WorkingCudaIsKeptForTheWholeClip) {
  add_gpu();
  flag("cuda-works");
  Json metadata = metadata_of(Footage::H264Mp4);
  metadata["width"] = 3840;
  metadata["height"] = 2160;
  extract_overview(testing::footage(Footage::H264Mp4), cache(), metadata);
  auto c = calls();
  // Exactly one call per frame: a fallback would have added more.
  ASSERT_EQ(c.size(), 12u);
  for (const auto& call : c) EXPECT_TRUE(call.has("-hwaccel"));
  EXPECT_EQ(cache_files(), numbered("overview-", 12));
}

TEST_F(FramesTest, CudaFailureWithNoTimeLeftFailsWithTheCudaError) {
  Json metadata = metadata_of(Footage::H264Mp4);
  fs::create_directories(cache());
  flag("fail-cuda");
  try {
    // A budget of zero seconds, with CUDA asked for, leaves no time for a second try with ordinary
    // decoding.
    _extract_frame(testing::footage(Footage::H264Mp4), cache() / "frame-0.tmp.jpg", metadata, 0.5, Seconds(0), true);
    ADD_FAILURE();
  } catch (const RuntimeFailure& e) {
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(_use_cuda_frames({{"codec", "h264"}, {"pixel_format", "yuv420p"}, {"width", 3840}, {"height", 2160}},
                                cache()));
  EXPECT_TRUE(cache_files().empty());
}

// The mean colour of a frame of a video, as 8-bit RGB.
std::vector<int> mean_colour(const fs::path& video) {
  // Scaling to one pixel mixes the whole frame into a single colour, written as three raw bytes.
  // It uses the system's ffmpeg, not the wrapper, so the run stays out of the call log.
  auto r = platform::run_process({testing::MediaWorkspace::system_tool("ffmpeg").string(), "-v", "error", "-i",
                                  video.string(), "-frames:v", "1", "-vf", "scale=1:1", "-f", "rawvideo", "-pix_fmt",
                                  "rgb24", "-"},
                                 std::chrono::seconds(30));
  std::vector<int> rgb;
  // Read as unsigned char, or values above 127 would turn negative where char is signed.
  for (unsigned char c : r.out) rgb.push_back(c);
  return rgb;
}

TEST_F(FramesTest, PreviewIsAShortSmallH264) {
  fs::path folder = ws.data() / "previews" / "clip";
  Json metadata = metadata_of(Footage::Long);
  auto preview = make_preview(testing::footage(Footage::Long), folder, metadata);
  EXPECT_EQ(preview, folder / "preview.mp4");
  Json made = probe(preview);
  EXPECT_EQ(made["codec"], "h264");
  EXPECT_EQ(made["pixel_format"], "yuv420p");
  EXPECT_LE(made["width"].get<int>(), 640);
  EXPECT_LE(made["height"].get<int>(), 360);
  // yuv420p stores colour at half the width and height, so both sides have to be even.
  EXPECT_EQ(made["width"].get<int>() % 2, 0);
  EXPECT_EQ(made["height"].get<int>() % 2, 0);
  EXPECT_EQ(made["fps"], 15.0);
  // The source is longer than 30 seconds, so this shows that the preview is cut to about ten.
  EXPECT_NEAR(made["duration"].get<double>(), 10.0, 0.5);
  EXPECT_FALSE(fs::exists(folder / "preview.tmp.mp4"));

  forget_calls();
  EXPECT_EQ(make_preview(testing::footage(Footage::Long), folder, metadata), preview);
  // An existing preview is returned without starting a process.
  EXPECT_TRUE(calls().empty());
}

TEST_F(FramesTest, PreviewThroughALut) {
  fs::path luts = ws.data() / "luts";
  fs::create_directories(luts);
  // The second name holds characters with a meaning in ffmpeg's filter syntax: the quote,
  // brackets, colon, comma, semicolon and backslash.
  const std::string names[] = {"0123456789abcdef0123456789abcdef.cube", "it's [a]:b,c;d\\e.cube"};
  Json metadata = metadata_of(Footage::H264Mp4);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // A LUT that turns every colour into pure blue, so the picture itself shows whether it was
    // applied.
    std::ofstream(luts / name) << testing::constant_cube_lut(0, 0, 1);
    forget_calls();
    auto preview = make_preview(testing::footage(Footage::H264Mp4), ws.data() / "previews", metadata, luts / name);
    // The LUT's name without its extension becomes part of the file name, so previews through
    // different LUTs can share a folder.
    EXPECT_EQ(preview.filename(), "preview-" + fs::path(name).stem().string() + ".mp4");
    auto c = calls();
    ASSERT_EQ(c.size(), 1u);
    // The process runs in the LUT's own folder, which lets the filter name the file without its
    // directories.
    EXPECT_EQ(c[0].cwd, luts.string());
    auto rgb = mean_colour(preview);
    ASSERT_EQ(rgb.size(), 3u);
    // Wide limits, because conversion to YUV and lossy coding shift pure blue a little.
    EXPECT_LT(rgb[0], 40);
    EXPECT_LT(rgb[1], 40);
    EXPECT_GT(rgb[2], 200);
  }
  // A real LUT from an editing package.
  fs::path teal = fs::path(REELWRIGHT_FIXTURES_DIR) / "luts" / "TEAL_ORANGE.cube";
  auto preview = make_preview(testing::footage(Footage::H264Mp4), ws.data() / "previews", metadata, teal);
  EXPECT_EQ(preview.filename(), "preview-TEAL_ORANGE.mp4");
  EXPECT_EQ(probe(preview)["codec"], "h264");
}

TEST_F(FramesTest, FailedPreviewLeavesNoFile) {
  fs::path folder = ws.data() / "previews";
  EXPECT_THROW(make_preview(ws.root() / "gone.mp4", folder, Json{{"stream", 0}}), RuntimeFailure);
  // is_empty() throws when the folder is missing, so this also shows that the folder was made
  // before the tool failed.
  EXPECT_TRUE(fs::is_empty(folder));
  // ffmpeg reports success with a 262-byte file that holds no picture: not a preview.
  flag("no-frames");
  auto message = rwtest::error_of([&] {
    make_preview(testing::footage(Footage::OneFrame), folder, metadata_of(Footage::OneFrame));
  });
  // The exact message tells this case apart from a failure reported by the tool, since here ffmpeg
  // itself ends with success.
  EXPECT_EQ(message, EMPTY_PREVIEW);
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace reelwright::media
