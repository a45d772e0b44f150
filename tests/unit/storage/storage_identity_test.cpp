// Identity probes: the bound on probe threads, the error kinds, and real drives and shares
// mounted for the test (loop ext4, FUSE exFAT, sshfs over loopback) where the test runs as
// root and the kernel allows.
#include "reelwright/storage/storage_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "reelwright/base/errors.hpp"
#include "storage_fixtures.hpp"

using namespace reelwright;
using namespace reelwright::storage_identity;
using namespace storage_test;
using namespace std::chrono_literals;

namespace {

// A probe that blocks until released, like a share the kernel is waiting on.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  // Raised by each probe before it takes the mutex and read by the test without it, hence atomic.
  std::atomic<int> entered{0};

  // The flag is set under the mutex, so a probe that has just found it false cannot miss the
  // wake-up before it starts to wait. More than one probe may be waiting, so all are notified.
  void open() {
    std::lock_guard guard(mutex);
    opened = true;
    opened_cv.notify_all();
  }
};

// The lambda owns a share of the gate because bounded_probe returns at its limit while the probe
// thread is still blocked; the gate must outlive that thread, not just the call.
Prober hanging_probe(std::shared_ptr<Gate> gate) {
  return [gate](const fs::path& path) {
    ++gate->entered;
    std::unique_lock guard(gate->mutex);
    gate->opened_cv.wait(guard, [&] { return gate->opened; });
    // The result is marked "late:" with its path, so it could be told from "vol:now" if it ever
    // reached a later caller.
    StorageProbe late;
    late.identity = "late:" + path.string();
    return late;
  };
}

// Returns the kind of the OsError that the call throws and copies its text out before the
// exception is gone. Other exceptions pass through and fail the test. When nothing is thrown, the
// failure is recorded and Other returned, so the caller's own comparison still runs.
OsError::Kind kind_of(const std::function<void()>& call, std::string* message = nullptr) {
  try {
    call();
  } catch (const OsError& e) {
    if (message) *message = e.what();
    return e.kind;
  }
  ADD_FAILURE() << "expected an OsError";
  return OsError::Kind::Other;
}

TEST(BoundedIdentify, HungProbesHoldAtMostTwoSlotsAndLateResultsAreDropped) {
  // The slot counts belong to the process, not to this test, so both must be free before the
  // counting starts.
  ASSERT_EQ(free_probe_slots(), 2);
  auto gate = std::make_shared<Gate>();
  std::string message;
  EXPECT_EQ(kind_of([&] { bounded_probe(hanging_probe(gate), "/a", 50ms); }, &message),
            OsError::Kind::TimedOut);
  EXPECT_EQ(message, "Source is taking longer to respond");
  EXPECT_EQ(free_probe_slots(), 1);  // the hung thread keeps its slot, not the caller
  EXPECT_EQ(kind_of([&] { bounded_probe(hanging_probe(gate), "/b", 50ms); }, &message),
            OsError::Kind::TimedOut);
  EXPECT_EQ(free_probe_slots(), 0);

  // The limit of 10 s is never used up: with no slot left the call is refused at once. The kind is
  // TimedOut here as well, so only the message tells a busy refusal from a slow source.
  EXPECT_EQ(kind_of([&] { bounded_probe(hanging_probe(gate), "/c", 10s); }, &message),
            OsError::Kind::TimedOut);
  EXPECT_EQ(message, "Connection checks are busy");
  EXPECT_EQ(gate->entered.load(), 2);  // refused without starting a third thread

  // Opening the gate lets both late probes finish. Their slots return when the threads end, a
  // moment later, so the count is polled and not read once.
  gate->open();
  ASSERT_TRUE(eventually([] { return free_probe_slots() == 2; }));
  auto quick = [](const fs::path&) {
    StorageProbe p;
    p.identity = "vol:now";
    return p;
  };
  EXPECT_EQ(bounded_probe(quick, "/d").identity, "vol:now");
  EXPECT_EQ(free_probe_slots(), 2);
}

