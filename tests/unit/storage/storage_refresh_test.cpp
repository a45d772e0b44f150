// Storage refresh on real catalogue files with substitute probes: following a drive to its
// new mount point, the states of sources that cannot be followed, merging a provisional
// source, scan preparation, the clip table upgrade, and a real ext4 drive that is scanned,
// unmounted and mounted elsewhere.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "footage.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/storage/media.hpp"
#include "storage_fixtures.hpp"

using namespace reelwright;
using namespace storage_test;
using storage_identity::StorageProbe;

namespace {

// The marker text makes a call that wrongly succeeds fail the comparison with something readable
// in the output.
std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Builds a probe answer in which only the identity, mount, name and tiebreak vary. The tiebreak
// stays empty unless a test is about clones.
StorageProbe drive(const std::string& identity, const std::string& mount, const std::string& name = "CARD",
                   const std::string& tiebreak = "") {
  StorageProbe p;
  p.identity = identity;
  p.mount = mount;
  p.tiebreak = tiebreak;
  p.name = name;
  p.kind = "drive";
  p.device_type = "USB drive";
  p.filesystem = "exfat";
  p.capacity = 1000;
  p.free = 400;
  return p;
}

// A probe table: mount text -> probe, or an error kind for a mount that fails.
struct FakeProbes {
  // Looked up by the exact text of the path, so the slash at the end counts: "/mnt/b/" is found
  // and "/mnt/b" is not.
  std::map<std::string, StorageProbe> found;
  std::map<std::string, OsError::Kind> failing;
  std::set<std::string> busy;  // both probe slots held by other probes
  // The mounts offered to the refresh as candidates, with the shares beside them. A source's
  // recorded mount is probed even when it is not listed here, which the cases without roots depend
  // on.
  std::vector<std::string> roots;
  std::vector<std::string> shares;
  // Busy wins over failing and failing over found. A path in none of the tables throws NotFound,
  // so an unlisted mount acts like a drive that is gone.
  StorageProbe operator()(const fs::path& path) const {
    if (busy.count(path.string())) throw storage_identity::ProbesBusy();
    if (auto f = failing.find(path.string()); f != failing.end()) throw OsError(f->second, "probe failed");
    if (auto p = found.find(path.string()); p != found.end()) return p->second;
    throw OsError(OsError::Kind::NotFound, path.string());
  }
};

class Refresh : public ::testing::Test {
 protected:
  // Opened on first use, so a test can put an old database in place beforehand. Resetting
  // catalogue_ closes it, and the next call opens the same files again, which is how the tests
  // restart the program.
  Catalogue& cat() {
    if (!catalogue_) catalogue_ = std::make_unique<Catalogue>(dir.path() / "data");
    return *catalogue_;
  }
  // All three callbacks are replaced, so the pass sees only the table and never the machine's own
  // mounts.
  void refresh(const FakeProbes& probes) {
    cat().refresh_storage([&](const fs::path& p) { return probes(p); }, [&] { return probes.roots; },
                          [&] { return probes.shares; });
  }
  // Reads through a new connection, so it sees what was committed and not what a test's own
  // connection still holds open.
  db::Row source(const std::string& id) {
    auto db = cat().connect();
    auto row = db.one("SELECT * FROM storage_sources WHERE id=?", id);
    EXPECT_TRUE(row) << id;
    return *row;
  }
  // A drive source "card" (vol:card at /mnt/a/) with clips below /mnt/a/DCIM, and everything
  // that names that root: a folder label, a shoot folder, a smart list, the browse state,
  // the job, a verification and a content hash.
  void seed_drive() {
    auto db = cat().connect();
    db.run("INSERT INTO storage_sources(id, name, identity, mount, kind, status, first_seen) "
           "VALUES('card', 'CARD', 'vol:card', '/mnt/a/', 'drive', 'online', 1)");
    db.run("INSERT INTO storage_roots(root, source_id) VALUES('/mnt/a/DCIM', 'card')");
    for (const char* name : {"A.MP4", "B.MP4"}) {
      std::string path = std::string("/mnt/a/DCIM/100/") + name;
      // The key is worked out from the path, the size 500 and the time 7, so it must change when
      // the clip moves although the file does not.
      std::string key = media::source_key(path, {500, 7});
      std::string id = std::string("c") + name[0];
      db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
             "source_key, status, updated) VALUES(?, ?, '/mnt/a/DCIM', ?, ?, '100', 500, 7, 'cache' || ?, ?, 'ready', 0)",
             id, path, std::string("100/") + name, name, id, key);
      // Two relative paths exist side by side: this one counts from the drive, DCIM/100/A.MP4,
      // while the clip row counts from the scanned root, 100/A.MP4. Neither depends on the mount
      // point.
      db.run("INSERT INTO storage_files VALUES(?, 'card', ?, 'DCIM/100')", id, std::string("DCIM/100/") + name);
    }
    std::string key_a = media::source_key("/mnt/a/DCIM/100/A.MP4", {500, 7});
    // A's verification carries the clip's present key and B's an outdated one. A move may carry
    // the first along but must not make the second look current.
    db.run("INSERT INTO storage_verified VALUES('cA', 'sha', 500, ?, 1)", key_a);
    db.run("INSERT INTO storage_verified VALUES('cB', 'sha', 500, 'stale', 1)");
    db.run("INSERT INTO content_hashes VALUES(?, 'sha', 500)", key_a);
    db.run("INSERT INTO folder_labels(root, location, name, description) VALUES('/mnt/a/DCIM', '100', 'Day', '')");
    db.run("INSERT INTO shoots(id, name) VALUES('s', 'Shoot')");
    db.run("INSERT INTO shoot_folders VALUES('/mnt/a/DCIM', '100', 's')");
    // The list names a second root that is not on the drive, to show that only the matching entry
    // is rewritten.
    db.run("INSERT INTO lists(id, name, name_key, created, rules) VALUES('l', 'Smart', 'smart', 0, ?)",
           R"({"roots":["/mnt/a/DCIM","/elsewhere"],"text":"boat"})");
    db.run("INSERT INTO settings VALUES('view_state', ?)", R"({"root":"/mnt/a/DCIM","q":""})");
    db.run("INSERT INTO scan_folders VALUES('/mnt/a/DCIM/100', 1)");
    Json job = {{"state", "review"}, {"root", "/mnt/a/DCIM"}, {"source_id", "card"}, {"current", "x"}};
    db.run("INSERT INTO settings VALUES('job', ?)", dump_compact(job));
    db.commit();
    // The job lives both in the settings table and in memory. Both copies get the same value, so a
    // test can see whether a move updates each of them.
    std::lock_guard guard(cat().lock);
    cat().job = job;
  }

  // Declared before the catalogue and so destroyed after it: the database is closed before its
  // folder is removed.
  TempDir dir{"rw-refresh"};
  std::unique_ptr<Catalogue> catalogue_;
};

