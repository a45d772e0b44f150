/*
 * Each installer looks first for a finished installation in the workspace, then for tools on PATH
 * to link to, and last for an archive whose digest the installation data records. A download
 * passes through `transfer` into a partial file, is renamed, hashed, and only then handed to
 * `extract`, which checks all members before it writes one. Files and links are built under
 * temporary names and renamed into place. The presence of an executable is what marks FFmpeg or
 * Ollama as installed, so the installers put it in place last or move it in with its whole tree.
 * The lite runtime is only recorded in a JSON file, and the functions at the end choose between
 * the two model runtimes from that state.
 */
#include "reelwright/scan/setup_runtime.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "reelwright/base/errors.hpp"
#include "reelwright/base/http_client.hpp"
#include "reelwright/base/paths.hpp"

namespace reelwright::setup_runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t MiB = 1024 * 1024;
// Bytes between two progress events. Network chunks are usually far smaller, so this keeps the
// callback from running for each of them.
constexpr std::uintmax_t CHUNK = 8 * MiB;
constexpr std::uintmax_t PRINT_EVERY = 128 * MiB;

// Progress lines of the two installers may come from two threads at once.
void say(const std::string& line) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  std::cout << line << std::endl;
}

// The process id separates processes and the random number separates calls within one. The
// generator is shared, so the lock must cover drawing from it.
std::string unique_suffix() {
  static std::mutex lock;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard guard(lock);
  std::ostringstream s;
  s << ".tmp-" << getpid() << "-" << std::hex << random();
  return s.str();
}

// The temporary file stays in the target's own folder because a rename is atomic only within one
// file system.
fs::path temporary_beside(const fs::path& file) { return file.parent_path() / (file.filename().string() + unique_suffix()); }

// Readers see either the old content or the new, never a part of it. The stream is flushed and
// tested before the rename, so a full disk raises an error and leaves the existing file untouched.
void write_file_atomically(const fs::path& file, const std::string& content) {
  fs::path tmp = temporary_beside(file);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw OsError("Could not write " + file.string() + ".");
    }
  }
  fs::rename(tmp, file);
}

// Creating a symbolic link fails when the name is taken, whereas renaming a link over an existing
// file or link replaces it in one step.
void symlink_atomically(const fs::path& target, const fs::path& link) {
  fs::path tmp = temporary_beside(link);
  fs::create_symlink(target, tmp);
  fs::rename(tmp, link);
}

void copy_file_atomically(const fs::path& from, const fs::path& to) {
  fs::path tmp = temporary_beside(to);
  std::error_code ec;
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) throw OsError("Could not copy " + from.string() + ": " + ec.message() + ".");
  // Permissions are set before the rename so that an executable is already runnable when its final
  // name appears. An error here is ignored.
  fs::permissions(tmp, fs::status(from).permissions(), ec);
  fs::rename(tmp, to);
}