TEST(BoundedIdentify, ProbeErrorsArriveUnchangedAndFreeTheSlot) {
  // Thrown on the probe's thread, the error has to be carried to the caller with its kind and text
  // intact; the kind decides which status a source gets.
  auto refused = [](const fs::path&) -> StorageProbe {
    throw OsError(OsError::Kind::PermissionDenied, "Permission denied");
  };
  std::string message;
  EXPECT_EQ(kind_of([&] { bounded_probe(refused, "/x"); }, &message),
            OsError::Kind::PermissionDenied);
  EXPECT_EQ(message, "Permission denied");
  ASSERT_TRUE(eventually([] { return free_probe_slots() == 2; }));

  TempDir dir;
  fs::path missing = dir.path() / "gone";
  EXPECT_EQ(kind_of([&] { bounded_identify(missing); }, &message), OsError::Kind::NotFound);
  EXPECT_EQ(message, missing.string());
  ASSERT_TRUE(eventually([] { return free_probe_slots() == 2; }));
}

TEST(Identify, BadPathsGiveTheNotFoundKindWithTheAbsolutePath) {
  TempDir dir;
  write_file(dir.path() / "clip.mov", "x");
  // The rows are relative names, so the whole process moves into the temporary folder. The checks
  // in between are EXPECT and not ASSERT, so a mismatch does not skip the last line, which moves
  // back before the folder is removed.
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  // The given path is a std::string because the last row has a NUL inside: its three bytes would
  // shrink to "a" as a C string and would then test an ordinary missing name.
  struct Case {
    std::string given;
    std::string message;
  };
  const Case cases[] = {
      {"missing", (dir.path() / "missing").string()},
      {"clip.mov", (dir.path() / "clip.mov").string()},
      {"clip.mov/inner", (dir.path() / "clip.mov/inner").string()},
      {std::string("a\0b", 3), "a"},  // the message stops at the NUL; the probe does not
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(kind_of([&] { identify(c.given); }, &message), OsError::Kind::NotFound);
    EXPECT_EQ(message, c.message);
  }
  // Quotes, a dollar sign, a backslash, spaces and an accented letter must all reach the file
  // system unchanged; a helper that passed the path through a shell would stumble here.
  fs::create_directories(dir.path() / "odd name ' \" $ \\ é");
  EXPECT_NO_THROW(identify(dir.path() / "odd name ' \" $ \\ é"));
  fs::current_path(cwd);
}

TEST(Identify, UnreadableFolderIsPermissionDenied) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to probe as another user";
  TempDir dir;
  fs::path locked = dir.path() / "locked";
  fs::create_directories(locked / "inner");
  // Others may enter the outer folder, so the refusal can come only from "locked", which is open
  // to its owner alone.
  chmod(dir.path().c_str(), 0755);
  chmod(locked.c_str(), 0700);
  // Root reads folders whatever their mode, so the probe runs in a child that gives up root while
  // the test keeps it. The child leaves through _exit, which runs no destructors; a normal return
  // would remove the folder the parent still uses.
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once setuid has dropped root, the process no longer has the right to
    // change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    try {
      identify(locked / "inner");
    } catch (const OsError& e) {
      _exit(e.kind == OsError::Kind::PermissionDenied ? 0 : 1);
    }
    _exit(2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code to compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: other kind, 2: no error, 3: could not drop root";
}

// Real mounts. Each says why when it cannot run here and cleans up on every path.
class RealMount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "mount tests need root";
  }
  // A fixture member outlives the mounts made in a test's body, so they are gone before this
  // folder is removed.
  TempDir dir{"rw-mounts"};
};

