// Storage refresh: keeps the registry true to what is connected now. A background pass probes
// every source; accepting a probe moves a source's records to the mount where it was found
// (rebasing) or merges a provisional source into the one that owns the identity; scan start
// picks the source a new root registers under; and a one-time upgrade drops the uniqueness
// of clip paths, since one path can now exist on several drives.
#include <pthread.h>

#include <cstdio>
#include <set>
#include <utility>

#include "reelwright/storage/storage.hpp"
#include "reelwright/base/clock.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/base/network_paths.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright {

namespace {

using storage::contains_path;
using storage::path_key;
using storage_identity::StorageProbe;

// The move of one path from below `old_mount` to the same place in the volume below
// `new_mount`.
std::string moved_below(const std::string& path, const storage::Mount& old_mount,
                        const storage::Mount& new_mount) {
  if (!contains_path(old_mount.path, path))
    throw InvalidValue("The file " + path + " is not inside " + old_mount.path + ".");
  // The move goes through the place inside the volume instead of swapping path prefixes, because
  // the two mounts may show different parts of the same volume. path_on_mount gives nothing when
  // the new mount does not reach that place.
  std::string in_volume = storage::volume_relative(path, old_mount);
  auto moved = storage::path_on_mount(in_volume, new_mount);
  if (!moved)
    throw InvalidValue("The file " + path + " is not in the part of its drive mounted at " + new_mount.path +
                       ".");
  return *moved;
}

// A probe that found a volume with a known identity that is not that volume (a clone):
// for the catalogue the folder has no identity, as if it were on an unnamed disk.
StorageProbe as_folder(const StorageProbe& probe, const std::string& folder) {
  // Identity, tiebreak, mount_root and filesystem keep their defaults, so nothing of the other
  // volume's identity gets into the catalogue. The sizes are still true of the disk below the
  // folder and are carried over.
  StorageProbe out;
  out.mount = folder;
  out.name = storage::folder_name(folder);
  out.kind = "folder";
  out.device_type = "Local folder";
  out.capacity = probe.capacity;
  out.free = probe.free;
  out.resolved = probe.resolved;
  return out;
}

// Matches at the start of the text only. Drive identities, which start with "vol:", are told apart
// separately in refresh_storage.
bool share_identity(const std::string& identity) {
  for (const char* prefix : {"smb:", "nfs:", "sshfs:"})
    if (identity.rfind(prefix, 0) == 0) return true;
  return false;
}

// Separates failures of the system to reach a path from other errors. refresh_storage turns the
// former into a status and lets the latter end the pass.
bool is_os_failure(const std::exception& e) {
  return dynamic_cast<const OsError*>(&e) != nullptr ||
         dynamic_cast<const std::filesystem::filesystem_error*>(&e) != nullptr;
}

// Writes on the caller's connection, so the setting belongs to the same transaction as the record
// changes it goes with.
void write_setting(db::Connection& db, const char* key, const Json& value) {
  db.run("INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value", key,
         dump_compact(value));
}

}  // namespace

// ---- Background refresh ------------------------------------------------------------------

void StorageFeatures::refresh_storage_async(bool force) {
  // Unforced calls are limited to one pass in 20 seconds, counted from the start of the last pass:
  // after a start at 100, a call at 115 returns and one at 120 goes on. Zero means that no pass
  // has started yet. A call that finds the refresh lock taken returns as well, forced or not, and
  // does not queue a second pass.
  if (!force && _storage_checked != 0 && monotonic_seconds() - _storage_checked < 20) return;
  if (!_storage_lock.try_lock()) return;
  std::lock_guard start(_storage_start_lock);
  // The refresh lock is held, so the previous refresh thread has finished its pass.
  if (_storage_worker.joinable()) _storage_worker.join();
  _storage_checked = monotonic_seconds();
  try {
    _storage_worker = std::thread([this] {
      pthread_setname_np(pthread_self(), "source-reconn");
      try {
        // An exception that left the thread function would end the process, so a failed pass is
        // only reported and the sources not reached keep their last status.
        refresh_storage();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Storage refresh failed: %s\n", e.what());
      }
      _storage_lock.unlock();
    });
  } catch (...) {
    // No thread exists to release the lock in this case; left locked, it would make later
    // refreshes return at try_lock.
    _storage_lock.unlock();
    throw;
  }
}

