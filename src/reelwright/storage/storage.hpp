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
#include <vector>

#include "reelwright/base/json.hpp"
#include "reelwright/store/clips.hpp"
#include "reelwright/store/path_rules.hpp"
#include "reelwright/storage/preview_storage.hpp"
#include "reelwright/storage/storage_identity.hpp"

namespace reelwright {

namespace storage {

// True for text with a Windows drive part (letter and colon, or a UNC prefix), or with a
// backslash and no leading "/". Such text follows Windows rules (case-insensitive,
// either separator); all other text follows the host's (POSIX) rules.
bool windows_path(std::string_view value);


// The components of `path` below `mount`, joined with "/"; "" for the mount itself. Below a
// share root (a mount starting with two backslashes) the path is lower-cased first. Throws
// InvalidValue when the path is not below the mount.
std::string relative(std::string_view path, std::string_view mount);

// The last component; the whole text when there is none (a drive, share or file-system root).
std::string folder_name(std::string_view value);

// True when `child` is `parent` or lies below it (rules chosen by the parent's style).
bool contains_path(std::string_view parent, std::string_view child);

// Where a source's volume is reachable: the local mount point and the folder of the volume
// that is mounted there ("/" for the whole volume, "/DCIM" for a bind mount of its DCIM
// folder).
struct Mount {
  Mount(std::string path, std::string root = "/") : path(std::move(path)), root(std::move(root)) {}
  Mount(const char* path) : Mount(std::string(path)) {}
  std::string path;
  std::string root;
};

// The path relative to the volume: the mounted folder's place in the volume, then the
// components of `path` below the mount. Throws InvalidValue like `relative`.
std::string volume_relative(std::string_view path, const Mount& mount);

// Where a volume-relative path is reached through `mount`; nothing when the mount shows
// another part of the volume.
std::optional<std::string> path_on_mount(std::string_view volume_path, const Mount& mount);

// True when the probe shows the volume a source recorded: the same identity, and no fact of
// the tie-break ("size=…;part=…") known on both sides that differs. A clone of a card has
// the card's identity but, as a rule, not its size or partition.
bool same_volume(std::string_view identity, std::string_view tiebreak,
                 const storage_identity::StorageProbe& probe);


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

  // What checking a clip's file against its source needs, read once. Nothing for a clip on
  // a provisional source, which is not checked.
  struct SourceCheck {
    std::string identity, tiebreak, name;
    // identify(folder), a gone folder reported as "Archive source is offline. ...".
    storage_identity::StorageProbe probe(const std::string& folder) const;
    // Throws OsError "Archive source is offline. ..." unless the probe shows the source.
    void require(const storage_identity::StorageProbe& probe) const;
  };
  std::optional<SourceCheck> source_check(const std::string& clip_id);

