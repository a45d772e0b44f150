// Routes of the organisation journal and the saved browse view.
#include "app/routes.hpp"
#include "app/server.hpp"
#include "reelwright/validation.hpp"

namespace reelwright::app {

void register_organisation_routes(Server& server) {
  Catalogue& catalogue = server.catalogue;

  server.router.get("/api/view-state", [&catalogue](Request&) {
    return Response::json(catalogue.view_state());
  });

  server.router.post("/api/view-state", [&catalogue](Request& r) {
    catalogue.save_view_state(r.body);
    return Response::ok();
  });

  server.router.post("/api/undo", [&catalogue](Request& r) {
    return Response::json(Json{{"undone", catalogue.undo(validation::member(r.body, "id"))}});
  });
}

}  // namespace reelwright::app
