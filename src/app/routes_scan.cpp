// Routes of scans: start, end, clear, and the catalogue copy taken before risky changes.
#include "app/routes.hpp"
#include "app/server.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright::app {

namespace {

// A member the request sent, or `fallback` when it left the member out.
Json sent_or(const Json& body, const char* key, Json fallback) {
  // A member sent as null is returned as null: {"limit": null} passes null to start_scan, while {}
  // passes 100.
  return body.contains(key) ? body[key] : std::move(fallback);
}

}  // namespace

// Starting a scan is the only route here with conditions of its own: it takes the scan guard,
// tests the local AI, checks the folder and only then calls start_scan. The others go straight to
// the catalogue.
void register_scan_routes(Server& server) {
  server.router.post("/api/scan", [&server](Request& r) {
    auto archive = server.scan_guard("Wait for the finished-video synopsis to finish before starting a scan");
    Json full = sent_or(r.body, "full", false);
    // Only a JSON true skips the AI test; the text "true" does not equal it. This runs before the
    // root is checked, so a request with both problems gets the AI message.
    if (full != true && !server.ai_health().value("ready", false))
      throw RuntimeFailure("Local AI models are not ready. Run setup first (reelwright --setup).");
    const Json& root = validation::member(r.body, "root");
    // The type is tested before the text is read. Blank text such as "   " is refused, and "
    // /clips " is passed on as "/clips".
    if (!root.is_string() || text::trim(root.get<std::string>()).empty())
      throw InvalidValue("Enter a folder path");
    server.catalogue.start_scan(std::string(text::trim(root.get<std::string>())),
                                sent_or(r.body, "limit", 100), sent_or(r.body, "exclusions", nullptr), full,
                                sent_or(r.body, "auto_start", true), sent_or(r.body, "media_type", "video"));
    return Response::ok();
  });

  server.router.post("/api/end-scan", [&server](Request&) {
    server.catalogue.end_scan();
    return Response::ok();
  });

  server.router.post("/api/clear-scan", [&server](Request& r) {
    // Both the start value and the root are passed on, so the catalogue can tell which scan the
    // request means.
    server.catalogue.clear_scan(validation::member(r.body, "started"), validation::member(r.body, "root"));
    return Response::ok();
  });

  server.router.post("/api/backup", [&server](Request&) {
    return Response::json(Json{{"path", server.catalogue.backup().string()}});
  });
}

}  // namespace reelwright::app