  // One bounded look at a clip's file: whether its folder is on the clip's own source (a
  // provisional source always passes), and then whether it is a regular file now and its
  // source key from its present size and time. Throws
  // the bound's OsError{TimedOut} when the file's mount does not answer in time.
  struct FileLook {
    std::string off_source;  // why the file's folder is not on the clip's source; "" when it is
    bool regular = false;    // looked at only when the folder is on the source
    std::string source_key;
  };
  FileLook look_at_file(const std::string& clip_id, const std::string& path);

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
  // follows a drive (among `mounts`) or a share (among `shares`) that came back at another
  // mount point. The probes are replaceable. A source whose probe finds the probe slots busy
  // keeps the state it had.
  using MountLister = std::function<std::vector<std::string>()>;
  void refresh_storage(const storage_identity::Prober& identify = default_identify,
                       const MountLister& mounts = storage_identity::mounts,
                       const MountLister& shares = storage_identity::network_mounts);
  // Records that the source was found as `probe` describes: rebases its records to the
  // probe's mount or merges it into the source that already has the identity. Declines to
  // move or merge while the scan worker runs.
  void accept_storage_probe(const std::string& source_id,
                            const storage_identity::StorageProbe& probe);
  // Rewrites every stored path of one source from `old_mount` to `new_mount` (or through
  // `mapper`) inside the caller's transaction. Roots that do not lie below the old mount
  // are left as they are. Throws InvalidValue for a clip or queued path below the old mount
  // that the new mount does not reach, and for a clip not below the old mount.
  using PathMapper = std::function<std::string(const std::string&)>;
  void _rebase_storage(db::Connection& db, const std::string& source_id,
                       const storage::Mount& old_mount, const storage::Mount& new_mount,
                       const PathMapper& mapper = {});
  // The source a new scan of `root` registers under; called with lock held by scan start.
  // `root` is the folder the scan reads (links resolved). Throws RuntimeFailure "Cannot
  // confirm the source drive. ..." for a known drive that cannot be probed. Everything it
  // changes commits together: a refused acceptance leaves no link behind.
  std::string prepare_scan_source(const std::string& root,
                                  const std::optional<storage_identity::StorageProbe>& probe =
                                      std::nullopt);
  // Scan preparation for a root whose probe failed: its registration source, unless that
  // is a known drive.
  std::string prepare_unprobed_source(const std::string& root);

  // Keeps (true) or stops keeping (false) the clip's playback preview for offline use and
  // answers {"pinned": value}. Throws InvalidValue for a non-boolean value or a preview
  // that was never made, NotFound "Clip not found".
  Json pin_preview(const std::string& clip_id, const Json& value);
  // The path of a reachable file with the clip's content: its own file when the drive that
  // holds it is the clip's, else a verified copy whose file is unchanged since it was
  // verified. Throws OsError "Original is unavailable. ..." when there is none.
  std::string resolve_original(const std::string& clip_id);

  // Source browsing (source_browsing.cpp). Media types are "" (everything), "video" or
  // "photo"; counts cover visible registered clips of that type.
  //
  // The roots of a source worth listing: below its mount, one per key, only the outermost.
  struct RootItem {
    std::string root, key, path, name;
    bool pending = false;  // the current scan works inside it
  };
  std::vector<RootItem> _source_roots(db::Connection& db, const db::Row& source, const std::string& media_type = "");
  // Every source with its figures, roots and display name, ordered by name.
  Json storage_sources(const std::string& media_type = "");
  // One page (100) of a source's folder level: its roots at the top, else child folders.
  Json source_folder(const std::string& source_id, const Json& folder = "", const Json& offset = 0,
                     const std::string& media_type = "");
  // Fills `description` of each folder entry: the common titles of a fully analysed folder.
  void describe_source_folders(db::Connection& db, const std::string& source_id, Json& folders,
                               const std::string& media_type = "");
  Json rename_source(const std::string& source_id, const Json& name);
  // The saved storage view; with a value, checks and saves it as given first.
  Json storage_view(const std::optional<Json>& value = std::nullopt);

  static storage_identity::StorageProbe default_identify(const std::filesystem::path& path) {
    return storage_identity::bounded_identify(path);
  }

 protected:
  // Acceptance inside the caller's immediate transaction; the caller holds `lock`. Returns
  // the source that holds the records afterwards (the merge target, or the source itself),
  // or nothing when the source is gone or the move was declined because a scan runs.
  std::optional<std::string> accept_probe_in(db::Connection& db, const std::string& source_id,
                                             storage_identity::StorageProbe probe, bool scan_active);

  // Background refresh state, used by the storage refresh.
  std::mutex _storage_lock;     // held for the whole run of a background refresh
  double _storage_checked = 0;  // monotonic seconds of the last refresh start
  std::thread _storage_worker;  // the last refresh thread; guarded by _storage_start_lock
  std::mutex _storage_start_lock;
  void stop_storage_refresh();  // waits for a running refresh thread
};

}  // namespace reelwright
