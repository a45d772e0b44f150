// Path helpers of the registry, by Windows rules for Windows-style text (drive letters, UNC
// shares, backslashes) and by POSIX rules for everything else.
#include <gtest/gtest.h>

#include "reelwright/base/errors.hpp"
#include "reelwright/base/network_paths.hpp"
#include "reelwright/storage/storage.hpp"

using namespace reelwright;
using namespace reelwright::storage;

namespace {

TEST(StoragePaths, WindowsStyleDetection) {
  struct Case {
    const char* value;
    bool windows;
  };
  // A drive letter needs its colon, so "C" alone is not Windows text. Two leading slashes mean a
  // network share, while one makes the path POSIX even with a backslash in it: "/odd\name" is a
  // legal POSIX name. Without a leading slash, a backslash is enough.
  const Case cases[] = {
      {"E:\\Footage", true},
      {"e:", true},
      {"\\\\nas\\media", true},
      {"//nas/media", true},
      {"Footage\\A", true},
      {"/media/card", false},
      {"/odd\\name", false},
      {"relative/dir", false},
      {"", false},
      {"\\\\nas", true},
      {"C", false},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_path(c.value), c.windows) << c.value;
}

TEST(StoragePaths, CanonicalAndPathKeys) {
  struct Case {
    const char* value;
    const char* canonical;
    const char* key;
  };
  // In the second row slashes turn into backslashes, empty and "." parts vanish and ".." takes
  // Day1 away, leaving E:\Footage\Day2. A ".." at a root goes nowhere, but in a relative path the
  // surplus one stays, so a/../../b gives ../b. The bare share keeps its final backslash, being a
  // root like E:\. Keys lower only Windows text.
  const Case cases[] = {
      {"E:\\Footage\\", "E:\\Footage", "e:\\footage"},
      {"E:/Footage//Day1/./../Day2", "E:\\Footage\\Day2", "e:\\footage\\day2"},
      {"E:\\", "E:\\", "e:\\"},
      {"E:\\..\\x", "E:\\x", "e:\\x"},
      {"\\\\NAS\\Media\\Clips\\", "\\\\NAS\\Media\\Clips", "\\\\nas\\media\\clips"},
      {"//NAS/Media/", "\\\\NAS\\Media\\", "\\\\nas\\media\\"},
      {"/media/Card//DCIM/./100/../", "/media/Card/DCIM", "/media/Card/DCIM"},
      {"/", "/", "/"},
      {"/../a", "/a", "/a"},
      {"a/../../b", "../b", "../b"},
      {"", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(network_paths::canonical(c.value), c.canonical) << c.value;
    EXPECT_EQ(path_key(c.value), c.key) << c.value;
  }
}

TEST(StoragePaths, RelativeBelowMounts) {
  struct Case {
    const char* path;
    const char* mount;
    const char* relative;  // nullptr: not below the mount
  };
  // Results use forward slashes for both styles. Drive-letter rows keep the case of the path,
  // while share rows come back in lower case. "/media/cardreader" shares a prefix with
  // "/media/card" but is no folder below it.
  const Case cases[] = {
      {"E:\\Footage\\Day1\\A001.MXF", "E:\\", "Footage/Day1/A001.MXF"},
      {"e:\\footage\\A001.MXF", "E:\\Footage\\", "A001.MXF"},
      {"E:\\Footage", "E:\\Footage", ""},
      {"\\\\NAS\\Media\\Clips\\A001.MXF", "\\\\nas\\media\\", "clips/a001.mxf"},
      {"//nas/media/Clips/A.mov", "\\\\nas\\media\\", "clips/a.mov"},
      {"/media/card/DCIM/Clip A.MP4", "/media/card/", "DCIM/Clip A.MP4"},
      {"/media/card/A.MP4", "/media/card", "A.MP4"},
      {"/media/card", "/media/card/", ""},
      {"/media/Card/A.MP4", "/media/card/", nullptr},  // POSIX names differ by case
      {"/media/cardreader/A.MP4", "/media/card", nullptr},
      {"F:\\Footage\\A.MXF", "E:\\", nullptr},
      {"/a/b", "/", "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.mount);
    // An empty result is a valid answer, the mount itself, so a path outside has to be reported by
    // an exception and not by empty text.
    if (c.relative) {
      EXPECT_EQ(relative(c.path, c.mount), c.relative);
    } else {
      EXPECT_THROW(relative(c.path, c.mount), InvalidValue);
    }
  }
}

TEST(StoragePaths, FolderNamesAndContainment) {
  struct Name {
    const char* value;
    const char* name;
  };
  // A drive root, a share root and "/" have no last part to show, so the whole root serves as the
  // name.
  const Name names[] = {
      {"E:\\Footage\\Day1\\", "Day1"},
      {"E:\\", "E:\\"},
      {"\\\\nas\\media\\", "\\\\nas\\media\\"},
      {"\\\\nas\\media\\Clips", "Clips"},
      {"/media/card/", "card"},
      {"/", "/"},
      {"Footage", "Footage"},
  };
  for (const auto& n : names) EXPECT_EQ(folder_name(n.value), n.name) << n.value;

  struct Contains {
    const char* parent;
    const char* child;
    bool inside;
  };
  // A folder contains itself. A mere common prefix does not count, as with Footage and Footage2,
  // and the final backslash of a share root makes no difference.
  const Contains contains[] = {
      {"E:\\Footage", "e:\\FOOTAGE\\a.mov", true},
      {"E:\\Footage", "E:\\Footage2", false},
      {"E:\\", "E:\\x", true},
      {"\\\\nas\\media\\", "\\\\NAS\\Media", true},
      {"/media/card", "/media/card", true},
      {"/media/card", "/media/card/a", true},
      {"/media/card", "/media/Card/a", false},
      {"/media/card", "/media/cards", false},
      {"/", "/anything", true},
  };
  for (const auto& c : contains)
    EXPECT_EQ(contains_path(c.parent, c.child), c.inside) << c.parent << " / " << c.child;
}

TEST(StoragePaths, CleanFolderAcceptsSourceFoldersAndRefusesEverythingElse) {
  EXPECT_EQ(clean_folder("A/B/"), "A/B");
  EXPECT_EQ(clean_folder(""), "");
  EXPECT_EQ(clean_folder("Day 1//Cam A"), "Day 1//Cam A");
  EXPECT_EQ(clean_folder(std::string(4000, 'x')), std::string(4000, 'x'));
  std::string four_thousand_accents;
  // Each é takes two bytes in UTF-8, so this text is 8000 bytes long and still within the limit of
  // 4000 characters. One character more is refused below.
  for (int i = 0; i < 4000; ++i) four_thousand_accents += "é";  // characters, not bytes
  EXPECT_EQ(clean_folder(four_thousand_accents), four_thousand_accents);

  // Dot parts are refused wherever they stand, since they could lead out of the source, and so are
  // a backslash and a leading slash. Values that are not text get the same error, not a type error
  // of the JSON library.
  const Json refused[] = {
      "../x",  "A/../B",           "./A", "A\\B", "/A", std::string(4001, 'x'), 12,
      nullptr, Json::array({"A"}), true};
  for (const auto& value : refused) {
    try {
      clean_folder(value);
      ADD_FAILURE() << "accepted " << value.dump();
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), "Choose a folder from this source");
    }
  }
}

}  // namespace