// Writes the high four bits of each byte first: 175 gives 175 >> 4 = 10 and 175 & 15 = 15, so
// "af".
std::string hex(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Upper-case digits are refused because digests are later compared as plain text with the
// lower-case output of `hex`.
bool is_sha256(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Json download_event(const std::string& name, const char* status, std::uintmax_t completed, std::uintmax_t total) {
  return Json{{"name", name}, {"status", status}, {"completed", completed}, {"total", total}};
}

// An error status instead of the file.
struct Refused {
  // Thrown from inside the body callback to abandon the request; `transfer` turns it into a
  // restart or an OsError.
  long status;
};

// One attempt at the body; returns false when the server refused the range (416), so the
// caller starts over from the first byte.
bool transfer(const std::string& url, const fs::path& part, const std::string& name, const Progress& progress,
              std::chrono::seconds io_timeout) {
  std::error_code ec;
  // The size of the partial file is the offset of the first byte still needed. With 1000 bytes
  // held, the request asks for "bytes=1000-", which begins at the 1001st byte.
  const std::uintmax_t held = fs::exists(part) ? fs::file_size(part) : 0;
  http::Request request;
  request.url = url;
  request.follow_redirects = true;  // release servers hand out files from elsewhere
  request.connect_timeout = io_timeout;
  request.read_timeout = io_timeout;
  if (held > 0) request.headers.push_back("Range: bytes=" + std::to_string(held) + "-");

  // The stream stays closed until the status is known. Opening it earlier for truncation would
  // destroy the bytes a resumed download depends on.
  std::ofstream out;
  std::uintmax_t copied = 0, since_event = 0, base = 0, total = 0;
  bool opened = false;
  // Called once the answer's head is known: decides whether the body continues the partial
  // file or replaces it.
  auto open = [&](const http::Response& head) {
    opened = true;
    if (head.status >= 400) throw Refused{head.status};
    std::uintmax_t length = 0;
    if (auto it = head.headers.find("content-length"); it != head.headers.end())
      length = std::strtoull(it->second.c_str(), nullptr, 10);
    // For a partial answer the content length covers only the remaining bytes. With 100 held and
    // 900 announced, progress starts at 100 of 1000 and the body is appended.
    if (head.status == 206) {
      base = held;
      total = held + length;
      out.open(part, std::ios::binary | std::ios::app);
    } else {  // the server ignored the range: start the partial file over
      base = 0;
      total = length;
      out.open(part, std::ios::binary | std::ios::trunc);
    }
    if (!out) throw OsError("Could not write " + part.string() + ".");
    if (progress) progress(download_event(name, "Downloading", base, total));
  };
  try {
    http::Response res = http::perform(request, [&](const http::Response& head, std::string_view chunk) {
      // The head is examined with the first chunk, before any of that chunk is written, so an
      // error page never ends up in the partial file.
      if (!opened) open(head);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      if (!out) throw OsError("Could not write " + part.string() + ".");
      std::uintmax_t before = copied;
      copied += chunk.size();
      since_event += chunk.size();
      if (since_event >= CHUNK) {
        // The remainder is carried over rather than reset. With chunks of 3 MiB, the third brings
        // the count to 9 MiB, an event is sent, and 1 MiB counts towards the next one.
        since_event %= CHUNK;
        if (progress) progress(download_event(name, "Downloading", base + copied, total));
      }
      // Prints each multiple of 128 MiB that this chunk crossed. Going from 120 to 130 MiB gives a
      // first mark of (0 + 1) * 128 = 128, which is printed, and the next, 256, ends the loop. The
      // marks count bytes received in this attempt and leave out those already held.
      for (std::uintmax_t mark = (before / PRINT_EVERY + 1) * PRINT_EVERY; mark <= copied; mark += PRINT_EVERY)
        say("  " + name + ": " + std::to_string(mark / MiB) + " MiB");
    });
    if (!opened) open(res);  // an empty body is still a complete answer
  } catch (const Refused& r) {
    out.close();
    if (r.status == 416) {  // the partial file is not a prefix the server can continue
      fs::remove(part, ec);
      return false;
    }
    // Other error statuses leave the partial file as it was, because `open` throws before it
    // touches the file.
    throw OsError("Could not download " + name + ": the server answered " + std::to_string(r.status) + ".");
  } catch (const http::TransportError& e) {
    // Bytes received before the connection failed stay on disk for the next call to resume from.
    // The error keeps timeouts apart from other failures.
    out.close();
    throw OsError(e.timed_out ? OsError::Kind::TimedOut : OsError::Kind::Other,
                  "Could not download " + name + ": " + e.what() + ".");
  }
  out.flush();
  if (!out) throw OsError("Could not write " + part.string() + ".");
  out.close();
  // Reports the last bytes short of a full step. When the body ended exactly on a step, the event
  // for it has already been sent.
  if (since_event > 0 && progress) progress(download_event(name, "Downloading", base + copied, total));
  return true;
}

// The key looked up under each component of the installation data. Anything that is neither
// Windows nor 64-bit ARM uses the last value.
const char* PLATFORM =
#if defined(_WIN32)
    "windows-x86_64";
#elif defined(__aarch64__)
    "linux-aarch64";
#else
    "linux-x86_64";
#endif

constexpr const char* FFMPEG_MISSING =
    "FFmpeg is not installed. Install it (sudo apt install ffmpeg) so that ffmpeg and ffprobe are on PATH, then "
    "run setup again.";
constexpr const char* OLLAMA_MISSING =
    "Install Ollama so that ollama is on PATH, then run setup again, or use the built-in lite models.";

// The installation data's download of one component for this platform: url, sha256,
// archive and, for the model server, the executable's path inside its tree. Nothing when it
// has none, or none with a valid digest: a downloaded program is run, so an archive is used
// only with a digest to check it by, and a download that cannot be checked is never offered.
std::optional<Json> verified_download(const Place& place, const std::string& component) {
  std::ifstream in(place.installation_data, std::ios::binary);
  if (!in) return std::nullopt;
  // Parsing without exceptions yields a discarded value for malformed JSON, so a broken data file
  // counts as offering no download, the same as an absent one.
  Json data = Json::parse(in, nullptr, false);
  if (data.is_discarded() || !data.is_object() || !data.contains(component) || !data[component].is_object() ||
      !data[component].contains(PLATFORM) || !data[component][PLATFORM].is_object())
    return std::nullopt;
  Json entry = data[component][PLATFORM];
  if (!entry.contains("sha256") || !entry["sha256"].is_string() || !is_sha256(entry["sha256"])) return std::nullopt;
  // An entry with a valid digest but no address or archive name is treated as an error in the data
  // and reported, not passed over like an entry without a digest.
  for (const char* key : {"url", "archive"}) {
    if (!entry.contains(key) || !entry[key].is_string() || entry[key].get<std::string>().empty())
      throw RuntimeFailure("The installation data has no " + std::string(key) + " for " + component + ".");
  }
  std::string archive = entry["archive"];
  // The name is appended to the downloads folder, so it must be a bare file name. "a/b.zip" is
  // refused because its last component, "b.zip", differs from the whole.
  if (fs::path(archive).filename().string() != archive || archive == "." || archive == "..")
    throw RuntimeFailure("The installation data names an invalid archive for " + component + ".");
  return entry;
}

std::optional<fs::path> find_on_path(const std::string& search_path, const std::string& name) {
  std::istringstream in(search_path);
  for (std::string dir; std::getline(in, dir, ':');) {
    // Shells read an empty PATH entry as the current folder; here it is skipped, so adoption
    // doesn't depend on where the program was started.
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    // The result is resolved through symbolic links, so the workspace link and the recorded digest
    // refer to the actual file.
    if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) return fs::canonical(candidate, ec);
  }
  return std::nullopt;
}

// Records where a tool came from. For a downloaded tool the digest is that of the archive, for an
// adopted one that of the executable itself.
void write_provenance(const fs::path& folder, const std::string& url, const std::string& sha256) {
  write_file_atomically(folder / "download-provenance.json", Json{{"url", url}, {"sha256", sha256}}.dump(2) + "\n");
}

// Copies a tree into `to`, merging with what is there; `last` (relative) is copied after
// everything else, so a marker file appears only once the tree is whole.
void merge_tree(const fs::path& from, const fs::path& to, const fs::path& last) {
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    fs::path rel = it->path().lexically_relative(from);
    // Links must be tested first, since `is_directory` follows them and would take a link to a
    // folder for a folder. The link's target text is copied unchanged, so relative links keep
    // working within the new tree.
    if (it->is_symlink()) {
      fs::create_directories((to / rel).parent_path());
      symlink_atomically(fs::read_symlink(it->path()), to / rel);
    } else if (it->is_directory()) {
      fs::create_directories(to / rel);
    } else if (rel != last) {
      fs::create_directories((to / rel).parent_path());
      copy_file_atomically(it->path(), to / rel);
    }
  }
  if (fs::exists(from / last)) {
    fs::create_directories((to / last).parent_path());
    copy_file_atomically(from / last, to / last);
  }
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

// Reads in blocks of 1 MiB, so memory use doesn't grow with the file. The last read usually comes
// up short and sets the end-of-file state, yet its bytes still count, which is why `gcount` is
// tested rather than the stream.
std::string sha256_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw OsError(OsError::Kind::NotFound, "Could not read " + file.string() + ".");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount()));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &n);
  return hex(digest.data(), n);
}

