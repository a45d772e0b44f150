// The archive task end to end through the real program: a backup while the program runs,
// its restore into a new folder, a review export and its download, and the chooser routes
// with a stand-in zenity on PATH.

#include <gtest/gtest.h>

#include <thread>

#include "clip_rows.hpp"
#include "harness.hpp"
#include "footage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using reelwright::Json;
using rwtest::App;
using rwtest::write_file;

// Polls the archive record until it is no longer running.
Json finished(App& app) {
  // Call this after the POST has answered. It depends on the new task having replaced the record
  // by then, or it would return the previous task's finished record. After 60 seconds it gives
  // null, which fails the callers' state checks.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    Json archive = app.get("/api/activity").json()["archive"];
    if (archive["state"] != "running") return archive;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

TEST(ArchiveRoutes, BackupRestoreAndReviewDownload) {
  rwtest::TempDir dir;
  App app({.workspace = dir.path() / "library"});
  std::string list;
  {
    // The inner scope closes the test's own database connection before the program is asked to
    // write.
    auto db = app.open_db();
    rwtest::insert_clip(db, {.id = rwtest::clip_id(1)});
  }
  list = app.post("/api/lists", Json{{"name", "Picks"}}).json()["id"].get<std::string>();
  ASSERT_EQ(app.post("/api/lists/" + list + "/membership", Json{{"clip_id", rwtest::clip_id(1)}, {"value", true}}).status, 200);
  // A cached still that exists only as a file, so finding it after the restore shows that the
  // backup carries files as well as the database.
  write_file(dir.path() / "library" / "data" / "cache" / (rwtest::clip_id(1) + "0000") / "frame-2.jpg", "still");

  // No archive task has run yet, so both routes must refuse with a message of their own.
  EXPECT_EQ(app.get("/api/review-download").json()["error"], "Create a review export first");
  EXPECT_EQ(app.post("/api/archive-reveal").json()["error"], "Nothing to show yet");

  ASSERT_EQ(app.post("/api/library-backup", Json{{"action", "backup"}}).status, 200);
  Json backup = finished(app);
  ASSERT_EQ(backup["state"], "complete") << backup;
  EXPECT_EQ(backup["message"], "Backup saved");
  fs::path file = backup["path"].get<std::string>();
  EXPECT_TRUE(fs::exists(file));
  // A folder of the user's choosing, and one that is not there.
  fs::create_directories(dir.path() / "away");
  // The first folder exists and the second does not. The refusal for the second is read from the
  // archive record, so a bad destination shows up as the task's message; the status of the POST is
  // not checked here.
  for (const fs::path& destination : {dir.path() / "away", dir.path() / "gone"}) {
    app.post("/api/library-backup", Json{{"action", "backup"}, {"destination", destination.string()}});
    Json away = finished(app);
    if (fs::exists(destination)) {
      ASSERT_EQ(away["state"], "complete") << away;
      // The backup must lie directly in the chosen folder, not in a subfolder of it.
      EXPECT_EQ(fs::path(away["path"].get<std::string>()).parent_path(), destination);
    } else {
      EXPECT_EQ(away["message"], "Choose an existing folder for the backup");
    }
  }

  // Left uncreated on purpose, because a restore accepts only a workspace folder that does not
  // exist yet. The archive used is the first backup, whose path was kept in `file`.
  fs::path target = dir.path() / "copy";
  ASSERT_EQ(app.post("/api/library-backup",
                     Json{{"action", "restore"}, {"archive", file.string()}, {"workspace", target.string()}})
                .status,
            200);
  Json restored = finished(app);
  EXPECT_EQ(restored["state"], "complete") << restored;
  EXPECT_EQ(restored["message"], "Restored into a new workspace");
  EXPECT_EQ(restored["path"], target.string());
  EXPECT_TRUE(fs::exists(target / "data" / "cache" / (rwtest::clip_id(1) + "0000") / "frame-2.jpg"));

  // The same target again fails as a task, with the message, and nothing changes there.
  app.post("/api/library-backup", Json{{"action", "restore"}, {"archive", file.string()}, {"workspace", target.string()}});
  Json again = finished(app);
  EXPECT_EQ(again["state"], "failed");
  EXPECT_EQ(again["message"],
            "Choose a new workspace folder that does not exist; existing libraries are never overwritten");

  // After a backup replaced the record, there is no review to download.
  EXPECT_EQ(app.get("/api/review-download").status, 400);
  // The list holds the one clip added at the start. This replaces the failed restore as the
  // current record, which is what makes the download below possible.
  app.post("/api/library-backup", Json{{"action", "review"}, {"list", list}});
  Json review = finished(app);
  ASSERT_EQ(review["state"], "complete") << review;
  EXPECT_EQ(review["message"], "Review export ready");
  auto download = app.get("/api/review-download");
  EXPECT_EQ(download.status, 200);
  // ZIP files start with the letters PK, so this tells an archive from an error body sent with
  // status 200.
  EXPECT_EQ(download.body.substr(0, 2), "PK");
  app.quit();
}

TEST(ArchiveRoutes, ChooserRoutesAnswerWhatTheDesktopChooserAnswers) {
  rwtest::TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  // Imitates zenity's contract: exit status 1 for a cancelled dialog, otherwise the chosen path on
  // standard output and status 0. The shebang must be the very first characters of the raw string
  // for the script to run.
  reelwright::testing::write_script(bin / "zenity", R"(#!/bin/sh
case "$RW_ANSWER" in
  cancel) exit 1 ;;
  *) printf '%s\n' "$RW_ANSWER"; exit 0 ;;
esac
)");
  fs::path drive = dir.path() / "drive";
  fs::create_directories(drive);
  // The answer travels in the environment, which is fixed when the program starts, so each answer
  // needs its own program and its own library folder.
  for (const char* answer : {"cancel", "select"}) {
    App app({.workspace = dir.path() / (std::string("library-") + answer),
             .env = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                     {"DISPLAY", ":0"},
                     // No session bus, so no desktop portal: zenity is the chooser.
                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()},
                     {"RW_ANSWER", answer == std::string("cancel") ? "cancel" : drive.string()}}});
    Json folder = app.post("/api/browse-folder", Json{{"initial", "/"}}).json();
    Json file = app.post("/api/browse-file").json();
    Json backup = app.post("/api/browse-backup").json();
    Json store = app.post("/api/preview-stores/add").json();
    // The conversion to std::string makes this compare text; two plain char pointers would be
    // compared by address.
    if (answer == std::string("cancel")) {
      EXPECT_EQ(folder, (Json{{"path", nullptr}, {"cancelled", true}}));
      EXPECT_EQ(file, (Json{{"path", nullptr}}));
      EXPECT_EQ(backup, (Json{{"path", nullptr}}));
      EXPECT_EQ(store, (Json{{"cancelled", true}}));
      // A cancelled choice must leave nothing on the drive. This pass runs before the selecting
      // one, so it cannot see anything that pass puts there.
      EXPECT_FALSE(fs::exists(drive / "ReelWright Previews"));
    } else {
      EXPECT_EQ(folder, (Json{{"path", drive.string()}, {"cancelled", false}}));
      EXPECT_EQ(backup, (Json{{"path", drive.string()}}));
      EXPECT_EQ(store["cancelled"], false);
      // The route reports the resolved path, so the expectation is made canonical too; otherwise a
      // temporary folder reached through a symbolic link would not match.
      EXPECT_EQ(store["path"], (fs::canonical(drive) / "ReelWright Previews").string());
    }
    // A starting folder that is not text is refused whichever answer the chooser would give.
    EXPECT_EQ(app.post("/api/browse-folder", Json{{"initial", 7}}).json()["error"], "Invalid starting folder");
    app.quit();
  }
}

}  // namespace
