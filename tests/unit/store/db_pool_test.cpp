// The connection pool: units of work handed the same open connection and its kept
// statements, and nothing of one unit left for the next (transactions, bindings, pragmas),
// also when the file is replaced underneath or a forked child reaches for it.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "harness.hpp"
#include "reelwright/store/db.hpp"

namespace reelwright::db {
namespace {

namespace fs = std::filesystem;

// The setup callback leaves a temporary table, which SQLite keeps per connection, so finding it
// proves that the callback ran on that very connection. pool_ is declared last and so is released
// before the directory that holds its file.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = Pool::create(path_, [](Connection& c) { c.exec_raw("CREATE TEMP TABLE setup_ran(x)"); });
    // The temporary connection ends with the statement, and ending a unit normally commits it.
    // Later units therefore find the table.
    pool_->acquire().run("CREATE TABLE t(x INTEGER)");
  }
  // Counts through a unit of its own, so it sees committed rows only.
  std::int64_t rows() { return pool_->acquire().scalar("SELECT count(*) FROM t").integer(); }

  rwtest::TempDir dir_;
  fs::path path_ = dir_ / "pool.sqlite3";
  std::shared_ptr<Pool> pool_;
};

TEST_F(PoolTest, UnitsShareOneOpenConnectionAndItsStatementsWithoutOldBindings) {
  // Plain pointers kept past the end of the unit, for comparing identity and not for use.
  sqlite3* handle = nullptr;
  sqlite3_stmt* statement = nullptr;
  {
    auto db = pool_->acquire();
    handle = db.handle();
    EXPECT_EQ(db.scalar("PRAGMA journal_mode").text(), "wal");
    EXPECT_EQ(db.scalar("PRAGMA synchronous").integer(), 1);  // NORMAL
    EXPECT_EQ(db.scalar("PRAGMA foreign_keys").integer(), 1);
    auto s = db.prepare("SELECT ?");
    s.bind(1, 42);
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.integer(0), 42);
    statement = s.handle();
  }
  EXPECT_EQ(pool_->idle(), 1u);
  auto db = pool_->acquire();
  EXPECT_EQ(db.handle(), handle);
  auto s = db.prepare("SELECT ?");
  EXPECT_EQ(s.handle(), statement);
  ASSERT_TRUE(s.step());
  // A parameter that is not bound reads as NULL in SQLite, so a 42 here would be the binding of
  // the first unit.
  EXPECT_TRUE(s.is_null(0)) << "a kept statement came back with the last unit's binding";
  // The same text used twice at once gets a second statement.
  auto again = db.prepare("SELECT ?");
  EXPECT_NE(again.handle(), statement);
}

// A connection keeps the page cache of the thread that takes it: one that served a request
// thread's small cache goes back to the full one on a worker, and the other way round.
TEST_F(PoolTest, AConnectionHasThePageCacheOfTheThreadThatTakesIt) {
  // The size is a setting of the thread, so each call runs on a new one; 0 means that the thread
  // asks for nothing. The unit ends inside the thread, and join() waits for that, so the
  // connection is idle again before the next call and the captured locals are ready to read.
  auto cache_on = [&](int kib) {
    std::int64_t size = 0;
    sqlite3* handle = nullptr;
    std::thread([&] {
      if (kib) set_thread_page_cache(kib);
      auto db = pool_->acquire();
      size = db.scalar("PRAGMA cache_size").integer();
      handle = db.handle();
    }).join();
    return std::pair{size, handle};
  };
  auto [worker, first] = cache_on(0);
  EXPECT_EQ(worker, -2000) << "SQLite's own, unless the thread asks";
  auto [request, second] = cache_on(256);
  EXPECT_EQ(second, first) << "the same pooled connection";
  // SQLite reports a size given in KiB as a negative number, so 256 comes back as -256.
  EXPECT_EQ(request, -256);
  EXPECT_EQ(cache_on(0).first, -2000) << "back on a worker thread";
  EXPECT_EQ(pool_->idle(), 1u) << "setting the cache keeps the connection in the pool";
}

TEST_F(PoolTest, NestedUnitsOnOneThreadHaveTheirOwnConnections) {
  auto outer = pool_->acquire();
  outer.run("INSERT INTO t VALUES(1)");  // opens the outer write transaction
  auto inner = pool_->acquire();
  EXPECT_NE(inner.handle(), outer.handle());
  EXPECT_FALSE(inner.in_transaction());
  // The outer insert is not committed yet, so another connection must count 0. A 1 would mean that
  // both units share a transaction.
  EXPECT_EQ(inner.scalar("SELECT count(*) FROM t").integer(), 0);
}

