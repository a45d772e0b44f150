/*
 * Finds out whether a folder or a clip's original can be reached and turns the outcome, often an
 * errno, into a status word and a message for the user. check_root and check_source first read
 * what they need from the catalogue on the calling thread, then pass a closure holding its own
 * copies to bounded_check, which runs it on a check thread with a deadline. That closure ends in
 * folder_status or source_status, and source_status turns to the folder when the file is missing.
 * The state shared between calls is the slot counter, taken before the thread starts.
 */
#include "reelwright/storage/source_checks.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "reelwright/base/bounded_call.hpp"
#include "reelwright/base/clock.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/storage/media.hpp"

namespace reelwright {

namespace fs = std::filesystem;

namespace source_checks {

namespace {

// Deliberately never destroyed: a check thread held by a hung mount may answer while the
// process exits.
struct CheckSlots {
  std::mutex mutex;
  int free = 2;  // guarded by mutex
};
CheckSlots& slots() {
  static CheckSlots* instance = new CheckSlots;
  return *instance;
}

Json result(const char* status, const std::string& message) {
  return Json{{"status", status}, {"message", message}};
}

bool on_network(const std::string& path) {
  return storage_identity::slots_for(path) == storage_identity::Slots::Network;
}

bool permission(int error) { return error == EACCES || error == EPERM; }
// ENOTDIR means a parent in the path is not a folder, so nothing can exist below it.
bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

// True when the folder shows the expected volume; the probe's own failures count as "not".
bool on_expected_volume(const std::string& folder, const std::optional<ExpectedVolume>& expected) {
  // Without an identity there is nothing to compare, so the folder passes and stat alone decides.
  if (!expected || expected->identity.empty()) return true;
  try {
    return storage::same_volume(expected->identity, expected->tiebreak, storage_identity::identify(folder));
  } catch (const OsError&) {
    return false;
  }
}

}  // namespace

bool network_failure(int error, bool network) {
  switch (error) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
      return true;
    case EHOSTDOWN:
    case ETIMEDOUT:
    case ESTALE:
    case ENOTCONN:
    case ECONNREFUSED:
    case ECONNRESET:
    case EIO:
      // On a local path these give false, so an EIO from a failing disk ends as "error" in
      // folder_status, not as an unavailable drive.
      return network;
    default:
      return false;
  }
}

Json folder_status(const std::string& root, const std::optional<ExpectedVolume>& expected) {
  struct stat st {};
  // c_str would end at an embedded NUL and stat would look at a shorter, different path, so such a
  // root is not looked up and counts as ENOENT.
  if (root.find('\0') == std::string::npos && ::stat(root.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return result("not_folder", "This path is no longer a folder.");
    if (!on_expected_volume(root, expected))
      return result("offline", "The drive or network share is unavailable.");
    return result("available", "Folder is reachable. Individual clips may still have moved or changed.");
  }
  int error = root.find('\0') == std::string::npos ? errno : ENOENT;
  if (permission(error)) return result("access_denied", "Access denied. Check folder permissions or sign in to the share.");
  if (network_failure(error, on_network(root))) return result("offline", "The drive or network share is unavailable.");
  // Below the mount point of a drive or share that is not mounted now: the volume is what is
  // missing, not the folder.
  if (missing(error) && expected && !expected->identity.empty()) {
    fs::path above = fs::path(root).parent_path();
    struct stat parent {};
    // Climbs to the nearest folder that exists and asks which volume it is on. For
    // "/mnt/card/day1" with the card gone, "/mnt/card" may remain on the system disk, which gives
    // "offline" instead of "not_found".
    while (!above.empty() && above != above.root_path() && ::stat(above.c_str(), &parent) != 0)
      above = above.parent_path();
    if (!on_expected_volume(above.string(), expected)) return result("offline", "The drive or network share is unavailable.");
  }
  if (missing(error)) return result("not_found", "Folder not found. It may have moved, or its drive may be disconnected.");
  return result("error", "The folder could not be checked. Reconnect the drive and try again.");
}

Json source_status(const ClipFacts& clip, const std::function<Json(const std::string&)>& root_status) {
  struct stat st {};
  int error = ENOENT;
  if (clip.path.find('\0') == std::string::npos) {
    if (::stat(clip.path.c_str(), &st) == 0) {
      // Whole seconds and the remainder are joined into nanoseconds: 5 s and 20 ns make
      // 5000000020.
      media::FileFacts facts{static_cast<std::uintmax_t>(st.st_size),
                             static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
      if (media::source_key(clip.path, facts) == clip.source_key) return result("available", "Original is available");
      return result("changed", "Source changed since analysis; rescan before using new previews");
    }
    error = errno;
  }
  if (permission(error)) return result("access_denied", "Permission denied; check the drive or share credentials");
  if (missing(error)) {
    // The folder tells a lost file from a lost drive. The clip is "missing" when the folder is
    // available; apart from "access_denied", other folder states, "not_found" included, become
    // "offline".
    Json folder = root_status ? root_status(clip.root) : folder_status(clip.root, clip.expected);
    std::string status = folder.value("status", "");
    if (status == "available") return result("missing", "The folder is reachable, but this file is missing");
    if (status == "access_denied") return result("access_denied", "Permission denied for the source folder");
    return result("offline", "Source folder is unavailable; reconnect the drive/share or check its path");
  }
  if (network_failure(error, on_network(clip.path))) return result("offline", "The drive or share is unavailable");
  return result("error", std::strerror(error));
}

Json bounded_check(std::function<Json()> work, std::chrono::milliseconds timeout, bool stamp) {
  CheckSlots& set = slots();
  {
    std::lock_guard guard(set.mutex);
    if (set.free == 0) return result("busy", BUSY_MESSAGE);
    --set.free;
  }
  // May run after this function has returned on a timeout; the captured reference stays valid
  // because the slots are never destroyed.
  auto give_back = [&set] {
    std::lock_guard guard(set.mutex);
    ++set.free;
  };
  std::optional<Json> answer;
  try {
    answer = bounded_call<Json>(
        "rw-source-check", std::chrono::steady_clock::now() + timeout,
        [work = std::move(work), stamp]() -> Json {
          Json out;
          // A failure in the work becomes an "error" answer here, so it does not leave the check
          // thread as an exception.
          try {
            out = work();
          } catch (const std::exception& e) {
            out = result("error", e.what());
          }
          // Taken once the work has finished; "busy" and "slow" answers carry no time.
          if (stamp) out["checked_at"] = now_seconds();
          return out;
        },
        give_back);
  } catch (const std::system_error&) {
    give_back();  // the thread could not start
    throw;
  }
  if (!answer) return result("slow", SLOW_MESSAGE);
  return std::move(*answer);
}

Json check(const std::string& root, std::chrono::milliseconds timeout, const std::optional<ExpectedVolume>& expected) {
  // Captured by value, because a slow check can outlive the caller and its arguments.
  return bounded_check([root, expected] { return folder_status(root, expected); }, timeout);
}

int free_check_slots() {
  std::lock_guard guard(slots().mutex);
  return slots().free;
}

}  // namespace source_checks

std::optional<source_checks::ExpectedVolume> SourceCheckFeatures::expected_volume(db::Connection& db,
                                                                                 const std::string& clip_id) {
  auto row = db.one(
      "SELECT s.identity, s.tiebreak FROM storage_files f JOIN storage_sources s ON s.id=f.source_id "
      "WHERE f.clip_id=?",
      clip_id);
  // An unknown clip, one without a storage file and a source without an identity all give nothing,
  // which turns the volume check off.
  if (!row || (*row)["identity"].text().empty()) return std::nullopt;
  return source_checks::ExpectedVolume{(*row)["identity"].text(), (*row)["tiebreak"].text()};
}

source_checks::ClipFacts SourceCheckFeatures::clip_facts(const std::string& clip_id) {
  auto db = connect();
  auto row = db.one("SELECT path, root, source_key FROM clips WHERE id=? AND archived=0", clip_id);
  if (!row) throw NotFound(CLIP_NOT_FOUND);
  return {(*row)["path"].text(), (*row)["root"].text(), (*row)["source_key"].text(), expected_volume(db, clip_id)};
}

Json SourceCheckFeatures::check_source(const std::string& clip_id) {
  auto facts = clip_facts(clip_id);
  return source_checks::bounded_check([facts] { return source_checks::source_status(facts); },
                                      source_checks::CHECK_TIMEOUT, false);
}

Json SourceCheckFeatures::check_root(const Json& root) {
  if (!root.is_string() || root.get_ref<const std::string&>().empty())
    throw InvalidValue(source_checks::CHOOSE_LINKED_FOLDER);
  std::string folder = root.get<std::string>();
  std::optional<source_checks::ExpectedVolume> expected;
  {
    // The block ends the connection's life before the check, which may wait for the whole timeout.
    auto db = connect();
    // The root must match the stored text exactly and belong to an unarchived clip; one such clip
    // is enough to supply the volume.
    auto row = db.one(
        "SELECT s.identity, s.tiebreak FROM clips c JOIN storage_files f ON f.clip_id=c.id "
        "JOIN storage_sources s ON s.id=f.source_id WHERE c.root=? AND c.archived=0 LIMIT 1",
        folder);
    if (!row) throw InvalidValue(source_checks::CHOOSE_LINKED_FOLDER);
    if (!(*row)["identity"].text().empty())
      expected = source_checks::ExpectedVolume{(*row)["identity"].text(), (*row)["tiebreak"].text()};
  }
  return source_checks::check(folder, source_checks::CHECK_TIMEOUT, expected);
}

}  // namespace reelwright
