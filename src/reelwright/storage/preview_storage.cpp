/*
 * Keeps preview files in one or more root folders: the workspace cache folder and any locations
 * added to the preview_stores table. init_preview_storage has to run first, as the other methods
 * query its table and the library id it creates. preview_roots turns the rows into one ordered
 * list, workspace first, which lookup, listing, writing and statistics all start from. A new
 * location gets a marker file holding the library id, and follow_preview_stores later relies on
 * that marker to recognise the location when its volume is mounted elsewhere. Both drop the cached
 * statistics under cache_lock once the rows are written.
 */
#include "reelwright/storage/preview_storage.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "reelwright/base/clock.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/storage/storage.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright {

namespace fs = std::filesystem;
using namespace preview_storage;

namespace preview_storage {

// The pattern is compiled once, on first use. The full match refuses a valid name with anything
// before or after it.
bool is_preview_name(std::string_view name) {
  static const text::Regex pattern(PREVIEW_NAME);
  return pattern.full_match(name);
}

// For comparing roots and keying figures only; the path itself keeps its own spelling for file
// access.
std::string root_key(const fs::path& root) { return media::normcase(root.string()); }

}  // namespace preview_storage

namespace {

// An empty identity means the volume could not be identified, and follow_preview_stores leaves
// such rows alone. The unique path keeps two rows from naming one folder.
constexpr const char* PREVIEW_STORES_SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS preview_stores (
  id TEXT PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  created REAL NOT NULL,
  identity TEXT NOT NULL DEFAULT '',
  tiebreak TEXT NOT NULL DEFAULT '',
  volume_path TEXT NOT NULL DEFAULT ''
)
)sql";

// The drive or share a location lies on, so that it can be found again when the volume is
// mounted elsewhere: its identity, tie-break and the location's path within the volume.
constexpr const char* PREVIEW_STORE_VOLUME_COLUMNS[][2] = {
    {"identity", "ALTER TABLE preview_stores ADD COLUMN identity TEXT NOT NULL DEFAULT ''"},
    {"tiebreak", "ALTER TABLE preview_stores ADD COLUMN tiebreak TEXT NOT NULL DEFAULT ''"},
    {"volume_path", "ALTER TABLE preview_stores ADD COLUMN volume_path TEXT NOT NULL DEFAULT ''"},
};

constexpr const char* CHOOSE_FOLDER = "Choose a folder for preview storage";
constexpr const char* CHOOSE_EXISTING = "Choose an existing folder or drive";
// Shown for any file-system error while a location is being set up, whatever its cause.
constexpr const char* CANNOT_USE = "ReelWright cannot use this preview location";

// Two digits per byte, high half first: 0x4f becomes "4f".
std::string hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += HEX[bytes[i] >> 4];
    out += HEX[bytes[i] & 15];
  }
  return out;
}

// A random UUID written as 32 hex digits without hyphens. The masks set the version to 4 and the
// variant bits to binary 10: 0xff in byte 6 becomes 0x4f, and 0xff in byte 8 becomes 0xbf.
std::string random_uuid4() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No secure random source");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  return hex(bytes, sizeof bytes);
}

// The name-based UUID (version 5, SHA-1) of `name` in the URL namespace.
std::string uuid5_url(const std::string& name) {
  // The namespace in network byte order, hashed ahead of the name as version 5 requires. Changing
  // a byte would change the id of every location.
  static constexpr unsigned char URL_NAMESPACE[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                                      0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, URL_NAMESPACE, sizeof URL_NAMESPACE);
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest, &size);
  EVP_MD_CTX_free(ctx);
  // Only the first 16 of SHA-1's 20 bytes are used. Byte 6 carries version 5 and byte 8 the
  // variant, so the same name gives the same id each time.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  return hex(digest, 16);
}

// Guards names that become path components: "ab12" passes, while "AB12", "../x" and an empty name
// fail.
bool lower_hex(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The path with links and dot components resolved, as far as it exists.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  // When links cannot be resolved, the dot components are at least removed from the text.
  return ec ? path.lexically_normal() : out;
}

