#pragma once
// Content hashes of footage files and the check that keeps exact copies of catalogued clips
// out of analysis. A cheap sampled hash picks candidates; only a full SHA-256 of both files
// ever marks a clip as a copy.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "reelwright/base/errors.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/storage/storage.hpp"

namespace reelwright {

// Work stopped because a pause was requested. The scheduler puts the task back in the queue
// instead of counting it as a failure.
struct Interrupted : RuntimeFailure {
  using RuntimeFailure::RuntimeFailure;
};

inline constexpr std::uintmax_t HASH_REGION = 1048576;  // bytes per sampled region and chunk
inline constexpr const char* FILE_CHANGED_WHILE_READ = "File changed while being read";

struct ContentHash {
  std::string sha256;       // lower-case hexadecimal
  media::FileFacts facts;   // size and modification time read after hashing
};

// Sampled (default) or full SHA-256 of a file. The sampled form hashes the size as decimal
// text and then up to 1 MiB at each distinct offset of {0, size/2 - 512 KiB, size - 1 MiB}
// (clamped at 0, ascending), so it reads at most 3 MiB whatever the size. `cancelled` is
// asked before every region or chunk; true throws Interrupted "Stopped". A file whose size or
// time differs after reading throws OsError "File changed while being read".
ContentHash content_hash(const std::filesystem::path& path, bool full = false,
                         const std::function<bool()>& cancelled = {});

class DuplicateFeatures : public virtual StorageFeatures {
 public:
  // Takes a full clip row (JSON). True when the clip was marked as an exact copy of a visible,
  // ready clip (`duplicate_of` set, archived); false when it must be analysed. Throws
  // Interrupted when a pause is requested and RuntimeFailure when the clip's own file changed.
  bool exclude_verified_duplicate(const Json& clip);

  // The run's memo of full hashes by source key, shared by the run's duplicate checks.
  void clear_full_hash_memo();
  void forget_full_hash(const std::string& source_key);

 private:
  // The full hash of one side of a comparison: memo, then the table, then the file.
  std::string full_hash(const std::string& path, const std::string& source_key,
                        std::int64_t size);

  std::mutex _full_hash_lock;
  std::map<std::string, std::string> _full_hashes;  // source key -> sha256; _full_hash_lock
};

}  // namespace reelwright