void StorageFeatures::stop_storage_refresh() {
  // Waits for a running pass to finish and does not interrupt it, so this can take as long as the
  // remaining probes. The start lock keeps this join apart from the join and restart in
  // refresh_storage_async.
  std::lock_guard start(_storage_start_lock);
  if (_storage_worker.joinable()) _storage_worker.join();
}

void StorageFeatures::refresh_storage(const storage_identity::Prober& identify, const MountLister& mounts,
                                      const MountLister& shares) {
  // The sources are read into memory and the connection is closed before the first probe, because
  // probes can wait for seconds and each acceptance opens a connection of its own.
  std::vector<db::Row> sources;
  {
    auto db = connect();
    sources = db.query("SELECT id, identity, tiebreak, mount FROM storage_sources ORDER BY name, id");
  }
  for (const auto& source : sources) {
    std::string id = source["id"].text(), identity = source["identity"].text();
    std::string tiebreak = source["tiebreak"].text();
    std::string state = "offline";
    std::optional<StorageProbe> probe;
    bool busy = false;
    try {
      probe = identify(source["mount"].text());
    } catch (const storage_identity::ProbesBusy&) {
      // ProbesBusy derives from OsError and carries the TimedOut kind, so it has to be caught
      // first; in the handler below it would mark the source as slow without its drive having been
      // asked.
      busy = true;
    } catch (const OsError& e) {
      if (e.kind == OsError::Kind::PermissionDenied) state = "access_denied";
      if (e.kind == OsError::Kind::TimedOut) state = "slow";
    }
    // Nothing was learned: the checks are held by mounts that do not answer.
    if (busy) continue;
    // Some other volume is mounted there now, or a copy of this one.
    bool clone_seen = false;
    // A source with an identity rejects a probe of any other volume at its mount. The same
    // identity with a failed same_volume check means a clone. A provisional source has no identity
    // to compare, so it takes whatever its folder reports.
    if (probe && !identity.empty() && !storage::same_volume(identity, tiebreak, *probe)) {
      clone_seen = probe->identity == identity;
      probe.reset();
    }
    // A drive or a share may have come back at another mount point; provisional folders are
    // only ever looked for where they were.
    bool drive = identity.rfind("vol:", 0) == 0;
    // This search also runs when the recorded mount was refused or timed out. If it finds nothing,
    // the state set by that first failure stands. Roots that fail to answer are passed over.
    if (!probe && (drive || share_identity(identity))) {
      std::vector<StorageProbe> matches;
      for (const auto& root : drive ? mounts() : shares()) {
        try {
          auto found = identify(root);
          if (storage::same_volume(identity, tiebreak, found))
            matches.push_back(std::move(found));
          else if (found.identity == identity)
            clone_seen = true;
        } catch (const OsError&) {
        }
      }
      // A single match is unambiguous and is accepted below like a probe of the old mount. With
      // two or more there is no ground for choosing, so the source waits for the user.
      if (matches.size() == 1) probe = std::move(matches.front());
      if (matches.size() > 1) state = "reconnect_needed";
    }
    // Only a volume that claims to be this one but is not is connected: the user must say.
    if (!probe && clone_seen) state = "reconnect_needed";
    if (probe) {
      try {
        // Acceptance writes the online status itself. It may also decline without an error, as
        // when a scan is active, and then the stored status stays as it was until a later pass.
        accept_storage_probe(id, *probe);
        continue;
      } catch (const InvalidValue&) {
      } catch (const db::Error& e) {
        // SQLite keeps the primary result code in the low byte of an extended one: a unique
        // violation, 2067, gives 2067 & 0xFF = 19, which is SQLITE_CONSTRAINT. A conflict with
        // existing records becomes a status, while other database errors end the pass.
        if ((e.code & 0xFF) != SQLITE_CONSTRAINT) throw;
      } catch (const std::exception& e) {
        if (!is_os_failure(e)) throw;
      }
      state = "reconnect_needed";
    }
    auto db = connect();
    db.run("UPDATE storage_sources SET status=?, last_checked=? WHERE id=?", state, now_seconds(), id);
  }
  follow_preview_stores(identify, mounts, shares);
}

