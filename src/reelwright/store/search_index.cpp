#include "reelwright/store/search_index.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>
#include <unordered_set>

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "reelwright/base/clock.hpp"
#include "reelwright/store/search.hpp"
#include "reelwright/base/text.hpp"

namespace reelwright {

std::string document(std::string_view filename, const Json& ai, const Json& overrides) {
  Json merged = ai.is_object() ? ai : Json::object();
  if (overrides.is_object()) {
    for (const auto& [key, value] : overrides.items()) merged[key] = value;
  }
  std::string title = text_of(merged, "title");
  if (title.empty()) title = std::filesystem::path(filename).stem().string();
  std::vector<std::string> values = {title, text_of(merged, "description"), joined_keywords(merged),
                                     std::string(filename)};
  if (auto it = merged.find("moments"); it != merged.end() && it->is_array()) {
    for (const auto& moment : *it) {
      if (!moment.is_object()) continue;
      values.push_back(text_of(moment, "title"));
      values.push_back(text_of(moment, "description"));
      values.push_back(joined_keywords(moment));
    }
  }
  std::string doc;
  for (const auto& value : values) {
    for (const auto& word : tokens(value)) {
      if (!doc.empty()) doc += ' ';
      doc += word;
    }
  }
  return doc;
}

std::string extra_document(std::string_view root, std::string_view relative_path,
                           const Json& metadata, std::string_view camera_override) {
  std::string doc;
  for (const auto& value : {search::folder_words(root, relative_path),
                            search::camera_words(metadata, camera_override)}) {
    for (const auto& word : tokens(value)) {
      if (!doc.empty()) doc += ' ';
      doc += word;
    }
  }
  return doc;
}

namespace {

void append_words(std::string& out, std::string_view value) {
  for (const auto& word : tokens(value)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
}

}  // namespace

std::array<std::string, SEARCH_FIELDS> field_words(std::string_view filename, const Json& ai, const Json& overrides,
                                                   std::string_view root, std::string_view relative_path,
                                                   const Json& metadata, std::string_view camera_override) {
  Json merged = ai.is_object() ? ai : Json::object();
  if (overrides.is_object()) {
    for (const auto& [key, value] : overrides.items()) merged[key] = value;
  }
  std::string title = text_of(merged, "title");
  if (title.empty()) title = std::filesystem::path(filename).stem().string();
  std::array<std::string, SEARCH_FIELDS> out;
  append_words(out[0], title);
  append_words(out[1], joined_keywords(merged));
  append_words(out[2], text_of(merged, "description"));
  append_words(out[3], filename);
  append_words(out[4], search::folder_words(root, relative_path));
  append_words(out[5], search::camera_words(metadata, camera_override));
  // The samples come from the clip's own description record, as the matcher reads them.
  if (auto it = ai.find("moments"); ai.is_object() && it != ai.end() && it->is_array()) {
    for (const auto& moment : *it) {
      if (!moment.is_object()) continue;
      append_words(out[6], text_of(moment, "title"));
      append_words(out[6], text_of(moment, "description"));
      append_words(out[6], joined_keywords(moment));
    }
  }
  return out;
}

namespace {

// clip_match(clip_search, counts): the word score of the row under the expression whose
// words have `counts` (comma-separated) variants each, read from the index alone. Each word
// adds the weight of the first field that holds one of its variants; the result is that
// sum, 0 when some word is in no field, and -1 when every word is also among the timed
// samples' texts, where a sample may score higher and only the full matcher can tell.
void clip_match(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                sqlite3_value** argv) {
  if (argc != 1) return sqlite3_result_error(ctx, "clip_match takes the variant counts", -1);
  static const int WEIGHTS[] = {search::weight("title"),    search::weight("keywords"), search::weight("description"),
                                search::weight("filename"), search::weight("folder"),   search::weight("camera")};
  constexpr int FIRST_FIELD = 1;  // after clip_id
  constexpr int MOMENTS = FIRST_FIELD + 6;
  const char* counts = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int phrases = api->xPhraseCount(fts);
  int phrase = 0, total = 0;
  bool all_in_fields = true, all_in_moments = true;
  while (counts && *counts) {
    int variants = std::atoi(counts);
    while (*counts && *counts != ',') ++counts;
    if (*counts == ',') ++counts;
    unsigned columns = 0;
    for (int v = 0; v < variants && phrase < phrases; ++v, ++phrase) {
      Fts5PhraseIter iter;
      int column = -1;
      if (api->xPhraseFirstColumn(fts, phrase, &iter, &column) != SQLITE_OK)
        return sqlite3_result_error(ctx, "clip_match could not read the index", -1);
      for (; column >= 0; api->xPhraseNextColumn(fts, &iter, &column)) columns |= 1u << column;
    }
    int found = 0;
    for (int field = 0; field < 6 && !found; ++field)
      if (columns & (1u << (FIRST_FIELD + field))) found = WEIGHTS[field];
    if (!found) all_in_fields = false;
    if (!(columns & (1u << MOMENTS))) all_in_moments = false;
    total += found;
  }
  sqlite3_result_int(ctx, all_in_moments ? -1 : all_in_fields ? total : 0);
}

}  // namespace

void register_search_functions(db::Connection& db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db.handle(), "SELECT fts5(?1)", -1, &statement, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(statement);
  }
  sqlite3_finalize(statement);
  if (!api) throw db::Error(SQLITE_ERROR, "SQLite was built without its full-text index");
  int rc = api->xCreateFunction(api, "clip_match", nullptr, clip_match, nullptr);
  if (rc != SQLITE_OK) db.fail(rc);
}

std::optional<db::Blob> packed_vector(const Json& embedding) {
  if (!embedding.is_array() || embedding.empty()) return std::nullopt;
  db::Blob out(embedding.size() * 4);
  std::size_t i = 0;
  for (const auto& v : embedding) {
    if (!v.is_number() || v.is_boolean()) return std::nullopt;
    auto bits = std::bit_cast<std::uint32_t>(v.get<float>());
    for (int b = 0; b < 4; ++b) out[i++] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

std::vector<float> unpack_vector(const db::Blob& blob) {
  if (blob.size() % 4 != 0) return {};
  std::vector<float> out(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(blob[4 * i + b]) << (8 * b);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

namespace {

constexpr const char* INDEX_TABLES = R"sql(
-- The clip's words by field, each as tokens joined by single spaces, so the ranking reads
-- from the index which field a word was found in. The text is tokenised already; the ascii
-- tokenizer splits it at the spaces and changes nothing else.
CREATE VIRTUAL TABLE IF NOT EXISTS clip_search
  USING fts5(clip_id UNINDEXED, title, keywords, description, filename, folder, camera, moments,
             tokenize = 'ascii');
-- A clip without a vector has no row (or a row whose vector is null, once one is cleared):
-- the inventory writes none for the clips it finds.
CREATE TABLE IF NOT EXISTS clip_vectors (
  clip_id TEXT PRIMARY KEY,
  vector BLOB
);
CREATE TABLE IF NOT EXISTS embedding_jobs (
  clip_id TEXT PRIMARY KEY,
  text TEXT NOT NULL,
  source_key TEXT,
  queued REAL NOT NULL,
  error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS catalogue_revision (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  value INTEGER NOT NULL
);
INSERT OR IGNORE INTO catalogue_revision(id, value) VALUES (1, 0);
-- Browse walks clips in folder order under conditions on these columns; this index answers
-- the walk and the count without touching rows.
CREATE INDEX IF NOT EXISTS clips_browse
  ON clips(location, relative_path, id, archived, media_category, path, root, status, favourite);
)sql";

// The job text is the clip's embedding text at the moment of the change.
#define QUEUE_EMBEDDING_JOB                                                                  \
  "INSERT OR REPLACE INTO embedding_jobs(clip_id, text, source_key, queued, error) VALUES (" \
  "new.id, embedding_document(new.relative_path, new.filename, new.ai, new.overrides), "     \
  "new.source_key, unixepoch(), '');"
#define BUMP_REVISION "UPDATE catalogue_revision SET value = value + 1 WHERE id = 1;"
// The indexed words by field, from one call that merges the clip's records once. OFFSET 0
// keeps SQLite from flattening the subquery, which would repeat the call for every field.
#define WORDS(row, from)                                                                         \
  "SELECT r, i, f ->> 0, f ->> 1, f ->> 2, f ->> 3, f ->> 4, f ->> 5, f ->> 6 FROM (SELECT " row   \
  ".rowid AS r, " row ".id AS i, search_fields(" row ".filename, " row ".ai, " row ".overrides, " \
  row ".root, " row ".relative_path, " row ".metadata, " row ".camera_override) AS f" from        \
  " LIMIT -1 OFFSET 0)"
#define SEARCH_COLUMNS "clip_search(rowid, clip_id, title, keywords, description, filename, folder, camera, moments)"
#define HAS_VECTOR(id) "EXISTS (SELECT 1 FROM clip_vectors WHERE clip_id = " id " AND vector IS NOT NULL)"

constexpr const char* INDEX_TRIGGERS =
    "CREATE TRIGGER IF NOT EXISTS clip_index_insert AFTER INSERT ON clips BEGIN "
    "INSERT INTO " SEARCH_COLUMNS " " WORDS("new", " WHERE NOT words_later()") "; "
    BUMP_REVISION " END;"
    "CREATE TRIGGER IF NOT EXISTS clip_index_delete AFTER DELETE ON clips BEGIN "
    "DELETE FROM clip_search WHERE rowid = old.rowid; "
    "DELETE FROM clip_vectors WHERE clip_id = old.id; "
    "DELETE FROM embedding_jobs WHERE clip_id = old.id; " BUMP_REVISION " END;"
    "CREATE TRIGGER IF NOT EXISTS clip_words_update AFTER UPDATE OF filename, ai, overrides, root, "
    "relative_path, metadata, camera_override ON clips "
    "BEGIN DELETE FROM clip_search WHERE rowid = old.rowid; "
    "INSERT INTO " SEARCH_COLUMNS " " WORDS("new", "") "; END;"
    "CREATE TRIGGER IF NOT EXISTS clip_edit_embedding AFTER UPDATE OF overrides ON clips "
    "WHEN new.overrides IS NOT old.overrides AND new.status = 'ready' BEGIN "
    "UPDATE clip_vectors SET vector = NULL WHERE clip_id = new.id; " QUEUE_EMBEDDING_JOB " END;"
    "CREATE TRIGGER IF NOT EXISTS clip_restore_embedding AFTER UPDATE OF archived ON clips "
    "WHEN old.archived != 0 AND new.archived = 0 AND new.status = 'ready' "
    "AND NOT " HAS_VECTOR("new.id") " BEGIN " QUEUE_EMBEDDING_JOB " END;"
    "CREATE TRIGGER IF NOT EXISTS clip_revision_update AFTER UPDATE ON clips BEGIN "
    BUMP_REVISION " END;"
    // A vector is written on its own (analysis, the refresher): the revision tells readers,
    // and the clip change log (clip_changes) which clip it was.
    "CREATE TRIGGER IF NOT EXISTS clip_vector_insert AFTER INSERT ON clip_vectors "
    "WHEN new.vector IS NOT NULL BEGIN " BUMP_REVISION " END;"
    "CREATE TRIGGER IF NOT EXISTS clip_vector_update AFTER UPDATE ON clip_vectors "
    "WHEN new.vector IS NOT old.vector BEGIN " BUMP_REVISION " END;";

// Triggers that wrote the vectors' own change log, before the clip change log named vector
// writes too; they go with it.
constexpr const char* VECTOR_LOG_TRIGGERS =
    "DROP TRIGGER IF EXISTS clip_index_delete; DROP TRIGGER IF EXISTS clip_visibility_update; "
    "DROP TRIGGER IF EXISTS clip_vector_insert; DROP TRIGGER IF EXISTS clip_vector_update; "
    "DROP TABLE vector_changes;";

constexpr const char* FILL_WORDS = "INSERT INTO " SEARCH_COLUMNS " " WORDS("clips", " FROM clips") "";

// Triggers of the layout that kept the embedding as JSON in the clip row; they name the
// column, so they go before it does.
constexpr const char* ROW_EMBEDDING_TRIGGERS =
    "DROP TRIGGER IF EXISTS clip_index_insert; DROP TRIGGER IF EXISTS clip_vector_update; "
    "DROP TRIGGER IF EXISTS clip_edit_embedding; DROP TRIGGER IF EXISTS clip_restore_embedding;";

#undef QUEUE_EMBEDDING_JOB
#undef BUMP_REVISION
#undef WORDS
#undef SEARCH_COLUMNS
#undef HAS_VECTOR

bool has_column(db::Connection& db, std::string_view table, std::string_view column) {
  auto names = db.column_names(table);
  return std::find(names.begin(), names.end(), column) != names.end();
}

}  // namespace

namespace {
thread_local int words_waiting = 0;
}  // namespace

WordsLater::WordsLater() { ++words_waiting; }
WordsLater::~WordsLater() { --words_waiting; }
bool WordsLater::active() { return words_waiting > 0; }

namespace {

std::string_view column_text(sqlite3_stmt* row, int column) {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(row, column))) : std::string_view();
}

// A JSON column as `search_fields` reads it: an object when null, empty or not JSON.
Json column_json(sqlite3_stmt* row, int column) {
  std::string_view text = column_text(row, column);
  if (text.empty()) return Json::object();
  Json parsed = Json::parse(text, nullptr, false);
  return parsed.is_discarded() ? Json::object() : parsed;
}

// Writes the words of clips that have none in the index (the caller checked).
void write_words(db::Connection& db, const std::vector<ClipWords>& found) {
  auto write = db.prepare(
      "INSERT INTO clip_search(rowid, clip_id, title, keywords, description, filename, folder, camera, moments) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  sqlite3_stmt* insert = write.handle();
  for (const ClipWords& words : found) {
    sqlite3_reset(insert);
    sqlite3_bind_int64(insert, 1, words.rowid);
    sqlite3_bind_text(insert, 2, words.id.data(), static_cast<int>(words.id.size()), SQLITE_STATIC);
    const FieldWords& fields = *words.fields;
    for (std::size_t i = 0; i < SEARCH_FIELDS; ++i)
      sqlite3_bind_text(insert, static_cast<int>(i) + 3, fields[i].data(), static_cast<int>(fields[i].size()),
                        SQLITE_STATIC);
    while (write.step()) {
    }
  }
}

}  // namespace

void add_words(db::Connection& db, const std::vector<std::int64_t>& rowids) {
  if (rowids.empty()) return;
  // The words of the given clips that have none yet (a clip whose words changed since its
  // insert was indexed by the update trigger already), the same as `search_fields` gives them,
  // bound field by field: through SQL each clip's words became a JSON array taken apart again
  // per field. All rows are read before the first is written, so no statement reads the index
  // it writes.
  std::vector<ClipWords> found;
  found.reserve(rowids.size());
  {
    auto read = db.prepare(
        "SELECT rowid, id, filename, ai, overrides, root, relative_path, metadata, camera_override FROM clips "
        "WHERE rowid IN (SELECT value FROM json_each(?)) "
        "AND NOT EXISTS (SELECT 1 FROM clip_search s WHERE s.rowid = clips.rowid)");
    read.bind(1, dump_compact(Json(rowids)));
    while (read.step()) {
      sqlite3_stmt* row = read.handle();
      found.push_back({read.integer(0), read.text(1),
                       std::make_shared<const FieldWords>(field_words(column_text(row, 2), column_json(row, 3),
                                                                      column_json(row, 4), column_text(row, 5),
                                                                      column_text(row, 6), column_json(row, 7),
                                                                      column_text(row, 8)))});
    }
  }
  write_words(db, found);
}

std::shared_ptr<const FieldWords> new_clip_words(std::string_view filename, std::string_view root,
                                                 std::string_view relative_path) {
  // As a new row reads: no description, overrides or metadata, no camera set by hand.
  static const Json none = Json::object();
  return std::make_shared<const FieldWords>(field_words(filename, none, none, root, relative_path, none, ""));
}

void add_words(db::Connection& db, std::vector<ClipWords> words) {
  if (words.empty()) return;
  // As above, a clip indexed since its insert keeps the words it has: those indexed are
  // asked for at once, by the range their row ids span (new clips' ids follow each other).
  auto [low, high] = std::minmax_element(words.begin(), words.end(),
                                         [](const ClipWords& a, const ClipWords& b) { return a.rowid < b.rowid; });
  std::unordered_set<std::int64_t> indexed;
  {
    auto found = db.prepare("SELECT rowid FROM clip_search WHERE rowid BETWEEN ? AND ?");
    found.bind(1, low->rowid).bind(2, high->rowid);
    while (found.step()) indexed.insert(found.integer(0));
  }
  if (!indexed.empty())
    words.erase(std::remove_if(words.begin(), words.end(),
                               [&](const ClipWords& clip) { return indexed.count(clip.rowid) > 0; }),
                words.end());
  write_words(db, words);
}

void SearchIndexFeatures::init_search_index(db::Connection& db) {
  db.begin_immediate();
  bool existed = db.table_exists("clip_search");
  // An insert trigger from before words could wait for their batch, or one that gave every
  // new clip an empty vector row, is made again; the empty rows go with it.
  auto insert_trigger = db.one("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'clip_index_insert'");
  const bool empty_vector_rows =
      insert_trigger && (*insert_trigger)[0].text().find("clip_vectors") != std::string::npos;
  if (insert_trigger && (empty_vector_rows || (*insert_trigger)[0].text().find("words_later") == std::string::npos))
    db.exec_raw("DROP TRIGGER clip_index_insert");
  // An index of another layout (one text of all words, before the fields were kept apart) or
  // made by other word rules would no longer answer today's queries: it is made again.
  if (existed && (!has_column(db, "clip_search", "title") ||
                  db.scalar("SELECT value FROM settings WHERE key='word_index_version'").text() !=
                      search::TOKENS_VERSION)) {
    db.exec_raw("DROP TRIGGER IF EXISTS clip_index_insert; DROP TRIGGER IF EXISTS clip_words_update;"
                "DROP TABLE clip_search;");
    existed = false;
  }
  if (db.table_exists("vector_changes")) db.exec_raw(VECTOR_LOG_TRIGGERS);
  const bool row_embeddings = has_column(db, "clips", "embedding");
  if (row_embeddings) db.exec_raw(ROW_EMBEDDING_TRIGGERS);
  db.exec_raw(INDEX_TABLES);
  if (row_embeddings) {
    // The packed vector becomes the only copy: the JSON text in the clip row made every row
    // read walk its overflow pages.
    db.run("INSERT OR REPLACE INTO clip_vectors(clip_id, vector) SELECT id, pack_vector(embedding) FROM clips");
    db.run("ALTER TABLE clips DROP COLUMN embedding");
  }
  if (empty_vector_rows || row_embeddings) db.run("DELETE FROM clip_vectors WHERE vector IS NULL");
  db.exec_raw(INDEX_TRIGGERS);
  if (!existed) {
    db.run(FILL_WORDS);
    db.run("INSERT INTO settings(key, value) VALUES('word_index_version', ?) "
           "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
           std::string(search::TOKENS_VERSION));
  }
  std::string columns;
  for (const auto& name : db.column_names("clips")) {
    if (!columns.empty()) columns += ", ";
    columns += "clips." + name;
  }
  public_columns = columns;
  embedding_worker = false;
  _embedding_checked = 0;
}

void store_vector(db::Connection& db, const std::string& clip_id, const std::vector<double>& embedding) {
  std::optional<db::Blob> packed = packed_vector(Json(embedding));
  db::Value value = packed ? db::Value(std::move(*packed)) : db::Value();
  db.run("INSERT INTO clip_vectors(clip_id, vector) VALUES (?, ?) "
         "ON CONFLICT(clip_id) DO UPDATE SET vector = excluded.vector",
         clip_id, value);
}

void clear_vector(db::Connection& db, const std::string& clip_id) {
  db.run("UPDATE clip_vectors SET vector = NULL WHERE clip_id = ?", clip_id);
}

// Widening every stored float costs as much as the multiply with SSE2 alone; with AVX2 the
// double sums run as fast as float ones did (the scan is bound by memory). All versions add
// in the same order, so they give the same result.
#if defined(__x86_64__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
double dot(const double* query, const float* stored, std::size_t n) {
  // Independent partial sums: a single accumulator would force the additions into order and
  // keep the loop scalar.
  constexpr std::size_t LANES = 8;
  double partial[LANES] = {};
  std::size_t i = 0;
  for (; i + LANES <= n; i += LANES)
    for (std::size_t j = 0; j < LANES; ++j) partial[j] += query[i + j] * static_cast<double>(stored[i + j]);
  double sum = 0;
  for (std::size_t j = 0; j < LANES; ++j) sum += partial[j];
  for (; i < n; ++i) sum += query[i] * static_cast<double>(stored[i]);
  return sum;
}

// Half float conversions after F. Giesen's exact forms (round to nearest even).
std::uint16_t to_half(float value) {
  const std::uint32_t F16_MAX = (127 + 16) << 23;  // 65536: rounds to infinity
  const std::uint32_t F32_INFINITY = 255u << 23;
  const std::uint32_t DENORM_MAGIC = ((127 - 15) + (23 - 10) + 1) << 23;
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (bits >> 16) & 0x8000;
  bits &= 0x7fffffff;
  std::uint16_t out;
  if (bits >= F16_MAX) {
    out = bits > F32_INFINITY ? 0x7e00 : 0x7c00;
  } else if (bits < (113u << 23)) {  // below the smallest normal half: the FPU rounds
    float shifted = std::bit_cast<float>(bits) + std::bit_cast<float>(DENORM_MAGIC);
    out = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(shifted) - DENORM_MAGIC);
  } else {
    std::uint32_t odd = (bits >> 13) & 1;
    bits += (static_cast<std::uint32_t>(15 - 127) << 23) + 0xfff;
    bits += odd;
    out = static_cast<std::uint16_t>(bits >> 13);
  }
  return static_cast<std::uint16_t>(out | sign);
}

float from_half(std::uint16_t half) {
  const std::uint32_t SHIFTED_EXP = 0x7c00u << 13;
  std::uint32_t bits = (half & 0x7fffu) << 13;
  const std::uint32_t exp = SHIFTED_EXP & bits;
  bits += (127 - 15) << 23;
  if (exp == SHIFTED_EXP) {
    bits += (128 - 16) << 23;  // infinity, NaN
  } else if (exp == 0) {       // zero, subnormal
    bits += 1 << 23;
    bits = std::bit_cast<std::uint32_t>(std::bit_cast<float>(bits) - std::bit_cast<float>(113u << 23));
  }
  return std::bit_cast<float>(bits | (static_cast<std::uint32_t>(half & 0x8000u) << 16));
}

namespace {

// Lane j adds the products of the dimensions i with i % 16 == j, in order; the lanes are then
// summed in double from 0 to 15 and the last n % 16 products added in double. The vector
// builds below keep exactly that order (and never fuse a multiply into an add), so every
// build gives the same similarity.
constexpr std::size_t HALF_LANES = 16;

double finish_half(const float* lanes, const float* query, const std::uint16_t* stored, std::size_t i,
                   std::size_t n) {
  double sum = 0;
  for (std::size_t j = 0; j < HALF_LANES; ++j) sum += lanes[j];
  for (; i < n; ++i) sum += static_cast<double>(query[i]) * from_half(stored[i]);
  return sum;
}

__attribute__((optimize("fp-contract=off"))) double dot_half_plain(const float* query, const std::uint16_t* stored,
                                                                   std::size_t n) {
  float lanes[HALF_LANES] = {};
  std::size_t i = 0;
  for (; i + HALF_LANES <= n; i += HALF_LANES)
    for (std::size_t j = 0; j < HALF_LANES; ++j) {
      float product = query[i + j] * from_half(stored[i + j]);
      lanes[j] += product;
    }
  return finish_half(lanes, query, stored, i, n);
}

#if defined(__x86_64__)
__attribute__((target("avx2,f16c"), optimize("fp-contract=off"))) double dot_half_avx2(
    const float* query, const std::uint16_t* stored, std::size_t n) {
  __m256 low = _mm256_setzero_ps(), high = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + HALF_LANES <= n; i += HALF_LANES) {
    __m256 a = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(stored + i)));
    __m256 b = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(stored + i + 8)));
    low = _mm256_add_ps(low, _mm256_mul_ps(_mm256_loadu_ps(query + i), a));
    high = _mm256_add_ps(high, _mm256_mul_ps(_mm256_loadu_ps(query + i + 8), b));
  }
  float lanes[HALF_LANES];
  _mm256_storeu_ps(lanes, low);
  _mm256_storeu_ps(lanes + 8, high);
  return finish_half(lanes, query, stored, i, n);
}

