/*
 * Runs SQLite for units of work: a pool lends a connection, statements on it bind, step and read
 * typed values, and the connection's destructor commits or rolls back and gives the handle back.
 * The Handle owns the SQLite connection and its prepared statements, so both survive from one unit
 * to the next, while a Connection is only the current loan. Transactions start by themselves at
 * the first writing step of a unit. A process-wide registry records which thread uses which
 * handle, and a generation number tells the pool which lent handles have become outdated.
 * Statements must go before their connection, because they return themselves to its handle.
 */
#include "reelwright/store/db.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <tuple>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace reelwright::db {

namespace {

// Reads the connection's own message when there is one, so it has to run before another call on
// that connection replaces the error. Without a connection only the general text of the code is
// available.
[[noreturn]] void throw_code(sqlite3* db, int code) {
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw Error(code, message, db ? sqlite3_system_errno(db) : 0);
}

bool no_space(int error) { return error == ENOSPC || error == EDQUOT; }

// Every open connection and the thread that uses it now (none while it waits in a pool),
// for thread_holds_write_transaction.
std::mutex registry_lock;
// The map is never deleted, so a connection closed while static objects are being destroyed still
// finds it.
std::unordered_map<sqlite3*, std::thread::id>& registry() {
  static auto* handles = new std::unordered_map<sqlite3*, std::thread::id>;
  return *handles;
}

// Also changes the owner of a handle already listed; a default thread id stands for no owner.
void register_handle(sqlite3* db, std::thread::id owner) {
  std::lock_guard guard(registry_lock);
  registry()[db] = owner;
}

void forget_handle(sqlite3* db) {
  std::lock_guard guard(registry_lock);
  registry().erase(db);
}

// Distinct SQL texts kept prepared per connection; texts beyond it are prepared per use.
constexpr std::size_t KEPT_TEXTS = 128;

// Being transparent, together with std::equal_to<>, lets a string_view be looked up without first
// building a std::string from it.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Runs before main, so before any connection starts SQLite.
[[maybe_unused]] const bool library_configured = (configure_library(), true);

// A plain search for the words in any letter case, so a text that merely mentions one of them in a
// literal counts too; that costs the pool one connection and nothing else.
bool changes_settings(std::string_view sql) {
  // Pragmas and attached databases outlive the unit of work that set them; such a
  // connection is closed at the end instead of being handed to the next unit.
  std::string upper(sql);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find("PRAGMA") != std::string::npos || upper.find("ATTACH") != std::string::npos;
}

constexpr int DEFAULT_PAGE_CACHE_KIB = 2000;  // SQLite's own
// Only the wish of this thread; Pool::acquire applies it to the handle it lends.
thread_local int thread_page_cache_kib = DEFAULT_PAGE_CACHE_KIB;

}  // namespace

// One open SQLite connection with the statements kept prepared on it.
struct Handle {
  sqlite3* db = nullptr;
  // Idle statements by SQL text. One in use is taken out of its list, so two live Statements with
  // the same text never share a sqlite3_stmt.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> kept;
  int page_cache_kib = DEFAULT_PAGE_CACHE_KIB;

  explicit Handle(sqlite3* db) : db(db) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (!db) return;
    // Statements go before the connection, since sqlite3_close_v2 would otherwise keep it alive
    // until the last of them is finalized.
    for (auto& [text, statements] : kept)
      for (sqlite3_stmt* stmt : statements) sqlite3_finalize(stmt);
    // Unlisted before closing, so that thread_holds_write_transaction cannot query a closed
    // handle.
    forget_handle(db);
    sqlite3_close_v2(db);
  }
  // Drops the connection without closing it: a forked child must not touch the parent's
  // locks or files through it.
  void abandon() {
    // A null `db` makes the destructor return at once. The statements are dropped without being
    // finalized, as that too would work on the parent's connection.
    db = nullptr;
    kept.clear();
  }
};

