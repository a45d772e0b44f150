// Volume identities from fixture systems: mountinfo texts, fake sysfs trees, udev databases
// and by-uuid links, so that every kind of drive and share is covered without the hardware.
#include <gtest/gtest.h>

#include "platform/linux/mountinfo.hpp"
#include "platform/linux/network_shares.hpp"
#include "platform/volumes.hpp"
#include "storage_fixtures.hpp"

using namespace reelwright::platform;
using namespace storage_test;

namespace {

// The fields before the lone "-" vary in number: the first line has two tags there, the others
// none. Octal escapes stand for single characters, \040 for a space, \011 for a tab and \134 for a
// backslash. The garbage line is dropped without ending the parse, so three entries remain.
TEST(Mountinfo, ParsesFieldsEscapesAndOptionalTags) {
  auto entries = linux_fs::parse_mountinfo(
      "36 35 98:0 /mnt1 /mnt/My\\040Card rw,noatime master:1 shared:7 - ext3 /dev/root "
      "rw,errors=continue\n"
      "garbage line\n"
      "37 36 0:55 / /media/x rw - fuseblk /dev/loop7 rw,user_id=0\n"
      "38 36 0:56 / /media/tab\\011name rw - tmpfs tmp\\134fs rw\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, 36u);
  EXPECT_EQ(entries[0].parent, 35u);
  EXPECT_EQ(entries[0].major, 98u);
  EXPECT_EQ(entries[0].minor, 0u);
  EXPECT_EQ(entries[0].root, "/mnt1");
  EXPECT_EQ(entries[0].mount_point, "/mnt/My Card");
  EXPECT_EQ(entries[0].fstype, "ext3");
  EXPECT_EQ(entries[0].source, "/dev/root");
  EXPECT_EQ(entries[1].fstype, "fuseblk");
  EXPECT_EQ(entries[1].source, "/dev/loop7");
  EXPECT_EQ(entries[2].mount_point, "/media/tab\tname");
  EXPECT_EQ(entries[2].source, "tmp\\fs");
}

TEST(Mountinfo, EnclosingMountPrefersMountIdThenLongestWholeComponentPrefix) {
  // Mounts 2 and 3 lie on the same folder, and the name of mount 4 merely begins with the same
  // letters. That covers both the order of the table and the end of a path component.
  auto table = linux_fs::parse_mountinfo(
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 8:17 / /media/card rw - ext4 /dev/sdb1 rw\n"
      "3 1 8:33 / /media/card rw - ext4 /dev/sdc1 rw\n"
      "4 1 8:49 / /media/cardreader rw - ext4 /dev/sdd1 rw\n");
  // Gives 0 when no mount is found, a number no line of this table uses.
  auto id_of = [&](const char* path, std::optional<std::uint64_t> id = {}) {
    const auto* e = linux_fs::enclosing_mount(table, path, id);
    return e ? e->id : 0;
  };
  EXPECT_EQ(id_of("/media/card/DCIM"), 3u);  // the later mount hides the earlier
  EXPECT_EQ(id_of("/media/card"), 3u);
  EXPECT_EQ(id_of("/media/cardx"), 1u);  // not a component of /media/card
  EXPECT_EQ(id_of("/media/cardreader/a"), 4u);
  EXPECT_EQ(id_of("/media/card/DCIM", 2), 2u);   // the kernel's answer wins
  EXPECT_EQ(id_of("/media/card/DCIM", 99), 3u);  // unknown id: fall back to prefixes
}

TEST(NetworkShares, IdentitiesByFileSystemType) {
  struct Case {
    const char* fstype;
    const char* source;
    const char* mount_point;
    const char* path;
    const char* identity;  // "" when no share is recognised
    const char* mount;
    const char* name;
  };
  // Server names are folded to lower case throughout, share names for SMB only, as NFS and sshfs
  // paths keep their case. A folder below an SMB share is left out of the identity, and a closing
  // slash is cut from an NFS path unless the path is "/" itself. The name is the last part of the
  // path, or the server when there is none, as with "filer:/".
  const Case cases[] = {
      {"cifs", "//NAS/Media", "/mnt/nas", "/mnt/nas/Clips", "smb:\\\\nas\\media\\", "/mnt/nas/",
       "media"},
      {"smb3", "//nas/Media/sub/dir", "/mnt/m", "/mnt/m", "smb:\\\\nas\\media\\", "/mnt/m/",
       "media"},
      {"nfs4", "Filer:/export/footage/", "/net/f", "/net/f/a", "nfs:filer:/export/footage",
       "/net/f/", "footage"},
      {"nfs", "filer:/", "/net/r", "/net/r", "nfs:filer:/", "/net/r/", "filer"},
      {"nfs", "[fe80::1]:/vol", "/net/v6", "/net/v6", "nfs:[fe80::1]:/vol", "/net/v6/", "vol"},
      {"fuse.sshfs", "ann@Host.Example:/srv/Share", "/mnt/s", "/mnt/s/x",
       "sshfs:ann@host.example:/srv/Share", "/mnt/s/", "Share"},
      {"fuse.sshfs", "127.0.0.1:/tmp/share", "/mnt/t", "/mnt/t", "sshfs:127.0.0.1:/tmp/share",
       "/mnt/t/", "share"},
      {"fuse.gvfsd-fuse", "gvfsd-fuse", "/run/user/1000/gvfs",
       "/run/user/1000/gvfs/smb-share:user=ann,server=NAS,share=My%20Media/Footage/Day1",
       "smb:\\\\nas\\my media\\",
       "/run/user/1000/gvfs/smb-share:user=ann,server=NAS,share=My%20Media/", "my media"},
      {"fuse.gvfsd-fuse", "gvfsd-fuse", "/run/user/1000/gvfs",
       "/run/user/1000/gvfs/sftp:host=box/home", "", "", ""},
      {"fuse.gvfsd-fuse", "gvfsd-fuse", "/run/user/1000/gvfs", "/run/user/1000/gvfs", "", "", ""},
      {"cifs", "//nas", "/mnt/bad", "/mnt/bad", "", "", ""},
      {"ext4", "/dev/sda1", "/", "/home", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fstype) + " " + c.source + " " + c.path);
    linux_fs::MountEntry entry;
    entry.fstype = c.fstype;
    entry.source = c.source;
    entry.mount_point = c.mount_point;
    // The path matters for gvfs, where one mount holds many shares: the first folder below it
    // names the server and the share. The mount then ends at that folder, %20 is decoded and the
    // user is left out of the identity.
    auto share = linux_fs::network_share(entry, c.path);
    // No share comes from a source without a share name, from gvfs folders that are not SMB
    // shares, or from a local disk.
    if (!*c.identity) {
      EXPECT_FALSE(share.has_value());
      continue;
    }
    ASSERT_TRUE(share.has_value());
    EXPECT_EQ(share->identity, c.identity);
    EXPECT_EQ(share->mount, c.mount);
    EXPECT_EQ(share->name, c.name);
  }
}

// The folder of the share that a mount reaches: from a cifs source's path after the share,
// and from the mount's root field (a bind mount of a folder, a kernel that roots the
// superblock at the mounted folder).
TEST(NetworkShares, TheSharesMountedFolderComesFromTheSourceAndTheMountRoot) {
  struct Case {
    const char* fstype;
    const char* source;
    const char* entry_root;
    const char* share_root;
  };
  // The third and fourth rows have the same source. A root of "/Projects/Day1" already contains
  // the source's folder and is taken as it is, while "/Day1" is joined to it, and both give
  // "/Projects/Day1". For sshfs and NFS the source's path belongs to the identity, so the root
  // alone counts.
  const Case cases[] = {
      {"cifs", "//NAS/Media", "/", "/"},
      {"cifs", "//nas/Media/Projects/2024", "/", "/Projects/2024"},
      {"cifs", "//nas/Media/Projects", "/Projects/Day1", "/Projects/Day1"},
      {"cifs", "//nas/Media/Projects", "/Day1", "/Projects/Day1"},
      {"smb3", "//nas/Media", "/Projects", "/Projects"},
      {"fuse.sshfs", "host:/srv", "/Clips", "/Clips"},
      {"nfs4", "filer:/export", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.entry_root);
    linux_fs::MountEntry entry;
    entry.fstype = c.fstype;
    entry.source = c.source;
    entry.root = c.entry_root;
    entry.mount_point = "/mnt/share";
    auto share = linux_fs::network_share(entry, "/mnt/share");
    ASSERT_TRUE(share.has_value());
    EXPECT_EQ(share->root, c.share_root);
  }
}

// One fake machine with a disk of every kind, each mounted at a folder under fs/.
class FakeMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Device numbers tie the parts of the fixture together: 8:17, for example, is the sysfs folder
    // of sdb1, its udev record and the mount line of usb. A new disk needs the same numbers in
    // each place.
    sys.block("pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda", 8, 0);
    sys.block("pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1", 8, 1, true);
    // This disk has no udev record, so the link is the one place where its UUID can be found.
    sys.by_uuid("0f6e5d4c-aaaa-bbbb-cccc-1234567890ab", "sda1");
    // A USB hard disk says removable=0; the bus decides.
    sys.block("pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1",
              8, 17, true, "0");
    // The two label fields differ on purpose. The expected name is "CARD A", so the encoded field
    // wins, with \x20 decoded to a space.
    sys.udev(8, 17,
             {"ID_FS_UUID=ABCD-1234", "ID_FS_LABEL=CARD_A", "ID_FS_LABEL_ENC=CARD\\x20A",
              "ID_FS_TYPE=exfat", "ID_BUS=usb", "ID_PART_ENTRY_UUID=1A2B3C4D-01"});
    // Counted in sectors of 512 bytes: 62500000 of them make the 32000000000 bytes expected in the
    // tie-break.
    sys.size("pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1",
             62500000);
    // Neither a label nor a bus is given, so the name falls back to "Media drive" and the mmc path
    // has to show that it is a memory card.
    sys.block("platform/fe320000.mmc/mmc_host/mmc0/mmc0:0001/block/mmcblk0/mmcblk0p1", 179, 1,
              true);
    sys.udev(179, 1, {"ID_FS_UUID=6F2C-11A0", "ID_FS_TYPE=vfat"});
    sys.block("pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sdd", 8, 48, false,
              "1");
    // No file system UUID here, so the identity falls back to that of the partition.
    sys.udev(8, 48, {"ID_PART_ENTRY_UUID=5E1F2A3B-01", "ID_BUS=ata"});
    // 2048 sectors of 512 bytes are the 1048576 bytes expected in the tie-break.
    sys.size("pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sdd", 2048);
    sys.block("pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0/block/sr0", 11, 0, false,
              "1");
    // Recognised when asked for by folder, yet left out of mounts().
    sys.udev(11, 0,
             {"ID_FS_UUID=2024-05-01-10-00-00-00", "ID_FS_LABEL=HOLIDAY", "ID_FS_TYPE=iso9660",
              "ID_CDROM=1"});
    // Nothing in the udev record names a bus, so the fw0 part of the path has to mark this drive
    // as external.
    sys.block("pci0000:00/0000:00:1e.0/0000:05:00.0/fw0/fw0.0/host9/target9:0:0/9:0:0:0/block/sde",
              8, 64);
    sys.udev(8, 64, {"ID_FS_UUID=77aa88bb-1111-2222-3333-444455556666"});
    sys.block("virtual/block/dm-0", 254, 0);
    sys.block("pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0/host7/target7:0:0/7:0:0:0/block/sdc/sdc1",
              8, 33, true);
    // dm-0 lies under virtual/ and says nothing about its hardware. The link to sdc1 below it
    // leads to a USB path, which is why "luks" is expected to be an external drive.
    sys.slave("virtual/block/dm-0",
              "pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0/host7/target7:0:0/7:0:0:0/block/sdc/sdc1");
    // In capitals, to show that identities are folded to lower case.
    sys.udev(254, 0, {"ID_FS_UUID=C0FFEE00-0000-4000-8000-00000000BEEF", "ID_FS_TYPE=ext4"});
    sys.block("virtual/block/loop7", 7, 7);
    // The fuse mount has the device number 0:61, not 7:7, so this record is reached through the
    // source /dev/loop7.
    sys.udev(7, 7, {"ID_FS_UUID=1234-ABCD", "ID_FS_LABEL=FUSECARD", "ID_FS_TYPE=exfat"});
    sys.block("virtual/block/loop8", 7, 8);     // no identity anywhere
    sys.udev(8, 80, {"ID_FS_UUID=9999-0000"});  // known to udev, absent from sysfs

