// Finding a reachable original of a clip for revealing or opening it.
#include <filesystem>

#include "reelwright/catalog.hpp"
#include "reelwright/errors.hpp"
#include "reelwright/media.hpp"

namespace reelwright {

namespace fs = std::filesystem;

// Tries the clip's own recorded path first, then the other records from file_locations in the
// order given, and returns the first that passes. The clip's own path must be a regular file and
// pass the storage check; a copy must instead match its stored key by fingerprint before that
// check.
std::string StorageFeatures::resolve_original(const std::string& clip_id) {
  Json clip = catalogue().clip(clip_id);
  std::string path = clip["path"].is_string() ? clip["path"].get<std::string>() : std::string();
  std::error_code ec;
  // Turns these three error types into false so the search can move on; other exceptions still
  // leave the method.
  auto on_its_source = [&](const std::string& id, const std::string& file) {
    try {
      require_storage_identity(id, fs::path(file).parent_path().string());
      return true;
    } catch (const OsError&) {
      return false;
    } catch (const InvalidValue&) {
      return false;
    } catch (const RuntimeFailure&) {
      return false;
    }
  };
  // With `ec`, a failed file lookup counts as false instead of throwing, so the copies still get
  // their turn.
  if (!path.empty() && fs::is_regular_file(path, ec) && on_its_source(clip_id, path)) return path;

  for (const auto& record : file_locations(clip_id)) {
    // The clip's own record was already tried above. `sha256` is only tested for being text; the
    // comparison below uses `source_key`.
    if (record["id"] == clip_id || !record["sha256"].is_string() || !record["path"].is_string()) continue;
    std::string id = record["id"].get<std::string>();
    std::string copy = record["path"].get<std::string>();
    std::string verified =
        connect().scalar("SELECT source_key FROM storage_verified WHERE clip_id=?", id).text();
    try {
      if (media::fingerprint(copy).first != verified) continue;
    } catch (const std::exception&) {
      continue;
    }
    // Checked under the copy's own id, not `clip_id`.
    if (on_its_source(id, copy)) return copy;
  }
  throw RuntimeFailure("Original is unavailable. Reconnect its drive or use File locations to find a known copy.");
}

}  // namespace reelwright
