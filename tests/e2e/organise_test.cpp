// Organising through the running program: stock selects, description edits, lists, the saved
// view, the theme and undo, over real sockets on a real catalogue file.

#include <gtest/gtest.h>

#include "clip_rows.hpp"
#include "harness.hpp"
#include "reelwright/store/db.hpp"

namespace rwtest {
namespace {

using reelwright::db::Connection;

// One program and one catalogue serve the whole suite, so what a test stores stays visible to the
// others. A new test should take clip numbers that no other test uses, and must not add lists, a
// saved view or a theme that another test expects to be absent.
class Organise : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("rw-organise");
    app_ = new App({.workspace = dir_->path() / "ws"});
    auto db = database();
    // Each test uses its own clips, so tests can share one running program.
    for (int i = 1; i <= 40; ++i) insert_clip(db, {.id = clip_id(i)});
    // Two rows for the refusals: 90 is archived and is treated as not found, while 91 exists but
    // has not finished analysis.
    insert_clip(db, {.id = clip_id(90), .archived = 1});
    insert_clip(db, {.id = clip_id(91), .status = "sampled"});
  }
  // The program goes first, since its workspace lies inside the directory.
  static void TearDownTestSuite() {
    delete app_;
    delete dir_;
  }
  static Connection database() {
    return app_->open_db();
  }
  // History is listed newest first. An empty history gives null, so comparing two calls works
  // before anything has been journalled.
  static Json newest_history() {
    auto history = app_->get("/api/state").json()["history"];
    return history.empty() ? Json() : history[0];
  }
  static void expect_error(const HttpResponse& r, int status, const std::string& error) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.json().value("error", ""), error);
  }
  // Reads the stored row, not a route's view of it. The overrides are null when the clip has no
  // edits, and a missing row throws.
  static Json clip_row(const std::string& id) {
    auto row = database().one("SELECT favourite, overrides FROM clips WHERE id=?", id).value();
    return {{"favourite", row["favourite"].integer()}, {"overrides", row["overrides"].parse_json()}};
  }

  // A refused request: its status and message, and no new journal entry.
  struct Refusal {
    const char* name;
    std::string target;
    Json body;
    int status;
    std::string error;
  };
  static void expect_refused(const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Read again for each case, so one request that wrongly adds an entry doesn't make the
      // following cases fail too.
      const Json newest = newest_history();
      expect_error(app_->post(c.target, c.body), c.status, c.error);
      EXPECT_EQ(newest_history(), newest);
    }
  }

  static inline TempDir* dir_ = nullptr;
  static inline App* app_ = nullptr;
};

// Makes two changes to one clip and takes them back in reverse order, the only order that undo
// accepts.
TEST_F(Organise, SelectEditAndUndoTwice) {
  const std::string id = clip_id(1);
  EXPECT_EQ(app_->post("/api/clips/" + id + "/favourite", {{"value", true}}).body, R"({"ok":true})");
  auto edit = app_->post("/api/clips/" + id + "/edit",
                         {{"title", " Harbour "}, {"description", "Mine"}, {"keywords", {"boat"}}});
  EXPECT_EQ(edit.status, 200) << edit.body;
  // The title is stored trimmed: " Harbour " was sent.
  EXPECT_EQ(clip_row(id), (Json{{"favourite", 1},
                                {"overrides", {{"title", "Harbour"}, {"description", "Mine"}, {"keywords", {"boat"}}}}}));

  auto history = app_->get("/api/state").json()["history"];
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history[0]["label"], "Edit clip description");
  EXPECT_EQ(history[1]["label"], "Change stock select");
  // The older change is refused while the edit above it still stands. The ids come from the list
  // read earlier and stay valid after the first undo.
  expect_error(app_->post("/api/undo", {{"id", history[1]["id"]}}), 400, "Undo the most recent action first");
  EXPECT_EQ(app_->post("/api/undo", {{"id", history[0]["id"]}}).json(), (Json{{"undone", "Edit clip description"}}));
  EXPECT_EQ(app_->post("/api/undo", {{"id", history[1]["id"]}}).json(), (Json{{"undone", "Change stock select"}}));
  // Undo removes the overrides altogether: the column is null again, not an object with empty
  // members.
  EXPECT_EQ(clip_row(id), (Json{{"favourite", 0}, {"overrides", nullptr}}));
}

