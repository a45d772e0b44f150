// Preview stores: choosing and accepting a location, the marker that ties it to one library,
// where new previews go when locations are full or gone, and which files count as previews.

#include "reelwright/storage/preview_storage.hpp"

#include <gtest/gtest.h>

#include <set>

#include "error_of.hpp"
#include "harness.hpp"
#include "reelwright/catalog.hpp"

namespace reelwright {
namespace {

namespace fs = std::filesystem;
using rwtest::error_of;
using rwtest::read_file;
using rwtest::TempDir;
using rwtest::write_file;

// A decimal gigabyte, so the tests for the room limit can stand one byte short of it (GB - 1) or
// exactly on it.
constexpr std::int64_t GB = 1'000'000'000;
// 32 lowercase hex digits, the suffix shape a preview name may carry. The same length in capitals
// is refused below.
const std::string LUT(32, 'c');

// The name has to match from first to last character: "xpreview.mp4" fails at the front and
// "preview.mp4.part" at the end, though both contain a valid name. Ten digits after
// "preview-moment-" still pass.
TEST(PreviewName, OnlyPreviewNamesMatchWhole) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"preview.mp4", true},
      {"preview-moment-7.mp4", true},
      {"preview-" + LUT + ".mp4", true},
      {"preview-moment-1234567890-" + LUT + ".mp4", true},
      {"preview-moment-12345678901.mp4", false},  // 11 digits
      {"preview-" + std::string(32, 'C') + ".mp4", false},
      {"preview.mov", false},
      {"preview-moment-.mp4", false},
      {"xpreview.mp4", false},
      {"preview.mp4.part", false},
      {"preview-moment-\xd9\xa3.mp4", false},  // an Arabic-Indic digit is not a digit here
  };
  for (const auto& c : cases) EXPECT_EQ(preview_storage::is_preview_name(c.name), c.valid) << c.name;
}

// Each test gets a fresh catalogue under dir_/data, with its free space probe replaced by one that
// reads free_. Tests simulate a full drive by setting an entry in free_, and an unplugged one by
// renaming its folder. catalogue_ is declared after dir_, so it is destroyed first, while the
// folder object it was built on still exists.
class PreviewStores : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue_ = std::make_unique<Catalogue>(dir_ / "data");
    // Every file system has room unless a test says otherwise.
    catalogue_->preview_space = [this](const fs::path& p) -> std::optional<platform::FileSystemSpace> {
      // The error_code overload keeps the probe from throwing. A path that does not exist gives
      // nullopt, which is how a disconnected drive looks to the catalogue.
      std::error_code ec;
      if (!fs::exists(p, ec)) return std::nullopt;
      // An entry covers everything below its path, because this compares plain string prefixes.
      // Keys must therefore be spelled like the paths the catalogue asks about, which is why tests
      // build them from fs::canonical. The map is sorted, so an entry for a parent folder is met
      // before one for its child and wins.
      for (const auto& [prefix, free] : free_)
        if (p.string().rfind(prefix.string(), 0) == 0) return platform::FileSystemSpace{10 * GB, free};
      return platform::FileSystemSpace{10 * GB, 5 * GB};
    };
  }
  // Makes missing parents too, so "F/reelwright previews" takes one call. The path returned is not
  // canonical, so tests resolve it before comparing it with what the catalogue reports.
  fs::path folder(const std::string& name) {
    fs::path p = dir_ / name;
    fs::create_directories(p);
    return p;
  }
  // The fingerprint is all preview_file needs from a clip here: it becomes the folder name below
  // the chosen root.
  Json clip(const std::string& fingerprint = "abc123") { return Json{{"fingerprint", fingerprint}}; }

  rwtest::TempDir dir_;
  std::unique_ptr<Catalogue> catalogue_;
  std::map<fs::path, std::int64_t> free_;
};

