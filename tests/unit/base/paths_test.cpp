/*
 * Checks which workspace folder is chosen, using an Environment filled in by the test so that the
 * machine's own variables and home stay out of it. The blocks of the first test share one
 * temporary folder and must keep their order, because a configuration file written halfway stays
 * there for the later ones. The second test feeds in configuration files that have to be refused.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/paths.hpp"

namespace reelwright::paths {
namespace {

using rwtest::TempDir;

TEST(Workspace, Resolution) {
  TempDir dir;
  auto exe = dir / "app";
  std::filesystem::create_directories(exe);
  // Returns a fresh Environment on each call, so an override set in one block does not reach the
  // next.
  auto env = [&](bool packaged) {
    Environment e;
    e.packaged = packaged;
    e.executable_dir = exe;
    e.source_dir = dir / "src";
    e.home = (dir / "home").string();
    return e;
  };
  {
    SCOPED_TRACE("packaged default: the user's data folder");
    auto f = resolve(env(true));
    EXPECT_EQ(f.workspace, dir.path() / "home" / ".local" / "share" / "ReelWright" / "Library");
    EXPECT_EQ(f.data, f.workspace / "data");
    EXPECT_EQ(f.runtime, f.workspace / "runtime");
  }
  {
    SCOPED_TRACE("packaged with XDG_DATA_HOME");
    auto e = env(true);
    e.xdg_data_home = (dir / "xdg").string();
    EXPECT_EQ(resolve(e).workspace, dir.path() / "xdg" / "ReelWright" / "Library");
  }
  {
    SCOPED_TRACE("packaged with reelwright.json and a byte-order mark");
    // The file stays in place from here on. The blocks above need it to be absent, the next one
    // needs it to show that the override wins, and the development block shows that it has no
    // effect there.
    rwtest::write_file(exe / "reelwright.json",
                       "\xEF\xBB\xBF{\"workspace\": \"" + (dir / "lib").string() + "\"}");
    EXPECT_EQ(resolve(env(true)).workspace, dir.path() / "lib");
  }
  {
    SCOPED_TRACE("the environment wins over reelwright.json");
    auto e = env(true);
    e.has_workspace_override = true;
    e.workspace_override = (dir / "env").string();
    EXPECT_EQ(resolve(e).workspace, dir.path() / "env");
  }
  {
    SCOPED_TRACE("development: the source tree, unless overridden");
    auto f = resolve(env(false));
    EXPECT_EQ(f.workspace, dir.path() / "src");
    EXPECT_EQ(f.assets, dir.path() / "src");
    auto e = env(false);
    e.has_workspace_override = true;
    // Neither "a" nor "b" has been created, so the path has to be normalised without relying on
    // them.
    e.workspace_override = (dir / "a" / ".." / "b").string();
    EXPECT_EQ(resolve(e).workspace, dir.path() / "b") << "normalised";
  }
}

TEST(Workspace, BrokenConfigurationStopsStartUp) {
  // In turn: not JSON, not an object, no workspace key, and a workspace that is not a string. A
  // home folder is set, so a default was available; the exception shows that a bad file is not
  // passed over in its favour.
  for (const char* text : {"not json", "[]", "{\"other\": 1}", "{\"workspace\": 3}"}) {
    SCOPED_TRACE(text);
    TempDir dir;
    rwtest::write_file(dir / "reelwright.json", text);
    Environment e;
    e.packaged = true;
    e.executable_dir = dir.path();
    e.home = dir.path().string();
    EXPECT_THROW(resolve(e), InvalidValue);
  }
}

}  // namespace
}  // namespace reelwright::paths
