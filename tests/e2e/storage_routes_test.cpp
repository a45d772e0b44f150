// GET /api/file-locations against the running program, over a real socket, on a catalogue
// whose clips and verifications are written straight into its database.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "harness.hpp"
#include "reelwright/store/db.hpp"

namespace rwtest {
namespace {

// Sets up two clips with the same name, size and verification value on two sources, then asks for
// one of them. Both paths must come back, even though the second source is offline.
TEST(StorageRoutes, FileLocationsOfAClipAndItsVerifiedCopy) {
  TempDir dir("rw-storage-e2e");
  App app({.workspace = dir.path() / "ws"});
  {
    auto db = app.open_db();
    db.run(
        "INSERT INTO storage_sources(id, name, identity, mount, kind, status, first_seen) "
        "VALUES('s1', 'Card A', 'vol:a', '/media/a/', 'drive', 'online', 1), "
        "('s2', 'Backup', 'vol:b', '/media/b/', 'drive', 'offline', 1)");
    // The key is built from the id, "keyc1" for c1, and the same key goes into the clip and into
    // its verification row.
    for (const auto& [id, path, source] :
         {std::tuple{"c1", "/media/a/A.MP4", "s1"}, std::tuple{"c2", "/media/b/A.MP4", "s2"}}) {
      db.run(
          "INSERT INTO clips(id, path, root, relative_path, filename, location, size, "
          "modified_ns, fingerprint, updated, source_key) "
          "VALUES(?, ?, '/', 'A.MP4', 'A.MP4', '', 700, 1, 'fp', 0, ?)",
          id, path, std::string("key") + id);
      db.run("INSERT INTO storage_files VALUES(?, ?, 'A.MP4', '')", id, source);
      // The string of 64 characters is the same for both clips while their keys differ, so the two
      // rows record equal content.
      db.run("INSERT INTO storage_verified VALUES(?, ?, 700, ?, 5)", id, std::string(64, 'c'),
             std::string("key") + id);
    }
  }
  auto answer = app.get("/api/file-locations?id=c1");
  ASSERT_EQ(answer.status, 200) << answer.body;
  Json locations = answer.json()["locations"];
  ASSERT_EQ(locations.size(), 2u) << answer.body;
  // A set makes the check independent of the order of the answer. The size was checked before,
  // because a set would hide a path listed twice.
  std::set<std::string> paths;
  for (const auto& l : locations) paths.insert(l["path"].get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{"/media/a/A.MP4", "/media/b/A.MP4"}));

  // An unknown id and a missing one get the same answer.
  for (const char* target : {"/api/file-locations?id=nope", "/api/file-locations"}) {
    auto missing = app.get(target);
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_EQ(missing.json().value("error", ""), "Clip not found") << target;
  }
}

}  // namespace
}  // namespace rwtest
