// Routes of the organisation journal and the saved browse view.
#include "app/routes.hpp"
#include "app/server.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright::app {

// Handlers for the saved view, the linked folders and sources, and undo. Removals and undo are
// separate requests, and undo names its entry by the id in the body.
void register_organisation_routes(Server& server) {
  Catalogue& catalogue = server.catalogue;

  server.router.get("/api/view-state", [&catalogue](Request&) {
    return Response::json(catalogue.view_state());
  });

  server.router.post("/api/view-state", [&catalogue](Request& r) {
    // The whole body is handed over as the view, with no member picked out, so any check on its
    // shape belongs in save_view_state.
    catalogue.save_view_state(r.body);
    return Response::ok();
  });

  server.router.get("/api/linked-folders", [&catalogue](Request&) {
    return Response::json(catalogue.linked_folders());
  });

  server.router.post("/api/folders/remove", [&catalogue](Request& r) {
    auto removed = catalogue.remove_folder(validation::member(r.body, "root"),
                                           validation::member(r.body, "location"),
                                           validation::member(r.body, "source"));
    // The result is wrapped under "removed" here, while the source route below returns the
    // catalogue's answer unwrapped; clients read the two differently.
    return Response::json(Json{{"removed", removed}});
  });

  server.router.post("/api/sources/remove", [&catalogue](Request& r) {
    return Response::json(catalogue.remove_source(validation::member(r.body, "id")));
  });

  server.router.post("/api/undo", [&catalogue](Request& r) {
    return Response::json(Json{{"undone", catalogue.undo(validation::member(r.body, "id"))}});
  });
}

}  // namespace reelwright::app