// True only for something below the root, not for the root itself. The added slash makes the match
// end at a component: "/a/b" contains "/a/b/x" but not "/a/bc/x".
bool inside(const fs::path& root, const fs::path& file) {
  std::string r = root.string();
  std::string f = file.string();
  if (!r.empty() && r.back() != '/') r += '/';
  return f.size() > r.size() && f.compare(0, r.size(), r) == 0;
}

// Writes `content` under a temporary name in the file's folder, then renames it into place.
void write_by_rename(const fs::path& file, const std::string& content) {
  // The same folder keeps the rename on one file system, so a reader sees either no file or the
  // complete one. The new id keeps two writers from sharing a temporary file.
  fs::path temporary = file.parent_path() / (file.filename().string() + ".tmp-" + validation::new_id());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    out.flush();
    // Checked after the flush, as a full disk may only show then. The partial file is removed
    // before the error is raised.
    if (!out) {
      std::error_code ec;
      fs::remove(temporary, ec);
      throw fs::filesystem_error("write failed", temporary, std::make_error_code(std::errc::io_error));
    }
  }
  // The stream was closed at the end of the block above, so everything is written by the time the
  // file gets its final name.
  fs::rename(temporary, file);
}

// A look at a path under a preview root: directly on local disks, through the bounded probe
// where the root may be on a network share (this runs on request threads); nothing when the
// share does not answer in time.
template <class T>
std::optional<T> look_under(const fs::path& root, const fs::path& where, std::function<T()> look) {
  // Callers let `look` capture copies, not references, so it does not depend on their local
  // variables if it is still running when the wait ends.
  if (storage_identity::slots_for(root) == storage_identity::Slots::Local) return look();
  try {
    return storage_identity::bounded_call<T>(where, std::move(look));
  } catch (const OsError&) {
    return std::nullopt;
  }
}

// The marker's content (UTF-8, a leading byte-order mark allowed); null or discarded when it
// cannot be read or parsed.
Json read_marker(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string content = buffer.str();
  if (content.rfind("\xEF\xBB\xBF", 0) == 0) content.erase(0, 3);
  // Parsing does not throw here. Callers test is_object(), which is false both for null and for
  // discarded content.
  return in ? Json::parse(content, nullptr, false) : Json();
}

struct StoreRow {
  std::string id;
  fs::path path;
  std::string name;
};

// Newest first, with the id breaking ties. This order carries through to the search for previews
// and to the choice of a write location.
std::vector<StoreRow> store_rows(db::Connection& db) {
  std::vector<StoreRow> rows;
  for (const auto& r : db.query("SELECT id, path, name FROM preview_stores ORDER BY created DESC, id"))
    rows.push_back({r[0].text(), fs::path(r[1].text()), r[2].text()});
  return rows;
}

}  // namespace

// Resolved, so that its key can be compared with those of added locations, which are resolved
// before they are stored.
fs::path PreviewStorageFeatures::workspace_preview_root() const { return resolved(data / "cache"); }

// Can be repeated on each start: the folder, table, columns and library id are created only where
// they do not exist. The settings table has to exist already.
void PreviewStorageFeatures::init_preview_storage(db::Connection& db) {
  fs::create_directories(data / "cache");
  db.exec_raw(PREVIEW_STORES_SCHEMA);
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so columns it lacks are added
  // one by one.
  auto columns = db.column_names("preview_stores");
  for (const auto& [name, sql] : PREVIEW_STORE_VOLUME_COLUMNS)
    if (std::find(columns.begin(), columns.end(), name) == columns.end()) db.run(sql);
  // Created once and then kept. The markers in added locations hold this id, so a new one would
  // make them look like another library's.
  if (!db.one("SELECT 1 FROM settings WHERE key='library_id'"))
    db.run("INSERT INTO settings(key, value) VALUES('library_id', ?)", random_uuid4());
}

std::string PreviewStorageFeatures::_library_id() {
  return connect().scalar("SELECT value FROM settings WHERE key='library_id'").text();
}

