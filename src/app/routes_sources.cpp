// Routes of source browsing: the sources, a source's folders, renaming a source and the
// storage view's saved place.
#include "app/routes.hpp"
#include "app/server.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright::app {

// Binds the source browsing routes to the catalogue: each handler takes its values from the query
// or body and returns the catalogue's result as JSON.
void register_source_routes(Server& server) {
  // The handlers run after this function returns; capturing this reference binds them to the
  // catalogue itself, which must outlive them.
  Catalogue& catalogue = server.catalogue;

  server.router.get("/api/sources", [&catalogue](Request& r) {
    // The pass runs in the background, so the list read next may predate its findings.
    catalogue.refresh_storage_async();
    Json sources = catalogue.storage_sources(r.arg("media_type"));
    return Response::json(Json{{"sources", std::move(sources)}, {"view", catalogue.storage_view()}});
  });

  server.router.get("/api/source-folders", [&catalogue](Request& r) {
    std::int64_t offset = 0;
    // A missing offset means 0, while one that does not parse is refused.
    if (r.query.count("offset")) {
      auto parsed = validation::whole_text(r.arg("offset"));
      if (!parsed) throw InvalidValue("Invalid folder page");
      offset = *parsed;
    }
    return Response::json(catalogue.source_folder(r.arg("source"), r.arg("folder"), offset, r.arg("media_type")));
  });

  server.router.post("/api/source-name", [&catalogue](Request& r) {
    const Json& id = validation::member(r.body, "id");
    // get would throw on a non-string, so an id of 7 is passed on as an empty string.
    return Response::json(
        catalogue.rename_source(id.is_string() ? id.get<std::string>() : "", validation::member(r.body, "name")));
  });

  server.router.post("/api/source-view", [&catalogue](Request& r) {
    return Response::json(catalogue.storage_view(r.body));
  });
}

}  // namespace reelwright::app
