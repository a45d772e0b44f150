#pragma once
// What the operating system says about the volumes and shares that hold folders. Nothing here
// writes anything or reads file contents; only mount tables, device databases and file-system
// headers are consulted.
//
// Linux forms of the identity text:
//   drive   "vol:" + file-system UUID (else partition UUID), lower case
//   share   "smb:\\server\share\" (cifs, smb3, GVFS smb), "nfs:server:/export",
//           "sshfs:user@host:/path"
//   other   "" (no persistent identity; the probed folder is its own mount)

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace reelwright::platform {

struct VolumeProbe {
  std::string identity;     // empty when the place has no persistent identity
  std::string mount;        // drive or share mount point with a trailing "/", else the folder
  // The folder of the volume (or share) that is mounted at `mount`: "/" for a whole volume,
  // "/DCIM" for a bind mount of its DCIM folder, a btrfs subvolume's path, the folder of a
  // share a cifs mount reaches. Paths relative to the volume start below it.
  std::string mount_root = "/";
  std::string name;         // label, share name, or the folder's name
  std::string kind;         // "drive", "network" or "folder"
  std::string device_type;  // user-facing device label
  std::string filesystem;   // real file-system type of a drive; empty otherwise
  std::optional<std::int64_t> capacity;  // bytes; null for shares
  std::optional<std::int64_t> free;      // bytes available to the user; null for shares
  // Facts that tell apart two file systems with the same identity (a `dd` clone, two cards
  // a camera formatted with the same serial): "size=<bytes of the partition>" and
  // ";part=<partition UUID>" when there is one. Empty for shares and folders.
  std::string tiebreak;
  std::string resolved;  // the probed folder with every link resolved
};

// A failing system query. `message` is what the user reads.
struct VolumeError : std::runtime_error {
  enum class Kind { NotFound, PermissionDenied, Other };
  VolumeError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
  Kind kind;
};

// Where the system facts are read from. Tests point these at fixture trees: a mountinfo text
// under proc/self/, a fake sysfs, a dev tree with disk/by-uuid links (device nodes may be
// image files), and a udev database under run/udev/data.
struct SystemRoots {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path dev = "/dev";
  std::filesystem::path run = "/run";
  // The id of the mount holding a resolved path, as mountinfo's first field gives it; nullopt
  // when the system cannot say. Empty: the kernel is asked with statx. A function that always
  // answers nullopt makes the lookup fall back to the longest matching mount point.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> mount_id_of;
};

// Volume queries over one set of roots. Thread-safe; the parsed mount table is cached and
// re-read whenever the system reports a change (or the fixture file changes).
class Volumes {
 public:
  explicit Volumes(SystemRoots roots = {});
  ~Volumes();
  Volumes(const Volumes&) = delete;
  Volumes& operator=(const Volumes&) = delete;

  // The probe of an absolute folder path. Throws VolumeError: NotFound (message: the path)
  // when it is not an existing folder, PermissionDenied or Other with the system's text.
  // A share's server is not contacted beyond resolving the path itself.
  VolumeProbe identify(const std::filesystem::path& folder) const;

  // User-facing label of the device behind a mount path. Never fails.
  std::string device_type(const std::string& mount) const;

  // Mount points (with a trailing "/") of local block-device file systems, one per device;
  // never network shares, optical discs or pseudo file systems. A device seen only through
  // mounts of its sub-folders (bind mounts, btrfs subvolumes) is listed by the one closest
  // to the volume's root.
  std::vector<std::string> mounts() const;

  // Mount points (with a trailing "/") of the network shares mounted now, from the mount
  // table alone: no server is contacted.
  std::vector<std::string> network_mounts() const;

  // True when the absolute `path` may lie on a network share (or another user-space file
  // system that can stop answering). Decided from the mount table, following symbolic links
  // only while they lie on local file systems, so it never waits for a server.
  bool on_network_mount(const std::filesystem::path& path) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Size and free bytes (available to this user) of the file system holding `path`, from
// statvfs; nothing when the system cannot say (a missing folder, a gone mount).
struct FileSystemSpace {
  std::int64_t total = 0;
  std::int64_t free = 0;
};
std::optional<FileSystemSpace> file_system_space(const std::filesystem::path& path);

// The process's view of the real system.
const Volumes& system_volumes();

// Lower case by the rule Windows applies to paths and share names (per code point, UTF-8 in
// and out; invalid sequences are kept as they are).
std::string windows_lower(std::string_view text);

}  // namespace reelwright::platform
