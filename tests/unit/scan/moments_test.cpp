// Moments: the sample times, indexing a generated six-minute clip in batches with the
// model-server stand-in (stopped, failed and continued), the refusals, the search match of
// a described moment and the preview that starts at one.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "error_of.hpp"
#include "footage.hpp"
#include "model_server.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/scan/moments.hpp"
#include "reelwright/storage/media.hpp"

namespace reelwright {
namespace {

using rwtest::error_of;
using testing::Footage;
using testing::footage;
using testing::MediaWorkspace;
using testing::ModelServer;
namespace fs = std::filesystem;
using Times = std::vector<double>;

// Sampling starts half a second in and steps by the interval. In these rows the sample count is
// the duration divided by the step, rounded up, and long clips get a wider step so that the count
// stays at 360.
TEST(SampleTimes, StepsClampsAndRefusals) {
  struct Case {
    double duration, interval;
    std::size_t count;
    double first, last, step;
  };
  // With 300.3 s at 60 s, 300.3 / 60 rounds up to 6 samples; the sixth would fall at 300.5, past
  // the end, so it moves back to 300.2. With 14400 s at 10 s, 1440 samples would be needed, so the
  // step becomes 14400 / 360 = 40 and the last sample is 0.5 + 359 * 40 = 14360.5.
  const Case cases[] = {
      {300, 60, 5, 0.5, 240.5, 60},
      {600, 30, 20, 0.5, 570.5, 30},
      {10800, 10, 360, 0.5, 10770.5, 30},   // three hours: 10 800 / 360
      {14400, 10, 360, 0.5, 14360.5, 40},   // four hours
      {300.3, 60, 6, 0.5, 300.2, 60},       // the last sample kept 0.1 s before the end
      {360.456, 60, 7, 0.5, 360.36, 60},    // and rounded to two decimals
  };
  for (const auto& c : cases) {
    Times times = sample_times(c.duration, c.interval);
    ASSERT_EQ(times.size(), c.count) << c.duration;
    EXPECT_EQ(times.front(), c.first) << c.duration;
    EXPECT_EQ(times.back(), c.last) << c.duration;
    EXPECT_EQ(moment_step(c.duration, c.interval), c.step) << c.duration;
  }
  EXPECT_EQ(sample_times(300, 60), (Times{0.5, 60.5, 120.5, 180.5, 240.5}));

  // 299 s is refused while the 300 s above is accepted. NaN and infinity must be refused too,
  // since neither gives a usable sample count.
  for (double duration : {299.0, 0.0, std::nan(""), double(INFINITY)})
    EXPECT_EQ(error_of([&] { sample_times(duration, 30); }), MOMENT_LENGTH_MESSAGE) << duration;
  for (double interval : {15.0, 0.0, 20.0, -30.0})
    EXPECT_EQ(error_of([&] { sample_times(600, interval); }), MOMENT_INTERVAL_MESSAGE) << interval;

  // A missing interval, given as null, means 30 s. A whole number written as a float is accepted
  // as well.
  EXPECT_EQ(moment_interval(nullptr), 30);
  EXPECT_EQ(moment_interval(10), 10);
  EXPECT_EQ(moment_interval(60.0), 60);
  // Values are not coerced: true does not count as a number, and neither a numeric string nor an
  // array holding 30 stands for 30.
  for (const Json& bad : {Json(true), Json("30"), Json(15), Json(30.5), Json::array({30})})
    EXPECT_EQ(error_of([&] { moment_interval(bad); }), MOMENT_INTERVAL_MESSAGE) << bad.dump();
  // The stem holds the time in hundredths of a second, so 0.5 gives 50 and 300.2 gives 30020, and
  // the file name needs no decimal point.
  EXPECT_EQ(moment_stem(0.5), "moment-50");
  EXPECT_EQ(moment_stem(300.2), "moment-30020");
}

// Gives each test its own workspace and catalogue, and a freshly reset shared model server. A test
// places footage, scans it, looks up the clip's id and then indexes or previews; the id and the
// description record come from the rows the scan wrote, so the scan has to come first.
class Moments : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelServer::shared().reset();
    fs::create_directories(root_);
    catalogue_ = std::make_unique<Catalogue>(ws_.data());
  }
  void place(const std::string& relative, Footage kind) {
    fs::create_directories((root_ / relative).parent_path());
    fs::copy_file(footage(kind), root_ / relative, fs::copy_options::overwrite_existing);
  }
  // Analyses everything placed so far, as a sample scan does, and forgets its model calls.
  void scan() {
    catalogue_->start_scan(root_.string(), 100, nullptr, false, true);
    // The scan runs on a worker, so the test polls for its end. The deadline turns a worker that
    // hangs into a failed assertion instead of an endless wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (catalogue_->scan_worker_alive() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A fatal assertion returns from this helper alone, so callers wrap scan() in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_FALSE(catalogue_->scan_worker_alive());
    ModelServer::shared().reset();
  }
  std::string id_of(const std::string& relative) {
    // The path is built from the same root that was handed to the scan, because the lookup
    // compares whole path strings.
    return catalogue_->connect().scalar("SELECT id FROM clips WHERE path=?", (root_ / relative).string()).text();
  }
  Json ai(const std::string& id) {
    return Json::parse(catalogue_->connect().scalar("SELECT ai FROM clips WHERE id=?", id).text());
  }
  Times saved_times(const std::string& id) {
    Times times;
    // The record is kept in a local because the loop below refers to its contents; a temporary
    // from ai(id) could be gone before the first pass.
    const Json record = ai(id);
    for (const auto& m : record["moments"]) times.push_back(m["seconds"].get<double>());
    return times;
  }
  // The images of each generate request since the last reset, one count per request.
  std::vector<std::size_t> described_batches() {
    std::vector<std::size_t> sizes;
    for (const auto& request : ModelServer::shared().requests())
      if (request.value("path", "") == "/api/generate") sizes.push_back(request["body"]["images"].size());
    return sizes;
  }
  std::string index(const std::string& id, double interval, const std::function<bool()>& cancelled = [] {
    return false;
  }) {
    // Progress lines pile up in steps_ over several calls, so a test that checks one run's lines
    // clears them first.
    return catalogue_->index_moments(id, interval, [this](const std::string& m) { steps_.push_back(m); }, cancelled);
  }
  // Writes moments straight into the description record, for the preview's tests.
  void store_moments(const std::string& id, const Json& moments) {
    // The whole record is read and written back with one field replaced, so the title and the
    // other fields from the scan survive.
    Json record = ai(id);
    record["moments"] = moments;
    catalogue_->connect().run("UPDATE clips SET ai=? WHERE id=?", record.dump(), id);
  }
  std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    // The iterator throws when the folder does not exist, so an empty result means that a real
    // folder was searched and held no temporary names.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.path().filename().string().find(".tmp.") != std::string::npos)
        names.push_back(entry.path().filename().string());
    return names;
  }

  // The declaration order matters: root_ is initialised from ws_, and members are destroyed in
  // reverse, so the catalogue goes before the workspace its data lives in.
  MediaWorkspace ws_;
  fs::path root_ = ws_.root() / "footage";
  std::unique_ptr<Catalogue> catalogue_;
  std::vector<std::string> steps_;
};

