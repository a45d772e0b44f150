// Routes of the storage registry.
#include "app/routes.hpp"
#include "app/server.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright::app {

void register_storage_routes(Server& server) {
  server.router.get("/api/file-locations", [&server](Request& request) {
    Json answer = Json::object();
    answer["locations"] = server.catalogue.file_locations(request.arg("id"));
    return Response::json(std::move(answer));
  });

  server.router.post("/api/offline-preview", [&server](Request& r) {
    const Json& id = validation::member(r.body, "id");
    return Response::json(
        server.catalogue.pin_preview(id.is_string() ? id.get<std::string>() : std::string(), validation::member(r.body, "value")));
  });

  // The pass runs in the background; a pass already running is left to finish.
  server.router.post("/api/source-refresh", [&server](Request&) {
    server.catalogue.refresh_storage_async(true);
    return Response::ok();
  });
}

}  // namespace reelwright::app