__attribute__((target("avx512f"), optimize("fp-contract=off"))) double dot_half_avx512(
    const float* query, const std::uint16_t* stored, std::size_t n) {
  __m512 sum = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + HALF_LANES <= n; i += HALF_LANES) {
    __m512 v = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(stored + i)));
    sum = _mm512_add_ps(sum, _mm512_mul_ps(_mm512_loadu_ps(query + i), v));
  }
  float lanes[HALF_LANES];
  _mm512_storeu_ps(lanes, sum);
  return finish_half(lanes, query, stored, i, n);
}
#endif

using HalfDot = double (*)(const float*, const std::uint16_t*, std::size_t);

HalfDot chosen_half_dot() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return dot_half_avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c")) return dot_half_avx2;
#endif
  return dot_half_plain;
}

}  // namespace

double dot_half(const float* query, const std::uint16_t* stored, std::size_t n) {
  // The build for this processor, chosen once.
  static const HalfDot best = chosen_half_dot();
  return best(query, stored, n);
}

namespace {

constexpr std::size_t LARGE_PAGE = std::size_t(2) << 20;

std::uint16_t* map_halves(std::size_t capacity) {
  if (capacity == 0) return nullptr;
  void* pages = ::mmap(nullptr, capacity * sizeof(std::uint16_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint16_t*>(pages);
}

void unmap_halves(std::uint16_t* data, std::size_t capacity) {
  if (data) ::munmap(data, capacity * sizeof(std::uint16_t));
}

}  // namespace

class HalfPages {
 public:
  explicit HalfPages(std::size_t values) : bytes_(values * sizeof(std::uint16_t)) {
    // Aligned to a large page, so that the system can back all of it with large pages.
    const std::size_t mapped = bytes_ + LARGE_PAGE;
    void* pages = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    auto* start = static_cast<char*>(pages);
    auto* aligned = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(start) + LARGE_PAGE - 1) &
                                            ~std::uintptr_t(LARGE_PAGE - 1));
    if (aligned > start) ::munmap(start, static_cast<std::size_t>(aligned - start));
    const std::size_t tail = mapped - static_cast<std::size_t>(aligned - start) - bytes_;
    if (tail > 0) ::munmap(aligned + bytes_, tail);
    base_ = aligned;
#if defined(MADV_HUGEPAGE)
    ::madvise(base_, bytes_, MADV_HUGEPAGE);  // a hint: without large pages all works the same
#endif
  }
  ~HalfPages() { ::munmap(base_, bytes_); }
  HalfPages(const HalfPages&) = delete;
  HalfPages& operator=(const HalfPages&) = delete;

