// Source browsing on a real catalogue file: which roots a source lists, its figures and
// display name, folder pages level by level, and the saved storage view.

#include <gtest/gtest.h>

#include "clip_rows.hpp"
#include "error_of.hpp"
#include "harness.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/catalog.hpp"

namespace reelwright {
namespace {

using rwtest::error_of;
using rwtest::TempDir;

// The helpers write sources, roots and clips straight into the catalogue's tables, so no scan runs
// and none of the /mnt, /media or /srv paths has to exist. Tests then read the result back through
// the catalogue's own methods.
class SourceBrowsing : public ::testing::Test {
 protected:
  // One source row plus one row for each scanned root. Roots are absolute paths without a trailing
  // slash, which clip() relies on.
  void source(const std::string& id, const std::string& name, const std::string& mount,
              const std::vector<std::string>& roots) {
    auto db = catalogue.connect();
    db.run("INSERT INTO storage_sources(id, name, identity, mount, kind, status, first_seen) "
           "VALUES(?, ?, ?, ?, 'drive', 'online', 1)",
           id, name, "vol:" + id, mount);
    for (const auto& root : roots) db.run("INSERT INTO storage_roots(root, source_id) VALUES(?, ?)", root, id);
  }
  // A clip of `source` at `relative` (below the mount), scanned under `root`.
  void clip(const std::string& source_id, const std::string& mount, const std::string& root,
            const std::string& relative, const std::string& status = "ready", const std::string& title = "") {
    // Ids count up from 1 within a test, so clip_id(1) is the first clip added. The id also serves
    // as the fingerprint, which keeps clips distinct.
    std::string id = rwtest::clip_id(++clips_);
    // Plain joining, so the mount passed here must end in a slash.
    std::string path = mount + relative;
    // The + 1 skips the slash after the root: "/mnt/e/Footage/2024/b.mp4" under
    // "/mnt/e/Footage/2024" leaves "b.mp4".
    std::string below_root = path.substr(root.size() + 1);
    auto slash = below_root.find('/');
    auto parent_end = relative.rfind('/');
    auto db = catalogue.connect();
    // The location is the first folder below the root, or the root's own name for a file directly
    // in it: "2023/a.mp4" gives "2023", while "b.mp4" under ".../2024" gives "2024". Each clip has
    // 100 bytes, so byte totals are a hundred times the clip count.
    db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
           "status, ai, frame_times, updated) VALUES(?, ?, ?, ?, ?, ?, 100, 1, ?, ?, ?, '[1]', 1)",
           id, path, root, below_root, path.substr(path.rfind('/') + 1),
           slash == std::string::npos ? root.substr(root.rfind('/') + 1) : below_root.substr(0, slash), id, status,
           Json{{"title", title.empty() ? "Clip " + id : title}}.dump());
    // Here the path is relative to the mount, while the clips row holds it relative to the scanned
    // root. The parent is empty for a file at the top of the mount.
    db.run("INSERT INTO storage_files(clip_id, source_id, relative_path, parent) VALUES(?, ?, ?, ?)", id, source_id,
           relative, parent_end == std::string::npos ? "" : relative.substr(0, parent_end));
  }
  // With any number of sources other than one this returns just the count, so looking up a key on
  // the result fails instead of reading the wrong source.
  Json only(const std::string& media_type = "") {
    Json all = catalogue.storage_sources(media_type);
    return all.size() == 1 ? all[0] : Json(all.size());
  }
  // Keeps the order of the page, so comparisons with it check the sorting too.
  std::vector<std::string> names(const Json& page) {
    std::vector<std::string> out;
    for (const Json& f : page["folders"]) out.push_back(f["name"]);
    return out;
  }

