#include "platform/linux/network_shares.hpp"

#include <vector>

#include "platform/volumes.hpp"

namespace reelwright::platform::linux_fs {

namespace {

std::string with_trailing_slash(std::string path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string last_component(const std::string& path) {
  std::string trimmed = without_trailing_slash(path);
  auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::vector<std::string> components(std::string_view text, std::string_view separators) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto next = text.find_first_of(separators, i);
    if (next == std::string_view::npos) next = text.size();
    if (next > i) out.emplace_back(text.substr(i, next - i));
    i = next + 1;
  }
  return out;
}

// "host:/path" split at the colon that ends the host; an IPv6 host is written in brackets.
std::optional<std::pair<std::string, std::string>> split_host(std::string_view source) {
  std::size_t from = 0;
  if (auto at = source.find('@'); at != std::string_view::npos) from = at + 1;
  if (from < source.size() && source[from] == '[') {
    auto close = source.find(']', from);
    if (close == std::string_view::npos) return std::nullopt;
    from = close;
  }
  auto colon = source.find(':', from);
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return std::pair{std::string(source.substr(0, colon)), std::string(source.substr(colon + 1))};
}

// The host part lower case (host names ignore case), a user name before "@" kept.
std::string lower_host(const std::string& user_host) {
  auto at = user_host.find('@');
  if (at == std::string::npos) return windows_lower(user_host);
  return user_host.substr(0, at + 1) + windows_lower(user_host.substr(at + 1));
}

ShareIdentity smb_share(const std::string& server, const std::string& share, std::string mount) {
  std::string lower_share = windows_lower(share);
  return {"smb:\\\\" + windows_lower(server) + "\\" + lower_share + "\\",
          with_trailing_slash(std::move(mount)), lower_share};
}

// GVFS mounts every share under one FUSE mount; the share is the next folder, named like
// "smb-share:server=nas,share=media,user=ann" with the keys in any order.
std::optional<ShareIdentity> gvfs_share(const MountEntry& entry, std::string_view path) {
  std::string base = without_trailing_slash(entry.mount_point);
  if (path.size() <= base.size() + 1) return std::nullopt;
  std::string_view rest = path.substr(base == "/" ? 1 : base.size() + 1);
  std::string folder(rest.substr(0, rest.find('/')));
  constexpr std::string_view PREFIX = "smb-share:";
  if (folder.compare(0, PREFIX.size(), PREFIX) != 0) return std::nullopt;
  std::string server, share;
  for (const auto& pair : components(std::string_view(folder).substr(PREFIX.size()), ",")) {
    auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    std::string key = pair.substr(0, eq), value = decode_hex_escapes(pair.substr(eq + 1), "%");
    if (key == "server") server = value;
    if (key == "share") share = value;
  }
  if (server.empty() || share.empty()) return std::nullopt;
  return smb_share(server, share, (base == "/" ? "" : base) + "/" + folder);
}

}  // namespace

std::optional<ShareIdentity> network_share(const MountEntry& entry,
                                           std::string_view resolved_path) {
  const std::string& type = entry.fstype;
  if (type == "cifs" || type == "smb3" || type == "smbfs") {
    // Source "//server/share[/prefix]"; the share root is the identity, as on Windows.
    auto parts = components(entry.source, "/\\");
    if (parts.size() < 2) return std::nullopt;
    ShareIdentity share = smb_share(parts[0], parts[1], entry.mount_point);
    // A mount of a folder of the share names it after the share in the source; the root
    // field is relative to the superblock, which some kernels place at that folder.
    std::string prefix;
    for (std::size_t i = 2; i < parts.size(); ++i) prefix += "/" + parts[i];
    std::string root = entry.root == "/" ? "" : without_trailing_slash(entry.root);
    if (!prefix.empty() && !path_within(root, prefix)) root = prefix + root;
    share.root = root.empty() ? "/" : root;
    return share;
  }
  if (type == "nfs" || type == "nfs4") {
    auto split = split_host(entry.source);
    if (!split) return std::nullopt;
    std::string exported = without_trailing_slash(split->second);
    std::string name = last_component(exported);
    if (name.empty() || name == "/") name = windows_lower(split->first);
    return ShareIdentity{"nfs:" + windows_lower(split->first) + ":" + exported,
                         with_trailing_slash(entry.mount_point), name, entry.root};
  }
  if (type == "fuse.sshfs") {
    auto split = split_host(entry.source);
    if (!split) return std::nullopt;
    std::string remote = without_trailing_slash(split->second);
    std::string name = last_component(remote);
    if (name.empty() || name == "/") {
      auto at = split->first.find('@');
      name = windows_lower(at == std::string::npos ? split->first : split->first.substr(at + 1));
    }
    return ShareIdentity{"sshfs:" + lower_host(split->first) + ":" + remote,
                         with_trailing_slash(entry.mount_point), name, entry.root};
  }
  if (type == "fuse.gvfsd-fuse") return gvfs_share(entry, resolved_path);
  return std::nullopt;
}

bool may_stop_answering(const MountEntry& entry) {
  static constexpr std::string_view NETWORK[] = {"nfs",  "nfs4", "cifs", "smb3",      "smbfs",
                                                 "ncpfs", "ceph", "9p",  "glusterfs", "afs",
                                                 "davfs", "coda"};
  for (auto type : NETWORK)
    if (entry.fstype == type) return true;
  // FUSE drivers of block devices (exFAT, NTFS) show "fuseblk" or name the device as their
  // source; every other FUSE file system is a program that may wait on a server (sshfs,
  // GVFS, rclone).
  if (entry.source.compare(0, 5, "/dev/") == 0) return false;
  return entry.fstype == "fuse" || entry.fstype.compare(0, 5, "fuse.") == 0;
}

}  // namespace reelwright::platform::linux_fs
