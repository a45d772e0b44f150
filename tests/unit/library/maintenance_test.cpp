/*
 * Runs the catalogue's relinking and its background library checks against real files in temporary
 * folders. Workspace registers clips by writing their rows directly, and its run_check starts a
 * check, waits for the worker to end and returns the record that the tests examine. Relinking a
 * single file or a whole root takes two steps: a review yields a plan with a token, and the apply
 * call takes that token and looks at the replacement again before it changes the catalogue.
 * Results are read from the record, the clip rows and the number of backups. Tests that need a
 * mounted file system skip themselves where it cannot be mounted.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "error_of.hpp"
#include "harness.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/library/maintenance.hpp"
#include "reelwright/storage/media.hpp"
#include "storage_fixtures.hpp"

namespace reelwright {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rwtest::error_of;

constexpr std::size_t MiB = 1048576;

// Bytes that differ everywhere, so a changed region shows in the sampled hash.
std::string patterned(std::size_t size, unsigned seed = 0) {
  std::string bytes(size, '\0');
  // With seed 0 the bytes run 0, 131, 11 (262 - 251) and so on, repeating after 251. Two different
  // seeds below 251 give different bytes at every position, so files of one size can be made to
  // differ throughout.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
  return bytes;
}

// Holds one catalogue and the folder for its data and footage. Members are destroyed in reverse
// order, so the catalogue goes before the folder it works in.
struct Workspace {
  rwtest::TempDir dir{"rw-maintain"};
  std::unique_ptr<Catalogue> cat = std::make_unique<Catalogue>(dir / "data");
  int next = 0;

  // A clip registered as a scan would leave it; `hashed` stores its sampled hash too.
  std::string add(const fs::path& file, const fs::path& root, bool hashed = true) {
    // Two letters, sixteen zeros and a number from 10 up give 20 characters, the first id being
    // ab000000000000000010. The length holds for up to 90 clips in a workspace.
    std::string id = "ab" + std::string(16, '0') + std::to_string(10 + next++);
    // The size, time and key are those of the file at this moment. A test that wants a changed or
    // missing file must therefore alter it after calling add.
    auto [key, facts] = media::fingerprint(file);
    // Held over both the insert and the storage registration, so no other holder of the lock sees
    // a clip that is not yet registered.
    std::lock_guard guard(cat->lock);
    auto db = cat->connect();
    // The fingerprint is simply the id with "ff" added, which lets tests check that relinking
    // keeps it. Without `hashed`, sample_hash is NULL, as for a clip whose content was never
    // sampled.
    db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
           "status, ai, updated, source_key, sample_hash) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, 'ready', "
           "'{\"title\":\"Harbour\"}', 1, ?, ?)",
           id, file.string(), root.string(), fs::relative(file, root).generic_string(), file.filename().string(),
           root.filename().string(), static_cast<std::int64_t>(facts.size), facts.modified_ns, id + "ff", key,
           hashed ? db::Value(content_hash(file).sha256) : db::Value());
    cat->register_storage_file(db, id, file.string(), root.string());
    return id;
  }
  // The result is used without a check, so the id must exist.
  db::Row row(const std::string& id) { return *cat->connect().one("SELECT * FROM clips WHERE id=?", id); }
  // Waits for the worker to end instead of watching the state, so the record is final when it is
  // read. A timeout marks the test as failed but still returns the record as it then stands.
  Json wait_check() {
    EXPECT_TRUE(storage_test::eventually([&] { return !cat->maintenance_worker_alive(); }, 60s));
    return cat->maintenance_record();
  }
  // The two roots matter to "relink"; the other checks leave them empty.
  Json run_check(const char* kind, const Json& old_root = "", const Json& new_root = "") {
    cat->start_maintenance(kind, old_root, new_root);
    return wait_check();
  }
  // Counts the entries of the backup folder. A folder that does not exist yet counts as 0, so
  // tests can show that a refused change made no backup.
  std::size_t backups() {
    return fs::exists(dir / "data" / "backups")
               ? std::distance(fs::directory_iterator(dir / "data" / "backups"), fs::directory_iterator())
               : 0;
  }
};

// Moves the modification time and leaves the bytes alone, so the file counts as changed although
// its content is the same. Five seconds is more than even a coarse file system clock would round
// away.
void touch_later(const fs::path& file) {
  fs::last_write_time(file, fs::last_write_time(file) + 5s);
}

TEST(FileLink, RefusesEveryReplacementThatIsNotProvenTheSameAndChangesNothing) {
  Workspace w;
  fs::path root = w.dir / "Footage";
  std::string bytes = patterned(3 * MiB + 7);
  rwtest::write_file(root / "a.mp4", bytes);
  rwtest::write_file(root / "other.mp4", patterned(1000));
  std::string id = w.add(root / "a.mp4", root);
  w.add(root / "other.mp4", root);
  std::string middle_changed = bytes;
  // Flips one bit in the middle byte, at offset 1572867 of 3145735. Size, beginning and end still
  // match, so the sample taken from the middle has to catch it.
  middle_changed[bytes.size() / 2] ^= 1;
  rwtest::write_file(w.dir / "Moved" / "content.mp4", middle_changed);
  rwtest::write_file(w.dir / "Moved" / "short.mp4", bytes.substr(1));
  // The content is right, which leaves the extension as the reason for refusal.
  rwtest::write_file(w.dir / "Moved" / "same.txt", bytes);
  // The path with "." in it names the clip's own file, so paths have to be compared in normalised
  // form. "short.mp4" lacks the first byte and differs in size already.
  struct Case {
    Json path;
    const char* message;
  } cases[] = {
      {Json("Moved/same.mp4"), "Choose an absolute replacement file path"},
      {Json(5), "Choose an absolute replacement file path"},
      {Json((w.dir / "Moved" / "same.txt").string()), "Choose a supported video file"},
      {Json((root / "a.mp4").string()), "Choose a different file location"},
      {Json((root / "." / "a.mp4").string()), "Choose a different file location"},
      {Json((root / "other.mp4").string()), "This replacement is already catalogued"},
      {Json((w.dir / "Moved" / "content.mp4").string()), "Replacement size or content fingerprint does not match"},
      {Json((w.dir / "Moved" / "short.mp4").string()), "Replacement size or content fingerprint does not match"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { w.cat->review_file_link(id, c.path); }), c.message) << c.path;
  // x.mp4 does not exist either; the unknown clip is reported first.
  EXPECT_EQ(error_of([&] { w.cat->review_file_link("ffffffffffffffffffff", (w.dir / "x.mp4").string()); }),
            "Clip not found");

  // The original still there but changed since analysis.
  touch_later(root / "a.mp4");
  // An exact copy, so the refusal comes from the original's new modification time and not from the
  // replacement.
  rwtest::write_file(w.dir / "Moved" / "copy.mp4", bytes);
  EXPECT_EQ(error_of([&] { w.cat->review_file_link(id, (w.dir / "Moved" / "copy.mp4").string()); }),
            "Original changed; rescan it first");
  EXPECT_EQ(w.row(id)["path"].text(), (root / "a.mp4").string());

  // Never hashed, and the original is gone: nothing to compare with.
  rwtest::write_file(w.dir / "Lost" / "b.mp4", bytes);
  // Registered without a hash and then deleted: neither a stored hash nor the old file is left to
  // compare the copy with.
  std::string unhashed = w.add(w.dir / "Lost" / "b.mp4", w.dir / "Lost", false);
  fs::remove(w.dir / "Lost" / "b.mp4");
  EXPECT_EQ(error_of([&] { w.cat->review_file_link(unhashed, (w.dir / "Moved" / "copy.mp4").string()); }),
            "No recorded content fingerprint is available. Reconnect the original and record fingerprints before "
            "matching a renamed file.");
  EXPECT_EQ(w.backups(), 0u);
}

TEST(FileLink, TokensMustBeTheNewestAndTheReplacementUnchanged) {
  Workspace w;
  fs::path root = w.dir / "Footage";
  std::string bytes = patterned(2 * MiB);
  rwtest::write_file(root / "a.mp4", bytes);
  std::string id = w.add(root / "a.mp4", root);
  // A rename keeps content and modification time, so the file at the new name is a perfect match
  // for the clip.
  fs::rename(root / "a.mp4", root / "renamed.mp4");
  std::string target = (root / "renamed.mp4").string();

  Json first = w.cat->review_file_link(id, target);
  // A second review of the same pair makes a new plan, and the token of the first stops working
  // even though nothing on disk has changed.
  Json second = w.cat->review_file_link(id, target);
  EXPECT_NE(first["token"], second["token"]);
  // An outdated token, a well-formed unknown one, null and a number all get the same answer.
  for (const Json& token : {first["token"], Json("0123456789abcdef0123456789abcdef"), Json(nullptr), Json(7)})
    EXPECT_EQ(error_of([&] { w.cat->apply_file_link(token); }), "Review a fresh replacement file first") << token;
  // The bytes still match, but the plan was made for the file as it stood at review, so a new
  // modification time is enough to refuse it.
  touch_later(target);
  EXPECT_EQ(error_of([&] { w.cat->apply_file_link(second["token"]); }), "Replacement changed since review");
  // A failed apply keeps the plan for a retry; the clip is as it was.
  EXPECT_EQ(error_of([&] { w.cat->apply_file_link(second["token"]); }), "Replacement changed since review");
  EXPECT_EQ(w.row(id)["path"].text(), (root / "a.mp4").string());
}

// A renamed copy on another file system is accepted: the clip keeps its id, cache key and
// analysis, the registry follows it to the other drive, and neither file is touched.
TEST(FileLink, RenamedCopyOnAnotherDriveIsLinkedAfterABackup) {
  Workspace w;
  storage_test::Ext4Image image(w.dir.path(), "4c6e8a0b-2d4f-4a61-8b0d-3f5a7c9e1b24", "RELINKCARD");
  if (!image.why_not().empty()) GTEST_SKIP() << image.why_not();
  fs::path m = w.dir / "card";
  // Declared after the workspace and the image, so it is destroyed before both of them.
  storage_test::Mounted mounted({"mount", image.device(), m.string()}, m);
  if (!mounted.ok()) GTEST_SKIP() << "the kernel refused to mount ext4 here";

  fs::path root = w.dir / "Footage";
  std::string bytes = patterned(4 * MiB + 3);
  rwtest::write_file(root / "day1" / "a.mp4", bytes);
  std::string id = w.add(root / "day1" / "a.mp4", root);
  // The folder, the name and the case of the extension all differ from the original; the match has
  // to come from the content.
  rwtest::write_file(m / "Renamed" / "holiday.MOV", bytes);
  // Kept to show at the end that linking did not write to the replacement.
  auto before = fs::last_write_time(m / "Renamed" / "holiday.MOV");
  db::Row old = w.row(id);

  Json plan = w.cat->review_file_link(id, (m / "Renamed" / "holiday.MOV").string());
  EXPECT_EQ(plan["message"],
            "Size and three sampled content regions match. Applying updates only the catalogue link; source files "
            "remain unchanged.");
  EXPECT_EQ(plan["old"], (root / "day1" / "a.mp4").string());
  // The plan's source_key is the clip's key at the time of the review. Its "key" is that of the
  // replacement, and applying puts it in the row, as checked below.
  EXPECT_EQ(plan["source_key"], old["source_key"].text());
  EXPECT_EQ(w.cat->apply_file_link(plan["token"]), (Json{{"id", id}}));
  EXPECT_EQ(w.backups(), 1u);

  db::Row now = w.row(id);
  EXPECT_EQ(now["path"].text(), (m / "Renamed" / "holiday.MOV").string());
  EXPECT_EQ(now["relative_path"].text(), now["path"].text());  // not below the clip's root
  EXPECT_EQ(now["filename"].text(), "holiday.MOV");
  // Applying replaces source_key but keeps this fingerprint.
  EXPECT_EQ(now["fingerprint"].text(), old["fingerprint"].text());
  EXPECT_EQ(now["root"].text(), root.string());
  EXPECT_EQ(now["source_key"].text(), plan["key"].get<std::string>());
  EXPECT_EQ(now["ai"].text(), old["ai"].text());
  auto registered = w.cat->connect().one(
      "SELECT s.mount, f.relative_path FROM storage_files f JOIN storage_sources s ON s.id=f.source_id "
      "WHERE f.clip_id=?", id);
  ASSERT_TRUE(registered);
  // The registry stores a mount and a path below it. Joined and normalised, the two must lead to
  // the new file.
  EXPECT_EQ((fs::path((*registered)["mount"].text()) / (*registered)["relative_path"].text()).lexically_normal(),
            m / "Renamed" / "holiday.MOV");
  EXPECT_EQ(fs::last_write_time(m / "Renamed" / "holiday.MOV"), before);
  EXPECT_TRUE(fs::exists(root / "day1" / "a.mp4"));
  // The plan is spent.
  EXPECT_EQ(error_of([&] { w.cat->apply_file_link(plan["token"]); }), "Review a fresh replacement file first");
}

// Covers the order in which requests are refused. Scan states and a running check are faked by
// setting the catalogue's fields directly, so no timing is involved.
TEST(LibraryChecks, GuardsOfStartingAndOfEverythingThatWaitsForACheck) {
  Workspace w;
  Catalogue& cat = *w.cat;
  EXPECT_EQ(error_of([&] { cat.start_maintenance("tidy"); }), "Unknown library check");
  EXPECT_EQ(error_of([&] { cat.start_maintenance(3); }), "Unknown library check");
  rwtest::write_file(w.dir / "Footage" / "a.mp4", "frames");
  w.add(w.dir / "Footage" / "a.mp4", w.dir / "Footage");
  std::string root = (w.dir / "Footage").string();
  // The last case is the old root with a slash added, which is still the same folder.
  struct Case {
    Json old_root, new_root;
    const char* message;
  } relinks[] = {
      {Json(root), Json("relative/folder"), "Choose the old catalogue root and an absolute replacement folder"},
      {Json(1), Json("/new"), "Choose the old catalogue root and an absolute replacement folder"},
      {Json("/never/scanned"), Json("/new"), "Choose an existing catalogue root"},
      {Json(root), Json(root + "/"), "Choose a different replacement folder"},
  };
  for (const auto& c : relinks)
    EXPECT_EQ(error_of([&] { cat.start_maintenance("relink", c.old_root, c.new_root); }), c.message);

  // Replaces the scan's record under the catalogue's lock, so a test can put a scan into any state
  // without running one.
  auto set_job = [&](Json record) {
    std::lock_guard guard(cat.lock);
    cat.job = std::move(record);
  };
  set_job(Json{{"state", "paused"}, {"root", root}});
  EXPECT_EQ(error_of([&] { cat.start_maintenance("identity"); }), "Finish or end the scan before maintaining source paths");
  // Back to idle, so that the refusals below come from the running check and not from the paused
  // scan.
  set_job(Json{{"state", "idle"}});

  // While a check runs: scans, resume, clearing, undo and relinking wait for it.
  cat._maintenance_running = true;
  EXPECT_EQ(error_of([&] { cat.start_maintenance("health"); }), "A library check is already running");
  EXPECT_EQ(error_of([&] { cat.start_scan(root, 10, nullptr, true, false); }),
            "Wait for the library check to finish before scanning");
  EXPECT_EQ(error_of([&] { cat.resume(false); }), "Wait for the library check to finish");
  set_job(Json{{"state", "cancelled"}, {"started", 1}, {"root", root}});
  // The arguments repeat the record's start time and root, so a mismatch between them cannot be
  // what refuses the call.
  EXPECT_EQ(error_of([&] { cat.clear_scan(1, root); }), "Wait for the library check to finish before clearing the scan.");
  // This is the id add gave to the first clip. The replacement path does not exist, so the guard
  // answers before the file is looked at.
  EXPECT_EQ(error_of([&] { cat.review_file_link("ab000000000000000010", "/x/y.mp4"); }),
            "Finish or end the current scan and library check before changing folder links or undoing changes");
  // The flag was set by hand with no worker behind it, so it is cleared by hand before the
  // catalogue is destroyed.
  cat._maintenance_running = false;
}

TEST(LibraryChecks, IdentityHealthAndDuplicatesOverRealFiles) {
  Workspace w;
  fs::path root = w.dir / "Footage";
  std::string bytes = patterned(2 * MiB);
  rwtest::write_file(root / "a.mp4", bytes);
  rwtest::write_file(root / "copy.mp4", bytes);
  std::string differs = bytes;
  differs[10] ^= 1;  // same size, different first region
  rwtest::write_file(root / "differs.mp4", differs);
  rwtest::write_file(root / "changed.mp4", patterned(100));
  rwtest::write_file(root / "lonely.mp4", patterned(300));
  // All six clips are added without a hash, so a hash found later was stored by one of the checks.
  std::string a = w.add(root / "a.mp4", root, false);
  std::string copy = w.add(root / "copy.mp4", root, false);
  std::string other = w.add(root / "differs.mp4", root, false);
  std::string changed = w.add(root / "changed.mp4", root, false);
  std::string lonely = w.add(root / "lonely.mp4", root, false);
  rwtest::write_file(root / "gone.mp4", "x");
  // Registered while the file exists, because add reads its fingerprint, and deleted right after.
  w.add(root / "gone.mp4", root, false);
  fs::remove(root / "gone.mp4");
  touch_later(root / "changed.mp4");

  Json health = w.run_check("health");
  EXPECT_EQ(health["state"], "complete");
  EXPECT_EQ(health["done"], 6);
  EXPECT_EQ(health["total"], 6);
  // Three states occur, and states without clips are not listed: 4 available, 1 changed and 1
  // missing make the 6 clips.
  EXPECT_EQ(health["source_counts"].size(), 3u) << health.dump();
  EXPECT_EQ(health["source_counts"]["available"], 4);
  EXPECT_EQ(health["source_counts"]["changed"], 1);
  EXPECT_EQ(health["source_counts"]["missing"], 1);
  EXPECT_EQ(health["error_count"], 2);
  // The changed clip was registered before the missing one, and its error comes first. The text is
  // the state followed by its explanation.
  EXPECT_EQ(health["errors"][0]["error"], "changed: Source changed since analysis; rescan before using new previews");

  Json duplicates = w.run_check("duplicates");
  EXPECT_EQ(duplicates["state"], "complete") << duplicates.dump();
  // The last phase stays in the record and shows that matching samples were confirmed over the
  // whole content.
  EXPECT_EQ(duplicates["phase"], "Confirming matching files with full SHA-256");
  ASSERT_EQ(duplicates["groups"].size(), 1u);
  // Collected into a set because the order within a group does not matter.
  std::set<std::string> members;
  for (const auto& entry : duplicates["groups"][0]) {
    members.insert(entry["id"].get<std::string>());
    EXPECT_EQ(entry["size"], 2 * MiB);
    EXPECT_EQ(entry["title"], "Harbour");
  }
  EXPECT_EQ(members, (std::set<std::string>{a, copy}));
  EXPECT_FALSE(w.row(other)["sample_hash"].is_null());  // shares the size: hashed
  EXPECT_TRUE(w.row(lonely)["sample_hash"].is_null());  // no size twin: never read

  Json identity = w.run_check("identity");
  EXPECT_EQ(identity["state"], "complete");
  // The identity check hashes what the duplicate check had passed over.
  EXPECT_EQ(w.row(lonely)["sample_hash"].text(), content_hash(root / "lonely.mp4").sha256);
  // The changed file gets no hash: it would describe other content than what was analysed, and
  // later comparisons would trust it.
  EXPECT_TRUE(w.row(changed)["sample_hash"].is_null());
  EXPECT_EQ(identity["error_count"], 2);  // the changed file and the gone one
}

TEST(LibraryChecks, DuplicatesWithoutEqualSizesReadNothing) {
  Workspace w;
  for (int i = 0; i < 3; ++i) {
    fs::path file = w.dir / "F" / ("c" + std::to_string(i) + ".mp4");
    // Sizes of 100, 101 and 102 bytes, so no two files can be duplicates.
    rwtest::write_file(file, patterned(100 + i));
    w.add(file, w.dir / "F", false);
    ::chmod(file.c_str(), 0);  // reading would fail for anyone but root; the check must not try
    fs::remove(file);          // and it is gone, so any read would be an error
  }
  Json record = w.run_check("duplicates");
  EXPECT_EQ(record["state"], "complete");
  EXPECT_EQ(record["groups"], Json::array());
  // The key is absent altogether, not zero: no file was opened, so no error was counted.
  EXPECT_FALSE(record.contains("error_count"));
}

// A folder tree copied to a new place: verified item by item, applied whole with a backup
// first, labels and smart lists following the root.
TEST(RootRelink, PlanVerifiesEachFileAndApplyMovesTheRootWithLabelsAndLists) {
  Workspace w;
  fs::path old_root = w.dir / "Old", new_root = w.dir / "New";
  std::vector<std::string> ids;
  for (const char* name : {"day1/a.mp4", "day1/b.mp4", "day2/c.mp4"}) {
    // name[5] is the letter after the folder, 'a', 'b' or 'c', so the three files have different
    // content at the same size.
    rwtest::write_file(old_root / name, patterned(MiB + 5, name[5]));
    ids.push_back(w.add(old_root / name, old_root));
    fs::create_directories((new_root / name).parent_path());
    // The copy gets its own modification time, so it has to be verified by content.
    fs::copy_file(old_root / name, new_root / name);
  }
  // c.mp4's old copy is gone, and its stored hash is all that proves the new one.
  fs::remove(old_root / "day2" / "c.mp4");
  {
    auto db = w.cat->connect();
    // A label and a smart list both refer to the old root by its path, and would point to nothing
    // if applying moved the clips alone.
    db.run("INSERT INTO folder_labels(root, location, name, description) VALUES(?, 'day1', 'Wedding', '')",
           old_root.string());
    db.run("INSERT INTO lists(id, name, name_key, created, rules) VALUES('l1', 'Smart', 'smart', 1, ?)",
           dump_compact(Json{{"root", old_root.string()}}));
  }
  Json record = w.run_check("relink", old_root.string(), new_root.string());
  ASSERT_EQ(record["state"], "complete") << record.dump();
  ASSERT_EQ(record["plan"]["items"].size(), 3u) << record.dump();
  for (const auto& item : record["plan"]["items"]) EXPECT_EQ(item["verified"], true);
  std::string token = record["plan"]["token"];

  EXPECT_EQ(error_of([&] { w.cat->apply_relink("0123456789abcdef0123456789abcdef"); }), "Review a fresh relink plan first");
  // The confirmation must be a true or false value; text is refused, not read as agreement.
  EXPECT_EQ(error_of([&] { w.cat->apply_relink(token, "yes"); }), "Invalid confirmation");
  // One replacement touched after planning: nothing moves.
  touch_later(new_root / "day1" / "b.mp4");
  // One changed file stops the whole plan. It is the second of three, and the first clip's root is
  // checked to show that no part was applied. The refusal also comes before a backup is made.
  EXPECT_EQ(error_of([&] { w.cat->apply_relink(token); }), "A replacement changed since review. Build a fresh plan.");
  EXPECT_EQ(w.row(ids[0])["root"].text(), old_root.string());
  EXPECT_EQ(w.backups(), 0u);

  // A fresh plan (b's old copy is now older than its new one, but the content is the same).
  record = w.run_check("relink", old_root.string(), new_root.string());
  ASSERT_EQ(record["plan"]["items"].size(), 3u) << record.dump();
  // Returns the number of clips moved.
  EXPECT_EQ(w.cat->apply_relink(record["plan"]["token"]), 3);
  EXPECT_EQ(w.backups(), 1u);
  // The record is reset once the plan has been applied, so the plan cannot be used again.
  EXPECT_EQ(w.cat->maintenance_record(), (Json{{"state", "idle"}}));
  for (const auto& id : ids) {
    db::Row row = w.row(id);
    EXPECT_EQ(row["root"].text(), new_root.string());
    // The relative path stays, so the new path is the new root joined with it.
    EXPECT_EQ(row["path"].text(), (new_root / row["relative_path"].text()).string());
    EXPECT_EQ(row["fingerprint"].text(), id + "ff");
  }
  auto db = w.cat->connect();
  EXPECT_EQ(db.scalar("SELECT name FROM folder_labels WHERE root=? AND location='day1'", new_root.string()).text(),
            "Wedding");
  Json rules = db.scalar("SELECT rules FROM lists WHERE id='l1'").parse_json();
  // The single "root" is emptied and the new folder goes into the "roots" list, which replaces it.
  EXPECT_EQ(rules["root"], "");
  EXPECT_EQ(rules["roots"], Json::array({new_root.string()}));  // no clip left on the old root
}

TEST(RootRelink, UnverifiedEscapingAndDifferentFilesAreHandledPerClip) {
  Workspace w;
  fs::path old_root = w.dir / "Old", new_root = w.dir / "New";
  // Writes a file under the old root, registers it, and puts a copy with the same relative path
  // under the new root. Each test file is then spoiled in its own way.
  auto make = [&](const std::string& name, bool hashed) {
    rwtest::write_file(old_root / name, patterned(5000, name[0]));
    std::string id = w.add(old_root / name, old_root, hashed);
    fs::create_directories((new_root / name).parent_path());
    fs::copy_file(old_root / name, new_root / name, fs::copy_options::overwrite_existing);
    // Gives the copy the original's time, so that size and time agree. For a clip without a hash
    // that is what the match rests on.
    fs::last_write_time(new_root / name, fs::last_write_time(old_root / name));
    return id;
  };
  std::string plain = make("plain.mp4", false);
  make("escape/e.mp4", true);
  make("differs.mp4", true);
  // The same 5000 bytes in size but made with seed 99 instead of 'd', which is 100, so each byte
  // differs and the content sample has to reveal it.
  rwtest::write_file(new_root / "differs.mp4", patterned(5000, 99));
  // The new copy of escape/ is a link that leads out of the new root.
  fs::remove_all(new_root / "escape");
  fs::create_directories(w.dir / "Outside");
  // The content behind the link is identical, so its location outside the new root is the reason
  // for refusal.
  fs::copy_file(old_root / "escape" / "e.mp4", w.dir / "Outside" / "e.mp4");
  fs::create_directory_symlink(w.dir / "Outside", new_root / "escape");
  fs::remove(old_root / "plain.mp4");  // no hash and no old copy: the timestamp is all there is

  Json record = w.run_check("relink", old_root.string(), new_root.string());
  // The check completes although two clips were refused: they go into the errors and the remaining
  // one into the plan.
  ASSERT_EQ(record["state"], "complete");
  ASSERT_EQ(record["plan"]["items"].size(), 1u) << record.dump();
  EXPECT_EQ(record["plan"]["items"][0]["id"], plain);
  EXPECT_EQ(record["plan"]["items"][0]["verified"], false);
  std::map<std::string, std::string> errors;
  // Keyed by file name, so the order of the errors does not matter.
  for (const auto& e : record["errors"]) errors[fs::path(e["path"].get<std::string>()).filename()] = e["error"];
  EXPECT_EQ(errors, (std::map<std::string, std::string>{{"e.mp4", "Replacement escapes the selected folder"},
                                                         {"differs.mp4", "Content sample differs"}}));
  std::string token = record["plan"]["token"];
  EXPECT_EQ(error_of([&] { w.cat->apply_relink(token); }),
            "Some old entries have no content fingerprint. Review and explicitly accept metadata-only matches.");
  // With the explicit acceptance the unverified match is applied. The result is 1 because the two
  // refused clips are not in the plan.
  EXPECT_EQ(w.cat->apply_relink(token, true), 1);
  EXPECT_EQ(w.row(plain)["root"].text(), new_root.string());
}

// A check that is stopped ends "cancelled" and keeps what it stored so far.
TEST(LibraryChecks, StoppingEndsCancelledAndKeepsStoredHashes) {
  Workspace w;
  // Forty files of 2 MiB with different content give the check enough work to be caught halfway.
  for (int i = 0; i < 40; ++i) {
    fs::path file = w.dir / "F" / ("c" + std::to_string(i) + ".mp4");
    rwtest::write_file(file, patterned(2 * MiB, i));
    w.add(file, w.dir / "F", false);
  }
  w.cat->start_maintenance("identity");
  // Stopping waits for the first finished clip, so that at least one hash is stored. The default
  // of 0 covers a record that has no count yet.
  ASSERT_TRUE(storage_test::eventually([&] { return w.cat->maintenance_record().value("done", 0) >= 1; }, 30s));
  w.cat->stop_maintenance();
  Json record = w.wait_check();
  // On a fast machine all forty may be done before the stop arrives. That says nothing about
  // stopping, so the test is skipped and not failed.
  if (record["done"] == 40) GTEST_SKIP() << "the check finished before it could be stopped";
  EXPECT_EQ(record["state"], "cancelled");
  auto hashed = w.cat->connect().scalar("SELECT count(*) FROM clips WHERE sample_hash IS NOT NULL").integer();
  EXPECT_GE(hashed, 1);
  EXPECT_LT(hashed, 40);
}

using storage_test::Mounted;
using storage_test::SftpServer;

// The availability count over a catalogue with one share frozen: it finishes, and every clip
// of the share is counted unavailable after one wait.
TEST(LibraryChecksOnShares, HealthCountFinishesWithAFrozenShare) {
  if (!SftpServer::available()) GTEST_SKIP() << "sshfs, socat or the sftp server is not installed";
  Workspace w;
  fs::path share = w.dir / "share";
  fs::create_directories(share / "Clips");
  SftpServer server;
  ASSERT_TRUE(server.ok());
  fs::path m = w.dir / "net";
  Mounted mounted = server.mount(share, m);
  if (!mounted.ok()) GTEST_SKIP() << "sshfs could not mount here (no FUSE?)";
  for (int i = 0; i < 20; ++i) {
    // Written into the shared folder directly, not through the mount; the clips are later
    // registered by their path on the mount.
    rwtest::write_file(share / "Clips" / ("n" + std::to_string(i) + ".mp4"), "net");
    rwtest::write_file(w.dir / "Local" / ("l" + std::to_string(i) + ".mp4"), "local");
  }
  {
    std::lock_guard guard(w.cat->lock);
    // Runs before any clip on the mount is added. The lock is released at the end of this block,
    // before add takes it again.
    w.cat->prepare_scan_source((m / "Clips").string());
  }
  for (int i = 0; i < 20; ++i) {
    w.add(m / "Clips" / ("n" + std::to_string(i) + ".mp4"), m / "Clips", false);
    w.add(w.dir / "Local" / ("l" + std::to_string(i) + ".mp4"), w.dir / "Local", false);
  }
  // Frozen only now, since add reads each file's fingerprint through the mount.
  server.freeze();
  auto started = std::chrono::steady_clock::now();
  Json record = w.run_check("health");
  auto took = std::chrono::steady_clock::now() - started;
  // Thawed before the assertions, so the mount answers again however they turn out.
  server.thaw();
  EXPECT_EQ(record["state"], "complete");
  EXPECT_EQ(record["source_counts"].size(), 2u) << record.dump();
  EXPECT_EQ(record["source_counts"]["available"], 20);
  EXPECT_EQ(record["source_counts"]["offline"], 20);
  // Half a second of waiting for each of the 20 frozen clips would already use up the 10 seconds,
  // so a long wait per clip would fail here.
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace reelwright
