// The built-in lite models as a user meets them: a workspace set up with them scans clips
// made from real photographs, describes each by the animals and people its detector finds,
// and a search by meaning finds the dog for "puppy" and for "animals", ranking the clips with
// animals above the one without.
#include <gtest/gtest.h>

#include <thread>

#include "harness.hpp"
#include "platform/process.hpp"
#include "support/footage.hpp"

namespace rwtest {
namespace {

namespace fs = std::filesystem;
using reelwright::Json;
using reelwright::testing::MediaWorkspace;

// A short clip that shows one photograph throughout.
void clip_of_photo(const std::string& photo, const fs::path& clip) {
  fs::create_directories(clip.parent_path());
  auto made = reelwright::platform::run_process(
      {"ffmpeg", "-v", "error", "-loop", "1", "-i", (fs::path(REELWRIGHT_FIXTURES_DIR) / "photos" / (photo + ".jpg")).string(),
       "-t", "4", "-r", "10", "-vf", "scale=640:-2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
       clip.string()},
      std::chrono::seconds(60));
  ASSERT_TRUE(made.succeeded()) << made.err;
}

TEST(LiteModels, ClipsAreDescribedByWhatTheDetectorFindsAndFoundByMeaning) {
  TempDir dir;
  const fs::path ws = dir / "ws";
  fs::create_directories(ws / "runtime" / "ffmpeg" / "bin");
  for (const char* tool : {"ffmpeg", "ffprobe"})
    fs::create_symlink(MediaWorkspace::system_tool(tool), ws / "runtime" / "ffmpeg" / "bin" / tool);
  write_file(ws / "runtime" / "lite" / "runtime.json",
             Json{{"node", MediaWorkspace::system_tool("node").string()},
                  {"program", (fs::path(REELWRIGHT_TEST_SOURCE_DIR) / "models" / "lite" / "server.js").string()}}
                 .dump());
  const fs::path footage = dir / "card";
  const std::pair<const char*, std::vector<std::string>> photos[] = {
      {"dog", {"dog"}}, {"person", {"person", "dog", "horse"}}, {"giraffe", {"giraffe", "zebra"}}};
  for (const auto& [photo, found] : photos) clip_of_photo(photo, footage / (std::string(photo) + ".mp4"));
  fs::copy_file(fs::path(REELWRIGHT_FIXTURES_DIR) / "video" / "iphone5-motion.mov", footage / "phone.mov");

  App app({.workspace = ws});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Json ai;
  while (std::chrono::steady_clock::now() < deadline && !(ai = app.get("/api/state").json()["ai"]).value("ready", false))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(ai["runtime"], "lite") << ai;

  auto started = app.post("/api/scan", {{"root", footage.string()}, {"limit", 10}});
  ASSERT_EQ(started.status, 200) << started.body;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  Json job;
  while (std::chrono::steady_clock::now() < deadline &&
         (job = app.get("/api/state").json()["job"]).value("state", "") != "complete")
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(job["state"], "complete") << job;
  EXPECT_EQ(job["errors"], 0) << job;

  Json clips = app.get("/api/clips").json()["clips"];
  ASSERT_EQ(clips.size(), 4u) << clips;
  for (const auto& [photo, found] : photos) {
    const Json* clip = nullptr;
    for (const auto& c : clips)
      if (c["filename"] == std::string(photo) + ".mp4") clip = &c;
    ASSERT_NE(clip, nullptr) << photo;
    for (const auto& subject : found) {
      EXPECT_NE((*clip)["description"].get<std::string>().find(subject), std::string::npos)
          << photo << " should name " << subject << ": " << (*clip)["description"];
      EXPECT_NE((*clip)["keywords"].dump().find("\"" + subject + "\""), std::string::npos) << photo << ": " << (*clip)["keywords"];
    }
  }

  // "puppy" and "animals" are in no description: only meaning can find the dog.
  for (const char* query : {"puppy", "animals"}) {
    SCOPED_TRACE(query);
    Json result = app.get(std::string("/api/clips?search_mode=broad&q=") + query).json();
    EXPECT_EQ(result["mode"], "semantic");
    std::vector<std::string> names;
    for (const auto& c : result["clips"]) names.push_back(c["filename"]);
    ASSERT_FALSE(names.empty()) << result;
    EXPECT_TRUE(std::find(names.begin(), names.end(), "dog.mp4") != names.end()) << result;
    // The lite encoder is coarse: a clip without animals may come along, but after them.
    auto phone = std::find(names.begin(), names.end(), "phone.mov");
    for (const char* animal : {"dog.mp4", "person.mp4", "giraffe.mp4"}) {
      auto at = std::find(names.begin(), names.end(), animal);
      if (phone != names.end()) {
        EXPECT_LT(at - names.begin(), phone - names.begin()) << animal << ": " << result;
      }
    }
  }
  EXPECT_EQ(app.quit(), 0);
}

}  // namespace
}  // namespace rwtest