    for (const char* f : {"internal/Projects", "usb/DCIM", "sd/DCIM", "sd-bind/100", "subvolume", "removable", "dvd",
                          "firewire", "luks", "fuse", "noid", "nosys", "tmp", "nas/Clips", "gvfs", "rclone", "ntfs"})
      sys.folder(f);
    // Some lines carry a device number that belongs to no disk: the btrfs subvolume has 0:45 and
    // the FUSE mounts have numbers of their own, so the source has to lead to the drive. sd-bind
    // shows the folder /DCIM of the partition that usb shows whole.
    sys.mountinfo(
        "20 1 8:1 / {fs} rw - ext4 /dev/sda1 rw\n"
        "21 20 8:1 / {fs}/internal rw - ext4 /dev/sda1 rw\n"
        "22 20 8:17 / {fs}/usb rw - ext4 /dev/sdb1 rw\n"
        "23 20 8:17 /DCIM {fs}/sd-bind rw - ext4 /dev/sdb1 rw\n"
        "36 20 0:45 /@footage {fs}/subvolume rw - btrfs /dev/sda1 rw\n"
        "24 20 179:1 / {fs}/sd rw - vfat /dev/mmcblk0p1 rw\n"
        "25 20 8:48 / {fs}/removable rw - ext4 /dev/sdd rw\n"
        "26 20 11:0 / {fs}/dvd ro - iso9660 /dev/sr0 ro\n"
        "27 20 8:64 / {fs}/firewire rw - xfs /dev/sde rw\n"
        "28 20 254:0 / {fs}/luks rw - ext4 /dev/mapper/secret rw\n"
        "29 20 0:61 / {fs}/fuse rw,nosuid - fuseblk /dev/loop7 rw,user_id=0\n"
        "30 20 7:8 / {fs}/noid rw - ext4 /dev/loop8 rw\n"
        "35 20 8:80 / {fs}/nosys rw - ext4 /dev/sdf rw\n"
        "31 20 0:40 / {fs}/tmp rw - tmpfs tmpfs rw\n"
        "32 20 0:62 / {fs}/nas rw - cifs //NAS/Media rw\n"
        "33 20 0:63 / {fs}/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw\n"
        "37 20 0:64 / {fs}/rclone rw - fuse.rclone remote: rw\n"
        "38 20 0:65 / {fs}/ntfs rw - fuse.ntfs /dev/loop7 rw\n"
        "34 20 0:21 / {fs}/proc rw - proc proc rw\n");
    // /dev/mapper/secret is a link to dm-0, as udev makes it.
    fs::create_directories(sys.root() / "dev" / "mapper");
    // The target is relative, so it leads to dm-0 in the fake dev folder and not to the machine's
    // own /dev.
    fs::create_symlink("../dm-0", sys.root() / "dev" / "mapper" / "secret");
  }

  FakeSystem sys;
};

