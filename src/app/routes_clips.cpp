// Routes of single clip records: stock select, description edits and the interface theme.
#include "app/routes.hpp"
#include "app/server.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright::app {

void register_clip_routes(Server& server) {
  Catalogue& catalogue = server.catalogue;

  server.router.post("/api/clips/<id>/favourite", [&catalogue](Request& r) {
    catalogue.favourite(r.params[0], validation::member(r.body, "value"));
    return Response::ok();
  });

  // The new text is embedded later by the search index's background refresher, woken here
  // (it runs at most once a minute).
  server.router.post("/api/clips/<id>/edit", [&catalogue](Request& r) {
    catalogue.edit(r.params[0], r.body);
    catalogue.refresh_embeddings_async();
    return Response::ok();
  });

  server.router.post("/api/theme", [&catalogue](Request& r) {
    catalogue.set_theme(validation::member(r.body, "theme"));
    return Response::ok();
  });
}

}  // namespace reelwright::app