TEST_F(Refresh, DriveFoundAtAnotherMountIsRebasedEverywhere) {
  seed_drive();
  FakeProbes probes;
  probes.roots = {"/", "/mnt/b/", "/mnt/c/"};
  probes.found["/"] = drive("vol:system", "/");
  probes.found["/mnt/b/"] = drive("vol:card", "/mnt/b/", "CARD2");
  // One candidate that refuses access must not stop the search among the others.
  probes.failing["/mnt/c/"] = OsError::Kind::PermissionDenied;
  refresh(probes);

  auto card = source("card");
  EXPECT_EQ(card["status"].text(), "online");
  EXPECT_EQ(card["mount"].text(), "/mnt/b/");
  EXPECT_EQ(card["name"].text(), "CARD2");
  EXPECT_EQ(card["filesystem"].text(), "exfat");
  auto db = cat().connect();
  // The expected key comes from the new path with the old size and time, the same calculation that
  // seeded the row.
  std::string new_key = media::source_key("/mnt/b/DCIM/100/A.MP4", {500, 7});
  auto a = db.one("SELECT * FROM clips WHERE id='cA'");
  EXPECT_EQ((*a)["path"].text(), "/mnt/b/DCIM/100/A.MP4");
  EXPECT_EQ((*a)["root"].text(), "/mnt/b/DCIM");
  EXPECT_EQ((*a)["source_key"].text(), new_key);
  // The fingerprint names the folder of a clip's previews, as preview_file uses it, so it must not
  // change with the path; otherwise every preview would have to be made again.
  EXPECT_EQ((*a)["fingerprint"].text(), "cachecA");
  EXPECT_EQ((*a)["relative_path"].text(), "100/A.MP4");
  EXPECT_EQ(db.scalar("SELECT relative_path FROM storage_files WHERE clip_id='cA'").text(), "DCIM/100/A.MP4");
  EXPECT_EQ(db.scalar("SELECT source_key FROM storage_verified WHERE clip_id='cA'").text(), new_key);
  // Still outdated: the move carried over only the verification whose key matched its clip.
  EXPECT_EQ(db.scalar("SELECT source_key FROM storage_verified WHERE clip_id='cB'").text(), "stale");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM content_hashes WHERE source_key=?", new_key).integer(), 1);
  EXPECT_EQ(db.scalar("SELECT root FROM storage_roots WHERE source_id='card'").text(), "/mnt/b/DCIM");
  EXPECT_EQ(db.scalar("SELECT root FROM folder_labels").text(), "/mnt/b/DCIM");
  EXPECT_EQ(db.scalar("SELECT root FROM shoot_folders").text(), "/mnt/b/DCIM");
  // The second root is as it was. The rewritten rules also gain an empty "root" entry, which the
  // comparison has to include.
  EXPECT_EQ(db.scalar("SELECT rules FROM lists").parse_json(),
            Json::parse(R"({"roots":["/mnt/b/DCIM","/elsewhere"],"text":"boat","root":""})"));
  EXPECT_EQ(db.scalar("SELECT value FROM settings WHERE key='view_state'").parse_json()["root"], "/mnt/b/DCIM");
  EXPECT_EQ(db.scalar("SELECT path FROM scan_folders").text(), "/mnt/b/DCIM/100");
  Json job = cat().job_snapshot();
  EXPECT_EQ(job["root"], "/mnt/b/DCIM");
  // The path of the file last worked on is cleared, not rewritten. The last check of this test
  // makes sure the stored job agrees with the one in memory.
  EXPECT_EQ(job["current"], "");
  EXPECT_EQ(db.scalar("SELECT value FROM settings WHERE key='job'").parse_json(), job);
}

// Two cards used in turn at /mnt/a were both scanned as /mnt/a/DCIM. When one of them turns up
// elsewhere, only its own clips move: the folder label, the shoot folder, the smart list and
// the browse state still describe the other card's clips under the old root.
TEST_F(Refresh, ARootStillUsedByAnotherSourceKeepsWhatNamesIt) {
  seed_drive();
  {
    auto db = cat().connect();
    db.run("INSERT INTO storage_sources(id, name, identity, mount, kind, status, first_seen) "
           "VALUES('other', 'OTHER', 'vol:other', '/mnt/a/', 'drive', 'offline', 1)");
    // The same root text now belongs to two sources. That is why a label or a list naming the root
    // cannot be said to mean the moved card.
    db.run("INSERT INTO storage_roots(root, source_id) VALUES('/mnt/a/DCIM', 'other')");
    db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
           "source_key, status, updated) VALUES('cX', '/mnt/a/DCIM/100/X.MP4', '/mnt/a/DCIM', '100/X.MP4', "
           "'X.MP4', '100', 500, 7, 'cachecX', 'kx', 'ready', 0)");
    db.run("INSERT INTO storage_files VALUES('cX', 'other', 'DCIM/100/X.MP4', 'DCIM/100')");
  }
  FakeProbes probes;
  probes.roots = {"/", "/mnt/b/"};
  probes.found["/"] = drive("vol:system", "/");
  probes.found["/mnt/b/"] = drive("vol:card", "/mnt/b/");
  refresh(probes);

  auto db = cat().connect();
  // The remaining checks mostly expect things to stay put and would also pass if nothing had
  // moved, so the move itself is asserted first.
  ASSERT_EQ(source("card")["mount"].text(), "/mnt/b/");
  EXPECT_EQ(db.scalar("SELECT root FROM clips WHERE id='cA'").text(), "/mnt/b/DCIM");
  EXPECT_EQ(db.scalar("SELECT path FROM clips WHERE id='cX'").text(), "/mnt/a/DCIM/100/X.MP4");
  EXPECT_EQ(db.scalar("SELECT root FROM storage_roots WHERE source_id='other'").text(), "/mnt/a/DCIM");
  EXPECT_EQ(db.scalar("SELECT root FROM folder_labels").text(), "/mnt/a/DCIM");
  EXPECT_EQ(db.scalar("SELECT root FROM shoot_folders").text(), "/mnt/a/DCIM");
  EXPECT_EQ(db.scalar("SELECT rules FROM lists").parse_json()["roots"],
            Json::parse(R"(["/mnt/a/DCIM","/elsewhere"])"));
  EXPECT_EQ(db.scalar("SELECT value FROM settings WHERE key='view_state'").parse_json()["root"], "/mnt/a/DCIM");
}

TEST_F(Refresh, SourcesThatCannotBeFollowedKeepTheirPaths) {
  struct Case {
    const char* name;
    std::function<void(FakeProbes&)> setup;
    const char* status;
  };
  // Seen at two mounts, the drive is ambiguous and neither is chosen. A failed probe sets a status
  // by its kind: a refusal gives access_denied and a timeout slow. In the last case a single clip
  // cannot be placed under the new mount, and that holds back the whole source.
  const Case cases[] = {
      {"seen at two mounts",
       [](FakeProbes& p) {
         p.roots = {"/mnt/b/", "/mnt/c/"};
         p.found["/mnt/b/"] = drive("vol:card", "/mnt/b/");
         p.found["/mnt/c/"] = drive("vol:card", "/mnt/c/");
       },
       "reconnect_needed"},
      {"another drive at its mount",
       [](FakeProbes& p) { p.found["/mnt/a/"] = drive("vol:other", "/mnt/a/"); },
       "offline"},
      {"mount refused", [](FakeProbes& p) { p.failing["/mnt/a/"] = OsError::Kind::PermissionDenied; },
       "access_denied"},
      {"probe timed out", [](FakeProbes& p) { p.failing["/mnt/a/"] = OsError::Kind::TimedOut; }, "slow"},
      {"a clip outside the new mount",
       [this](FakeProbes& p) {
         p.roots = {"/mnt/b/"};
         p.found["/mnt/b/"] = drive("vol:card", "/mnt/b/");
         // The setup runs after the rows are seeded, so this changes one of them. Clip A could
         // have moved, and the check that it did not shows that a move is made for all clips or
         // none.
         auto db = cat().connect();
         db.run("UPDATE clips SET path='/elsewhere/B.MP4' WHERE id='cB'");
       },
       "reconnect_needed"},
  };
  for (const auto& c : cases) {
    // Every case starts from an empty catalogue. The old one is closed before its files are
    // removed, and seed_drive opens the new one.
    catalogue_.reset();
    std::error_code ignored;
    fs::remove_all(dir.path() / "data", ignored);
    seed_drive();
    FakeProbes probes;
    c.setup(probes);
    refresh(probes);
    auto card = source("card");
    EXPECT_EQ(card["status"].text(), c.status) << c.name;
    EXPECT_EQ(card["mount"].text(), "/mnt/a/") << c.name;
    // A check that got an answer, even a bad one, is recorded with its time. Only busy slots leave
    // this empty, as a later test shows.
    EXPECT_FALSE(card["last_checked"].is_null()) << c.name;
    auto db = cat().connect();
    EXPECT_EQ(db.scalar("SELECT path FROM clips WHERE id='cA'").text(), "/mnt/a/DCIM/100/A.MP4") << c.name;
    EXPECT_EQ(db.scalar("SELECT root FROM folder_labels").text(), "/mnt/a/DCIM") << c.name;
    EXPECT_EQ(cat().job_snapshot()["root"], "/mnt/a/DCIM") << c.name;
  }
}