TEST_F(FakeMachine, DrivesGetIdentityLabelTypeAndDeviceLabel) {
  Volumes volumes(sys.roots());
  struct Case {
    const char* folder;
    const char* identity;
    const char* mount;  // below fs/
    const char* name;
    const char* filesystem;
    const char* device_type;
  };
  // The file system comes from the mount line, so usb gives ext4 although its udev record says
  // exfat. The fuse row is different: fuseblk names only the driver, so the type from udev is
  // used.
  const Case cases[] = {
      {"internal/Projects", "vol:0f6e5d4c-aaaa-bbbb-cccc-1234567890ab", "internal/", "Media drive",
       "ext4", "Local drive"},
      {"usb/DCIM", "vol:abcd-1234", "usb/", "CARD A", "ext4", "External drive"},
      {"sd/DCIM", "vol:6f2c-11a0", "sd/", "Media drive", "vfat", "Memory card"},
      {"removable", "vol:5e1f2a3b-01", "removable/", "Media drive", "ext4", "Removable drive"},
      {"dvd", "vol:2024-05-01-10-00-00-00", "dvd/", "HOLIDAY", "iso9660", "Optical disc"},
      {"firewire", "vol:77aa88bb-1111-2222-3333-444455556666", "firewire/", "Media drive", "xfs",
       "External drive"},
      {"luks", "vol:c0ffee00-0000-4000-8000-00000000beef", "luks/", "Media drive", "ext4",
       "External drive"},
      {"fuse", "vol:1234-abcd", "fuse/", "FUSECARD", "exfat", "Local drive"},
      {"nosys", "vol:9999-0000", "nosys/", "Media drive", "ext4", "Drive"},
  };
  // Beyond the fields in the table, device_type() must give the same answer for the mount that
  // identify() has just returned.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    VolumeProbe probe = volumes.identify(sys.folder(c.folder));
    EXPECT_EQ(probe.identity, c.identity);
    EXPECT_EQ(probe.mount, sys.fs_root() + "/" + c.mount);
    EXPECT_EQ(probe.name, c.name);
    EXPECT_EQ(probe.kind, "drive");
    EXPECT_EQ(probe.filesystem, c.filesystem);
    EXPECT_EQ(probe.device_type, c.device_type);
    ASSERT_TRUE(probe.capacity && probe.free);
    EXPECT_GT(*probe.capacity, 0);
    EXPECT_LE(*probe.free, *probe.capacity);
    EXPECT_EQ(volumes.device_type(probe.mount), c.device_type);
  }
}

