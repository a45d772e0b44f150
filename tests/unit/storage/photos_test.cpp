// Photos: dimensions and records from ExifTool tags, frames (RAW files only through their
// embedded JPEG), RAW+JPEG pairs, and the photo analysis with real ffmpeg, exiftool, a real
// catalogue file and the model-server stand-in.
#include <gtest/gtest.h>

#include <fstream>

#include "error_of.hpp"
#include "footage.hpp"
#include "harness.hpp"
#include "model_server.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/storage/exif_reader.hpp"
#include "reelwright/storage/photos.hpp"
#include "scoped_env.hpp"

namespace reelwright {
namespace {

namespace fs = std::filesystem;
using rwtest::error_of;
using testing::MediaWorkspace;
using testing::ModelServer;
using testing::TempFolder;

// The function returns void because ASSERT needs that. A failed assertion leaves this helper
// alone, and the calling test goes on with the failure recorded.
void run_tool(const std::vector<std::string>& args) {
  auto r = platform::run_process(args, std::chrono::seconds(60));
  ASSERT_TRUE(r.succeeded()) << args[0] << ": " << r.err;
}

// A JPEG of an ffmpeg test source, with tags written by exiftool ("-Tag=value" arguments).
void make_photo(const fs::path& file, const std::string& source, const std::vector<std::string>& tags = {}) {
  fs::create_directories(file.parent_path());
  // ffmpeg chooses the image format by extension, so the picture is made under a .jpg name
  // whatever the final name is. After the rename a ".CR3" or ".png" made here still holds JPEG
  // data.
  fs::path jpeg = file;
  jpeg += ".tmp.jpg";
  // "-update 1" makes ffmpeg treat the output name as one file instead of a numbered sequence.
  run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", "1", "-update", "1",
            jpeg.string()});
  if (!tags.empty()) {
    // "-overwrite_original" stops exiftool from leaving a backup copy beside the file.
    std::vector<std::string> args = {"exiftool", "-q", "-overwrite_original"};
    args.insert(args.end(), tags.begin(), tags.end());
    args.push_back(jpeg.string());
    run_tool(args);
  }
  fs::rename(jpeg, file);
}

// A RAW-named file whose only picture ExifTool can hand out is `preview` (its thumbnail);
// its main picture is plain blue, so a frame decoded from the file itself would show.
void make_raw(const fs::path& file, const fs::path& preview, std::vector<std::string> tags = {}) {
  // With "<=" exiftool reads the tag's value from the named file, so the preview's bytes are
  // embedded as they are. `tags` is taken by value because this line adds to it.
  tags.push_back("-ThumbnailImage<=" + preview.string());
  make_photo(file, "color=c=blue:s=320x180", tags);
}

// Red, green and blue of the frame's centre pixel.
std::vector<int> centre_pixel(const fs::path& image) {
  // The whole frame is scaled down to one pixel, so the result is a colour for the picture as a
  // whole. That suits the plain single-colour pictures it is used on.
  auto r = platform::run_process({"ffmpeg", "-v", "error", "-i", image.string(), "-vf", "scale=1:1", "-frames:v", "1",
                                  "-pix_fmt", "rgb24", "-f", "rawvideo", "-"},
                                 std::chrono::seconds(30));
  // One rgb24 pixel is exactly three bytes. Any other length means the decode failed, and the
  // empty result lets the caller's size check report it.
  if (r.out.size() != 3) return {};
  // Plain char may be signed, so without the cast a full red of 255 could read as -1.
  return {static_cast<unsigned char>(r.out[0]), static_cast<unsigned char>(r.out[1]),
          static_cast<unsigned char>(r.out[2])};
}

