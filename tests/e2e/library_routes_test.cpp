// Folder labels, smart lists, notes and list exports through the running program, over real
// sockets on a real catalogue file.

#include <gtest/gtest.h>

#include "clip_rows.hpp"
#include "harness.hpp"

namespace rwtest {
namespace {

// Drives a running program through its HTTP routes after placing rows straight into its catalogue,
// so neither a scan nor video files are needed. The database handle lives in an inner block that
// ends before the first request. Steps within a test build on each other: the ids returned for a
// list and a note go into later paths, and several changes are read back through another route.
// Refused requests sit beside the accepted ones and are checked by status, error text or both.
TEST(LibraryRoutes, LabelsSmartListsNotesAndExportsEndToEnd) {
  TempDir dir("rw-library-routes");
  App app({.workspace = dir.path() / "ws"});
  {
    auto db = app.open_db();
    // The comma in this path forces the CSV export to quote the field. Both clips share root and
    // folder, so they make up one folder with a count of 2.
    insert_clip(db, {.id = clip_id(1), .relative_path = "day1/a, b.mp4", .root = "/footage/Clients/Acme"});
    insert_clip(db, {.id = clip_id(2), .relative_path = "day1/c.mp4", .root = "/footage/Clients/Acme"});
    // There is no WHERE, so both clips last 8.0 seconds. That is what lets the note at 2.5 seconds
    // in and keeps the one at 9 out.
    db.run("UPDATE clips SET metadata='{\"duration\":8.0,\"fps\":25.0}'");
  }

  // Folder summaries arrive with the state; a label renames the folder there.
  auto folders = app.get("/api/state").json()["folders"];
  // An assertion, because the next lines index the first element.
  ASSERT_EQ(folders.size(), 1u) << folders.dump();
  EXPECT_EQ(folders[0]["client"], "Acme");
  EXPECT_EQ(folders[0]["count"], 2);
  auto r = app.post("/api/folder-label", {{"root", "/footage/Clients/Acme"}, {"location", "day1"},
                                          {"name", "Day one"}, {"description", "Harbour"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(app.get("/api/state").json()["folders"][0]["name"], "Day one");
  // No clip lies in day9, so there is no folder to label and the request ends in 404.
  r = app.post("/api/folder-label", {{"root", "/footage/Clients/Acme"}, {"location", "day9"}, {"name", "X"},
                                     {"description", ""}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["error"], "Folder not found");

  // A smart list of everything in day1, and a note that shows in the clip's answer.
  r = app.post("/api/smart-lists", {{"name", "Day one"}, {"rules", {{"location", "day1"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string list = r.json()["id"];
  // An unknown rule refuses the whole list; it is not dropped in silence, which would leave a list
  // without filters.
  r = app.post("/api/smart-lists", {{"name", "Bad"}, {"rules", {{"colour", "red"}}}});
  EXPECT_EQ(r.json()["error"], "Invalid smart list filters");
  r = app.post("/api/clips/" + clip_id(1) + "/notes", {{"text", "Gull"}, {"seconds", 2.5}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string note = r.json()["id"];
  EXPECT_EQ(app.get("/api/clips/" + clip_id(1)).json()["notes"][0]["text"], "Gull");
  EXPECT_EQ(app.post("/api/clips/" + clip_id(1) + "/notes", {{"text", "late"}, {"seconds", 9}}).json()["error"],
            "Time must be within the clip, in seconds from its start");

  struct Export {
    const char* format;
    const char* type;
    const char* file;
  };
  // The empty format stands for a request without the parameter, so the first row checks that CSV
  // is the default.
  for (const Export& e : {Export{"", "text/csv; charset=utf-8", "ReelWright-list.csv"},
                          Export{"paths", "text/plain; charset=utf-8", "ReelWright-list.txt"},
                          Export{"xml", "application/xml; charset=utf-8", "ReelWright-list.xml"}}) {
    SCOPED_TRACE(e.format);
    // *e.format is the first character, which is zero for the empty string, so that row gets no
    // query.
    std::string target = "/api/lists/" + list + "/export" + (*e.format ? std::string("?format=") + e.format : "");
    r = app.get(target);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), e.type);
    EXPECT_EQ(r.header("Content-Disposition"), std::string("attachment; filename=\"") + e.file + "\"");
    EXPECT_NE(r.body.find("c.mp4"), std::string::npos) << r.body;
  }
  // The quotes keep the comma in the path from splitting the field. After it come the duration set
  // above, 8.0, and the note written as its time and text, 2.5s: Gull.
  EXPECT_NE(app.get("/api/lists/" + list + "/export").body.find("\"/footage/Clients/Acme/day1/a, b.mp4\",8.0,boat,2.5s: Gull"),
            std::string::npos);
  r = app.get("/api/lists/" + list + "/export?format=pdf");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "Choose CSV, paths or editor XML");
  // An id that names no list gives 404, while an unknown format on an existing list gives 400.
  EXPECT_EQ(app.get("/api/lists/" + std::string(32, 'a') + "/export").status, 404);

  EXPECT_EQ(app.post("/api/clips/" + clip_id(1) + "/notes/" + note + "/delete").status, 200);
  // Deleting the same note again must report that it is gone, not succeed a second time.
  r = app.post("/api/clips/" + clip_id(1) + "/notes/" + note + "/delete");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["error"], "Note not found");
  // The delete was the latest change and stands at index 0, so the history runs from newest to
  // oldest.
  EXPECT_EQ(app.get("/api/state").json()["history"][0]["label"], "Delete clip note");
}

TEST(LibraryRoutes, SourceBrowsingRoutes) {
  TempDir dir("rw-source-routes");
  App app({.workspace = dir.path() / "ws"});
  {
    auto db = app.open_db();
    // Three tables have to agree before a clip shows under a source: the source itself, the root
    // tied to it, and the clip's path and folder within it. The id 'card' links them.
    db.run("INSERT INTO storage_sources(id, name, identity, mount, kind, status, first_seen) "
           "VALUES('card', 'CARD', 'vol:card', '/media/card/', 'drive', 'online', 1)");
    db.run("INSERT INTO storage_roots(root, source_id) VALUES('/media/card', 'card')");
    insert_clip(db, {.id = clip_id(1), .relative_path = "DCIM/A001.MP4", .root = "/media/card"});
    // The values go in by column position, so a change to the columns of storage_files must be
    // followed here.
    db.run("INSERT INTO storage_files VALUES(?, 'card', 'DCIM/A001.MP4', 'DCIM')", clip_id(1));
  }
  auto r = app.get("/api/sources");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["sources"][0]["clips"], 1);
  // No view has been chosen yet, so this is the starting mode.
  EXPECT_EQ(r.json()["view"]["mode"], "home");
  r = app.get("/api/source-folders?source=card");
  EXPECT_EQ(r.json()["folders"][0]["name"], "DCIM");
  EXPECT_EQ(app.get("/api/source-folders?source=card&folder=DCIM").json()["direct_clips"], 1);
  // The offset must be a whole number from zero up. A word, a negative and a fraction are each
  // refused, not read as 0 or cut to 1.
  for (const char* offset : {"x", "-1", "1.5"}) {
    r = app.get(std::string("/api/source-folders?source=card&offset=") + offset);
    EXPECT_EQ(r.status, 400) << offset;
    EXPECT_EQ(r.json()["error"], "Invalid folder page") << offset;
  }
  EXPECT_EQ(app.get("/api/source-folders?source=none").status, 404);
  // Only the shown name changes; the id stays the key, and an unknown id gives 404.
  EXPECT_EQ(app.post("/api/source-name", {{"id", "card"}, {"name", "Drone card"}}).status, 200);
  EXPECT_EQ(app.get("/api/sources").json()["sources"][0]["name"], "Drone card");
  EXPECT_EQ(app.post("/api/source-name", {{"id", "none"}, {"name", "X"}}).status, 404);
  r = app.post("/api/source-view", {{"mode", "folders"}, {"source", "card"}});
  // Whole objects are compared, so an extra key would fail. The added parentheses keep the commas
  // inside the braces from splitting the macro's arguments.
  EXPECT_EQ(r.json(), (Json{{"mode", "folders"}, {"source", "card"}}));
  EXPECT_EQ(app.post("/api/source-view", {{"scope", "all"}}).json()["error"], "Invalid archive view");
}

}  // namespace
}  // namespace rwtest
