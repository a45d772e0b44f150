// Volume queries on Linux: the enclosing mount comes from statx mount ids matched against
// mountinfo (exact for bind mounts and btrfs subvolumes, where st_dev misleads), identities
// from the file system's UUID or the share's address.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/linux/block_devices.hpp"
#include "platform/linux/mountinfo.hpp"
#include "platform/linux/network_shares.hpp"
#include "platform/volumes.hpp"

namespace reelwright::platform {

namespace fs = std::filesystem;
using namespace linux_fs;

struct Volumes::State {
  explicit State(SystemRoots r) : roots(std::move(r)), cache(roots.proc / "self" / "mountinfo") {}
  SystemRoots roots;
  mutable MountTableCache cache;

  std::optional<std::uint64_t> mount_id(const fs::path& resolved) const {
    return roots.mount_id_of ? roots.mount_id_of(resolved) : statx_mount_id(resolved);
  }

  // The block device behind a mount: its own device number, or for FUSE (fuseblk) and
  // btrfs, which report an anonymous 0:N, the device node named as the source.
  std::optional<DeviceNumber> device_of(const MountEntry& entry) const {
    if (entry.major != 0) return DeviceNumber{entry.major, entry.minor};
    constexpr std::string_view DEV = "/dev/";
    if (entry.source.compare(0, DEV.size(), DEV) != 0) return std::nullopt;
    std::error_code ec;
    fs::path node = roots.dev / entry.source.substr(DEV.size());
    fs::path resolved = fs::weakly_canonical(node, ec);
    return device_number_of(roots, (ec ? node : resolved).filename().string());
  }
};

namespace {

[[noreturn]] void fail_for_errno(int error, const std::string& path) {
  if (error == ENOENT || error == ENOTDIR) throw VolumeError(VolumeError::Kind::NotFound, path);
  if (error == EACCES || error == EPERM)
    throw VolumeError(VolumeError::Kind::PermissionDenied, std::strerror(error));
  throw VolumeError(VolumeError::Kind::Other, std::strerror(error));
}

void fill_space(const fs::path& folder, VolumeProbe& probe) {
  auto space = file_system_space(folder);
  if (!space) return;
  probe.capacity = space->total;
  probe.free = space->free;
}

std::string with_trailing_slash(std::string path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

// No persistent identity: the folder stands for itself.
VolumeProbe folder_probe(const fs::path& folder, const fs::path& resolved) {
  VolumeProbe probe;
  probe.mount = folder.string();
  probe.resolved = resolved.string();
  std::string name = folder.filename().string();
  if (name.empty()) name = folder.parent_path().filename().string();  // "/a/b/" names "b"
  probe.name = name.empty() ? "Media folder" : name;
  probe.kind = "folder";
  probe.device_type = "Local folder";
  fill_space(folder, probe);
  return probe;
}

fs::path resolved_path(const fs::path& path) {
  char buffer[PATH_MAX];
  if (!realpath(path.c_str(), buffer)) fail_for_errno(errno, path.string());
  return fs::path(buffer);
}

}  // namespace

Volumes::Volumes(SystemRoots roots) : state_(std::make_unique<State>(std::move(roots))) {}
Volumes::~Volumes() = default;

VolumeProbe Volumes::identify(const fs::path& folder) const {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) fail_for_errno(errno, folder.string());
  if (!S_ISDIR(st.st_mode)) throw VolumeError(VolumeError::Kind::NotFound, folder.string());
  fs::path resolved = resolved_path(folder);

  MountTable table = state_->cache.table();
  const MountEntry* entry = enclosing_mount(*table, resolved.string(), state_->mount_id(resolved));
  if (!entry) return folder_probe(folder, resolved);

  if (auto share = network_share(*entry, resolved.string())) {
    VolumeProbe probe;
    probe.identity = share->identity;
    probe.mount = share->mount;
    probe.mount_root = share->root;
    probe.name = share->name;
    probe.kind = "network";
    probe.device_type = "Network folder";
    probe.resolved = resolved.string();
    return probe;
  }

  auto device = state_->device_of(*entry);
  if (!device) return folder_probe(folder, resolved);
  BlockFacts facts = block_facts(state_->roots, *device);
  std::string uuid = facts.uuid.empty() ? facts.part_uuid : facts.uuid;
  if (uuid.empty()) return folder_probe(folder, resolved);

