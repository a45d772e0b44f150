// Routes of the application shell: the state the page starts from, and quitting.
#include "app/routes.hpp"
#include "app/server.hpp"
#include "reelwright/paths.hpp"

namespace reelwright::app {

void register_app_routes(Server& server) {
  server.router.get("/api/state", [&server](Request&) {
    Json state = Json::object();
    state["app"] = "ReelWright";
    state["display_name"] = "ReelWright";
    state["version"] = paths::VERSION;
    state["workspace"] = server.workspace.string();
    state["closing"] = server.closing.load();
    state["setup"] = server.setup_snapshot();
    state["archive"] = server.archive_snapshot();
    state["token"] = server.token;
    state["default_root"] = "";
    state["theme"] = server.catalogue.theme();
    state["lists"] = server.catalogue.lists();
    state["history"] = server.catalogue.history();
    state["can_resume"] = server.catalogue.can_resume();
    state["performance"] = server.catalogue.performance();
    return Response::json(std::move(state));
  });

  server.router.post("/api/quit", [&server](Request&) {
    server.request_quit();
    return Response::ok();
  });
}

}  // namespace reelwright::app