TEST_F(Refresh, MovedDriveWaitsWhileAScanRuns) {
  seed_drive();
  {
    std::lock_guard guard(cat().lock);
    cat().worker = std::thread([this] { cat().pause_event.wait_for(std::chrono::seconds(30)); });
  }
  FakeProbes probes;
  probes.roots = {"/mnt/b/"};
  probes.found["/mnt/b/"] = drive("vol:card", "/mnt/b/");
  refresh(probes);
  EXPECT_EQ(source("card")["mount"].text(), "/mnt/a/");
  cat().pause_event.set();
  std::thread t;
  {
    // The thread is taken out under the lock and joined after releasing it. It has to be joined
    // before its object goes, since destroying a joinable std::thread ends the program.
    std::lock_guard guard(cat().lock);
    t = std::move(cat().worker);
  }
  t.join();
  cat().pause_event.clear();
  // The probes are unchanged; the only difference from the first pass is that no worker runs, so
  // the wait was a delay and not a refusal.
  refresh(probes);
  EXPECT_EQ(source("card")["mount"].text(), "/mnt/b/");
}

TEST_F(Refresh, ScanOfAFolderOnAKnownDriveMergesItsProvisionalSource) {
  {
    auto db = cat().connect();
    db.run("INSERT INTO storage_sources(id, name, identity, mount, kind, status, first_seen) "
           "VALUES('card', 'CARD', 'vol:card', '/mnt/b/', 'drive', 'offline', 1)");
    db.run("INSERT INTO settings VALUES('job', '{}')");
    // Scanned once while the drive could not be identified: a provisional source of the folder.
    db.run("INSERT INTO storage_sources(id, name, mount, first_seen, root_aliases) "
           "VALUES('prov', 'Day2', '/mnt/b/Day2', 1, '{\"/mnt/b/Day2\":\"/mnt/b/Day2\"}')");
    db.run("INSERT INTO storage_roots VALUES('/mnt/b/Day2', 'prov')");
    db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
           "source_key, updated) VALUES('cp', '/mnt/b/Day2/C.MP4', '/mnt/b/Day2', 'C.MP4', 'C.MP4', 'Day2', 1, 1, "
           "'f', 'k', 0)");
    // The provisional source is mounted at the folder itself, so its file path is just C.MP4.
    // Counted from the drive at /mnt/b/, the same file is Day2/C.MP4, which the merge has to work
    // out.
    db.run("INSERT INTO storage_files VALUES('cp', 'prov', 'C.MP4', '')");
    db.run("UPDATE settings SET value=? WHERE key='job'",
           dump_compact(Json{{"state", "cancelled"}, {"root", "/mnt/b/Day2"}, {"source_id", "prov"}}));
  }
  std::string id;
  {
    std::lock_guard guard(cat().lock);
    // The probe is handed in, so preparation does not look at the machine. It has to be called
    // with the catalogue's lock held, as it is throughout these tests.
    id = cat().prepare_scan_source("/mnt/b/Day2", drive("vol:card", "/mnt/b/"));
  }
  EXPECT_EQ(id, "card");
  auto db = cat().connect();
  EXPECT_TRUE(db.scalar("SELECT 1 FROM storage_sources WHERE id='prov'").is_null());
  EXPECT_EQ(db.scalar("SELECT source_id FROM storage_files WHERE clip_id='cp'").text(), "card");
  EXPECT_EQ(db.scalar("SELECT relative_path FROM storage_files WHERE clip_id='cp'").text(), "Day2/C.MP4");
  // The root link passed to the drive, and exactly one is left: the merge and the scan's own link
  // of the same folder must not add up to two.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM storage_roots WHERE source_id='card' AND root='/mnt/b/Day2'").integer(), 1);
  // A job that still named the removed source would point at nothing, so the stored job and the
  // one in memory both have to follow.
  EXPECT_EQ(db.scalar("SELECT value FROM settings WHERE key='job'").parse_json()["source_id"], "card");
  EXPECT_EQ(cat().job_snapshot()["source_id"], "card");
  Json aliases = db.scalar("SELECT root_aliases FROM storage_sources WHERE id='card'").parse_json();
  EXPECT_TRUE(aliases.contains("/mnt/b/Day2")) << aliases;
}

TEST_F(Refresh, ScanPreparationWithoutAProbe) {
  seed_drive();
  // A root that cannot be probed: a known drive is refused, a new folder gets a provisional source.
  std::lock_guard guard(cat().lock);
  // The folder lies on the recorded mount of a drive with a known identity. Without a probe the
  // clips could belong to whatever is mounted there now, so the scan is refused and the message
  // names the drive.
  EXPECT_EQ(message_of([&] { cat().prepare_scan_source("/mnt/a/DCIM"); }),
            "Cannot confirm the source drive. Reconnect CARD and try again.");
  std::string fresh = cat().prepare_scan_source((dir.path() / "missing").string());
  EXPECT_EQ(source(fresh)["identity"].text(), "");
  // A displaced volume: another drive now mounted where the card was. Linux names that
  // differ in case are other places.
  cat().prepare_scan_source("/mnt/A/X", drive("vol:elsewhere", "/mnt/A/"));
  // /mnt/A/ and /mnt/a/ are two places here, so a drive at one says nothing about the card at the
  // other.
  EXPECT_EQ(source("card")["status"].text(), "online");
  // Now the new drive sits exactly at the card's mount. Two volumes cannot both be there, so the
  // card is marked offline straight away, without waiting for a refresh.
  cat().prepare_scan_source("/mnt/a/X", drive("vol:new", "/mnt/a/"));
  EXPECT_EQ(source("card")["status"].text(), "offline");
}

