// Routes of a single clip's media: its detail view, its cached stills and previews, the
// preview made on request, revealing or opening its original, and the archive tasks.
#include "app/routes.hpp"
#include "app/server.hpp"
#include "platform/desktop.hpp"
#include "reelwright/store/clips.hpp"
#include "reelwright/storage/photos.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright::app {

namespace {

bool lower_hex(const Json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return false;
  for (char c : value.get_ref<const std::string&>())
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

void register_media_routes(Server& server) {
  Catalogue& catalogue = server.catalogue;

  server.router.get("/api/clips/<id>", [&catalogue](Request& r) {
    const std::string& id = r.params[0];
    Json view = catalogue.decorate_storage(Json::array({public_clip(catalogue.clip(id))}))[0];
    view["lists"] = catalogue.clip_lists(id);
    view["notes"] = catalogue.notes(id);
    return Response::json(std::move(view));
  });

  server.router.get("/api/preview/<id>",
                    [&server](Request& r) { return Response::json(server.preview_status(r.params[0])); });

  // The router lets through only the cache file names; the folder comes from the catalogue.
  server.router.get("/media/<id>/<name>", [&catalogue](Request& r) {
    Json clip = catalogue.clip(r.params[0]);
    const std::string& name = r.params[1];
    if (name.rfind("preview", 0) == 0) return Response::file_at(catalogue.preview_file(clip, name));
    if (!lower_hex(clip["fingerprint"])) throw NotFound("Not found");
    // A photo has one frame, the middle one of the five a video has.
    if (is_photo(row_text(clip, "path")) && name.rfind("frame-", 0) == 0)
      return Response::file_at(catalogue.cache(clip) / "frame-2.jpg");
    return Response::file_at(catalogue.cache(clip) / name);
  });

  server.router.post("/api/clips/<id>/preview",
                     [&server](Request& r) { return server.request_preview(r.params[0]); });

  server.router.post("/api/clips/<id>/reveal", [&catalogue](Request& r) {
    std::string original = catalogue.resolve_original(r.params[0]);
    if (!platform::reveal_file(original)) throw RuntimeFailure("ReelWright could not start the file manager.");
    return Response::ok();
  });

  server.router.post("/api/clips/<id>/open", [&catalogue](Request& r) {
    std::string original = catalogue.resolve_original(r.params[0]);
    if (!platform::open_file(original)) throw RuntimeFailure("ReelWright could not open this file.");
    return Response::ok();
  });

  server.router.post("/api/library-backup", [&server](Request& r) {
    server.archive_task(r.body);
    return Response::ok();
  });

  server.router.post("/api/moments/stop", [&server](Request&) {
    server.moment_stop.set();
    return Response::ok();
  });

  server.router.get("/api/review-download", [&server](Request&) {
    Json archive = server.archive_snapshot();
    if (archive["action"] != "review" || archive["state"] != "complete" || !archive["path"].is_string())
      throw InvalidValue("Create a review export first");
    return Response::file_at(archive["path"].get<std::string>());
  });
}

}  // namespace reelwright::app
