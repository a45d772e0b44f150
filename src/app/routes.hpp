/*
 * Declares the functions that attach each feature's handlers to a server, so the features need to
 * share only this header.
 */
#pragma once
// One registration function per feature's routes file.

namespace reelwright::app {

// A forward declaration is enough for reference parameters; files that use the server's members
// include its header themselves.
class Server;

void register_app_routes(Server& server);
void register_browse_routes(Server& server);
void register_clip_routes(Server& server);
void register_list_routes(Server& server);
void register_organisation_routes(Server& server);
void register_storage_routes(Server& server);
void register_scan_routes(Server& server);
void register_setup_routes(Server& server);
void register_state_routes(Server& server);
void register_media_routes(Server& server);
void register_pipeline_routes(Server& server);
void register_review_routes(Server& server);
void register_camera_routes(Server& server);
void register_library_routes(Server& server);
void register_source_routes(Server& server);
void register_lut_routes(Server& server);
// Besides its routes, this fills the server's archive_actions with "backup", "restore" and
// "review".
void register_archive_routes(Server& server);
void register_moment_routes(Server& server);
void register_maintenance_routes(Server& server);

}  // namespace reelwright::app