void configure_library() {
  // The memory statistics take one process-wide mutex on every allocation, which serialises
  // all connections; nothing here reads them. Refused (harmlessly) once SQLite has started.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

// The exception's type decides first, and the message is searched only when it is neither kind.
// The low byte of an extended code is its primary code: 778 (a failed write) gives 10, which is
// not SQLITE_FULL, so there the system's error number has to tell.
bool disk_full(const std::exception& e) {
  if (auto* error = dynamic_cast<const Error*>(&e))
    return (error->code & 0xFF) == SQLITE_FULL || no_space(error->system_errno);
  if (auto* error = dynamic_cast<const std::system_error*>(&e)) return no_space(error->code().value());
  return disk_full_text(e.what());
}

bool disk_full_text(std::string_view text) {
  // Tools and file writers that report only text (ffmpeg, streams) keep the system's words.
  return text.find("No space left on device") != std::string_view::npos ||
         text.find("database or disk is full") != std::string_view::npos ||
         text.find(DISK_FULL_MESSAGE) != std::string_view::npos;
}

// ---- Value ----------------------------------------------------------------------------------

std::int64_t Value::integer() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v_)) {
    try {
      return std::stoll(*s);
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// Follows the same lenient rules as integer(): "1.5x" reads as 1.5, and null, blobs and unreadable
// text as 0.
double Value::real() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&v_)) {
    try {
      return std::stod(*s);
    } catch (const std::exception&) {
      return 0.0;
    }
  }
  return 0.0;
}

std::string Value::text() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return std::to_string(*i);
  // The JSON writer gives the shortest digits that read back as the same double, where
  // std::to_string would cut to six decimals.
  if (auto* d = std::get_if<double>(&v_)) return Json(*d).dump();
  if (auto* b = std::get_if<Blob>(&v_)) return std::string(b->begin(), b->end());
  return {};
}

// Other kinds of value share one static empty blob, so a reference can be returned in every case.
const Blob& Value::blob() const {
  static const Blob empty;
  if (auto* b = std::get_if<Blob>(&v_)) return *b;
  return empty;
}

// The opt_ readers keep null apart from an empty text or a zero, which the plain readers do not.
std::optional<std::string> Value::opt_text() const {
  if (is_null()) return std::nullopt;
  return text();
}

std::optional<std::int64_t> Value::opt_integer() const {
  if (is_null()) return std::nullopt;
  return integer();
}

std::optional<double> Value::opt_real() const {
  if (is_null()) return std::nullopt;
  return real();
}

// A blob has no JSON form here and becomes null, just like a null value.
Json Value::json() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  return nullptr;
}

// Only absent, empty or unparsable text gives the fallback. Valid JSON of another kind is returned
// as it is, so the text "null" yields a JSON null and callers must check the type.
Json Value::parse_json(Json fallback) const {
  auto* s = std::get_if<std::string>(&v_);
  if (!s || s->empty()) return fallback;
  Json parsed = Json::parse(*s, nullptr, false);
  if (parsed.is_discarded()) return fallback;
  return parsed;
}

// ---- Row ------------------------------------------------------------------------------------

const Value& Row::operator[](std::string_view name) const {
  // Columns are searched in order, so with duplicate names the first one wins.
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == name) return values_[i];
  }
  throw std::out_of_range("no column " + std::string(name));
}

bool Row::has(std::string_view name) const {
  for (const auto& n : *names_) {
    if (n == name) return true;
  }
  return false;
}

// ---- Statement ------------------------------------------------------------------------------

