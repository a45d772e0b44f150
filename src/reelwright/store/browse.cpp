#include "reelwright/store/browse.hpp"

#include <algorithm>
#include <future>
#include <queue>
#include <unordered_set>

#include "reelwright/store/clips.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/store/filters.hpp"
#include "reelwright/store/search.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright {

namespace {

constexpr const char* ORDER = " ORDER BY clips.location, clips.relative_path, clips.id";

struct SortField {
  std::string_view name;
  const char* expression;  // fixed SQL, never from input
};
// Clips without the value (no recorded date, not probed yet) come last either way; folder
// order breaks ties.
constexpr SortField SORT_FIELDS[] = {
    {"recorded", "(CASE WHEN json_valid(clips.metadata) THEN clips.metadata ->> '$.recorded_at' END)"},
    {"filename", "clips.filename COLLATE NOCASE"},
    {"duration", "(CASE WHEN json_valid(clips.metadata) THEN clips.metadata ->> '$.duration' END)"},
    {"size", "clips.size"},
    {"added", "clips.rowid"},
};

const SortField* sort_field(std::string_view sort, bool& descending) {
  auto cut = sort.rfind('_');
  if (cut == std::string_view::npos) return nullptr;
  std::string_view direction = sort.substr(cut + 1);
  if (direction != "asc" && direction != "desc") return nullptr;
  descending = direction == "desc";
  for (const auto& field : SORT_FIELDS)
    if (field.name == sort.substr(0, cut)) return &field;
  return nullptr;
}

std::string browse_order(const std::string& sort) {
  if (sort.empty()) return ORDER;
  bool descending = false;
  const SortField* field = sort_field(sort, descending);
  if (!field) throw InvalidValue("Choose a sort order");
  std::string e = field->expression;
  return " ORDER BY " + e + " IS NULL, " + e + (descending ? " DESC" : " ASC") +
         ", clips.location, clips.relative_path, clips.id";
}
// Just the columns the word matcher reads, so a search does not parse every clip's metadata.
constexpr const char* MATCH_COLUMNS =
    "clips.rowid, clips.filename, clips.path, clips.ai, clips.overrides, clips.root, "
    "clips.relative_path, clips.metadata, clips.camera_override";

struct Candidate {
  double score;
  std::int64_t position;  // in folder order; breaks ties
  std::int64_t rowid;
  std::string reason;
  std::optional<double> moment;
};

// Higher score first, then folder order.
struct Better {
  bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.score != b.score) return a.score > b.score;
    return a.position < b.position;
  }
};

// The best `limit` candidates seen so far; the worst of them on top, to be displaced.
class BestCandidates {
 public:
  explicit BestCandidates(std::size_t limit) : limit_(limit) {}
  void offer(Candidate c) {
    if (heap_.size() < limit_) {
      heap_.push(std::move(c));
    } else if (Better{}(c, heap_.top())) {
      heap_.pop();
      heap_.push(std::move(c));
    }
  }
  std::vector<Candidate> sorted() {
    std::vector<Candidate> out;
    out.reserve(heap_.size());
    while (!heap_.empty()) {
      out.push_back(heap_.top());
      heap_.pop();
    }
    std::sort(out.begin(), out.end(), Better{});
    return out;
  }

 private:
  std::size_t limit_;
  std::priority_queue<Candidate, std::vector<Candidate>, Better> heap_;
};

bool blank(std::string_view text) { return text::trim(text).empty(); }

bool names_category(const Json& filters) {
  const Json& category = validation::member(filters, "category");
  return !category.is_null() && !(category.is_string() && category.get_ref<const std::string&>().empty());
}

std::string text_member(const Json& object, const char* key) {
  const Json& v = validation::member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

void bind_params(db::Statement& statement, const std::vector<db::Value>& params, int first = 1) {
  for (const auto& value : params) statement.bind(first++, value);
}

Json record_of(const db::Row& row) {
  Json record = Json::object();
  for (std::size_t i = 0; i < row.size(); ++i) record[row.names()[i]] = row[i].json();
  return record;
}

// The public view of the matcher's columns (rowid first, then MATCH_COLUMNS' order). The
// matcher reads only the text fields, so a placeholder category spares the path rules.
Json match_view(db::Statement& s) {
  Json record = {{"filename", s.text(1)},
                 {"path", s.text(2)},
                 {"ai", s.is_null(3) ? Json() : Json(s.text(3))},
                 {"overrides", s.is_null(4) ? Json() : Json(s.text(4))},
                 {"root", s.text(5)},
                 {"relative_path", s.text(6)},
                 {"metadata", s.is_null(7) ? Json() : Json(s.text(7))},
                 {"camera_override", s.text(8)},
                 {"media_category", "-"},
                 {"category_manual", 1}};
  return public_clip(record);
}

// The keyword index condition for a query; a query without words matches nothing.
void add_prefilter(filters::Clauses& where, std::string_view query) {
  std::string expression = search::expression(query);
  where.add("clips.rowid IN (SELECT rowid FROM clip_search WHERE clip_search MATCH ?)",
            {expression.empty() ? std::string("\"\"") : expression});
}

}  // namespace

