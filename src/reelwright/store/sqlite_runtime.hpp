#pragma once
// Which SQLite library the catalogue runs on, and whether it is the qualified one.

#include "reelwright/base/json.hpp"

namespace reelwright::sqlite_runtime {

// (Named apart from sqlite3.h's own SQLITE_VERSION macro.)
inline constexpr const char* PINNED_SQLITE_VERSION = "3.53.4";

// Checks the SQLite library before any database is opened. On Linux the system's library is
// used as it is, so there is nothing to check.
void ensure_runtime();

// {sqlite_version, expected, qualified, fts5} of the library in use. Throws db::Error when
// the library has no full-text module.
Json report();

}  // namespace reelwright::sqlite_runtime
