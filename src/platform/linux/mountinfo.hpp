#pragma once
// The kernel's table of mounts (/proc/self/mountinfo), parsed, and a cache of it that is
// re-read only when the table changes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reelwright::platform::linux_fs {

struct MountEntry {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;         // the folder of the file system that is mounted here
  std::string mount_point;  // where it is mounted, escapes decoded
  std::string fstype;
  std::string source;
  std::string super_options;
};

// Parses mountinfo text; lines that do not have the documented shape are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Decodes the octal escapes (\040 for a space, \011, \012, \134) the kernel writes.
std::string decode_octal_escapes(std::string_view text);

// Decodes escapes of one byte written as `introducer` and two hexadecimal digits: udev's
// "\x20" (ID_FS_LABEL_ENC, by-label link names) and GVFS's "%20".
std::string decode_hex_escapes(std::string_view text, std::string_view introducer);

// True when `path` is `prefix` or lies below it, comparing whole components.
bool path_within(std::string_view path, std::string_view prefix);

using MountTable = std::shared_ptr<const std::vector<MountEntry>>;

// Caches the parsed table of one mountinfo file. The kernel flags a change of the mount table
// with POLLPRI on an open mountinfo descriptor; a fixture file is re-read when its stamp
// (inode, size, modification time) changes.
class MountTableCache {
 public:
  explicit MountTableCache(std::filesystem::path mountinfo);
  ~MountTableCache();
  MountTableCache(const MountTableCache&) = delete;
  MountTableCache& operator=(const MountTableCache&) = delete;

  // The current table; empty when the file cannot be read.
  MountTable table();

 private:
  bool changed();  // requires mutex_
  void reload();   // requires mutex_

  std::filesystem::path path_;
  std::mutex mutex_;
  int fd_ = -1;        // guarded by mutex_; kept open to receive change notices
  std::string stamp_;  // guarded by mutex_
  MountTable table_;   // guarded by mutex_
};

// The entry of the mount that holds the resolved absolute `path`: the one whose id is
// `mount_id` when given and present, else the longest mount point that contains the path
// (the later of equal ones, since it hides the earlier).
const MountEntry* enclosing_mount(const std::vector<MountEntry>& table, std::string_view path,
                                  std::optional<std::uint64_t> mount_id);

// The mount id the kernel reports for a path (statx STATX_MNT_ID), or nullopt.
std::optional<std::uint64_t> statx_mount_id(const std::filesystem::path& path);

}  // namespace reelwright::platform::linux_fs