Statement::Statement(Connection& connection, std::string_view sql) : connection_(&connection) {
  // Takes a kept statement if an idle one exists and remembers the list it came from, to which the
  // destructor returns it.
  auto& kept = connection.handle_->kept;
  auto found = kept.find(sql);
  if (found != kept.end() && !found->second.empty()) {
    stmt_ = found->second.back();
    found->second.pop_back();
    slot_ = &found->second;
    return;
  }
  int rc = sqlite3_prepare_v3(connection.db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  if (rc != SQLITE_OK) throw_code(connection.db_, rc);
  // Empty SQL, or SQL of comments only, prepares to no statement at all; the destructor then has
  // nothing to give back.
  if (!stmt_) return;
  // The text is known but its copies are all in use: the new copy joins the same list when done.
  // An unknown text gets a list only while fewer than 128 are kept; past that `slot_` stays unset
  // and the destructor finalizes the statement.
  if (found != kept.end()) {
    slot_ = &found->second;
  } else if (kept.size() < KEPT_TEXTS) {
    // Map nodes never move, so the slot stays valid while the connection lives.
    slot_ = &kept.try_emplace(std::string(sql)).first->second;
  }
}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), stmt_(other.stmt_), names_(std::move(other.names_)),
      slot_(other.slot_) {
  // A source without a statement does nothing in its destructor, so the statement is not put in
  // the list twice.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (slot_) {
    // The reset ends the statement's hold on its read or write, and clearing the bindings keeps
    // old values from reaching the next user of the same text.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    slot_->push_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

// Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy text and blobs, so the value may be
// a temporary that is gone before step().
Statement& Statement::bind(int index, const Value& value) {
  int rc = SQLITE_OK;
  const auto& v = value.storage();
  if (std::holds_alternative<std::nullptr_t>(v)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<std::int64_t>(&v)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (auto* b = std::get_if<Blob>(&v)) {
    rc = sqlite3_bind_blob64(stmt_, index, b->data(), b->size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) throw_code(connection_->db_, rc);
  return *this;
}

bool Statement::step() {
  // Has to come before the step, so that a unit's first write already runs inside its transaction.
  connection_->begin_if_needed(stmt_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // sqlite3_step's own code can be generic; the connection's extended code names the cause.
  int code = sqlite3_extended_errcode(connection_->db_);
  std::string message = sqlite3_errmsg(connection_->db_);
  int system_errno = sqlite3_system_errno(connection_->db_);
  // The code, message and system error are copied before this, as the reset is a further call on
  // the same connection.
  sqlite3_reset(stmt_);
  throw Error(code, message, system_errno);
}

// Bindings are cleared as well, so a parameter not bound again reads as null on the next run.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::columns() const { return sqlite3_column_count(stmt_); }

// Goes by the type of the stored cell, not the column's declared type, so one column can give
// different kinds from row to row.
Value Statement::value(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt_, index));
    case SQLITE_TEXT:
      return Value(text(index));
    case SQLITE_BLOB: {
      auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
      int n = sqlite3_column_bytes(stmt_, index);
      return Value(Blob(p, p + n));
    }
    default:
      return Value();
  }
}

std::string Statement::text(int index) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (!p) return {};
  // The byte count is asked for after the text, because fetching the text may convert the cell and
  // change its length. Using the count also keeps zero bytes inside the text.
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

Row Statement::row() {
  int n = columns();
  // The names are read once per statement and shared by its rows, which therefore stay usable
  // after the statement is gone.
  if (!names_) {
    auto names = std::make_shared<std::vector<std::string>>();
    names->reserve(n);
    for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(stmt_, i));
    names_ = std::move(names);
  }
  std::vector<Value> values;
  values.reserve(n);
  for (int i = 0; i < n; ++i) values.push_back(value(i));
  return Row(names_, std::move(values));
}

// ---- Connection -----------------------------------------------------------------------------

Connection::Connection(std::unique_ptr<Handle> handle, bool unit)
    : handle_(std::move(handle)), db_(handle_->db), unit_(unit),
      uncaught_at_open_(std::uncaught_exceptions()) {}

// The lock is held throughout, and a closing handle must first take it to unlist itself, so no
// handle checked here can close meanwhile. Idle pooled connections have no owner and never match.
bool thread_holds_write_transaction() {
  auto me = std::this_thread::get_id();
  std::lock_guard guard(registry_lock);
  for (const auto& [handle, owner] : registry())
    if (owner == me && sqlite3_txn_state(handle, nullptr) == SQLITE_TXN_WRITE) return true;
  return false;
}

void set_thread_page_cache(int kib) { thread_page_cache_kib = kib; }

// The source loses its `db_`, which makes its destructor return at once; only the new object ends
// the transaction.
Connection::Connection(Connection&& other) noexcept
    : handle_(std::move(other.handle_)), db_(other.db_), unit_(other.unit_),
      uncaught_at_open_(other.uncaught_at_open_), pool_(std::move(other.pool_)),
      generation_(other.generation_), reusable_(other.reusable_) {
  other.db_ = nullptr;
}

Connection Connection::open_plain(const std::filesystem::path& path, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // A failed open can still leave a connection object, which holds the message and must be
    // closed; closing null does nothing.
    sqlite3_close_v2(db);
    throw Error(rc, message);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  register_handle(db, std::this_thread::get_id());
  // Not a unit: no transaction starts by itself, and one left open is rolled back by the
  // destructor.
  return Connection(std::make_unique<Handle>(db), false);
}

