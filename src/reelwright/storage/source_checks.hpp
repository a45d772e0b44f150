#pragma once
// Whether footage can be reached right now, in plain words: a linked folder, or one clip's
// original. Every look runs on a thread of its own with a time limit, so a share that never
// answers costs that thread (and one of two check slots), never the caller.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "reelwright/base/json.hpp"
#include "reelwright/storage/storage.hpp"

namespace reelwright {

namespace source_checks {

inline constexpr std::chrono::milliseconds CHECK_TIMEOUT{2000};

inline constexpr const char* BUSY_MESSAGE = "Two source checks are still waiting for drives. Try again shortly.";
inline constexpr const char* SLOW_MESSAGE = "The drive is taking longer to respond. Your catalogue is still available.";
inline constexpr const char* CHOOSE_LINKED_FOLDER = "Choose a linked source folder";

// True when `error` (an errno) means the drive or share is unavailable: unreachable networks
// and hosts always; on a network file system (`on_network`) also the errors a share that went
// away gives (host down, timed out, stale handle, not connected, refused, reset, I/O error).
bool network_failure(int error, bool on_network);

// The volume a folder is expected on, when its source has an identity: a Linux mount point
// stays behind as an empty folder when its drive is gone, so "is a folder" alone says nothing.
struct ExpectedVolume {
  std::string identity, tiebreak;
};

// Folder check result without the bound: `status`, `message` (one file-system status call,
// then the volume check when `expected` is given). Runs on the calling thread.
Json folder_status(const std::string& root, const std::optional<ExpectedVolume>& expected = std::nullopt);

// What a clip check needs of a clip row: its path, scan root and stored source key.
struct ClipFacts {
  std::string path, root, source_key;
  std::optional<ExpectedVolume> expected;
};

// The availability of one clip's original: `status`, `message`. Runs on the calling thread.
// `root_status`, when given, answers for the root folder instead of looking (a background
// check asks once per root).
Json source_status(const ClipFacts& clip,
                   const std::function<Json(const std::string& root)>& root_status = {});

// Runs `work` on a check thread ("rw-source-check") holding one of the process's two check
// slots until the system answers. Both slots taken: `busy` at once; no answer within
// `timeout`: `slow` (the thread keeps its slot). `checked_at` is added to finished answers
// when `stamp` is set.
Json bounded_check(std::function<Json()> work, std::chrono::milliseconds timeout = CHECK_TIMEOUT,
                   bool stamp = true);

// `folder_status` through `bounded_check`, with `checked_at`.
Json check(const std::string& root, std::chrono::milliseconds timeout = CHECK_TIMEOUT,
           const std::optional<ExpectedVolume>& expected = std::nullopt);

// Check slots not held by a running check thread (0 to 2).
int free_check_slots();

}  // namespace source_checks

class SourceCheckFeatures : public virtual StorageFeatures {
 public:
  // The check of a linked folder: `root` must equal the root of a linked folder, else
  // InvalidValue "Choose a linked source folder".
  Json check_root(const Json& root);
  // The check of a visible clip's original (NotFound "Clip not found"), without `checked_at`.
  Json check_source(const std::string& clip_id);

  // What checking the clip needs, read from the catalogue; NotFound for an unknown or
  // archived clip.
  source_checks::ClipFacts clip_facts(const std::string& clip_id);
  // The volume of the clip's storage source, when it has an identity.
  std::optional<source_checks::ExpectedVolume> expected_volume(db::Connection& db, const std::string& clip_id);
};

}  // namespace reelwright