TEST_F(RealMount, Ext4DriveKeepsItsIdentityAtAnotherMountPoint) {
  Ext4Image drive(dir.path(), "3f1c7a52-9d0e-4b8a-a6f1-0c2d4e6f8a10", "REELCARD");
  if (!drive.why_not().empty()) GTEST_SKIP() << drive.why_not();
  // The space in the first name is deliberate. Linux writes it as an octal escape in its mount
  // table, so the mount comes out right only if that is decoded.
  fs::path a = dir.path() / "mnt a", b = dir.path() / "b";
  std::string first_mount;
  {
    Mounted mounted({"mount", drive.device(), a.string()}, a);
    if (!mounted.ok()) GTEST_SKIP() << "the kernel refused to mount ext4 here";
    fs::create_directories(a / "DCIM");
    // Probing a subfolder must lead up to the mount point, which is reported with a slash at its
    // end.
    StorageProbe probe = identify(a / "DCIM");
    EXPECT_EQ(probe.identity, "vol:3f1c7a52-9d0e-4b8a-a6f1-0c2d4e6f8a10");
    EXPECT_EQ(probe.mount, a.string() + "/");
    EXPECT_EQ(probe.name, "REELCARD");
    EXPECT_EQ(probe.kind, "drive");
    EXPECT_EQ(probe.filesystem, "ext4");
    EXPECT_EQ(probe.device_type, "Local drive");
    ASSERT_TRUE(probe.capacity && probe.free);
    // The image holds 33,554,432 bytes, of which ext4 keeps a part for its own tables, so the
    // capacity is only required to be above 20,000,000. Free space must be below the capacity.
    EXPECT_GT(*probe.capacity, 20'000'000);
    EXPECT_LT(*probe.free, *probe.capacity);
    auto listed = mounts();
    EXPECT_NE(std::find(listed.begin(), listed.end(), a.string() + "/"), listed.end());
  }
  // The same image, now at the second folder. The first mount ended with its block, so its path
  // must have left the list while the identity stays.
  Mounted mounted({"mount", drive.device(), b.string()}, b);
  ASSERT_TRUE(mounted.ok());
  StorageProbe probe = identify(b / "DCIM");
  EXPECT_EQ(probe.identity, "vol:3f1c7a52-9d0e-4b8a-a6f1-0c2d4e6f8a10");
  EXPECT_EQ(probe.mount, b.string() + "/");
  auto listed = mounts();
  EXPECT_EQ(std::find(listed.begin(), listed.end(), a.string() + "/"), listed.end());

  EXPECT_EQ(probe.mount_root, "/");
  EXPECT_EQ(probe.tiebreak, "size=33554432");  // the loop device of the 32 MiB image

  // A bind mount of a subfolder: the mount id names the bind, the device names the drive,
  // and the mount's root field says which folder of the drive the bind shows.
  fs::path c = dir.path() / "c";
  Mounted bind({"mount", "--bind", (b / "DCIM").string(), c.string()}, c);
  ASSERT_TRUE(bind.ok());
  fs::create_directories(c / "100");
  StorageProbe bound = identify(c / "100");
  EXPECT_EQ(bound.identity, probe.identity);
  EXPECT_EQ(bound.mount, c.string() + "/");
  EXPECT_EQ(bound.mount_root, "/DCIM");
  EXPECT_EQ(bound.resolved, (c / "100").string());
  listed = mounts();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), c.string() + "/"), 0);  // the whole drive is
  EXPECT_EQ(std::count(listed.begin(), listed.end(), b.string() + "/"), 1);
  // Seen only through the bind, the drive is still found there.
  mounted.unmount();
  // Each list is a snapshot and has to be fetched again after the unmount. The bind, counted 0
  // times while the whole drive was mounted, now stands for it.
  listed = mounts();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), c.string() + "/"), 1);
}

