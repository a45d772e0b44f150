// Routes of moments: indexing a clip's moments on the archive task, and the preview that
// starts at one moment (the stop route lives with the other archive routes).
#include "app/routes.hpp"
#include "app/server.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/store/clips.hpp"

namespace reelwright::app {

namespace {

std::string clip_id_of(const Json& body) {
  const Json& id = validation::member(body, "id");
  if (!id.is_string()) throw NotFound(CLIP_NOT_FOUND);
  return id.get<std::string>();
}

}  // namespace

void register_moment_routes(Server& server) {
  Catalogue& catalogue = server.catalogue;

  // Bad input is answered before the task starts, and the last task's record stays.
  server.archive_checks["moments"] = [&catalogue](const Json& body) {
    catalogue.check_moment_request(clip_id_of(body), moment_interval(validation::member(body, "interval")));
  };
  server.archive_actions["moments"] = [&server](const Json& body, const Server::ArchiveProgress& progress) {
    std::string message =
        server.catalogue.index_moments(clip_id_of(body), moment_interval(validation::member(body, "interval")),
                                       progress, [&server] { return server.moment_stop.is_set(); });
    return Json{{"message", message}};
  };

  server.router.post("/api/clips/<id>/moment-preview", [&server](Request& r) {
    const std::string id = r.params[0];
    server.catalogue.clip(id);
    const Json& seconds = validation::member(r.body, "seconds");
    return Response::json(server.moment_preview_guarded(id, [&] {
      return Json{{"url", "/media/" + id + "/" + server.catalogue.moment_preview(id, seconds)}};
    }));
  });
}

}  // namespace reelwright::app