TEST_F(Refresh, AKnownDriveScannedAtItsNewMountIsFollowedAndAFailedStartLinksNothing) {
  seed_drive();
  std::lock_guard guard(cat().lock);
  // Preparation alone moves the clips to the new mount, with no refresh before it, and returns the
  // existing source. Otherwise the scan would add each file a second time.
  EXPECT_EQ(cat().prepare_scan_source("/mnt/b/DCIM", drive("vol:card", "/mnt/b/")), "card");
  auto db = cat().connect();
  EXPECT_EQ(db.scalar("SELECT path FROM clips WHERE id='cA'").text(), "/mnt/b/DCIM/100/A.MP4");
  // A single root in the joined text shows that the old link was renamed and not kept beside a new
  // one.
  EXPECT_EQ(db.scalar("SELECT group_concat(root) FROM storage_roots WHERE source_id='card'").text(), "/mnt/b/DCIM");
  EXPECT_EQ(source("card")["status"].text(), "online");

  // A move that cannot be made (a clip off the drive's mount) refuses the scan and keeps
  // nothing of it: no link of the new root that would fail every later move.
  cat().connect().run("UPDATE clips SET path='/elsewhere/B.MP4' WHERE id='cB'");
  // The message names the clip that blocks the move and the mount it should have been under, which
  // is still /mnt/b/ because the first move succeeded.
  EXPECT_EQ(message_of([&] { cat().prepare_scan_source("/mnt/c/DCIM", drive("vol:card", "/mnt/c/")); }),
            "The file /elsewhere/B.MP4 is not inside /mnt/b/.");
  EXPECT_TRUE(db.scalar("SELECT 1 FROM storage_roots WHERE root='/mnt/c/DCIM'").is_null());
  EXPECT_EQ(source("card")["mount"].text(), "/mnt/b/");
}

TEST_F(Refresh, StrayRootLinksAndAliasesOfGoneRootsAreDroppedAtStartUp) {
  seed_drive();
  {
    auto db = cat().connect();
    // What a failed scan start used to leave: a root off the drive that no clip came from.
    db.run("INSERT INTO storage_roots VALUES('/mnt/b/DCIM', 'card')");
    // One alias belongs to a root that is still linked and one to a root that is not. Only the
    // second may go.
    db.run("UPDATE storage_sources SET root_aliases=? WHERE id='card'",
           R"({"/mnt/a/DCIM":"/mnt/a/DCIM","/mnt/a/Gone":"/mnt/a/Gone"})");
  }
  // The clean-up happens when a catalogue is opened, so this one is closed and the next cat()
  // opens it again.
  catalogue_.reset();
  auto db = cat().connect();
  EXPECT_EQ(db.scalar("SELECT group_concat(root) FROM storage_roots WHERE source_id='card'").text(), "/mnt/a/DCIM");
  EXPECT_EQ(source("card")["root_aliases"].text(), R"({"/mnt/a/DCIM":"/mnt/a/DCIM"})");
  // The next pass follows the drive.
  FakeProbes probes;
  // With the stray link still in place, this move would fail, because that root is not below the
  // old mount.
  probes.roots = {"/mnt/b/"};
  probes.found["/mnt/b/"] = drive("vol:card", "/mnt/b/");
  refresh(probes);
  EXPECT_EQ(source("card")["status"].text(), "online");
  EXPECT_EQ(source("card")["mount"].text(), "/mnt/b/");
}

TEST_F(Refresh, BusyProbeSlotsLeaveASourceAsItWas) {
  seed_drive();
  FakeProbes probes;
  probes.busy = {"/mnt/a/"};
  refresh(probes);
  // No probe ran, so nothing was learned: the old status stays and no time is recorded. A probe
  // that runs and times out gives slow instead.
  auto card = source("card");
  EXPECT_EQ(card["status"].text(), "online");
  EXPECT_TRUE(card["last_checked"].is_null());
}

// A clone carries the drive's identity; the size and partition of its device tell it apart.
TEST_F(Refresh, ACloneOfADriveIsNeverTakenForIt) {
  struct Case {
    const char* name;
    std::function<void(FakeProbes&)> setup;
    const char* status;
    const char* mount;
  };
  // The recorded tiebreak is size=1000, so a device with size=2000 is a copy even at the drive's
  // own mount. In the second case size=1000;part=9-1 is accepted: the recorded size agrees, and
  // the part, which was never recorded, does not count against it.
  const Case cases[] = {
      {"only a clone at its mount",
       [](FakeProbes& p) { p.found["/mnt/a/"] = drive("vol:card", "/mnt/a/", "CARD", "size=2000"); },
       "reconnect_needed", "/mnt/a/"},
      {"a clone there, the drive elsewhere",
       [](FakeProbes& p) {
         p.found["/mnt/a/"] = drive("vol:card", "/mnt/a/", "CARD", "size=2000");
         p.roots = {"/mnt/a/", "/mnt/c/"};
         p.found["/mnt/c/"] = drive("vol:card", "/mnt/c/", "CARD", "size=1000;part=9-1");
       },
       "online", "/mnt/c/"},
      {"the drive at its mount",
       [](FakeProbes& p) { p.found["/mnt/a/"] = drive("vol:card", "/mnt/a/", "CARD", "size=1000"); }, "online",
       "/mnt/a/"},
  };
  for (const auto& c : cases) {
    catalogue_.reset();
    std::error_code ignored;
    fs::remove_all(dir.path() / "data", ignored);
    seed_drive();
    // The seeded source has no tiebreak, and without one there would be nothing to tell a clone
    // by.
    cat().connect().run("UPDATE storage_sources SET tiebreak='size=1000' WHERE id='card'");
    FakeProbes probes;
    c.setup(probes);
    refresh(probes);
    auto card = source("card");
    EXPECT_EQ(card["status"].text(), c.status) << c.name;
    EXPECT_EQ(card["mount"].text(), c.mount) << c.name;
  }
  // Scanning the clone is refused rather than filed under the drive it copies.
  std::lock_guard guard(cat().lock);
  // The size differs again, 5 against 1000. The check after it makes sure that the refusal left no
  // root link behind.
  EXPECT_EQ(message_of([&] { cat().prepare_scan_source("/mnt/d/DCIM", drive("vol:card", "/mnt/d/", "CARD", "size=5")); }),
            "This drive is a copy of CARD: it has the same file-system identity but is another drive. Give the copy "
            "a new file-system identity to scan it.");
  EXPECT_TRUE(cat().connect().scalar("SELECT 1 FROM storage_roots WHERE root='/mnt/d/DCIM'").is_null());
}