TEST_F(Organise, BadClipRequestsChangeNothing) {
  const std::string id = clip_id(2);
  // A valid edit, so that in the cases using it the clip alone can be the reason for the refusal.
  const Json good_edit = {{"title", "t"}, {"description", ""}, {"keywords", Json::array()}};
  // Several cases sit just past a rule: 181 characters where 180 are allowed, and 1.0 as an undo
  // id, which is whole but not a JSON integer. Clip 77 was never inserted. An id of the wrong
  // shape answers "Not found", unlike a well-formed unknown id, which answers "Clip not found".
  const std::vector<Refusal> cases = {
      {"selection as number", "/api/clips/" + id + "/favourite", {{"value", 1}}, 400, "Selection must be true or false."},
      {"selection missing", "/api/clips/" + id + "/favourite", Json::object(), 400, "Selection must be true or false."},
      {"unknown clip", "/api/clips/" + clip_id(77) + "/favourite", {{"value", true}}, 404, "Clip not found"},
      {"archived clip", "/api/clips/" + clip_id(90) + "/edit", good_edit, 404, "Clip not found"},
      {"clip not analysed", "/api/clips/" + clip_id(91) + "/edit", good_edit, 400,
       "Wait until this clip has finished analysis before editing its description."},
      {"title too long", "/api/clips/" + id + "/edit",
       {{"title", std::string(181, 't')}, {"description", ""}, {"keywords", Json::array()}}, 400,
       "Enter a title of 1–180 characters."},
      {"edit with an unknown member", "/api/clips/" + id + "/edit",
       {{"title", "t"}, {"description", ""}, {"keywords", Json::array()}, {"favourite", true}}, 400,
       "Edit only the title, description and keywords."},
      {"clip id of another shape", "/api/clips/ABCDEFABCDEFABCDEFAB/favourite", {{"value", true}}, 404, "Not found"},
      {"theme by its shown name", "/api/theme", {{"theme", "Charcoal"}}, 400, "Choose Forest, Charcoal or Cream"},
      {"undo id as boolean", "/api/undo", {{"id", true}}, 400, "Choose an undo action"},
      {"undo id as real", "/api/undo", {{"id", 1.0}}, 400, "Choose an undo action"},
  };
  // Covers what the journal can't show: a refused request that changed clip 2 without adding an
  // entry would be caught by comparing its row.
  const Json before = clip_row(id);
  expect_refused(cases);
  EXPECT_EQ(clip_row(id), before);
}