Connection Connection::open(const std::filesystem::path& path, const Setup& setup) {
  // Waits up to 15 seconds for another connection's lock before giving up as busy.
  Connection c = open_plain(path, 15000);
  // Under the write-ahead log, NORMAL syncs at checkpoints only: a commit survives the
  // process being killed, and only a power cut can take the last few back.
  c.exec_raw("PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  if (setup) setup(c);
  c.unit_ = true;
  c.reusable_ = true;
  c.uncaught_at_open_ = std::uncaught_exceptions();
  return c;
}

Connection Connection::open_memory() { return open_plain(":memory:"); }

void Connection::close_now() noexcept {
  handle_.reset();
  db_ = nullptr;
}

// Allowed to throw, because a failed commit has to reach the caller instead of losing the unit's
// writes silently.
Connection::~Connection() noexcept(false) {
  if (!db_) return;
  std::optional<Error> failure;
  if (!sqlite3_get_autocommit(db_)) {
    // More exceptions in flight than at opening means this unit is being unwound. A unit opened
    // during other unwinding starts at 1 and still commits at 1; an exception of its own makes it
    // 2, and it rolls back.
    if (unit_ && std::uncaught_exceptions() <= uncaught_at_open_) {
      int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) {
        // Saved before the rollback, which would replace the connection's error.
        failure.emplace(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), sqlite3_system_errno(db_));
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      }
    } else {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  // A connection still in a transaction, because even the rollback failed, is closed instead of
  // passed to the next unit.
  if (pool_ && reusable_ && sqlite3_get_autocommit(db_)) {
    db_ = nullptr;
    pool_->release(std::move(handle_), generation_);
  } else {
    close_now();
  }
  // Thrown last, when the handle has already been returned or closed.
  if (failure) throw *failure;
}

void Connection::fail(int code) const { throw_code(db_, code); }

void Connection::exec_raw(std::string_view sql) {
  if (pool_ && changes_settings(sql)) reusable_ = false;
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw Error(sqlite3_extended_errcode(db_), message, sqlite3_system_errno(db_));
  }
}

// Reads start no transaction, so a unit that only reads has nothing to commit. A transaction
// already open is simply continued.
void Connection::begin_if_needed(sqlite3_stmt* stmt) {
  if (unit_ && sqlite3_get_autocommit(db_) && !sqlite3_stmt_readonly(stmt)) {
    exec_raw("BEGIN");
  }
}

// Takes the write lock at once, so that what is read next cannot be changed by another writer
// before this unit writes. Inside an open transaction it does nothing and does not upgrade it.
void Connection::begin_immediate() {
  if (!sqlite3_get_autocommit(db_)) return;
  exec_raw("BEGIN IMMEDIATE");
}

// The unit goes on afterwards: its next write begins a new transaction.
void Connection::commit() {
  if (!sqlite3_get_autocommit(db_)) exec_raw("COMMIT");
}

void Connection::rollback() {
  if (!sqlite3_get_autocommit(db_)) exec_raw("ROLLBACK");
}

bool Connection::in_transaction() const { return !sqlite3_get_autocommit(db_); }

bool Connection::table_exists(std::string_view name) {
  return one("SELECT 1 FROM sqlite_master WHERE type IN ('table','view') AND name=?", name)
      .has_value();
}

std::vector<std::string> Connection::column_names(std::string_view table) {
  std::vector<std::string> names;
  for (const auto& row : query("SELECT name FROM pragma_table_info(?)", table)) {
    names.push_back(row[0].text());
  }
  return names;
}

// ---- Pool -----------------------------------------------------------------------------------

std::shared_ptr<Pool> Pool::create(std::filesystem::path path, Connection::Setup setup, std::size_t keep) {
  return std::shared_ptr<Pool>(new Pool(std::move(path), std::move(setup), keep));
}

Pool::Pool(std::filesystem::path path, Connection::Setup setup, std::size_t keep)
    : path_(std::move(path)), setup_(std::move(setup)), keep_(keep), pid_(::getpid()) {}

Pool::~Pool() {
  // In a forked child the idle handles are the parent's and are abandoned; in the process that
  // owns them they close with the vector.
  if (::getpid() != pid_)
    for (auto& handle : idle_) handle->abandon();
}

namespace {

// Device and inode tell a file replaced under the same path from the old one; a missing file gives
// {0, 0}.
std::pair<std::uint64_t, std::uint64_t> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

}  // namespace