  // Room for `values` more, or null when too little is left.
  std::uint16_t* carve(std::size_t values) {
    const std::size_t bytes = values * sizeof(std::uint16_t);
    if (values == 0 || bytes > bytes_ - used_) return nullptr;
    auto* room = reinterpret_cast<std::uint16_t*>(base_ + used_);
    used_ += bytes;
    return room;
  }
  // Gives back the whole pages inside [data, data + values) while other values still use these.
  static void release(std::uint16_t* data, std::size_t values) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto from = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(data + values)) & ~(page - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }

 private:
  char* base_ = nullptr;
  std::size_t bytes_;
  std::size_t used_ = 0;
};

std::shared_ptr<HalfPages> map_half_pages(std::size_t values) {
  return values ? std::make_shared<HalfPages>(values) : nullptr;
}

HalfValues::HalfValues(std::size_t capacity) : data_(map_halves(capacity)), capacity_(capacity) {}

HalfValues::HalfValues(std::size_t capacity, const std::shared_ptr<HalfPages>& pages) : capacity_(capacity) {
  if (pages) data_ = pages->carve(capacity);
  if (data_)
    pages_ = pages;
  else
    data_ = map_halves(capacity);
}

HalfValues::HalfValues(const HalfValues& other) : data_(map_halves(other.capacity_)), size_(other.size_),
                                                  capacity_(other.capacity_) {
  if (size_) std::memcpy(data_, other.data_, size_ * sizeof(std::uint16_t));
}

