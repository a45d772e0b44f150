/*
 * Checks how the router turns a method and a path into a handler plus the pieces of the path that
 * its placeholders matched. The first test registers routes whose handlers answer with their own
 * tag, then runs a table of requests and compares both the tag and the captured pieces; a row with
 * an empty route expects no handler. The second test expects registration itself to throw, for a
 * repeated route and for a placeholder name the router does not know.
 */
#include <gtest/gtest.h>

#include "app/router.hpp"

namespace reelwright::app {
namespace {

TEST(Router, ExactPathsAndWholePathPatterns) {
  Router router;
  // Each handler keeps its own copy of the tag, so calling whatever find returned shows which
  // route was picked.
  auto tag = [](std::string name) {
    return [name](Request&) { return Response::json(name); };
  };
  router.get("/api/clips", tag("clips"));
  router.get("/api/clips/<id>", tag("clip"));
  router.get("/api/lists/<list>/export", tag("export"));
  router.post("/api/clips/<id>/notes/<note>/delete", tag("note"));
  router.get("/media/<id>/<name>", tag("media"));
  router.get("/review-media/<id>/frame-<n>.jpg", tag("review"));

  // Twenty lowercase hex digits. The table also tries it with an x added, with one digit dropped
  // (19 left) and with upper case letters, and none of these may match.
  const std::string id = "0123456789abcdef0123";
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string method, path, route;
    std::vector<std::string> params;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/clips", "clips", {}},
      {"GET", "/api/clips/" + id, "clip", {id}},
      {"GET", "/api/clips/" + id + "x", "", {}},
      {"GET", "/api/clips/0123456789ABCDEF0123", "", {}},
      {"GET", "/api/clips/" + id.substr(1), "", {}},
      {"POST", "/api/clips", "", {}},
      {"GET", "/api/lists/" + hex32 + "/export", "export", {hex32}},
      {"GET", "/api/lists/" + id + "/export", "", {}},
      {"POST", "/api/clips/" + id + "/notes/" + hex32 + "/delete", "note", {id, hex32}},
      {"GET", "/media/" + id + "/frame-4.jpg", "media", {id, "frame-4.jpg"}},
      {"GET", "/media/" + id + "/frame-5.jpg", "", {}},
      {"GET", "/media/" + id + "/moment-1234567890.jpg", "media", {id, "moment-1234567890.jpg"}},
      {"GET", "/media/" + id + "/moment-12345678901.jpg", "", {}},
      {"GET", "/media/" + id + "/preview.mp4", "media", {id, "preview.mp4"}},
      {"GET", "/media/" + id + "/preview-moment-12-" + hex32 + ".mp4", "media",
       {id, "preview-moment-12-" + hex32 + ".mp4"}},
      {"GET", "/media/" + id + "/preview-" + hex32 + ".mp4", "media", {id, "preview-" + hex32 + ".mp4"}},
      {"GET", "/media/" + id + "/../catalogue.sqlite3", "", {}},
      {"GET", "/media/" + id + "/preview.mp4x", "", {}},
      {"GET", "/review-media/" + id + "/frame-0.jpg", "review", {id, "0"}},
      {"GET", "/review-media/" + id + "/frame-9.jpg", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::vector<std::string> params;
    const RouteHandler* h = router.find(c.method, c.path, params);
    if (c.route.empty()) {
      EXPECT_EQ(h, nullptr);
      continue;
    }
    // An ASSERT, because the next lines call through the pointer.
    ASSERT_NE(h, nullptr);
    Request req;
    EXPECT_EQ((*h)(req).value, c.route);
    EXPECT_EQ(params, c.params);
  }
}

TEST(Router, RegisteringTwiceOrAnUnknownPlaceholderIsABug) {
  Router router;
  router.get("/a", [](Request&) { return Response::ok(); });
  // The same method and path again throws, so a second handler cannot silently replace or shadow
  // the first.
  EXPECT_THROW(router.get("/a", [](Request&) { return Response::ok(); }), std::logic_error);
  EXPECT_THROW(router.get("/b/<what>", [](Request&) { return Response::ok(); }), std::logic_error);
}

}  // namespace
}  // namespace reelwright::app