TEST_F(Refresh, OfflinePreviewsAndReachableOriginals) {
  fs::path files = dir.path() / "files";
  write_file(files / "own.mp4", "own");
  write_file(files / "copy.mp4", "same");
  // Adds a clip that already has a verified content hash. The size passed in is the length of the
  // text written, 3 for "own" and 4 for "same", and the key in the verification equals the clip's
  // own, so it counts as current.
  auto add = [&](const std::string& id, const fs::path& path, std::int64_t size, const std::string& key,
                 const std::string& sha = "sha") {
    auto db = cat().connect();
    db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
           "source_key, updated) VALUES(?, ?, ?, 'x', 'x', 'x', ?, 1, ?, ?, 0)",
           id, path.string(), files.string(), size, key, key);
    cat().register_storage_file(db, id, path.string(), files.string());
    db.run("INSERT INTO storage_verified VALUES(?, ?, ?, ?, 1)", id, sha, size, key);
  };
  std::string own_key = media::fingerprint(files / "own.mp4").first;
  add("aaaaaaaaaaaaaaaaaaaa", files / "own.mp4", 3, own_key, "other");
  // This file is never created. The clip shares its hash and size with the copy added next, so the
  // copy can stand in for it; the first clip has another hash and cannot.
  add("bbbbbbbbbbbbbbbbbbbb", files / "gone.mp4", 4, "kgone");
  add("cccccccccccccccccccc", files / "copy.mp4", 4, media::fingerprint(files / "copy.mp4").first);

  // The value must be a real boolean; text such as "yes" is refused and not read as true.
  EXPECT_EQ(message_of([&] { cat().pin_preview("aaaaaaaaaaaaaaaaaaaa", "yes"); }), "Choose whether to keep the preview");
  // Keeping a preview needs one that exists. Dropping it does not, which is why the call with
  // false succeeds before any file is written.
  EXPECT_EQ(message_of([&] { cat().pin_preview("aaaaaaaaaaaaaaaaaaaa", true); }),
            "Play this clip to prepare its preview, then keep it offline.");
  EXPECT_EQ(message_of([&] { cat().pin_preview("dddddddddddddddddddd", false); }), "Clip not found");
  EXPECT_EQ(cat().pin_preview("aaaaaaaaaaaaaaaaaaaa", false), (Json{{"pinned", false}}));
  write_file(cat().preview_path(cat().clip("aaaaaaaaaaaaaaaaaaaa"), true), "p");
  EXPECT_EQ(cat().pin_preview("aaaaaaaaaaaaaaaaaaaa", true), (Json{{"pinned", true}}));
  // Pinning twice is no error and, as the count below shows, leaves one row.
  EXPECT_EQ(cat().pin_preview("aaaaaaaaaaaaaaaaaaaa", true), (Json{{"pinned", true}}));
  {
    auto db = cat().connect();
    EXPECT_EQ(db.scalar("SELECT count(*) FROM offline_previews").integer(), 1);
  }

  // A clip whose own file is in place gets that path. Only the second clip, whose file is gone, is
  // answered with the path of a verified copy.
  EXPECT_EQ(cat().resolve_original("aaaaaaaaaaaaaaaaaaaa"), (files / "own.mp4").string());
  EXPECT_EQ(cat().resolve_original("bbbbbbbbbbbbbbbbbbbb"), (files / "copy.mp4").string());
  // A copy changed since it was verified is not the clip's content any more.
  write_file(files / "copy.mp4", "other");
  // The copy now holds five bytes where it held four, so its key no longer matches the verified
  // one and it cannot stand in any more.
  EXPECT_EQ(message_of([&] { cat().resolve_original("bbbbbbbbbbbbbbbbbbbb"); }),
            "Original is unavailable. Reconnect its drive, or rescan its folder if it was moved.");
}

// An old catalogue whose clip paths were unique, with rows whose ids are not in order.
void write_old_catalogue(const fs::path& file, bool broken_link) {
  fs::create_directories(file.parent_path());
  // Opened below the catalogue class, so the old layout stays as written here and is upgraded only
  // when a test opens a Catalogue on the file.
  auto db = db::Connection::open_plain(file);
  // Sets up what a rebuild of the table could lose: row ids 7 and 3 inserted out of order, an
  // index, a trigger that leaves a trace, and a list entry that would be deleted by cascade if
  // dropping the old table counted as deleting its clips.
  db.exec_raw(R"sql(
    CREATE TABLE clips (id TEXT PRIMARY KEY, path TEXT UNIQUE NOT NULL, root TEXT NOT NULL,
      relative_path TEXT NOT NULL, filename TEXT NOT NULL, location TEXT NOT NULL, size INTEGER NOT NULL,
      modified_ns INTEGER NOT NULL, fingerprint TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending',
      metadata TEXT, frame_times TEXT, ai TEXT, embedding TEXT, overrides TEXT,
      favourite INTEGER NOT NULL DEFAULT 0, error TEXT, seconds REAL, updated REAL NOT NULL);
    CREATE INDEX clips_by_name ON clips(filename);
    CREATE TABLE touched (id TEXT);
    CREATE TRIGGER clips_touch AFTER UPDATE ON clips BEGIN INSERT INTO touched VALUES(new.id); END;
    CREATE TABLE lists (id TEXT PRIMARY KEY, name TEXT NOT NULL, name_key TEXT UNIQUE NOT NULL, created REAL NOT NULL);
    CREATE TABLE list_clips (list_id TEXT NOT NULL REFERENCES lists(id) ON DELETE CASCADE,
      clip_id TEXT NOT NULL REFERENCES clips(id) ON DELETE CASCADE, added REAL NOT NULL, PRIMARY KEY (list_id, clip_id));
    INSERT INTO clips(rowid, id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, updated)
      VALUES (7, 'b', '/r/b.mp4', '/r', 'b.mp4', 'b.mp4', 'r', 1, 1, 'fb', 0),
             (3, 'a', '/r/a.mp4', '/r', 'a.mp4', 'a.mp4', 'r', 1, 1, 'fa', 0);
    INSERT INTO lists VALUES('l', 'L', 'l', 0);
    INSERT INTO list_clips VALUES('l', 'a', 0);
    PRAGMA user_version = 12;
  )sql");
  // A list entry for a clip that does not exist. It goes in only because this connection does not
  // enforce foreign keys, and it makes the relationship check after the upgrade fail.
  if (broken_link) db.exec_raw("INSERT INTO list_clips VALUES('l', 'missing', 0)");
}

TEST_F(Refresh, OldClipTableLosesUniquePathsAndKeepsRowIds) {
  fs::path file = dir.path() / "data" / "catalogue.sqlite3";
  write_old_catalogue(file, false);
  // Opening the catalogue is what runs the upgrade; the old file had to be in place before this
  // first call.
  cat();
  auto db = cat().connect();
  std::string definition = db.scalar("SELECT sql FROM sqlite_master WHERE name='clips'").text();
  EXPECT_EQ(definition.find("UNIQUE NOT NULL"), std::string::npos) << definition;
  EXPECT_NE(definition.find("path TEXT NOT NULL"), std::string::npos) << definition;
  EXPECT_EQ(db.scalar("SELECT rowid FROM clips WHERE id='b'").integer(), 7);
  EXPECT_EQ(db.scalar("SELECT rowid FROM clips WHERE id='a'").integer(), 3);
  EXPECT_FALSE(db.scalar("SELECT 1 FROM sqlite_master WHERE name='clips_by_name'").is_null());
  // Taken as a baseline, so the test does not depend on whether the upgrade fired the trigger. One
  // more row after the next update proves that the trigger survived.
  auto touched = db.scalar("SELECT count(*) FROM touched").integer();
  db.run("UPDATE clips SET status='ready' WHERE id='a'");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM touched").integer(), touched + 1);
  // The same path on a second drive is now allowed.
  db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
         "updated) VALUES('c', '/r/a.mp4', '/r', 'a.mp4', 'a.mp4', 'r', 1, 1, 'fc', 0)");
  // The list still has its clip, so replacing the table did not set off the cascade.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM list_clips").integer(), 1);

  // A catalogue without the unique path is left as it is.
  db.commit();
  // The joined text of the whole schema serves as a snapshot. Any rebuild on the second opening
  // would show up as a difference.
  std::string before = db.scalar("SELECT group_concat(sql, ';') FROM sqlite_master").text();
  catalogue_.reset();
  cat();
  auto again = cat().connect();
  EXPECT_EQ(again.scalar("SELECT group_concat(sql, ';') FROM sqlite_master").text(), before);
}

