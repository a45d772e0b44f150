#include "reelwright/store/browse.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <thread>
#include <queue>
#include <unordered_map>

#include "reelwright/store/clip_changes.hpp"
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
  bool explain = false;  // the reason and moment are still to be found by the matcher
  std::string_view key;  // the folder-order key from the clip order, when it gives the order
};

// Higher score first, then folder order.
struct Better {
  bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.score != b.score) return a.score > b.score;
    if (!a.key.empty() && !b.key.empty()) return a.key < b.key;
    return a.position < b.position;
  }
};

// The folder-order key of a clip: location, relative path and id, each ended by a NUL byte;
// empty when one is not text or holds a NUL byte itself, where the key would sort otherwise.
std::string order_key(db::Statement& row, int first) {
  std::string key;
  for (int column = first; column < first + 3; ++column) {
    if (sqlite3_column_type(row.handle(), column) != SQLITE_TEXT) return {};
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row.handle(), column));
    std::string_view part(text, static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), column)));
    if (part.find('\0') != std::string_view::npos) return {};
    key.append(part);
    key += '\0';
  }
  return key;
}

// The conditions of browsing that nothing narrows; the clip order holds the clips they pass.
const std::string& shown_condition() {
  static const std::string condition =
      "clips.archived = 0 AND " + filters::CATEGORY_SQL + " NOT IN ('finished', 'other')";
  return condition;
}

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

// True when no footage filter of `filters` reads another table than `clips`.
bool clip_filters_only(const Json& filters) {
  if (!filters.is_object()) return true;
  static constexpr std::string_view CLIP_COLUMNS_ONLY[] = {"media_type", "category", "camera", "codec",
                                                           "resolution", "fps", "duration_min", "duration_max",
                                                           "date_from", "date_to"};
  for (const auto& [key, value] : filters.items()) {
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
    if (std::find(std::begin(CLIP_COLUMNS_ONLY), std::end(CLIP_COLUMNS_ONLY), key) == std::end(CLIP_COLUMNS_ONLY))
      return false;
  }
  return true;
}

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

void BrowseFeatures::place_clip(ClipOrder& order, std::int64_t rowid, db::Statement* row) {
  if (rowid <= 0 || rowid > ClipOrder::MAX_ROWID) {
    if (row) order.usable = false;
    return;
  }
  std::string key = row ? order_key(*row, 0) : std::string();
  if (row && key.empty()) order.usable = false;
  const auto index = static_cast<std::size_t>(rowid / static_cast<std::int64_t>(ClipOrder::CHUNK_ROWS));
  if (index >= order.chunks.size()) {
    if (key.empty()) return;
    order.chunks.resize(index + 1);
  }
  auto& shared = order.chunks[index];
  const auto slot = static_cast<std::size_t>(rowid) % ClipOrder::CHUNK_ROWS;
  std::string_view old = shared ? shared->key(slot) : std::string_view();
  if (old == key) return;
  // A chunk shared with an older order is copied before it changes.
  auto chunk = shared ? std::make_shared<ClipOrder::Chunk>(*shared) : std::make_shared<ClipOrder::Chunk>();
  chunk->keys.replace(chunk->offsets[slot], old.size(), key);
  const auto grown = static_cast<std::uint32_t>(key.size()) - static_cast<std::uint32_t>(old.size());
  for (std::size_t i = slot + 1; i <= ClipOrder::CHUNK_ROWS; ++i) chunk->offsets[i] += grown;
  if (old.empty() != key.empty()) order.shown += key.empty() ? -1 : 1;
  shared = std::move(chunk);
}