TEST_F(FakeMachine, SharesAndPlacesWithoutIdentity) {
  Volumes volumes(sys.roots());
  VolumeProbe share = volumes.identify(sys.folder("nas/Clips"));
  EXPECT_EQ(share.identity, "smb:\\\\nas\\media\\");
  EXPECT_EQ(share.mount, sys.fs_root() + "/nas/");
  EXPECT_EQ(share.name, "media");
  EXPECT_EQ(share.kind, "network");
  EXPECT_EQ(share.device_type, "Network folder");
  EXPECT_EQ(share.filesystem, "");
  // Absent and not zero, so that an unknown size cannot be taken for a full share.
  EXPECT_FALSE(share.capacity.has_value());
  EXPECT_FALSE(share.free.has_value());
  EXPECT_EQ(volumes.device_type(sys.fs_root() + "/nas/"), "Network folder");

  // The same share reached through gvfs and without a user must have the identity of the cifs
  // mount above.
  fs::path gvfs_share = sys.folder("gvfs/smb-share:server=nas,share=media/Footage");
  EXPECT_EQ(volumes.identify(gvfs_share).identity, "smb:\\\\nas\\media\\");

  // A tmpfs, a block device without any id and the bare gvfs folder have no volume identity. The
  // probe then describes the folder itself, so mount is its path without the closing slash that
  // drives and shares get.
  for (const char* f : {"tmp", "noid", "gvfs"}) {
    SCOPED_TRACE(f);
    fs::path folder = sys.folder(f);
    VolumeProbe probe = volumes.identify(folder);
    EXPECT_EQ(probe.identity, "");
    EXPECT_EQ(probe.mount, folder.string());
    EXPECT_EQ(probe.name, f);
    EXPECT_EQ(probe.kind, "folder");
    EXPECT_EQ(probe.device_type, "Local folder");
    EXPECT_TRUE(probe.capacity.has_value());
  }
}