std::string download(const std::string& url, const fs::path& target, const std::optional<std::string>& expected_sha256,
                     const Progress& progress, std::chrono::seconds io_timeout) {
  fs::create_directories(target.parent_path());
  const std::string name = target.filename().string();
  // A target that fails its digest is removed here, which makes the next test start a download.
  // This also catches a file left by a run that stopped after the rename but before verification.
  // Without an expected digest an existing target is kept whatever it holds.
  if (fs::exists(target) && expected_sha256 && sha256_file(target) != *expected_sha256) fs::remove(target);
  if (!fs::exists(target)) {
    fs::path part = target;
    part += ".part";
    say("Downloading " + name);
    // A false result means the partial file has been deleted, so the second attempt sends no Range
    // header and asks for the whole file.
    if (!transfer(url, part, name, progress, io_timeout)) transfer(url, part, name, progress, io_timeout);
    fs::rename(part, target);
  }
  std::uintmax_t size = fs::file_size(target);
  if (progress) progress(download_event(name, "Verifying", size, size));
  // The digest is taken from the finished file rather than from the stream, so bytes kept from an
  // earlier attempt are checked together with the new ones.
  std::string digest = sha256_file(target);
  if (expected_sha256 && digest != *expected_sha256) {
    fs::remove(target);
    throw RuntimeFailure("Checksum mismatch for " + target.string());
  }
  return digest;
}