// Runs one clip through a series of index calls that build on each other: two stops, a model
// failure, a continuation and a coarser interval. Each call starts from what the previous one
// saved, so the blocks cannot be reordered.
TEST_F(Moments, IndexingStopsFailsAndContinuesFromTheSavedBatches) {
  place("long/walk.mp4", Footage::SixMinutes);
  ASSERT_NO_FATAL_FAILURE(scan());
  const std::string id = id_of("long/walk.mp4");
  const Json before = ai(id);
  const fs::path cache = catalogue_->cache(catalogue_->clip(id));

  // Stopped between two samples of the first batch: nothing described, nothing stored.
  int asked = 0;
  // The condition is true for the third question alone, so the run has to stop on that single
  // answer rather than ask again later.
  EXPECT_EQ(index(id, 30, [&] { return ++asked == 3; }), "Moment indexing paused. 0 samples saved.");
  EXPECT_EQ(ai(id), before);
  // The still of the first sample, at 0.5 s, was already taken and stays in the cache although no
  // description was stored.
  EXPECT_TRUE(fs::exists(cache / "moment-50.jpg"));
  EXPECT_TRUE(described_batches().empty());

  // Stopped once the first batch of six is stored.
  EXPECT_EQ(index(id, 30, [&] { return !steps_.empty(); }),
            "Moment indexing paused. 6 samples saved. Choose Index moments to continue.");
  // Six samples 30 s apart reach 0.5 + 5 * 30 = 150.5, the first half of the twelve this clip
  // needs.
  EXPECT_EQ(saved_times(id), (Times{0.5, 30.5, 60.5, 90.5, 120.5, 150.5}));
  EXPECT_EQ(ai(id)["moment_interval"], 30);
  EXPECT_EQ(described_batches(), (std::vector<std::size_t>{6}));

  // A model failure ends the run; what was saved stays.
  ModelServer::shared().fault({{"path", "/api/generate"}, {"kind", "status"}, {"status", 500}, {"body", "overloaded"}});
  // The fault answers the request for the second batch, so the six samples checked next are those
  // of the first.
  EXPECT_EQ(error_of([&] { index(id, 30); }), "Local AI returned 500: overloaded");
  EXPECT_EQ(saved_times(id).size(), 6u);

  // The next run describes only the six missing samples and keeps the rest of the record.
  ModelServer::shared().reset();
  // The lines of the earlier runs are still in steps_ and would spoil the exact comparison below.
  steps_.clear();
  EXPECT_EQ(index(id, 30), "12 moments indexed. Search for a subject to find matching timestamps.");
  // One batch was left, so there is one progress line, and it gives the count saved before that
  // batch.
  EXPECT_EQ(steps_, (std::vector<std::string>{"Indexing moments: 6 of 12 samples saved"}));
  EXPECT_EQ(described_batches(), (std::vector<std::size_t>{6}));
  Json after = ai(id);
  EXPECT_EQ(saved_times(id), (Times{0.5, 30.5, 60.5, 90.5, 120.5, 150.5, 180.5, 210.5, 240.5, 270.5, 300.5, 330.5}));
  for (const auto& m : after["moments"]) {
    EXPECT_FALSE(m.value("title", "").empty()) << m.dump();
    EXPECT_TRUE(m["keywords"].is_array()) << m.dump();
  }
  // Saving moments must add to the description record, not replace what the scan wrote about the
  // clip as a whole.
  EXPECT_EQ(after["title"], before["title"]);
  EXPECT_EQ(after["description"], before["description"]);
  EXPECT_TRUE(fs::exists(cache / "moment-33050.jpg"));
  EXPECT_EQ(leftovers(cache), std::vector<std::string>{});

  // Every 60 s sample is one of the 30 s ones: nothing is missing, the model is not asked.
  ModelServer::shared().reset();
  EXPECT_EQ(index(id, 60), "6 moments indexed. Search for a subject to find matching timestamps.");
  EXPECT_TRUE(described_batches().empty());
}

