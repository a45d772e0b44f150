// The review paths that do read media: on-demand review thumbnails, the finished-video
// synopsis and the automatic start after an inventory, on generated footage with real
// ffmpeg and the model-server stand-in.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "error_of.hpp"
#include "footage.hpp"
#include "model_server.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/storage/media.hpp"

namespace reelwright {
namespace {

using rwtest::error_of;
using testing::Footage;
using testing::footage;
using testing::MediaWorkspace;
using testing::ModelServer;
namespace fs = std::filesystem;

// Gives a test its own workspace, source folder and catalogue, while the model server is one
// instance shared by the whole process and so has to be reset between tests.
class ReviewMedia : public ::testing::Test {
 protected:
  // The reset comes first so that requests of an earlier test do not reach model_calls.
  void SetUp() override {
    ModelServer::shared().reset();
    fs::create_directories(root_);
    catalogue_ = std::make_unique<Catalogue>(ws_.data());
  }
  // The scan worker must have ended before the members go away, because it works on the catalogue
  // and the files under the workspace.
  void TearDown() override { wait(); }
  void place(const std::string& relative, Footage kind) {
    fs::create_directories((root_ / relative).parent_path());
    fs::copy_file(footage(kind), root_ / relative, fs::copy_options::overwrite_existing);
  }
  // Polls for up to 120 seconds. The ASSERT only leaves this helper, so a caller goes on after a
  // timeout with the test already marked as failed.
  void wait() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (catalogue_->scan_worker_alive() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(catalogue_->scan_worker_alive());
  }
  // Returns the job as it stands once the worker has ended: with auto_start false that is the
  // pause in "review", with true it may run on to "complete".
  Json inventory(bool auto_start) {
    catalogue_->start_scan(root_.string(), 100, nullptr, true, auto_start);
    wait();
    return catalogue_->job_snapshot();
  }
  std::string id_of(const std::string& relative) {
    return catalogue_->connect().scalar("SELECT id FROM clips WHERE path=?", (root_ / relative).string()).text();
  }
  // Turns the columns into JSON under their own names. The id must exist, because the result is
  // dereferenced without a check.
  Json row(const std::string& id) {
    auto db = catalogue_->connect();
    auto r = db.one("SELECT * FROM clips WHERE id=?", id);
    Json out = Json::object();
    for (std::size_t i = 0; i < r->size(); ++i) out[r->names()[i]] = (*r)[i].json();
    return out;
  }
  // Counts exact matches of the request path; an entry without a path counts as an empty string
  // and is passed over.
  std::int64_t model_calls(const std::string& path) {
    std::int64_t n = 0;
    for (const auto& request : ModelServer::shared().requests())
      if (request.value("path", "") == path) ++n;
    return n;
  }

  // Declared before root_, whose initialiser reads it, and destroyed after catalogue_, so the
  // folders outlive the catalogue that uses them.
  MediaWorkspace ws_;
  fs::path root_ = ws_.root() / "footage";
  std::unique_ptr<Catalogue> catalogue_;
};

TEST_F(ReviewMedia, AnInventoryThatNeedsNoDecisionStartsAnalysisByItself) {
  place("DCIM/C0001.MP4", Footage::H264Mp4);
  place("misc/holiday.mp4", Footage::HevcMov);
  Json job = inventory(true);
  EXPECT_EQ(job["state"], "complete") << job.dump();
  EXPECT_EQ(job["done"], 2);
  // The name holiday.mp4 fits no camera pattern, yet an unrecognised name alone does not hold back
  // the automatic start.
  EXPECT_EQ(job["review_attention"], 0);
  EXPECT_EQ(job["selection_applied"], true);
  EXPECT_EQ(row(id_of("misc/holiday.mp4"))["status"], "ready");
}

TEST_F(ReviewMedia, AReviewThumbnailIsExtractedOnceFromTheSource) {
  place("C0001.MP4", Footage::H264Mp4);
  ASSERT_EQ(inventory(false)["state"], "review");
  std::string id = id_of("C0001.MP4");
  // With false as the last argument only the path is worked out; the call with true below writes
  // the file at that same path.
  fs::path frame = catalogue_->review_frame(id, 1, false);
  EXPECT_FALSE(fs::exists(frame));
  EXPECT_EQ(catalogue_->review_frame(id, 1, true), frame);
  ASSERT_TRUE(fs::exists(frame));
  std::ifstream in(frame, std::ios::binary);
  char magic[2] = {};
  in.read(magic, 2);
  // A JPEG starts with the bytes FF D8. The cast matters where char is signed: 0xFF would read as
  // -1 and not equal 255.
  EXPECT_EQ(static_cast<unsigned char>(magic[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(magic[1]), 0xD8);
  EXPECT_FALSE(fs::exists(frame.parent_path() / "frame-1.review.jpg"));
  // The probe it needed is kept; the file itself and the model were never changed or asked.
  EXPECT_TRUE(Json::parse(row(id)["metadata"].get<std::string>()).contains("duration"));
  EXPECT_EQ(model_calls("/api/generate"), 0);
}

TEST_F(ReviewMedia, ASynopsisRebuildsAFinishedVideoFromTwelveSamples) {
  place("exports/promo final.mp4", Footage::H264Mp4);
  place("DCIM/C0001.MP4", Footage::H264Mp4);
  ASSERT_EQ(inventory(false)["state"], "review");
  std::string id = id_of("exports/promo final.mp4");
  // Written straight to the table so that the synopsis run has a manual title it must leave alone.
  catalogue_->connect().run("UPDATE clips SET overrides='{\"title\":\"Launch film\"}' WHERE id=?", id);
  std::vector<std::string> steps;
  auto progress = [&](const std::string& text) { steps.push_back(text); };

  EXPECT_EQ(error_of([&] { catalogue_->summarise_finished(id_of("DCIM/C0001.MP4"), progress); }),
            "Choose Finished videos as the category first");
  EXPECT_EQ(catalogue_->summarise_finished(id, progress),
            "Finished-video synopsis saved. Your manual title, description and keyword overrides are retained.");
  // The list gathers the steps of both calls above, so this equality also shows that the refused
  // camera clip reported no progress.
  EXPECT_EQ(steps, (std::vector<std::string>{"Reading metadata and sampling the finished video…",
                                             "Writing a synopsis from twelve visual samples…"}));
  Json clip = row(id);
  EXPECT_EQ(clip["status"], "ready");
  EXPECT_EQ(clip["overrides"], "{\"title\":\"Launch film\"}");
  EXPECT_EQ(Json::parse(clip["ai"].get<std::string>())["summary_scope"], "Twelve visual samples");
  EXPECT_GT(catalogue_->connect().scalar("SELECT length(vector) FROM clip_vectors WHERE clip_id=?", id).integer(), 0);
  // Counting from zero, the twelfth sample has number 11.
  EXPECT_TRUE(fs::exists(catalogue_->cache(clip) / "overview-11.jpg"));

  // A changed source fails and leaves the description as it was.
  std::ofstream(root_ / "exports" / "promo final.mp4", std::ios::app) << "more";
  EXPECT_EQ(error_of([&] { catalogue_->summarise_finished(id, progress); }),
            "Source changed; rescan before rebuilding its synopsis");
  // Compared with the row read before the source was appended to, so a partly written synopsis
  // would show here.
  EXPECT_EQ(row(id)["ai"], clip["ai"]);
}

}  // namespace
}  // namespace reelwright
