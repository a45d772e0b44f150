// Routes of the clip grid: browse and search, and the values offered for its filters.
#include "app/handler.hpp"
#include "app/routes.hpp"
#include "app/server.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/json_input.hpp"
#include "reelwright/store/filters.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright::app {

namespace {

constexpr std::size_t QUERY_LIMIT = 500;  // characters of `q` that are used

std::int64_t integer_arg(const Request& r, const std::string& name, std::int64_t fallback) {
  auto it = r.query.find(name);
  if (it == r.query.end()) return fallback;
  auto value = validation::whole_text(it->second);
  if (!value) throw InvalidValue("Invalid whole number for " + name + ": '" + it->second + "'");
  return *value;
}

std::string first_characters(const std::string& text, std::size_t count) {
  auto points = text::code_points(text);
  if (points.size() <= count) return text;
  points.resize(count);
  return text::from_code_points(points);
}

}  // namespace

void register_browse_routes(Server& server) {
  Catalogue& catalogue = server.catalogue;

  server.router.get("/api/clips", [&catalogue](Request& r) {
    BrowseQuery q;
    q.query = first_characters(r.arg("q"), QUERY_LIMIT);
    q.location = r.arg("location");
    q.favourite = r.arg("favourite") == "1";
    q.kind = r.arg("kind");
    q.status = r.arg("status");
    q.offset = integer_arg(r, "offset", 0);
    q.page_size = integer_arg(r, "page_size", 60);
    q.list_id = r.arg("list");
    if (r.query.count("search_mode")) q.search_mode = r.arg("search_mode");
    q.root = r.arg("root");
    q.sort = r.arg("sort");
    std::string filters = r.query.count("filters") ? r.arg("filters") : "{}";
    q.footage_filters = parse_input(filters);
    return Response::json(catalogue.browse(q));
  });

  server.router.get("/api/filters", [&catalogue](Request&) {
    return Response::json(filters::facets(catalogue));
  });
}

}  // namespace reelwright::app