TEST_F(Organise, ListsThroughTheirRoutes) {
  auto created = app_->post("/api/lists", {{"name", "  Drone shots "}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string list = created.json()["id"];
  EXPECT_EQ(created.json()["name"], "Drone shots");
  // Names are compared without regard to case, so this clashes with "Drone shots".
  expect_error(app_->post("/api/lists", {{"name", "drone SHOTS"}}), 400, "A list with this name already exists");
  expect_error(app_->post("/api/lists", {{"name", true}}), 400, "Enter a list name");
  EXPECT_EQ(app_->post("/api/lists/" + list + "/rename", {{"name", "Aerials"}}).status, 200);

  const std::string base = "/api/lists/" + list;
  // Three clips here and one through the single route make the count of 4 that is checked below.
  EXPECT_EQ(app_->post(base + "/bulk", {{"ids", {clip_id(10), clip_id(11), clip_id(12)}}, {"value", true}}).status, 200);
  EXPECT_EQ(app_->post(base + "/membership", {{"clip_id", clip_id(13)}, {"value", true}}).status, 200);

  std::string upper = clip_id(14);
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The 501 ids are one id repeated, so the limit applies to the entries sent, not to distinct
  // clips. In the bulk case with an archived clip, the valid clip 14 must not be added either.
  const std::vector<Refusal> cases = {
      {"upper-case clip id", base + "/membership", {{"clip_id", upper}, {"value", true}}, 400, "Invalid clip"},
      {"clip id as number", base + "/membership", {{"clip_id", 14}, {"value", true}}, 400, "Invalid clip"},
      {"membership as number", base + "/membership", {{"clip_id", clip_id(14)}, {"value", 1}}, 400,
       "Membership must be true or false"},
      {"501 ids", base + "/bulk", {{"ids", std::vector<std::string>(501, clip_id(14))}, {"value", true}}, 400,
       "Select between 1 and 500 clips"},
      {"archived clip in bulk", base + "/bulk", {{"ids", {clip_id(14), clip_id(90)}}, {"value", true}}, 404,
       "A selected clip no longer exists"},
      {"unknown list", "/api/lists/" + std::string(32, '0') + "/bulk", {{"ids", {clip_id(14)}}, {"value", true}}, 404,
       "This list no longer exists"},
      {"list id of another shape", "/api/lists/" + list.substr(1) + "/delete", Json::object(), 404, "Not found"},
  };
  expect_refused(cases);

  auto lists = app_->get("/api/clips/" + clip_id(10) + "/lists");
  ASSERT_EQ(lists.status, 200);
  EXPECT_EQ(lists.json()["membership"], Json::array({list}));
  // Still 4, for clips 10 to 13: none of the refused requests put clip 14 in the list.
  EXPECT_EQ(lists.json()["lists"], (Json::array({{{"id", list}, {"name", "Aerials"}, {"rules", nullptr}, {"count", 4}}})));
  expect_error(app_->get("/api/clips/" + clip_id(90) + "/lists"), 404, "Clip not found");

  EXPECT_EQ(app_->post(base + "/delete").body, R"({"ok":true})");
  EXPECT_TRUE(app_->get("/api/state").json()["lists"].empty());
  // The deletion is the newest entry at this point, so it can be undone.
  EXPECT_EQ(app_->post("/api/undo", {{"id", newest_history()["id"]}}).json()["undone"], "Delete list");
  // Undo brings back the memberships as well as the list itself.
  EXPECT_EQ(app_->get("/api/state").json()["lists"][0]["count"], 4);
}

TEST_F(Organise, SavedViewAndTheme) {
  // This holds only while no other test in the suite has saved a view.
  EXPECT_EQ(app_->get("/api/view-state").json(), Json::object());
  // An offset must be a JSON integer: neither 1.0 nor true is converted.
  expect_error(app_->post("/api/view-state", {{"offset", 1.0}}), 400, "Invalid saved position");
  expect_error(app_->post("/api/view-state", {{"offset", true}}), 400, "Invalid saved position");
  expect_error(app_->post("/api/view-state", {{"layout", "grid"}}), 400, "Invalid saved view");
  EXPECT_EQ(app_->post("/api/view-state", {{"query", "boat"}, {"offset", 40}, {"favourite", false}}).status, 200);
  // The saved view comes back with an empty filters object that the request didn't send.
  EXPECT_EQ(app_->get("/api/view-state").json(),
            (Json{{"query", "boat"}, {"offset", 40}, {"favourite", false}, {"filters", Json::object()}}));

  // The starting theme must be read before the change below, since the running program is shared.
  EXPECT_EQ(app_->get("/api/state").json()["theme"], "graphite");
  EXPECT_EQ(app_->post("/api/theme", {{"theme", "forest"}}).status, 200);
  EXPECT_EQ(app_->get("/api/state").json()["theme"], "forest");
}

TEST_F(Organise, FolderAndSourceRemovalRefusals) {
  EXPECT_EQ(app_->get("/api/linked-folders").status, 200);
  // A value of the wrong type is answered with 400 and a request to choose, a well-formed but
  // unknown source with 404.
  expect_refused({
      {"root as number", "/api/folders/remove", {{"root", 5}}, 400, "Choose a linked folder"},
      {"unknown source of a folder", "/api/folders/remove", {{"root", "/footage"}, {"source", std::string(32, 'c')}}, 404,
       "Source not found"},
      {"source id as number", "/api/sources/remove", {{"id", 5}}, 400, "Choose a drive or folder source"},
      {"unknown source", "/api/sources/remove", {{"id", std::string(32, 'c')}}, 404, "Source not found"},
  });
}

}  // namespace
}  // namespace rwtest