HalfValues::~HalfValues() { release(); }

void HalfValues::release() {
  if (!pages_) {
    unmap_halves(data_, capacity_);
  } else {
    // The last user unmaps the shared pages whole.
    if (pages_.use_count() > 1) HalfPages::release(data_, capacity_);
    pages_.reset();
  }
  data_ = nullptr;
}

void HalfValues::resize(std::size_t n) {
  if (n > capacity_) {
    const std::size_t capacity = std::max(n, 2 * capacity_);
    std::uint16_t* moved = map_halves(capacity);
    if (size_) std::memcpy(moved, data_, size_ * sizeof(std::uint16_t));
    release();
    data_ = moved;
    capacity_ = capacity;
  } else if (n > size_) {
    std::fill(data_ + size_, data_ + n, std::uint16_t(0));  // a shrunk tail may hold old values
  }
  size_ = n;
}

void SearchIndexFeatures::place_vector(VectorSet& set, std::int64_t rowid, const std::uint8_t* vector,
                                       std::size_t bytes, const std::shared_ptr<HalfPages>& pages) {
  // A chunk shared with an older set is copied before it changes; `writable` remembers
  // which ones this set owns already by their use count (only this set holds a fresh copy).
  auto writable = [&](std::size_t index) -> VectorSet::Chunk& {
    auto& shared = set.chunks[index];
    if (shared.use_count() != 1) shared = std::make_shared<const VectorSet::Chunk>(*shared);
    return const_cast<VectorSet::Chunk&>(*shared);
  };
  if (std::uint32_t place = vector_places_.erase(rowid); place != RowTable::NONE) {
    writable(place / VectorSet::CHUNK_SLOTS).slots[place % VectorSet::CHUNK_SLOTS].rowid = 0;
    --set.live;
    ++set.dead;
  }
  if (!vector || bytes == 0 || bytes % 4 != 0) return;
  const std::size_t count = bytes / 4;
  if (set.chunks.empty() || set.chunks.back()->slots.size() >= VectorSet::CHUNK_SLOTS) {
    // Room for a full chunk of vectors of this size, so that it never grows by copying.
    auto fresh =
        std::make_shared<VectorSet::Chunk>(VectorSet::Chunk{HalfValues(VectorSet::CHUNK_SLOTS * count, pages), {}});
    fresh->slots.reserve(VectorSet::CHUNK_SLOTS);
    set.chunks.push_back(std::move(fresh));
  }
  const std::size_t index = set.chunks.size() - 1;
  VectorSet::Chunk& chunk = writable(index);
  VectorSet::Slot slot{rowid, static_cast<std::uint32_t>(chunk.values.size()), static_cast<std::uint32_t>(count), 0,
                       false};
  chunk.values.resize(slot.start + count);
  double norm = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(vector[4 * i + b]) << (8 * b);
    float value = std::bit_cast<float>(bits);
    norm += static_cast<double>(value) * value;
    if (!(std::fabs(value) <= 65504.0f)) slot.exact = true;  // too large for a half float, or not finite
    chunk.values[slot.start + i] = to_half(value);
  }
  slot.norm = static_cast<float>(std::sqrt(norm));
  if (!std::isfinite(slot.norm)) slot.exact = true;
  vector_places_.set(rowid, static_cast<std::uint32_t>(index * VectorSet::CHUNK_SLOTS + chunk.slots.size()));
  chunk.slots.push_back(slot);
  ++set.live;
}