TEST(PhotoDimensions, TheFirstValidPairInOrder) {
  struct Case {
    const char* what;
    Json tags;
    std::optional<std::pair<long, long>> size;
  };
  // A pair counts when both sides are in range, so a zero width discards its good height as well
  // and the next source is tried. Sizes may come as numbers, digits in text, "WxH" with or without
  // spaces, or a list of two. Previews and thumbnails are passed over even when they are listed
  // first.
  const Case cases[] = {
      {"EXIF size first", {{"File:ImageWidth", 768}, {"File:ImageHeight", 432},
                           {"ExifIFD:ExifImageWidth", 6000}, {"ExifIFD:ExifImageHeight", 4000}}, {{6000, 4000}}},
      {"a zero is no size: the RAW size next", {{"ExifIFD:ExifImageWidth", 0}, {"ExifIFD:ExifImageHeight", 4000},
                                               {"SubIFD:RawImageWidth", 6048}, {"SubIFD:RawImageHeight", 4024}},
       {{6048, 4024}}},
      {"over 200,000 is no size", {{"ExifIFD:ExifImageWidth", 200001}, {"ExifIFD:ExifImageHeight", 10},
                                   {"Composite:RawImageFullSize", "7008x4672"}}, {{7008, 4672}}},
      {"a crop size with spaces", {{"SubIFD:DefaultCropSize", "6000 x 4000"}}, {{6000, 4000}}},
      {"a crop size as a list", {{"SubIFD:DefaultCropSize", {5472, 3648}}}, {{5472, 3648}}},
      {"a crop size of three parts", {{"SubIFD:DefaultCropSize", "1 2 3"}}, std::nullopt},
      {"sizes as text", {{"ExifIFD:ExifImageWidth", "4032"}, {"ExifIFD:ExifImageHeight", "3024"}}, {{4032, 3024}}},
      {"thumbnail and preview sizes never count", {{"IFD1:ImageWidth", 160}, {"IFD1:ImageHeight", 120},
                                                  {"PreviewIFD:ImageWidth", 1620}, {"PreviewIFD:ImageHeight", 1080},
                                                  {"IFD0:ImageWidth", 6000}, {"IFD0:ImageHeight", 4000}},
       {{6000, 4000}}},
      {"nothing", {{"IFD0:Make", "Canon"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(photos::original_dimensions(c.tags), c.size);
  }
}

TEST(PhotoRecords, MatchingCaptureNeedsTheSameFacts) {
  Json base = {{"camera", "Canon EOS R5"}, {"recorded_at", "2024-05-01 10:20:30"}, {"width", 8192},
               {"height", 5464}, {"exposure", "1/250"}, {"aperture", 4.0}, {"iso", 100}};
  // Returns a copy of the base record with one field changed. A null value removes the key, so
  // "absent" is tested and not "present but null".
  auto with = [&](const char* key, Json value) {
    Json out = base;
    if (value.is_null())
      out.erase(key);
    else
      out[key] = std::move(value);
    return out;
  };
  EXPECT_TRUE(photos::matching_capture(base, base));
  EXPECT_TRUE(photos::matching_capture(with("lens", nullptr), base));  // absent in both
  EXPECT_FALSE(photos::matching_capture(with("iso", 200), base));
  // A lens known on one side alone is a difference. Absence matches absence and nothing else.
  EXPECT_FALSE(photos::matching_capture(with("lens", "RF24-70mm F2.8 L IS USM"), base));
  // Equality is not enough for the camera and the date: when both are empty or missing, nothing
  // ties the two files together, so they must not be paired.
  EXPECT_FALSE(photos::matching_capture(with("camera", ""), with("camera", "")));
  EXPECT_FALSE(photos::matching_capture(with("recorded_at", nullptr), with("recorded_at", nullptr)));
  EXPECT_FALSE(photos::matching_capture(with("width", 8191), base));
}

class Photos : public ::testing::Test {
 protected:
  // Tag readings are cached for the process, so each test starts without those of the one before.
  void SetUp() override { exif_reader::_clear_cache(); }
  MediaWorkspace ws_;
  TempFolder folder_;
  // Built from ws_, which therefore has to be declared above it: members are initialised in the
  // order of declaration.
  fs::path cache_ = ws_.data() / "cache" / "photo";
};

TEST_F(Photos, ARealPhoneJpegKeepsItsOriginalSizeDateAndExposure) {
  fs::path file = testing::camera_sample("iphone4s-lens.jpg");
  auto reading = exif_reader::read(file, exif_reader::Seconds(8), true);
  fs::path frame = photos::photo_frame(file, cache_);
  // The probe looks at the finished frame and not at the photo. Partial results are allowed
  // because a still may have no duration, and the camera step is off because the tags come from
  // `reading`.
  Json preview = media::probe(frame, media::Seconds(30), true, false);
  Json m = photos::photo_metadata(file, preview, reading.tags, reading.warning, reading.state);
  EXPECT_EQ(m["media_type"], "photo");
  EXPECT_EQ(m["codec"], "JPG");
  EXPECT_EQ(m["duration"], 0);
  EXPECT_EQ(m["width"], 3264);
  EXPECT_EQ(m["height"], 2448);
  EXPECT_EQ(m["dimensions_source"], "original");
  EXPECT_EQ(m["original_dimensions_known"], true);
  EXPECT_EQ(m["preview_width"], preview["width"]);
  // The frame is a reduced copy, while width and height above keep the photo's own 3264 by 2448.
  EXPECT_LE(m["preview_width"].get<int>(), 768);
  EXPECT_EQ(m["recorded_at"], "2014-09-01 15:03:47.880");
  EXPECT_EQ(m["exposure"], "1/1284");
  EXPECT_EQ(m["aperture"], 2.4);
  EXPECT_EQ(m["iso"], 50);
  EXPECT_EQ(m["lens"], "iPhone 4S back camera 4.28mm f/2.4");
  EXPECT_EQ(m["camera"], "Apple iPhone 4S");
  EXPECT_FALSE(m.contains("raw_preview"));
  // The frame is written under a temporary name first, and that name must be gone once the frame
  // is complete.
  EXPECT_FALSE(fs::exists(cache_ / "photo.tmp.jpg"));
}

TEST_F(Photos, APngWithoutTagsTakesItsSizeFromItsOwnProbe) {
  fs::path png = folder_.path() / "drawing.png";
  make_photo(png, "testsrc2=size=300x200");
  Json preview = media::probe(photos::photo_frame(png, cache_), media::Seconds(30), true, false);
  // There are no tags to take a size from, so it has to come from the file itself. Falling back to
  // the preview would give 648 instead of 300.
  Json m = photos::photo_metadata(png, preview, Json::object());
  EXPECT_EQ(m["width"], 300);
  EXPECT_EQ(m["height"], 200);
  EXPECT_EQ(m["dimensions_source"], "original");
  // The scale is the smaller of 768/300 = 2.56 and 432/200 = 2.16, and 300 × 2.16 = 648. Small
  // pictures are thus enlarged for the preview.
  EXPECT_EQ(m["preview_width"], 648);  // 300x200 fitted into 768x432
  // The data in this file is JPEG, so the codec shown follows the file's extension and not its
  // content.
  EXPECT_EQ(m["codec"], "PNG");
  EXPECT_EQ(m["camera_status"], "unknown");
}

TEST_F(Photos, RawFramesComeOnlyFromTheEmbeddedJpeg) {
  fs::path red = folder_.path() / "red.jpg";
  make_photo(red, "color=c=red:s=160x90");
  // A workspace folder holding "%" must not turn any path into an image-sequence pattern.
  fs::path cache = ws_.data() / "cache" / "100% raw";
  fs::path raw = folder_.path() / "IMG_0001.CR3";
  make_raw(raw, red, {"-Make=Canon", "-Model=Canon EOS R5", "-ExifImageWidth=8192", "-ExifImageHeight=5464"});
  fs::path frame = photos::photo_frame(raw, cache);
  std::vector<int> pixel = centre_pixel(frame);
  ASSERT_EQ(pixel.size(), 3u);
  // The embedded picture is red and the file's main picture blue, so a high red and a low blue
  // show which one was used. The limits are loose because JPEG does not keep colours exactly.
  EXPECT_GT(pixel[0], 200);
  EXPECT_LT(pixel[2], 60);
  EXPECT_FALSE(fs::exists(cache / "embedded.tmp.jpg"));

  auto reading = exif_reader::read(raw, exif_reader::Seconds(8), true);
  Json m = photos::photo_metadata(raw, media::probe(frame, media::Seconds(30), true, false), reading.tags);
  EXPECT_EQ(m["raw_preview"], true);
  EXPECT_EQ(m["codec"], "CR3");
  // The width comes from the tags; the file's own picture is 320 pixels wide.
  EXPECT_EQ(m["width"], 8192);

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* error;
  };
  // Each row builds a file no frame can be made from. The first two give the general "no preview"
  // message; the empty file keeps ExifTool's own words.
  const Case cases[] = {
      {"no embedded JPEG", [&](const fs::path& f) { make_photo(f, "color=c=blue:s=320x180"); }, photos::NO_RAW_PREVIEW},
      {"a truncated RAW",
       [&](const fs::path& f) {
         make_raw(f, red);
         fs::resize_file(f, 200);
       },
       photos::NO_RAW_PREVIEW},
      {"an empty file: ExifTool's own refusal", [&](const fs::path& f) { std::ofstream{f}; },
       "Error: File is empty - "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path file = folder_.path() / ("bad" + std::to_string(n) + ".NEF");
    c.make(file);
    // Each case gets its own cache folder, so a frame left by one cannot pass for the result of
    // the next. The counter moves on here, after both names have used it.
    fs::path own = ws_.data() / "cache" / ("bad" + std::to_string(n++));
    // Finding the text at position 0 means the message begins with it; what ExifTool adds after
    // the dash may vary.
    EXPECT_EQ(error_of([&] { photos::photo_frame(file, own); }).rfind(c.error, 0), 0u);
    // A frame found in the cache is reused without being made again, so a failed attempt must
    // leave none behind.
    EXPECT_FALSE(fs::exists(own / "frame-2.jpg"));
    EXPECT_FALSE(fs::exists(own / "embedded.tmp.jpg"));
  }

  // With this PATH no tool can be found. A new cache folder then fails, while the one that already
  // holds the frame still answers.
  rwtest::ScopedEnv no_exiftool("PATH", std::string("/nonexistent"));
  EXPECT_EQ(error_of([&] { photos::photo_frame(raw, ws_.data() / "cache" / "other"); }), photos::READER_UNAVAILABLE);
  EXPECT_EQ(photos::photo_frame(raw, cache), frame);  // made once, reused without any tool
}

TEST_F(Photos, UndecodableFilesSayWhy) {
  fs::path heic = folder_.path() / "IMG_1234.HEIC";
  // The literal contains null bytes, so its length is given: 4 + 8 + 4 + 8 = 24, the same 0x18
  // that stands in the box's length field. It is split after \x18 because the "f" of "ftyp" would
  // otherwise be read as another hex digit.
  std::ofstream(heic, std::ios::binary) << std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24)
                                        << std::string(2000, '\x11');
  EXPECT_EQ(error_of([&] { photos::photo_frame(heic, cache_); }), photos::HEIF_NOT_DECODED);
  fs::path broken = folder_.path() / "broken.jpg";
  std::ofstream(broken, std::ios::binary) << "\xFF\xD8 not really a picture";
  // The wording comes from the decoder and may differ, so the test asks just for some message.
  EXPECT_FALSE(error_of([&] { photos::photo_frame(broken, ws_.data() / "cache" / "b"); }).empty());
  EXPECT_FALSE(fs::exists(ws_.data() / "cache" / "b" / "frame-2.jpg"));
}

TEST_F(Photos, EquivalentPreviewsAreNearlyIdentical) {
  fs::path a = folder_.path() / "a.jpg", b = folder_.path() / "b.png", c = folder_.path() / "c.jpg";
  make_photo(a, "testsrc2=size=640x360");
  make_photo(b, "testsrc2=size=640x360");
  // Turning the hue leaves brightness as it was, so a comparison in grey would call this picture
  // equal. The last check therefore needs colour to count.
  make_photo(c, "testsrc2=size=640x360,hue=h=90");
  EXPECT_TRUE(photos::equivalent_previews(a, b));
  EXPECT_FALSE(photos::equivalent_previews(a, c));
}

// ---- Photo analysis ---------------------------------------------------------------------------

class PhotoAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is shared between tests, and descriptions() counts the requests it has recorded,
    // so it is reset before each one.
    ModelServer::shared().reset();
    exif_reader::_clear_cache();
    fs::create_directories(root_);
    catalogue_ = std::make_unique<Catalogue>(ws_.data());
    catalogue_->set_performance_mode("balanced");
  }
  // Writes by hand the row that the analysis starts from. The id is the first 20 of the key's 24
  // characters, and the location is the first folder below the root, "day1" for day1/IMG_0001.JPG.
  // The file must exist and lie under root_.
  std::string register_file(const fs::path& file) {
    auto [key, facts] = media::fingerprint(file);
    std::string id = key.substr(0, 20);
    std::string relative = fs::relative(file, root_).string();
    auto db = catalogue_->connect();
    db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, "
           "fingerprint, source_key, updated) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
           id, file.string(), root_.string(), relative, file.filename().string(),
           relative.substr(0, relative.find('/')), static_cast<std::int64_t>(facts.size), facts.modified_ns, key, key);
    return id;
  }
  // Reads the row afresh on each call, so a test sees what processing has stored. The id must
  // belong to a registered file.
  Json row(const std::string& id) {
    auto db = catalogue_->connect();
    auto r = db.one("SELECT * FROM clips WHERE id=?", id);
    Json out = Json::object();
    for (std::size_t i = 0; i < r->size(); ++i) out[r->names()[i]] = (*r)[i].json();
    return out;
  }
  // For columns that hold JSON as text, such as "ai" and "metadata".
  Json column(const std::string& id, const char* name) { return Json::parse(row(id)[name].get<std::string>()); }
  long descriptions() {
    long n = 0;
    // The comparison adds 1 or 0. Requests to other endpoints of the model server are left out, so
    // the number is that of descriptions asked for.
    for (const auto& r : ModelServer::shared().requests()) n += r.value("path", "") == "/api/generate";
    return n;
  }
  // The tags of one capture; `iso` differs between the two pairs of the test.
  std::vector<std::string> capture(int iso) {
    // These tags supply the facts that matching_capture compares: camera, date, exposure,
    // aperture, ISO and size.
    return {"-Make=Canon", "-Model=Canon EOS R5", "-DateTimeOriginal=2024:05:01 10:20:30", "-ExposureTime=1/250",
            "-FNumber=4.0", "-ISO=" + std::to_string(iso), "-ExifImageWidth=8192", "-ExifImageHeight=5464"};
  }

  MediaWorkspace ws_;
  fs::path root_ = ws_.root() / "photos";
  // Declared last and so destroyed first, which closes the catalogue before the workspace holding
  // its files goes away.
  std::unique_ptr<Catalogue> catalogue_;
};