// ---- Acceptance --------------------------------------------------------------------------

void StorageFeatures::accept_storage_probe(const std::string& source_id, const StorageProbe& probe) {
  std::lock_guard guard(lock);
  // A worker that has not been joined counts as an active scan, even if its function has already
  // returned. The flag is read under the lock and makes accept_probe_in refuse changes that would
  // move paths or merge sources.
  bool scan_active = worker.joinable();
  {
    auto db = connect();
    db.begin_immediate();
    if (!accept_probe_in(db, source_id, probe, scan_active)) return;
  }
  // The stored job may have been given a new source_id or root, so the copy in memory is reloaded.
  // It is read on a new connection, after the scope that held the transaction has ended.
  auto db = connect();
  Json stored = db.scalar("SELECT value FROM settings WHERE key='job'").parse_json();
  if (stored.is_object()) job = stored;
}

std::optional<std::string> StorageFeatures::accept_probe_in(db::Connection& db, const std::string& source_id,
                                                            StorageProbe probe, bool scan_active) {
  // Returns the id of the source that holds the records afterwards: source_id itself, or the merge
  // target. Nothing is returned for an unknown source, or when a scan is active and paths or
  // ownership would change. The steps depend on their order: rebase the paths, merge into the
  // owner, recompute the relative paths from the moved ones, and last write the probe to the
  // surviving row.
  auto source = db.one("SELECT * FROM storage_sources WHERE id=?", source_id);
  if (!source) return std::nullopt;
  std::string identity = (*source)["identity"].text();
  storage::Mount old_mount((*source)["mount"].text(), (*source)["mount_root"].text());
  std::optional<std::string> merge_target;
  if (!probe.identity.empty()) {
    auto other = db.one("SELECT id, tiebreak FROM storage_sources WHERE identity=? AND id<>?", probe.identity,
                        source_id);
    if (other && storage::same_volume(probe.identity, (*other)["tiebreak"].text(), probe))
      merge_target = (*other)["id"].text();
    else if (other && identity.empty())
      probe = as_folder(probe, old_mount.path);  // a clone of that drive is not that drive
  }
  storage::Mount new_mount(probe.mount, probe.mount_root);
  // The root is compared too, because the same mount point can later show another part of the
  // volume, and paths inside the volume then differ although the mount path does not.
  bool mount_changed = path_key(old_mount.path) != path_key(new_mount.path) || old_mount.root != new_mount.root;

  bool rebased = false;
  // A provisional folder that turns out to lie on a share gets its paths rewritten to their
  // canonical form, even if the mount did not change. A provisional folder on a drive needs no
  // rebase, since its files are still where they were recorded. A source with an identity is
  // rebased only when its mount moved.
  if (identity.empty() && probe.kind == "network") {
    if (scan_active) return std::nullopt;
    _rebase_storage(db, source_id, old_mount, new_mount,
                    [](const std::string& path) { return network_paths::canonical(path); });
    rebased = true;
  } else if (!identity.empty() && mount_changed) {
    if (scan_active) return std::nullopt;
    _rebase_storage(db, source_id, old_mount, new_mount);
    rebased = true;
  }
  Json old_mount_json{{"path", old_mount.path}, {"root", old_mount.root}};
  Json new_mount_json{{"path", new_mount.path}, {"root", new_mount.root}};
  // When merging, the rules must go to the target instead, which the merge branch does with its
  // own call.
  if (rebased && !merge_target) merge_folder_luts(db, source_id, source_id, old_mount_json, new_mount_json);

  std::string target = source_id;
  if (merge_target) {
    // Nothing has been written yet at this point: with a scan active, the rebase branches above
    // have either returned or not applied.
    if (scan_active) return std::nullopt;
    target = *merge_target;
    // Joins both alias maps, and the source being merged wins on a shared root: {"/a": 1} with
    // {"/a": 2, "/b": 3} becomes {"/a": 2, "/b": 3}. A stored value that is not an object counts
    // as empty.
    Json aliases = db.scalar("SELECT root_aliases FROM storage_sources WHERE id=?", target).parse_json(Json::object());
    if (!aliases.is_object()) aliases = Json::object();
    Json mine = (*source)["root_aliases"].parse_json(Json::object());
    if (mine.is_object())
      for (const auto& [root, key] : mine.items()) aliases[root] = key;
    db.run("UPDATE storage_sources SET root_aliases=? WHERE id=?", dump_compact(aliases), target);
    // Copying with OR IGNORE and then deleting lets both sources have the same root registered;
    // changing source_id in place would collide with the row the target already has.
    db.run("INSERT OR IGNORE INTO storage_roots(root, source_id) SELECT root, ? FROM storage_roots WHERE source_id=?",
           target, source_id);
    db.run("DELETE FROM storage_roots WHERE source_id=?", source_id);
    // The files must belong to the target before their old source row is deleted, or they would
    // refer to a source that is gone.
    db.run("UPDATE storage_files SET source_id=? WHERE source_id=?", target, source_id);
    // Before the source goes: its rules would go with it.
    merge_folder_luts(db, source_id, target, old_mount_json, new_mount_json);
    db.run("DELETE FROM storage_sources WHERE id=?", source_id);

    Json job_record = db.scalar("SELECT value FROM settings WHERE key='job'").parse_json();
    if (job_record.is_object() && job_record.value("source_id", "") == source_id) {
      job_record["source_id"] = target;
      write_setting(db, "job", job_record);
    }
    Json view = db.scalar("SELECT value FROM storage_preferences WHERE key='view'").parse_json();
    if (view.is_object() && view.value("source_id", "") == source_id) {
      // The view's folder was relative to the old mount and has to become relative to the volume.
      // With old mount /mnt/x/Footage and folder Day1, the full path is /mnt/x/Footage/Day1; on a
      // mount /mnt/x that shows the whole volume this becomes Footage/Day1. Trailing separators
      // are dropped so that the join has one slash. If the place cannot be expressed on the new
      // mount, the folder stays empty, which stands for the top of the source.
      std::string base = old_mount.path;
      while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
      std::string folder = view.value("folder", "");
      std::string full = folder.empty() ? base : base + "/" + folder;
      std::string moved;
      try {
        moved = storage::volume_relative(full, new_mount);
      } catch (const InvalidValue&) {
      }
      view["folder"] = moved;
      view["source_id"] = target;
      db.run("INSERT INTO storage_preferences(key, value) VALUES('view', ?) "
             "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
             dump_compact(view));
    }
  }

  // Reads the clip paths after any rebase, so they are already below the new mount. After a merge
  // this covers the target's earlier files as well as those it took over. For Day1/A/x.mov the
  // parent is Day1/A; for x.mov at the top it is empty. A path that does not fit the new mount
  // throws and stops the acceptance.
  if (mount_changed || merge_target) {
    for (const auto& row : db.query("SELECT f.clip_id, c.path FROM storage_files f JOIN clips c ON c.id=f.clip_id "
                                    "WHERE f.source_id=?",
                                    target)) {
      std::string relative_path = storage::volume_relative(row["path"].text(), new_mount);
      auto slash = relative_path.rfind('/');
      db.run("UPDATE storage_files SET relative_path=?, parent=? WHERE clip_id=?", relative_path,
             slash == std::string::npos ? "" : relative_path.substr(0, slash), row["clip_id"].text());
    }
  }

  double now = now_seconds();
  // Written to the target, which after a merge is the owner and not the source that was probed. A
  // name the user chose survives; otherwise the name follows the volume.
  db.run("UPDATE storage_sources SET identity=?, mount=?, mount_root=?, kind=?, filesystem=?, capacity=?, free=?, "
         "device_type=?, tiebreak=?, name=CASE WHEN custom_name=1 THEN name ELSE ? END, status='online', "
         "last_seen=?, last_checked=? WHERE id=?",
         probe.identity, probe.mount, probe.mount_root, probe.kind, probe.filesystem, probe.capacity, probe.free,
         probe.device_type, probe.tiebreak, probe.name, now, now, target);
  // The row is read again because the update, and a merge before it, may have changed its mount
  // and aliases.
  if (auto updated = db.one("SELECT id, identity, mount, root_aliases FROM storage_sources WHERE id=?", target))
    _remember_storage_roots(db, *updated);
  return target;
}