bool SearchIndexFeatures::holds_vector(const VectorSet& set, std::int64_t rowid, const std::uint8_t* vector,
                                       std::size_t bytes) const {
  const std::uint32_t place = vector_places_.find(rowid);
  if (place == RowTable::NONE || !vector || bytes == 0 || bytes % 4 != 0) return false;
  const VectorSet::Chunk& chunk = *set.chunks[place / VectorSet::CHUNK_SLOTS];
  const VectorSet::Slot& slot = chunk.slots[place % VectorSet::CHUNK_SLOTS];
  if (slot.length != bytes / 4) return false;
  double norm = 0;
  for (std::size_t i = 0; i < slot.length; ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(vector[4 * i + b]) << (8 * b);
    float value = std::bit_cast<float>(bits);
    if (chunk.values[slot.start + i] != to_half(value) || !(std::fabs(value) <= 65504.0f) != slot.exact) return false;
    norm += static_cast<double>(value) * value;
  }
  return static_cast<float>(std::sqrt(norm)) == slot.norm;
}

std::shared_ptr<const VectorSet> SearchIndexFeatures::vectors(db::Connection& db) {
  ReadSnapshot snapshot(db);  // one snapshot for the log and the rows
  std::lock_guard guard(vectors_lock_);
  // Past a quarter of the block changed, reading it whole is cheaper.
  const std::size_t limit = std::max<std::size_t>(1000, vectors_ ? vectors_->live / 4 : 0);
  clip_changes::Plan plan = clip_changes::plan(db, vectors_ ? vectors_->revision : -1, limit);
  // A block read in a later snapshot than this request's is as good: it is kept.
  if (vectors_ && !plan.full && vectors_->revision >= plan.revision) return vectors_;
  try {
    if (vectors_ && !plan.full) {
      if (auto next = updated_vectors(db, plan)) return vectors_ = std::move(next);
    }
    vectors_.reset();  // the old block may be large; do not hold two while reading
    vector_places_.clear();
    // Memory that earlier requests freed goes back to the system before the block takes its
    // share: the process's peak is then little more than the block.
    ::malloc_trim(0);
    auto set = std::make_shared<VectorSet>();
    set->revision = plan.revision;
    auto count = db.scalar("SELECT count(*) FROM clip_vectors v JOIN clips c ON c.id = v.clip_id "
                           "WHERE v.vector IS NOT NULL AND c.archived = 0").integer();
    set->chunks.reserve(static_cast<std::size_t>(count) / VectorSet::CHUNK_SLOTS + 1);
    auto statement = db.prepare("SELECT c.rowid, v.vector FROM clip_vectors v JOIN clips c ON c.id = v.clip_id "
                                "WHERE v.vector IS NOT NULL AND c.archived = 0");
    // The chunks share pages made for as many full chunks as the count needs, of the first
    // vector's size (the usual case: one model embedded them all).
    std::shared_ptr<HalfPages> pages;
    while (statement.step()) {
      auto* stmt = statement.handle();
      const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1));
      if (!pages && bytes % 4 == 0)
        pages = map_half_pages((static_cast<std::size_t>(count) + VectorSet::CHUNK_SLOTS - 1) /
                               VectorSet::CHUNK_SLOTS * VectorSet::CHUNK_SLOTS * (bytes / 4));
      place_vector(*set, statement.integer(0), static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 1)), bytes,
                   pages);
    }
    return vectors_ = std::move(set);
  } catch (...) {
    // The slot places may belong to neither block now: the next call reads it whole.
    vectors_.reset();
    vector_places_.clear();
    throw;
  }
}