// The workspace is always at index 0, which _preview_write_root and preview_store_stats rely on.
// Rows whose key repeats an earlier one are dropped, so that no folder is walked and counted
// twice.
std::vector<fs::path> PreviewStorageFeatures::preview_roots() {
  std::vector<fs::path> roots = {workspace_preview_root()};
  std::vector<std::string> keys = {root_key(roots.front())};
  auto db = connect();
  for (const auto& row : store_rows(db)) {
    std::string key = root_key(row.path);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    roots.push_back(row.path);
  }
  return roots;
}

// Returns pairs of root and file, for one fingerprint or for all. The root is spelled as in
// preview_roots, so its root_key matches the one used for the statistics.
std::vector<std::pair<fs::path, fs::path>> PreviewStorageFeatures::iter_preview_files(
    const std::optional<std::string>& fingerprint) {
  std::vector<std::pair<fs::path, fs::path>> found;
  for (const fs::path& root : preview_roots()) {
    std::error_code ec;
    // Fails for a root whose drive is not connected; that root is skipped and the others are still
    // listed.
    fs::path real_root = fs::canonical(root, ec);
    if (ec) continue;
    std::vector<fs::path> folders;
    if (fingerprint) {
      // Joined without a check here, so the caller must pass a plain folder name;
      // remove_source_previews tests for hex digits first.
      folders.push_back(root / *fingerprint);
    } else {
      fs::directory_iterator it(root, ec), end;
      if (ec) continue;
      for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code kind_ec;
        if (it->is_directory(kind_ec)) folders.push_back(it->path());
      }
      // A listing that broke off drops this root altogether instead of walking only some of its
      // folders.
      if (ec) continue;
    }
    for (const fs::path& folder : folders) {
      std::error_code list_ec;
      fs::directory_iterator it(folder, list_ec), end;
      if (list_ec) continue;
      for (; it != end; it.increment(list_ec)) {
        if (list_ec) break;
        std::string name = it->path().filename().string();
        // The name is checked before anything touches the file system again.
        if (name.rfind("preview", 0) != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".mp4") != 0)
          continue;
        if (!is_preview_name(name)) continue;
        std::error_code file_ec;
        // Links are left out, so one file is not counted under two names.
        if (it->is_symlink(file_ec) || file_ec) continue;
        fs::path real = fs::canonical(it->path(), file_ec);
        // Catches a folder that is itself a link leading out of the root: its files are not links,
        // but their real path lies elsewhere.
        if (file_ec || !inside(real_root, real)) continue;
        found.emplace_back(root, it->path());
      }
    }
  }
  return found;
}

// Finds an existing preview in any root, or says where it belongs. Without `create` a missing
// preview yields its workspace path, which need not exist; with it, a root with enough room is
// chosen. No file or fingerprint folder is made here.
fs::path PreviewStorageFeatures::preview_file(const Json& clip, const std::string& name, bool create) {
  // Both parts come from outside and are joined into a path, so the fingerprint must be lower-case
  // hex and the name a valid preview name.
  const Json& fingerprint = validation::member(clip, "fingerprint");
  if (!fingerprint.is_string() || !lower_hex(fingerprint.get_ref<const std::string&>()) ||
      !is_preview_name(name))
    throw InvalidValue(INVALID_PREVIEW_PATH);
  const std::string& folder = fingerprint.get_ref<const std::string&>();
  for (const fs::path& root : preview_roots()) {
    fs::path candidate = root / folder / name;
    auto found = look_under<bool>(root, candidate, [candidate] {
      std::error_code ec;
      return fs::is_regular_file(candidate, ec) && !ec;
    });
    // A share that does not answer counts as not having the file, and the search goes on with the
    // next root.
    if (found.value_or(false)) return candidate;
  }
  if (!create) return workspace_preview_root() / folder / name;
  return _preview_write_root() / folder / name;
}

