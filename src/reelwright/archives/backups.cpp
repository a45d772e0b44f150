// Library backups and their restore. Both stream files in 1 MiB chunks and hash while they
// copy. A backup is written under a ".partial" name and renamed when complete and checked;
// a restore is staged in a ".reelwright-restore-" folder beside the target and renamed into
// place without replacing anything.
#include "reelwright/archives/archive.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "reelwright/base/clock.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/store/db.hpp"

namespace reelwright {

namespace fs = std::filesystem;

namespace backups {

namespace {

// Several checks share each of these texts, so a message alone does not tell which check failed:
// MANIFEST_MESSAGE, for one, covers an unreadable entry record, a repeated name and a missing,
// damaged or oversized manifest.
constexpr const char* LIMIT_MESSAGE = "Backup exceeds the 100 GB restore limit";
constexpr const char* MANIFEST_MESSAGE = "Invalid backup manifest";
constexpr const char* INCOMPLETE_MESSAGE = "Unsupported or incomplete library backup";
constexpr const char* PATH_MESSAGE = "Unexpected path in library backup";
constexpr const char* DATABASE_MESSAGE = "Invalid or unsupported catalogue database";
constexpr const char* INSIDE_MESSAGE = "Backup content must stay inside the library";
constexpr const char* EXISTS_MESSAGE =
    "Choose a new workspace folder that does not exist; existing libraries are never overwritten";

// Accepts lower-case hex only, the form hex() writes, and refuses empty text. Callers put the
// checked text into paths, so a "/" or a ".." can never pass as an identity.
bool hex_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Both bounds are inclusive, and npos as `max` means no upper limit. With `min` 1 an empty number
// is refused, so "frame-.jpg" is not a still.
bool digits(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ends_with(std::string_view text, std::string_view tail) {
  // The size test must come first: for a text shorter than the tail the subtraction would wrap and
  // substr would throw.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// "frame-N", "frameN", "overview-N" or "moment-N" and ".jpg".
bool is_still_name(std::string_view name) {
  if (!ends_with(name, ".jpg")) return false;
  name.remove_suffix(4);
  // The first matching head decides, so "frame-" has to stand before "frame". For "frame-12" the
  // other order would test "-12" as digits and refuse it, while "frame12" passes the first three
  // heads by and matches the last.
  for (std::string_view head : {"frame-", "overview-", "moment-", "frame"})
    if (name.substr(0, head.size()) == head) return digits(name.substr(head.size()), 1, std::string_view::npos);
  return false;
}

std::string hex(const unsigned char* bytes, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first, then low half, two characters a byte: 0xAF gives "af".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void add(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  // Ends the digest, so one object serves one hash. Writer::open_item assigns a new Sha256 before
  // it reads a file again.
  std::string finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
    return hex(out.data(), n);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Owns one descriptor. Copying is deleted because two owners would close the same number twice,
// and a failed open (-1) may be stored and tested afterwards, since the destructor skips it.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Removes a file or folder when the scope ends, whatever happened.
struct Removal {
  fs::path path;
  ~Removal() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

fs::path make_temp_folder(const fs::path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the six X characters inside `pattern` itself, so after the call the string
  // holds the real folder name, which is what gets returned.
  if (!::mkdtemp(pattern.data()))
    throw OsError("Could not create a temporary folder in " + parent.string() + ": " + std::strerror(errno));
  return pattern;
}

void write_all(int fd, const char* data, std::size_t n, const fs::path& file) {
  while (n > 0) {
    ssize_t done = ::write(fd, data, n);
    // A signal may interrupt a write before any byte is taken, which is simply tried again. A
    // short write is no error either: the pointer and the count move on and the loop writes the
    // rest.
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) throw OsError("Could not write " + file.string() + ": " + std::strerror(errno));
    data += done;
    n -= static_cast<std::size_t>(done);
  }
}

struct Zip {
  zip_t* z = nullptr;
  Zip(const fs::path& path, int flags) {
    int code = 0;
    z = zip_open(path.c_str(), flags, &code);
    if (!z) {
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      std::string message = "The backup could not be opened: " + std::string(zip_error_strerror(&error));
      zip_error_fini(&error);
      throw OsError(message);
    }
  }
  Zip(const Zip&) = delete;
  Zip& operator=(const Zip&) = delete;
  ~Zip() {
    // Reached with `z` still set after reading or after a failed write. Discarding drops pending
    // changes without writing an archive. It also frees the sources, which calls back into their
    // contexts, so those must still exist here.
    if (z) zip_discard(z);
  }
};

// `ok` turns true only when the entry was read to its end, so a default object also stands for an
// entry that is missing. Callers must still compare `bytes` and `sha256` with the record.
struct Streamed {
  bool ok = false;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Reads one entry in chunks, hashing it and writing it to `out` when given. Reads at most
// `limit` + 1 bytes, so an entry larger than its record says is caught without reading it
// all; a damaged entry (bad deflate data or CRC) answers ok false.
Streamed stream_entry(zip_t* z, zip_uint64_t index, std::uint64_t limit, int out, const fs::path& out_path) {
  Streamed result;
  zip_file_t* file = zip_fopen_index(z, index, 0);
  if (!file) return result;
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> guard(file, &zip_fclose);
  std::vector<char> buffer(CHUNK);
  Sha256 sha;
  while (true) {
    zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) return result;
    if (n == 0) break;
    result.bytes += static_cast<std::uint64_t>(n);
    // Tested before the chunk is hashed or written, so the output file never grows past `limit`,
    // even when the entry unpacks to far more.
    if (result.bytes > limit) return result;
    sha.add(buffer.data(), static_cast<std::size_t>(n));
    if (out >= 0) write_all(out, buffer.data(), static_cast<std::size_t>(n), out_path);
  }
  result.sha256 = sha.finish();
  result.ok = true;
  return result;
}

// Whether `real` (resolved) lies inside one of the resolved `roots`.
bool inside_any(const fs::path& real, const std::vector<fs::path>& roots) {
  std::string text = real.string();
  for (const fs::path& root : roots) {
    std::string base = root.string();
    // The added slash makes the prefix end at a folder boundary. Without it "/lib/database/x"
    // would count as lying inside "/lib/data".
    if (!base.empty() && base.back() != '/') base += '/';
    if (text.rfind(base, 0) == 0) return true;
  }
  return false;
}

// One file to store: where it lies on disk and its name in the archive. `snapshot` marks the
// catalogue copy that create_backup makes itself, for which open_item leaves out the check against
// the library roots.
struct Item {
  fs::path file;
  std::string entry;
  bool snapshot = false;
};

// Writes the archive. libzip pulls every entry's bytes through a source callback when the
// archive is closed, in order, so each file is opened, checked, read and hashed exactly once,
// and the manifest (the last entry) is made after every other entry has been read.
class Writer {
 public:
  // The items and the progress callback are kept by reference, so both must outlive the Writer.
  // The roots are taken over and must already be resolved, because open_item compares them with
  // canonical paths.
  Writer(const std::vector<Item>& items, std::vector<fs::path> roots, bool previews, const Progress& progress)
      : items_(items), roots_(std::move(roots)), previews_(previews), progress_(progress) {}

  void write(const fs::path& partial) {
    Zip zip(partial, ZIP_CREATE | ZIP_TRUNCATE);
    sources_.reserve(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) {
      // libzip keeps the raw pointer to each Source until the archive is closed or discarded.
      // Separate allocations keep these addresses fixed, and as members of the Writer they outlive
      // the local Zip, whose destructor may still trigger their FREE command.
      sources_.push_back(std::make_unique<Source>(Source{this, i}));
      add(zip.z, items_[i].entry, &Writer::file_callback, sources_.back().get());
    }
    add(zip.z, "manifest.json", &Writer::manifest_callback, this);
    // The file callbacks run inside this call; until now entries were only registered. When one of
    // them failed, `failure_` holds its message, which can name the file, while libzip's own text
    // knows only a general error.
    if (zip_close(zip.z) != 0) {
      std::string message = failure_.empty() ? "The backup could not be written: " + std::string(zip_strerror(zip.z))
                                              : failure_;
      throw OsError(message);
    }
    // A successful zip_close has already freed the handle, so it must not be discarded as well.
    // After a failed close the handle stays valid and is left to the destructor.
    zip.z = nullptr;
  }

  // Entry name to hash and size. Each record is added when its source is closed, so the object is
  // complete only once write has returned.
  const Json& files() const { return files_; }

 private:
  struct Source {
    Writer* writer;
    std::size_t index;
    int fd = -1;
    Sha256 sha{};
    std::uint64_t bytes = 0;
    std::vector<char> buffer{};
    std::size_t offset = 0;
    zip_error_t error{};
  };

  const std::vector<Item>& items_;
  std::vector<fs::path> roots_;
  bool previews_;
  const Progress& progress_;
  std::vector<std::unique_ptr<Source>> sources_;
  Json files_ = Json::object();
  std::string failure_;
  std::string manifest_;
  std::size_t manifest_offset_ = 0;
  zip_error_t manifest_error_{};

  static void add(zip_t* z, const std::string& name, zip_source_callback callback, void* context) {
    zip_source_t* source = zip_source_function(z, callback, context);
    if (!source) throw OsError("The backup could not be written: " + std::string(zip_strerror(z)));
    zip_int64_t index = zip_file_add(z, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add takes over the source only when it succeeds. After a failure it still belongs
      // to this function and has to be freed here.
      zip_source_free(source);
      throw OsError("The backup could not be written: " + std::string(zip_strerror(z)));
    }
    // Level 1 is deflate's fastest setting: it gives up some compression to get through large
    // libraries sooner.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  }

  zip_int64_t fail(zip_error_t* error, const std::string& message, int code) {
    // Only the first failure is kept, since later ones may merely follow from it. The return value
    // -1 is how a source callback tells libzip to look up the error with ZIP_SOURCE_ERROR.
    if (failure_.empty()) failure_ = message;
    zip_error_set(error, code, errno);
    return -1;
  }

  // Opens the file only when it is a regular file inside the library, never through a link.
  zip_int64_t open_item(Source& s) {
    const Item& item = items_[s.index];
    progress_("Backing up " + grouped(s.index + 1) + " of " + grouped(items_.size()) + " files…");
    std::error_code ec;
    // Looks at the entry itself and not at what it points to. A link is refused here even when its
    // target lies inside the library.
    if (fs::is_symlink(fs::symlink_status(item.file, ec))) return fail(&s.error, INSIDE_MESSAGE, ZIP_ER_OPEN);
    if (!item.snapshot) {
      // Resolves links in the parent folders too. A cache folder that is really a link to another
      // place gives a path outside the roots and is refused.
      fs::path real = fs::canonical(item.file, ec);
      if (ec) return fail(&s.error, "Could not read " + item.file.string() + ": " + ec.message(), ZIP_ER_OPEN);
      if (!inside_any(real, roots_)) return fail(&s.error, INSIDE_MESSAGE, ZIP_ER_OPEN);
    }
    // O_NOFOLLOW repeats the link test at the moment of opening, in case the file was exchanged
    // after the check above. fstat then judges the opened descriptor, not the name, so folders and
    // pipes are turned away.
    s.fd = ::open(item.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (s.fd < 0 || ::fstat(s.fd, &st) != 0 || !S_ISREG(st.st_mode))
      return fail(&s.error, "Could not read " + item.file.string() + ": " + std::strerror(errno ? errno : EINVAL),
                  ZIP_ER_OPEN);
    // Each open starts a fresh hash, count and buffer. With buffer size and offset both 0, the
    // first READ finds the chunk used up and loads one.
    s.sha = Sha256();
    s.bytes = 0;
    s.buffer.clear();
    s.offset = 0;
    return 0;
  }

  zip_int64_t read_item(Source& s, void* data, zip_uint64_t length) {
    if (s.offset == s.buffer.size()) {
      // The chunk in hand is used up: read, hash and count the next one.
      s.buffer.resize(CHUNK);
      ssize_t n;
      do n = ::read(s.fd, s.buffer.data(), CHUNK);
      while (n < 0 && errno == EINTR);
      if (n < 0)
        return fail(&s.error, "Could not read " + items_[s.index].file.string() + ": " + std::strerror(errno),
                    ZIP_ER_READ);
      s.buffer.resize(static_cast<std::size_t>(n));
      s.offset = 0;
      // End of file. The buffer is now empty and the offset 0, so a further READ would try the
      // file again and answer 0 once more.
      if (n == 0) return 0;
      // Hash and count are taken from the very bytes handed to libzip, so the manifest describes
      // what was stored even if the file changes on disk meanwhile.
      s.sha.add(s.buffer.data(), s.buffer.size());
      s.bytes += s.buffer.size();
    }
    // Hands out no more than the chunk still holds. With 3,000 bytes left, a request for 8,192
    // gets 3,000, and the next READ loads a new chunk.
    std::size_t n = std::min<std::size_t>(length, s.buffer.size() - s.offset);
    std::memcpy(data, s.buffer.data() + s.offset, n);
    s.offset += n;
    return static_cast<zip_int64_t>(n);
  }

  // What both kinds of source answer alike: their stat, error and supported commands.
  static zip_int64_t common(zip_error_t* error, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    switch (command) {
      case ZIP_SOURCE_STAT: {
        // No size: libzip then writes ZIP64 local headers, so any entry may pass 4 GiB.
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->mtime = std::time(nullptr);
        // libzip uses only the fields flagged in `valid`, so the time would be ignored without
        // this bit.
        st->valid |= ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(error, data, length);
      case ZIP_SOURCE_SUPPORTS:
        // The list ends with -1. Seeking is not among the commands, so libzip takes the data as a
        // plain stream from front to back.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  static zip_int64_t file_callback(void* context, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto& s = *static_cast<Source*>(context);
    Writer& w = *s.writer;
    switch (command) {
      case ZIP_SOURCE_OPEN:
        return w.open_item(s);
      case ZIP_SOURCE_READ:
        return w.read_item(s, data, length);
      case ZIP_SOURCE_CLOSE:
        // The descriptor is released and marked -1 first, so the FREE that follows later does not
        // close a number that may by then belong to another file.
        if (s.fd >= 0) ::close(s.fd);
        s.fd = -1;
        w.files_[w.items_[s.index].entry] = Json{{"sha256", s.sha.finish()}, {"bytes", s.bytes}};
        // Give the chunk back now: libzip keeps every source until the archive is closed, and
        // a chunk kept by each of 30,000 entries would be 30 GB. (Assigning {} keeps the capacity.)
        std::vector<char>().swap(s.buffer);
        return 0;
      case ZIP_SOURCE_FREE:
        // Needed when open_item opened the file but then refused it, for instance because it is
        // not a regular file: a failed open is not followed by CLOSE, so the descriptor is still
        // held here.
        if (s.fd >= 0) ::close(s.fd);
        s.fd = -1;
        return 0;
      default:
        return common(&s.error, data, length, command);
    }
  }

  static zip_int64_t manifest_callback(void* context, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    Writer& w = *static_cast<Writer*>(context);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        // Built at opening and not when the entry is added, because `files_` is still empty at
        // that time. Moving this entry ahead of others would leave their records out.
        w.manifest_ = dump_compact(
            Json{{"format", FORMAT}, {"version", 1}, {"previews", w.previews_}, {"files", w.files_}});
        w.manifest_offset_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // Serves the text piece by piece. Once the offset reaches the end, `n` is 0, which libzip
        // reads as the end of the entry.
        std::size_t n = std::min<std::size_t>(length, w.manifest_.size() - w.manifest_offset_);
        std::memcpy(data, w.manifest_.data() + w.manifest_offset_, n);
        w.manifest_offset_ += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      default:
        return common(&w.manifest_error_, data, length, command);
    }
  }
};

// The written archive is read back and every entry compared with what was hashed while
// writing, so a backup that reaches its final name is known to restore.
void check_written(const fs::path& partial, const Json& files, const Progress& progress) {
  progress("Checking the finished backup…");
  Zip zip(partial, ZIP_RDONLY);
  for (const auto& [name, record] : files.items()) {
    zip_int64_t index = zip_name_locate(zip.z, name.c_str(), ZIP_FL_ENC_RAW);
    auto bytes = record["bytes"].get<std::uint64_t>();
    // With -1 as output the entry is only unpacked and hashed. A name that cannot be found becomes
    // an empty Streamed, so it fails with the same message as a damaged entry.
    Streamed read = index < 0 ? Streamed{} : stream_entry(zip.z, static_cast<zip_uint64_t>(index), bytes, -1, {});
    if (!read.ok || read.bytes != bytes || read.sha256 != record["sha256"])
      throw OsError("Backup checksum failed: " + name);
  }
}

// Backups and snapshot folders that a killed run left behind; only one backup runs at a time.
// In a folder of the user's own only our partial backups are ours to remove.
void remove_leftovers(const fs::path& folder, bool snapshots = true) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Finished backups end in ".zip" and do not match. Searching anywhere in the name, not just at
    // its end, also finds names with something after ".partial", such as the temporary file libzip
    // writes beside the archive.
    bool partial = name.rfind("ReelWright-library-", 0) == 0 && name.find(".partial") != std::string::npos;
    if (partial || (snapshots && name.rfind(".snapshot-", 0) == 0)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// A read-only look at the staged catalogue that cannot write beside it (immutable).
struct ReadOnlyDatabase {
  sqlite3* db = nullptr;
  explicit ReadOnlyDatabase(const fs::path& file) {
    std::string uri = "file:";
    for (unsigned char c : file.string()) {
      // Characters outside this set are percent-encoded byte by byte, because "?", "#" and "%"
      // have a meaning of their own in a SQLite URI. A folder "My clips?" becomes "My%20clips%3F";
      // unescaped, its "?" would start the parameters.
      if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
        uri += static_cast<char>(c);
      } else {
        // Room for "%", two hex digits and the closing zero byte.
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        uri += escaped;
      }
    }
    uri += "?immutable=1";
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
      throw InvalidValue(DATABASE_MESSAGE);
  }
  ~ReadOnlyDatabase() { sqlite3_close_v2(db); }
  ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
  ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;

  // Each row's first column as text; nullopt when the statement fails.
  std::optional<std::vector<std::string>> column(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::nullopt;
    }
    std::vector<std::string> values;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      // A NULL column comes back as a null pointer and is stored as an empty string, so every row
      // still counts towards the size of the result.
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(stmt);
    // The loop also stops on an error. Only SQLITE_DONE proves that all rows were read, so a
    // partial result is never returned.
    if (rc != SQLITE_DONE) return std::nullopt;
    return values;
  }
};

// Judges the restored catalogue while it is still in staging. The order matters: the file's
// integrity comes first, then its schema version and tables, and only then are rows read from one
// of them.
void check_database(const fs::path& staging) {
  ReadOnlyDatabase db(staging / "data" / "catalogue.sqlite3");
  // The database comes from the archive. With this off, SQLite refuses views, triggers and the
  // like in its schema that call functions not marked harmless.
  if (sqlite3_exec(db.db, "PRAGMA trusted_schema=OFF", nullptr, nullptr, nullptr) != SQLITE_OK)
    throw InvalidValue(DATABASE_MESSAGE);
  auto integrity = db.column("PRAGMA integrity_check");
  // integrity_check answers with a single row "ok" for a sound file, and with one row per problem
  // otherwise.
  if (!integrity || integrity->size() != 1 || integrity->front() != "ok") throw InvalidValue(DATABASE_MESSAGE);
  auto version = db.column("PRAGMA user_version");
  // Anything other than exactly one row becomes -1, which is no version SQLite would be given
  // here, and goes through the same range check.
  int schema = version && version->size() == 1 ? std::atoi(version->front().c_str()) : -1;
  if (schema < OLDEST_SCHEMA || schema > NEWEST_SCHEMA) throw InvalidValue(DATABASE_MESSAGE);
  auto tables = db.column("SELECT name FROM sqlite_master WHERE type='table'");
  if (!tables) throw InvalidValue(DATABASE_MESSAGE);
  std::set<std::string> present(tables->begin(), tables->end());
  for (const char* table : {"luts", "clips", "lists", "notes", "settings", "list_clips", "folder_labels"})
    if (!present.count(table)) throw InvalidValue("Incomplete catalogue database");
  auto luts = db.column("SELECT id FROM luts");
  if (!luts) throw InvalidValue(DATABASE_MESSAGE);
  for (const std::string& id : *luts) {
    std::error_code ec;
    // The id is checked for its form before it becomes part of a path. Each row of the table needs
    // its ".cube" file; the ".source.txt" beside it is optional and not asked for.
    if (id.size() != 32 || !hex_digits(id) || !fs::is_regular_file(staging / "data" / "luts" / (id + ".cube"), ec))
      throw InvalidValue("Backup is missing a saved LUT");
  }
}

}  // namespace

// Hashes a file on disk to the same lower-case hex text that the manifest uses, so the two can be
// compared directly.
std::string digest(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) throw OsError(OsError::Kind::NotFound, "Could not read " + file.string() + ": " + std::strerror(errno));
  std::vector<char> buffer(CHUNK);
  Sha256 sha;
  while (true) {
    ssize_t n = ::read(fd.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError("Could not read " + file.string() + ": " + std::strerror(errno));
    if (n == 0) break;
    sha.add(buffer.data(), static_cast<std::size_t>(n));
  }
  return sha.finish();
}

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the number of digits from there to the end is a multiple of
    // three. For 1234567 that is at i = 1 (6 left) and i = 4 (3 left), giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The complete list of names that restore will write; it must accept each name create_backup
// produces, or a new backup could not be restored. Since the whole name has to match, an absolute
// path or one starting with ".." is refused.
bool is_entry_name(const std::string& name) {
  std::string_view n = name;
  if (n == "data/catalogue.sqlite3") return true;
  if (n.substr(0, 10) == "data/luts/") {
    std::string_view rest = n.substr(10);
    if (rest.size() < 32 || !hex_digits(rest.substr(0, 32))) return false;
    // Exactly 32 hex digits and then one of two endings. A longer id leaves extra digits in `rest`
    // and matches neither.
    rest.remove_prefix(32);
    return rest == ".cube" || rest == ".source.txt";
  }
  if (n.substr(0, 11) != "data/cache/") return false;
  std::string_view rest = n.substr(11);
  std::size_t slash = rest.find('/');
  // The folder must be pure hex up to the first slash. What follows is judged as one file name,
  // and in a still name a second slash fails the digit test.
  if (slash == std::string_view::npos || !hex_digits(rest.substr(0, slash))) return false;
  std::string_view file = rest.substr(slash + 1);
  return is_still_name(file) || preview_storage::is_preview_name(file);
}

fs::path restore(const fs::path& archive, const fs::path& workspace, const Progress& progress) {
  if (!archive.is_absolute() || !workspace.is_absolute()) throw InvalidValue("Use absolute backup and workspace paths");
  fs::path target = workspace.lexically_normal();
  // A trailing slash survives normalisation: "/clips/new/" has an empty filename, and its
  // parent_path is "/clips/new", the folder meant. Otherwise `parent` below would be the target
  // itself.
  if (target.filename().empty()) target = target.parent_path();
  std::error_code ec;
  // symlink_status does not follow links, so even a link that points nowhere counts as taken. A
  // path that cannot be examined is refused too, since its type is then not `not_found`.
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) throw InvalidValue(EXISTS_MESSAGE);
  fs::path parent = target.parent_path();
  if (!fs::is_directory(parent, ec)) throw InvalidValue("The parent of the new workspace must exist");

  Zip zip(archive, ZIP_RDONLY | ZIP_CHECKCONS);
  zip_int64_t count = zip_get_num_entries(zip.z, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) > MAX_RESTORE_ENTRIES) throw InvalidValue(LIMIT_MESSAGE);
  std::map<std::string, zip_uint64_t> entries;  // name -> index
  std::uint64_t total = 0;
  bool link = false;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    if (zip_stat_index(zip.z, i, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE))
      throw InvalidValue(MANIFEST_MESSAGE);
    total += st.size;
    // The single size is tested as well as the sum, because a huge claimed size could wrap `total`
    // round to a small number. These are unpacked sizes as the archive records them.
    if (st.size > MAX_RESTORE_BYTES || total > MAX_RESTORE_BYTES) throw InvalidValue(LIMIT_MESSAGE);
    // Names must be unique: with two entries of one name, the one checked against the manifest
    // might not be the one another reader sees.
    if (!entries.emplace(st.name, i).second) throw InvalidValue(MANIFEST_MESSAGE);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // For entries made on Unix the upper 16 bits hold the file mode. A link is only noted here and
    // refused after the manifest checks, so faults in the manifest are reported first.
    if (zip_file_get_external_attributes(zip.z, i, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX &&
        S_ISLNK(attributes >> 16))
      link = true;
  }
  auto manifest_entry = entries.find("manifest.json");
  if (manifest_entry == entries.end()) throw InvalidValue(MANIFEST_MESSAGE);
  std::string manifest_text;
  {
    zip_file_t* file = zip_fopen_index(zip.z, manifest_entry->second, 0);
    if (!file) throw InvalidValue(MANIFEST_MESSAGE);
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> guard(file, &zip_fclose);
    std::vector<char> buffer(CHUNK);
    zip_int64_t n;
    while ((n = zip_fread(file, buffer.data(), buffer.size())) > 0) {
      manifest_text.append(buffer.data(), static_cast<std::size_t>(n));
      // Counts the bytes actually unpacked and does not rely on the recorded size, so the text in
      // memory stays within one chunk of the limit.
      if (manifest_text.size() > MAX_MANIFEST_BYTES) throw InvalidValue(MANIFEST_MESSAGE);
    }
    if (n < 0) throw InvalidValue(MANIFEST_MESSAGE);
  }
  // With exceptions switched off, nlohmann returns a discarded value for bad JSON, which the next
  // line tests for.
  Json manifest = Json::parse(manifest_text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) throw InvalidValue(INCOMPLETE_MESSAGE);
  const Json& format = validation::member(manifest, "format");
  const Json& version = validation::member(manifest, "version");
  const Json& files = validation::member(manifest, "files");
  // The integer test is needed because 1.0 compares equal to 1. The count works together with the
  // loop below: 3 listed files need 4 entries, and as each listed name must exist in the archive,
  // no entry can remain unlisted.
  if (format != FORMAT || !version.is_number_integer() || version != 1 || !files.is_object() ||
      files.size() + 1 != entries.size())
    throw InvalidValue(INCOMPLETE_MESSAGE);
  for (const auto& [name, record] : files.items()) {
    // An unsigned number rules out negative sizes and fractions, so the later get<std::uint64_t>()
    // yields the value as written.
    if (name == "manifest.json" || !entries.count(name) || !record.is_object() ||
        !validation::member(record, "sha256").is_string() || !validation::member(record, "bytes").is_number_unsigned())
      throw InvalidValue(INCOMPLETE_MESSAGE);
  }
  if (!files.contains("data/catalogue.sqlite3") || link) throw InvalidValue(PATH_MESSAGE);
  for (const auto& [name, record] : files.items())
    if (!is_entry_name(name)) throw InvalidValue(PATH_MESSAGE);

  // Staging lies beside the target, so the last step can be a rename within one folder tree.
  // Nothing is written before this point, and whatever fails from here on, the destructor clears
  // the staged files away.
  Removal temp{make_temp_folder(parent, RESTORE_PREFIX)};
  // A folder within the temporary one is what gets renamed: mkdtemp gives its own folder
  // owner-only permissions, while this one gets the ordinary ones. It also leaves `temp` a path of
  // its own to remove afterwards.
  fs::path staging = temp.path / "workspace";
  fs::create_directory(staging);
  std::size_t n = 0;
  for (const auto& [name, record] : files.items()) {
    ++n;
    progress("Verifying and restoring " + grouped(n) + " of " + grouped(files.size()) + " files…");
    fs::path out = staging / name;
    fs::create_directories(out.parent_path());
    // O_EXCL makes the open fail if the file already exists, so no two entries can end up in the
    // same file.
    Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.fd < 0) throw OsError("Could not write " + out.string() + ": " + std::strerror(errno));
    auto bytes = record["bytes"].get<std::uint64_t>();
    Streamed read = stream_entry(zip.z, entries.at(name), bytes, fd.fd, out);
    if (!read.ok || read.bytes != bytes || read.sha256 != record["sha256"])
      throw InvalidValue("Backup checksum failed: " + name);
  }
  check_database(staging);
  // RENAME_NOREPLACE: a folder made at the target since the first check is never replaced.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // The target appeared while the files were being unpacked. That is the same situation as at
    // the start, so the user gets the same message.
    if (errno == EEXIST || errno == ENOTEMPTY) throw InvalidValue(EXISTS_MESSAGE);
    throw OsError("Could not create " + target.string() + ": " + std::strerror(errno));
  }
  return target;
}

}  // namespace backups

fs::path ArchiveFeatures::create_backup(const Json& previews_value, const backups::Progress& progress,
                                        const std::string& destination) {
  using backups::Item;
  if (!previews_value.is_null() && !previews_value.is_boolean()) throw InvalidValue("Invalid preview option");
  const bool previews = previews_value.is_boolean() && previews_value.get<bool>();
  fs::path folder = data / "backups";
  fs::path target = folder;
  if (!destination.empty()) {
    std::error_code ec;
    target = fs::path(destination);
    if (!target.is_absolute() || !fs::is_directory(target, ec)) throw InvalidValue("Choose an existing folder for the backup");
  }
  fs::create_directories(folder);
  // Must run before this run creates its own ".snapshot-" folder and ".partial" file, because
  // their names match what is removed.
  backups::remove_leftovers(folder);
  if (target != folder) backups::remove_leftovers(target, false);
  std::string stem = "ReelWright-library-" + local_stamp() + "-" + validation::new_id().substr(0, 8);
  fs::path final_path = target / (stem + ".zip");
  // In the same folder as the final name, so finishing is a plain rename. After that nothing
  // exists under this path and the destructor has nothing to remove; after a failure it deletes
  // the unfinished archive.
  backups::Removal partial{target / (stem + ".partial")};
  backups::Removal temp{backups::make_temp_folder(folder, ".snapshot-")};

  progress("Saving a consistent catalogue snapshot…");
  fs::path snapshot = temp.path / "catalogue.sqlite3";
  {
    // The online backup reads one snapshot; writers on other connections go on meanwhile.
    auto live = connect();
    db::backup_to(live, snapshot);
  }
  std::vector<std::string> fingerprints, lut_ids;
  std::set<std::string> pinned;
  {
    // The lists are read from the copy and not from the live catalogue, so the chosen files match
    // the catalogue that goes into the archive. The connection closes with this block, before the
    // file is measured and read.
    auto copy = db::Connection::open_plain(snapshot);
    for (const auto& row : copy.query("SELECT DISTINCT fingerprint FROM clips ORDER BY fingerprint"))
      fingerprints.push_back(row[0].text());
    if (copy.table_exists("offline_previews"))
      for (const auto& row : copy.query("SELECT DISTINCT c.fingerprint FROM offline_previews o "
                                        "JOIN clips c ON c.id=o.clip_id"))
        pinned.insert(row[0].text());
    if (copy.table_exists("luts"))
      for (const auto& row : copy.query("SELECT id FROM luts ORDER BY id")) lut_ids.push_back(row[0].text());
    // Preview locations belong to this machine's drives; a restored library starts without.
    copy.exec_raw("BEGIN IMMEDIATE");
    // Changes the copy alone; the running library keeps its preview locations.
    if (copy.table_exists("preview_stores")) copy.exec_raw("DELETE FROM preview_stores");
    copy.exec_raw("DELETE FROM settings WHERE key='preview_store_active'");
    copy.exec_raw("COMMIT");
  }

  std::vector<Item> items{{snapshot, "data/catalogue.sqlite3", true}};
  for (const std::string& id : lut_ids) {
    // The id becomes part of a path and an entry name. A bad one stops the backup here, since
    // restore would refuse it anyway.
    if (id.size() != 32 || !backups::hex_digits(id)) throw InvalidValue("Invalid catalogue LUT identity");
    fs::path cube = data / "luts" / (id + ".cube");
    std::error_code ec;
    // symlink_status counts a link as present, so a linked LUT is not called missing here; the
    // size count or the writer refuses it later.
    if (!fs::exists(fs::symlink_status(cube, ec))) throw RuntimeFailure("A saved LUT is missing: " + id);
    items.push_back({cube, "data/luts/" + id + ".cube"});
    fs::path notice = data / "luts" / (id + ".source.txt");
    if (fs::exists(fs::symlink_status(notice, ec))) items.push_back({notice, "data/luts/" + id + ".source.txt"});
  }
  for (const std::string& fingerprint : fingerprints) {
    // A clip without a cache key has no cache folder (an empty key would name the cache itself).
    if (fingerprint.empty()) continue;
    if (!backups::hex_digits(fingerprint)) throw InvalidValue("Invalid cache identity");
    const std::string prefix = "data/cache/" + fingerprint + "/";
    std::vector<std::string> stills;
    std::error_code ec;
    // A clip whose cache folder does not exist sets `ec` at once, so it simply adds no stills.
    for (fs::directory_iterator it(data / "cache" / fingerprint, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (backups::is_still_name(name)) stills.push_back(name);
    }
    // Folders are listed in no fixed order; sorting makes the order of entries repeatable. It goes
    // by text, so "frame-10.jpg" comes before "frame-2.jpg".
    std::sort(stills.begin(), stills.end());
    for (const std::string& name : stills) items.push_back({data / "cache" / fingerprint / name, prefix + name});
    if (previews || pinned.count(fingerprint)) {
      std::map<std::string, fs::path> found;  // first root's copy of each name
      // emplace leaves an existing name alone, so a preview stored under several roots goes in
      // once. A second entry of the same name would make zip_file_add fail.
      for (const auto& [root, file] : iter_preview_files(fingerprint)) found.emplace(file.filename().string(), file);
      for (const auto& [name, file] : found) items.push_back({file, prefix + name});
    }
  }

  std::uint64_t total = 0;
  for (const Item& item : items) {
    std::error_code ec;
    // Adds up unpacked sizes, the same measure restore applies, so an oversized library is refused
    // before any archive is written.
    auto size = fs::file_size(item.file, ec);
    if (ec) throw OsError("Could not read " + item.file.string() + ": " + ec.message());
    total += size;
  }
  if (total > backups::MAX_BACKUP_BYTES)
    throw RuntimeFailure("This backup exceeds the restore size limit. Exclude playback previews and try again.");

  std::vector<fs::path> roots;
  std::error_code ec;
  roots.push_back(fs::canonical(data, ec));
  for (const fs::path& root : preview_roots()) {
    // Resolved like the item paths in open_item, since the two are compared as text. A preview
    // root that cannot be resolved now, such as one on an absent drive, is left out.
    fs::path real = fs::canonical(root, ec);
    if (!ec) roots.push_back(real);
  }
  backups::Writer writer(items, roots, previews, progress);
  writer.write(partial.path);
  // Runs on the ".partial" file, before the rename. A mismatch throws, and the file is removed
  // without ever having carried a ".zip" name.
  backups::check_written(partial.path, writer.files(), progress);
  fs::rename(partial.path, final_path);
  return final_path;
}

}  // namespace reelwright
