/*
 * Exercises the checks that say whether a linked folder or a clip's original can be reached, from
 * the sorting of error numbers up to a live share and a real card. The first tests need only
 * temporary folders; later ones write catalogue rows through add_clip, so that check_root and
 * check_source can be asked as the program asks them. The last two mount an sshfs share and an
 * ext4 image, and skip themselves where the machine cannot do that. The slots behind
 * free_check_slots outlive a single call, so the share test starts by asserting that both are free
 * and waits for their return after the thaw.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

#include "error_of.hpp"
#include "harness.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/storage/source_checks.hpp"
#include "storage_fixtures.hpp"

namespace reelwright {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace source_checks;

TEST(NetworkFailure, UnreachableAlwaysAndShareErrorsOnlyOnNetworkFileSystems) {
  for (int error : {ENETUNREACH, EHOSTUNREACH, ENETDOWN}) {
    EXPECT_TRUE(network_failure(error, false)) << error;
    EXPECT_TRUE(network_failure(error, true)) << error;
  }
  // These errors are ambiguous: EIO comes from a dying local disk as well as from a lost share.
  // The second argument, whether the path is on a network file system, decides, so each number is
  // tried with both values.
  for (int error : {EHOSTDOWN, ETIMEDOUT, ESTALE, ENOTCONN, ECONNREFUSED, ECONNRESET, EIO}) {
    EXPECT_FALSE(network_failure(error, false)) << error;  // a failing local disk is not a share
    EXPECT_TRUE(network_failure(error, true)) << error;
  }
  // Ordinary path errors stay ordinary even on a share; otherwise a deleted file on a healthy
  // share would be taken for a lost connection.
  for (int error : {ENOENT, EACCES, ENOTDIR, ELOOP}) EXPECT_FALSE(network_failure(error, true)) << error;
}

TEST(FolderStatus, AnswersInPlainWords) {
  rwtest::TempDir dir;
  fs::create_directories(dir / "Footage");
  rwtest::write_file(dir / "file.mp4", "x");
  // The last row goes through a regular file as if it were a folder, which the system reports as
  // ENOTDIR and not ENOENT. Both have to come out as not_found with the same message.
  struct Case {
    fs::path path;
    const char* status;
    const char* message;
  } cases[] = {
      {dir / "Footage", "available", "Folder is reachable. Individual clips may still have moved or changed."},
      {dir / "file.mp4", "not_folder", "This path is no longer a folder."},
      {dir / "gone", "not_found", "Folder not found. It may have moved, or its drive may be disconnected."},
      {dir / "file.mp4" / "below", "not_found", "Folder not found. It may have moved, or its drive may be disconnected."},
  };
  for (const auto& c : cases) {
    Json answer = check(c.path.string());
    EXPECT_EQ(answer["status"], c.status) << c.path;
    EXPECT_EQ(answer["message"], c.message) << c.path;
    EXPECT_TRUE(answer["checked_at"].is_number()) << c.path;
  }
  // A folder expected on a drive it is not on (the empty mount point of a pulled card).
  EXPECT_EQ(folder_status((dir / "Footage").string(), ExpectedVolume{"vol:0000-0000", ""})["status"], "offline");
}

TEST(SourceStatus, ClipOriginalAvailableChangedMissingOrOffline) {
  rwtest::TempDir dir;
  fs::path root = dir / "Card";
  rwtest::write_file(root / "clip.mp4", "frames");
  // The key is taken from the file as it stands, so the first check finds an unchanged original.
  // Each later block copies this clip and varies only the facts its own case needs.
  auto key = media::fingerprint(root / "clip.mp4").first;
  ClipFacts clip{(root / "clip.mp4").string(), root.string(), key, std::nullopt};
  EXPECT_EQ(source_status(clip), (Json{{"status", "available"}, {"message", "Original is available"}}));

  // The file is untouched here; a stored key that no longer matches it is enough to report a
  // change.
  ClipFacts stale = clip;
  stale.source_key = "0123456789abcdef01234567";
  EXPECT_EQ(source_status(stale)["status"], "changed");
  EXPECT_EQ(source_status(stale)["message"], "Source changed since analysis; rescan before using new previews");

  // The root still exists and only the file does not, which gives missing. In the next block the
  // root is absent too, and the answer becomes offline.
  ClipFacts moved = clip;
  moved.path = (root / "renamed.mp4").string();
  EXPECT_EQ(source_status(moved)["status"], "missing");
  EXPECT_EQ(source_status(moved)["message"], "The folder is reachable, but this file is missing");

  ClipFacts gone = clip;
  gone.path = (dir / "Other" / "clip.mp4").string();
  gone.root = (dir / "Other").string();
  EXPECT_EQ(source_status(gone),
            (Json{{"status", "offline"},
                  {"message", "Source folder is unavailable; reconnect the drive/share or check its path"}}));
}

// Rows of a clip registered as a scan would: for checks that go through the catalogue.
std::string add_clip(Catalogue& cat, const fs::path& file, const fs::path& root) {
  // Keeps ids distinct across calls in one process. The suffix starts at 10, so it keeps two
  // digits, and the ids one length, for the first 90 clips.
  static int counter = 0;
  std::string id = "c0ffee000000000000" + std::to_string(10 + counter++);
  auto [key, facts] = media::fingerprint(file);
  // The lock covers both the clip row and its storage registration, so another holder of the lock
  // does not find one without the other.
  std::lock_guard guard(cat.lock);
  auto db = cat.connect();
  // The source key is the file's real one, because the check compares the file with it; a made-up
  // key would read as changed. The fingerprint is just the id with an f added, which keeps it
  // unique.
  db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
         "status, updated, source_key) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, 'ready', 1, ?)",
         id, file.string(), root.string(), fs::relative(file, root).generic_string(), file.filename().string(),
         root.filename().string(), static_cast<std::int64_t>(facts.size), facts.modified_ns, id + "f", key);
  cat.register_storage_file(db, id, file.string(), root.string());
  return id;
}

TEST(SourceChecks, OnlyLinkedFoldersAndVisibleClipsAreChecked) {
  rwtest::TempDir dir;
  Catalogue cat(dir / "data");
  fs::path root = dir / "Footage";
  rwtest::write_file(root / "a.mp4", "frames");
  std::string id = add_clip(cat, root / "a.mp4", root);
  EXPECT_EQ(cat.check_root(root.string())["status"], "available");
  // The folder above the linked root is refused like an unrelated one, so a link does not extend
  // upwards. Empty text and a number get the same message as a wrong path.
  for (const Json& bad : {Json((dir / "elsewhere").string()), Json(dir.path().string()), Json(""), Json(3)})
    EXPECT_EQ(rwtest::error_of([&] { cat.check_root(bad); }), "Choose a linked source folder") << bad;
  EXPECT_EQ(cat.check_source(id)["status"], "available");
  // The answer about a clip carries no time, unlike the folder answers, which have a numeric
  // checked_at.
  EXPECT_FALSE(cat.check_source(id).contains("checked_at"));
  // The row and its file both remain; archiving alone makes the clip count as not found.
  cat.connect().run("UPDATE clips SET archived=1 WHERE id=?", id);
  EXPECT_EQ(rwtest::error_of([&] { cat.check_source(id); }), "Clip not found");
}

using storage_test::Mounted;
using storage_test::SftpServer;

// A share that stops answering mid-check: the caller gets "slow" after its limit, two such
// checks hold both slots, and a third is "busy" at once; the slots come back on thaw.
TEST(SourceChecksOnShares, FrozenShareAnswersSlowThenBusyAndADeadOneOffline) {
  if (!SftpServer::available()) GTEST_SKIP() << "sshfs, socat or the sftp server is not installed";
  rwtest::TempDir dir{"rw-share-check"};
  fs::path share = dir / "share";
  fs::create_directories(share / "Clips");
  // Held by pointer so that the server can be destroyed in the middle of the test while the mount
  // made from it is still in place.
  auto server = std::make_unique<SftpServer>();
  ASSERT_TRUE(server->ok());
  fs::path m = dir / "net";
  Mounted mounted = server->mount(share, m);
  if (!mounted.ok()) GTEST_SKIP() << "sshfs could not mount here (no FUSE?)";
  EXPECT_EQ(check((m / "Clips").string(), 5s)["status"], "available");

  // Every count below starts from two free slots, so a check left over from elsewhere has to stop
  // the test here.
  ASSERT_EQ(free_check_slots(), 2);
  server->freeze();
  // "Other" does not exist on the share, but a frozen server cannot say so, and the answer is slow
  // for both names. The 2 s ceiling leaves room for a loaded machine above the 300 ms limit and
  // still catches a call that waits for the server.
  for (const char* name : {"Clips", "Other"}) {
    auto started = std::chrono::steady_clock::now();
    Json answer = check((m / name).string(), 300ms);
    EXPECT_EQ(answer, (Json{{"status", "slow"}, {"message", SLOW_MESSAGE}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
  // The path is local and healthy, yet it is refused, since these checks draw on one set of slots.
  // Answering within 200 ms although the limit is 2 s shows that the call did not wait for a slot.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(check(dir.path().string(), 2s), (Json{{"status", "busy"}, {"message", BUSY_MESSAGE}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
  server->thaw();
  // A hung check gives its slot back only once its own call into the file system returns, which
  // needs the server to answer again.
  EXPECT_TRUE(storage_test::eventually([] { return free_check_slots() == 2; }, 30s));

  // The server gone for good: whether sshfs is left "not connected" or has unmounted, the
  // folder of a linked share is offline, not "not found".
  ExpectedVolume volume{"sshfs:127.0.0.1:" + share.string(), ""};
  // Shows that the expected identity matches while the server lives, so the offline answer below
  // can come only from losing it.
  EXPECT_EQ(check((m / "Clips").string(), 5s, volume)["status"], "available");
  server.reset();
  EXPECT_TRUE(storage_test::eventually(
      [&] { return check((m / "Clips").string(), 2s, volume)["status"] == "offline"; }, 10s))
      << check((m / "Clips").string(), 2s, volume).dump();
}

// A card scanned while mounted, then pulled: its mount point stays as an empty folder, which
// must not pass for the card.
TEST(SourceChecksOnDrives, UnmountedCardIsOfflineNotMissing) {
  rwtest::TempDir dir{"rw-card-check"};
  storage_test::Ext4Image image(dir.path(), "2a4c6e80-1b3d-4f57-9a0c-2e4f6a8c0e13", "CHECKCARD");
  if (!image.why_not().empty()) GTEST_SKIP() << image.why_not();
  fs::path m = dir / "card";
  Catalogue cat(dir / "data");
  std::string id;
  {
    // The mount lasts as long as this block. The catalogue sits beside the card and not on it, so
    // it is still usable after the card is gone.
    Mounted mounted({"mount", image.device(), m.string()}, m);
    if (!mounted.ok()) GTEST_SKIP() << "the kernel refused to mount ext4 here";
    rwtest::write_file(m / "DCIM" / "C0001.MP4", "frames");
    {
      std::lock_guard guard(cat.lock);
      cat.prepare_scan_source(m.string());
    }
    id = add_clip(cat, m / "DCIM" / "C0001.MP4", m);
    // Without a recorded identity nothing would tell the card from the empty folder left at its
    // mount point, and the offline answers below would prove nothing.
    ASSERT_FALSE(cat.connect().scalar("SELECT s.identity FROM storage_files f JOIN storage_sources s ON "
                                      "s.id=f.source_id WHERE f.clip_id=?", id).text().empty());
    EXPECT_EQ(cat.check_root(m.string())["status"], "available");
    EXPECT_EQ(cat.check_source(id)["status"], "available");
  }
  ASSERT_TRUE(fs::is_directory(m));  // the bare mount point
  EXPECT_EQ(cat.check_root(m.string())["status"], "offline");
  EXPECT_EQ(cat.check_source(id)["status"], "offline");
}

}  // namespace
}  // namespace reelwright