// ---- Rebasing ----------------------------------------------------------------------------

void StorageFeatures::_rebase_storage(db::Connection& db, const std::string& source_id,
                                      const storage::Mount& old_mount, const storage::Mount& new_mount,
                                      const PathMapper& mapper) {
  // With a mapper, paths are rewritten wherever they lie. Without one, a clip path outside the old
  // mount makes moved_below throw, which abandons the whole rebase instead of leaving some clips
  // moved and others not.
  auto move = [&](const std::string& path) { return mapper ? mapper(path) : moved_below(path, old_mount, new_mount); };

  // The old and new spelling of each root is fixed before the first write, because the rows they
  // are read from are replaced further down. Later steps look roots up in this list by exact
  // match, so a folder merely below a root is not translated.
  std::vector<std::pair<std::string, std::string>> roots;
  for (const auto& row : db.query("SELECT root FROM storage_roots WHERE source_id=? ORDER BY rowid", source_id)) {
    std::string root = row["root"].text();
    // A root off the old mount points at no place of this volume: nothing to move.
    if (!mapper && !contains_path(old_mount.path, root)) continue;
    roots.emplace_back(root, move(root));
  }
  auto moved_root = [&](const std::string& root) -> std::optional<std::string> {
    for (const auto& [from, to] : roots)
      if (from == root) return to;
    return std::nullopt;
  };

  for (const auto& clip : db.query("SELECT c.id, c.path, c.root, c.size, c.modified_ns, c.source_key FROM clips c "
                                   "JOIN storage_files f ON f.clip_id=c.id WHERE f.source_id=?",
                                   source_id)) {
    std::string path = move(clip["path"].text());
    std::string root = clip["root"].text();
    if (auto to = moved_root(root)) root = *to;
    // The source key is derived from path, size and modification time, so a new path gives a new
    // key although the file did not change. Without carrying the old key's records over, the moved
    // clip would have lost its content hash.
    std::string old_key = clip["source_key"].text();
    std::string key = media::source_key(path, {static_cast<std::uintmax_t>(clip["size"].integer()),
                                               clip["modified_ns"].integer()});
    db.run("UPDATE clips SET path=?, root=?, source_key=? WHERE id=?", path, root, key, clip["id"].text());
    // The hash is copied and the old row kept, because another clip may have the same path, size
    // and time on a different drive and still need it.
    db.run("INSERT OR IGNORE INTO content_hashes(source_key, sha256, size) "
           "SELECT ?, sha256, size FROM content_hashes WHERE source_key=?",
           key, old_key);
    // Only a verification made for the clip's current key follows the move; one for an earlier
    // state of the file stays behind and still does not match.
    db.run("UPDATE storage_verified SET source_key=? WHERE clip_id=? AND source_key=?", key, clip["id"].text(),
           old_key);
  }

  // Asked after this source's clips have moved, so a hit means that some clip still has this root:
  // another drive may have had the same path, or the move left the root unchanged.
  auto still_used = [&](const std::string& root) {
    return !db.scalar("SELECT 1 FROM clips WHERE root=? LIMIT 1", root).is_null();
  };
  std::set<std::string> movable;
  for (const auto& [from, to] : roots) {
    db.run("DELETE FROM storage_roots WHERE root=? AND source_id=?", from, source_id);
    db.run("INSERT OR IGNORE INTO storage_roots(root, source_id) VALUES(?, ?)", to, source_id);
    // The link in storage_roots is per source and moves in any case. Labels and shoot folders are
    // found by the root's text alone, so they stay while another clip uses that text. OR IGNORE
    // keeps an entry that already exists at the new root.
    if (still_used(from)) continue;
    movable.insert(from);
    db.run("UPDATE OR IGNORE folder_labels SET root=? WHERE root=?", to, from);
    db.run("UPDATE OR IGNORE shoot_folders SET root=? WHERE root=?", to, from);
  }
  auto move_if_movable = [&](const std::string& root) {
    auto to = moved_root(root);
    return to && movable.count(root) ? *to : root;
  };

  for (const auto& list : db.query("SELECT id, rules FROM lists WHERE rules IS NOT NULL AND rules<>''")) {
    Json rules = list["rules"].parse_json();
    if (!rules.is_object()) continue;
    // A rule set without a text root gets an empty one. Roots that are unknown to this source, or
    // still used by other clips, come back from move_if_movable unchanged.
    rules["root"] = move_if_movable(rules.contains("root") && rules["root"].is_string() ? rules["root"].get<std::string>()
                                                                                          : std::string());
    if (rules.contains("roots") && rules["roots"].is_array())
      for (auto& entry : rules["roots"])
        if (entry.is_string()) entry = move_if_movable(entry.get<std::string>());
    db.run("UPDATE lists SET rules=? WHERE id=?", dump_compact(rules), list["id"].text());
  }

  Json view = db.scalar("SELECT value FROM settings WHERE key='view_state'").parse_json();
  if (view.is_object() && view.contains("root") && view["root"].is_string()) {
    std::string root = view["root"].get<std::string>();
    if (!still_used(root)) {
      if (auto to = moved_root(root)) {
        view["root"] = *to;
        write_setting(db, "view_state", view);
      }
    }
  }

  Json job_record = db.scalar("SELECT value FROM settings WHERE key='job'").parse_json();
  std::string job_source =
      job_record.is_object() && job_record.contains("source_id") && job_record["source_id"].is_string()
          ? job_record["source_id"].get<std::string>()
          : std::string();
  // A stored job without a source_id may belong to this source, so it is treated as if it did. The
  // containment check then leaves queued paths outside the old mount alone, and the job's root
  // changes only if it is one of the roots moved here.
  if (job_source.empty() || job_source == source_id) {
    for (const char* table : {"scan_folders", "scan_assets"}) {
      // Table names come from the fixed list above.
      for (const auto& row : db.query(std::string("SELECT path FROM ") + table)) {
        std::string path = row["path"].text();
        if (!contains_path(old_mount.path, path)) continue;
        db.run(std::string("UPDATE OR IGNORE ") + table + " SET path=? WHERE path=?", move(path), path);
      }
    }
    if (job_record.is_object() && job_record.contains("root") && job_record["root"].is_string()) {
      if (auto to = moved_root(job_record["root"].get<std::string>())) {
        job_record["root"] = *to;
        job_record["current"] = "";
        write_setting(db, "job", job_record);
      }
    }
  }
}