namespace {

// Owns one libarchive handle for a single forward pass over an archive. Going through the members
// again needs a new reader. All formats and compression filters known to the library are enabled,
// so the type is detected from the content.
struct ArchiveReader {
  explicit ArchiveReader(const fs::path& file) : a(archive_read_new()) {
    archive_read_support_format_all(a);
    archive_read_support_filter_all(a);
    if (archive_read_open_filename(a, file.c_str(), 1 << 16) != ARCHIVE_OK)
      throw RuntimeFailure("Could not open the archive " + file.string() + ": " + archive_error_string(a));
  }
  ~ArchiveReader() { archive_read_free(a); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  // The next member, or null at the end.
  archive_entry* next() {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return nullptr;
    if (rc < ARCHIVE_WARN) throw RuntimeFailure(std::string("Could not read the archive: ") + archive_error_string(a));
    return entry;
  }
  struct archive* a;
};

// Compares whole path components without looking at the disk. For the root "/w/x", "/w/x/../y"
// becomes "/w/y", whose relative form "../y" is refused, and so is "/w/xy", which a plain prefix
// test would accept. The root itself counts as inside.
bool inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.lexically_normal();
  auto c = candidate.lexically_normal();
  auto rel = c.lexically_relative(r);
  if (rel.empty()) return false;
  if (rel == ".") return true;
  return *rel.begin() != "..";
}

// Member names as written in the archive, with Windows separators read as separators too.
std::string member_name(archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  std::string name = raw ? raw : "";
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

// Also true for an empty name, so callers refuse it along with absolute ones, and for Windows
// drive forms such as "C:/x", whatever the system.
bool absolute_name(const std::string& name) {
  return name.empty() || name[0] == '/' || (name.size() >= 2 && name[1] == ':');
}

void write_member(struct archive* a, archive_entry* entry, const fs::path& file) {
  fs::create_directories(file.parent_path());
  fs::path tmp = temporary_beside(file);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written = 0;
    int rc;
    while ((rc = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) {
      // Sparse members skip runs of zeros. If 4096 bytes are written and the next block has offset
      // 8192, the stream seeks ahead and the gap reads back as zeros.
      if (offset > written) {  // a sparse hole
        out.seekp(offset);
        written = offset;
      }
      out.write(static_cast<const char*>(block), static_cast<std::streamsize>(size));
      written += static_cast<la_int64_t>(size);
    }
    out.flush();
    // Only the end-of-data code means the member is complete. Any other code that ended the loop,
    // or a failed stream, removes the temporary file.
    if (rc != ARCHIVE_EOF || !out) {
      out.close();
      std::error_code ec;
      fs::remove(tmp, ec);
      throw RuntimeFailure("Could not unpack " + file.filename().string() + ": " +
                           (archive_error_string(a) ? archive_error_string(a) : "write failed"));
    }
  }
  // The mask drops the set-user, set-group and sticky bits. Owner read and write are added so that
  // a member stored as read-only can still be read and changed by the installation's owner.
  fs::permissions(tmp, static_cast<fs::perms>(archive_entry_perm(entry) & 0777) | fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(tmp, file);
}

}  // namespace

void extract(const fs::path& archive_file, const fs::path& destination) {
  fs::create_directories(destination);
  // Made absolute and normalised once, so that the relative paths computed from it below compare
  // consistently.
  const fs::path root = fs::absolute(destination).lexically_normal();

  // First pass: every member is checked before anything is written.
  std::set<fs::path> links;  // symbolic link members, relative
  std::vector<std::string> names;  // as written, before normalisation
  {
    ArchiveReader reader(archive_file);
    while (archive_entry* entry = reader.next()) {
      std::string name = member_name(entry);
      if (absolute_name(name) || !inside(root, root / name)) throw RuntimeFailure("Unsafe archive path");
      fs::path rel = (root / name).lexically_normal().lexically_relative(root);
      names.push_back(name);
      if (archive_entry_filetype(entry) == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        std::string t = target ? target : "";
        for (char& c : t)
          if (c == '\\') c = '/';
        // A symbolic link's target is resolved from the folder that holds the link. For
        // "bin/tool", "../lib/tool" stays inside the root, while "../../tool" leaves it and is
        // refused. A hard link's target, tested below, is counted from the archive's root instead.
        if (absolute_name(t) || !inside(root, (root / rel).parent_path() / t)) throw RuntimeFailure("Unsafe archive path");
        links.insert(rel);
      }
      if (const char* hard = archive_entry_hardlink(entry)) {
        std::string h = hard;
        if (absolute_name(h) || !inside(root, root / h)) throw RuntimeFailure("Unsafe archive path");
      }
    }
  }
  // A member below a link member would be written wherever the link points, which the
  // lexical check above cannot see.
  for (const auto& name : names) {
    fs::path prefix;
    fs::path written = fs::path(name);
    for (auto part = written.begin(); part != written.end(); ++part) {
      // The last component is left out, so a link member doesn't match itself; only the folders
      // leading to a member are compared with the links.
      if (std::next(part) == written.end()) break;
      prefix /= *part;
      fs::path normal = (root / prefix).lexically_normal().lexically_relative(root);
      if (links.count(normal)) throw RuntimeFailure("Unsafe archive path");
    }
  }

  ArchiveReader reader(archive_file);
  while (archive_entry* entry = reader.next()) {
    fs::path rel = (root / member_name(entry)).lexically_normal().lexically_relative(root);
    fs::path out = root / rel;
    // Archives often begin with an entry for "./", which stands for the destination and already
    // exists.
    if (rel == ".") continue;
    // Tested before the file type, because a hard link entry names an earlier member instead of
    // bringing its own data. It becomes an independent copy, so its source must already have been
    // unpacked.
    if (const char* hard = archive_entry_hardlink(entry)) {
      fs::path source = (root / hard).lexically_normal();
      fs::create_directories(out.parent_path());
      copy_file_atomically(source, out);
      continue;
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        fs::create_directories(out);
        break;
      case AE_IFLNK:
        fs::create_directories(out.parent_path());
        symlink_atomically(archive_entry_symlink(entry), out);
        break;
      case AE_IFREG:
        write_member(reader.a, entry, out);
        break;
      default:  // devices, pipes and sockets have no place in a tool archive
        break;
    }
  }
}

// An unset PATH becomes an empty string, with which no tool is found.
Place Place::current() {
  const auto& folders = paths::folders();
  const char* path = std::getenv("PATH");
  return Place{folders.runtime, folders.assets / "packaging" / "runtime-downloads.json", path ? path : "",
               folders.assets / "models" / "lite" / "server.js"};
}

std::string executable(const std::string& name) {
#ifdef _WIN32
  return name + ".exe";
#else
  return name;
#endif
}

// Returns 0 when the file system can't be queried, so a caller can't tell that from a full disk.
// The figure is the space open to ordinary processes, without blocks reserved for the
// administrator.
std::uintmax_t free_bytes(const fs::path& folder) {
  std::error_code ec;
  auto info = fs::space(folder, ec);
  return ec ? 0 : info.available;
}

Outcome ffmpeg(const Progress& progress, const Place& place) {
  const fs::path home = place.runtime / "ffmpeg";
  const fs::path marker = fs::path("bin") / executable("ffmpeg");
  // This file alone decides whether FFmpeg counts as installed, so both ways below must create it
  // after everything else. A run that stops early is then repeated in full.
  if (fs::exists(home / marker)) return Outcome::AlreadyInstalled;

  auto tool = find_on_path(place.search_path, executable("ffmpeg"));
  auto probe = find_on_path(place.search_path, executable("ffprobe"));
  // Both tools must be found; with only one on PATH, neither is adopted and the download is tried.
  if (tool && probe) {
    fs::create_directories(home / "bin");
    symlink_atomically(*probe, home / "bin" / executable("ffprobe"));
    write_provenance(home, "file://" + tool->string(), sha256_file(*tool));
    symlink_atomically(*tool, home / marker);
    say("FFmpeg ready (using " + tool->string() + ")");
    return Outcome::Adopted;
  }

  auto download_data = verified_download(place, "ffmpeg");
  if (!download_data) throw RuntimeFailure(FFMPEG_MISSING);
  const Json& data = *download_data;
  const fs::path archive = place.runtime / "downloads" / data["archive"].get<std::string>();
  const fs::path unpacked = place.runtime / "ffmpeg-extracted";
  download(data["url"], archive, data["sha256"].get<std::string>(), progress);
  // Clears what an interrupted run may have left, which would otherwise mix with the new tree.
  remove_quietly(unpacked);
  extract(archive, unpacked);
  std::optional<fs::path> tree;
  // The archive is expected to wrap its content in a top-level folder. Only direct children are
  // searched, and the first one holding the executable is used.
  for (const auto& child : fs::directory_iterator(unpacked)) {
    if (child.is_directory() && fs::exists(child.path() / marker)) {
      tree = child.path();
      break;
    }
  }
  if (!tree) {
    remove_quietly(unpacked);
    throw RuntimeFailure("The FFmpeg archive does not hold " + marker.string() + ".");
  }
  fs::create_directories(home);
  write_provenance(home, data["url"], data["sha256"]);
  merge_tree(*tree, home, marker);
  // Deleted only after the merge, so a run that fails before this point can use the verified
  // archive again without downloading it.
  fs::remove(archive);
  remove_quietly(unpacked);
  say("FFmpeg ready");
  return Outcome::Downloaded;
}

fs::path ollama_executable(const Place& place) {
  std::string relative = executable("ollama");
  std::ifstream in(place.installation_data, std::ios::binary);
  Json data = in ? Json::parse(in, nullptr, false) : Json();
  if (data.is_object() && data.contains("ollama") && data["ollama"].contains(PLATFORM) &&
      data["ollama"][PLATFORM].contains("executable") && data["ollama"][PLATFORM]["executable"].is_string()) {
    fs::path p = data["ollama"][PLATFORM]["executable"].get<std::string>();
    // A configured path that is absolute or climbs out of the folder is ignored and the default
    // name stays. "bin/ollama" would give runtime/ollama/bin/ollama.
    if (p.is_relative() && inside(place.runtime / "ollama", place.runtime / "ollama" / p)) relative = p.string();
  }
  return place.runtime / "ollama" / relative;
}

Outcome ollama(const Progress& progress, const Place& place) {
  const fs::path home = place.runtime / "ollama";
  const fs::path exe = ollama_executable(place);
  if (fs::exists(exe)) return Outcome::AlreadyInstalled;

  if (auto tool = find_on_path(place.search_path, executable("ollama"))) {
    fs::create_directories(exe.parent_path());
    // Written before the link, because once the link exists later runs return early and would not
    // add the record.
    write_provenance(home, "file://" + tool->string(), sha256_file(*tool));
    symlink_atomically(*tool, exe);
    say("Ollama ready (using " + tool->string() + ")");
    return Outcome::Adopted;
  }

  auto download_data = verified_download(place, "ollama");
  if (!download_data) throw RuntimeFailure(OLLAMA_MISSING);
  const Json& data = *download_data;
  const fs::path archive = place.runtime / "downloads" / data["archive"].get<std::string>();
  const fs::path unpacked = place.runtime / "ollama-extracted";
  download(data["url"], archive, data["sha256"].get<std::string>(), progress);
  remove_quietly(unpacked);
  extract(archive, unpacked);
  // The archive must hold the executable at the same path below its root as it will have in the
  // final folder. Unlike the FFmpeg archive, it is used without looking for a wrapping folder.
  const fs::path relative = exe.lexically_relative(home);
  if (!fs::exists(unpacked / relative)) {
    remove_quietly(unpacked);
    throw RuntimeFailure("The Ollama archive does not hold " + relative.string() + ".");
  }
  write_provenance(unpacked, data["url"], data["sha256"]);
  // Unpacked beside the final folder and moved in whole, so a failed unpacking never leaves
  // a half-installed server under its final name.
  std::error_code ec;
  // Moving the whole folder works only while the final one doesn't exist. If it does, or if the
  // rename fails, the executable is still absent and the merge below copies the tree, with the
  // executable last.
  if (!fs::exists(home)) {
    fs::rename(unpacked, home, ec);
  }
  if (!fs::exists(exe)) {
    merge_tree(unpacked, home, relative);
    remove_quietly(unpacked);
  }
  fs::remove(archive);
  say("Ollama ready");
  return Outcome::Downloaded;
}

bool ollama_available(const Place& place) {
  if (fs::exists(ollama_executable(place)) || find_on_path(place.search_path, executable("ollama"))) return true;
  try {
    return verified_download(place, "ollama").has_value();
  } catch (const RuntimeFailure&) {
    return false;  // installation data that names no usable archive offers nothing
  }
}

namespace {

fs::path lite_record_file(const Place& place) { return place.runtime / "lite" / "runtime.json"; }

}  // namespace

Outcome lite(const Place& place) {
  auto node = find_on_path(place.search_path, executable("node"));
  if (!node)
    throw RuntimeFailure(
        "The built-in lite models need Node.js. Install it (sudo apt install nodejs), then run setup again.");
  std::error_code ec;
  const fs::path folder = place.lite_program.parent_path();
  if (!fs::is_regular_file(place.lite_program, ec) || !fs::is_directory(folder / "node_modules", ec))
    throw RuntimeFailure("The built-in lite models are not installed in " + folder.string() +
                         ". Run scripts/bootstrap in the source tree, or install the reelwright package again.");
  const Json record{{"node", node->string()}, {"program", fs::absolute(place.lite_program).lexically_normal().string()}};
  // Compares both paths, so a moved Node.js or program leads to a new record. A missing or
  // malformed record reads as null, which never equals the new one.
  if (lite_record(place) == record) return Outcome::AlreadyInstalled;
  fs::create_directories(lite_record_file(place).parent_path());
  write_file_atomically(lite_record_file(place), record.dump(2) + "\n");
  say("Lite models ready (using " + node->string() + ")");
  return Outcome::Adopted;
}

Json lite_record(const Place& place) {
  std::ifstream in(lite_record_file(place), std::ios::binary);
  if (!in) return nullptr;
  Json record = Json::parse(in, nullptr, false);
  // Malformed JSON parses to a discarded value, which isn't an object and so gives null here too.
  if (!record.is_object() || !record.contains("node") || !record["node"].is_string() || !record.contains("program") ||
      !record["program"].is_string())
    return nullptr;
  return record;
}

// Ollama wins when both are present. For the lite runtime the record is enough; whether its paths
// still exist isn't checked here.
std::optional<local_ai::Runtime> installed_runtime(const Place& place) {
  std::error_code ec;
  if (fs::exists(ollama_executable(place), ec)) return local_ai::Runtime::Ollama;
  if (!lite_record(place).is_null()) return local_ai::Runtime::Lite;
  return std::nullopt;
}

// An existing installation decides first, so a workspace set up with the lite runtime keeps it
// even when Ollama could now be installed.
local_ai::Runtime planned_runtime(const Place& place) {
  if (auto installed = installed_runtime(place)) return *installed;
  return ollama_available(place) ? local_ai::Runtime::Ollama : local_ai::Runtime::Lite;
}

}  // namespace reelwright::setup_runtime
