// Routes of the storage registry.
#include "app/routes.hpp"
#include "app/server.hpp"
#include "reelwright/catalog.hpp"

namespace reelwright::app {

void register_storage_routes(Server& server) {
  server.router.get("/api/file-locations", [&server](Request& request) {
    Json answer = Json::object();
    answer["locations"] = server.catalogue.file_locations(request.arg("id"));
    return Response::json(std::move(answer));
  });
}

}  // namespace reelwright::app