// ---- Scan preparation --------------------------------------------------------------------

std::string StorageFeatures::prepare_unprobed_source(const std::string& root) {
  auto db = connect();
  std::string id = registration_source(db, root);
  auto source = db.one("SELECT identity, name FROM storage_sources WHERE id=?", id);
  // Without a probe there is no way to tell whether the expected drive is at this path, and
  // scanning another one would mix its files into this source. A provisional source has no
  // identity to confirm and may go ahead.
  if (source && !(*source)["identity"].text().empty())
    throw RuntimeFailure("Cannot confirm the source drive. Reconnect " + (*source)["name"].text() + " and try again.");
  return id;
}

// Finds or creates the source for a root, applies the probe to it and links the root, returning
// the id to scan under. If the folder cannot be probed, prepare_unprobed_source decides from the
// records alone.
std::string StorageFeatures::prepare_scan_source(const std::string& root, const std::optional<StorageProbe>& given) {
  StorageProbe probe;
  if (given) {
    probe = *given;
  } else {
    try {
      // The probe runs before the lock is taken, so a drive that is slow to answer does not block
      // the other users of the lock until the timeout.
      probe = storage_identity::bounded_identify(root);
    } catch (const OsError&) {
      return prepare_unprobed_source(root);
    }
  }

  std::lock_guard guard(lock);
  std::string result;
  {
    // One transaction: a probe that cannot be accepted leaves no link of the root behind.
    auto db = connect();
    db.begin_immediate();
    db::Value with_identity;
    if (!probe.identity.empty()) {
      // The volume that used this mount point before is gone.
      std::string mount_key = path_key(probe.mount);
      for (const auto& row : db.query("SELECT id, mount FROM storage_sources WHERE identity<>'' AND identity<>?",
                                      probe.identity))
        if (path_key(row["mount"].text()) == mount_key)
          db.run("UPDATE storage_sources SET status='offline' WHERE id=?", row["id"].text());
      auto owner = db.one("SELECT id, tiebreak, name FROM storage_sources WHERE identity=?", probe.identity);
      // A copy of a known drive: its files are not that drive's, and the copy cannot be a
      // source of its own while it claims the other's identity.
      if (owner && !storage::same_volume(probe.identity, (*owner)["tiebreak"].text(), probe))
        throw RuntimeFailure("This drive is a copy of " + (*owner)["name"].text() +
                             ": it has the same file-system identity but is another drive. Give the copy a new "
                             "file-system identity to scan it.");
      if (owner) with_identity = (*owner)["id"];
    }
    // A provisional source already linked to this root comes before the owner of the identity.
    // accept_probe_in then merges it into that owner, so files catalogued under the provisional
    // source move along; choosing the owner directly would leave them behind. The oldest link wins
    // if there are several.
    auto provisional = db.scalar(
        "SELECT s.id FROM storage_roots r JOIN storage_sources s ON s.id=r.source_id "
        "WHERE r.root=? AND s.identity='' ORDER BY r.rowid LIMIT 1",
        root);
    std::string chosen;
    if (!provisional.is_null()) {
      chosen = provisional.text();
    } else if (with_identity.is_null()) {
      chosen = validation::new_id();
      // Name and mount are enough here, because the acceptance below fills in the rest of the row
      // from the probe.
      db.run("INSERT INTO storage_sources(id, name, mount, first_seen) VALUES(?, ?, ?, ?)", chosen, probe.name,
             probe.mount, now_seconds());
    } else {
      chosen = with_identity.text();
    }
    // The root is linked after the acceptance: a move of the source's records must not try
    // to move the new root from a mount it never was on.
    result = accept_probe_in(db, chosen, probe, false).value_or(chosen);
    db.run("INSERT OR IGNORE INTO storage_roots(root, source_id) VALUES(?, ?)", root, result);
    // The acceptance remembered the roots before this link existed, so they are gone through once
    // more with the new root included.
    if (auto source = db.one("SELECT id, identity, mount, root_aliases FROM storage_sources WHERE id=?", result))
      _remember_storage_roots(db, *source);
  }
  auto db = connect();
  Json stored = db.scalar("SELECT value FROM settings WHERE key='job'").parse_json();
  if (stored.is_object()) job = stored;
  return result;
}

