#pragma once
// Identities of network file systems from their mount table entries: nothing is sent to the
// server.

#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/mountinfo.hpp"

namespace reelwright::platform::linux_fs {

struct ShareIdentity {
  std::string identity;  // "smb:\\server\share\", "nfs:server:/export", "sshfs:user@host:/path"
  std::string mount;     // local mount point of the share, with a trailing "/"
  std::string name;      // the share's name
  std::string root = "/";  // the share's folder that is mounted at `mount`
};

// The share that holds `resolved_path` (which lies within `entry`), or nullopt when the entry
// is not a network file system this program recognises.
std::optional<ShareIdentity> network_share(const MountEntry& entry, std::string_view resolved_path);

// True for file systems whose answers depend on a server or a user-space daemon (network
// shares, FUSE other than block-device drivers): a path on one may stop answering.
bool may_stop_answering(const MountEntry& entry);

}  // namespace reelwright::platform::linux_fs
