// Routes of the views the page polls: the full state, the light activity view, a fresh
// health check, and the preview cache budget.
#include "app/routes.hpp"
#include "app/server.hpp"
#include "app/server_state.hpp"
#include "reelwright/scan/local_ai.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/base/paths.hpp"
#include "reelwright/scan/setup_runtime.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright::app {

namespace {

const Json& exclusions() {
  static const Json LIST = [] {
    Json list = Json::array();
    for (auto name : media::DEFAULT_EXCLUSIONS) list.push_back(std::string(name));
    return list;
  }();
  return LIST;
}

// The readiness record as last refreshed, without asking the model server again: the
// activity view is polled every second and must never wait on it.
bool cached_ai_ready(Server& server) {
  std::lock_guard guard(server.health_lock);
  return validation::member(server.health_value, "ready") == true;
}

// The state view's members that the server adds after the catalogue's.
Json server_fields(Server& server) {
  Json fields = Json::object();
  fields["app"] = "ReelWright";
  fields["display_name"] = "ReelWright";
  fields["version"] = paths::VERSION;
  fields["workspace"] = server.workspace.string();
  fields["closing"] = server.closing.load();
  fields["setup"] = server.setup_snapshot();
  fields["archive"] = server.archive_snapshot();
  fields["ai"] = server.ai_health();
  fields["token"] = server.token;
  fields["default_root"] = "";
  fields["exclusions"] = exclusions();
  return fields;
}

}  // namespace

void register_state_routes(Server& server) {
  auto answer = std::make_shared<StateAnswer>(server.catalogue);
  server.router.get("/api/state", [&server, answer](Request&) {
    return Response::json_text(*answer->answer([&server] { return server_fields(server); }));
  });


  server.router.get("/api/activity", [&server](Request&) {
    server.catalogue.refresh_storage_async();
    if (cached_ai_ready(server)) server.catalogue.refresh_embeddings_async();
    server.catalogue.refresh_storage_async();
    Json activity = server.catalogue.activity();
    activity["closing"] = server.closing.load();
    activity["setup"] = server.setup_snapshot();
    activity["archive"] = server.archive_snapshot();
    return Response::json(std::move(activity));
  });

  server.router.get("/api/health", [&server](Request&) {
    Json health = Json::object();
    health["app"] = "ReelWright";
    health["ai"] = local_ai::health();
    std::error_code ec;
    health["ffmpeg"] = std::filesystem::is_regular_file(
        server.workspace / "runtime" / "ffmpeg" / "bin" / setup_runtime::executable("ffmpeg"), ec);
    return Response::json(std::move(health));
  });

  server.router.post("/api/cache-budget", [&server](Request& r) {
    server.catalogue.set_preview_budget(validation::member(r.body, "gb"));
    return Response::ok();
  });

  server.router.post("/api/source-previews/remove", [&server](Request& r) {
    return Response::json(server.catalogue.remove_source_previews(validation::member(r.body, "id")));
  });
}

}  // namespace reelwright::app