std::shared_ptr<const ClipOrder> BrowseFeatures::clip_order(db::Connection& db) {
  ReadSnapshot snapshot(db);  // one snapshot for the log and the rows
  std::lock_guard guard(order_lock_);
  const std::size_t limit = std::max<std::size_t>(1000, order_ ? order_->shown / 4 : 0);
  clip_changes::Plan plan = clip_changes::plan(db, order_ ? order_->revision : -1, limit);
  // An order read in a later snapshot than the caller's is as good: it is kept.
  if (order_ && !plan.full && order_->revision >= plan.revision) return order_;
  const std::string columns = "SELECT clips.location, clips.relative_path, clips.id FROM clips WHERE ";
  std::shared_ptr<ClipOrder> next;
  if (order_ && !plan.full) {
    next = std::make_shared<ClipOrder>(*order_);
    auto row = db.prepare(columns + "clips.rowid = ? AND " + shown_condition());
    for (std::int64_t rowid : plan.rowids) {
      row.reset();
      row.bind(1, rowid);
      place_clip(*next, rowid, row.step() ? &row : nullptr);
    }
  } else {
    // The keys are gathered per chunk, then each chunk is made whole once.
    next = std::make_shared<ClipOrder>();
    std::vector<std::vector<std::string>> gathered;
    auto all = db.prepare("SELECT clips.rowid, clips.location, clips.relative_path, clips.id FROM clips WHERE " +
                          shown_condition());
    while (all.step()) {
      std::int64_t rowid = all.integer(0);
      std::string key = order_key(all, 1);
      if (rowid <= 0 || rowid > ClipOrder::MAX_ROWID || key.empty()) {
        next->usable = false;
        continue;
      }
      const auto index = static_cast<std::size_t>(rowid / static_cast<std::int64_t>(ClipOrder::CHUNK_ROWS));
      if (index >= gathered.size()) gathered.resize(index + 1);
      if (gathered[index].empty()) gathered[index].resize(ClipOrder::CHUNK_ROWS);
      gathered[index][static_cast<std::size_t>(rowid) % ClipOrder::CHUNK_ROWS] = std::move(key);
      ++next->shown;
    }
    next->chunks.resize(gathered.size());
    for (std::size_t index = 0; index < gathered.size(); ++index) {
      if (gathered[index].empty()) continue;
      auto chunk = std::make_shared<ClipOrder::Chunk>();
      std::size_t bytes = 0;
      for (const auto& key : gathered[index]) bytes += key.size();
      chunk->keys.reserve(bytes);
      for (std::size_t i = 0; i < ClipOrder::CHUNK_ROWS; ++i) {
        chunk->keys += gathered[index][i];
        chunk->offsets[i + 1] = static_cast<std::uint32_t>(chunk->keys.size());
      }
      std::vector<std::string>().swap(gathered[index]);
      next->chunks[index] = std::move(chunk);
    }
  }
  next->revision = plan.revision;
  order_ = next;
  return next;
}

