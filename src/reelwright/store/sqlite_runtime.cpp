/*
 * Reports which SQLite library the process runs and whether its FTS5 full-text index answers a
 * real query.
 */
#include "reelwright/store/sqlite_runtime.hpp"

#include <sqlite3.h>

#include <string>

#include "reelwright/store/db.hpp"

namespace reelwright::sqlite_runtime {

void ensure_runtime() { db::configure_library(); }

Json report() {
  bool fts5 = false;
  {
    auto db = db::Connection::open_memory();
    db.exec_raw("CREATE VIRTUAL TABLE smoke USING fts5(text)");
    db.run("INSERT INTO smoke(text) VALUES('camera footage')");
    // The single row holds "camera footage", so a working tokeniser and index count exactly 1.
    fts5 = db.scalar("SELECT count(*) FROM smoke WHERE smoke MATCH 'camera'").integer() == 1;
  }
  std::string version = sqlite3_libversion();
  // An exact match, so even a newer SQLite gives `qualified` false.
  return Json{{"sqlite_version", version},
              {"expected", PINNED_SQLITE_VERSION},
              {"qualified", version == PINNED_SQLITE_VERSION},
              {"fts5", fts5}};
}

}  // namespace reelwright::sqlite_runtime