std::shared_ptr<VectorSet> SearchIndexFeatures::updated_vectors(db::Connection& db, const clip_changes::Plan& plan) {
  // Each changed clip as it is now; one whose vector and visibility stayed (a clip starred,
  // renamed, described) keeps its slot and the chunk it is in.
  auto changed = db.prepare("SELECT c.archived, v.vector FROM clips c LEFT JOIN clip_vectors v ON v.clip_id = c.id "
                            "WHERE c.rowid = ?");
  auto next = std::make_shared<VectorSet>(*vectors_);
  next->revision = plan.revision;
  for (std::int64_t rowid : plan.rowids) {
    if (rowid == 0) continue;
    changed.reset();
    changed.bind(1, rowid);
    const std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
    if (changed.step() && !changed.is_null(0) && changed.integer(0) == 0) {
      auto* stmt = changed.handle();
      data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 1));
      bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1));
    }
    if (holds_vector(*next, rowid, data, bytes)) continue;
    place_vector(*next, rowid, data, bytes);
    // Past a quarter of the block given up, reading it whole is cheaper and smaller.
    if (next->dead > next->live / 4 + VectorSet::CHUNK_SLOTS) return nullptr;
  }
  return next;
}

std::int64_t SearchIndexFeatures::revision() {
  auto db = connect();
  return db.scalar("SELECT value FROM catalogue_revision WHERE id = 1").integer();
}