// ---- Offline previews and originals -----------------------------------------------------

Json StorageFeatures::pin_preview(const std::string& clip_id, const Json& value) {
  auto pinned = validation::boolean(value);
  if (!pinned) throw InvalidValue("Choose whether to keep the preview");
  Json clip = this->clip(clip_id);
  std::error_code ec;
  // Pinning needs a preview that already exists, and an error while looking counts as none.
  // Unpinning skips the check, so a pin can be removed after its preview file is gone.
  if (*pinned && !std::filesystem::is_regular_file(preview_path(clip), ec))
    throw InvalidValue("Play this clip to prepare its preview, then keep it offline.");
  auto db = connect();
  if (*pinned)
    db.run("INSERT OR IGNORE INTO offline_previews(clip_id) VALUES(?)", clip_id);
  else
    db.run("DELETE FROM offline_previews WHERE clip_id=?", clip_id);
  return Json{{"pinned", *pinned}};
}

std::string StorageFeatures::resolve_original(const std::string& clip_id) {
  Json clip = this->clip(clip_id);
  std::string path = clip.value("path", "");
  // Every look at a file goes through the bounded probe: the drive may be a share that
  // stopped answering, and this runs on a request thread.
  std::optional<OsError> unanswered;  // the clip's own drive did not answer in time
  try {
    // The clip's own file comes first. It counts only as a regular file that look_at_file finds on
    // its proper source, so another drive at the same path is not taken for it.
    auto look = look_at_file(clip_id, path);
    if (look.off_source.empty() && look.regular) return path;
  } catch (const OsError& e) {
    // ProbesBusy has this kind too, so a full set of probe slots is also reported as a delay if no
    // copy is found. Other failures just lead on to the copies.
    if (e.kind == OsError::Kind::TimedOut) unanswered = e;
  }
  for (const auto& record : file_locations(clip_id)) {
    std::string id = record.value("id", "");
    // Only other locations with a known content hash are candidates.
    if (id == clip_id || !record.contains("sha256") || !record["sha256"].is_string()) continue;
    std::string copy = record.value("path", "");
    std::string verified;
    {
      // The connection is closed before the file is looked at, as that can wait for the drive.
      auto db = connect();
      verified = db.scalar("SELECT source_key FROM storage_verified WHERE clip_id=?", id).text();
    }
    try {
      auto look = look_at_file(id, copy);
      // The key covers path, size and modification time, so a match means the copy looks the same
      // as when it was verified. A copy that changed since then is passed over.
      if (look.off_source.empty() && look.regular && look.source_key == verified) return copy;
    } catch (const OsError&) {
    }
  }
  // A drive that is connected but slow is not unavailable: say what happened.
  if (unanswered) throw *unanswered;
  throw OsError("Original is unavailable. Reconnect its drive, or rescan its folder if it was moved.");
}