TEST_F(PreviewStores, ChosenFolderGetsItsOwnPreviewsFolderUnlessItIsOne) {
  fs::path drive = folder("E");
  Json added = catalogue_->add_preview_store(drive.string());
  // The reported path is the resolved one, so the expected value has to go through canonical as
  // well.
  EXPECT_EQ(added["path"], (fs::canonical(drive) / "ReelWright Previews").string());
  EXPECT_EQ(added["name"], "E");
  EXPECT_EQ(added["id"].get<std::string>().size(), 32u);
  Json marker = Json::parse(read_file(drive / "ReelWright Previews" / preview_storage::MARKER));
  // Comparing the whole object also catches extra keys in the marker.
  EXPECT_EQ(marker, Json({{"library_id", catalogue_->_library_id()}}));
  // Only the marker: the write test leaves nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(drive / "ReelWright Previews"), fs::directory_iterator()), 1);

  // Lower case on purpose: the folder counts as a previews folder whatever its capitals, so no
  // second one is made inside it.
  fs::path named = folder("F/reelwright previews");
  Json as_is = catalogue_->add_preview_store(named.string());
  EXPECT_EQ(as_is["path"], fs::canonical(named).string());
  EXPECT_FALSE(fs::exists(named / "ReelWright Previews"));

  auto roots = catalogue_->preview_roots();
  // The workspace cache plus the two added locations, with the workspace first.
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0], fs::canonical(dir_ / "data" / "cache"));
}

TEST_F(PreviewStores, RefusesBadChoicesAndWritesNothingIntoForeignFolders) {
  fs::path other = folder("other/ReelWright Previews");
  // A well-formed marker, but with an id that is not this catalogue's.
  write_file(other / preview_storage::MARKER, R"({"library_id":"0123456789abcdef0123456789abcdef"})");
  fs::path broken = folder("broken/ReelWright Previews");
  // Valid JSON that is not an object, so it is reported as an invalid location and not as another
  // library's.
  write_file(broken / preview_storage::MARKER, "[1,2]");
  fs::path busy = folder("busy/ReelWright Previews");
  write_file(busy / "holiday.mp4", "x");
  write_file(dir_ / "plain.txt", "x");
  write_file(dir_ / "blocked" / "ReelWright Previews", "a file where the folder would go");

  // The choice is Json rather than a string so that null can be passed too.
  struct Case {
    Json selected;
    std::string message;
  };
  // The first four choices fail on the value alone, the next three because no such directory
  // exists, and the last four because of what already sits at "ReelWright Previews". The string
  // with a zero byte needs its explicit length of 6, or it would end at "/tmp".
  const Case cases[] = {
      {"", "Choose a folder for preview storage"},
      {nullptr, "Choose a folder for preview storage"},
      {std::string("/tmp\0x", 6), "Choose a folder for preview storage"},
      {std::string(32768, 'a'), "Choose a folder for preview storage"},
      {"relative/folder", "Choose an existing folder or drive"},
      {(dir_ / "missing").string(), "Choose an existing folder or drive"},
      {(dir_ / "plain.txt").string(), "Choose an existing folder or drive"},
      {(dir_ / "other").string(), "This preview folder belongs to another ReelWright library"},
      {(dir_ / "broken").string(), "This is not a valid ReelWright preview location"},
      {(dir_ / "busy").string(), "The ReelWright Previews folder already exists and is not empty"},
      {(dir_ / "blocked").string(), "ReelWright cannot use this preview location"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { catalogue_->add_preview_store(c.selected); }), c.message) << c.selected.dump();
  }
  // A marker left behind by the refusal would make this folder look like the library's own on a
  // later try.
  EXPECT_FALSE(fs::exists(busy / preview_storage::MARKER));
  EXPECT_EQ(std::distance(fs::directory_iterator(busy), fs::directory_iterator()), 1);
  // Just the workspace: none of the refused choices was recorded.
  EXPECT_EQ(catalogue_->preview_roots().size(), 1u);
}

TEST_F(PreviewStores, TheWorkspaceRootCannotBeAddedAgain) {
  TempDir other;
  fs::path cache_named = other / "ReelWright Previews";
  // Has to come before the link, since canonical throws for a path that does not exist and the
  // cache folder appears with the catalogue.
  auto catalogue = std::make_unique<Catalogue>(other / "ws" / "data");
  // The workspace cache reached through a link named like a location folder.
  fs::create_symlink(fs::canonical(other / "ws" / "data" / "cache"), cache_named);
  // The link's name makes it count as the location itself, so no subfolder is added, and its
  // resolved target is the workspace cache.
  EXPECT_EQ(error_of([&] { catalogue->add_preview_store(cache_named.string()); }),
            "This is already the workspace preview location");
}

