// Routes of the clip grid: browse and search, and the values offered for its filters.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "app/handler.hpp"
#include "app/routes.hpp"
#include "app/server.hpp"
#include "app/server_state.hpp"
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

// Answers of plain browsing, kept by their arguments. A page without a search and outside a
// list is read from the catalogue file alone (the clips, their storage records, the folder
// LUT rules and folder summaries), so its text is given again while the file's version stays.
// A search may ask the model, and a list's rules may hold a search: those are made each time.
class KeptPages {
 public:
  explicit KeptPages(const std::filesystem::path& file) : version_(file) {}

  std::string answer(const std::string& key, const std::function<Json()>& browse) {
    // Read before the page: a change made while it is read shows as a newer version.
    auto version = version_.now();
    if (version) {
      std::lock_guard guard(lock_);
      auto found = pages_.find(key);
      if (found != pages_.end() && found->second.first == *version) return found->second.second;
    }
    std::string text = dump_compact(browse());
    if (version) {
      std::lock_guard guard(lock_);
      std::erase_if(pages_, [&](const auto& page) { return page.second.first != *version; });
      if (pages_.size() >= KEPT) pages_.erase(pages_.begin());
      pages_.insert_or_assign(key, std::pair{*version, text});
    }
    return text;
  }

 private:
  static constexpr std::size_t KEPT = 32;  // pages of one catalogue version
  CatalogueVersion version_;
  std::mutex lock_;
  std::map<std::string, std::pair<std::uint64_t, std::string>> pages_;  // arguments -> (version, text)
};

}  // namespace

void register_browse_routes(Server& server) {
  Catalogue& catalogue = server.catalogue;
  auto kept = std::make_shared<KeptPages>(catalogue.db_path);

  server.router.get("/api/clips", [&catalogue, kept](Request& r) {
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
    if (!q.query.empty() || !q.list_id.empty()) return Response::json(catalogue.browse(q));
    std::string key;
    for (const auto& [name, value] : r.query)
      key += std::to_string(name.size()) + ':' + name + std::to_string(value.size()) + ':' + value;
    return Response::json_text(kept->answer(key, [&] { return catalogue.browse(q); }));
  });

  server.router.get("/api/filters", [&catalogue](Request&) {
    return Response::json(filters::facets(catalogue));
  });
}

}  // namespace reelwright::app
