// The archive actions that the archive task runs (library backup, restore and review
// export) and the routes of the desktop's file chooser.
#include <filesystem>

#include "app/routes.hpp"
#include "app/server.hpp"
#include "platform/desktop.hpp"
#include "platform/folder_picker.hpp"
#include "reelwright/archives/backups.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright::app {

namespace {

// A text member that defaults to "" when absent.
std::string text_member(const Json& body, const char* key, const char* message) {
  const Json& value = validation::member(body, key);
  if (value.is_null()) return "";
  if (!value.is_string()) throw InvalidValue(message);
  return value.get<std::string>();
}

}  // namespace

void register_archive_routes(Server& server) {
  Catalogue& catalogue = server.catalogue;

  server.archive_actions["backup"] = [&catalogue](const Json& body, const Server::ArchiveProgress& progress) {
    std::string destination = text_member(body, "destination", "Choose an existing folder for the backup");
    std::filesystem::path path = catalogue.create_backup(validation::member(body, "previews"), progress, destination);
    return Json{{"message", "Backup saved"}, {"path", path.string()}};
  };

  server.archive_actions["restore"] = [](const Json& body, const Server::ArchiveProgress& progress) {
    constexpr const char* PATHS = "Use absolute backup and workspace paths";
    std::string archive = text_member(body, "archive", PATHS);
    std::string workspace = text_member(body, "workspace", PATHS);
    std::filesystem::path path = backups::restore(archive, workspace, progress);
    return Json{{"message", "Restored into a new workspace"}, {"path", path.string()}};
  };

  server.archive_actions["review"] = [&catalogue](const Json& body, const Server::ArchiveProgress& progress) {
    std::string list = text_member(body, "list", "List not found");
    const Json& proxy = validation::member(body, "proxy");
    // Taken as a boolean: absent, false, 0 and "" mean no reel.
    bool reel = proxy.is_boolean() ? proxy.get<bool>()
                : proxy.is_number() ? proxy.get<double>() != 0
                : proxy.is_string() ? !proxy.get_ref<const std::string&>().empty()
                                    : !proxy.is_null() && !proxy.empty();
    std::filesystem::path path = catalogue.create_review(list, reel, progress);
    return Json{{"message", "Review export ready"}, {"path", path.string()}};
  };

  // The chooser blocks this request's thread until the user closes it.
  constexpr const char* STARTING = "Invalid starting folder";
  server.router.post("/api/browse-folder", [](Request& r) {
    auto path = platform::choose_folder(text_member(r.body, "initial", STARTING));
    return Response::json(Json{{"path", path ? Json(*path) : Json(nullptr)}, {"cancelled", !path}});
  });
  server.router.post("/api/browse-file", [](Request& r) {
    auto path = platform::choose_file(text_member(r.body, "initial", STARTING));
    return Response::json(Json{{"path", path ? Json(*path) : Json(nullptr)}});
  });
  server.router.post("/api/browse-backup", [](Request& r) {
    auto path = platform::choose_backup(text_member(r.body, "initial", STARTING));
    return Response::json(Json{{"path", path ? Json(*path) : Json(nullptr)}});
  });
  // Shows the finished backup or review package in the file manager. Only the path the last
  // archive task produced can be shown, never one from the request.
  server.router.post("/api/archive-reveal", [&server](Request&) {
    Json archive = server.archive_snapshot();
    if (archive["state"] != "complete" || !archive["path"].is_string()) throw InvalidValue("Nothing to show yet");
    if (!platform::reveal_file(archive["path"].get<std::string>()))
      throw RuntimeFailure("ReelWright could not start the file manager.");
    return Response::ok();
  });
  server.router.post("/api/preview-stores/add", [&catalogue](Request& r) {
    auto path = platform::choose_folder(text_member(r.body, "initial", STARTING));
    if (!path) return Response::json(Json{{"cancelled", true}});
    Json added = catalogue.add_preview_store(*path);
    added["cancelled"] = false;
    return Response::json(std::move(added));
  });
}

}  // namespace reelwright::app
