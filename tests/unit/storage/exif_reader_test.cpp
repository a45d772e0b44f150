// The bounded ExifTool reader: the real exiftool on real and generated files, and stand-ins
// on PATH for the faults a real one shows only rarely (hanging, flooding, failing).
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "error_of.hpp"
#include "footage.hpp"
#include "reelwright/storage/exif_reader.hpp"
#include "scoped_env.hpp"

namespace reelwright {
namespace {

namespace fs = std::filesystem;
using rwtest::error_of;
using testing::MediaWorkspace;
using testing::TempFolder;
using testing::write_script;

class ExifReader : public ::testing::Test {
 protected:
  void SetUp() override { exif_reader::_clear_cache(); }
  // Puts a stand-in `exiftool` first on PATH; every run appends a line to runs().
  void stand_in(const std::string& body) {
    fs::create_directories(tools_.path());
    write_script(tools_.path() / "exiftool",
                 "#!/bin/sh\necho run >> '" + (tools_.path() / "runs").string() + "'\n" + body + "\n");
    path_.emplace("PATH", rwtest::path_with(tools_.path().string()));
  }
  // A stand-in that logs its runs and hands over to the real exiftool.
  void counting_real() { stand_in("exec /usr/bin/exiftool \"$@\""); }
  int runs() {
    std::ifstream in(tools_.path() / "runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  MediaWorkspace ws_;
  TempFolder tools_;
  std::optional<rwtest::ScopedEnv> path_;
};

TEST_F(ExifReader, CommandAsksForTheNamedTagsOfOneAbsolutePath) {
  auto args = exif_reader::command("/usr/bin/exiftool", "-rf.jpg");
  ASSERT_GT(args.size(), 16u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 12),
            (std::vector<std::string>{"/usr/bin/exiftool", "-config", "", "-json", "-G1:4", "-a", "-s", "-fast1",
                                      "-charset", "filename=UTF8", "-api", "LargeFileSupport=1"}));
  EXPECT_EQ(args[12], "-Make");
  EXPECT_EQ(args[args.size() - 2], "--");
  EXPECT_EQ(args.back(), (fs::current_path() / "-rf.jpg").string());  // never an option
  EXPECT_EQ(std::count(args.begin(), args.end(), "-Orientation#"), 1);
}

TEST_F(ExifReader, OneRunPerFileVersionAndWarningsAreNeverCached) {
  counting_real();
  TempFolder folder;
  fs::path photo = folder.path() / "nikon.jpg";
  fs::copy_file(testing::camera_sample("nikon-d2h.jpg"), photo);

  auto first = exif_reader::read(photo);
  ASSERT_EQ(first.state, "read") << first.warning;
  EXPECT_EQ(first.tags["IFD0:Model"], "NIKON D2H");
  EXPECT_EQ(first.tags["ExifIFD:FNumber"], 4.5);
  auto second = exif_reader::read(photo);
  EXPECT_EQ(second.tags, first.tags);
  EXPECT_EQ(runs(), 1);

  // A new version of the file is read again.
  std::ofstream(photo, std::ios::app) << "trailing";
  EXPECT_EQ(exif_reader::read(photo).state, "read");
  EXPECT_EQ(runs(), 2);

  // A corrupt EXIF block: the tags are used, the state is "error", nothing is cached.
  auto corrupt = exif_reader::read(testing::camera_sample("corrupt-exif-loop.jpg"));
  EXPECT_EQ(corrupt.state, "error");
  EXPECT_NE(corrupt.warning.find("Suspicious IFD0 offset"), std::string::npos) << corrupt.warning;
  EXPECT_EQ(corrupt.tags["ExifIFD:ExifImageWidth"], 699);
  exif_reader::read(testing::camera_sample("corrupt-exif-loop.jpg"));
  EXPECT_EQ(runs(), 4);
}

TEST_F(ExifReader, FaultsBecomeTheWarningAndTheState) {
  TempFolder folder;
  fs::path photo = folder.path() / "photo.jpg";
  fs::copy_file(testing::camera_sample("nikon-d2h.jpg"), photo);
  struct Case {
    const char* what;
    std::string script;
    std::string warning;
    const char* state;
  };
  const Case cases[] = {
      {"a non-zero exit", "exit 1", exif_reader::NOT_READ, "error"},
      {"output over the size limit", "head -c 300000 /dev/zero | tr '\\0' ' '", exif_reader::TOO_LARGE, "error"},
      {"not one object in a list", "echo '[{\"a\":1},{\"b\":2}]'", exif_reader::UNEXPECTED, "error"},
      {"not JSON", "echo 'Error: File not found'", exif_reader::UNEXPECTED, "error"},
      {"the file changes while it is read",
       "for last; do :; done\necho x >> \"$last\"\necho '[{\"IFD0:Model\":\"X\"}]'", exif_reader::SOURCE_CHANGED,
       "error"},
      {"an Error value", "echo '[{\"ExifTool:Error\":\"File format error\",\"IFD0:Model\":\"X\"}]'",
       "File format error", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    exif_reader::_clear_cache();
    stand_in(c.script);
    auto r = exif_reader::read(photo);
    EXPECT_EQ(r.warning, c.warning);
    EXPECT_EQ(r.state, c.state);
    if (c.warning != "File format error") {
      EXPECT_TRUE(r.tags.empty());
    }
    EXPECT_EQ(exif_reader::_cache_size(), 0u);
  }
}

TEST_F(ExifReader, AHangingExifToolIsKilledWithinTheBudget) {
  TempFolder folder;
  fs::path photo = folder.path() / "photo.jpg";
  fs::copy_file(testing::camera_sample("nikon-d2h.jpg"), photo);
  fs::path child = tools_.path() / "child.pid";
  // The stand-in starts a child of its own and never answers.
  stand_in("sleep 60 & echo $! > '" + child.string() + "'\nwait");

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { exif_reader::run_reader(*exif_reader::executable(), photo, exif_reader::Seconds(0.5)); }),
            exif_reader::TOO_LONG);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  std::string pid;
  std::ifstream(child) >> pid;
  ASSERT_FALSE(pid.empty());
  // Gone, or a zombie waiting for a parent that does not reap (PID 1 in a container).
  auto ended = [&] {
    std::string stat;
    std::getline(std::ifstream("/proc/" + pid + "/stat"), stat);
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  };
  // The kill signal may still be on its way to the reparented child.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ended()) << "the stand-in's child outlived the time-out";

