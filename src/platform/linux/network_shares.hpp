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
};

// The share that holds `resolved_path` (which lies within `entry`), or nullopt when the entry
// is not a network file system this program recognises.
std::optional<ShareIdentity> network_share(const MountEntry& entry, std::string_view resolved_path);

}  // namespace reelwright::platform::linux_fs
