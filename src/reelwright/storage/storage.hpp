#pragma once
// The storage registry: every catalogued file is registered under the drive, share or
// (until its identity is known) scanned folder it lives on, with its path relative to that
// source's mount, so that a drive which comes back somewhere else can be followed.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "reelwright/base/json.hpp"
#include "reelwright/store/clips.hpp"
#include "reelwright/storage/preview_storage.hpp"
#include "reelwright/storage/storage_identity.hpp"

namespace reelwright {

namespace storage {

// True for text with a Windows drive part (letter and colon, or a UNC prefix), or with a
// backslash and no leading "/". Such text follows Windows rules (case-insensitive,
// either separator); all other text follows the host's (POSIX) rules.
bool windows_path(std::string_view value);

// The comparison key of a path: two paths name the same place when their keys are equal.
std::string path_key(std::string_view value);

// The components of `path` below `mount`, joined with "/"; "" for the mount itself. Below a
// share root (a mount starting with two backslashes) the path is lower-cased first. Throws
// InvalidValue when the path is not below the mount.
std::string relative(std::string_view path, std::string_view mount);

// The last component; the whole text when there is none (a drive, share or file-system root).
std::string folder_name(std::string_view value);

// True when `child` is `parent` or lies below it (rules chosen by the parent's style).
bool contains_path(std::string_view parent, std::string_view child);

// Validates a source-relative folder sent by the interface; returns it without trailing
// "/". Throws InvalidValue "Choose a folder from this source".
std::string clean_folder(const Json& value);

}  // namespace storage

class StorageFeatures : public virtual ClipFeatures, public virtual PreviewStorageFeatures {
 public:
  // Creates and upgrades the registry tables and registers clips that have no registry row;
  // runs inside the catalogue's schema transaction.
  void init_storage(db::Connection& db);
  // Rebuilds a clips table of an older layout whose path was unique; runs before the schema.
  void migrate_storage_paths();

  // Registers (or re-registers) a clip's file inside the caller's transaction. With
  // `source_id`, only that source is used for the root. Throws InvalidValue when the path
  // lies outside the source's mount.
  void register_storage_file(db::Connection& db, const std::string& clip_id,
                             const std::string& path, const std::string& root,
                             const std::optional<std::string>& source_id = std::nullopt);

  // The source a scan registers files found below `root` under; creates a provisional
  // source when none is linked. Runs inside the caller's transaction.
  std::string registration_source(db::Connection& db, const std::string& root);

  // Refreshes the root alias map of a source (a row with id, identity, mount,
  // root_aliases) and returns it; written only when it changed.
  Json _remember_storage_roots(db::Connection& db, const db::Row& source);

  // Fails (RuntimeFailure) when the job's scan cannot safely resume on the drive that is
  // connected now. Holds no connection while probing.
  void require_scan_source();

  // Fails when the clip's source has an identity and `folder` is not on it: OsError
  // "Archive source is offline. ..." for another volume, the probe's own error otherwise.
  // Provisional sources pass without a probe.
  void require_storage_identity(const std::string& clip_id, const std::string& folder);

  // Adds `storage` (registry record or null) and `offline_preview` to public clip records,
  // with two queries for the whole list.
  Json decorate_storage(Json clips) override;

  // Where the clip's file and its verified copies live. Throws NotFound "Clip not found".
  Json file_locations(const std::string& clip_id);

  // Storage refresh (storage_refresh.cpp).
  //
  // Starts one background refresh pass unless one started less than 20 s ago (`force`
  // skips that wait) or one is running; returns at once.
  void refresh_storage_async(bool force = false);
  // One pass over every source on the calling thread: records whether it is online and
  // follows a drive that came back at another mount point. The probes are replaceable.
  using MountLister = std::function<std::vector<std::string>()>;
  void refresh_storage(const storage_identity::Prober& identify = default_identify,
                       const MountLister& mounts = storage_identity::mounts);
  // Records that the source was found as `probe` describes: rebases its records to the
  // probe's mount or merges it into the source that already has the identity. Declines to
  // move or merge while the scan worker runs.
  void accept_storage_probe(const std::string& source_id,
                            const storage_identity::StorageProbe& probe);
  // Rewrites every stored path of one source from `old_mount` to `new_mount` (or through
  // `mapper`) inside the caller's transaction. Throws InvalidValue for a path not below
  // the old mount.
  using PathMapper = std::function<std::string(const std::string&)>;
  void _rebase_storage(db::Connection& db, const std::string& source_id,
                       const std::string& old_mount, const std::string& new_mount,
                       const PathMapper& mapper = {});
  // The source a new scan of `root` registers under; called with lock held by scan start.
  // Throws RuntimeFailure "Cannot confirm the source drive. ..." for a known drive that
  // cannot be probed.
  std::string prepare_scan_source(const std::string& root,
                                  const std::optional<storage_identity::StorageProbe>& probe =
                                      std::nullopt);

  // Keeps (true) or stops keeping (false) the clip's playback preview for offline use and
  // answers {"pinned": value}. Throws InvalidValue for a non-boolean value or a preview
  // that was never made, NotFound "Clip not found".
  Json pin_preview(const std::string& clip_id, const Json& value);
  // The path of a reachable file with the clip's content: its own file when the drive that
  // holds it is the clip's, else a verified copy whose file is unchanged since it was
  // verified. Throws OsError "Original is unavailable. ..." when there is none.
  std::string resolve_original(const std::string& clip_id);

  static storage_identity::StorageProbe default_identify(const std::filesystem::path& path) {
    return storage_identity::bounded_identify(path);
  }

 protected:
  // Background refresh state, used by the storage refresh.
  std::mutex _storage_lock;     // held for the whole run of a background refresh
  double _storage_checked = 0;  // monotonic seconds of the last refresh start
  std::thread _storage_worker;  // the last refresh thread; guarded by _storage_start_lock
  std::mutex _storage_start_lock;
  void stop_storage_refresh();  // waits for a running refresh thread
};

}  // namespace reelwright