  // A read within a shorter budget answers "deferred" when the budget runs out.
  started = std::chrono::steady_clock::now();
  // The kill and the budget end together: either answer is a bounded one.
  auto r = exif_reader::read(photo, exif_reader::Seconds(0.3));
  EXPECT_TRUE((r.state == "deferred" && r.warning == exif_reader::TAKING_LONGER) ||
              (r.state == "error" && r.warning == exif_reader::TOO_LONG))
      << r.state << ": " << r.warning;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(ExifReader, BusySlotsAndAMissingExifTool) {
  TempFolder folder;
  fs::path photo = folder.path() / "photo.jpg";
  fs::copy_file(testing::camera_sample("nikon-d2h.jpg"), photo);
  ASSERT_TRUE(exif_reader::_take_slot());
  ASSERT_TRUE(exif_reader::_take_slot());
  auto started = std::chrono::steady_clock::now();
  auto at_once = exif_reader::read(photo);
  EXPECT_EQ(at_once.state, "deferred");
  EXPECT_EQ(at_once.warning, exif_reader::BUSY);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  auto waited = exif_reader::read(photo, exif_reader::Seconds(0.3), true);
  EXPECT_EQ(waited.state, "deferred");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(290));
  // A slot given back while a caller waits is taken by it.
  std::thread giver([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    exif_reader::_release_slot();
  });
  EXPECT_EQ(exif_reader::read(photo, exif_reader::Seconds(8), true).state, "read");
  giver.join();
  exif_reader::_release_slot();

  rwtest::ScopedEnv no_path("PATH", std::string("/nonexistent"));
  auto missing = exif_reader::read(photo);
  EXPECT_EQ(missing.state, "unavailable");
  EXPECT_EQ(missing.warning, exif_reader::UNAVAILABLE);
}

TEST_F(ExifReader, TheCacheKeepsTheMostRecent512Results) {
  stand_in("echo '[{\"IFD0:Model\":\"Stand-in\"}]'");
  TempFolder folder;
  std::vector<fs::path> files;
  for (int i = 0; i <= 512; ++i) {
    files.push_back(folder.path() / ("p" + std::to_string(i) + ".jpg"));
    std::ofstream(files.back()) << i;
  }
  for (std::size_t i = 0; i < 512; ++i) ASSERT_EQ(exif_reader::read(files[i]).state, "read");
  EXPECT_EQ(exif_reader::read(files[0]).state, "read");  // files[0] becomes the most recent
  ASSERT_EQ(runs(), 512);
  exif_reader::read(files[512]);  // drops files[1], the least recently used
  EXPECT_EQ(exif_reader::_cache_size(), 512u);
  exif_reader::read(files[0]);
  EXPECT_EQ(runs(), 513);
  exif_reader::read(files[1]);
  EXPECT_EQ(runs(), 514);
}

}  // namespace
}  // namespace reelwright