TEST_F(Refresh, ClipTableUpgradeThatBreaksARelationshipIsRolledBack) {
  fs::path file = dir.path() / "data" / "catalogue.sqlite3";
  write_old_catalogue(file, true);
  // The constructor throws, so no catalogue is kept and nothing holds the database when it is
  // opened below.
  EXPECT_EQ(message_of([&] { cat(); }), "Catalogue relationships failed migration validation");
  // Opened plainly again, since a Catalogue would start the upgrade once more before the state it
  // left could be looked at.
  auto db = db::Connection::open_plain(file);
  EXPECT_NE(db.scalar("SELECT sql FROM sqlite_master WHERE name='clips'").text().find("UNIQUE"), std::string::npos);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM clips").integer(), 2);
  EXPECT_TRUE(db.scalar("SELECT 1 FROM sqlite_master WHERE name='clips_storage_migration'").is_null());
}

// A real ext4 drive: scanned at one mount point, unmounted, mounted at another, refreshed.
TEST(RealDriveRebase, ScannedDriveMountedElsewhereIsFollowedAndRescanReusesEveryClip) {
  TempDir dir{"rw-rebase"};
  Ext4Image image(dir.path(), "5b2e8c1a-7f3d-4e9b-a0c6-1d2e3f405162", "REBASECARD");
  if (!image.why_not().empty()) GTEST_SKIP() << image.why_not();
  fs::path a = dir.path() / "mnt-a", b = dir.path() / "mnt-b";
  // Held by pointer so that it can be destroyed inside the block of the second mount, before the
  // drive goes.
  auto catalogue = std::make_unique<Catalogue>(dir.path() / "data");
  Catalogue& cat = *catalogue;
  // The scan runs on its own thread. This waits up to 60 s for that to end and only then takes the
  // job, so the tests read a final state.
  auto wait_done = [&] {
    EXPECT_TRUE(eventually([&] { return !cat.scan_worker_alive(); }, std::chrono::seconds(60)));
    return cat.job_snapshot();
  };
  std::map<std::string, std::string> fingerprints;
  {
    Mounted mounted({"mount", image.device(), a.string()}, a);
    if (!mounted.ok()) GTEST_SKIP() << "the kernel refused to mount ext4 here";
    for (const char* name : {"DCIM/100/C0001.MP4", "DCIM/100/C0002.MP4", "DCIM/101/C0003.MP4"}) {
      fs::create_directories((a / name).parent_path());
      // One piece of footage under three names: the clips have the same content, so only their
      // paths can keep them apart.
      fs::copy_file(reelwright::testing::footage(reelwright::testing::Footage::H264Mp4), a / name);
    }
    cat.start_scan((a / "DCIM").string(), 100, nullptr, true, false);
    Json job = wait_done();
    ASSERT_EQ(job["state"], "review") << job.dump();
    ASSERT_EQ(job["total"], 3);
    auto db = cat.connect();
    EXPECT_EQ(db.scalar("SELECT identity FROM storage_sources WHERE id=?", job["source_id"].get<std::string>()).text(),
              "vol:5b2e8c1a-7f3d-4e9b-a0c6-1d2e3f405162");
    // As if analysed: the pipeline would have stored metadata and marked them ready.
    db.run("UPDATE clips SET status='ready', metadata='{\"duration\":3.0}'");
    // Remembers each clip's fingerprint by id, for comparison after the drive has moved and been
    // scanned again.
    for (const auto& row : db.query("SELECT id, fingerprint FROM clips"))
      fingerprints[row["id"].text()] = row["fingerprint"].text();
    // Makes the rows visible to other connections and ends the write, since SQLite lets only one
    // connection write at a time.
    db.commit();
    cat.end_scan();
    mounted.unmount();
    Mounted again({"mount", image.device(), b.string()}, b);
    ASSERT_TRUE(again.ok());
    // Called without arguments, it probes the machine's real mounts instead of a table.
    cat.refresh_storage();

    auto rows = db.query("SELECT c.path, c.root, c.source_key, c.size, c.modified_ns, s.mount, s.status "
                         "FROM clips c JOIN storage_files f ON f.clip_id=c.id JOIN storage_sources s ON s.id=f.source_id");
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& row : rows) {
      EXPECT_EQ(row["mount"].text(), b.string() + "/");
      EXPECT_EQ(row["status"].text(), "online");
      EXPECT_EQ(row["root"].text(), (b / "DCIM").string());
      // Searching backwards from position 0 can match only at the start, so this asks whether the
      // path begins with the new root. The slash keeps a longer folder name from passing.
      EXPECT_EQ(row["path"].text().rfind((b / "DCIM").string() + "/", 0), 0u) << row["path"].text();
      // Worked out again from the stored path, size and time. A rebase that moved the path but
      // kept the old key would make every clip look changed.
      EXPECT_EQ(row["source_key"].text(),
                media::source_key(row["path"].text(), {static_cast<std::uintmax_t>(row["size"].integer()),
                                                       row["modified_ns"].integer()}));
    }
    EXPECT_EQ(cat.job_snapshot()["root"], (b / "DCIM").string());

    cat.start_scan((b / "DCIM").string(), 100, nullptr, true, false);
    job = wait_done();
    ASSERT_EQ(job["state"], "review") << job.dump();
    EXPECT_EQ(job["total"], 3);
    // Folder 100 holds two clips and 101 one. All are counted as ready, so the rescan recognised
    // them and has nothing to analyse again.
    EXPECT_EQ(job["inventory"][0]["ready"], 2);
    EXPECT_EQ(job["inventory"][1]["ready"], 1);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM clips").integer(), 3);
    for (const auto& row : db.query("SELECT id, fingerprint, status FROM clips")) {
      EXPECT_EQ(row["status"].text(), "ready");
      // A clip added under a new id would find an empty entry in the map and fail here, so this
      // checks the ids along with the fingerprints.
      EXPECT_EQ(fingerprints[row["id"].text()], row["fingerprint"].text());
    }
    EXPECT_EQ(db.scalar("SELECT count(*) FROM storage_sources").integer(), 1);
    catalogue.reset();  // nothing of the catalogue holds the mount when it goes
  }
}