Connection Pool::acquire() {
  auto identity = file_identity(path_);
  std::unique_ptr<Handle> handle;
  std::vector<std::unique_ptr<Handle>> stale;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(mutex_);
    if (::getpid() != pid_) {
      for (auto& h : idle_) h->abandon();
      idle_.clear();
      pid_ = ::getpid();
      // Raising the generation makes handles lent earlier fail the comparison in release, so they
      // do not return to the idle list.
      ++generation_;
    }
    if (identity != std::pair{device_, inode_}) {
      // Replaced or removed underneath: the idle connections read a file that is gone.
      stale = std::move(idle_);
      idle_.clear();
      ++generation_;
    }
    if (!idle_.empty()) {
      handle = std::move(idle_.back());
      idle_.pop_back();
    }
    generation = generation_;
  }
  // Closed here, after the mutex is released, so other threads do not wait for it.
  stale.clear();
  if (!handle) {
    // Opened without holding the mutex, since the setup and a busy file can take long.
    Connection opened = Connection::open(path_, setup_);
    // Without `db_` the temporary's destructor does nothing, and the handle can move on to the
    // connection returned below.
    opened.db_ = nullptr;
    handle = std::move(opened.handle_);
    // Read again because opening may have created the file. It is stored only if the generation is
    // unchanged; otherwise another thread has seen a change since, and this handle will be closed
    // on release.
    auto now = file_identity(path_);
    std::lock_guard guard(mutex_);
    if (generation == generation_) std::tie(device_, inode_) = now;
  } else {
    // A reused handle was listed without an owner; a new one was already registered by open_plain.
    register_handle(handle->db, std::this_thread::get_id());
  }
  if (handle->page_cache_kib != thread_page_cache_kib) {
    // Set through SQLite directly: the connection's own way of running pragmas takes it out
    // of the pool for good. A refusal leaves the cache as it was, which is only memory.
    std::string sql = "PRAGMA cache_size=-" + std::to_string(thread_page_cache_kib);
    if (sqlite3_exec(handle->db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)
      handle->page_cache_kib = thread_page_cache_kib;
  }
  Connection connection(std::move(handle), true);
  connection.pool_ = shared_from_this();
  connection.generation_ = generation;
  return connection;
}

void Pool::release(std::unique_ptr<Handle> handle, std::uint64_t generation) noexcept {
  // The owner is cleared before the handle becomes available, so that this cannot wipe out the
  // entry of the thread that takes it next.
  register_handle(handle->db, std::thread::id());
  std::unique_lock guard(mutex_);
  if (::getpid() != pid_) {
    handle->abandon();
    return;
  }
  // Handles lent before a file change or close_all are outdated, and those beyond `keep_` are
  // surplus: with 2 kept and 2 idle, a third is closed.
  if (generation != generation_ || idle_.size() >= keep_) {
    guard.unlock();
    return;  // closes as `handle` goes
  }
  idle_.push_back(std::move(handle));
}

void Pool::close_all() {
  std::vector<std::unique_ptr<Handle>> closing;
  {
    std::lock_guard guard(mutex_);
    closing = std::move(idle_);
    idle_.clear();
    // Connections in use are not touched; the new generation has them closed when they are
    // released.
    ++generation_;
  }
}

std::size_t Pool::idle() const {
  std::lock_guard guard(mutex_);
  return idle_.size();
}

// Copies into a neighbouring ".partial" file and renames it only when complete, so `to` holds
// either its former content or a whole backup.
void backup_to(Connection& from, const std::filesystem::path& to) {
  auto temp = to;
  temp += ".partial";
  std::error_code ignored;
  std::filesystem::remove(temp, ignored);
  int rc = SQLITE_OK;
  {
    // The inner block closes the target before the file is renamed or removed.
    Connection target = Connection::open_plain(temp);
    sqlite3_backup* backup = sqlite3_backup_init(target.handle(), "main", from.handle(), "main");
    if (!backup) target.fail(sqlite3_errcode(target.handle()));
    // -1 copies all remaining pages in one call. Only SQLITE_DONE means a full copy, so a busy or
    // locked database is reported as an error without a retry.
    rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
  }
  if (rc != SQLITE_DONE) {
    std::filesystem::remove(temp, ignored);
    throw Error(rc, sqlite3_errstr(rc));
  }
  std::filesystem::rename(temp, to);
}

}  // namespace reelwright::db
