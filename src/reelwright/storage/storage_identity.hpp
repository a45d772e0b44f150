#pragma once
// Identity probes of the places footage lives: which drive or share holds a folder, under
// an identity that stays the same wherever it is mounted. Read-only: the system is asked
// about volumes and mounts, never about file contents.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/volumes.hpp"
#include "reelwright/base/errors.hpp"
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

// Mount points of the network shares mounted now, from the mount table alone.
std::vector<std::string> network_mounts();

inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{2000};

// The probe slots come in two sets of two: one for paths on local block devices, one for
// paths that may lie on a network share, so that a frozen share cannot keep local drives
// from being checked. Which set a path uses is decided from the mount table, without
// touching the path.
enum class Slots { Local, Network };
Slots slots_for(const std::filesystem::path& path);

// Both slots of the path's set are held by probes still waiting for the system. Callers
// that only refresh what they know leave it as it is.
struct ProbesBusy : OsError {
  ProbesBusy() : OsError(OsError::Kind::TimedOut, "Connection checks are busy") {}
};

// Runs `work` on a probe thread that owns one of the path's two probe slots until the work
// returns. Throws ProbesBusy at once when both slots are taken, and OsError{TimedOut}
// "Source is taking longer to respond" after `timeout`; a late result is discarded. The
// work's own errors arrive unchanged. Every touch of a path that may be on a network share
// from a request thread goes through here.
void bounded_run(const std::filesystem::path& where, std::function<void()> work,
                 std::chrono::milliseconds timeout = PROBE_TIMEOUT);

template <class T>
T bounded_call(const std::filesystem::path& where, std::function<T()> work,
               std::chrono::milliseconds timeout = PROBE_TIMEOUT) {
  // Owned by the work too: a probe that answers after the caller gave up writes here.
  auto result = std::make_shared<std::optional<T>>();
  bounded_run(
      where, [result, work = std::move(work)] { *result = work(); }, timeout);
  return std::move(**result);
}

// `identify` through `bounded_run`.
StorageProbe bounded_identify(const std::filesystem::path& path,
                              std::chrono::milliseconds timeout = PROBE_TIMEOUT);

// The same bound around any probe function, sharing the same slots.
using Prober = std::function<StorageProbe(const std::filesystem::path&)>;
StorageProbe bounded_probe(const Prober& probe, const std::filesystem::path& path,
                           std::chrono::milliseconds timeout = PROBE_TIMEOUT);

// Slots of one set not held by a running probe thread (0 to 2).
int free_probe_slots(Slots set = Slots::Local);

}  // namespace reelwright::storage_identity
