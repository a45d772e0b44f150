// Routes of the LUT library, the per-clip LUT choice, folder LUT rules and shoots.
#include "app/routes.hpp"
#include "app/server.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright::app {

// Most handlers pass JSON members straight to the catalogue. Two go through the server instead:
// setting a clip's LUT and making a folder sample hand their catalogue call as a callback to a
// guarded server method, which decides how it is run. Code that adds another way to do either
// should use the same guard.
void register_lut_routes(Server& server) {
  Catalogue& catalogue = server.catalogue;

  server.router.post("/api/luts", [&catalogue](Request& r) {
    return Response::json(catalogue.upload_lut(validation::member(r.body, "name"), validation::member(r.body, "cube")));
  });

  server.router.post("/api/luts/dji", [&catalogue](Request& r) {
    const Json& preset = validation::member(r.body, "preset");
    // Only the type is tested here; which preset names exist is left to download_dji_lut. The
    // dji-mini4 route below calls the same method without an argument and so gets its default.
    if (!preset.is_string()) throw InvalidValue(CHOOSE_DJI_PRESET);
    return Response::json(catalogue.download_dji_lut(preset));
  });

  server.router.post("/api/luts/dji-mini4",
                     [&catalogue](Request&) { return Response::json(catalogue.download_dji_lut()); });

  server.router.post("/api/clips/<id>/lut", [&server, &catalogue](Request& r) {
    // Presence is tested, not the value: {"lut": null} passes and null reaches set_lut, while {}
    // is refused. Reading the member without this test would blur the two cases.
    if (!r.body.is_object() || !r.body.contains("lut")) throw InvalidValue(CHOOSE_PREVIEW_LUT);
    std::string clip_id = r.params[0];
    Json lut = r.body["lut"];
    server.lut_change_guarded(clip_id, [&] {
      catalogue.set_lut(clip_id, lut);
      // The guarded call expects a JSON value from its callback. This empty one is ignored, and
      // the client gets a plain ok.
      return Json();
    });
    return Response::ok();
  });

  server.router.get("/api/folder-lut", [&catalogue](Request& r) {
    // Only the exact text "0" turns recursion off, so recursive=false in the query still counts as
    // true.
    return Response::json(catalogue.folder_lut_info(r.arg("source"), r.arg("folder"), r.arg("recursive") != "0"));
  });

  server.router.post("/api/folder-lut", [&catalogue](Request& r) {
    const Json &folder = validation::member(r.body, "folder"), &recursive = validation::member(r.body, "recursive");
    // Null members take defaults here: a null folder becomes "" and a null recursive becomes true.
    // A recursive of false is not null, so it is passed on as false. The source and the LUT have
    // no default and go on as they are.
    return Response::json(catalogue.set_folder_lut(validation::member(r.body, "source"),
                                                   folder.is_null() ? Json("") : folder,
                                                   validation::member(r.body, "lut"),
                                                   recursive.is_null() ? Json(true) : recursive));
  });

  server.router.post("/api/folder-lut/sample", [&server, &catalogue](Request& r) {
    const Json& clip = validation::member(r.body, "clip");
    // The type is tested before the guard is entered, so a malformed request is answered without
    // starting sample work.
    if (!clip.is_string()) throw NotFound(CLIP_NOT_FOUND);
    const Json& lut = validation::member(r.body, "lut");
    // The callback captures clip and lut by reference. They are used inside this call, while the
    // request body is still alive.
    return Response::json(server.lut_sample_guarded([&] { return catalogue.folder_lut_sample(clip, lut); }));
  });

  server.router.get("/api/shoots", [&catalogue](Request&) { return Response::json(catalogue.shoots()); });

  server.router.post("/api/shoots", [&catalogue](Request& r) { return Response::json(catalogue.save_shoot(r.body)); });

  server.router.post("/api/shoots/delete", [&catalogue](Request& r) {
    catalogue.delete_shoot(validation::member(r.body, "id"));
    return Response::ok();
  });

  server.router.post("/api/shoots/lut", [&catalogue](Request& r) {
    return Response::json(catalogue.shoot_lut(validation::member(r.body, "id"), validation::member(r.body, "camera"),
                                              validation::member(r.body, "lut")));
  });
}

}  // namespace reelwright::app
