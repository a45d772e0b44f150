/*
 * Decides whether a clip is a byte-for-byte copy of another catalogued clip while reading as
 * little as it can. Rows of equal size are sought first, then sampled hashes are compared, then
 * full hashes of both files, and finally a transaction looks at both rows again before the clip is
 * archived. Hashes are tied to source keys, which are checked again around the slow reads so that
 * a replaced file is not judged by old bytes. Full hashes are shared through a mutex-guarded map
 * and the content_hashes table. A pause ends the work by exception, while a failing candidate is
 * merely passed over.
 */
#include "reelwright/library/duplicates.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "reelwright/base/clock.hpp"

namespace reelwright {

namespace fs = std::filesystem;

namespace {

constexpr const char* DUPLICATE_PAUSED = "Duplicate check paused";
constexpr const char* CLIP_CHANGED = "Source changed during duplicate check; rescan this folder";

// The same path, or two paths (a link, a bind mount) to the same inode of the same device.
bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // stat follows symbolic links, so a link and its target compare equal. If either path cannot be
  // examined the answer is false, and the caller goes on to compare contents.
  struct stat first {}, second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}
constexpr const char* CHANGED_DURING_VERIFICATION = "Source changed during duplicate verification";

struct Digest {
  Digest() : ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is not available");
  }
  void update(const void* data, size_t size) { EVP_DigestUpdate(ctx.get(), data, size); }
  // Finalising ends the context, so this is called once, after the last update. SHA-256 yields 32
  // bytes and therefore 64 digits; a byte 0xAF is written as "a" (high four bits) and then "f".
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &len);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < len; ++i) {
      text += DIGITS[out[i] >> 4];
      text += DIGITS[out[i] & 15];
    }
    return text;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx;
};