  // Must stay above catalogue: members are initialised in order of declaration, and the
  // catalogue's path is built from this one.
  TempDir dir;
  Catalogue catalogue{dir / "data"};
  int clips_ = 0;
};

TEST_F(SourceBrowsing, OnlyTheOutermostRootsAreListedUntilTheMountItselfIsScanned) {
  // The second root lies inside the first, so only "Footage" should be listed.
  source("e", "Archive", "/mnt/e/", {"/mnt/e/Footage", "/mnt/e/Footage/2024"});
  clip("e", "/mnt/e/", "/mnt/e/Footage", "Footage/2023/a.mp4");
  clip("e", "/mnt/e/", "/mnt/e/Footage/2024", "Footage/2024/b.mp4", "sampled");
  Json s = only();
  EXPECT_EQ(s["roots"], Json::array({"/mnt/e/Footage"}));
  EXPECT_EQ(s["root_folders"], Json::parse(R"([{"name":"Footage","path":"Footage","pending":false}])"));
  EXPECT_EQ(s["clips"], 2);
  EXPECT_EQ(s["bytes"], 200);
  // The "sampled" clip counts towards clips and bytes but not as analysed.
  EXPECT_EQ(s["analysed"], 1);
  EXPECT_EQ(s["display_path"], "/mnt/e/Footage");
  EXPECT_EQ(s["device_name"], "Archive");
  EXPECT_EQ(s["device_type"], "Drive");
  EXPECT_EQ(s.count("root_aliases"), 0u);
  EXPECT_EQ(s["preview_count"], 0);
  Json top = catalogue.source_folder("e");
  EXPECT_EQ(names(top), (std::vector<std::string>{"Footage"}));
  // Counts both clips, although they were scanned under different roots.
  EXPECT_EQ(top["folders"][0]["clips"], 2);
  EXPECT_EQ(top["folders"][0]["description"], "");  // not every clip is ready

  // The mount itself, now the outermost root, takes the place of "Footage" in the list.
  catalogue.connect().run("INSERT INTO storage_roots(root, source_id) VALUES('/mnt/e', 'e')");
  clip("e", "/mnt/e/", "/mnt/e", "Stills/c.mp4");
  EXPECT_EQ(only()["roots"], Json::array({"/mnt/e"}));
  EXPECT_EQ(only()["display_path"], "/mnt/e");
  // Pages are built from paths below the mount, so "Stills" appears beside "Footage".
  EXPECT_EQ(names(catalogue.source_folder("e")), (std::vector<std::string>{"Footage", "Stills"}));
  Json deeper = catalogue.source_folder("e", "Footage");
  EXPECT_EQ(names(deeper), (std::vector<std::string>{"2023", "2024"}));
  EXPECT_EQ(deeper["folders"][0]["path"], "Footage/2023");
  // The only clip in "2023" is ready, so the folder takes its title. "Footage" above stayed blank
  // because it also holds the sampled clip.
  EXPECT_EQ(deeper["folders"][0]["description"], "Clip " + rwtest::clip_id(1));
  EXPECT_EQ(deeper["direct_clips"], 0);
}

TEST_F(SourceBrowsing, DisplayNamesComeFromTheFolderContextUnlessTheUserNamedTheSource) {
  // The folder names below the mount are the only useful hint here: "Card 01" and "DCIM" are
  // passed over, and "Acme Launch" becomes the name.
  source("c", "Untitled", "/media/jo/CARD/", {"/media/jo/CARD/Acme Launch/Card 01/DCIM"});
  clip("c", "/media/jo/CARD/", "/media/jo/CARD/Acme Launch/Card 01/DCIM", "Acme Launch/Card 01/DCIM/A001.MP4");
  EXPECT_EQ(only()["name"], "Acme Launch");
  // The drive's own name stays available beside the derived one.
  EXPECT_EQ(only()["device_name"], "Untitled");
  EXPECT_EQ(only()["context"], "Acme Launch");

  // Blank once trimmed, so it fails the length rule. A value that is not text gets a different
  // message.
  EXPECT_EQ(error_of([&] { catalogue.rename_source("c", "  "); }),
            "Use a list name of 1–80 characters, without line breaks");
  EXPECT_EQ(error_of([&] { catalogue.rename_source("c", 7); }), "Enter a list name");
  EXPECT_EQ(error_of([&] { catalogue.rename_source("nope", "Name"); }), "Source not found");
  // The surrounding spaces are dropped before saving, as the next check shows, and the given name
  // now wins over the folder context.
  EXPECT_EQ(catalogue.rename_source("c", " Launch card "), (Json{{"ok", true}}));
  EXPECT_EQ(only()["name"], "Launch card");
}

TEST_F(SourceBrowsing, ARenameIsUndoneFromTheJournalWithoutTouchingWhatChecksWrote) {
  source("r", "USB", "/media/r/", {"/media/r/Shoot"});
  clip("r", "/media/r/", "/media/r/Shoot", "Shoot/a.mp4");
  catalogue.rename_source("r", "Harbour drive");
  // The journal lists the newest entry first.
  Json newest = catalogue.history()[0];
  EXPECT_EQ(newest["summary"], "Renamed USB to Harbour drive");
  // A storage check meanwhile marks the drive offline: undoing the name keeps that.
  catalogue.connect().run("UPDATE storage_sources SET status='offline' WHERE id='r'");
  // Undo has to put back only what the rename changed. Restoring the whole row as it was before
  // would turn the status back to "online".
  catalogue.undo(newest["id"]);
  auto row = catalogue.connect().one("SELECT name, custom_name, status FROM storage_sources WHERE id='r'");
  EXPECT_EQ((*row)[0].text(), "USB");
  // The flag has to go back along with the name, or "USB" would count as a name the user chose.
  EXPECT_EQ((*row)[1].integer(), 0);
  EXPECT_EQ((*row)[2].text(), "offline");
}

TEST_F(SourceBrowsing, ChildContextsReadTheMountAsAFolderWhenItHasNoTrailingSeparator) {
  // The mount equals its only root and has no trailing slash. The clip below is still given one,
  // because clip() joins the two strings directly.
  source("m", "Card", "/srv/Clients", {"/srv/Clients"});
  clip("m", "/srv/Clients/", "/srv/Clients", "Acme/Day1/a.mp4");
  Json top = catalogue.source_folder("m");
  EXPECT_EQ(names(top), (std::vector<std::string>{"Acme"}));
  EXPECT_EQ(top["folders"][0]["context"], "Acme");
  // One level down, the context carries the parent as well as the folder itself.
  EXPECT_EQ(catalogue.source_folder("m", "Acme")["folders"][0]["context"], "Acme · Day1");
}

TEST_F(SourceBrowsing, AMediaTypeLeavesOutSourcesWithoutSuchClipsUnlessAScanWorksThere) {
  source("v", "Videos", "/mnt/v/", {"/mnt/v/Shoot"});
  clip("v", "/mnt/v/", "/mnt/v/Shoot", "Shoot/a.mp4");
  source("p", "Photos", "/mnt/p/", {"/mnt/p/Pics"});
  // The capital extension still counts as a photo.
  clip("p", "/mnt/p/", "/mnt/p/Pics", "Pics/a.JPG");
  // Returns ids in listed order: "p" comes before "v" although it was added second.
  auto ids = [&](const std::string& media_type) {
    std::vector<std::string> out;
    for (const Json& s : catalogue.storage_sources(media_type)) out.push_back(s["id"]);
    return out;
  };
  EXPECT_EQ(ids(""), (std::vector<std::string>{"p", "v"}));
  EXPECT_EQ(ids("photo"), (std::vector<std::string>{"p"}));
  EXPECT_EQ(ids("video"), (std::vector<std::string>{"v"}));
  EXPECT_EQ(error_of([&] { catalogue.storage_sources("audio"); }), "Choose footage or photos");

  {
    // The job is shared state, so it is set under the catalogue's lock, which is released at the
    // closing brace before the calls below.
    std::lock_guard guard(catalogue.lock);
    // A running photo scan of a folder below the source's only root, "Shoot".
    catalogue.job = Json{{"state", "running"}, {"source_id", "v"}, {"root", "/mnt/v/Shoot/Day2"}, {"media_type", "photo"}};
  }
  // Source "v" has no photos yet but is listed because the scan may still find some there.
  EXPECT_EQ(ids("photo"), (std::vector<std::string>{"p", "v"}));
  Json v = catalogue.storage_sources("photo")[1];
  EXPECT_EQ(v["pending"], true);
  // The scan's root is "Shoot/Day2", and the listed root folder that contains it is the one marked
  // pending.
  EXPECT_EQ(v["root_folders"][0]["pending"], true);
  EXPECT_EQ(catalogue.storage_sources("video")[0]["pending"], false);  // the scan is of photos
}

TEST_F(SourceBrowsing, FolderPagesHoldAHundredAndDirectFilesAreCountedApart) {
  source("d", "Disk", "/srv/d/", {"/srv/d"});
  // Starting at 1000 gives every name four digits, so sorting as text matches sorting by number.
  // Each folder holds one clip.
  for (int i = 0; i < 250; ++i) clip("d", "/srv/d/", "/srv/d", "Day/" + std::to_string(1000 + i) + "/x.mp4");
  clip("d", "/srv/d/", "/srv/d", "Day/loose.mp4");
  std::vector<std::int64_t> sizes;
  for (int offset : {0, 100, 200}) {
    Json page = catalogue.source_folder("d", "Day", offset);
    // Counts the folders, not the 251 clips below "Day", and is the same on every page.
    EXPECT_EQ(page["total"], 250);
    EXPECT_EQ(page["offset"], offset);
    EXPECT_EQ(page["direct_clips"], 1);
    sizes.push_back(static_cast<std::int64_t>(page["folders"].size()));
  }
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{100, 100, 50}));
  // Skipping 200 folders that start at "1000" lands on "1200".
  EXPECT_EQ(catalogue.source_folder("d", "Day", 200)["folders"][0]["name"], "1200");

  struct Case {
    // Kept as Json so that a fractional offset such as 1.5 reaches the check unchanged.
    Json folder, offset;
    std::string source, media_type, error;
  };
  // Each case has one wrong value, so the message can come only from that value.
  const Case cases[] = {
      {"..", 0, "d", "", "Choose a folder from this source"},
      {"Day", -1, "d", "", "Invalid folder page"},
      {"Day", 1.5, "d", "", "Invalid folder page"},
      {"Day", 0, "d", "audio", "Choose footage or photos"},
      {"Day", 0, "missing", "", "Source not found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { catalogue.source_folder(c.source, c.folder, c.offset, c.media_type); }), c.error)
        << c.folder.dump() << c.offset.dump();
}

TEST_F(SourceBrowsing, TheStorageViewIsCheckedAndSavedAsGiven) {
  // The default, returned before any view has been saved.
  EXPECT_EQ(catalogue.storage_view(), Json::parse(R"({"mode":"home","source":"","folder":"","scope":"all"})"));
  // Missing fields are not filled in from the default: what was given is what comes back, now and
  // on the next read.
  EXPECT_EQ(catalogue.storage_view(Json{{"mode", "folders"}}), (Json{{"mode", "folders"}}));
  EXPECT_EQ(catalogue.storage_view(), (Json{{"mode", "folders"}}));
  struct Case {
    Json view;
    std::string error;
  };
  // In order: no mode, an unknown mode, an unknown field, not an object, then a bad value for
  // scope, folder and source. The source fails both as text of 41 characters and as a number.
  const Case cases[] = {
      {Json::object(), "Invalid archive view"},
      {Json{{"mode", "grid"}}, "Invalid archive view"},
      {Json{{"mode", "home"}, {"colour", "red"}}, "Invalid archive view"},
      {Json::array(), "Invalid archive view"},
      {Json{{"mode", "home"}, {"scope", "world"}}, "Invalid search scope"},
      {Json{{"mode", "home"}, {"folder", "../x"}}, "Choose a folder from this source"},
      {Json{{"mode", "home"}, {"source", std::string(41, 's')}}, "Invalid source"},
      {Json{{"mode", "home"}, {"source", 4}}, "Invalid source"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { catalogue.storage_view(c.view); }), c.error) << c.view.dump();
  // None of the eight refused views replaced the one saved earlier.
  EXPECT_EQ(catalogue.storage_view(), (Json{{"mode", "folders"}}));
}

}  // namespace
}  // namespace reelwright