Json BrowseFeatures::browse(const BrowseQuery& r) {
  if (r.offset < 0 || r.page_size < 1 || r.page_size > MAX_PAGE_SIZE)
    throw InvalidValue("Invalid results page");
  filters::Clauses where = filters::clauses(*this, r.footage_filters);
  where.add("clips.archived = 0");
  // Whether every condition reads `clips` alone, so the revision tells when its answer changes.
  bool revision_bound = clip_filters_only(r.footage_filters);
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
      revision_bound = revision_bound && clip_filters_only(rule_filters);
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
      revision_bound = false;
    }
  }
  if (!r.location.empty()) where.add("clips.location = ?", {r.location});
  if (!r.status.empty()) where.add("clips.status = ?", {r.status});
  if (!r.root.empty()) where.add("clips.root = ?", {r.root});
  if (r.favourite) where.add("clips.favourite = 1");
  if (!r.kind.empty())
    where.add("(CASE WHEN json_valid(clips.ai) THEN clips.ai ->> '$.shot_type' END) = ?", {r.kind});

  auto finish = [&](Json clips, std::int64_t total, const char* mode, const std::string& warning) {
    Json result = Json::object();
    result.get_ref<Json::object_t&>().reserve(5);  // no member moves (copies) the clips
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
    const bool folder_order = r.sort.empty();
    // A count holds while the revision does, unless the conditions read other tables than
    // `clips` (list membership, sources, shoots, folder summaries), whose changes it misses.
    std::optional<std::int64_t> revision;
    const bool own_read = revision_bound && !db.in_transaction();
    if (revision_bound) {
      if (own_read) db.exec_raw("BEGIN");  // one snapshot for the revision, the count and the page
      revision = db.scalar("SELECT value FROM catalogue_revision WHERE id = 1").integer();
    }
    std::string key = where.where() + order;
    for (const auto& value : where.params) key += '\x1f' + std::to_string(value.storage().index()) + value.text();
    const bool deep = folder_order && r.offset >= PAGE_MARK_STEP;
    std::shared_ptr<const PageIndex> index;
    if (revision) {
      std::lock_guard guard(page_indexes_lock_);
      for (const auto& known : page_indexes_)
        if (known->revision == *revision && known->query == key && (!deep || !known->marks.empty())) index = known;
    }
    if (!index) {
      auto made = std::make_shared<PageIndex>(PageIndex{revision.value_or(-1), key, 0, {}});
      if (deep) {
        auto walk = db.prepare("SELECT clips.location, clips.relative_path, clips.id FROM clips " + where.where() + order);
        bind_params(walk, where.params);
        while (walk.step())
          if (made->total++ % PAGE_MARK_STEP == 0) made->marks.push_back({walk.text(0), walk.text(1), walk.text(2)});
      } else {
        auto count = db.prepare("SELECT count(*) FROM clips " + where.where());
        bind_params(count, where.params);
        count.step();
        made->total = count.integer(0);
      }
      index = made;
      if (revision) {
        std::lock_guard guard(page_indexes_lock_);
        std::erase_if(page_indexes_, [&](const auto& known) { return known->revision != *revision || known->query == key; });
        page_indexes_.insert(page_indexes_.begin(), index);
        if (page_indexes_.size() > 8) page_indexes_.pop_back();
      }
    }
    std::int64_t skip = r.offset;
    std::string from_mark;
    std::vector<db::Value> params = where.params;
    if (deep && !index->marks.empty()) {
      auto at = std::min<std::size_t>(static_cast<std::size_t>(r.offset / PAGE_MARK_STEP), index->marks.size() - 1);
      const auto& mark = index->marks[at];
      from_mark = std::string(where.conditions.empty() ? " WHERE " : " AND ") +
                  "(clips.location, clips.relative_path, clips.id) >= (?, ?, ?)";
      params.insert(params.end(), {mark[0], mark[1], mark[2]});
      skip -= static_cast<std::int64_t>(at) * PAGE_MARK_STEP;
    }
    auto page = db.prepare("SELECT " + public_columns + " FROM clips " + where.where() + from_mark + order +
                           " LIMIT ? OFFSET ?");
    bind_params(page, params);
    int next = static_cast<int>(params.size()) + 1;
    page.bind(next, r.page_size).bind(next + 1, skip);
    Json clips = Json::array();
    while (page.step()) clips.push_back(public_clip(page, page.columns()));
    if (own_read) db.exec_raw("COMMIT");
    return finish(std::move(clips), index->total, "browse", "");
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

  // Under the conditions of browsing that nothing narrows, the clip order in memory tells
  // which hits are shown and in what order, without reading their rows.
  std::shared_ptr<const ClipOrder> shown_order;
  ReadSnapshot snapshot(db);  // one snapshot for the order, the index and the page's rows
  if (!has_smart && where.params.empty() && where.conditions.size() == 2 &&
      where.conditions[0] == "clips.archived = 0" && where.conditions[1] == hide_finished) {
    shown_order = clip_order(db);
    if (!shown_order->usable) shown_order.reset();
  }
  if (has_smart) add_prefilter(where, smart_query);
  const std::string expression = has_query ? search::expression(query) : std::string();
  // The variant counts of the query's words, for clip_match.
  std::string counts;
  for (std::size_t count : search::variant_counts(query)) counts += (counts.empty() ? "" : ",") + std::to_string(count);
  const auto words = static_cast<double>(search::variant_counts(query).size());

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
  auto one = db.prepare(std::string("SELECT ") + MATCH_COLUMNS + " FROM clips WHERE clips.rowid = ?");
  // The full matcher on one clip's row; false when the row is gone or the smart query fails it.
  auto read_and_match = [&](std::int64_t rowid, search::Match& out) {
    one.reset();
    one.bind(1, rowid);
    return one.step() && lexical(match_view(one), out);
  };
  // The word match that clip_match reported: its score, or the full matcher when only that
  // can tell (`code` -1). The reason is found for the page's clips alone.
  auto from_index = [&](std::int64_t rowid, std::int64_t code, search::Match& out, bool& explain) {
    explain = code > 0;
    if (code > 0) {
      out.score = static_cast<double>(code) / words;
      return true;
    }
    return read_and_match(rowid, out);
  };
  // " AND <conditions>" for a statement that has a WHERE of its own.
  std::string conditions;
  for (const auto& c : where.conditions) conditions += " AND " + c;

  if (!semantic && has_smart) {
    if (has_query) add_prefilter(where, query);
    auto walk = db.prepare(std::string("SELECT ") + MATCH_COLUMNS + " FROM clips " + where.where() + ORDER);
    bind_params(walk, where.params);
    while (walk.step()) {
      std::int64_t at = position++;
      search::Match m;
      if (!lexical(match_view(walk), m) || m.score <= 0) continue;
      ++total;
      best.offer({2 + m.score, at, walk.integer(0), std::move(m.reason), m.moment});
    }
  } else if (!semantic && shown_order) {
    // The keyword index selects and scores, the order filters and places; rows are read
    // only where timed samples could change the score.
    auto walk = db.prepare("SELECT rowid, clip_match(clip_search, ?) FROM clip_search WHERE clip_search MATCH ?");
    walk.bind(1, counts).bind(2, expression.empty() ? std::string("\"\"") : expression);
    while (walk.step()) {
      std::int64_t rowid = walk.integer(0);
      std::string_view key = shown_order->find(rowid);
      if (key.empty()) continue;
      search::Match m;
      bool explain = false;
      if (!from_index(rowid, walk.integer(1), m, explain) || m.score <= 0) continue;
      ++total;
      best.offer({2 + m.score, 0, rowid, std::move(m.reason), m.moment, explain, key});
    }
  } else if (!semantic) {
    // The keyword index selects and scores; rows are read only where timed samples could
    // change the score.
    auto walk = db.prepare("SELECT clips.rowid, clip_match(clip_search, ?) FROM clip_search "
                           "JOIN clips ON clips.rowid = clip_search.rowid WHERE clip_search MATCH ?" +
                           conditions + ORDER);
    walk.bind(1, counts).bind(2, expression.empty() ? std::string("\"\"") : expression);
    bind_params(walk, where.params, 3);
    while (walk.step()) {
      std::int64_t at = position++;
      std::int64_t rowid = walk.integer(0);
      search::Match m;
      bool explain = false;
      if (!from_index(rowid, walk.integer(1), m, explain) || m.score <= 0) continue;
      ++total;
      best.offer({2 + m.score, at, rowid, std::move(m.reason), m.moment, explain});
    }
  } else {
    auto vectors = this->vectors(db);
    const double threshold = semantic_threshold ? semantic_threshold() : SEMANTIC_THRESHOLD;
    // Every vector is scored from the half floats in memory. Those clearly above the
    // threshold are hits; those within rounding of it, or too large for half floats, are
    // scored again from their stored 32-bit values, as exactly as before.
    const std::vector<float> query32(query_vector.begin(), query_vector.end());
    double query_norm = 0;
    for (double v : query_vector) query_norm += v * v;
    query_norm = std::sqrt(query_norm);
    // The chunks are scored in parts on a few threads: the scan is bound by memory, and
    // more than one core reads it faster.
    struct Part {
      std::vector<std::pair<std::int64_t, double>> hits;
      std::vector<std::int64_t> uncertain;
    };
    const std::size_t threads =
        std::clamp<std::size_t>(std::min<std::size_t>(std::thread::hardware_concurrency(), 4), 1,
                                std::max<std::size_t>(vectors->chunks.size(), 1));
    std::vector<Part> parts(threads);
    auto score = [&](std::size_t part) {
      Part& out = parts[part];
      for (std::size_t c = part; c < vectors->chunks.size(); c += threads) {
        const auto& chunk = *vectors->chunks[c];
        for (const auto& slot : chunk.slots) {
          if (slot.rowid == 0 || slot.length != query32.size()) continue;
          if (slot.exact) {
            out.uncertain.push_back(slot.rowid);
            continue;
          }
          double similarity = dot_half(query32.data(), chunk.values.data() + slot.start, slot.length);
          double margin = VectorSet::error_bound(query_norm, slot.norm, slot.length);
          if (similarity >= threshold + margin)
            out.hits.emplace_back(slot.rowid, similarity);
          else if (similarity >= threshold - margin)
            out.uncertain.push_back(slot.rowid);
        }
      }
    };
    std::vector<std::future<void>> helpers;
    for (std::size_t part = 1; part < threads; ++part)
      helpers.push_back(std::async(std::launch::async | std::launch::deferred, score, part));
    score(0);
    for (auto& helper : helpers) helper.get();
    std::unordered_map<std::int64_t, double> similar;
    Json uncertain = Json::array();
    for (const auto& part : parts) {
      similar.insert(part.hits.begin(), part.hits.end());
      for (std::int64_t rowid : part.uncertain) uncertain.push_back(rowid);
    }
    if (!uncertain.empty()) {
      for (const auto& row : db.query("SELECT c.rowid, v.vector FROM clips c JOIN clip_vectors v ON v.clip_id = c.id "
                                      "WHERE c.rowid IN (SELECT value FROM json_each(?))",
                                      dump_compact(uncertain))) {
        std::vector<float> stored = unpack_vector(row[1].blob());
        if (stored.size() != query_vector.size()) continue;
        double similarity = dot(query_vector.data(), stored.data(), stored.size());
        if (similarity >= threshold) similar.emplace(row[0].integer(), similarity);
      }
    }
    // Clips in the keyword index for the query words, with their index scores.
    std::unordered_map<std::int64_t, std::int64_t> worded;
    if (!expression.empty()) {
      auto words_statement =
          db.prepare("SELECT rowid, clip_match(clip_search, ?) FROM clip_search WHERE clip_search MATCH ?");
      words_statement.bind(1, counts).bind(2, expression);
      while (words_statement.step())
        if (std::int64_t code = words_statement.integer(1); code != 0) worded.emplace(words_statement.integer(0), code);
    }
    // Only the candidates are ordered and checked against the conditions: by the clip order,
    // or else in SQL over their rows.
    std::vector<std::pair<std::int64_t, std::string_view>> walked;
    if (shown_order) {
      for (const auto& [rowid, _] : similar)
        if (std::string_view key = shown_order->find(rowid); !key.empty()) walked.emplace_back(rowid, key);
      for (const auto& [rowid, _] : worded)
        if (!similar.count(rowid))
          if (std::string_view key = shown_order->find(rowid); !key.empty()) walked.emplace_back(rowid, key);
    } else {
      Json candidates = Json::array();
      for (const auto& [rowid, _] : similar) candidates.push_back(rowid);
      for (const auto& [rowid, _] : worded)
        if (!similar.count(rowid)) candidates.push_back(rowid);
      auto walk = db.prepare("SELECT clips.rowid FROM clips WHERE clips.rowid IN (SELECT value FROM json_each(?))" +
                             conditions + ORDER);
      walk.bind(1, dump_compact(candidates));
      bind_params(walk, where.params, 2);
      while (walk.step()) walked.emplace_back(walk.integer(0), std::string_view());
    }
    for (const auto& [rowid, key] : walked) {
      std::int64_t at = position++;
      auto hit = similar.find(rowid);
      double similarity = hit == similar.end() ? 0.0 : hit->second;
      search::Match m;
      bool explain = false;
      if (has_smart) {
        if (!read_and_match(rowid, m)) continue;
      } else if (auto word = worded.find(rowid); word != worded.end()) {
        if (!from_index(rowid, word->second, m, explain)) continue;
      }
      if (m.score <= 0 && similarity < threshold) continue;
      ++total;
      double score = m.score > 0 ? 2 + m.score : similarity;
      best.offer({score, at, rowid, std::move(m.reason), m.moment, explain && m.score > 0, key});
    }
  }

  auto kept = best.sorted();
  std::vector<Candidate> page;
  for (std::size_t i = static_cast<std::size_t>(r.offset); i < kept.size(); ++i) page.push_back(std::move(kept[i]));
  Json ids = Json::array();
  for (const auto& c : page) ids.push_back(c.rowid);
  std::unordered_map<std::int64_t, Json> views;
  auto rows = db.prepare("SELECT " + public_columns + ", clips.rowid FROM clips "
                         "WHERE clips.rowid IN (SELECT value FROM json_each(?))");
  rows.bind(1, dump_compact(ids));
  while (rows.step()) {
    const int columns = rows.columns() - 1;
    views[rows.integer(columns)] = public_clip(rows, columns);
  }
  Json clips = Json::array();
  for (auto& c : page) {
    auto it = views.find(c.rowid);
    if (it == views.end()) continue;  // removed since the walk
    Json view = std::move(it->second);
    if (c.explain) {
      search::Match m = search::match_clip(query, view);
      c.reason = std::move(m.reason);
      c.moment = m.moment;
    }
    view["match_reason"] = c.reason.empty() ? std::string(MEANING_ONLY_REASON) : c.reason;
    if (c.moment) view["matched_moment"] = *c.moment;
    clips.push_back(std::move(view));
  }
  return finish(std::move(clips), total, semantic ? "semantic" : "keyword", warning);
}

}  // namespace reelwright
