#include "reelwright/store/search_index.hpp"

#include <bit>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include <pthread.h>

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
-- Word characters as `tokens` has them: letters, digits and combining marks (by default the
-- index would split "नमस्ते" at its vowel signs).
CREATE VIRTUAL TABLE IF NOT EXISTS clip_search
  USING fts5(clip_id UNINDEXED, words, tokenize = "unicode61 remove_diacritics 0 categories 'L* N* M*'");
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
-- Browse walks clips in folder order under conditions on these columns. They lie behind the
-- large `embedding` text in the row, which SQLite would otherwise read through its overflow
-- pages for every clip; this index answers the walk and the count without touching rows.
CREATE INDEX IF NOT EXISTS clips_browse
  ON clips(location, relative_path, id, archived, media_category, path, root, status, favourite);
)sql";

// The job text is the clip's embedding text at the moment of the change.
#define QUEUE_EMBEDDING_JOB                                                                  \
  "INSERT OR REPLACE INTO embedding_jobs(clip_id, text, source_key, queued, error) VALUES (" \
  "new.id, embedding_document(new.relative_path, new.filename, new.ai, new.overrides), "     \
  "new.source_key, unixepoch(), '');"
#define BUMP_REVISION "UPDATE catalogue_revision SET value = value + 1 WHERE id = 1;"
// The indexed words: the description document, then the folder names and camera.
#define WORDS(row)                                                                        \
  "search_document(" row ".filename, " row ".ai, " row ".overrides) || ' ' || search_extra(" \
  row ".root, " row ".relative_path, " row ".metadata, " row ".camera_override)"

constexpr const char* INDEX_TRIGGERS =
    "CREATE TRIGGER IF NOT EXISTS clip_index_insert AFTER INSERT ON clips BEGIN "
    "INSERT INTO clip_search(rowid, clip_id, words) "
    "SELECT new.rowid, new.id, " WORDS("new") " WHERE NOT words_later(); "
    "INSERT OR REPLACE INTO clip_vectors(clip_id, vector) VALUES (new.id, pack_vector(new.embedding)); "
    BUMP_REVISION " END;"
    "CREATE TRIGGER IF NOT EXISTS clip_index_delete AFTER DELETE ON clips BEGIN "
    "DELETE FROM clip_search WHERE rowid = old.rowid; "
    "DELETE FROM clip_vectors WHERE clip_id = old.id; "
    "DELETE FROM embedding_jobs WHERE clip_id = old.id; " BUMP_REVISION " END;"
    "CREATE TRIGGER IF NOT EXISTS clip_words_update AFTER UPDATE OF filename, ai, overrides, root, "
    "relative_path, metadata, camera_override ON clips "
    "BEGIN DELETE FROM clip_search WHERE rowid = old.rowid; "
    "INSERT INTO clip_search(rowid, clip_id, words) "
    "VALUES (new.rowid, new.id, " WORDS("new") "); END;"
    "CREATE TRIGGER IF NOT EXISTS clip_vector_update AFTER UPDATE OF embedding ON clips BEGIN "
    "INSERT OR REPLACE INTO clip_vectors(clip_id, vector) VALUES (new.id, pack_vector(new.embedding)); "
    "END;"
    "CREATE TRIGGER IF NOT EXISTS clip_edit_embedding AFTER UPDATE OF overrides ON clips "
    "WHEN new.overrides IS NOT old.overrides AND new.status = 'ready' BEGIN "
    "UPDATE clips SET embedding = NULL WHERE id = new.id; " QUEUE_EMBEDDING_JOB " END;"
    "CREATE TRIGGER IF NOT EXISTS clip_restore_embedding AFTER UPDATE OF archived ON clips "
    "WHEN old.archived != 0 AND new.archived = 0 AND new.status = 'ready' "
    "AND new.embedding IS NULL BEGIN " QUEUE_EMBEDDING_JOB " END;"
    "CREATE TRIGGER IF NOT EXISTS clip_revision_update AFTER UPDATE ON clips BEGIN "
    BUMP_REVISION " END;";

constexpr const char* FILL_WORDS =
    "INSERT INTO clip_search(rowid, clip_id, words) SELECT rowid, id, " WORDS("clips") " FROM clips";

#undef QUEUE_EMBEDDING_JOB
#undef BUMP_REVISION
#undef WORDS

}  // namespace

namespace {
thread_local int words_waiting = 0;
}  // namespace

WordsLater::WordsLater() { ++words_waiting; }
WordsLater::~WordsLater() { --words_waiting; }
bool WordsLater::active() { return words_waiting > 0; }