// ---- Clip table upgrade ------------------------------------------------------------------

void StorageFeatures::migrate_storage_paths() {
  // SQLite cannot drop a UNIQUE written in a column definition, so the table is rebuilt: create a
  // new one, copy, drop the old, rename. The old wording in the stored definition is the test for
  // whether this is needed, so a second run finds nothing to do. A new catalogue has no file yet
  // and returns at once.
  if (!std::filesystem::exists(db_path)) return;
  auto db = db::Connection::open_plain(db_path);
  std::string definition = db.scalar("SELECT sql FROM sqlite_master WHERE type='table' AND name='clips'").text();
  constexpr std::string_view UNIQUE_PATH = "path TEXT UNIQUE NOT NULL";
  auto at = definition.find(UNIQUE_PATH);
  if (definition.empty() || at == std::string::npos) return;

  std::vector<std::string> extras;
  // Dropping the table also drops its indexes and triggers, so their SQL is saved first. Indexes
  // that SQLite makes for constraints have no SQL and come back with the new table definition.
  for (const auto& row : db.query("SELECT sql FROM sqlite_master WHERE tbl_name='clips' AND type IN ('index', "
                                  "'trigger') AND sql IS NOT NULL ORDER BY type, name"))
    extras.push_back(row["sql"].text());
  std::vector<std::string> columns = db.column_names("clips");

  std::string rewritten = definition;
  rewritten.replace(at, UNIQUE_PATH.size(), "path TEXT NOT NULL");
  // Only the first occurrence, the table's own name, is replaced: CREATE TABLE clips(...) becomes
  // CREATE TABLE clips_storage_migration(...). The quoted form is tried first so that its quotes
  // go with it.
  for (std::string name : {"\"clips\"", "clips"}) {
    auto found = rewritten.find(name);
    if (found != std::string::npos) {
      rewritten.replace(found, name.size(), "clips_storage_migration");
      break;
    }
  }
  std::string column_list;
  for (const auto& c : columns) {
    if (!column_list.empty()) column_list += ", ";
    column_list += "\"" + c + "\"";  // names read from the table itself, never from input
  }

  db.exec_raw("PRAGMA foreign_keys=OFF");
  // Other tables and triggers name clips; the rename below must not try to rewrite them.
  db.exec_raw("PRAGMA legacy_alter_table=ON");
  try {
    db.exec_raw("BEGIN IMMEDIATE");
    db.exec_raw(rewritten);
    // Rowids are copied explicitly, so anything that refers to a clip by rowid still finds the
    // same one. Naming the columns on both sides keeps the copy independent of their order.
    db.exec_raw("INSERT INTO clips_storage_migration(rowid, " + column_list + ") SELECT rowid, " + column_list +
                " FROM clips");
    db.exec_raw("DROP TABLE clips");
    db.exec_raw("ALTER TABLE clips_storage_migration RENAME TO clips");
    // These statements name clips, so they can run only once the new table carries that name.
    for (const auto& sql : extras) db.exec_raw(sql);
    // Enforcement is off, so references are checked by hand before the commit. Each row returned
    // is a broken reference, and throwing here rolls back to the old table.
    if (!db.query("PRAGMA foreign_key_check").empty())
      throw RuntimeFailure("Catalogue relationships failed migration validation");
    db.exec_raw("COMMIT");
  } catch (...) {
    // BEGIN itself may have failed, or SQLite may have ended the transaction already; a ROLLBACK
    // would then fail and hide the first error.
    if (db.in_transaction()) db.exec_raw("ROLLBACK");
    throw;
  }
}

}  // namespace reelwright