// Real drives and shares as users have them: mounted elsewhere, reached through links and
// bind mounts, copied with dd, served over the network, frozen.
class RealStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "mount tests need root";
  }
  void TearDown() override { catalogue.reset(); }  // nothing of the catalogue holds a mount when it goes
  Catalogue& cat() {
    if (!catalogue) catalogue = std::make_unique<Catalogue>(dir.path() / "data");
    return *catalogue;
  }
  // Runs a scan to its end and returns the job as it was then. The review is closed only after the
  // snapshot, so callers still see "review" while the catalogue is ready for another scan.
  Json scan(const fs::path& root) {
    cat().start_scan(root.string(), 100, nullptr, true, false);
    EXPECT_TRUE(eventually([&] { return !cat().scan_worker_alive(); }, std::chrono::seconds(60)));
    Json job = cat().job_snapshot();
    if (job["state"] == "review") cat().end_scan();
    return job;
  }
  static void put_clips(const fs::path& folder, std::initializer_list<const char*> names) {
    for (const char* name : names) {
      fs::create_directories((folder / name).parent_path());
      fs::copy_file(reelwright::testing::footage(reelwright::testing::Footage::H264Mp4), folder / name);
    }
  }
  // The storage refresh as the program runs it, but following shares only among this test's
  // own mounts: a share that a test running beside this one has frozen would hold a probe
  // slot of this process until that test thaws it.
  void refresh_among_own_shares() {
    cat().refresh_storage(Catalogue::default_identify, storage_identity::mounts, [this] {
      std::vector<std::string> own;
      // Resolved first, because the mount table holds real paths and the temporary folder may be
      // reached through a link. The final slash keeps a neighbouring folder with the same
      // beginning out.
      std::string below = fs::canonical(dir.path()).string() + "/";
      for (const auto& mount : storage_identity::network_mounts())
        if (mount.rfind(below, 0) == 0) own.push_back(mount);
      return own;
    });
  }
  // Clip path, source status and mount of every clip.
  std::vector<db::Row> clips() {
    // Sorted by path, so the tests can rely on which clip is rows[0]. The joins leave out a clip
    // that has no storage record, which would then show as a wrong row count.
    return cat().connect().query(
        "SELECT c.id, c.path, c.status, f.relative_path, s.id AS source, s.status AS state, s.mount, s.identity "
        "FROM clips c JOIN storage_files f ON f.clip_id=c.id JOIN storage_sources s ON s.id=f.source_id "
        "ORDER BY c.path");
  }

  TempDir dir{"rw-real-storage"};
  std::unique_ptr<Catalogue> catalogue;
};

// A known drive scanned again at its new mount point, before any pass, and typed as a link
// to the card's folder: the scan follows the drive and reads through the link.
TEST_F(RealStorage, ScanOfAKnownDriveAtItsNewMountThroughALinkReusesItsClips) {
  Ext4Image image(dir.path(), "6a1f0c2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b", "LINKCARD");
  if (!image.why_not().empty()) GTEST_SKIP() << image.why_not();
  fs::path a = dir.path() / "mnt-a", b = dir.path() / "mnt-b";
  {
    Mounted mounted({"mount", image.device(), a.string()}, a);
    if (!mounted.ok()) GTEST_SKIP() << "the kernel refused to mount ext4 here";
    put_clips(a / "DCIM", {"100/C1.MP4", "101/C2.MP4"});
    ASSERT_EQ(scan(a / "DCIM")["total"], 2);
    // Marked ready by hand, so that the inventory of the next scan shows whether it reused these
    // clips.
    cat().connect().run("UPDATE clips SET status='ready', metadata='{\"duration\":3.0}'");
  }
  Mounted mounted({"mount", image.device(), b.string()}, b);
  ASSERT_TRUE(mounted.ok());
  fs::path link = dir.path() / "Footage";
  // The link is in the temporary folder and not on the card, so the typed path itself says nothing
  // about the drive; it has to be resolved first.
  fs::create_symlink(b / "DCIM", link);
  Json job = scan(link);
  ASSERT_EQ(job["state"], "review") << job.dump();
  // The job works with the resolved folder and keeps the typed one apart. Were the link stored as
  // the root, the clips would not lie below the drive's mount.
  EXPECT_EQ(job["root"], (b / "DCIM").string());
  EXPECT_EQ(job["entered_root"], link.string());
  EXPECT_EQ(job["inventory"][0]["ready"], 1);
  EXPECT_EQ(job["inventory"][1]["ready"], 1);
  auto rows = clips();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["path"].text(), (b / "DCIM/100/C1.MP4").string());
  EXPECT_EQ(rows[0]["relative_path"].text(), "DCIM/100/C1.MP4");
  EXPECT_EQ(rows[0]["state"].text(), "online");
  EXPECT_EQ(rows[0]["mount"].text(), b.string() + "/");
  EXPECT_EQ(rows[0]["source"].text(), rows[1]["source"].text());
  auto db = cat().connect();
  EXPECT_EQ(db.scalar("SELECT count(*) FROM storage_sources").integer(), 1);
  // One root for one source: the old mount's root was renamed and the link was not added beside
  // it.
  EXPECT_EQ(db.scalar("SELECT group_concat(root) FROM storage_roots").text(), (b / "DCIM").string());
}

// A drive seen only through a bind mount of its folder: found there, with every path pointing
// at a file that exists.
TEST_F(RealStorage, ADriveSeenOnlyThroughABindMountOfItsFolderIsFollowedThere) {
  Ext4Image image(dir.path(), "7b2a1d3f-4c5e-4f60-9bac-1d2e3f4a5b6c", "BINDCARD");
  if (!image.why_not().empty()) GTEST_SKIP() << image.why_not();
  fs::path a = dir.path() / "mnt-a", c = dir.path() / "dcim";
  Mounted mounted({"mount", image.device(), a.string()}, a);
  if (!mounted.ok()) GTEST_SKIP() << "the kernel refused to mount ext4 here";
  put_clips(a / "DCIM", {"100/C1.MP4", "C0.MP4"});
  ASSERT_EQ(scan(a / "DCIM")["total"], 2);
  Mounted bind({"mount", "--bind", (a / "DCIM").string(), c.string()}, c);
  ASSERT_TRUE(bind.ok());
  // Only the first mount goes. The bind keeps the file system in use, so the drive is now
  // reachable at c alone.
  mounted.unmount();
  cat().refresh_storage();
  auto rows = clips();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row["state"].text(), "online");
    EXPECT_EQ(row["mount"].text(), c.string() + "/");
    EXPECT_TRUE(fs::is_regular_file(row["path"].text())) << row["path"].text();
  }
  // The bind shows /DCIM of the drive, so that part is taken off the stored path: DCIM/100/C1.MP4
  // becomes 100/C1.MP4 below c. Joining the full relative path to the mount would give
  // c/DCIM/100/C1.MP4, which does not exist.
  EXPECT_EQ(rows[0]["path"].text(), (c / "100/C1.MP4").string());
  EXPECT_EQ(rows[0]["relative_path"].text(), "DCIM/100/C1.MP4");  // relative to the drive
  EXPECT_EQ(rows[1]["relative_path"].text(), "DCIM/C0.MP4");
  EXPECT_EQ(cat().connect().scalar("SELECT mount_root FROM storage_sources").text(), "/DCIM");
}

// Two ext4 images with one UUID, as dd makes them: the copy is another drive.
TEST_F(RealStorage, ACloneWithTheSameUuidIsNotTakenForTheDrive) {
  const char* uuid = "8c3b2e4a-5d6f-4a71-8cbd-2e3f4a5b6c7d";
  // The sizes differ on purpose, 32 against 40 MiB, because with equal UUIDs the device size is
  // what can tell the two apart.
  Ext4Image card(dir.path(), uuid, "CARD", "32M");
  Ext4Image clone(dir.path(), uuid, "CLONE", "40M");
  if (!card.why_not().empty() || !clone.why_not().empty()) GTEST_SKIP() << card.why_not() << clone.why_not();
  fs::path a = dir.path() / "mnt-a";
  std::string clip_id;
  {
    Mounted mounted({"mount", card.device(), a.string()}, a);
    if (!mounted.ok()) GTEST_SKIP() << "the kernel refused to mount ext4 here";
    put_clips(a / "DCIM", {"C1.MP4"});
    ASSERT_EQ(scan(a / "DCIM")["total"], 1);
    clip_id = clips()[0]["id"].text();
  }
  Mounted mounted({"mount", clone.device(), a.string()}, a);
  ASSERT_TRUE(mounted.ok());
  // The clone gets the same folder at the same path, so the refusals below cannot come from a
  // missing folder.
  fs::create_directories(a / "DCIM");
  cat().refresh_storage();
  auto rows = clips();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["state"].text(), "reconnect_needed");
  // The UUID matches and the folder exists, yet originals may not be opened: files of the copy
  // would otherwise be served as those of the card.
  EXPECT_EQ(message_of([&] { cat().require_storage_identity(clip_id, (a / "DCIM").string()); }),
            "Archive source is offline. Connect CARD before opening its originals.");
  EXPECT_EQ(message_of([&] { cat().start_scan((a / "DCIM").string(), 100, nullptr, true, false); }),
            "This drive is a copy of CARD: it has the same file-system identity but is another drive. Give the copy "
            "a new file-system identity to scan it.");
  EXPECT_EQ(cat().connect().scalar("SELECT count(*) FROM storage_sources").integer(), 1);
}