TEST_F(Moments, ADescribedMomentIsFoundBySearchWithItsTime) {
  place("long/walk.mp4", Footage::SixMinutes);
  ASSERT_NO_FATAL_FAILURE(scan());
  const std::string id = id_of("long/walk.mp4");
  // The answers belong to the samples by position. Index 2 is the third sample, at 0.5 + 2 * 60 =
  // 120.5 s, and it alone mentions the kite.
  Json images = Json::array();
  for (int i = 0; i < 6; ++i)
    images.push_back({{"title", i == 2 ? "Red kite over the ridge" : "Test pattern " + std::to_string(i)},
                      {"description", "A coloured test card."},
                      {"keywords", i == 2 ? Json{"kite", "ridge"} : Json{"pattern"}}});
  ModelServer::shared().fault({{"path", "/api/generate"}, {"kind", "response"}, {"response", {{"images", images}}}});
  EXPECT_EQ(index(id, 60), "6 moments indexed. Search for a subject to find matching timestamps.");

  Json found = catalogue_->browse({.query = "kite"});
  ASSERT_EQ(found["clips"].size(), 1u) << found.dump();
  EXPECT_EQ(found["clips"][0]["id"], id);
  // The label shows whole seconds, so 120.5 reads 2:00, while matched_moment keeps the exact time.
  EXPECT_EQ(found["clips"][0]["match_reason"], "Matching sample at 2:00");
  EXPECT_EQ(found["clips"][0]["matched_moment"], 120.5);
  // A word found in none of the descriptions returns nothing, which shows that the kite result
  // came from the text and not from an unfiltered list.
  EXPECT_EQ(catalogue_->browse({.query = "pelican"})["clips"].size(), 0u);
}