// Picks the first usable root: the active one, then the other added ones from newest to oldest,
// then the workspace. With B active and C newer than A, the order is B, C, A, workspace.
fs::path PreviewStorageFeatures::_preview_write_root() {
  std::vector<fs::path> roots = preview_roots();
  std::string active = connect().scalar("SELECT value FROM settings WHERE key='preview_store_active'").text();
  std::optional<fs::path> active_root;
  if (!active.empty()) {
    auto row = connect().one("SELECT path FROM preview_stores WHERE id=?", active);
    // The setting may name a row that no longer exists; the choice then starts with the newest
    // location.
    if (row) active_root = fs::path((*row)[0].text());
  }
  std::vector<fs::path> candidates;
  if (active_root) candidates.push_back(*active_root);
  // Starts at 1 to pass over the workspace, which is appended last as the fallback.
  for (std::size_t i = 1; i < roots.size(); ++i)
    if (!active_root || root_key(roots[i]) != root_key(*active_root)) candidates.push_back(roots[i]);
  candidates.push_back(roots.front());

  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    bool workspace = candidate == roots.front();
    // An added location is never re-created: when its folder is gone its drive is not
    // connected, and making the folder again would put previews on whatever disk holds
    // the empty mount point.
    if (workspace) {
      fs::create_directories(candidate, ec);
      if (ec) continue;
    } else if (!fs::is_directory(candidate, ec) || ec) {
      continue;
    }
    auto space = preview_space(candidate);
    // A root whose space cannot be measured is passed over just like one that is too full.
    if (space && space->free >= MIN_FREE_BYTES) return candidate;
  }
  throw RuntimeFailure(NO_PREVIEW_ROOM);
}

// Checks the chosen folder, claims it with a marker, then stores it as the active location. The
// file work comes before the database, so a folder that cannot be used leaves no row behind.
Json PreviewStorageFeatures::add_preview_store(const Json& selected) {
  if (!selected.is_string()) throw InvalidValue(CHOOSE_FOLDER);
  const std::string& chosen_text = selected.get_ref<const std::string&>();
  // A NUL character would end the path early in system calls, which would then act on a different
  // folder than the one checked.
  if (chosen_text.empty() || chosen_text.find('\0') != std::string::npos ||
      validation::length(chosen_text) > 32767)
    throw InvalidValue(CHOOSE_FOLDER);
  fs::path chosen(chosen_text);
  std::error_code ec;
  if (!chosen.is_absolute() || !fs::is_directory(chosen, ec) || ec) throw InvalidValue(CHOOSE_EXISTING);

  fs::path normal = chosen.lexically_normal();
  std::string last = normal.filename().string();
  if (last.empty()) last = normal.parent_path().filename().string();  // "/a/b/" ends in "b"
  // Choosing the preview folder itself does not nest a second one inside it; any other folder gets
  // a subfolder. The comparison ignores case.
  fs::path location = text::casefold(last) == text::casefold(FOLDER_NAME) ? chosen : chosen / FOLDER_NAME;
  location = resolved(location);
  if (root_key(location) == root_key(workspace_preview_root()))
    throw InvalidValue("This is already the workspace preview location");

  std::string library = _library_id();
  try {
    fs::create_directories(location);
    fs::path marker = location / MARKER;
    // An existing marker allows adding a location again, provided that it holds this library's id.
    if (fs::exists(marker)) {
      Json parsed = read_marker(marker);
      if (!parsed.is_object())
        throw InvalidValue("This is not a valid ReelWright preview location");
      const Json& owner = validation::member(parsed, "library_id");
      if (!owner.is_string() || owner.get_ref<const std::string&>() != library)
        throw InvalidValue("This preview folder belongs to another ReelWright library");
    } else {
      // Without a marker only an empty folder is accepted, so previews are not mixed with files
      // that were there before.
      if (fs::directory_iterator(location) != fs::directory_iterator())
        throw InvalidValue("The ReelWright Previews folder already exists and is not empty");
      write_by_rename(marker, dump_compact(Json{{"library_id", library}}) + "\n");
    }
    // Actually writes a file, since a folder can exist and be listed on a read-only drive. The new
    // id avoids touching an existing file.
    fs::path probe = location / (".write-test-" + validation::new_id());
    {
      std::ofstream out(probe, std::ios::binary | std::ios::trunc);
      out << "ok";
      out.flush();
      if (!out) throw fs::filesystem_error("write test", probe, std::make_error_code(std::errc::io_error));
    }
    fs::remove(probe);
  } catch (const fs::filesystem_error&) {
    throw OsError(CANNOT_USE);
  } catch (const std::ios_base::failure&) {
    throw OsError(CANNOT_USE);
  }

  std::string key = root_key(location);
  // Derived from the library and the location, so adding the same folder again gives the same id,
  // while another library gets a different one.
  std::string id = uuid5_url(library + "|" + key);
  std::string name = last.empty() ? "Additional storage" : last;
  std::string identity, tiebreak, volume_path;
  // The path within the volume is stored beside the identity, because the mount point may be
  // different next time. Failing to identify the volume does not stop the location from being
  // added.
  try {
    auto probe = storage_identity::bounded_identify(location);
    if (!probe.identity.empty()) {
      volume_path = storage::volume_relative(location.string(), {probe.mount, probe.mount_root});
      identity = probe.identity;
      tiebreak = probe.tiebreak;
    }
  } catch (const std::exception&) {
    // Not followed when its drive moves; found wherever it is still mounted.
  }
  {
    auto db = connect();
    // Reading the old row, replacing it and making it active form one write transaction.
    db.begin_immediate();
    auto existing = db.one("SELECT created FROM preview_stores WHERE id=? OR path=?", id, location.string());
    // A location added again keeps its first creation time, and with it its place among the other
    // locations.
    double created = existing ? (*existing)[0].real() : now_seconds();
    // Matches on id or path, since a row with either would collide with the insert.
    db.run("DELETE FROM preview_stores WHERE id=? OR path=?", id, location.string());
    db.run("INSERT INTO preview_stores(id, path, name, created, identity, tiebreak, volume_path) "
           "VALUES(?, ?, ?, ?, ?, ?, ?)",
           id, location.string(), name, created, identity, tiebreak, volume_path);
    db.run("INSERT INTO settings(key, value) VALUES('preview_store_active', ?) "
           "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
           id);
  }
  {
    std::lock_guard guard(cache_lock);
    _forget_cache_snapshot();
  }
  Json answer = Json::object();
  answer["id"] = id;
  answer["path"] = location.string();
  answer["name"] = name;
  return answer;
}

