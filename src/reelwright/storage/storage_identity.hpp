#pragma once
// Identity probes of the places footage lives: which drive or share holds a folder, under
// an identity that stays the same wherever it is mounted. Read-only: the system is asked
// about volumes and mounts, never about file contents.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/volumes.hpp"
#include "reelwright/base/json.hpp"

namespace reelwright::storage_identity {

// Fields: identity, mount, name, kind, device_type, filesystem, capacity, free.
using StorageProbe = platform::VolumeProbe;

Json to_json(const StorageProbe& probe);

// The probe of a folder (made absolute, links kept). Throws OsError: NotFound with the
// absolute path as message when it is not an existing folder, PermissionDenied, or Other
// with the system's text. Never TimedOut.
StorageProbe identify(const std::filesystem::path& path);

// The user-facing device label of a mount path. Never fails.
std::string device_type(const std::string& mount);

// Drive mount points worth searching for a drive that moved: local block-device file
// systems only, never shares or optical discs.
std::vector<std::string> mounts();

inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{2000};

// `identify` on a probe thread that owns one of the process's two probe slots until the
// system answers. Throws OsError{TimedOut} "Connection checks are busy" at once when both
// slots are taken, and "Source is taking longer to respond" after `timeout`; a late result
// is discarded. The probe's own errors arrive unchanged.
StorageProbe bounded_identify(const std::filesystem::path& path,
                              std::chrono::milliseconds timeout = PROBE_TIMEOUT);

// The same bound around any probe function, sharing the same two slots.
using Prober = std::function<StorageProbe(const std::filesystem::path&)>;
StorageProbe bounded_probe(const Prober& probe, const std::filesystem::path& path,
                           std::chrono::milliseconds timeout = PROBE_TIMEOUT);

// Probe slots not held by a running probe thread (0 to 2).
int free_probe_slots();

}  // namespace reelwright::storage_identity