TEST_F(PreviewStores, OwnMarkerIsAcceptedAgainKeepingItsFirstTimeAndBecomingActive) {
  fs::path a = folder("A"), b = folder("B");
  Json first = catalogue_->add_preview_store(a.string());
  // Read before the second add, to compare with the value after it.
  double created = catalogue_->connect().scalar("SELECT created FROM preview_stores WHERE id=?",
                                                first["id"].get<std::string>()).real();
  // Makes B the active location, so adding A again has to switch back for the check on the setting
  // to hold.
  catalogue_->add_preview_store(b.string());
  Json again = catalogue_->add_preview_store(a.string());
  EXPECT_EQ(again["id"], first["id"]);
  auto db = catalogue_->connect();
  EXPECT_EQ(db.scalar("SELECT created FROM preview_stores WHERE id=?", first["id"].get<std::string>()).real(),
            created);
  EXPECT_EQ(db.scalar("SELECT value FROM settings WHERE key='preview_store_active'").text(), first["id"]);
  // A and B only: adding A again reused its row.
  EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM preview_stores").integer(), 2);
}

TEST_F(PreviewStores, NewPreviewsGoToAConnectedAddedLocationWithRoomElseTheWorkspace) {
  fs::path a = folder("A"), b = folder("B");
  catalogue_->add_preview_store(b.string());
  catalogue_->add_preview_store(a.string());  // active
  // The store paths are resolved now because canonical would throw for A once its folder has been
  // renamed.
  fs::path store_a = fs::canonical(a) / "ReelWright Previews";
  fs::path store_b = fs::canonical(b) / "ReelWright Previews";
  fs::path workspace = fs::canonical(dir_ / "data" / "cache");

  EXPECT_EQ(catalogue_->_preview_write_root(), store_a);
  // The active drive goes away: its folder is gone with it and is not made again.
  fs::rename(a, dir_ / "A-unplugged");
  // Another added location is tried before the workspace.
  EXPECT_EQ(catalogue_->_preview_write_root(), store_b);
  EXPECT_FALSE(fs::exists(store_a));
  // One byte short of the minimum, so B is passed over although it is connected.
  free_[store_b] = GB - 1;
  EXPECT_EQ(catalogue_->_preview_write_root(), workspace);
  // The workspace is held to the same minimum. With nothing left to fall back on, the call fails
  // instead of returning a path.
  free_[workspace] = GB - 1;
  EXPECT_EQ(error_of([&] { catalogue_->_preview_write_root(); }), preview_storage::NO_PREVIEW_ROOM);
  free_[workspace] = GB;  // exactly 1 GB is enough
  // A is still gone and B still one byte short, so the workspace is the only root that qualifies.
  EXPECT_EQ(catalogue_->preview_file(clip(), "preview.mp4", true), workspace / "abc123" / "preview.mp4");
}

TEST_F(PreviewStores, PreviewsAreFoundInAnyStoreAndMissingOnesPointAtTheWorkspace) {
  fs::path a = folder("A");
  catalogue_->add_preview_store(a.string());
  fs::path store = fs::canonical(a) / "ReelWright Previews";
  // Nothing is ever written here. It is the path a lookup returns when no store holds the file.
  fs::path workspace_copy = fs::canonical(dir_ / "data" / "cache") / "abc123" / "preview.mp4";

  // Passing true asks for a place to write, so the active store is returned before the file
  // exists. The later calls without it look for an existing file.
  fs::path target = catalogue_->preview_file(clip(), "preview.mp4", true);
  EXPECT_EQ(target, store / "abc123" / "preview.mp4");
  write_file(target, "mp4");
  EXPECT_EQ(catalogue_->preview_file(clip(), "preview.mp4"), target);
  fs::rename(a, dir_ / "A-unplugged");
  EXPECT_EQ(catalogue_->preview_file(clip(), "preview.mp4"), workspace_copy);

  // Capitals, a path step, an empty string, a number and no fingerprint at all. The value becomes
  // a folder name, so something like "../x" would lead out of the root.
  for (const Json& bad : {Json{{"fingerprint", "ABC"}}, Json{{"fingerprint", "../x"}}, Json{{"fingerprint", ""}},
                          Json{{"fingerprint", 12}}, Json::object()})
    EXPECT_EQ(error_of([&] { catalogue_->preview_file(bad, "preview.mp4"); }), "Invalid preview path");
  EXPECT_EQ(error_of([&] { catalogue_->preview_file(clip(), "../preview.mp4"); }), "Invalid preview path");
}

