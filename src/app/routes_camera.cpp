// Routes of camera identification: reading a clip's camera facts again, what a device-wide
// confirmation would touch, and confirming, correcting or clearing cameras.
#include "app/routes.hpp"
#include "app/server.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright::app {

void register_camera_routes(Server& server) {
  Catalogue& catalogue = server.catalogue;

  server.router.post("/api/cameras/read", [&catalogue](Request& r) {
    Json view = catalogue.read_camera(validation::member(r.body, "id"));
    return Response::json(catalogue.decorate_storage(Json::array({std::move(view)}))[0]);
  });

  server.router.post("/api/cameras/matches", [&catalogue](Request& r) {
    return Response::json(catalogue.camera_matches(validation::member(r.body, "id")));
  });

  server.router.post("/api/cameras", [&catalogue](Request& r) {
    const Json& fill = validation::member(r.body, "fill_unknown");
    const Json& match = validation::member(r.body, "match_identity");
    return Response::json(catalogue.set_camera(validation::member(r.body, "ids"), validation::member(r.body, "name"),
                                               r.body.contains("fill_unknown") ? fill : Json(true),
                                               r.body.contains("match_identity") ? match : Json(false)));
  });
}

}  // namespace reelwright::app