Json BrowseFeatures::browse(const BrowseQuery& r) {
  if (r.offset < 0 || r.page_size < 1 || r.page_size > MAX_PAGE_SIZE)
    throw InvalidValue("Invalid results page");
  filters::Clauses where = filters::clauses(*this, r.footage_filters);
  where.add("clips.archived = 0");
  const std::string hide_finished = filters::CATEGORY_SQL + " NOT IN ('finished', 'other')";
  if (!names_category(r.footage_filters) && r.list_id.empty()) where.add(hide_finished);
  if (r.search_mode != "precise" && r.search_mode != "broad")
    throw InvalidValue("Choose precise or broad search");
  const std::string order = browse_order(r.sort);

  auto db = connect();
  std::string smart_query;
  if (!r.list_id.empty()) {
    auto list = db.one("SELECT rules FROM lists WHERE id = ?", r.list_id);
    if (!list) throw NotFound("This list no longer exists");
    std::string rules_text = (*list)[0].text();
    if (!rules_text.empty()) {
      Json rules = (*list)[0].parse_json(Json::object());
      if (!rules.is_object()) rules = Json::object();
      const Json& rule_filters = validation::member(rules, "filters");
      if (!names_category(rule_filters) && !names_category(r.footage_filters)) where.add(hide_finished);
      where.append(filters::clauses(*this, rule_filters));
      const Json& roots = validation::member(rules, "roots");
      if (roots.is_array() && !roots.empty())
        where.add("clips.root IN (SELECT value FROM json_each(?))", {dump_compact(roots)});
      for (const char* column : {"location", "root", "status"}) {
        std::string value = text_member(rules, column);
        if (!value.empty()) where.add(std::string("clips.") + column + " = ?", {value});
      }
      std::string kind = text_member(rules, "kind");
      if (!kind.empty())
        where.add("(CASE WHEN json_valid(clips.ai) THEN clips.ai ->> '$.shot_type' END) = ?", {kind});
      if (validation::member(rules, "favourite") == Json(true)) where.add("clips.favourite = 1");
      smart_query = text_member(rules, "query");
    } else {
      where.add("EXISTS (SELECT 1 FROM list_clips lc WHERE lc.list_id = ? AND lc.clip_id = clips.id)",
                {r.list_id});
    }
  }
  if (!r.location.empty()) where.add("clips.location = ?", {r.location});
  if (!r.status.empty()) where.add("clips.status = ?", {r.status});
  if (!r.root.empty()) where.add("clips.root = ?", {r.root});
  if (r.favourite) where.add("clips.favourite = 1");
  if (!r.kind.empty())
    where.add("(CASE WHEN json_valid(clips.ai) THEN clips.ai ->> '$.shot_type' END) = ?", {r.kind});

  Json result = Json::object();
  auto finish = [&](Json clips, std::int64_t total, const char* mode, const std::string& warning) {
    result["clips"] = decorate_storage(std::move(clips));
    result["total"] = total;
    result["mode"] = mode;
    result["warning"] = warning;
    result["offset"] = r.offset;
    return result;
  };

  bool has_query = !blank(r.query);
  bool has_smart = !blank(smart_query);
  if (!has_query && !has_smart) {
    auto count = db.prepare("SELECT count(*) FROM clips " + where.where());
    bind_params(count, where.params);
    count.step();
    std::int64_t total = count.integer(0);
    auto page = db.prepare("SELECT " + public_columns + " FROM clips " + where.where() + order +
                           " LIMIT ? OFFSET ?");
    bind_params(page, where.params);
    int next = static_cast<int>(where.params.size()) + 1;
    page.bind(next, r.page_size).bind(next + 1, r.offset);
    Json clips = Json::array();
    while (page.step()) clips.push_back(public_clip(record_of(page.row())));
    return finish(std::move(clips), total, "browse", "");
  }

  std::string query(text::trim(r.query));
  std::string warning;
  std::vector<double> query_vector;
  bool semantic = false;
  // Whether a clip under the conditions has a vector (of `dimensions` numbers when given).
  auto any_vector = [&](std::optional<std::size_t> dimensions) {
    auto any = db.prepare("SELECT 1 FROM clips " + where.where() +
                          (where.conditions.empty() ? " WHERE " : " AND ") +
                          "EXISTS (SELECT 1 FROM clip_vectors v WHERE v.clip_id = clips.id AND "
                          "v.vector IS NOT NULL AND (? IS NULL OR length(v.vector) = ?)) LIMIT 1");
    bind_params(any, where.params);
    int next = static_cast<int>(where.params.size()) + 1;
    if (dimensions) {
      auto bytes = static_cast<std::int64_t>(*dimensions * sizeof(float));
      any.bind(next, bytes).bind(next + 1, bytes);
    }
    return any.step();
  };
  if (r.search_mode == "broad" && has_query && any_vector(std::nullopt)) {
    try {
      query_vector = embed_query(query);
      semantic = true;
    } catch (const RuntimeFailure& e) {
      if (std::string_view(e.what()) == "Invalid search embedding") throw;
      warning = AI_FALLBACK_WARNING;
    }
    // A model that now answers in another size than the stored vectors (swapped, or not the
    // one that embedded the catalogue) can match no clip by meaning: say so, as when it is down.
    if (semantic && !any_vector(query_vector.size())) {
      semantic = false;
      warning = AI_FALLBACK_WARNING;
    }
  }

  if (has_smart) add_prefilter(where, smart_query);
  if (!semantic && has_query) add_prefilter(where, query);

  // Saturating: an offset past every clip keeps them all, and never overflows.
  const auto keep = static_cast<std::size_t>(std::min<std::int64_t>(r.offset, INT64_MAX - MAX_PAGE_SIZE) + r.page_size);
  BestCandidates best(keep);
  std::int64_t total = 0;
  std::int64_t position = 0;

  // Scores one clip from its matcher view; nullopt-free: a zero lexical score is "no word match".
  auto lexical = [&](const Json& view, search::Match& out) {
    if (has_smart && search::match_clip(smart_query, view).score <= 0) return false;
    out = has_query ? search::match_clip(query, view) : search::Match{1, "Smart list filters", {}};
    return true;
  };

  if (!semantic) {
    auto walk = db.prepare(std::string("SELECT ") + MATCH_COLUMNS + " FROM clips " + where.where() + ORDER);
    bind_params(walk, where.params);
    while (walk.step()) {
      std::int64_t at = position++;
      search::Match m;
      if (!lexical(match_view(walk), m) || m.score <= 0) continue;
      ++total;
      best.offer({2 + m.score, at, walk.integer(0), std::move(m.reason), m.moment});
    }
  } else {
    auto vectors = this->vectors(db);
    const double threshold = semantic_threshold ? semantic_threshold() : SEMANTIC_THRESHOLD;
    // Every similarity is computed on another thread while the walk below reads the clips in
    // folder order: the two take about as long, so a meaning search costs little more than one.
    std::vector<double> similarities(vectors->slots.size(), 0.0);
    auto scoring = std::async(std::launch::async | std::launch::deferred, [&] {
      for (const auto& slot : vectors->slots)
        if (slot.length == query_vector.size())
          similarities[slot.index] = dot(query_vector.data(), vectors->values.data() + slot.start, slot.length);
    });
    std::unordered_set<std::int64_t> worded;
    if (std::string expression = search::expression(query); !expression.empty()) {
      for (const auto& row : db.query("SELECT rowid FROM clip_search WHERE clip_search MATCH ?", expression))
        worded.insert(row[0].integer());
    }
    auto one = db.prepare(std::string("SELECT ") + MATCH_COLUMNS + " FROM clips WHERE clips.rowid = ?");
    std::vector<std::int64_t> walked;
    {
      auto walk = db.prepare("SELECT clips.rowid FROM clips " + where.where() + ORDER);
      bind_params(walk, where.params);
      while (walk.step()) walked.push_back(walk.integer(0));
    }
    scoring.get();
    for (std::int64_t rowid : walked) {
      std::int64_t at = position++;
      double similarity = 0;
      if (const auto* slot = vectors->find(rowid)) similarity = similarities[slot->index];
      search::Match m;
      // Only clips in the word index can have a word match; the others are scored by meaning
      // alone without reading their rows.
      if (has_smart || worded.count(rowid)) {
        one.reset();
        one.bind(1, rowid);
        if (!one.step()) continue;
        if (!lexical(match_view(one), m)) continue;
      }
      if (m.score <= 0 && similarity < threshold) continue;
      ++total;
      double score = m.score > 0 ? 2 + m.score : similarity;
      best.offer({score, at, rowid, std::move(m.reason), m.moment});
    }
  }

  auto kept = best.sorted();
  std::vector<Candidate> page;
  for (std::size_t i = static_cast<std::size_t>(r.offset); i < kept.size(); ++i) page.push_back(std::move(kept[i]));
  Json ids = Json::array();
  for (const auto& c : page) ids.push_back(c.rowid);
  std::unordered_map<std::int64_t, Json> views;
  for (const auto& row : db.query("SELECT " + public_columns + ", clips.rowid AS clip_rowid FROM clips "
                                  "WHERE clips.rowid IN (SELECT value FROM json_each(?))",
                                  dump_compact(ids))) {
    Json record = record_of(row);
    std::int64_t rowid = record["clip_rowid"].get<std::int64_t>();
    record.erase("clip_rowid");
    views[rowid] = public_clip(record);
  }
  Json clips = Json::array();
  for (auto& c : page) {
    auto it = views.find(c.rowid);
    if (it == views.end()) continue;  // removed since the walk
    Json view = std::move(it->second);
    view["match_reason"] = c.reason.empty() ? std::string(MEANING_ONLY_REASON) : c.reason;
    if (c.moment) view["matched_moment"] = *c.moment;
    clips.push_back(std::move(view));
  }
  return finish(std::move(clips), total, semantic ? "semantic" : "keyword", warning);
}

}  // namespace reelwright
