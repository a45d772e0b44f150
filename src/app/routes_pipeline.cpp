// Routes of the analysis stage: pausing, resuming and retrying a scan, the worker profile and
// the performance report of the last run.
#include "app/routes.hpp"
#include "app/server.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright::app {

// Resume and retry both take the server's scan guard before they touch the catalogue, while pause
// does not and can be called at any time.
void register_pipeline_routes(Server& server) {
  Catalogue& catalogue = server.catalogue;

  server.router.post("/api/pause", [&catalogue](Request&) {
    catalogue.pause();
    return Response::ok();
  });

  server.router.post("/api/resume", [&server](Request&) {
    // Kept in a named local so that it lasts until the handler returns; a bare temporary would be
    // gone before the checks and the resume below.
    auto guard = server.scan_guard("Wait for the finished-video synopsis to finish before resuming");
    // A job in discovery may resume without the local AI. Any other stage, including a job with no
    // stage, needs ready to be true, and a health answer without that member counts as not ready.
    if (server.catalogue.job_snapshot().value("stage", "") != "discovery" &&
        !server.ai_health().value("ready", false))
      throw RuntimeFailure("Local AI is not ready. Prepare it before starting analysis.");
    server.catalogue.resume();
    return Response::ok();
  });

  server.router.post("/api/retry", [&server](Request&) {
    auto guard = server.scan_guard("Wait for the finished-video synopsis to finish before retrying");
    // Passing true is what sets a retry apart from a resume. The AI health is not tested on this
    // route.
    server.catalogue.resume(true);
    return Response::ok();
  });

  server.router.post("/api/performance", [&catalogue](Request& r) {
    return Response::json(catalogue.set_performance_mode(validation::member(r.body, "mode")));
  });

  server.router.get("/api/performance-report", [&catalogue](Request&) {
    return Response::data("application/json; charset=utf-8", catalogue.performance_report().dump(2),
                          {{"Content-Disposition", "attachment; filename=\"ReelWright-performance.json\""}});
  });
}

}  // namespace reelwright::app
