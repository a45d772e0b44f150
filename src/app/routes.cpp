/*
 * Runs every feature's registration function once on the given server, filling its router before
 * requests are looked up.
 */
#include "app/routes.hpp"

#include "app/server.hpp"

namespace reelwright::app {

// Order matters only between placeholder patterns that overlap, where the earlier registration
// wins; exact paths are found first regardless.
void register_routes(Server& server) {
  register_app_routes(server);
  register_browse_routes(server);
  register_clip_routes(server);
  register_list_routes(server);
  register_organisation_routes(server);
  register_storage_routes(server);
  register_scan_routes(server);
  register_setup_routes(server);
  register_state_routes(server);
  register_media_routes(server);
  register_pipeline_routes(server);
  register_review_routes(server);
  register_camera_routes(server);
  register_library_routes(server);
  register_source_routes(server);
  register_lut_routes(server);
  register_archive_routes(server);
  register_moment_routes(server);
  register_maintenance_routes(server);
}

}  // namespace reelwright::app
