#pragma once
// Clip rows written straight into a catalogue database, for tests of units that read clips
// before any scan exists to register them.

#include <string>

#include "reelwright/store/db.hpp"
#include "reelwright/base/json.hpp"

namespace rwtest {

struct ClipRow {
  std::string id;
  std::string relative_path = "day1/clip.mp4";
  std::string root = "/footage";
  std::string status = "ready";
  std::string ai = R"({"title":"Harbour at dawn","description":"Boats.","keywords":["boat"]})";
  int archived = 0;
};

inline void insert_clip(reelwright::db::Connection& db, const ClipRow& c) {
  auto slash = c.relative_path.find('/');
  std::string location = slash == std::string::npos ? c.root.substr(c.root.rfind('/') + 1)
                                                     : c.relative_path.substr(0, slash);
  std::string filename = c.relative_path.substr(c.relative_path.rfind('/') + 1);
  db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, "
         "fingerprint, status, ai, updated, archived, source_key) "
         "VALUES(?, ?, ?, ?, ?, ?, 1000, 1, ?, ?, ?, 1.5, ?, ?)",
         c.id, c.root + "/" + c.relative_path, c.root, c.relative_path, filename, location,
         c.id + "0000", c.status, c.ai.empty() ? reelwright::db::Value() : reelwright::db::Value(c.ai),
         c.archived, c.id + "0000");
}

// A clip id made from a small number: 20 lower-case hexadecimal characters.
inline std::string clip_id(int n) {
  std::string digits = std::to_string(n);
  return std::string(20 - digits.size(), 'a') + digits;
}

}  // namespace rwtest