TEST_F(PhotoAnalysis, ARawAndJpegPairIsDescribedOnce) {
  fs::path picture = ws_.root() / "picture.jpg";
  make_photo(picture, "testsrc2=size=320x180");
  fs::path jpeg = root_ / "day1" / "IMG_0001.JPG", raw = root_ / "day1" / "IMG_0001.CR3";
  fs::create_directories(jpeg.parent_path());
  fs::copy_file(picture, jpeg);
  {
    std::vector<std::string> args = {"exiftool", "-q", "-overwrite_original"};
    for (auto& t : capture(100)) args.push_back(t);
    args.push_back(jpeg.string());
    run_tool(args);
  }
  // The RAW file embeds the very picture the JPEG was copied from, so the previews agree as well
  // as the tags.
  make_raw(raw, picture, capture(100));
  fs::path jpeg2 = root_ / "day1" / "IMG_0002.JPG", raw2 = root_ / "day1" / "IMG_0002.CR3";
  // Copied after the tags were written, so IMG_0002.JPG has all of them and just its ISO is
  // changed, to 200. Its RAW partner gets 400, and that difference alone must keep the two apart.
  fs::copy_file(jpeg, jpeg2);
  run_tool({"exiftool", "-q", "-overwrite_original", "-ISO=200", jpeg2.string()});
  make_raw(raw2, picture, capture(400));  // the same picture, another ISO: two captures

  std::string first = register_file(raw), second = register_file(jpeg);
  EXPECT_TRUE(catalogue_->process_clip(row(first)));
  EXPECT_EQ(descriptions(), 1);
  EXPECT_TRUE(catalogue_->process_clip(row(second)));
  EXPECT_EQ(descriptions(), 1) << "the JPEG of the pair asked the model again";

  Json raw_ai = column(first, "ai"), jpeg_ai = column(second, "ai");
  // The copied description names the clip it came from, here the RAW file, because that one was
  // processed first.
  EXPECT_EQ(jpeg_ai["paired_description_from"], first);
  EXPECT_EQ(jpeg_ai["title"], raw_ai["title"]);
  Json r = row(second);
  EXPECT_EQ(r["status"], "ready");
  EXPECT_EQ(r["frame_times"], "[0]");
  EXPECT_EQ(r["media_category"], "camera");
  // Taking over the description does not skip the rest: the second photo still gets its own
  // vector, so a search can find it.
  EXPECT_GT(catalogue_->connect().scalar("SELECT length(vector) FROM clip_vectors WHERE clip_id=?", second).integer(), 0);
  EXPECT_FALSE(r["sample_hash"].is_null());
  Json m = column(first, "metadata");
  EXPECT_EQ(m["camera"], "Canon EOS R5");
  EXPECT_EQ(m["width"], 8192);
  EXPECT_EQ(m["raw_preview"], true);
  EXPECT_EQ(m["recorded_at"], "2024-05-01 10:20:30");
  EXPECT_TRUE(fs::exists(catalogue_->cache(row(first)) / "frame-2.jpg"));

  std::string third = register_file(raw2), fourth = register_file(jpeg2);
  EXPECT_TRUE(catalogue_->process_clip(row(third)));
  EXPECT_TRUE(catalogue_->process_clip(row(fourth)));
  // One description for the first pair and one for each file of the second: 1 + 2 = 3.
  EXPECT_EQ(descriptions(), 3) << "a pair with another ISO is two captures";
  EXPECT_FALSE(column(fourth, "ai").contains("paired_description_from"));
}