// Finds added locations whose volume is now mounted elsewhere and updates their path. A location
// moves only when the volume's identity matches, its marker holds this library's id and exactly
// one such place is found.
void PreviewStorageFeatures::follow_preview_stores(const storage_identity::Prober& identify,
                                                   const std::function<std::vector<std::string>()>& mounts,
                                                   const std::function<std::vector<std::string>()>& shares) {
  std::vector<db::Row> stores;
  {
    // The rows are copied and the connection is released before the probes, which may take a
    // while.
    auto db = connect();
    stores = db.query("SELECT id, path, identity, tiebreak, volume_path FROM preview_stores WHERE identity<>''");
  }
  if (stores.empty()) return;
  std::string library = _library_id();
  // The location is this library's when its marker says so; read through the bounded probe.
  auto ours = [&](const std::string& folder) {
    // A marker that cannot be read in time counts as not ours, so the stored path stays.
    try {
      return storage_identity::bounded_call<bool>(folder, [folder, library] {
        Json parsed = read_marker(fs::path(folder) / MARKER);
        if (!parsed.is_object()) return false;
        const Json& owner = validation::member(parsed, "library_id");
        return owner.is_string() && owner.get_ref<const std::string&>() == library;
      });
    } catch (const OsError&) {
      return false;
    }
  };
  for (const auto& store : stores) {
    std::string identity = store["identity"].text(), tiebreak = store["tiebreak"].text();
    std::string path = store["path"].text();
    try {
      if (storage::same_volume(identity, tiebreak, identify(path))) continue;  // where it was
    } catch (const storage_identity::ProbesBusy&) {
      // Busy probes say nothing about the volume, so the row stays. Any other OsError means the
      // old path did not answer, and the search below goes on.
      continue;  // nothing learned
    } catch (const OsError&) {
    }
    std::vector<std::string> found;
    // Identities that begin with "vol:" are looked for among the local mounts, all others among
    // the shares.
    bool share = identity.rfind("vol:", 0) != 0;
    for (const auto& mount : share ? shares() : mounts()) {
      try {
        auto probe = identify(mount);
        if (!storage::same_volume(identity, tiebreak, probe)) continue;
        // Joins the stored path within the volume to the present mount point; no result means it
        // cannot be reached through this mount.
        auto moved = storage::path_on_mount(store["volume_path"].text(), {probe.mount, probe.mount_root});
        if (moved && ours(*moved)) found.push_back(*moved);
      } catch (const OsError&) {
      }
    }
    // One place only: a volume seen twice is not guessed at.
    if (found.size() != 1 || found.front() == path) continue;
    auto db = connect();
    // The path is unique, so if another row already holds the new one, this update is skipped
    // without an error.
    db.run("UPDATE OR IGNORE preview_stores SET path=? WHERE id=?", found.front(), store["id"].text());
  }
  // The lock is taken only now, so slow probes do not hold up cache_stats.
  std::lock_guard guard(cache_lock);
  _forget_cache_snapshot();
}

