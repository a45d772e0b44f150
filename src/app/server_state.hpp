#pragma once
// The state view's answer, kept between polls. The parts read from the catalogue file and the
// shipped LUT files are serialised once and reused while neither changed; the records that
// live in memory are reused while nothing changed them (the catalogue lock counts the holds
// that may have) and the clock does not move them; the version of the preview cache figures
// and the server's own fields are read for every answer and compared.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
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

// The catalogue file's data version as connections of its own see it: it moves whenever any
// other connection, of this process or another, commits a change. A file replaced underneath
// (a new inode) is opened anew and counts as changed. Several watchers serve concurrent
// callers; whichever one notices a change moves the one count they share. Between two reads
// of the version, a watcher first looks at the log's index header in the shared memory
// every connection to the file maps: a commit rewrites it, so while it reads the same,
// nothing was committed and no read transaction is needed.
class CatalogueVersion {
 public:
  explicit CatalogueVersion(std::filesystem::path file) : file_(std::move(file)) {}
  // A value that differs from every one given before a change committed ahead of this call;
  // nothing when it cannot be told (the file is missing or cannot be read).
  std::optional<std::uint64_t> now();

 private:
  struct Watcher {
    std::mutex lock;
    std::optional<db::Connection> db;
    dev_t device = 0;
    ino_t inode = 0;
    std::optional<std::int64_t> seen;  // its data version when last read
    // The connection's own mapping of the log index, and the header read just before `seen`.
    const volatile unsigned char* index = nullptr;
    std::optional<std::array<unsigned char, 48>> header;
  };
  std::optional<std::uint64_t> read(Watcher& watcher);

  std::filesystem::path file_;
  std::array<Watcher, 8> watchers_;
  std::atomic<std::uint64_t> changes_{0};
};

// The server's own fields of the state answer (an object whose members follow the
// catalogue's): made whole, or compared where they live with those an answer was made of,
// which costs no copy while they stay.
struct ServerFields {
  std::function<Json()> make;
  std::function<bool(const Json&)> same;  // true when make() would give this now
};

// GET /api/state's answer text: the catalogue's state view, then the server's own fields,
// serialised as dump_compact would serialise the whole object.
class StateAnswer {
 public:
  explicit StateAnswer(Catalogue& catalogue);
  // The answer as of a moment after this call began. When nothing it is made of changed
  // since the last one, that one is given again; otherwise requests that arrive together
  // share one making: those that come while one is being made wait for the next one.
  std::shared_ptr<const std::string> answer(const ServerFields& fields);

 private:
  // What the answer was made of, read before it was made.
  struct Stamp {
    std::optional<std::uint64_t> catalogue;
    std::optional<std::uint64_t> luts;
    std::uint64_t records = 0;  // the catalogue lock's count of changing holds
  };
  struct Kept {
    std::uint64_t catalogue = 0;
    std::uint64_t luts = 0;
    // Every member of the state view in order: its key and, for the parts read from files,
    // the serialised value (empty for the records).
    std::vector<std::pair<std::string, std::string>> members;
    // The records as they were serialised, while they stay valid for `records`.
    std::optional<std::uint64_t> records;
    std::optional<std::uint64_t> cache;  // the version of the preview cache figures read
    std::string view;     // the text up to the server's fields ("{" and every member)
    Json server_fields;
    std::shared_ptr<const std::string> text;  // the whole answer
  };
  Stamp stamp();
  std::shared_ptr<const std::string> reuse(const Stamp& stamp, const ServerFields& fields);
  std::shared_ptr<const std::string> make(const ServerFields& fields);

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