class File {
 public:
  // O_NONBLOCK: a FIFO put where a clip was must not hold the scan in open() for ever; only
  // a regular file is read.
  explicit File(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    if (fd_ < 0) fail(path);
    struct stat st {};
    // The check is made on the open descriptor rather than the path, so the file examined is the
    // one that will be read.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd_);
      errno = EINVAL;
      throw OsError(OsError::Kind::Other, "Could not read " + path.filename().string() + ": it is not a regular file");
    }
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  }
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads up to `size` bytes at `offset`; fewer only at the end of the file.
  size_t read_at(char* buffer, size_t size, std::uintmax_t offset, const fs::path& path) {
    size_t done = 0;
    while (done < size) {
      // pread may return fewer bytes than asked before the end of the file, so the loop goes on
      // until the buffer is full or a read returns 0. A call interrupted by a signal is simply
      // repeated.
      ssize_t n = ::pread(fd_, buffer + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(path);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  [[noreturn]] static void fail(const fs::path& path) {
    // errno is saved before anything else runs, because later calls may overwrite it.
    int code = errno;
    OsError::Kind kind = code == ENOENT    ? OsError::Kind::NotFound
                         : code == EACCES ? OsError::Kind::PermissionDenied
                                          : OsError::Kind::Other;
    throw OsError(kind, media::unreadable_message(path, code));
  }
  int fd_;
};

bool same_facts(const media::FileFacts& a, const media::FileFacts& b) {
  return a.size == b.size && a.modified_ns == b.modified_ns;
}

Json row_json(const db::Row& row) {
  Json record = Json::object();
  for (std::size_t i = 0; i < row.size(); ++i) record[row.names()[i]] = row[i].json();
  return record;
}

// A missing key, a null and a value of another type all come back as an empty string, so callers
// test for empty only.
std::string text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ContentHash content_hash(const fs::path& path, bool full, const std::function<bool()>& cancelled) {
  // The facts are taken before the file is opened and again after the last read; a difference
  // means the bytes hashed may mix two states of the file.
  media::FileFacts before = media::file_facts(path);
  File file(path);
  Digest digest;
  std::vector<char> buffer(HASH_REGION);
  auto check = [&] {
    if (cancelled && cancelled()) throw Interrupted("Stopped");
  };
  const std::uintmax_t size = before.size;
  if (full) {
    for (std::uintmax_t offset = 0;; offset += HASH_REGION) {
      check();
      size_t n = file.read_at(buffer.data(), HASH_REGION, offset, path);
      // An empty file, or one whose size is an exact multiple of the chunk, ends here: 2 MiB gives
      // two full chunks and then a read of 0 bytes. Other sizes end at the short chunk below,
      // which saves one read.
      if (n == 0) break;
      digest.update(buffer.data(), n);
      if (n < HASH_REGION) break;
    }
  } else {
    // The size goes into the digest first, so files of different length with equal sampled regions
    // still feed it different input.
    std::string size_text = std::to_string(size);
    digest.update(size_text.data(), size_text.size());
    // The subtraction is done in signed numbers because an unsigned one would wrap to a huge
    // offset for a small file.
    auto clamp = [](std::intmax_t v) { return static_cast<std::uintmax_t>(v < 0 ? 0 : v); };
    // The set sorts the offsets and drops repeats. A 10 MiB file is read at 0, 4718592 and
    // 9437184; a 1000-byte file clamps all three to 0 and is read once. At 1.5 MiB the offsets are
    // 0, 262144 and 524288, so the regions overlap.
    std::set<std::uintmax_t> offsets = {
        0, clamp(static_cast<std::intmax_t>(size / 2) - static_cast<std::intmax_t>(HASH_REGION / 2)),
        clamp(static_cast<std::intmax_t>(size) - static_cast<std::intmax_t>(HASH_REGION))};
    for (std::uintmax_t offset : offsets) {
      check();
      size_t n = file.read_at(buffer.data(), HASH_REGION, offset, path);
      digest.update(buffer.data(), n);
    }
  }
  media::FileFacts after = media::file_facts(path);
  if (!same_facts(before, after)) throw OsError(FILE_CHANGED_WHILE_READ);
  return {digest.hex(), after};
}

// Only the in-memory map is emptied. Rows in content_hashes stay, so a later full_hash can still
// answer without reading the file.
void DuplicateFeatures::clear_full_hash_memo() {
  std::lock_guard guard(_full_hash_lock);
  _full_hashes.clear();
}

void DuplicateFeatures::forget_full_hash(const std::string& source_key) {
  std::lock_guard guard(_full_hash_lock);
  _full_hashes.erase(source_key);
}

std::string DuplicateFeatures::full_hash(const std::string& path, const std::string& source_key,
                                         std::int64_t size) {
  {
    // The lock covers only the lookup, not the hashing, so one long read does not block other
    // checks. Two threads may then hash the same file, which costs time but ends in the same
    // upsert.
    std::lock_guard guard(_full_hash_lock);
    auto it = _full_hashes.find(source_key);
    if (it != _full_hashes.end()) return it->second;
  }
  std::string sha;
  {
    db::Connection db = connect();
    // A stored hash counts only if its size matches too; an empty result is treated as not stored.
    sha = db.scalar("SELECT sha256 FROM content_hashes WHERE source_key=? AND size=?", source_key,
                    size)
              .text();
  }
  if (sha.empty()) {
    ContentHash hash = content_hash(path, true, [this] { return pause_event.is_set(); });
    // The key is rebuilt from the facts read after hashing. Without this test, the hash of a
    // changed file would be stored under the key of the earlier one and reused from then on.
    if (media::source_key(path, hash.facts) != source_key)
      throw OsError(CHANGED_DURING_VERIFICATION);
    sha = hash.sha256;
    db::Connection db = connect();
    db.run("INSERT INTO content_hashes(source_key, sha256, size) VALUES(?, ?, ?) "
           "ON CONFLICT(source_key) DO UPDATE SET sha256=excluded.sha256, size=excluded.size",
           source_key, sha, size);
  }
  std::lock_guard guard(_full_hash_lock);
  _full_hashes[source_key] = sha;
  return sha;
}

bool DuplicateFeatures::exclude_verified_duplicate(const Json& clip) {
  // A scan_choice of 1 exempts the clip from being archived as a copy. It is tested again inside
  // the final transaction, since it may change during the hashing.
  if (clip.value("scan_choice", Json()).is_number_integer() && clip["scan_choice"].get<int>() == 1)
    return false;
  const std::string id = text_of(clip, "id");
  const std::string path = text_of(clip, "path");
  const std::string key = text_of(clip, "source_key");
  const std::int64_t size = clip.value("size", std::int64_t{0});
  constexpr const char* VISIBLE_READY =
      "archived=0 AND status='ready' AND (duplicate_of IS NULL OR duplicate_of='')";

  std::vector<Json> candidates;
  {
    db::Connection db = connect();
    std::string sql = "SELECT 1 FROM clips WHERE size=? AND id<>? AND ";
    // Exact copies have equal sizes, so when no other visible, ready clip has this size the file
    // is not opened at all.
    auto any = db.scalar(sql.append(VISIBLE_READY).append(" LIMIT 1"), size, id);
    if (any.is_null()) return false;
  }

  update_job({{"phase", "Checking file content for exact duplicates"}});
  auto paused = [this] { return pause_event.is_set(); };
  ContentHash own = content_hash(path, false, paused);
  // The caller's row describes a different state of the file, so no verdict about it can be given;
  // this one is thrown to the caller, not skipped.
  if (media::source_key(path, own.facts) != key) throw RuntimeFailure(CLIP_CHANGED);

  {
    // Rows already known to have another sampled hash are left out; those without one are kept and
    // sampled later. They are copied to JSON so that the connection is released before the slow
    // file reads.
    db::Connection db = connect();
    for (const auto& row :
         db.query(std::string("SELECT * FROM clips WHERE size=? AND id<>? AND ") + VISIBLE_READY +
                      " AND (sample_hash IS NULL OR sample_hash='' OR sample_hash=?) ORDER BY id",
                  size, id, own.sha256))
      candidates.push_back(row_json(row));
  }

  for (const Json& candidate : candidates) {
    if (pause_event.is_set()) throw Interrupted(DUPLICATE_PAUSED);
    const std::string other_id = text_of(candidate, "id");
    const std::string other_path = text_of(candidate, "path");
    const std::string other_key = text_of(candidate, "source_key");
    try {
      require_storage_identity(other_id, fs::path(other_path).parent_path().string());
      // A file reached by two clips (two paths to one file) is not a copy of itself.
      if (same_file(path, other_path)) continue;
      // The candidate's row must still describe the file on disk, otherwise its stored hashes say
      // nothing about the present content.
      if (media::fingerprint(other_path).first != other_key) continue;
      std::string other_sample = text_of(candidate, "sample_hash");
      if (other_sample.empty()) other_sample = content_hash(other_path, false, paused).sha256;
      if (other_sample != own.sha256) continue;

      update_job({{"phase", "Confirming an exact copy with full SHA-256"}});
      std::string mine = full_hash(path, key, size);
      std::string theirs = full_hash(other_path, other_key, size);
      {
        double now = now_seconds();
        // Both hashes are recorded before they are compared, so the full reads are kept even when
        // the files turn out to differ.
        db::Connection db = connect();
        for (const auto& [cid, sha, skey] :
             {std::tuple{id, mine, key}, std::tuple{other_id, theirs, other_key}})
          db.run("INSERT INTO storage_verified(clip_id, sha256, size, source_key, verified_at) "
                 "VALUES(?, ?, ?, ?, ?) ON CONFLICT(clip_id) DO UPDATE SET sha256=excluded.sha256, "
                 "size=excluded.size, source_key=excluded.source_key, verified_at=excluded.verified_at",
                 cid, sha, size, skey, now);
      }
      if (mine != theirs) continue;
      // Hashing can take long, and a remembered hash involves no read at all, so both files are
      // checked against their keys once more. A change to either drops this pair only.
      if (media::fingerprint(path).first != key || media::fingerprint(other_path).first != other_key)
        continue;

      bool marked = false;
      {
        db::Connection db = connect();
        // Takes SQLite's write lock before the rows are read, so no other writer can change them
        // between the test and the update. The copy must still have its key and no scan_choice of
        // 1, and the other clip must still be visible and ready; otherwise the clip could be
        // archived in favour of one that is itself hidden.
        db.begin_immediate();
        auto me = db.one("SELECT source_key, scan_choice FROM clips WHERE id=?", id);
        auto them = db.one(std::string("SELECT source_key FROM clips WHERE id=? AND ") + VISIBLE_READY,
                           other_id);
        if (me && (*me)["source_key"].text() == key && (*me)["scan_choice"].opt_integer() != 1 &&
            them && (*them)["source_key"].text() == other_key) {
          db.run("UPDATE clips SET duplicate_of=?, archived=1, error=NULL WHERE id=?", other_id, id);
          marked = true;
        }
      }
      if (!marked) continue;
      {
        // The lock spans reading the counter and writing it back, so parallel checks do not lose
        // an increment.
        std::lock_guard guard(lock);
        update_job({{"duplicates", job.value("duplicates", 0) + 1}});
      }
      return true;
    } catch (const Interrupted&) {
      // Caught ahead of the general handler so that a pause leaves the function instead of passing
      // for an unreadable candidate.
      throw;
    } catch (const std::exception&) {
      // A candidate that is offline, unreadable or changed is simply not this clip's copy.
      continue;
    }
  }
  return false;
}

}  // namespace reelwright
