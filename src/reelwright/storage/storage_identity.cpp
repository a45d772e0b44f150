/*
 * Asks the platform layer about volumes and mounts, turning its errors into OsError, and limits
 * how long a caller can be held by a path that does not answer. bounded_identify hands identify to
 * bounded_probe, which goes through bounded_call to bounded_run. There the mount table picks a
 * slot set, a slot is taken, and a detached thread does the work while the caller waits on a
 * shared Outcome. The slot belongs to the thread, not to the caller, so it stays taken after a
 * timeout until the work returns. That keeps the threads stuck in one set to PROBE_SLOTS.
 */
#include "reelwright/storage/storage_identity.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "reelwright/base/errors.hpp"

namespace reelwright::storage_identity {

namespace fs = std::filesystem;

namespace {

constexpr int PROBE_SLOTS = 2;

// One set of two probe slots. Deliberately never destroyed: a probe thread that the kernel
// holds in a hung mount may return while the process exits.
struct SlotSet {
  std::mutex mutex;
  int free = PROBE_SLOTS;  // guarded by mutex

  bool try_take() {
    std::lock_guard guard(mutex);
    if (free == 0) return false;
    --free;
    return true;
  }
  void give() {
    std::lock_guard guard(mutex);
    ++free;
  }
};

SlotSet& slot_set(Slots set) {
  static SlotSet* local = new SlotSet;
  static SlotSet* network = new SlotSet;
  return set == Slots::Network ? *network : *local;
}

// What a probe thread hands back; shared so that a caller who gave up can leave first.
struct Outcome {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;         // guarded by mutex
  std::exception_ptr error;  // guarded by mutex
};

OsError::Kind os_kind(platform::VolumeError::Kind kind) {
  switch (kind) {
    case platform::VolumeError::Kind::NotFound:
      return OsError::Kind::NotFound;
    case platform::VolumeError::Kind::PermissionDenied:
      return OsError::Kind::PermissionDenied;
    case platform::VolumeError::Kind::Other:
      break;
  }
  return OsError::Kind::Other;
}

}  // namespace

Json to_json(const StorageProbe& probe) {
  Json out = Json::object();
  out["identity"] = probe.identity;
  out["mount"] = probe.mount;
  out["mount_root"] = probe.mount_root;
  out["name"] = probe.name;
  out["kind"] = probe.kind;
  out["device_type"] = probe.device_type;
  out["filesystem"] = probe.filesystem;
  // An unknown size is written as null and not as 0, which would read as a full or empty drive.
  out["capacity"] = probe.capacity ? Json(*probe.capacity) : Json(nullptr);
  out["free"] = probe.free ? Json(*probe.free) : Json(nullptr);
  out["tiebreak"] = probe.tiebreak;
  return out;
}

StorageProbe identify(const fs::path& path) {
  std::string text = path.string();
  // A NUL would cut the path short at the system call and probe some other folder.
  if (text.find('\0') != std::string::npos) throw OsError(OsError::Kind::NotFound, text);
  fs::path absolute;
  try {
    absolute = text.empty() ? fs::path() : fs::absolute(path);
  } catch (const fs::filesystem_error& e) {
    throw OsError(OsError::Kind::Other, e.code().message());
  }
  try {
    return platform::system_volumes().identify(absolute);
  } catch (const platform::VolumeError& e) {
    throw OsError(os_kind(e.kind), e.what());
  }
}

std::string device_type(const std::string& mount) {
  return platform::system_volumes().device_type(mount);
}

std::vector<std::string> mounts() { return platform::system_volumes().mounts(); }

std::vector<std::string> network_mounts() { return platform::system_volumes().network_mounts(); }

Slots slots_for(const fs::path& path) {
  std::error_code ec;
  // Only a relative path needs the current directory, so ec can be set on that branch alone; if
  // the lookup fails, the path counts as local.
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) return Slots::Local;
  return platform::system_volumes().on_network_mount(absolute) ? Slots::Network : Slots::Local;
}

void bounded_run(const fs::path& where, std::function<void()> work,
                 std::chrono::milliseconds timeout) {
  SlotSet& set = slot_set(slots_for(where));
  if (!set.try_take()) throw ProbesBusy();
  auto outcome = std::make_shared<Outcome>();
  try {
    // The thread may outlive this call, so it owns the work and a share of the outcome. The
    // reference to the set stays valid because slot sets are not destroyed.
    std::thread([&set, work = std::move(work), outcome] {
      pthread_setname_np(pthread_self(), "storage-identit");  // 15 characters at most
      std::exception_ptr error;
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
      // The slot goes back before the result is announced, so a caller that has seen the result
      // does not find its own finished probe still counted.
      set.give();
      {
        std::lock_guard guard(outcome->mutex);
        outcome->error = error;
        outcome->done = true;
      }
      outcome->done_changed.notify_all();
    }).detach();
  } catch (...) {
    set.give();  // the thread could not start
    throw;
  }
  std::unique_lock guard(outcome->mutex);
  // The predicate covers work that finished before the wait began as well as spurious wake-ups.
  if (!outcome->done_changed.wait_for(guard, timeout, [&] { return outcome->done; }))
    throw OsError(OsError::Kind::TimedOut, "Source is taking longer to respond");
  if (outcome->error) std::rethrow_exception(outcome->error);
}

StorageProbe bounded_probe(const Prober& probe, const fs::path& path,
                           std::chrono::milliseconds timeout) {
  // Probe and path are captured by copy, since the work can still be running after the caller's
  // references are gone.
  return bounded_call<StorageProbe>(path, [probe, path] { return probe(path); }, timeout);
}

StorageProbe bounded_identify(const fs::path& path, std::chrono::milliseconds timeout) {
  return bounded_probe(identify, path, timeout);
}

int free_probe_slots(Slots set) {
  SlotSet& slots = slot_set(set);
  std::lock_guard guard(slots.mutex);
  return slots.free;
}

}  // namespace reelwright::storage_identity
