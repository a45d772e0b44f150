#include "reelwright/catalog.hpp"
#include "reelwright/store/clip_changes.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <iterator>
#include <set>
#include <string>

#include "reelwright/scan/ai_quality.hpp"
#include "reelwright/scan/local_ai.hpp"
#include "reelwright/base/clock.hpp"
#include "reelwright/store/clips.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/store/search_index.hpp"
#include "reelwright/library/folder_summary_figures.hpp"

namespace reelwright {

namespace {

// Core tables and indexes; every statement is skipped when its object exists, so running the
// script again completes an upgrade that was cut short.
constexpr const char* CORE_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS clips (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  root TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  filename TEXT NOT NULL,
  location TEXT NOT NULL,
  size INTEGER NOT NULL,
  modified_ns INTEGER NOT NULL,
  fingerprint TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  metadata TEXT,
  frame_times TEXT,
  ai TEXT,
  overrides TEXT,
  favourite INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  seconds REAL,
  updated REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS clips_status ON clips(status);
CREATE INDEX IF NOT EXISTS clips_path ON clips(path);
CREATE INDEX IF NOT EXISTS clips_relative_alias ON clips(relative_path COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS scan_queue (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  clip_id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS scan_folders (
  path TEXT PRIMARY KEY,
  done INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS scan_folders_pending ON scan_folders(done, path);
CREATE TABLE IF NOT EXISTS scan_assets (
  path TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  size INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS lists (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  name_key TEXT UNIQUE NOT NULL,
  created REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS list_clips (
  list_id TEXT NOT NULL REFERENCES lists(id) ON DELETE CASCADE,
  clip_id TEXT NOT NULL REFERENCES clips(id) ON DELETE CASCADE,
  added REAL NOT NULL,
  PRIMARY KEY (list_id, clip_id)
);
CREATE INDEX IF NOT EXISTS list_clips_clip ON list_clips(clip_id);
CREATE TABLE IF NOT EXISTS folder_labels (
  root TEXT,
  location TEXT,
  name TEXT,
  description TEXT,
  PRIMARY KEY (root, location)
);
CREATE TABLE IF NOT EXISTS notes (
  id TEXT PRIMARY KEY,
  clip_id TEXT NOT NULL REFERENCES clips(id) ON DELETE CASCADE,
  seconds REAL,
  text TEXT NOT NULL,
  created REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS notes_clip ON notes(clip_id);
CREATE TABLE IF NOT EXISTS history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  label TEXT NOT NULL,
  created REAL NOT NULL,
  changes TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS shoots (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  client TEXT NOT NULL DEFAULT '',
  place TEXT NOT NULL DEFAULT '',
  shoot_date TEXT NOT NULL DEFAULT '',
  footage_type TEXT NOT NULL DEFAULT '',
  latitude REAL,
  longitude REAL,
  presets TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS shoot_folders (
  root TEXT NOT NULL,
  location TEXT NOT NULL,
  shoot_id TEXT NOT NULL REFERENCES shoots(id) ON DELETE CASCADE,
  PRIMARY KEY (root, location)
);
CREATE TABLE IF NOT EXISTS luts (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL
);
)sql";

constexpr const char* TASK_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS scan_tasks (
  clip_id TEXT PRIMARY KEY REFERENCES clips(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  priority INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS scan_tasks_pending ON scan_tasks(state, attempts, priority, seq);
CREATE TABLE IF NOT EXISTS content_hashes (
  source_key TEXT PRIMARY KEY,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL
);
)sql";

struct LaterColumn {
  const char* table;
  const char* column;
  const char* definition;
};

constexpr LaterColumn FIRST_LATER_COLUMNS[] = {
    {"clips", "archived", "INTEGER NOT NULL DEFAULT 0"},
    {"clips", "source_key", "TEXT"},
    {"clips", "sample_hash", "TEXT"},
    {"clips", "preview_lut", "TEXT NOT NULL DEFAULT ''"},
    {"lists", "rules", "TEXT"},
    {"folder_labels", "details", "TEXT NOT NULL DEFAULT '{}'"},
};

constexpr LaterColumn SECOND_LATER_COLUMNS[] = {
    {"clips", "camera_override", "TEXT NOT NULL DEFAULT ''"},
    {"clips", "media_category", "TEXT NOT NULL DEFAULT ''"},
    {"clips", "category_manual", "INTEGER NOT NULL DEFAULT 0"},
    {"clips", "scan_choice", "INTEGER"},
    {"clips", "scan_excluded", "INTEGER NOT NULL DEFAULT 0"},
    {"clips", "duplicate_of", "TEXT"},
};

void add_missing_columns(db::Connection& db, const LaterColumn* begin, const LaterColumn* end) {
  for (const LaterColumn* c = begin; c != end; ++c) {
    auto names = db.column_names(c->table);
    if (std::find(names.begin(), names.end(), c->column) != names.end()) continue;
    // Table and column names come from the fixed table above, never from input.
    db.run(std::string("ALTER TABLE ") + c->table + " ADD COLUMN " + c->column + " " +
           c->definition);
  }
}

std::string text_arg(sqlite3_value* v) {
  auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
}

Json json_arg(sqlite3_value* v) {
  if (sqlite3_value_type(v) == SQLITE_NULL) return Json::object();
  std::string text = text_arg(v);
  if (text.empty()) return Json::object();
  Json parsed = Json::parse(text, nullptr, false);
  return parsed.is_discarded() ? Json::object() : parsed;
}

void result_text(sqlite3_context* ctx, const std::string& text) {
  sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// SQL functions run inside SQLite; a C++ exception must not cross that boundary.
template <class F>
void guarded(sqlite3_context* ctx, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

void sql_is_photo(sqlite3_context* ctx, int, sqlite3_value** argv) {
  guarded(ctx, [&] { sqlite3_result_int(ctx, is_photo(text_arg(argv[0])) ? 1 : 0); });
}

void sql_pack_vector(sqlite3_context* ctx, int, sqlite3_value** argv) {
  guarded(ctx, [&] {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    Json parsed = Json::parse(text_arg(argv[0]), nullptr, false);
    auto packed = parsed.is_discarded() ? std::nullopt : packed_vector(parsed);
    if (!packed) return sqlite3_result_null(ctx);
    sqlite3_result_blob64(ctx, packed->data(), packed->size(), SQLITE_TRANSIENT);
  });
}

void sql_search_document(sqlite3_context* ctx, int, sqlite3_value** argv) {
  guarded(ctx, [&] {
    result_text(ctx, document(text_arg(argv[0]), json_arg(argv[1]), json_arg(argv[2])));
  });
}

void sql_search_extra(sqlite3_context* ctx, int, sqlite3_value** argv) {
  guarded(ctx, [&] {
    result_text(ctx, extra_document(text_arg(argv[0]), text_arg(argv[1]), json_arg(argv[2]),
                                    text_arg(argv[3])));
  });
}

void sql_search_fields(sqlite3_context* ctx, int, sqlite3_value** argv) {
  guarded(ctx, [&] {
    auto words = field_words(text_arg(argv[0]), json_arg(argv[1]), json_arg(argv[2]), text_arg(argv[3]),
                             text_arg(argv[4]), json_arg(argv[5]), text_arg(argv[6]));
    result_text(ctx, dump_compact(Json(std::vector<std::string>(words.begin(), words.end()))));
  });
}

void sql_suggest_category(sqlite3_context* ctx, int, sqlite3_value** argv) {
  guarded(ctx, [&] { result_text(ctx, classify(text_arg(argv[0])).first); });
}

void sql_words_later(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_int(ctx, WordsLater::active() ? 1 : 0);
}

void sql_embedding_document(sqlite3_context* ctx, int, sqlite3_value** argv) {
  guarded(ctx, [&] {
    Json clip = {{"relative_path", text_arg(argv[0])}, {"filename", text_arg(argv[1])}};
    result_text(ctx, search_text(clip, json_arg(argv[2]), json_arg(argv[3])));
  });
}


// What the start's catalogue-wide checks compare: the clips (every insert, update and delete
// moves the revision) and the row counts of the tables they are checked against. Equal
// keys mean the checks of the last start still hold; no key when a table is missing.
std::string start_checks_key(db::Connection& db) {
  constexpr const char* TABLES[] = {"catalogue_revision", "storage_files",   "storage_sources", "storage_roots",
                                    "content_hashes",     "storage_verified", "folder_revisions"};
  for (const char* table : TABLES)
    if (!db.table_exists(table)) return {};
  // Table names come from the fixed list above.
  std::string key = std::to_string(CatalogueCore::SCHEMA_VERSION) + ":" +
                    std::to_string(db.scalar("SELECT value FROM catalogue_revision WHERE id = 1").integer());
  for (const char* table : TABLES)
    if (std::string_view(table) != "catalogue_revision")
      key += ":" + std::to_string(db.scalar(std::string("SELECT count(*) FROM ") + table).integer());
  return key;
}

}  // namespace

const char* upgrade_backup_prefix(int version) {
  static constexpr const char* PREFIXES[] = {
      "before-0.2-",  "before-0.2-",  "before-0.3-",  "before-0.4-",   "before-0.6-",
      "before-0.7-",  "before-0.7.1-", "before-0.8-", "before-0.9-",   "before-0.10-",
      "before-0.11-", "before-0.12-", "before-0.13-", "before-0.14-", "before-0.15-",
      "before-0.16-", "before-0.17-"};
  // A version past the list (a newer catalogue) takes the last prefix.
  constexpr int LAST = static_cast<int>(std::size(PREFIXES)) - 1;
  return PREFIXES[std::clamp(version, 0, LAST)];
}

void register_sql_functions(db::Connection& db) {
  struct Function {
    const char* name;
    int args;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
  };
  static constexpr Function FUNCTIONS[] = {
      {"is_photo", 1, sql_is_photo},
      {"suggest_category", 1, sql_suggest_category},
      {"search_document", 3, sql_search_document},
      {"search_extra", 4, sql_search_extra},
      {"search_fields", 7, sql_search_fields},
      {"pack_vector", 1, sql_pack_vector},
      {"embedding_document", 4, sql_embedding_document},
  };
  for (const auto& f : FUNCTIONS) {
    int rc = sqlite3_create_function_v2(db.handle(), f.name, f.args,
                                        SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, f.fn,
                                        nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) db.fail(rc);
  }
  // Not deterministic: it answers for the calling thread at the moment of the call.
  int rc = sqlite3_create_function_v2(db.handle(), "words_later", 0, SQLITE_UTF8, nullptr,
                                      sql_words_later, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) db.fail(rc);
  register_search_functions(db);
  folder_summary_figures::register_functions(db);
}

db::Connection CatalogueCore::connect() const {
  std::call_once(_pool_once, [this] { _pool = db::Pool::create(db_path, register_sql_functions); });
  return _pool->acquire();
}

void CatalogueCore::close_connections() const {
  std::call_once(_pool_once, [this] { _pool = db::Pool::create(db_path, register_sql_functions); });
  _pool->close_all();
}

Catalogue::Catalogue(const std::filesystem::path& data_folder) {
  data = data_folder;
  std::filesystem::create_directories(data);
  db_path = data / "catalogue.sqlite3";

  if (std::filesystem::exists(db_path)) {
    db::Connection plain = db::Connection::open_plain(db_path);
    int version = static_cast<int>(plain.scalar("PRAGMA user_version").integer());
    if (version > SCHEMA_VERSION) throw RuntimeFailure(NEWER_CATALOGUE_MESSAGE);
    if (version < SCHEMA_VERSION) {
      auto backups = data / "backups";
      std::filesystem::create_directories(backups);
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
      db::backup_to(plain, backups / (std::string(upgrade_backup_prefix(version)) +
                                      std::to_string(ns) + ".sqlite3"));
    }
  }

  migrate_storage_paths();

  Json saved;
  {
    db::Connection db = connect();
    {
      std::string key = start_checks_key(db);
      start_checks_current =
          !key.empty() && db.scalar("SELECT value FROM settings WHERE key='start_checks'").text() == key;
    }
    create_core_schema(db);
    init_path_categories(db);
    organisation::init_history(db);
    init_folder_luts(db);
    init_search_index(db);
    clip_changes::init(db);
    init_state_figures(db);
    // The search index embeds through the local model unless a test replaces it.
    if (!embed_document)
      embed_document = [](const std::string& text) { return local_ai::embed(text, false); };
    if (!embed_query) embed_query = [](const std::string& text) { return local_ai::embed(text, true); };
    // Scan review asks the same model server whether analysis can start, and for synopses.
    local_ai_ready = [] { return local_ai::health().value("ready", false); };
    describe_finished = [](const std::filesystem::path& cache) { return local_ai::describe(cache, true); };
    if (!semantic_threshold)
      semantic_threshold = [] {
        return local_ai::models().runtime == local_ai::Runtime::Lite ? LITE_SEMANTIC_THRESHOLD : SEMANTIC_THRESHOLD;
      };
    init_storage(db);
    init_preview_storage(db);
    repair_generated_descriptions(db);
    db.run(std::string("PRAGMA user_version = ").append(std::to_string(SCHEMA_VERSION)));
    db::Value stored = db.scalar("SELECT value FROM settings WHERE key='job'");
    saved = stored.parse_json();
    // Text that is not JSON at all is kept as text, so that restoring logs it.
    if (saved.is_null() && !stored.text().empty()) saved = stored.text();
  }

  init_library();
  if (!start_checks_current && !start_checks_retry) {
    auto db = connect();
    db.run("INSERT INTO settings(key, value) VALUES('start_checks', ?) "
           "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
           start_checks_key(db));
  }
  start_checks_current = false;
  init_pipeline();
  init_camera();
  restore_job(saved);
  keep_wal_index_mapped();
}

void Catalogue::keep_wal_index_mapped() {
  // Every unit of work opens its own connection; when the last one closes, SQLite removes
  // the write-ahead log's index (the -shm file) and the next connection maps a new one. On a
  // full disk that new mapping can fault (SIGBUS) where a write would only have failed. One
  // connection held open keeps the index mapped, with its pages in place, for the process's
  // life, so a full disk gives "database or disk is full" instead.
  _keeper = std::make_unique<db::Connection>(db::Connection::open_plain(db_path));
  _keeper->scalar("SELECT count(*) FROM sqlite_master");
}

Catalogue::~Catalogue() {
  pause_event.set();
  maintenance_stop.set();
  join_maintenance();
  std::thread scan;
  {
    std::lock_guard guard(lock);
    scan = std::move(worker);
  }
  if (scan.joinable()) scan.join();
  // A worker that ended on its own released its handle under the lock; taking the lock once
  // more waits until it has let go of it.
  { std::lock_guard guard(lock); }
  stop_storage_refresh();
}

void Catalogue::create_core_schema(db::Connection& db) {
  // Pragma writes do not open the lazy transaction, so the upgrade's first change does.
  db.begin_immediate();
  db.exec_raw(CORE_SCHEMA);
  add_missing_columns(db, std::begin(FIRST_LATER_COLUMNS), std::end(FIRST_LATER_COLUMNS));
  db.run("UPDATE clips SET source_key=fingerprint WHERE source_key IS NULL");
  db.exec_raw("CREATE INDEX IF NOT EXISTS clips_source_key ON clips(source_key)");
  add_missing_columns(db, std::begin(SECOND_LATER_COLUMNS), std::end(SECOND_LATER_COLUMNS));
  db.exec_raw(
      "CREATE INDEX IF NOT EXISTS clips_duplicate_candidates ON clips(size, status, archived)");
  // Every clip written pays for every index. No query reads the path without its case, and
  // the browse index (location, relative_path, id, ...) answers the folder order.
  db.exec_raw("DROP INDEX IF EXISTS clips_path_case; DROP INDEX IF EXISTS clips_order");
  // The queue's clip index is a named one, not the table's own constraint, so that an inventory
  // can set it aside while it fills the queue (scan/scan.cpp). A queue with the constraint is
  // copied into the new form, in the same order.
  if (!db.scalar("SELECT 1 FROM sqlite_master WHERE name='sqlite_autoindex_scan_queue_1'").is_null())
    db.exec_raw(
        "CREATE TABLE scan_queue_next(seq INTEGER PRIMARY KEY AUTOINCREMENT, clip_id TEXT NOT NULL);"
        "INSERT INTO scan_queue_next(seq, clip_id) SELECT seq, clip_id FROM scan_queue ORDER BY seq;"
        "DROP TABLE scan_queue;"
        "ALTER TABLE scan_queue_next RENAME TO scan_queue;");
  db.exec_raw(SCAN_QUEUE_INDEX);
  db.exec_raw(TASK_SCHEMA);
}

namespace {

// True when every field of a stored job record that the program reads has the type it is
// read as; a record written by hand or damaged on disk could otherwise stop start-up.
bool readable_job(const Json& job) {
  static const std::set<std::string, std::less<>> STATES = {
      "idle", "discovering", "running", "pausing", "paused", "review", "complete", "failed", "cancelled", "interrupted"};
  if (!job.is_object()) return false;
  auto state = job.find("state");
  if (state == job.end() || !state->is_string() || !STATES.count(state->get<std::string>())) return false;
  struct Field {
    const char* name;
    bool (Json::*is)() const noexcept;
  };
  static constexpr Field FIELDS[] = {
      {"source_id", &Json::is_string},        {"root", &Json::is_string},
      {"stage", &Json::is_string},            {"media_type", &Json::is_string},
      {"current", &Json::is_string},          {"phase", &Json::is_string},
      {"message", &Json::is_string},          {"full", &Json::is_boolean},
      {"auto_start", &Json::is_boolean},      {"selection_applied", &Json::is_boolean},
      {"limit", &Json::is_number_integer},    {"index", &Json::is_number_integer},
      {"total", &Json::is_number_integer},    {"discovered", &Json::is_number_integer},
      {"discovered_assets", &Json::is_number_integer}, {"excluded_folders", &Json::is_number_integer},
      {"done", &Json::is_number_integer},     {"errors", &Json::is_number_integer},
      {"reused", &Json::is_number_integer},   {"skipped", &Json::is_number_integer},
      {"duplicates", &Json::is_number_integer}, {"inventory_version", &Json::is_number_integer},
      {"review_attention", &Json::is_number_integer}, {"cursor", &Json::is_number_integer},
      {"started", &Json::is_number},          {"finished", &Json::is_number},
      {"exclusions", &Json::is_array},        {"ids", &Json::is_array},
      {"warnings", &Json::is_array},          {"inventory", &Json::is_array},
      {"review_rules", &Json::is_object},
  };
  for (const auto& field : FIELDS) {
    auto it = job.find(field.name);
    if (it != job.end() && !((*it).*field.is)()) return false;
  }
  for (const char* list : {"ids", "exclusions", "warnings"}) {
    auto it = job.find(list);
    if (it != job.end())
      for (const auto& item : *it)
        if (!item.is_string()) return false;
  }
  return true;
}

}  // namespace

void Catalogue::restore_job(const Json& saved) {
  std::lock_guard guard(lock);
  job = saved.is_object() ? saved : Json{{"state", "idle"}};
  if (!saved.is_null() && !readable_job(saved)) {
    // The bad record goes to the log, where it can still be looked at; the catalogue starts
    // with no scan rather than not at all.
    std::cerr << "The saved scan record could not be read and was reset: " << dump_compact(saved) << std::endl;
    job = Json{{"state", "idle"}};
    persist_job();
    return;
  }
  std::string state = job.value("state", "");
  if (state == "running" || state == "discovering" || state == "pausing") {
    bool has_ids = job.contains("ids") && job["ids"].is_array() && !job["ids"].empty();
    bool full = job.contains("full") && job["full"].is_boolean() && job["full"].get<bool>();
    job["state"] = (has_ids || full) ? "paused" : "interrupted";
    job["current"] = "";
    job["message"] = INTERRUPTED_MESSAGE;
    persist_job();
  }
}

void CatalogueCore::persist_job() { write_job(job_snapshot()); }

void CatalogueCore::write_job(const Json& record) {
  db::Connection db = connect();
  db.run("INSERT INTO settings(key, value) VALUES('job', ?) "
         "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
         dump_compact(record));
}

void CatalogueCore::update_job(const Json& values) {
  if (pipeline_phase(values)) return;
  std::lock_guard guard(lock);
  Json next = job;
  for (const auto& [key, value] : values.items()) next[key] = value;
  write_job(next);
  job = std::move(next);
}

void CatalogueCore::_stop_after_failure(const std::exception& failure) {
  Json values = db::disk_full(failure)
                    ? Json{{"state", "paused"}, {"current", ""}, {"phase", ""}, {"message", DISK_FULL_PAUSED_MESSAGE}}
                    : Json{{"state", "failed"}, {"current", ""}, {"message", failure.what()}};
  try {
    update_job(values);
  } catch (const std::exception& e) {
    // Stored or not, the record in memory tells the page and Resume what happened; a
    // restart reads the stored "running" as paused.
    std::cerr << "Could not store the scan's state: " << e.what() << std::endl;
    std::lock_guard guard(lock);
    for (const auto& [key, value] : values.items()) job[key] = value;
  }
}

Json CatalogueCore::job_snapshot() const {
  CatalogueLock::Reading guard(lock);
  return job;
}

void Catalogue::repair_generated_descriptions(db::Connection& db) {
  constexpr int BATCH = 128;
  if (db.scalar("SELECT value FROM settings WHERE key='description_policy'").text() ==
      ai_quality::POLICY_VERSION)
    return;
  // Re-embedding is queued only where the search index keeps its queue.
  bool queue = db.table_exists("embedding_jobs");
  std::int64_t last = 0;
  for (;;) {
    auto batch = db.query(
        "SELECT rowid, id, relative_path, filename, ai, overrides, status, archived, source_key "
        "FROM clips WHERE ai IS NOT NULL AND rowid > ? ORDER BY rowid LIMIT ?",
        last, BATCH);
    if (batch.empty()) break;
    for (const auto& row : batch) {
      last = row["rowid"].integer();
      Json ai = Json::parse(row["ai"].text(), nullptr, false);
      if (ai.is_discarded()) continue;
      Json cleaned = ai_quality::clean_generated(ai);
      if (cleaned == ai) continue;
      db.run("UPDATE clips SET ai=? WHERE rowid=?", dump_compact(cleaned), last);
      Json clip = {{"relative_path", row["relative_path"].text()},
                   {"filename", row["filename"].text()},
                   {"overrides", row["overrides"].json()}};
      if (search_text(clip, ai) == search_text(clip, cleaned) || row["status"].text() != "ready")
        continue;
      clear_vector(db, row["id"].text());
      if (queue && row["archived"].integer() == 0)
        db.run("INSERT OR REPLACE INTO embedding_jobs(clip_id, text, source_key, queued, error) "
               "VALUES(?, ?, ?, ?, '')",
               row["id"].text(), search_text(clip, cleaned), row["source_key"], now_seconds());
    }
  }
  db.run("INSERT INTO settings(key, value) VALUES('description_policy', ?) "
         "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
         ai_quality::POLICY_VERSION);
}

}  // namespace reelwright
