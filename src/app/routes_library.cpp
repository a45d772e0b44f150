// Routes of folder labels, smart lists, clip notes and list exports.
#include "app/routes.hpp"
#include "app/server.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/store/lists.hpp"

namespace reelwright::app {

// Each handler takes members out of the JSON body, or ids out of the path, and passes them to the
// catalogue, then answers with its result or a plain ok. The lambdas capture the local reference
// `catalogue`, which is bound to server.catalogue itself, so they stay valid after this function
// returns for as long as the server lives.
void register_library_routes(Server& server) {
  Catalogue& catalogue = server.catalogue;

  server.router.post("/api/folder-label", [&catalogue](Request& r) {
    const Json& b = r.body;
    catalogue.save_folder(validation::member(b, "root"), validation::member(b, "location"),
                          validation::member(b, "name"), validation::member(b, "description"),
                          validation::member(b, "details"));
    return Response::ok();
  });

  server.router.post("/api/smart-lists", [&catalogue](Request& r) {
    const Json& id = validation::member(r.body, "id");
    std::string list_id;
    // A null id leaves list_id empty, and save_smart gets that empty text. Any other id must pass
    // the hex check before get<std::string>(), which would throw its own type error on a value
    // that is not a string.
    if (!id.is_null()) {
      if (!validation::hex_id(id, validation::ID_LENGTH)) throw NotFound(LIST_NOT_FOUND);
      list_id = id.get<std::string>();
    }
    return Response::json(catalogue.save_smart(validation::member(r.body, "name"),
                                               validation::member(r.body, "rules"), list_id));
  });

  server.router.post("/api/clips/<id>/notes", [&catalogue](Request& r) {
    return Response::json(catalogue.add_note(r.params[0], validation::member(r.body, "text"),
                                             validation::member(r.body, "seconds")));
  });

  server.router.post("/api/clips/<id>/notes/<note>/delete", [&catalogue](Request& r) {
    // Parameters follow the order of the placeholders in the path: for
    // /api/clips/a/notes/b/delete, params[0] is "a" and params[1] is "b".
    catalogue.delete_note(r.params[0], r.params[1]);
    return Response::ok();
  });

  server.router.get("/api/lists/<list>/export", [&catalogue](Request& r) {
    std::string format = r.query.count("format") ? r.arg("format") : "csv";
    std::string text = catalogue.export_list(r.params[0], format);
    // export_list has already seen the format unchanged, so a value it refuses by throwing never
    // gets here. Of the rest, "xml" gives application/xml and ReelWright-list.xml, and anything
    // but csv and xml is sent as plain text with a .txt name.
    const char* type = format == "csv" ? "text/csv" : format == "xml" ? "application/xml" : "text/plain";
    const char* extension = format == "csv" ? "csv" : format == "xml" ? "xml" : "txt";
    return Response::data(std::string(type) + "; charset=utf-8", std::move(text),
                          {{"Content-Disposition", std::string("attachment; filename=\"ReelWright-list.") + extension +
                                                       "\""}});
  });
}

}  // namespace reelwright::app