  VolumeProbe probe;
  probe.identity = "vol:" + windows_lower(uuid);
  probe.mount = with_trailing_slash(entry->mount_point);
  probe.mount_root = entry->root.empty() ? "/" : entry->root;
  probe.resolved = resolved.string();
  // A copy made with dd carries the same UUID (FAT and exFAT serials are only 32 bits, and
  // a camera may format every card alike); the device's size and partition tell such
  // copies apart. The label is no help: cameras label all their cards alike, and users
  // rename theirs.
  if (auto size = device_size(state_->roots, *device)) probe.tiebreak = "size=" + std::to_string(*size);
  if (!facts.part_uuid.empty() && facts.part_uuid != uuid)
    probe.tiebreak += (probe.tiebreak.empty() ? "part=" : ";part=") + windows_lower(facts.part_uuid);
  probe.name = facts.label.empty() ? "Media drive" : facts.label;
  probe.kind = "drive";
  probe.device_type = block_device_label(state_->roots, *device, facts);
  // FUSE drivers (exFAT, NTFS) show "fuseblk"; the device's own superblock names the type.
  bool fuse = entry->fstype.compare(0, 4, "fuse") == 0;
  probe.filesystem = fuse && !facts.fstype.empty() ? facts.fstype : entry->fstype;
  fill_space(resolved, probe);
  return probe;
}

std::string Volumes::device_type(const std::string& mount) const {
  try {
    fs::path path(mount);
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (ec) resolved = path.lexically_normal();
    MountTable table = state_->cache.table();
    std::optional<std::uint64_t> id;
    if (fs::exists(resolved, ec)) id = state_->mount_id(resolved);
    const MountEntry* entry = enclosing_mount(*table, resolved.string(), id);
    if (!entry) return "Local folder";
    if (network_share(*entry, resolved.string())) return "Network folder";
    auto device = state_->device_of(*entry);
    if (!device) return "Local folder";
    BlockFacts facts;
    facts.cdrom = is_optical(state_->roots, *device);
    return block_device_label(state_->roots, *device, facts);
  } catch (const std::exception&) {
    return "Local folder";
  }
}

std::vector<std::string> Volumes::mounts() const {
  MountTable table = state_->cache.table();
  // One mount per device: the same device twice would look like the drive being connected
  // twice. The whole volume is preferred over mounts of its folders, and of those the one
  // nearest the volume's root, which reaches the most of it.
  struct Choice {
    std::pair<unsigned, unsigned> device;
    const MountEntry* entry;
  };
  std::vector<Choice> chosen;
  auto depth = [](const std::string& root) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < root.size(); ++i) n += root[i] == '/' && root[i + 1] != '/';
    return n;
  };
  for (const auto& entry : *table) {
    if (network_share(entry, entry.mount_point)) continue;
    auto device = state_->device_of(entry);
    if (!device || is_optical(state_->roots, *device)) continue;
    std::pair key{device->major, device->minor};
    auto known = std::find_if(chosen.begin(), chosen.end(), [&](const Choice& c) { return c.device == key; });
    if (known == chosen.end())
      chosen.push_back({key, &entry});
    else if (depth(entry.root) < depth(known->entry->root))
      known->entry = &entry;
  }
  std::vector<std::string> out;
  for (const auto& c : chosen) out.push_back(with_trailing_slash(c.entry->mount_point));
  return out;
}

std::vector<std::string> Volumes::network_mounts() const {
  MountTable table = state_->cache.table();
  std::vector<std::string> out;
  for (const auto& entry : *table) {
    auto share = network_share(entry, entry.mount_point);
    if (!share) continue;
    std::string mount = with_trailing_slash(entry.mount_point);
    if (std::find(out.begin(), out.end(), mount) == out.end()) out.push_back(mount);
  }
  return out;
}

bool Volumes::on_network_mount(const fs::path& path) const {
  MountTable table = state_->cache.table();
  fs::path current = path.lexically_normal();
  // Resolves links one component at a time, asking the mount table about each folder before
  // touching it: lstat and readlink run on local file systems only.
  for (int hops = 0; hops < 40; ++hops) {
    fs::path walked = "/";
    bool restarted = false;
    for (auto part = current.begin(); part != current.end(); ++part) {
      if ((part == current.begin() && *part == "/") || part->empty()) continue;
      walked /= *part;
      const MountEntry* entry = enclosing_mount(*table, walked.string(), std::nullopt);
      if (entry && may_stop_answering(*entry)) return true;
      struct stat st {};
      if (lstat(walked.c_str(), &st) != 0) return false;  // nothing further to reach
      if (!S_ISLNK(st.st_mode)) continue;
      std::error_code ec;
      fs::path target = fs::read_symlink(walked, ec);
      if (ec) return false;
      fs::path rest;
      for (auto after = std::next(part); after != current.end(); ++after) rest /= *after;
      current = target.is_absolute() ? target : walked.parent_path() / target;
      if (!rest.empty()) current /= rest;
      current = current.lexically_normal();
      restarted = true;
      break;
    }
    if (!restarted) return false;
  }
  return true;  // a loop of links: be careful
}

std::optional<FileSystemSpace> file_system_space(const fs::path& path) {
  struct statvfs s {};
  if (statvfs(path.c_str(), &s) != 0) return std::nullopt;
  auto unit = static_cast<std::int64_t>(s.f_frsize);
  return FileSystemSpace{static_cast<std::int64_t>(s.f_blocks) * unit,
                         static_cast<std::int64_t>(s.f_bavail) * unit};
}

}  // namespace reelwright::platform