// One record per root, with its usage, space and state. cache_stats reaches this with cache_lock
// held, so the lock must not be taken here.
Json PreviewStorageFeatures::preview_store_stats(const Json& usage) {
  std::vector<fs::path> roots = preview_roots();
  std::vector<StoreRow> rows;
  std::string active;
  {
    auto db = connect();
    rows = store_rows(db);
    active = db.scalar("SELECT value FROM settings WHERE key='preview_store_active'").text();
  }
  Json active_record;
  std::vector<Json> added;
  Json workspace_record;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    std::string key = root_key(roots[i]);
    // Stays null for the workspace, which has no row and gets a fixed id and name.
    const StoreRow* row = nullptr;
    for (const auto& r : rows)
      if (i > 0 && root_key(r.path) == key) row = &r;
    const Json& used = validation::member(usage, key);
    // Measured through look_under, so an unresponsive share gives no space figures instead of
    // blocking the request.
    auto space = look_under<std::optional<platform::FileSystemSpace>>(
                     roots[i], roots[i], [measure = preview_space, root = roots[i]] { return measure(root); })
                     .value_or(std::nullopt);
    Json record = Json::object();
    record["id"] = row ? row->id : "workspace";
    record["name"] = row ? row->name : "Catalogue drive";
    record["path"] = roots[i].string();
    // A root without previews has no entry in the usage figures and is reported as zero.
    record["bytes"] = used.is_object() && used.contains("bytes") ? used["bytes"] : Json(0);
    record["count"] = used.is_object() && used.contains("count") ? used["count"] : Json(0);
    record["total"] = space ? Json(space->total) : Json();
    record["free"] = space ? Json(space->free) : Json();
    record["connected"] = space.has_value();
    record["active"] = false;
    // Sorts the records into three groups, so that the list below has the order in which
    // _preview_write_root tries the roots.
    if (!row)
      workspace_record = std::move(record);
    else if (row->id == active && active_record.is_null())
      active_record = std::move(record);
    else
      added.push_back(std::move(record));
  }
  Json records = Json::array();
  if (!active_record.is_null()) records.push_back(std::move(active_record));
  for (auto& r : added) records.push_back(std::move(r));
  records.push_back(std::move(workspace_record));
  // Marks the first connected root with enough room, which need not be the one the user chose:
  // when that drive is unplugged, the next usable one is marked. If none has room, no record is
  // active.
  for (auto& r : records) {
    // The connection is tested first because `free` is null for an unconnected root, and reading
    // null as a number would throw.
    if (r["connected"].get<bool>() && r["free"].get<std::int64_t>() >= MIN_FREE_BYTES) {
      r["active"] = true;
      break;
    }
  }
  return records;
}

}  // namespace reelwright