// Relative paths are relative to the volume, so a probe says which of its folders a mount
// shows; and what tells a clone of a drive from the drive.
TEST_F(FakeMachine, ProbesNameTheVolumesMountedFolderAndATieBreak) {
  Volumes volumes(sys.roots());
  struct Case {
    const char* folder;
    const char* identity;
    const char* mount;  // below fs/
    const char* mount_root;
    const char* tiebreak;
  };
  // The first two rows are one partition, mounted whole and at its folder /DCIM, so they differ in
  // mount_root and in nothing else but the mount. With it, sd-bind/100 can be understood as
  // /DCIM/100 of the volume. sda1 has neither a size nor a partition id in the fixture, so its
  // tie-break is empty, and the removable disk's partition id already serves as identity, which
  // leaves the size.
  const Case cases[] = {
      {"usb/DCIM", "vol:abcd-1234", "usb/", "/", "size=32000000000;part=1a2b3c4d-01"},
      {"sd-bind/100", "vol:abcd-1234", "sd-bind/", "/DCIM", "size=32000000000;part=1a2b3c4d-01"},
      {"subvolume", "vol:0f6e5d4c-aaaa-bbbb-cccc-1234567890ab", "subvolume/", "/@footage", ""},
      {"removable", "vol:5e1f2a3b-01", "removable/", "/", "size=1048576"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    VolumeProbe probe = volumes.identify(sys.folder(c.folder));
    EXPECT_EQ(probe.identity, c.identity);
    EXPECT_EQ(probe.mount, sys.fs_root() + "/" + c.mount);
    EXPECT_EQ(probe.mount_root, c.mount_root);
    EXPECT_EQ(probe.tiebreak, c.tiebreak);
    EXPECT_EQ(probe.resolved, sys.folder(c.folder).string());
  }
}

TEST_F(FakeMachine, AVolumeSeenOnlyThroughAMountOfItsFolderIsListedByTheNearestOne) {
  // The deeper folder comes first in the table, so taking the first line for 8:17 would list the
  // wrong one. /DCIM is nearer to the root of the volume than /DCIM/100.
  sys.mountinfo(
      "20 1 8:1 / {fs} rw - ext4 /dev/sda1 rw\n"
      "23 20 8:17 /DCIM/100 {fs}/deeper rw - ext4 /dev/sdb1 rw\n"
      "24 20 8:17 /DCIM {fs}/sd-bind rw - ext4 /dev/sdb1 rw\n"
      "32 20 0:62 / {fs}/nas rw - cifs //NAS/Media rw\n");
  Volumes volumes(sys.roots());
  std::vector<std::string> expected = {sys.fs_root() + "/", sys.fs_root() + "/sd-bind/"};
  EXPECT_EQ(volumes.mounts(), expected);
  EXPECT_EQ(volumes.network_mounts(), std::vector<std::string>{sys.fs_root() + "/nas/"});
}

// Which probe slots a path takes is decided without touching a share: links are followed
// only while they lie on local file systems.
TEST_F(FakeMachine, PathsOnSharesAreToldFromLocalOnesThroughLinks) {
  Volumes volumes(sys.roots());
  fs::path internal = sys.folder("internal");
  fs::create_symlink(sys.folder("nas/Clips"), internal / "to-nas");
  fs::create_symlink("../usb", internal / "to-usb");
  // The two links point at each other. A link can be made before its target exists, so their order
  // does not matter.
  fs::create_symlink("loop-b", internal / "loop-a");
  fs::create_symlink("loop-a", internal / "loop-b");
  struct Case {
    fs::path path;
    bool network;
  };
  // Paths that do not exist count as well: "missing/x" is judged by the local disk it would lie
  // on, and the loop, which never reaches a real folder, counts as network. rclone and ntfs are
  // both FUSE mounts, but the source of ntfs is a device, so it is local.
  const Case cases[] = {
      {sys.folder("nas/Clips"), true},          {sys.folder("nas"), true},
      {internal / "to-nas" / "Day1", true},     {internal / "to-usb" / "DCIM", false},
      {sys.folder("usb/DCIM"), false},          {sys.folder("fuse"), false},  // fuseblk: a drive
      {sys.folder("gvfs"), true},               {internal / "missing" / "x", false},
      {sys.folder("rclone"), true},             {sys.folder("ntfs"), false},  // a FUSE driver of a device
      {internal / "loop-a" / "x", true},  // a loop of links: not known to be local
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(volumes.on_network_mount(c.path), c.network);
  }
}

TEST_F(FakeMachine, MountsListsEachLocalDriveOnceAndNoSharesOpticalOrPseudo) {
  Volumes volumes(sys.roots());
  std::string fs_root = sys.fs_root();
  // The order is that of the mount table. internal and subvolume are left out as further mounts of
  // the disk at "/", sd-bind as one of usb, and ntfs as one of the device at fuse. noid stays in
  // the list although it has no identity.
  std::vector<std::string> expected = {
      fs_root + "/",           fs_root + "/usb/",      fs_root + "/sd/",
      fs_root + "/removable/", fs_root + "/firewire/", fs_root + "/luks/",
      fs_root + "/fuse/",      fs_root + "/noid/",     fs_root + "/nosys/"};
  EXPECT_EQ(volumes.mounts(), expected);
}

TEST_F(FakeMachine, MissingFoldersAndFilesAreNotFoundWithTheirPath) {
  Volumes volumes(sys.roots());
  fs::path missing = sys.root() / "fs" / "gone";
  fs::path file = sys.root() / "fs" / "clip.mov";
  write_file(file, "x");
  // An existing file is no folder and is refused in the same way as a missing path. The message is
  // the full path that was asked for, even where a parent is already missing.
  for (const fs::path& p : {missing, file, missing / "deeper"}) {
    SCOPED_TRACE(p.string());
    try {
      volumes.identify(p);
      ADD_FAILURE() << "expected an error";
    } catch (const VolumeError& e) {
      EXPECT_EQ(e.kind, VolumeError::Kind::NotFound);
      EXPECT_EQ(std::string(e.what()), p.string());
    }
  }
}

TEST_F(FakeMachine, MountTableIsReReadWhenItChanges) {
  Volumes volumes(sys.roots());
  fs::path folder = sys.folder("later/Clips");
  // Reads the table once while the folder still belongs to the disk at "/". The same Volumes
  // object must then notice the new text, or the second call would still give that disk.
  EXPECT_EQ(volumes.identify(folder).kind, "drive");  // on the fs/ root disk
  sys.mountinfo(
      "20 1 8:1 / {fs} rw - ext4 /dev/sda1 rw\n"
      "40 20 0:70 / {fs}/later rw - nfs4 filer:/export rw\n");
  EXPECT_EQ(volumes.identify(folder).identity, "nfs:filer:/export");
}

TEST_F(FakeMachine, LinksInThePathAreResolvedBeforeTheMountIsChosen) {
  Volumes volumes(sys.roots());
  fs::path link = sys.root() / "fs" / "internal" / "to-usb";
  // The link lies on the internal disk and leads to the USB drive. A mount chosen by the path as
  // written would give the identity of sda1.
  fs::create_symlink(sys.folder("usb/DCIM"), link);
  EXPECT_EQ(volumes.identify(link).identity, "vol:abcd-1234");
}

TEST(FakeBlkid, ImageFileAsDeviceNodeGivesUuidLabelAndType) {
  if (!have_program("mkfs.vfat")) GTEST_SKIP() << "mkfs.vfat (dosfstools) is not installed";
  FakeSystem sys;
  // No udev record or by-uuid link is made for this device, so UUID, label and type have to come
  // from the image itself.
  sys.block("virtual/block/loop9", 7, 9);
  fs::path image = sys.node("loop9");
  // mkfs needs a file of some size to format, and truncate makes one of 4 MiB without writing its
  // contents.
  ASSERT_EQ(run_program({"truncate", "-s", "4M", image.string()}), 0);
  // -i sets the volume id and -n the label. The eight digits 1A2B3C4D come back in two halves and
  // in lower case, as 1a2b-3c4d.
  ASSERT_EQ(run_program({"mkfs.vfat", "-i", "1A2B3C4D", "-n", "CARD", image.string()}), 0);
  fs::path folder = sys.folder("card/DCIM");
  sys.mountinfo("50 1 7:9 / {fs}/card rw - vfat /dev/loop9 rw\n");
  VolumeProbe probe = Volumes(sys.roots()).identify(folder);
  EXPECT_EQ(probe.identity, "vol:1a2b-3c4d");
  EXPECT_EQ(probe.name, "CARD");
  EXPECT_EQ(probe.filesystem, "vfat");
  EXPECT_EQ(probe.mount, sys.fs_root() + "/card/");
}

// Letters outside ASCII are folded too, so "Ä" becomes "ä", while a byte that is not valid UTF-8
// passes through unchanged and does not stop the letters after it from being folded.
TEST(WindowsLower, FoldsPerCodePointAndKeepsInvalidBytes) {
  EXPECT_EQ(windows_lower("\\\\NAS\\Média\\ÄÖÜ"), "\\\\nas\\média\\äöü");
  // The literal is split after \xff because a hex escape takes in as many hex digits as follow,
  // and B is one.
  EXPECT_EQ(windows_lower(std::string("A\xff"
                                      "B",
                                      3)),
            std::string("a\xff"
                        "b",
                        3));
}

}  // namespace