void SearchIndexFeatures::refresh_embeddings_async() {
  std::lock_guard guard(lock);
  if (embedding_worker) return;
  double now = monotonic_seconds();
  if (_embedding_checked != 0 && now - _embedding_checked < REFRESH_INTERVAL) return;
  _embedding_checked = now;
  {
    auto db = connect();
    if (!db.one("SELECT 1 FROM embedding_jobs LIMIT 1")) return;
  }
  embedding_worker = true;
  try {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "reelwright-index");
      try {
        refresh_embeddings();
      } catch (const std::exception& e) {
        std::cerr << "Search index refresh failed: " << e.what() << std::endl;
      }
      embedding_worker = false;
    }).detach();
  } catch (const std::system_error&) {
    embedding_worker = false;
  }
}

void SearchIndexFeatures::refresh_embeddings() {
  struct Job {
    std::string clip_id, text;
    std::optional<std::string> source_key;
  };
  std::vector<Job> jobs;
  {
    auto db = connect();
    for (const auto& row : db.query("SELECT clip_id, text, source_key FROM embedding_jobs "
                                    "ORDER BY queued, clip_id LIMIT ?",
                                    REFRESH_BATCH)) {
      jobs.push_back({row[0].text(), row[1].text(), row[2].opt_text()});
    }
  }
  for (const auto& job : jobs) {
    std::vector<double> vector;
    try {
      with_ai_slot([&] { vector = embed_document(job.text); });
    } catch (const std::exception& e) {
      auto db = connect();
      db.run("UPDATE embedding_jobs SET error = ? WHERE clip_id = ? AND text = ?",
             text::prefix(e.what(), 500), job.clip_id, job.text);
      return;
    }
    auto db = connect();
    db.begin_immediate();
    auto clip = db.one(
        "SELECT source_key, embedding_document(relative_path, filename, ai, overrides) AS text "
        "FROM clips WHERE id = ?",
        job.clip_id);
    auto current = db.one("SELECT text, source_key FROM embedding_jobs WHERE clip_id = ?", job.clip_id);
    if (!clip || !current || (*current)["text"].text() != job.text ||
        (*current)["source_key"].opt_text() != job.source_key)
      continue;  // a newer job replaced this one, or the clip is gone
    if ((*clip)["source_key"].opt_text() == job.source_key && (*clip)["text"].text() == job.text)
      store_vector(db, job.clip_id, vector);
    db.run("DELETE FROM embedding_jobs WHERE clip_id = ?", job.clip_id);
  }
}

}  // namespace reelwright