TEST_F(PhotoAnalysis, PhotoScanGoesOnPastBadFilesAndAChangedPhotoFails) {
  fs::path good = root_ / "a" / "nikon.jpg", corrupt = root_ / "a" / "corrupt.jpg", raw = root_ / "a" / "empty.ARW";
  fs::create_directories(good.parent_path());
  fs::copy_file(testing::camera_sample("nikon-d2h.jpg"), good);
  fs::copy_file(testing::camera_sample("corrupt-exif-huge-tag.jpg"), corrupt);
  std::ofstream{raw};
  std::vector<std::string> ids = {register_file(good), register_file(corrupt), register_file(raw)};
  {
    // The job is shared state of the catalogue, so it is set and saved under the catalogue's lock.
    // The lock is released at the end of this block, before processing starts.
    std::lock_guard guard(catalogue_->lock);
    catalogue_->job = Json{{"state", "running"}, {"root", root_.string()}, {"limit", 500}, {"index", 0},
                           {"full", false}, {"stage", "analysis"}, {"started", 1700000000.25},
                           {"total", ids.size()}, {"done", 0}, {"errors", 0}, {"reused", 0}, {"skipped", 0},
                           {"ids", ids}, {"media_type", "photo"}};
    catalogue_->persist_job();
  }
  // Runs the job on this thread, so it has finished when the call returns and no waiting is
  // needed.
  catalogue_->_process();
  Json job = catalogue_->job_snapshot();
  // The index has moved past all three files, which shows that the failing ones did not stop the
  // job.
  EXPECT_EQ(job["index"], 3);
  EXPECT_EQ(row(ids[0])["status"], "ready");
  Json m = column(ids[0], "metadata");
  EXPECT_EQ(m["camera"], "NIKON D2H");
  EXPECT_EQ(m["recorded_at"], "2003-11-23 18:07:37.63");
  EXPECT_EQ(row(ids[2])["status"], "error");
  EXPECT_EQ(row(ids[2])["error"].get<std::string>().rfind("Error: File is empty - ", 0), 0u);
  // The JPEG cut off in its EXIF block: either catalogued with ExifTool's warning or failed
  // with a message, never a hang and never the whole scan.
  Json bad = row(ids[1]);
  if (bad["status"] == "ready")
    EXPECT_NE(column(ids[1], "metadata")["camera_warning"].get<std::string>().find("JPEG format error"),
              std::string::npos);
  else
    EXPECT_FALSE(bad["error"].get<std::string>().empty());

  // Appending changes the size, while the row still holds the facts from registration. The
  // mismatch must be refused, or the stored results would describe a different file.
  std::ofstream(good, std::ios::app) << "changed";
  EXPECT_EQ(error_of([&] { catalogue_->process_photo(row(ids[0])); }), photos::CHANGED_AFTER_DISCOVERY);
}

}  // namespace
}  // namespace reelwright