void add_words(db::Connection& db, const std::vector<std::int64_t>& rowids) {
  if (rowids.empty()) return;
  // A clip whose words changed since its insert was indexed by the update trigger already.
  db.run(std::string(FILL_WORDS) +
             " WHERE rowid IN (SELECT value FROM json_each(?)) "
             "AND NOT EXISTS (SELECT 1 FROM clip_search s WHERE s.rowid = clips.rowid)",
         dump_compact(Json(rowids)));
}

void SearchIndexFeatures::init_search_index(db::Connection& db) {
  db.begin_immediate();
  bool existed = db.table_exists("clip_search");
  // A word index made before folder names and cameras were searchable has triggers that
  // leave them out; documents made by other word rules would no longer be found by today's
  // query words. Either way the index is made again.
  auto words_trigger = db.one("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'clip_words_update'");
  // An insert trigger from before words could wait for their batch is made again.
  auto insert_trigger = db.one("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'clip_index_insert'");
  if (insert_trigger && (*insert_trigger)[0].text().find("words_later") == std::string::npos)
    db.exec_raw("DROP TRIGGER clip_index_insert");
  if (words_trigger && (*words_trigger)[0].text().find("search_extra") == std::string::npos) {
    db.exec_raw("DROP TRIGGER IF EXISTS clip_index_insert; DROP TRIGGER IF EXISTS clip_words_update;");
    if (existed) db.run("DROP TABLE clip_search");
    existed = false;
  }
  if (existed && db.scalar("SELECT value FROM settings WHERE key='word_index_version'").text() !=
                     search::TOKENS_VERSION) {
    db.run("DROP TABLE clip_search");
    existed = false;
  }
  db.exec_raw(INDEX_TABLES);
  db.exec_raw(INDEX_TRIGGERS);
  if (!existed) {
    db.run(FILL_WORDS);
    db.run("INSERT OR REPLACE INTO clip_vectors(clip_id, vector) "
           "SELECT id, pack_vector(embedding) FROM clips");
    db.run("INSERT INTO settings(key, value) VALUES('word_index_version', ?) "
           "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
           std::string(search::TOKENS_VERSION));
  }
  std::string columns;
  for (const auto& name : db.column_names("clips")) {
    if (name == "embedding") continue;
    if (!columns.empty()) columns += ", ";
    columns += "clips." + name;
  }
  public_columns = columns;
  embedding_worker = false;
  _embedding_checked = 0;
}

// Widening every stored float costs as much as the multiply with SSE2 alone; with AVX2 the
// double sums run as fast as float ones did (the scan is bound by memory). Both versions add
// in the same order, so they give the same result.
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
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

std::shared_ptr<const VectorSet> SearchIndexFeatures::vectors(db::Connection& db) {
  std::int64_t current = db.scalar("SELECT value FROM catalogue_revision WHERE id = 1").integer();
  std::lock_guard guard(vectors_lock_);
  if (vectors_ && vectors_->revision == current) return vectors_;
  vectors_.reset();  // the old set may be large; do not hold two while reading
  auto set = std::make_shared<VectorSet>();
  set->revision = current;
  auto sizes = db.one("SELECT count(*), coalesce(sum(length(v.vector)), 0) FROM clip_vectors v "
                      "JOIN clips c ON c.id = v.clip_id WHERE v.vector IS NOT NULL AND c.archived = 0");
  set->values.reserve(static_cast<std::size_t>((*sizes)[1].integer() / 4));
  set->by_rowid.reserve(static_cast<std::size_t>((*sizes)[0].integer()));
  set->slots.reserve(static_cast<std::size_t>((*sizes)[0].integer()));
  auto statement = db.prepare("SELECT c.rowid, v.vector FROM clip_vectors v JOIN clips c ON c.id = v.clip_id "
                              "WHERE v.vector IS NOT NULL AND c.archived = 0");
  while (statement.step()) {
    auto* stmt = statement.handle();
    auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1));
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 1));
    if (bytes == 0 || bytes % 4 != 0 || !data) continue;
    std::size_t start = set->values.size();
    std::size_t count = bytes / 4;
    set->values.resize(start + count);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(set->values.data() + start, data, bytes);
    } else {
      auto unpacked = unpack_vector(db::Blob(data, data + bytes));
      std::copy(unpacked.begin(), unpacked.end(), set->values.begin() + static_cast<std::ptrdiff_t>(start));
    }
    VectorSet::Slot slot{start, static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(set->slots.size())};
    set->slots.push_back(slot);
    set->by_rowid[statement.integer(0)] = slot;
  }
  vectors_ = std::move(set);
  return vectors_;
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
    if ((*clip)["source_key"].opt_text() == job.source_key && (*clip)["text"].text() == job.text) {
      db.run("UPDATE clips SET embedding = ? WHERE id = ?", dump_compact(Json(vector)), job.clip_id);
    }
    db.run("DELETE FROM embedding_jobs WHERE clip_id = ?", job.clip_id);
  }
}

}  // namespace reelwright