// A folder without a volume identity (tmpfs), scanned as a subfolder and then as its parent:
// each file stays one clip.
TEST_F(RealStorage, AFileScannedUnderTwoRootsOfAFolderWithoutIdentityIsOneClip) {
  fs::path t = dir.path() / "tmpfs";
  Mounted mounted({"mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", t.string()}, t);
  if (!mounted.ok()) GTEST_SKIP() << "tmpfs could not be mounted here";
  put_clips(t / "Shoot", {"Day1/A.MP4", "Day2/B.MP4"});
  ASSERT_EQ(scan(t / "Shoot" / "Day1")["total"], 1);
  std::string first = clips()[0]["id"].text();
  EXPECT_EQ(clips()[0]["identity"].text(), "");
  // The subfolder is scanned first and its parent second, the order in which the existing source
  // has to grow to cover the wider folder instead of a second one being made.
  Json job = scan(t / "Shoot");
  EXPECT_EQ(job["total"], 2);
  auto rows = clips();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"].text(), first);
  EXPECT_EQ(rows[0]["source"].text(), rows[1]["source"].text());
  // With no volume to count from, the path is relative to the source's own folder. That is now
  // Shoot, so the first clip's path gained Day1.
  EXPECT_EQ(rows[0]["relative_path"].text(), "Day1/A.MP4");
}

// A preview location on a drive that comes back at another mount point is found there.
TEST_F(RealStorage, APreviewLocationFollowsItsDrive) {
  Ext4Image image(dir.path(), "9d4c3f5b-6e70-4b82-9dce-3f4a5b6c7d8e", "PREVIEWS");
  if (!image.why_not().empty()) GTEST_SKIP() << image.why_not();
  fs::path a = dir.path() / "mnt-a", b = dir.path() / "mnt-b";
  // Previews are filed by fingerprint, so this field is enough to look one up and no real clip is
  // needed.
  Json clip = {{"fingerprint", "abc123"}};
  {
    Mounted mounted({"mount", image.device(), a.string()}, a);
    if (!mounted.ok()) GTEST_SKIP() << "the kernel refused to mount ext4 here";
    Json added = cat().add_preview_store(a.string());
    // Written where the store says it is, under the fingerprint. The comparison that follows pins
    // down that the store is a folder of its own on the drive and not the drive's root.
    write_file(fs::path(added["path"].get<std::string>()) / "abc123" / "preview.mp4", "kept");
    EXPECT_EQ(cat().preview_file(clip, "preview.mp4"), a / "ReelWright Previews" / "abc123" / "preview.mp4");
  }
  Mounted mounted({"mount", image.device(), b.string()}, b);
  ASSERT_TRUE(mounted.ok());
  cat().refresh_storage();
  // Nothing was copied or added again. Only the refresh ran, so the store's recorded path must
  // have moved along with its drive.
  EXPECT_EQ(cat().preview_file(clip, "preview.mp4"), b / "ReelWright Previews" / "abc123" / "preview.mp4");
  EXPECT_EQ(cat().preview_store_stats()[0]["path"], (b / "ReelWright Previews").string());
}

// A share over sshfs: followed to another mount point, and when its server freezes, reveal
// answers in time and says the share is slow, not gone; a pass that finds the shares' probe
// slots held leaves it as it was.
TEST_F(RealStorage, AShareIsFollowedToItsNewMountAndAFrozenOneNeverHoldsARequest) {
  if (!SftpServer::available()) GTEST_SKIP() << "sshfs, socat or the sftp server is not installed";
  fs::path share = dir.path() / "share";
  put_clips(share / "Clips", {"A.MP4"});
  // Declared before the mounts and so destroyed after them: the server still answers while they
  // are being unmounted.
  SftpServer server;
  ASSERT_TRUE(server.ok()) << "socat did not start";
  fs::path m1 = dir.path() / "net1", m2 = dir.path() / "net2";
  std::string clip_id;
  {
    Mounted first = server.mount(share, m1);
    if (!first.ok()) GTEST_SKIP() << "sshfs could not mount here (no FUSE?)";
    ASSERT_EQ(scan(m1 / "Clips")["total"], 1);
    EXPECT_TRUE(cat().scan_reads_from_share());
    clip_id = clips()[0]["id"].text();
  }
  Mounted second = server.mount(share, m2);
  ASSERT_TRUE(second.ok());
  // The first mount is gone, so the share can be recognised at the second only by its identity,
  // which holds the server's folder and not the mount point.
  refresh_among_own_shares();
  auto rows = clips();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["state"].text(), "online");
  EXPECT_EQ(rows[0]["mount"].text(), m2.string() + "/");
  EXPECT_EQ(rows[0]["path"].text(), (m2 / "Clips/A.MP4").string());
  EXPECT_EQ(cat().resolve_original(clip_id), (m2 / "Clips/A.MP4").string());

  server.freeze();
  // Run on another thread so that a call stuck on the frozen share shows as a wait that ran out,
  // with a message, instead of a test that stands still.
  auto reveal = std::async(std::launch::async, [&] { return message_of([&] { cat().resolve_original(clip_id); }); });
  ASSERT_EQ(reveal.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "reveal waited on the share";
  EXPECT_EQ(reveal.get(), "Source is taking longer to respond");
  refresh_among_own_shares();  // its probe hangs too: both of the shares' slots are held now
  EXPECT_EQ(clips()[0]["state"].text(), "slow");
  // Set back by hand. The pass that follows finds no free slot, and only a status other than slow
  // can show that it left the source alone.
  cat().connect().run("UPDATE storage_sources SET status='online'");
  refresh_among_own_shares();
  EXPECT_EQ(clips()[0]["state"].text(), "online");
  // Making a preview looks at the source through the same bound.
  cat().connect().run("UPDATE clips SET metadata='{\"duration\":3.0}'");
  auto preview = std::async(std::launch::async, [&] { return message_of([&] { cat().preview(clip_id); }); });
  ASSERT_EQ(preview.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "preview waited on the share";
  // One slot is held by the probe of the reveal and one by that of the first pass after the
  // freeze, so the preview is refused before it touches the share.
  EXPECT_EQ(preview.get(), "Connection checks are busy");
  server.thaw();
  // Waits for the hung probes to finish before the mounts are taken down, and leaves both slots
  // free for whatever runs next in this process.
  EXPECT_TRUE(eventually([] { return storage_identity::free_probe_slots(storage_identity::Slots::Network) == 2; },
                         std::chrono::seconds(30)));
}

}  // namespace
