// Routes of lists and list membership.
#include "app/routes.hpp"
#include "app/server.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright::app {

// Handlers for whole lists and for the clips in them. The list id comes from the path and the
// changed values from the JSON body. Changes answer with a plain ok, except creation, which
// returns what save_list gives back.
void register_list_routes(Server& server) {
  Catalogue& catalogue = server.catalogue;

  server.router.post("/api/lists", [&catalogue](Request& r) {
    return Response::json(catalogue.save_list(validation::member(r.body, "name")));
  });

  server.router.post("/api/lists/<list>/rename", [&catalogue](Request& r) {
    // The same save_list call as creation, with the list id as a second argument; its result is
    // dropped here.
    catalogue.save_list(validation::member(r.body, "name"), r.params[0]);
    return Response::ok();
  });

  server.router.post("/api/lists/<list>/delete", [&catalogue](Request& r) {
    catalogue.delete_list(r.params[0]);
    return Response::ok();
  });

  server.router.post("/api/lists/<list>/bulk", [&catalogue](Request& r) {
    // The ids and the value go on as raw JSON, whereas the single membership route checks its clip
    // id before the call.
    catalogue.bulk_membership(r.params[0], validation::member(r.body, "ids"),
                              validation::member(r.body, "value"));
    return Response::ok();
  });

  server.router.post("/api/lists/<list>/membership", [&catalogue](Request& r) {
    const Json& clip_id = validation::member(r.body, "clip_id");
    // This has to come before get<std::string>() below, so that a number or null is answered as an
    // invalid clip and not as a JSON type error.
    if (!validation::hex_id(clip_id, validation::CLIP_ID_LENGTH)) throw InvalidValue("Invalid clip");
    catalogue.set_membership(r.params[0], clip_id.get<std::string>(),
                             validation::member(r.body, "value"));
    return Response::ok();
  });

  server.router.get("/api/clips/<id>/lists", [&catalogue](Request& r) {
    // Read first, so if this throws, the lists are not fetched at all.
    Json membership = catalogue.clip_lists(r.params[0]);
    return Response::json(Json{{"lists", catalogue.lists()}, {"membership", std::move(membership)}});
  });
}

}  // namespace reelwright::app