TEST_F(Moments, RefusalsLeaveTheRecordAsItWas) {
  place("long/walk.mp4", Footage::SixMinutes);
  place("long/failed.mp4", Footage::SixMinutes);
  place("short.mp4", Footage::H264Mp4);
  std::ofstream(root_ / "long" / "failed.mp4", std::ios::app) << "padding";  // not a copy of walk.mp4
  ASSERT_NO_FATAL_FAILURE(scan());
  const std::string id = id_of("long/walk.mp4");
  // The status is set by hand after the scan, to give a clip that has a row but does not count as
  // analysed.
  catalogue_->connect().run("UPDATE clips SET status='error' WHERE id=?", id_of("long/failed.mp4"));
  const fs::path file = root_ / "long" / "walk.mp4";
  const Json before = ai(id);
  auto nothing = [] {};

  struct Case {
    std::string name, id;
    double interval;
    std::function<void()> arrange;
    std::string error;
  };
  // The rows run in order and share one file: "moved away" renames it, and "changed" first puts it
  // back before appending to it. The ids are looked up as the table is built, so the scan must be
  // over by then.
  const Case cases[] = {
      {"unknown clip", "ffffffffffffffffffff", 30, nothing, "Clip not found"},
      {"not analysed", id_of("long/failed.mp4"), 30, nothing, "Finish analysing this video first."},
      {"too short", id_of("short.mp4"), 30, nothing, MOMENT_LENGTH_MESSAGE},
      {"interval 15", id, 15, nothing, MOMENT_INTERVAL_MESSAGE},
      {"moved away", id, 30, [&] { fs::rename(file, file.string() + ".moved"); },
       "The original file is no longer where it was scanned. Reconnect its drive, or rescan the folder if it was "
       "moved."},
      {"changed", id, 30,
       [&] {
         fs::rename(file.string() + ".moved", file);
         std::ofstream(file, std::ios::app) << "more";
       },
       "Original changed. Add its folder again before indexing moments."},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_EQ(error_of([&] { index(c.id, c.interval); }), c.error) << c.name;
  }
  EXPECT_EQ(ai(id), before);
  EXPECT_TRUE(described_batches().empty());
}

// The progress callback serves as the hook for making a change in the middle of a run, after the
// checks at its start have passed.
TEST_F(Moments, ChangesWhileTheModelWorksStoreNothing) {
  place("long/walk.mp4", Footage::SixMinutes);
  ASSERT_NO_FATAL_FAILURE(scan());
  const std::string id = id_of("long/walk.mp4");
  const Json before = ai(id);
  const fs::path file = root_ / "long" / "walk.mp4";
  const std::string key = catalogue_->connect().scalar("SELECT source_key FROM clips WHERE id=?", id).text();

  // A rescan that replaced the clip's record wins over the run that read the older one.
  auto rescanned = [&](const std::string&) {
    catalogue_->connect().run("UPDATE clips SET source_key='rescanned' WHERE id=?", id);
  };
  EXPECT_EQ(error_of([&] { catalogue_->index_moments(id, 60, rescanned, [] { return false; }); }),
            "This video has changed or was removed.");
  // The saved key is restored so that the second run gets past the record check and fails on the
  // edited file instead.
  catalogue_->connect().run("UPDATE clips SET source_key=? WHERE id=?", key, id);

  auto edited = [&](const std::string&) { std::ofstream(file, std::ios::app) << "more"; };
  EXPECT_EQ(error_of([&] { catalogue_->index_moments(id, 60, edited, [] { return false; }); }),
            "Original changed during analysis. Add its folder again.");
  EXPECT_EQ(ai(id), before);
}

