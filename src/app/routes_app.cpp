// Routes of the application shell: quitting.
#include "app/routes.hpp"
#include "app/server.hpp"

namespace reelwright::app {

void register_app_routes(Server& server) {
  server.router.post("/api/quit", [&server](Request&) {
    server.request_quit();
    return Response::ok();
  });
}

}  // namespace reelwright::app