TEST_F(RealMount, FuseExfatGivesItsUuidAndRealType) {
  if (!have_program("mkfs.exfat") || !have_program("mount.exfat-fuse"))
    GTEST_SKIP() << "exfatprogs or exfat-fuse is not installed";
  fs::path image = dir.path() / "exfat.img";
  ASSERT_EQ(run_program({"truncate", "-s", "16M", image.string()}), 0);
  ASSERT_EQ(run_program({"mkfs.exfat", "-L", "CARD", image.string()}), 0);
  // Gives the volume a known serial number. The probe writes it as two groups of four hex digits,
  // so 0x1234abcd becomes "vol:1234-abcd".
  ASSERT_EQ(run_program({"exfatlabel", "-i", image.string(), "0x1234abcd"}), 0);
  LoopDevice loop(image);
  if (!loop.ok()) GTEST_SKIP() << "no loop device could be set up on this machine";
  fs::path m = dir.path() / "card";
  Mounted mounted({"mount.exfat-fuse", loop.device(), m.string()}, m);
  if (!mounted.ok()) GTEST_SKIP() << "FUSE mounts are not available here";
  StorageProbe probe = identify(m);
  EXPECT_EQ(probe.identity, "vol:1234-abcd");
  EXPECT_EQ(probe.name, "CARD");
  // The mount table lists such a mount under a FUSE type, so the real file system has to be
  // learned in another way.
  EXPECT_EQ(probe.filesystem, "exfat");
  EXPECT_EQ(probe.kind, "drive");
  EXPECT_EQ(probe.mount, m.string() + "/");
}

TEST_F(RealMount, SshfsShareIsANetworkShareAndHungOnesHoldOnlyTheSharesSlots) {
  if (!SftpServer::available()) GTEST_SKIP() << "sshfs, socat or the sftp server is not installed";
  fs::path share = dir.path() / "share";
  fs::create_directories(share / "Clips");
  SftpServer server;
  ASSERT_TRUE(server.ok()) << "socat did not start";
  fs::path m = dir.path() / "net";
  Mounted mounted = server.mount(share, m);
  if (!mounted.ok()) GTEST_SKIP() << "sshfs could not mount here (no FUSE?)";

  StorageProbe probe = identify(m / "Clips");
  // The identity is built from the host and the folder on the server, not from the local mount
  // point, and so survives a mount elsewhere. The name is the last part of the remote folder.
  EXPECT_EQ(probe.identity, "sshfs:127.0.0.1:" + share.string());
  EXPECT_EQ(probe.mount, m.string() + "/");
  EXPECT_EQ(probe.name, "share");
  EXPECT_EQ(probe.kind, "network");
  EXPECT_EQ(probe.device_type, "Network folder");
  EXPECT_FALSE(probe.capacity.has_value());
  // A share appears only in network_mounts. Code that goes through mounts() therefore does not
  // touch a path that may hang.
  auto listed = mounts();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), m.string() + "/"), 0);
  listed = network_mounts();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), m.string() + "/"), 1);
  EXPECT_EQ(slots_for(m / "Clips"), Slots::Network);
  EXPECT_EQ(slots_for(dir.path()), Slots::Local);

  // Freeze the server: the kernel now waits for answers that do not come. Each hung probe
  // holds a slot of the shares' set; local drives keep theirs.
  ASSERT_EQ(free_probe_slots(Slots::Network), 2);
  server.freeze();
  std::string message;
  // Neither name was looked up before the freeze, so no cached answer can stand in for the
  // server's and both probes really hang.
  for (const char* name : {"never-seen", "nor-this"}) {
    EXPECT_EQ(kind_of([&] { bounded_identify(m / name, 200ms); }, &message), OsError::Kind::TimedOut);
    EXPECT_EQ(message, "Source is taking longer to respond");
  }
  EXPECT_EQ(free_probe_slots(Slots::Network), 0);
  // This folder was probed successfully above, but with both slots held no probe is started for
  // it, so what the share would answer does not matter.
  EXPECT_EQ(kind_of([&] { bounded_identify(m / "Clips", 200ms); }, &message), OsError::Kind::TimedOut);
  EXPECT_EQ(message, "Connection checks are busy");
  EXPECT_EQ(free_probe_slots(Slots::Local), 2);
  EXPECT_NO_THROW(bounded_identify(dir.path(), 2s));  // a local folder is still checked
  server.thaw();
  // The hung probes end only when the server answers again. Waiting here also keeps them from
  // holding slots in the tests that follow.
  EXPECT_TRUE(eventually([] { return free_probe_slots(Slots::Network) == 2; }, 30s));
}

}  // namespace