TEST_F(Moments, APreviewStartsAtAnIndexedMomentAndEndsWithTheClip) {
  place("long/walk.mp4", Footage::SixMinutes);
  ASSERT_NO_FATAL_FAILURE(scan());
  const std::string id = id_of("long/walk.mp4");
  // The moments are written by hand, so no model is needed and one can sit close to the end of the
  // clip.
  store_moments(id, Json::array({{{"seconds", 0.5}, {"title", "Start"}},
                                 {{"seconds", 120.5}, {"title", "Middle"}},
                                 {{"seconds", 355.5}, {"title", "End"}}}));
  const Json clip = catalogue_->clip(id);
  auto length = [&](const std::string& name) {
    return media::probe(catalogue_->preview_file(clip, name), media::Seconds(30), true, false)["duration"].get<double>();
  };

  EXPECT_EQ(catalogue_->moment_preview(id, 355.5), "preview-moment-35550.mp4");
  // A preview lasts ten seconds unless the clip ends first: 360 - 355.5 leaves 4.5.
  EXPECT_NEAR(length("preview-moment-35550.mp4"), 4.5, 0.3);
  EXPECT_EQ(catalogue_->moment_preview(id, 0.5), "preview-moment-50.mp4");
  EXPECT_NEAR(length("preview-moment-50.mp4"), 10, 0.3);
  EXPECT_EQ(leftovers(catalogue_->preview_file(clip, "preview-moment-50.mp4").parent_path()),
            std::vector<std::string>{});

  // The time must match a stored moment: 355.49 is refused although 355.5 is indexed, and so are
  // values that are not numbers.
  for (const Json& bad : {Json(42), Json(355.49), Json(true), Json("355.5"), Json(nullptr)})
    EXPECT_EQ(error_of([&] { catalogue_->moment_preview(id, bad); }), "Choose an indexed moment.") << bad.dump();
  EXPECT_EQ(error_of([&] { catalogue_->moment_preview("ffffffffffffffffffff", 0.5); }), "Clip not found");

  // Through the clip's preview LUT: its own file, graded (a LUT that makes everything red).
  const std::string red = catalogue_->upload_lut("Red", testing::constant_cube_lut(1, 0, 0))["id"];
  catalogue_->set_lut(id, red);
  EXPECT_EQ(catalogue_->moment_preview(id, 120.5), "preview-moment-12050-" + red + ".mp4");
  // Scaling the first frame to one pixel averages it, and rgb24 output makes that exactly three
  // bytes: red, green and blue. The limits below leave room for what encoding does to pure red.
  std::string pixel = media::run({media::ffmpeg_path().string(), "-v", "error", "-i",
                                  catalogue_->preview_file(clip, "preview-moment-12050-" + red + ".mp4").string(),
                                  "-frames:v", "1", "-vf", "scale=1:1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  ASSERT_EQ(pixel.size(), 3u);
  EXPECT_GT(static_cast<unsigned char>(pixel[0]), 200);
  EXPECT_LT(static_cast<unsigned char>(pixel[1]), 60);
  // The graded request leaves no ungraded file for 120.5 s. The last check relies on this, because
  // a cached one would be served without looking at the original.
  EXPECT_FALSE(fs::exists(catalogue_->preview_file(clip, "preview-moment-12050.mp4")));

  // Once the original changed: a graded preview is still made from the cached ungraded one
  // alone, a made preview is served as it is, and a new one checks the original first.
  std::ofstream(root_ / "long" / "walk.mp4", std::ios::app) << "more";
  // The ungraded preview for 0.5 s was made earlier in this test, so grading it does not need the
  // changed original.
  EXPECT_EQ(catalogue_->moment_preview(id, 0.5), "preview-moment-50-" + red + ".mp4");
  catalogue_->set_lut(id, nullptr);
  EXPECT_EQ(catalogue_->moment_preview(id, 0.5), "preview-moment-50.mp4");
  EXPECT_EQ(error_of([&] { catalogue_->moment_preview(id, 120.5); }), "Original changed. Add its folder again.");
  EXPECT_FALSE(fs::exists(catalogue_->preview_file(clip, "preview-moment-12050.mp4")));
}

}  // namespace
}  // namespace reelwright