TEST_F(PoolTest, AUnitEndedByAnExceptionIsRolledBackBeforeTheNextUse) {
  sqlite3* handle = nullptr;
  try {
    auto db = pool_->acquire();
    // Noted before the failing statement. The unit ends while the exception unwinds, before the
    // catch, and the same handle afterwards shows that the connection was rolled back and kept,
    // not replaced.
    handle = db.handle();
    db.run("INSERT INTO t VALUES(1)");
    db.run("INSERT INTO nowhere VALUES(1)");  // throws with the transaction open
  } catch (const Error&) {
  }
  auto db = pool_->acquire();
  EXPECT_EQ(db.handle(), handle);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.scalar("SELECT count(*) FROM t").integer(), 0);
  // A unit that ends normally still commits.
  db.run("INSERT INTO t VALUES(2)");
  { auto moved = std::move(db); }
  // Moving db into a block of its own ended the unit at the closing brace, so row 2 is committed
  // while the name db is still in scope.
  EXPECT_EQ(rows(), 1);
}

TEST_F(PoolTest, AConnectionWhoseSettingsAUnitChangedIsNotHandedOn) {
  pool_->acquire().exec_raw("PRAGMA foreign_keys=OFF");
  // The connection is closed rather than pooled, so the next acquire() has to open one and apply
  // the settings and the setup again.
  EXPECT_EQ(pool_->idle(), 0u);
  auto db = pool_->acquire();
  EXPECT_EQ(db.scalar("PRAGMA foreign_keys").integer(), 1);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_temp_master WHERE name='setup_ran'").integer(), 1)
      << "a new connection runs the setup";
}

TEST_F(PoolTest, AFileRemovedOrReplacedUnderneathIsOpenedAfresh) {
  pool_->acquire().run("INSERT INTO t VALUES(1)");
  ASSERT_EQ(pool_->idle(), 1u);
  // The empty suffix stands for the database file itself. Its companions in WAL mode go with it.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(path_.string() + suffix));
  // A connection kept open could still read the removed file and would find t. The count of 0
  // shows that a new, empty file was opened.
  EXPECT_EQ(pool_->acquire().scalar("SELECT count(*) FROM sqlite_master WHERE name='t'").integer(), 0);

  auto other = dir_ / "other.sqlite3";
  {
    auto db = Connection::open(other);
    db.run("CREATE TABLE replacement(x)");
  }
  fs::rename(other, path_);
  // These belong to the file that was at this path before and must not be applied to the one just
  // moved in.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(fs::path(path_.string() + suffix));
  EXPECT_EQ(pool_->acquire().scalar("SELECT count(*) FROM sqlite_master WHERE name='replacement'").integer(), 1);
}

TEST_F(PoolTest, AUnitStillRunningWhenThePoolIsClosedClosesInsteadOfReturning) {
  auto running = pool_->acquire();
  // Taken while running is still out, so it needs a second connection, and that one is idle
  // afterwards.
  pool_->acquire().scalar("SELECT 1");
  ASSERT_EQ(pool_->idle(), 1u);
  pool_->close_all();
  EXPECT_EQ(pool_->idle(), 0u);
  // close_all() leaves a connection in use alone. Its unit can still write and commit, as the
  // count of 1 shows, but at its end the connection is not put back.
  running.run("INSERT INTO t VALUES(1)");
  { auto done = std::move(running); }
  EXPECT_EQ(pool_->idle(), 0u);
  EXPECT_EQ(rows(), 1);
}

TEST_F(PoolTest, AForkedChildNeverUsesTheParentsConnections) {
  sqlite3* parents = nullptr;
  {
    auto db = pool_->acquire();
    parents = db.handle();
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes report to the parent: 2 for getting the parent's handle, 3 for an exception. The
    // child leaves through _exit, which runs no destructors, so it does not remove the directory
    // the parent is still using.
    int code = 0;
    try {
      auto db = pool_->acquire();
      if (db.handle() == parents) code = 2;
      db.run("INSERT INTO t VALUES(7)");
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto db = pool_->acquire();
  // The parent keeps its own idle connection, and through it sees the row that the child
  // committed.
  EXPECT_EQ(db.handle(), parents);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM t WHERE x=7").integer(), 1);
}

TEST_F(PoolTest, AWriteTransactionCountsForTheThreadUsingTheConnection) {
  auto db = pool_->acquire();
  db.begin_immediate();
  EXPECT_TRUE(thread_holds_write_transaction());
  db.rollback();
  EXPECT_FALSE(thread_holds_write_transaction());
}

}  // namespace
}  // namespace reelwright::db