TEST_F(PreviewStores, IterationReportsOnlyRealPreviewFilesInsideTheirRoot) {
  fs::path cache = dir_ / "data" / "cache";
  // A separate folder, so that links into it really leave the preview root.
  TempDir outside;
  write_file(outside / "preview.mp4", "secret");
  fs::create_directories(outside / "folder");
  write_file(outside / "folder" / "preview.mp4", "secret");
  write_file(cache / "aa" / "preview.mp4", "1");
  write_file(cache / "aa" / ("preview-" + LUT + ".mp4"), "2");
  write_file(cache / "aa" / "preview.mov", "3");
  write_file(cache / "aa" / "frame-0.jpg", "4");
  // Right prefix and extension, but "old" is neither a moment number nor 32 hex digits.
  write_file(cache / "aa" / "preview-old.mp4", "5");
  fs::create_directories(cache / "bb");
  fs::create_symlink(outside / "preview.mp4", cache / "bb" / "preview.mp4");
  fs::create_symlink(outside / "folder", cache / "cc");

  std::set<std::string> found;
  // Collected in a set, so the check does not depend on the order in which the directory is read.
  for (const auto& [root, file] : catalogue_->iter_preview_files())
    found.insert(file.parent_path().filename().string() + "/" + file.filename().string());
  EXPECT_EQ(found, (std::set<std::string>{"aa/preview.mp4", "aa/preview-" + LUT + ".mp4"}));
  // "bb" holds only a link to a file outside, which is not reported even when its folder is asked
  // for by name.
  EXPECT_EQ(catalogue_->iter_preview_files("bb").size(), 0u);
  EXPECT_EQ(catalogue_->iter_preview_files("aa").size(), 2u);
}

TEST_F(PreviewStores, StatisticsListTheWorkspaceLastAndAtMostOneActive) {
  fs::path a = folder("A"), b = folder("B");
  Json store_b = catalogue_->add_preview_store(b.string());
  // Added last, so A is the active location.
  Json store_a = catalogue_->add_preview_store(a.string());
  std::string workspace_key = preview_storage::root_key(fs::canonical(dir_ / "data" / "cache"));
  // Usage is passed in, keyed by root_key. Only the workspace has an entry, so the other stores
  // report 0 bytes.
  Json stats = catalogue_->preview_store_stats(Json{{workspace_key, {{"bytes", 7}, {"count", 1}}}});
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0]["id"], store_a["id"]);
  EXPECT_EQ(stats[1]["id"], store_b["id"]);
  EXPECT_EQ(stats[2]["id"], "workspace");
  EXPECT_EQ(stats[2]["name"], "Catalogue drive");
  EXPECT_EQ(stats[2]["bytes"], 7);
  EXPECT_EQ(stats[0]["bytes"], 0);
  EXPECT_EQ(stats[0]["active"], true);
  EXPECT_EQ(stats[1]["active"], false);
  EXPECT_EQ(stats[2]["active"], false);

  fs::rename(a, dir_ / "A-unplugged");
  free_[fs::canonical(b)] = 10;
  // Matches by prefix, so it also covers data/cache. Ten bytes is far below the 1 GB minimum.
  free_[fs::canonical(dir_ / "data")] = 10;
  stats = catalogue_->preview_store_stats();
  EXPECT_EQ(stats[0]["connected"], false);
  // The probe has no answer for a missing folder, so the figures are null rather than 0, which
  // would read as a full drive.
  EXPECT_TRUE(stats[0]["total"].is_null());
  EXPECT_TRUE(stats[0]["free"].is_null());
  // A is gone and the other two are full, so no store could take a new preview and none is marked
  // active.
  for (const auto& record : stats) EXPECT_EQ(record["active"], false) << record.dump();
}

}  // namespace
}  // namespace reelwright
