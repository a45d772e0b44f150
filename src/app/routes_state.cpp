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

// The state view's members that the server adds after the catalogue's, each handed to
// `field` in order as it is now (under the lock that guards it, while `field` runs). The one
// list both makes the fields and compares them with a kept answer's, so the two cannot part.
template <class Field>
void visit_server_fields(Server& server, const Json& workspace, const Json& token, Field&& field) {
  static const Json APP = "ReelWright", VERSION = paths::VERSION, NO_ROOT = "", YES = true, NO = false;
  field("app", APP);
  field("display_name", APP);
  field("version", VERSION);
  field("workspace", workspace);
  field("closing", server.closing.load() ? YES : NO);
  {
    std::lock_guard guard(server.state_lock);
    field("setup", server.setup_state);
    field("archive", server.archive_state);
  }
  server.read_ai_health([&](const Json& health) { field("ai", health); });
  field("token", token);
  field("default_root", NO_ROOT);
  field("exclusions", exclusions());
}

ServerFields server_fields(Server& server) {
  // Fixed for the server's life: made once, not for every answer.
  auto workspace = std::make_shared<const Json>(server.workspace.string());
  auto token = std::make_shared<const Json>(server.token);
  ServerFields fields;
  fields.make = [&server, workspace, token] {
    Json made = Json::object();
    visit_server_fields(server, *workspace, *token, [&](const char* key, const Json& value) { made[key] = value; });
    return made;
  };
  fields.same = [&server, workspace, token](const Json& kept) {
    if (!kept.is_object()) return false;
    auto next = kept.begin();
    bool same = true;
    visit_server_fields(server, *workspace, *token, [&](const char* key, const Json& value) {
      same = same && next != kept.end() && next.key() == key && *next == value;
      if (next != kept.end()) ++next;
    });
    return same && next == kept.end();
  };
  return fields;
}

}  // namespace

void register_state_routes(Server& server) {
  auto answer = std::make_shared<StateAnswer>(server.catalogue);
  server.router.get("/api/state", [answer, fields = server_fields(server)](Request&) {
    return Response::json_text(*answer->answer(fields));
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
