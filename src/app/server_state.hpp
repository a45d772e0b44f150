#pragma once
// The state view's answer, kept between polls: the parts read from the catalogue file and the
// shipped LUT files are serialised once and reused while neither changed; the records that
// live in memory are read again for every answer.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "reelwright/base/json.hpp"
#include "reelwright/store/db.hpp"

namespace reelwright {
class Catalogue;
}

namespace reelwright::app {

// The catalogue file's data version as a connection of its own sees it: it moves whenever
// any other connection, of this process or another, commits a change. A file replaced
// underneath (a new inode) is opened anew and counts as changed.
class CatalogueVersion {
 public:
  explicit CatalogueVersion(std::filesystem::path file) : file_(std::move(file)) {}
  // A value that differs from every earlier one once the file changed; nothing when it
  // cannot be told (the file is missing or cannot be read).
  std::optional<std::pair<std::uint64_t, std::int64_t>> now();

 private:
  std::mutex lock_;
  std::filesystem::path file_;
  std::optional<db::Connection> watcher_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::uint64_t opened_ = 0;  // how many times the watcher was opened
};

// GET /api/state's answer text: the catalogue's state view, then the server's own fields
// (an object whose members follow the catalogue's), serialised as dump_compact would
// serialise the whole object.
class StateAnswer {
 public:
  explicit StateAnswer(Catalogue& catalogue);
  // The answer made from a start after this call began. Requests that arrive together share
  // one making of it: those that come while one is being made wait for the next one.
  std::shared_ptr<const std::string> answer(const std::function<Json()>& server_fields);

 private:
  struct Kept {
    std::pair<std::uint64_t, std::int64_t> version;
    std::string luts;
    // Every member of the state view in order: its key and, for the parts read from files,
    // the serialised value (empty for the records read again each time).
    std::vector<std::pair<std::string, std::string>> members;
  };
  std::string text(const Json& server_fields);

  Catalogue& catalogue_;
  CatalogueVersion version_;
  std::once_flag record_keys_once_;
  std::set<std::string> record_keys_;  // the members state_records() answers
  std::mutex lock_;
  std::shared_ptr<const Kept> kept_;

  std::mutex flight_lock_;
  std::condition_variable flight_done_;
  bool making_ = false;           // an answer is being made; flight_lock_
  std::uint64_t started_ = 0;     // answers begun; flight_lock_
  std::uint64_t latest_from_ = 0; // which beginning `latest_` came from; flight_lock_
  std::shared_ptr<const std::string> latest_;
};

}  // namespace reelwright::app
