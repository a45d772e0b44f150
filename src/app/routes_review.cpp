// Routes of scan review and visual review: the review pages, rules and per-file choices, the
// manual category of a clip, the group view with its draft save, undo and retry, review
// thumbnails, and the finished-video synopsis on the archive task.
#include "app/routes.hpp"
#include "app/server.hpp"
#include "reelwright/store/clips.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright::app {

namespace {

// A member the request sent, or `fallback` when it left the member out.
Json sent_or(const Json& body, const char* key, Json fallback) {
  return body.is_object() && body.contains(key) ? body[key] : std::move(fallback);
}

std::string clip_id_of(const Json& body, const char* missing) {
  const Json& id = validation::member(body, "id");
  if (!id.is_string()) throw NotFound(missing);
  return id.get<std::string>();
}

}  // namespace

void register_review_routes(Server& server) {
  Catalogue& catalogue = server.catalogue;

  server.router.get("/api/scan-review", [&catalogue](Request& r) {
    std::string offset_text = r.arg("offset");
    Json offset = 0;
    if (!offset_text.empty()) {
      auto whole = validation::whole_text(offset_text);
      offset = whole ? Json(*whole) : Json(offset_text);
    }
    std::string scope = r.query.count("scope") ? r.arg("scope") : "all";
    return Response::json(catalogue.review_scan(nullptr, r.arg("q"), offset, scope));
  });

  server.router.post("/api/scan-review/preview", [&catalogue](Request& r) {
    return Response::json(catalogue.review_scan(sent_or(r.body, "rules", nullptr), sent_or(r.body, "query", ""),
                                                sent_or(r.body, "offset", 0), sent_or(r.body, "scope", "all")));
  });

  server.router.post("/api/scan-review/apply", [&catalogue](Request& r) {
    return Response::json(catalogue.apply_scan_rules(validation::member(r.body, "rules")));
  });

  server.router.post("/api/scan-review/file", [&catalogue](Request& r) {
    const Json& id = validation::member(r.body, "id");
    if (!id.is_string()) throw InvalidValue("File is not in this scan");
    catalogue.choose_scan_file(id.get<std::string>(), validation::member(r.body, "include"),
                               validation::member(r.body, "category"));
    return Response::ok();
  });

  server.router.post("/api/media-category", [&catalogue](Request& r) {
    catalogue.set_media_category(clip_id_of(r.body, CLIP_NOT_FOUND), validation::member(r.body, "category"));
    return Response::ok();
  });

  server.router.get("/api/visual-review",
                    [&catalogue](Request&) { return Response::json_text(catalogue.visual_inventory_text()); });

  // Serves a thumbnail that exists; the frame answer says "Preview is not available yet" when not.
  server.router.get("/review-media/<id>/frame-<n>.jpg", [&catalogue](Request& r) {
    return Response::file_at(catalogue.review_frame(r.params[0], std::stoi(r.params[1])));
  });

  server.router.post("/api/visual-review/save", [&catalogue](Request& r) {
    return Response::json(catalogue.save_visual_review(r.body));
  });

  server.router.post("/api/visual-review/undo",
                     [&catalogue](Request&) { return Response::json(catalogue.undo_visual_review()); });

  server.router.post("/api/visual-review/retry", [&catalogue](Request& r) {
    return Response::json(catalogue.queue_review_retries(r.body));
  });

  server.router.post("/api/visual-review/frame", [&catalogue](Request& r) {
    catalogue.review_frame(clip_id_of(r.body, "File is not in this scan"), sent_or(r.body, "index", 2), true);
    return Response::ok();
  });

  server.archive_actions["synopsis"] = [&catalogue](const Json& body, const Server::ArchiveProgress& progress) {
    std::string message = catalogue.summarise_finished(clip_id_of(body, CLIP_NOT_FOUND), progress);
    return Json{{"message", message}};
  };
}

}  // namespace reelwright::app
