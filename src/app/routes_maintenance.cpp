// Routes of source checks, relinking one clip, and the library checks with the root relink.
#include "app/routes.hpp"
#include "app/server.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright::app {

namespace {

// A member the request sent, or `fallback` when it left the member out.
Json sent_or(const Json& body, const char* key, Json fallback) {
  // A member sent as null comes back as null, not as the fallback: {"old_root": null} gives null,
  // {} gives "". The object test comes first, so body[key] is reached only for a key that is
  // present.
  return body.is_object() && body.contains(key) ? body[key] : std::move(fallback);
}

std::string clip_id(const Json& body) {
  const Json& id = validation::member(body, "id");
  // An id that is not a string becomes empty text instead of an error here, so the catalogue
  // method that receives it decides the answer.
  return id.is_string() ? id.get<std::string>() : std::string();
}

}  // namespace

// Both relinks are split in two, so that nothing is changed by the first request. A clip is
// reviewed with its id and new path, then applied with a token alone; a root relink is likewise
// applied by token. Library checks are started and stopped by POST, and their record is read by
// GET on the same path as the start.
void register_maintenance_routes(Server& server) {
  Catalogue& catalogue = server.catalogue;

  server.router.post("/api/root-status", [&catalogue](Request& r) {
    return Response::json(catalogue.check_root(validation::member(r.body, "root")));
  });

  server.router.post("/api/source-status", [&catalogue](Request& r) {
    return Response::json(catalogue.check_source(clip_id(r.body)));
  });

  server.router.post("/api/file-link/review", [&catalogue](Request& r) {
    return Response::json(catalogue.review_file_link(clip_id(r.body), validation::member(r.body, "path")));
  });

  server.router.post("/api/file-link/apply", [&catalogue](Request& r) {
    return Response::json(catalogue.apply_file_link(validation::member(r.body, "token")));
  });

  server.router.get("/api/maintenance", [&catalogue](Request&) {
    return Response::json(catalogue.maintenance_record());
  });

  server.router.post("/api/maintenance", [&catalogue](Request& r) {
    // The two roots are optional and default to empty text, so a request that names only its kind
    // is still passed on.
    catalogue.start_maintenance(validation::member(r.body, "kind"), sent_or(r.body, "old_root", ""),
                                sent_or(r.body, "new_root", ""));
    return Response::ok();
  });

  server.router.post("/api/maintenance/stop", [&catalogue](Request&) {
    catalogue.stop_maintenance();
    return Response::ok();
  });

  server.router.post("/api/relink/apply", [&catalogue](Request& r) {
    // Unverified files are allowed only when the request says so, since leaving the member out
    // sends false.
    return Response::json(Json{{"count", catalogue.apply_relink(validation::member(r.body, "token"),
                                                                sent_or(r.body, "allow_unverified", false))}});
  });
}

}  // namespace reelwright::app
