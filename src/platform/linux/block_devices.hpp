#pragma once
// Facts about block devices: file-system UUID, label and type (udev database, the
// /dev/disk/by-uuid links, then libblkid on the device node) and the kind of device (sysfs).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/volumes.hpp"

namespace reelwright::platform::linux_fs {

struct DeviceNumber {
  unsigned major = 0;
  unsigned minor = 0;
};

struct BlockFacts {
  std::string uuid;       // file-system UUID as reported
  std::string part_uuid;  // partition UUID, when the device is a partition
  std::string label;
  std::string fstype;  // the real type (exfat behind a fuseblk mount)
  std::string bus;     // udev ID_BUS ("usb", "ieee1394", "ata", ...), when known
  bool cdrom = false;
};

// The device number of a kernel block device name ("loop3", "sdb1"), from sysfs.
std::optional<DeviceNumber> device_number_of(const SystemRoots& roots, std::string_view name);

// True for CD, DVD and Blu-ray drives (SCSI CD-ROM major, or udev says so).
bool is_optical(const SystemRoots& roots, DeviceNumber device);

// Everything that can be learned about the file system on a block device without udevd
// running; fields stay empty where nothing answers (an unreadable node, no udev database).
BlockFacts block_facts(const SystemRoots& roots, DeviceNumber device);

// Size in bytes of the block device (a partition, a loop device), from sysfs.
std::optional<std::uint64_t> device_size(const SystemRoots& roots, DeviceNumber device);

// "Optical disc", "Memory card", "External drive", "Removable drive", "Local drive", or
// "Drive" when sysfs has no entry for the device.
std::string block_device_label(const SystemRoots& roots, DeviceNumber device,
                               const BlockFacts& facts);

}  // namespace reelwright::platform::linux_fs
