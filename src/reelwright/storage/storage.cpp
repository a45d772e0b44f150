/*
 * Ties catalogued files to the drives or shares that hold them. Path text is split into a drive
 * and components, compared by the rules of the mount's style, and stored as a slash-joined path
 * relative to the source's volume. At start init_storage brings the tables up to date, refreshes
 * the root aliases and registers clips that have no registry row. Registration goes from a scan
 * root through storage_link to a source and its mount, then through storage_file_place to a row in
 * storage_files. Checks run from a clip or job to its source and compare a fresh probe with the
 * recorded identity. Functions handed a connection leave commit and rollback to the caller, and no
 * probe here runs while a connection opened here is held.
 */
#include "reelwright/storage/storage.hpp"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/volumes.hpp"
#include "reelwright/storage/folder_figures.hpp"
#include "reelwright/base/clock.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/base/network_paths.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/storage/storage_identity.hpp"

namespace reelwright {

namespace storage {

namespace {

// A path split by the rules of its style: the drive ("E:", "\\server\share", "/" for a
// rooted POSIX path, or "") and the components below it.
struct Split {
  std::string drive;
  std::vector<std::string> parts;
};

Split split_path(std::string_view value, bool windows) {
  Split out;
  std::string normal =
      windows ? network_paths::normalise_windows(value) : network_paths::normalise_posix(value);
  char separator = windows ? '\\' : '/';
  // This is a view into normal, so normal must stay alive and unchanged until the loop has copied
  // the parts out.
  std::string_view rest = normal;
  if (windows) {
    out.drive = std::string(network_paths::windows_drive(rest));
    rest.remove_prefix(out.drive.size());
  }
  bool rooted = !rest.empty() && rest[0] == separator;
  if (rooted) rest.remove_prefix(1);
  // A share is always rooted: \\nas\media and \\nas\media\ are the same place.
  bool share = windows && out.drive.size() > 2;
  // The root separator becomes part of the drive text. That keeps rooted and unrooted paths apart:
  // /mnt has the drive / but mnt has an empty one, so depth_below never places one inside the
  // other.
  if (rooted || share) out.drive.push_back(separator);
  // A lone dot stands for the folder itself and must not count as a component, or the depth would
  // be one too large.
  if (rest == ".") return out;
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = rest.find(separator, i);
    if (j == std::string_view::npos) j = rest.size();
    // Empty pieces between separators are dropped, so the part counts of two paths can be
    // compared.
    if (j > i) out.parts.emplace_back(rest.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Used for comparing only; the split parts keep their own case, and so do the paths built from
// them.
std::string fold(const std::string& text, bool windows) {
  return windows ? platform::windows_lower(text) : text;
}

// How many components of `child` lie below `parent`, or -1 when it is not within it.
long depth_below(const Split& parent, const Split& child, bool windows) {
  // Comparing whole components keeps /mnt/card2 out of /mnt/card, which a plain text prefix would
  // let in. With the parent /mnt/card, the child /mnt/card/DCIM/a.mov gives 4 - 2 = 2, and the
  // parent itself gives 0.
  if (fold(parent.drive, windows) != fold(child.drive, windows)) return -1;
  // Must come before the loop, which reads child.parts at every index of parent.parts.
  if (child.parts.size() < parent.parts.size()) return -1;
  for (std::size_t i = 0; i < parent.parts.size(); ++i)
    if (fold(parent.parts[i], windows) != fold(child.parts[i], windows)) return -1;
  return static_cast<long>(child.parts.size() - parent.parts.size());
}

}  // namespace

bool windows_path(std::string_view value) { return network_paths::is_windows_style(value); }

std::string relative(std::string_view path, std::string_view mount) {
  // The mount alone picks the style, and both texts are split by it, so a path is never judged by
  // rules other than its mount's.
  bool windows = windows_path(mount);
  std::string subject(path);
  // Matching would ignore case anyway; lower-casing here affects the result, so two spellings of
  // one file on a share that differ only in case get the same relative path.
  if (mount.size() >= 2 && mount[0] == '\\' && mount[1] == '\\')
    subject = platform::windows_lower(network_paths::canonical(path));
  Split base = split_path(mount, windows);
  Split full = split_path(subject, windows);
  long depth = depth_below(base, full, windows);
  if (depth < 0)
    throw InvalidValue("The file " + std::string(path) + " is not inside " + std::string(mount) +
                       ".");
  std::string out;
  // The first base.parts.size() components matched the mount, so what is left starts at that
  // index. The join uses "/" for Windows mounts too, which makes the stored form independent of
  // where the volume is mounted.
  for (std::size_t i = base.parts.size(); i < full.parts.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out += full.parts[i];
  }
  return out;
}

namespace {

// The mounted folder of a volume as relative-path components ("" for its root).
std::string root_components(const std::string& root) {
  // Turns "/DCIM" into "DCIM" and "/" into "", so that the result can be put in front of a
  // relative path without a leading slash.
  std::string out = network_paths::normalise_posix(root);
  if (out == ".") return {};
  while (!out.empty() && out.front() == '/') out.erase(0, 1);
  return out;
}

}  // namespace

// With the volume's /DCIM mounted at /mnt/card, the file /mnt/card/A/x.mov gives "A/x.mov" below
// the mount and "DCIM/A/x.mov" on the volume. The same file reached through a mount of the whole
// volume gives the same text, so stored paths survive a change of mount.
std::string volume_relative(std::string_view path, const Mount& mount) {
  std::string below = relative(path, mount.path);
  std::string prefix = root_components(mount.root);
  if (prefix.empty()) return below;
  return below.empty() ? prefix : prefix + "/" + below;
}

// The reverse of volume_relative. With /DCIM mounted at /mnt/card, "DCIM/A/x.mov" becomes
// /mnt/card/A/x.mov, while "MISC/y.mov" gives nothing because that folder is not reachable there.
std::optional<std::string> path_on_mount(std::string_view volume_path, const Mount& mount) {
  std::string prefix = root_components(mount.root);
  std::string_view below = volume_path;
  // A match must end at a slash or at the end of the text; otherwise the prefix DCIM would also
  // accept "DCIM2/x.mov". The comparison is case-sensitive.
  if (!prefix.empty()) {
    if (below == prefix)
      below = {};
    else if (below.size() > prefix.size() && below.compare(0, prefix.size(), prefix) == 0 &&
             below[prefix.size()] == '/')
      below.remove_prefix(prefix.size() + 1);
    else
      return std::nullopt;
  }
  bool windows = windows_path(mount.path);
  char separator = windows ? '\\' : '/';
  // Trailing separators are dropped so that exactly one is added before the rest. The size test
  // keeps a bare "/" from becoming empty.
  std::string base = mount.path;
  while (base.size() > 1 && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  if (windows && base.size() == 2 && base[1] == ':') base.push_back('\\');
  if (below.empty()) return base;
  std::string rest(below);
  if (windows)
    for (char& c : rest)
      if (c == '/') c = '\\';
  if (base.back() != separator) base.push_back(separator);
  return base + rest;
}

bool same_volume(std::string_view identity, std::string_view tiebreak,
                 const storage_identity::StorageProbe& probe) {
  if (identity != probe.identity) return false;
  // Reads "size=10;part=2" into size 10 and part 2. A piece without "=" is skipped, and a repeated
  // key keeps its last value.
  auto facts = [](std::string_view text) {
    std::map<std::string, std::string, std::less<>> out;
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t end = text.find(';', i);
      if (end == std::string_view::npos) end = text.size();
      std::string_view pair = text.substr(i, end - i);
      if (auto eq = pair.find('='); eq != std::string_view::npos)
        out[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
      i = end + 1;
    }
    return out;
  };
  auto mine = facts(tiebreak), theirs = facts(probe.tiebreak);
  // Only keys present on both sides can rule a volume out. A recorded "size=10;part=1" matches a
  // probe with "size=10" but not one with "size=12", and an empty tie-break leaves the identity to
  // decide alone.
  for (const auto& [key, value] : mine)
    if (auto other = theirs.find(key); other != theirs.end() && other->second != value) return false;
  return true;
}

std::string folder_name(std::string_view value) {
  Split split = split_path(value, windows_path(value));
  return split.parts.empty() ? std::string(value) : split.parts.back();
}

bool contains_path(std::string_view parent, std::string_view child) {
  bool windows = windows_path(parent);
  return depth_below(split_path(parent, windows), split_path(child, windows), windows) >= 0;
}

}  // namespace storage

namespace {

using storage::contains_path;
using storage::path_key;
using storage::windows_path;

// Each statement can run again at every start, but a table that already exists gains no new
// columns from it; add_source_columns does that. The identity index skips empty identities, so
// there can be many provisional sources but only one source per known identity. The key of
// storage_roots is the pair, because one root text, such as a drive letter, can belong to several
// sources over time.
constexpr const char* STORAGE_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS storage_sources (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  custom_name INTEGER NOT NULL DEFAULT 0,
  identity TEXT NOT NULL DEFAULT '',
  mount TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'folder',
  filesystem TEXT NOT NULL DEFAULT '',
  capacity INTEGER,
  free INTEGER,
  status TEXT NOT NULL DEFAULT 'unchecked',
  first_seen REAL NOT NULL,
  last_seen REAL,
  last_checked REAL,
  root_aliases TEXT NOT NULL DEFAULT '{}',
  device_type TEXT NOT NULL DEFAULT '',
  mount_root TEXT NOT NULL DEFAULT '/',
  tiebreak TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX IF NOT EXISTS storage_identity ON storage_sources(identity)
  WHERE identity <> '';
CREATE TABLE IF NOT EXISTS storage_roots (
  root TEXT NOT NULL,
  source_id TEXT NOT NULL REFERENCES storage_sources(id),
  PRIMARY KEY (root, source_id)
);
CREATE TABLE IF NOT EXISTS storage_files (
  clip_id TEXT PRIMARY KEY REFERENCES clips(id) ON DELETE CASCADE,
  source_id TEXT NOT NULL REFERENCES storage_sources(id),
  relative_path TEXT NOT NULL,
  parent TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS storage_folder ON storage_files(source_id, parent, relative_path);
CREATE TABLE IF NOT EXISTS storage_verified (
  clip_id TEXT PRIMARY KEY REFERENCES clips(id) ON DELETE CASCADE,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  source_key TEXT NOT NULL,
  verified_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS storage_copy_hash ON storage_verified(sha256, size);
CREATE TABLE IF NOT EXISTS offline_previews (
  clip_id TEXT PRIMARY KEY REFERENCES clips(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS storage_preferences (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// Must define the same columns and key as storage_roots in STORAGE_SCHEMA. It has no IF NOT
// EXISTS, so creation fails if the old table still holds the name.
constexpr const char* STORAGE_ROOTS_TABLE = R"sql(
CREATE TABLE storage_roots (
  root TEXT NOT NULL,
  source_id TEXT NOT NULL REFERENCES storage_sources(id),
  PRIMARY KEY (root, source_id)
)
)sql";

// A random UUID version 4 as 32 lower-case hexadecimal characters.
std::string new_source_id() {
  unsigned char bytes[16];
  // RAND_bytes returns 1 only on success; with any other result the buffer must not become an id.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No secure random source");
  // The upper four bits of byte 6 become the version 4, so 0xAB turns into 0x4B. The next line
  // sets the two top bits of byte 8 to the variant 10, so 0xFF turns into 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0x0F]);
  }
  return out;
}

// The folder that holds `path`, by the rules of its style.
std::string parent_folder(const std::string& path) {
  bool windows = windows_path(path);
  std::string normal =
      windows ? network_paths::normalise_windows(path) : network_paths::normalise_posix(path);
  char separator = windows ? '\\' : '/';
  std::size_t drive = windows ? network_paths::windows_drive(normal).size() : 0;
  std::size_t last = normal.rfind(separator);
  // No separator lies beyond the drive part. A share such as \\nas\media has its last separator
  // inside the drive text and is its own parent; a bare relative file name gives "".
  if (last == std::string::npos || last < drive) return normal.substr(0, drive);
  if (last == drive) return normal.substr(0, drive + 1);  // the drive's (or "/") root
  return normal.substr(0, last);
}

// A source known only by the scanned folder, until a probe gives it an identity.
std::string create_provisional_source(db::Connection& db, const std::string& root) {
  // The identity keeps its empty default, which leaves the row outside the unique index. Each call
  // makes another source, so callers look for an existing link first.
  std::string id = new_source_id();
  db.run("INSERT INTO storage_sources(id, name, mount, first_seen) VALUES(?, ?, ?, ?)", id,
         storage::folder_name(root), root, now_seconds());
  db.run("INSERT OR IGNORE INTO storage_roots(root, source_id) VALUES(?, ?)", root, id);
  return id;
}

void upgrade_storage_roots(db::Connection& db) {
  bool keyed_by_source = false;
  // SQLite reports pk as the column's position in the primary key and 0 for a column outside it. A
  // table whose key already includes source_id needs no rebuild.
  for (const auto& column : db.query("PRAGMA table_info(storage_roots)"))
    if (column["name"].text() == "source_id" && column["pk"].integer() > 0) keyed_by_source = true;
  if (keyed_by_source) return;
  db.run("ALTER TABLE storage_roots RENAME TO legacy_storage_roots");
  db.run(STORAGE_ROOTS_TABLE);
  // Copying in rowid order keeps the age order of the links, on which storage_link relies when it
  // takes the lowest rowid for a root.
  db.run(
      "INSERT INTO storage_roots(root, source_id) "
      "SELECT root, source_id FROM legacy_storage_roots ORDER BY rowid");
  db.run("DROP TABLE legacy_storage_roots");
}

void add_source_columns(db::Connection& db) {
  // SQLite has no IF NOT EXISTS for ADD COLUMN, so the present names are read first. A NOT NULL
  // column added to a filled table needs a default, and existing rows take that value.
  auto names = db.column_names("storage_sources");
  auto has = [&](const char* name) {
    for (const auto& n : names)
      if (n == name) return true;
    return false;
  };
  if (!has("root_aliases"))
    db.run("ALTER TABLE storage_sources ADD COLUMN root_aliases TEXT NOT NULL DEFAULT '{}'");
  if (!has("device_type"))
    db.run("ALTER TABLE storage_sources ADD COLUMN device_type TEXT NOT NULL DEFAULT ''");
  // The folder of the volume mounted at `mount`, and what tells clones of a volume apart.
  if (!has("mount_root"))
    db.run("ALTER TABLE storage_sources ADD COLUMN mount_root TEXT NOT NULL DEFAULT '/'");
  if (!has("tiebreak"))
    db.run("ALTER TABLE storage_sources ADD COLUMN tiebreak TEXT NOT NULL DEFAULT ''");
}

// Links of identified sources to roots that lie off the volume's mount and that no clip was
// scanned from: what a scan start that failed half way used to leave.
// Such a link made the source's next move fail for ever.
void clear_stray_root_links(db::Connection& db) {
  for (const auto& row : db.query(
           "SELECT r.root, r.source_id, s.mount FROM storage_roots r "
           "JOIN storage_sources s ON s.id=r.source_id WHERE s.identity<>''")) {
    std::string root = row["root"].text(), source = row["source_id"].text();
    // Both sides go through path_key, so the mount and the root are compared in the same form.
    if (contains_path(path_key(row["mount"].text()), path_key(root))) continue;
    // A root that clips were scanned from keeps its link; without it, storage_link would start a
    // new provisional source for that root when no source is given.
    if (db.scalar("SELECT 1 FROM clips WHERE root=? LIMIT 1", root).is_null())
      db.run("DELETE FROM storage_roots WHERE root=? AND source_id=?", root, source);
  }
}

}  // namespace

// The order matters: the tables must exist before they are upgraded, root_aliases must be there
// before the sources are read, and stray links go before the aliases are built from the links that
// remain. The clips and content_hashes tables must already exist.
void StorageFeatures::init_storage(db::Connection& db) {
  db.exec_raw(STORAGE_SCHEMA);
  folder_figures::init(db);
  upgrade_storage_roots(db);
  add_source_columns(db);
  clear_stray_root_links(db);
  for (const auto& source :
       db.query("SELECT id, identity, mount, root_aliases FROM storage_sources"))
    _remember_storage_roots(db, source);

  // When start_checks_current is set, this scan for unregistered clips and the hash backfill below
  // are both skipped.
  auto unregistered = start_checks_current ? std::vector<db::Row>() : db.query(
      "SELECT id, path, root FROM clips WHERE archived=0 "
      "AND NOT EXISTS (SELECT 1 FROM storage_files f WHERE f.clip_id=clips.id)");
  for (const auto& clip : unregistered) {
    // One clip that cannot be placed under its source (its path lies outside the mount of
    // the source its root is linked to) must not keep the catalogue from opening; it stays
    // unregistered and is tried again at the next start.
    db.run("SAVEPOINT register_clip");
    // Only InvalidValue marks a clip as impossible to place; other errors leave the loop and reach
    // the caller.
    try {
      register_storage_file(db, clip["id"].text(), clip["path"].text(), clip["root"].text());
      db.run("RELEASE register_clip");
    } catch (const InvalidValue&) {
      // Registration may already have linked the root or created a source before the path was
      // refused, and this undoes it. ROLLBACK TO leaves the savepoint open, so the RELEASE after
      // it is needed as well.
      db.run("ROLLBACK TO register_clip");
      db.run("RELEASE register_clip");
      start_checks_retry = true;
    }
  }

  // Carries over known hashes for clips without a verification. Key and size must both match the
  // clip, so a hash taken of another state of the file is not used, and verified_at is 0 because
  // no time comes with it.
  if (!start_checks_current)
    db.run(
      "INSERT INTO storage_verified(clip_id, sha256, size, source_key, verified_at) "
      "SELECT c.id, h.sha256, c.size, c.source_key, 0 FROM clips c "
      "JOIN content_hashes h ON h.source_key=c.source_key AND h.size=c.size "
      "WHERE NOT EXISTS (SELECT 1 FROM storage_verified v WHERE v.clip_id=c.id)");

  // Forgets the last refresh start, so the wait between passes does not count from an earlier one.
  _storage_checked = 0;
}

void StorageFeatures::register_storage_file(db::Connection& db, const std::string& clip_id,
                                            const std::string& path, const std::string& root,
                                            const std::optional<std::string>& source_id) {
  // A file outside the given root is registered under its own folder instead: with the root
  // /mnt/a, the file /mnt/b/x.mov uses /mnt/b.
  std::string scan_root = contains_path(root, path) ? root : parent_folder(path);
  StorageLink link = storage_link(db, scan_root, source_id);
  auto [relative_path, parent] = storage_file_place(path, link);
  // The clip id is the primary key, so registering a clip again replaces its row and can move it
  // to another source.
  db.run(
      "INSERT OR REPLACE INTO storage_files(clip_id, source_id, relative_path, parent) "
      "VALUES(?, ?, ?, ?)",
      clip_id, link.source, relative_path, parent);
}

// Tries three answers in order: an existing link of the root, then the given source, which is
// linked on the spot, and last a new provisional source. When several sources share a root and
// none is given, the oldest link wins.
StorageFeatures::StorageLink StorageFeatures::storage_link(db::Connection& db, const std::string& scan_root,
                                                           const std::optional<std::string>& source_id) {
  // The common case, a root already linked, costs one indexed lookup.
  std::optional<db::Row> found =
      source_id ? db.one(
                      "SELECT r.source_id, s.mount, s.mount_root FROM storage_roots r "
                      "JOIN storage_sources s ON s.id=r.source_id "
                      "WHERE r.root=? AND r.source_id=?",
                      scan_root, *source_id)
                : db.one(
                      "SELECT r.source_id, s.mount, s.mount_root FROM storage_roots r "
                      "JOIN storage_sources s ON s.id=r.source_id "
                      "WHERE r.root=? ORDER BY r.rowid LIMIT 1",
                      scan_root);
  if (found) return {(*found)["source_id"].text(), {(*found)["mount"].text(), (*found)["mount_root"].text()}};
  if (auto given = source_id ? db.one("SELECT id, mount, mount_root FROM storage_sources WHERE id=?", *source_id)
                             : std::nullopt) {
    StorageLink link{(*given)["id"].text(), {(*given)["mount"].text(), (*given)["mount_root"].text()}};
    // The link is written before any path is checked against the mount. If storage_file_place then
    // throws, the caller has to roll back to be rid of it.
    db.run("INSERT OR IGNORE INTO storage_roots(root, source_id) VALUES(?, ?)", scan_root, link.source);
    return link;
  }
  // The scanned folder acts as the mount, with the default root "/", so relative paths start at
  // that folder until a probe tells more.
  return {create_provisional_source(db, scan_root), storage::Mount(scan_root)};
}

std::pair<std::string, std::string> StorageFeatures::storage_file_place(const std::string& path,
                                                                        const StorageLink& link) {
  std::string relative_path = storage::volume_relative(path, link.mount);
  // "DCIM/A/x.mov" gets the parent "DCIM/A", and a file directly at the volume's top gets "". The
  // storage_folder index uses this parent text.
  auto slash = relative_path.rfind('/');
  std::string parent = slash == std::string::npos ? "" : relative_path.substr(0, slash);
  return {std::move(relative_path), std::move(parent)};
}

// The current job is asked first, so files found by a scan stay on the source chosen for it even
// when the root is also linked to others. The lock is released before the database is touched.
std::string StorageFeatures::registration_source(db::Connection& db, const std::string& root) {
  {
    std::lock_guard guard(lock);
    auto job_root = job.find("root");
    auto job_source = job.find("source_id");
    // The job's fields may be absent, of another type or empty; each of these cases falls through
    // to the stored links.
    if (job_root != job.end() && job_root->is_string() && *job_root == root &&
        job_source != job.end() && job_source->is_string() &&
        !job_source->get<std::string>().empty())
      return job_source->get<std::string>();
  }
  auto linked = db.scalar("SELECT source_id FROM storage_roots WHERE root=? LIMIT 1", root);
  if (!linked.is_null()) return linked.text();
  return create_provisional_source(db, root);
}

// Starts from the stored aliases, drops those of unlinked roots, refreshes the rest and writes
// only a changed result. Stored text that is not an object, and values that are not strings, are
// discarded.
Json StorageFeatures::_remember_storage_roots(db::Connection& db, const db::Row& source) {
  std::string stored = source["root_aliases"].text();
  Json parsed = source["root_aliases"].parse_json(Json::object());
  std::map<std::string, std::string> aliases;
  if (parsed.is_object())
    for (const auto& [root, key] : parsed.items())
      if (key.is_string()) aliases[root] = key.get<std::string>();

  std::string identity = source["identity"].text();
  std::string mount_key = path_key(source["mount"].text());
  auto linked = db.query("SELECT root FROM storage_roots WHERE source_id=? ORDER BY rowid",
                         source["id"].text());
  // A root that is no longer linked to the source (moved by a rebase, removed) has no alias.
  for (auto it = aliases.begin(); it != aliases.end();) {
    bool still = std::any_of(linked.begin(), linked.end(),
                             [&](const db::Row& row) { return row["root"].text() == it->first; });
    it = still ? std::next(it) : aliases.erase(it);
  }
  // A root skipped because it lies off the mount keeps the alias it had. A drive-letter root is
  // also left alone when its present key is not a share: Z:\clips remembered as \\nas\media\clips
  // stays so if path_key now gives only a drive path. A provisional source skips the mount test.
  for (const auto& row : linked) {
    std::string root = row["root"].text();
    std::string key = path_key(root);
    // The root's text points somewhere this volume is not mounted now.
    if (!identity.empty() && !contains_path(mount_key, key)) continue;
    // A drive-letter root keeps the share it first resolved to, even after the letter is
    // remapped; share and host paths always take their current key.
    if (!aliases.count(root) || key.rfind("\\\\", 0) == 0 || !windows_path(root))
      aliases[root] = key;
  }

  Json map = Json::object();
  for (const auto& [root, key] : aliases) map[root] = key;  // std::map: keys sorted
  // The sorted keys give equal maps equal text, so comparing with the stored text is enough to
  // avoid a needless write.
  std::string text = dump_compact(map);
  if (text != stored)
    db.run("UPDATE storage_sources SET root_aliases=? WHERE id=?", text, source["id"].text());
  return map;
}

void StorageFeatures::require_scan_source() {
  // The values are copied out so that neither the lock nor the connection is held while a slow
  // drive is probed.
  std::string source_id, root;
  {
    std::lock_guard guard(lock);
    if (job.contains("source_id") && job["source_id"].is_string())
      source_id = job["source_id"].get<std::string>();
    if (job.contains("root") && job["root"].is_string()) root = job["root"].get<std::string>();
  }
  // A job without a source passes, as do a source row that is gone and a provisional source
  // further down, since there is no identity to compare with.
  if (source_id.empty()) return;
  std::string identity, tiebreak, name;
  {
    db::Connection db = connect();
    auto row = db.one("SELECT identity, tiebreak, name FROM storage_sources WHERE id=?", source_id);
    if (!row) return;
    identity = (*row)["identity"].text();
    tiebreak = (*row)["tiebreak"].text();
    name = (*row)["name"].text();
  }
  if (identity.empty()) return;
  storage_identity::StorageProbe probe;
  // Any OsError from the probe, whether the folder is gone or the drive did not answer, ends in
  // the same request to reconnect.
  try {
    probe = storage_identity::bounded_identify(root);
  } catch (const OsError&) {
    throw RuntimeFailure("Reconnect " + name + " before resuming this scan.");
  }
  if (!storage::same_volume(identity, tiebreak, probe))
    throw RuntimeFailure("A different drive is connected. Reconnect " + name +
                         " before resuming this scan.");
}

std::optional<StorageFeatures::SourceCheck> StorageFeatures::source_check(const std::string& clip_id) {
  db::Connection db = connect();
  auto row = db.one(
      "SELECT s.identity, s.tiebreak, s.name FROM storage_files f "
      "JOIN storage_sources s ON s.id=f.source_id WHERE f.clip_id=?",
      clip_id);
  // A clip without a registry row is treated like one on a provisional source: there is nothing to
  // check.
  if (!row || (*row)["identity"].text().empty()) return std::nullopt;
  return SourceCheck{(*row)["identity"].text(), (*row)["tiebreak"].text(), (*row)["name"].text()};
}

void StorageFeatures::SourceCheck::require(const storage_identity::StorageProbe& probe) const {
  if (!storage::same_volume(identity, tiebreak, probe))
    throw OsError(OsError::Kind::Other,
                  "Archive source is offline. Connect " + name + " before opening its originals.");
}

storage_identity::StorageProbe StorageFeatures::SourceCheck::probe(const std::string& folder) const {
  try {
    // This probe has no time limit of its own, so callers run it inside bounded_call.
    return storage_identity::identify(folder);
  } catch (const OsError& e) {
    // The system's answer for a folder that is gone is its bare path; say what it means.
    if (e.kind != OsError::Kind::NotFound) throw;
    throw OsError(OsError::Kind::NotFound,
                  "Archive source is offline. Connect " + name + " before opening its originals.");
  }
}

void StorageFeatures::require_storage_identity(const std::string& clip_id,
                                               const std::string& folder) {
  auto check = source_check(clip_id);
  if (!check) return;
  // The lambda owns copies of the check and the folder, so it does not depend on this call's
  // locals if it outlasts the limit. The comparison that follows works on the returned probe and
  // does not touch the drive.
  auto probe = storage_identity::bounded_call<storage_identity::StorageProbe>(
      folder, [check, folder] { return check->probe(folder); });
  check->require(probe);
}

StorageFeatures::FileLook StorageFeatures::look_at_file(const std::string& clip_id,
                                                        const std::string& path) {
  auto check = source_check(clip_id);
  // The source check and the stat share one bounded call, so a single time limit covers both.
  return storage_identity::bounded_call<FileLook>(path, [check, path] {
    FileLook look;
    if (check) {
      try {
        check->require(check->probe(std::filesystem::path(path).parent_path().string()));
      } catch (const OsError& e) {
        // An OsError raised inside the check becomes text in the result, so the caller can tell a
        // wrong or absent drive from a missing file.
        look.off_source = e.what();
        return look;
      }
    }
    struct stat st {};
    // A missing file, a failed stat and a folder all return with regular false, an empty key and
    // an empty off_source. stat follows symbolic links, so a link to a regular file passes.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return look;
    look.regular = true;
    // The time is given in nanoseconds: 2 s and 5 ns make 2000000005. The cast comes before the
    // multiplication so that it is done in 64 bits.
    look.source_key = media::source_key(
        path, {static_cast<std::uintmax_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    return look;
  });
}

Json StorageFeatures::decorate_storage(Json clips) {
  if (!clips.is_array() || clips.empty()) return clips;
  // The ids travel as one JSON array that json_each expands, so the length of the list does not
  // run into SQLite's limit on bound parameters.
  Json ids = Json::array();
  for (const auto& clip : clips)
    if (clip.is_object() && clip.contains("id")) ids.push_back(clip["id"]);
  std::string id_list = dump_compact(ids);

  // The order must match the SELECT below, because values are paired with these names by index.
  static constexpr const char* COLUMNS[] = {"clip_id", "source_id", "relative_path", "name", "status", "last_seen"};
  std::unordered_map<std::string, Json> records;
  std::unordered_set<std::string> offline;
  Json links = Json::object();
  {
    db::Connection db = connect();
    auto rows = db.prepare(
        "SELECT f.clip_id, f.source_id, f.relative_path, s.name, s.status, s.last_seen "
        "FROM json_each(?) j JOIN storage_files f ON f.clip_id=j.value "
        "JOIN storage_sources s ON s.id=f.source_id");
    rows.bind(1, id_list);
    while (rows.step()) {
      Json record = Json::object();
      for (int i = 0; i < 6; ++i) record[COLUMNS[i]] = rows.value(i).json();
      records.insert_or_assign(rows.text(0), std::move(record));
    }
    auto previews = db.prepare("SELECT o.clip_id FROM json_each(?) j JOIN offline_previews o ON o.clip_id=j.value");
    previews.bind(1, id_list);
    while (previews.step()) offline.insert(previews.text(0));
  }
  for (auto& clip : clips) {
    if (!clip.is_object()) continue;
    const Json& id_value = validation::member(clip, "id");
    // An id that is not a string becomes empty text, which normally finds no record, so the clip
    // gets a null storage.
    std::string id = id_value.is_string() ? id_value.get<std::string>() : std::string();
    auto found = records.find(id);
    clip["storage"] = found == records.end() ? Json(nullptr) : found->second;
    clip["offline_preview"] = offline.count(id) > 0;
  }
  // Moves the records out, so it must follow the loop, which copies them because the same id may
  // occur twice in the list.
  for (auto& [id, record] : records) links[id] = std::move(record);
  return apply_folder_luts(std::move(clips), links);
}

// The clip's own row is returned even without a current verification, and a registered clip joins
// it only when hash and size agree and both verifications match the present source key. After a
// file changes, its sha256 is null although verified_at still shows the old time.
Json StorageFeatures::file_locations(const std::string& clip_id) {
  db::Connection db = connect();
  // Tells an unknown clip, which is an error, from a known clip without a registry row, which
  // gives an empty list.
  if (db.scalar("SELECT 1 FROM clips WHERE id=?", clip_id).is_null())
    throw NotFound("Clip not found");
  // A verification links copies only while it is current: taken of the file as it is now.
  auto rows = db.query(
      "WITH mine AS ("
      "  SELECT v.sha256, v.size FROM storage_verified v JOIN clips c ON c.id=v.clip_id "
      "  WHERE v.clip_id=?1 AND v.source_key=c.source_key), "
      "copies AS ("
      "  SELECT v.clip_id FROM storage_verified v JOIN mine m "
      "    ON v.sha256=m.sha256 AND v.size=m.size "
      "  JOIN clips c ON c.id=v.clip_id WHERE v.source_key=c.source_key) "
      "SELECT c.id, c.path, c.size, s.name, s.status, s.last_seen, v.verified_at, "
      "  CASE WHEN v.source_key=c.source_key THEN v.sha256 END AS sha256 "
      "FROM clips c JOIN storage_files f ON f.clip_id=c.id "
      "JOIN storage_sources s ON s.id=f.source_id "
      "LEFT JOIN storage_verified v ON v.clip_id=c.id "
      "WHERE c.id=?1 OR c.id IN (SELECT clip_id FROM copies)",
      clip_id);
  Json out = Json::array();
  for (const auto& row : rows) {
    Json record = Json::object();
    for (const char* column :
         {"id", "path", "size", "name", "status", "last_seen", "verified_at", "sha256"})
      record[column] = row[column].json();
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace reelwright
