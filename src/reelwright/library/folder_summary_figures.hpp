#pragma once
// The figures a catalogue folder's summary is made of, kept up to date by triggers on the clip
// table so that a summary reads a few rows instead of every clip of its folder.
//
// `summary_counts` counts each folder's (root, location) visible and analysed clips from the
// clip rows. `summary_members` holds what each visible clip with metadata or an AI record
// gives its folder: camera, resolution, frame rate, codec, recording date, shot type and
// title, each null when the clip gives none; `summary_facets` sums them per folder. A title
// also keeps the first clip (by relative path, then id) that gives it, which orders titles of
// equal count as the clips are read.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reelwright/store/db.hpp"

namespace reelwright::folder_summary_figures {

// "YYYY-MM-DD" when the first ten characters form a valid calendar date.
std::optional<std::string> date_prefix(std::string_view text);

// The SQL functions the triggers call; every connection of the catalogue registers them.
void register_functions(db::Connection& db);

// Creates the tables and triggers (idempotent) and fills them from the clips when they are new.
void init(db::Connection& db);

// A folder's figures. Each technical count holds "Unknown" for the clips that give no value.
struct Facts {
  std::int64_t count = 0, ready = 0;
  std::map<std::string, std::int64_t> cameras, resolutions, rates, codecs;
  std::string earliest, latest;  // recording dates, empty when none
  bool aerial = false, ground = false;
  std::vector<std::string> titles;  // the three commonest, in content-summary order
};

// Reads folders' figures; one reader holds its statements for many folders.
class Reader {
 public:
  explicit Reader(db::Connection& db);
  Facts read(const std::string& root, const std::string& location);

 private:
  db::Statement counts_, facets_, titles_;
};

}  // namespace reelwright::folder_summary_figures
