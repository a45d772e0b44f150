#pragma once
// A thin RAII layer over the SQLite C API: a connection that is one unit of work, statements
// kept prepared on their connection, and rows whose values outlive the statement that read
// them. A pool keeps a database's connections open between units of work. Values are always
// bound, never spliced into SQL text.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "reelwright/base/json.hpp"

namespace reelwright::db {

// Raised for every failure reported by SQLite (busy, corrupt, constraint, ...). It is not one
// of the user-facing kinds on purpose: the request frame treats it as unexpected.
struct Error : std::runtime_error {
  Error(int code, const std::string& message, int system_errno = 0)
      : std::runtime_error(message), code(code), system_errno(system_errno) {}
  int code;
  int system_errno;  // the errno of the failed system call, when SQLite reported one
};

// What every request and scan answers when the workspace's file system has no room left.
inline constexpr const char* DISK_FULL_MESSAGE = "The workspace disk is full. Free some space on it, then try again.";
// True when `e` says the disk has no space left: SQLite's "database or disk is full", a
// file system or system error with ENOSPC (or EDQUOT, a full quota).
bool disk_full(const std::exception& e);
// The same judged from a failure's message alone (a task's error text).
bool disk_full_text(std::string_view text);

using Blob = std::vector<std::uint8_t>;

// A value read from or bound to SQLite.
class Value {
 public:
  using Storage = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(std::int64_t v) : v_(v) {}
  Value(int v) : v_(static_cast<std::int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(bool v) : v_(static_cast<std::int64_t>(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Blob v) : v_(std::move(v)) {}
  template <class T>
  Value(const std::optional<T>& v) : v_(nullptr) {
    if (v) *this = Value(*v);
  }

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_integer() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_real() const { return std::holds_alternative<double>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_blob() const { return std::holds_alternative<Blob>(v_); }

  // Conversions follow SQLite's loose typing: null reads as 0 / "" / empty.
  std::int64_t integer() const;
  double real() const;
  std::string text() const;
  const Blob& blob() const;
  std::optional<std::string> opt_text() const;
  std::optional<std::int64_t> opt_integer() const;
  std::optional<double> opt_real() const;
  // The value as JSON: null, integer, real or text (blobs are not representable).
  Json json() const;
  // Parses a text column that holds JSON; null or empty text gives `fallback`, and so does
  // text that does not parse.
  Json parse_json(Json fallback = nullptr) const;

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// One result row, addressable by position and by column name.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}
  const Value& operator[](std::size_t index) const { return values_.at(index); }
  const Value& operator[](std::string_view name) const;
  bool has(std::string_view name) const;
  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& names() const { return *names_; }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

class Connection;
class Pool;
struct Handle;

// Sets SQLite's process-wide options; must run before SQLite starts (a static initialiser
// of this unit calls it, so every program linking it gets them). Idempotent.
void configure_library();

// A prepared statement. Statements are kept on their connection by SQL text: when one goes
// out of scope it is reset and kept for the next use of the same text. Binding indexes
// start at 1.
class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, const Value& value);
  template <class... A>
  Statement& bind_all(const A&... args) {
    int i = 1;
    (bind(i++, Value(args)), ...);
    return *this;
  }
  // Advances to the next row; false when the statement is done. A statement that changes
  // data first opens the connection's deferred transaction when none is open.
  bool step();
  void reset();

  int columns() const;
  Value value(int index) const;
  Row row();
  std::int64_t integer(int index) const { return sqlite3_column_int64(stmt_, index); }
  double real(int index) const { return sqlite3_column_double(stmt_, index); }
  std::string text(int index) const;
  bool is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  Connection* connection_;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<sqlite3_stmt*>* slot_ = nullptr;  // where it is kept when done; null: finalized
};

// One open connection. As a unit of work (see open()), it commits when it ends normally and
// rolls back when it ends with an exception in flight; then a connection from a pool goes
// back to it and any other closes.
class Connection {
 public:
  // Setup applied to every new connection before use (SQL functions, pragmas).
  using Setup = std::function<void(Connection&)>;

  // A plain connection: no transaction handling of its own.
  static Connection open_plain(const std::filesystem::path& path, int busy_timeout_ms = 15000);
  // A unit of work: busy timeout, foreign keys on, write-ahead log, `setup` run, and a deferred
  // transaction opened lazily by the first data-changing statement.
  static Connection open(const std::filesystem::path& path, const Setup& setup = {});
  static Connection open_memory();

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection() noexcept(false);

  Statement prepare(std::string_view sql) { return Statement(*this, sql); }
  // Runs SQL text that may hold several statements, without parameters and without the lazy
  // transaction (for pragmas and explicit transaction control).
  void exec_raw(std::string_view sql);
  // Runs one statement with parameters to completion.
  template <class... A>
  void run(std::string_view sql, const A&... args) {
    Statement s(*this, sql);
    s.bind_all(args...);
    while (s.step()) {
    }
  }
  template <class... A>
  std::vector<Row> query(std::string_view sql, const A&... args) {
    Statement s(*this, sql);
    s.bind_all(args...);
    std::vector<Row> rows;
    while (s.step()) rows.push_back(s.row());
    return rows;
  }
  template <class... A>
  std::optional<Row> one(std::string_view sql, const A&... args) {
    Statement s(*this, sql);
    s.bind_all(args...);
    if (!s.step()) return std::nullopt;
    return s.row();
  }
  // The first column of the first row, or a null value.
  template <class... A>
  Value scalar(std::string_view sql, const A&... args) {
    Statement s(*this, sql);
    s.bind_all(args...);
    if (!s.step()) return Value();
    return s.value(0);
  }

  // Opens the write transaction at once, for units that read and then write.
  void begin_immediate();
  // Ends the open transaction, if any, keeping its changes. The unit stays usable.
  void commit();
  void rollback();
  bool in_transaction() const;

  std::int64_t changes() const { return sqlite3_changes64(db_); }
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  bool table_exists(std::string_view name);
  std::vector<std::string> column_names(std::string_view table);

  sqlite3* handle() const { return db_; }
  [[noreturn]] void fail(int code) const;

 private:
  friend class Statement;
  friend class Pool;
  Connection(std::unique_ptr<Handle> handle, bool unit);
  void begin_if_needed(sqlite3_stmt* stmt);
  void close_now() noexcept;

  std::unique_ptr<Handle> handle_;
  sqlite3* db_ = nullptr;  // handle_->db, kept apart for the many reads of it
  bool unit_ = false;
  int uncaught_at_open_ = 0;
  // The pool it returns to when it ends; null for a connection of its own.
  std::shared_ptr<Pool> pool_;
  std::uint64_t generation_ = 0;  // the pool's generation it was handed out in
  bool reusable_ = true;          // false once the caller changed its settings
};

// The open connections of one database file, handed out as units of work (see
// Connection::open) and taken back when they end, so that a unit costs no open, no schema
// parse and no pragmas. A connection that ends inside a transaction is rolled back or
// committed first, as any unit is. The pool notices when the file was replaced or removed
// (its device and inode change) and then opens anew; a forked child never reuses the
// parent's connections.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> create(std::filesystem::path path, Connection::Setup setup,
                                      std::size_t keep = 16);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Connection acquire();
  // Closes every idle connection; those in use close when they end instead of returning.
  void close_all();
  // Idle connections, for tests.
  std::size_t idle() const;

 private:
  friend class Connection;
  Pool(std::filesystem::path path, Connection::Setup setup, std::size_t keep);
  void release(std::unique_ptr<Handle> handle, std::uint64_t generation) noexcept;
  void check_file_locked();

  std::filesystem::path path_;
  Connection::Setup setup_;
  std::size_t keep_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mutex_
  std::uint64_t generation_ = 0;               // guarded by mutex_
  std::uint64_t device_ = 0, inode_ = 0;       // of the file the idle ones opened; guarded
  int pid_;
};

// True when the calling thread has a write transaction open on a connection it opened.
bool thread_holds_write_transaction();

// The page cache, in KiB, of the connections that this thread takes from a pool from now on
// (SQLite's 2,000 until set). Threads that serve requests keep a small one: they are many,
// each request reads a few dozen pages, and a connection's cache stays in memory while it
// idles in the pool. The scan worker and the pipeline keep the larger one: their writes read
// the same pages again and again.
void set_thread_page_cache(int kib);

// Copies the whole database at `from` into a new file at `to` with the online backup
// interface. The copy appears under its final name only when complete.
void backup_to(Connection& from, const std::filesystem::path& to);

}  // namespace reelwright::db
