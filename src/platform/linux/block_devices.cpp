/*
 * Collects what sysfs, the udev database, the /dev/disk links and libblkid can tell about a block
 * device, and words it as facts and a short label. block_facts asks the udev database first; the
 * later sources fill only fields still empty, so an earlier answer wins. Its result is then handed
 * to block_device_label, which decides by the cdrom and bus fields before looking at the sysfs
 * path. Paths are built from the SystemRoots passed in, and a file that cannot be read counts as
 * empty text, so missing data ends as an empty field, a nullopt or a general label.
 */
#include "platform/linux/block_devices.hpp"

#include <blkid/blkid.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "platform/linux/mountinfo.hpp"

namespace reelwright::platform::linux_fs {

namespace fs = std::filesystem;

namespace {

using Properties = std::map<std::string, std::string, std::less<>>;

// A missing or unreadable file gives an empty string, just like an empty file; callers test the
// text, not the file.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sysfs values end in a newline, which would break the exact comparison with "1" and the
// full-length check in device_size.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Major 8, minor 1 gives "8:1", the name sysfs uses under dev/block.
std::string node_key(DeviceNumber d) {
  return std::to_string(d.major) + ":" + std::to_string(d.minor);
}

// The device's file in udevd's database: "b" and its node key.
std::string udev_block_key(DeviceNumber d) {
  std::string key(1, 'b');
  return key += node_key(d);
}

// KEY=VALUE lines; with a prefix ("E:" in the udev database) only those lines count.
Properties parse_properties(const std::string& text, std::string_view prefix) {
  Properties out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // An empty prefix matches any line, which is how the plain uevent file is read.
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    auto eq = line.find('=', prefix.size());
    if (eq == std::string::npos) continue;
    // With prefix "E:", the line "E:ID_FS_TYPE=ext4" has its '=' at 12, so the key is the 10
    // characters from 2. A later '=' stays in the value, and a repeated key keeps its last value.
    out[line.substr(prefix.size(), eq - prefix.size())] = line.substr(eq + 1);
  }
  return out;
}

// An absent key and an empty value look the same to callers: both mean unknown.
std::string property(const Properties& p, std::string_view key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

// The kernel name of the device ("loop0"), from its uevent file or the sysfs link.
std::string kernel_name(const SystemRoots& roots, DeviceNumber device) {
  fs::path entry = roots.sys / "dev" / "block" / node_key(device);
  std::string name = property(parse_properties(read_text(entry / "uevent"), ""), "DEVNAME");
  if (!name.empty()) return name;
  std::error_code ec;
  // The sysfs entry is a link into the device tree whose last component is the kernel name:
  // ".../sdb/sdb1" gives "sdb1".
  fs::path target = fs::read_symlink(entry, ec);
  return ec ? std::string() : target.filename().string();
}

// The by-uuid (or by-label) link name that points at `node`.
std::string link_name_to(const fs::path& folder, const fs::path& node) {
  std::error_code ec;
  // A missing folder sets ec, so the loop body never runs and the result is empty.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    fs::path target = fs::read_symlink(it->path(), link_ec);
    if (link_ec) continue;
    // A link "../../sdb1" in /dev/disk/by-uuid becomes /dev/disk/by-uuid/../../sdb1, which
    // normalizes to /dev/sdb1 purely as text.
    if (target.is_relative()) target = folder / target;
    if (target.lexically_normal() == node.lexically_normal()) return it->path().filename().string();
  }
  return {};
}

void probe_with_blkid(const fs::path& node, BlockFacts& facts) {
  blkid_probe probe = blkid_new_probe_from_filename(node.c_str());
  if (!probe) return;  // no read access to the node (not root, not in the disk group)
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe,
                                    BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
  blkid_probe_enable_partitions(probe, 1);
  // Without the entry details blkid does not report PART_ENTRY_UUID.
  blkid_probe_set_partitions_flags(probe, BLKID_PARTS_ENTRY_DETAILS);
  // Zero means one clear result; nothing found, conflicting signatures or an error leave the facts
  // as they were.
  if (blkid_do_safeprobe(probe) == 0) {
    auto take = [&](const char* key, std::string& out) {
      const char* value = nullptr;
      std::size_t length = 0;
      // A field already filled by an earlier source is kept. The reported length may count a
      // closing NUL, which is dropped: "ext4" with length 5 yields 4 characters. The value is
      // copied because it belongs to the probe, which is freed below.
      if (out.empty() && blkid_probe_lookup_value(probe, key, &value, &length) == 0 && value)
        out = std::string(value, length > 0 && value[length - 1] == '\0' ? length - 1 : length);
    };
    take("UUID", facts.uuid);
    take("LABEL", facts.label);
    take("TYPE", facts.fstype);
    take("PART_ENTRY_UUID", facts.part_uuid);
  }
  blkid_free_probe(probe);
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// FireWire units sit below ".../fw0/fw0.0/..." in the device path.
bool below_firewire(const std::string& where) {
  // The digit test skips names such as "/fwnode", and the search goes on behind them.
  for (auto at = where.find("/fw"); at != std::string::npos; at = where.find("/fw", at + 1))
    if (at + 3 < where.size() && std::isdigit(static_cast<unsigned char>(where[at + 3])))
      return true;
  return false;
}

std::string label_of_sysfs_device(const SystemRoots& roots, const fs::path& entry,
                                  const BlockFacts& facts, int depth) {
  std::error_code ec;
  fs::path device = fs::canonical(entry, ec);
  if (ec) return "Drive";
  // Mapped devices (LVM, LUKS) take the label of the disk under them.
  if (depth < 8) {
    fs::directory_iterator slaves(device / "slaves", ec);
    // Only the first underlying device is followed, so a volume spread over several disks is
    // labelled after one of them. The depth limit bounds the recursion.
    if (!ec && slaves != fs::directory_iterator())
      return label_of_sysfs_device(roots, slaves->path(), facts, depth + 1);
  }
  // A partition's folder lies inside its disk's folder, and "removable" exists only on the disk:
  // ".../sdb/sdb1" becomes ".../sdb".
  fs::path disk = fs::exists(device / "partition") ? device.parent_path() : device;
  std::string where = disk.string();
  std::string name = disk.filename().string();
  // Bus and removability are decided separately: a USB hard disk reports removable=0.
  if (facts.bus == "usb" || facts.bus == "ieee1394" || contains(where, "/usb") ||
      below_firewire(where))
    return "External drive";
  if (facts.bus == "mmc" || contains(where, "/mmc") || name.rfind("mmcblk", 0) == 0)
    return "Memory card";
  if (trimmed(read_text(disk / "removable")) == "1") return "Removable drive";
  return "Local drive";
}

}  // namespace

std::optional<DeviceNumber> device_number_of(const SystemRoots& roots, std::string_view name) {
  // The name must be a single path component, since it is appended to class/block below.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string text = trimmed(read_text(roots.sys / "class" / "block" / std::string(name) / "dev"));
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  try {
    // "7:3" gives major 7 and minor 3. Text that is not a number makes stoul throw, which ends as
    // nullopt.
    return DeviceNumber{static_cast<unsigned>(std::stoul(text.substr(0, colon))),
                        static_cast<unsigned>(std::stoul(text.substr(colon + 1)))};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_optical(const SystemRoots& roots, DeviceNumber device) {
  if (device.major == 11) return true;
  Properties udev =
      parse_properties(read_text(roots.run / "udev" / "data" / udev_block_key(device)), "E:");
  return property(udev, "ID_CDROM") == "1";
}

BlockFacts block_facts(const SystemRoots& roots, DeviceNumber device) {
  BlockFacts facts;
  // udevd's database, when it runs: "E:KEY=VALUE" lines per device.
  Properties udev =
      parse_properties(read_text(roots.run / "udev" / "data" / udev_block_key(device)), "E:");
  facts.uuid = property(udev, "ID_FS_UUID");
  facts.part_uuid = property(udev, "ID_PART_ENTRY_UUID");
  // The encoded form is preferred because it preserves characters the plain property replaces:
  // "My\x20Disk" decodes to "My Disk".
  std::string encoded = property(udev, "ID_FS_LABEL_ENC");
  facts.label =
      encoded.empty() ? property(udev, "ID_FS_LABEL") : decode_hex_escapes(encoded, "\\x");
  facts.fstype = property(udev, "ID_FS_TYPE");
  facts.bus = property(udev, "ID_BUS");
  facts.cdrom = property(udev, "ID_CDROM") == "1" || device.major == 11;

  std::string name = kernel_name(roots, device);
  // Without a kernel name there is no node path to compare links with or to probe, so only udev's
  // facts are returned.
  if (name.empty()) return facts;
  fs::path node = roots.dev / name;
  if (facts.uuid.empty()) facts.uuid = link_name_to(roots.dev / "disk" / "by-uuid", node);
  if (facts.label.empty())
    facts.label = decode_hex_escapes(link_name_to(roots.dev / "disk" / "by-label", node), "\\x");
  // The links never supply a type, so without udev data the probe runs even when a link gave the
  // UUID. A missing label alone does not start it.
  if (facts.uuid.empty() || facts.fstype.empty()) probe_with_blkid(node, facts);
  return facts;
}

std::optional<std::uint64_t> device_size(const SystemRoots& roots, DeviceNumber device) {
  std::string text = trimmed(read_text(roots.sys / "dev" / "block" / node_key(device) / "size"));
  try {
    std::size_t used = 0;
    auto sectors = std::stoull(text, &used);
    // The whole text must be a number, and zero sectors counts as unknown. Empty text makes stoull
    // throw and also ends as nullopt; "2048" gives 1048576 bytes.
    if (used != text.size() || sectors == 0) return std::nullopt;
    return sectors * 512;  // sysfs counts 512-byte sectors whatever the device's own size
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string block_device_label(const SystemRoots& roots, DeviceNumber device,
                               const BlockFacts& facts) {
  if (facts.cdrom) return "Optical disc";
  return label_of_sysfs_device(roots, roots.sys / "dev" / "block" / node_key(device), facts, 0);
}

}  // namespace reelwright::platform::linux_fs
