/*
 * Parses the kernel's mount table, finds the mount that holds a path and keeps a parsed copy up to
 * date. MountTableCache::table takes the mutex, asks changed whether the copy is stale and lets
 * reload replace it if so. Callers receive a shared, constant snapshot, so a later reload does not
 * alter a table they still hold. enclosing_mount returns a pointer into the table it was given, so
 * that snapshot must be kept alive as long as the pointer is used.
 */
#include "platform/linux/mountinfo.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace reelwright::platform::linux_fs {

namespace {

// The pieces are views into `line` and live only as long as its text. Runs of spaces yield no
// empty pieces.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The number must fill the whole text: "12a", an empty field and a value too large for T all fail.
template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

std::string read_all(int fd) {
  std::string out;
  char buffer[16384];
  if (lseek(fd, 0, SEEK_SET) < 0) return out;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal can interrupt the read before any data arrives; that is not the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string decode_octal_escapes(std::string_view text) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash without three octal digits after it is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) &&
        octal(text[i + 3])) {
      // "\040" gives 0*64 + 4*8 + 0 = 32, a space.
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0')));
      // Skips the three digits; the loop's own step passes the backslash. A decoded backslash is
      // therefore not taken as the start of another escape.
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string decode_hex_escapes(std::string_view text, std::string_view introducer) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  std::size_t width = introducer.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound leaves room for both digits, so an escape cut off at the end is copied literally.
    if (text.compare(i, width, introducer) == 0 && i + width + 1 < text.size() &&
        hex(text[i + width]) >= 0 && hex(text[i + width + 1]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + width]) * 16 + hex(text[i + width + 1])));
      // For "\x20" the width is 2, so this adds 3 and the loop adds 1, passing all four
      // characters.
      i += width + 1;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    auto fields = split_spaces(line);
    // id parent maj:min root mount-point options [optional...] - fstype source super-options
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // The number of optional fields varies, so the positions after them are counted from the "-".
    // In "25 1 8:1 / /data rw - ext4 /dev/sda1 rw" it is field 6 and the type is field 7. A line
    // without a type after the dash is skipped.
    if (fields.size() < 6 || dash + 1 >= fields.size()) continue;
    MountEntry e;
    auto colon = fields[2].find(':');
    if (colon == std::string_view::npos || !parse_number(fields[0], e.id) ||
        !parse_number(fields[1], e.parent) || !parse_number(fields[2].substr(0, colon), e.major) ||
        !parse_number(fields[2].substr(colon + 1), e.minor))
      continue;
    // Decoding must come after the split, or a space in a folder name would break the field in
    // two.
    e.root = decode_octal_escapes(fields[3]);
    e.mount_point = decode_octal_escapes(fields[4]);
    e.fstype = decode_octal_escapes(fields[dash + 1]);
    e.source = dash + 2 < fields.size() ? decode_octal_escapes(fields[dash + 2]) : "";
    e.super_options = dash + 3 < fields.size() ? std::string(fields[dash + 3]) : "";
    entries.push_back(std::move(e));
  }
  return entries;
}

bool path_within(std::string_view path, std::string_view prefix) {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  // The root needs its own case: in "/data" the character after the prefix "/" is 'd', which the
  // component check below would refuse.
  if (prefix == "/") return !path.empty() && path.front() == '/';
  if (path.substr(0, prefix.size()) != prefix) return false;
  // "/mnt/ab" is not within "/mnt/a", because the character at 6 is 'b' and not a slash.
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

const MountEntry* enclosing_mount(const std::vector<MountEntry>& table, std::string_view path,
                                  std::optional<std::uint64_t> mount_id) {
  // An id that is not in this table falls through to the path search. The result is null if no
  // mount point contains the path.
  if (mount_id) {
    for (const auto& e : table)
      if (e.id == *mount_id) return &e;
  }
  const MountEntry* best = nullptr;
  for (const auto& e : table) {
    if (!path_within(path, e.mount_point)) continue;
    if (!best || e.mount_point.size() >= best->mount_point.size()) best = &e;
  }
  return best;
}

std::optional<std::uint64_t> statx_mount_id(const std::filesystem::path& path) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) != 0) return std::nullopt;
  // A kernel that does not know this field can still report success, so the mask tells whether the
  // id was filled in.
  if (!(sx.stx_mask & STATX_MNT_ID)) return std::nullopt;
  return sx.stx_mnt_id;
}

MountTableCache::MountTableCache(std::filesystem::path mountinfo) : path_(std::move(mountinfo)) {}

MountTableCache::~MountTableCache() {
  if (fd_ >= 0) close(fd_);
}

bool MountTableCache::changed() {
  // After a failed open, the next call to table tries again.
  if (fd_ < 0) return true;
  struct pollfd p {
    fd_, POLLPRI, 0
  };
  // The zero timeout keeps the check from blocking while the mutex is held.
  if (poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR))) return true;
  struct stat st {};
  // The path is examined, not the open descriptor, so a file replaced under the same name shows
  // its new inode.
  if (stat(path_.c_str(), &st) != 0) return true;
  std::ostringstream s;
  // The format must match the one in reload, or the stamps would never be equal and the table
  // would be parsed again on each call.
  s << st.st_ino << ':' << st.st_size << ':' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec;
  return s.str() != stamp_;
}

void MountTableCache::reload() {
  if (fd_ >= 0) close(fd_);
  fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  // If fstat fails, the stamp stays empty and matches no formatted one, which forces another
  // reload.
  stamp_.clear();
  if (fd_ < 0) {
    // An empty table, not a null pointer, lets callers use the result without a check.
    table_ = std::make_shared<const std::vector<MountEntry>>();
    return;
  }
  struct stat st {};
  if (fstat(fd_, &st) == 0) {
    std::ostringstream s;
    s << st.st_ino << ':' << st.st_size << ':' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec;
    stamp_ = s.str();
  }
  // Consume a pending change notice before reading, so a change during the read is seen next.
  struct pollfd p {
    fd_, POLLPRI, 0
  };
  poll(&p, 1, 0);
  table_ = std::make_shared<const std::vector<MountEntry>>(parse_mountinfo(read_all(fd_)));
}

MountTable MountTableCache::table() {
  std::lock_guard guard(mutex_);
  if (!table_ || changed()) reload();
  return table_;
}

}  // namespace reelwright::platform::linux_fs
