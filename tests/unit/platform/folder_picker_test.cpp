// The desktop chooser through stand-ins for zenity and kdialog on PATH, which record their
// arguments and answer as the real ones do: the chosen path and 0, 1 when cancelled, another
// status when they fail.

#include "platform/folder_picker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "error_of.hpp"
#include "harness.hpp"

namespace reelwright::platform {
namespace {

namespace fs = std::filesystem;
using rwtest::error_of;
using rwtest::read_file;
using rwtest::write_file;

// Answers from $RW_ANSWER: "select:<path>", "cancel", "fail", or "wait" (until the file
// $RW_RELEASE exists, then cancel). Each argument goes to $RW_LOG on a line of its own.
constexpr const char* STAND_IN = R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a" >> "$RW_LOG"; done
case "$RW_ANSWER" in
  select:*) printf '%s\n' "${RW_ANSWER#select:}"; exit 0 ;;
  cancel) exit 1 ;;
  wait) while [ ! -e "$RW_RELEASE" ]; do sleep 0.05; done; exit 1 ;;
  *) echo "(zenity:1): Gtk-WARNING **: cannot open display: :0" >&2; exit 255 ;;
esac
)";

class Picker : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(bin_);
    ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("DISPLAY", ":0", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("RW_LOG", log_.c_str(), 1);
    ::setenv("RW_RELEASE", (dir_.path() / "release").c_str(), 1);
    // No session bus, so no desktop portal (the portal's tests start their own bus).
    saved_bus_ = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_.path() / "no-bus").string()).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_.c_str(), 1);
  }

  void install(const std::string& name) {
    write_file(bin_ / name, STAND_IN);
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  void answer(const std::string& a) { ::setenv("RW_ANSWER", a.c_str(), 1); }
  // The arguments of the last run (after the program name), and forget them.
  std::vector<std::string> arguments() {
    std::vector<std::string> out;
    if (!fs::exists(log_)) return out;
    std::string text = read_file(log_), line;
    for (char c : text) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    fs::remove(log_);
    return out;
  }

  rwtest::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path log_ = dir_.path() / "arguments";
  std::string saved_path_, saved_bus_;
};

TEST_F(Picker, ZenityShowsTheRightDialogAndItsAnswerComesBack) {
  install("zenity");
  struct Case {
    const char* what;
    bool folder;
    std::string initial, answer;
    std::optional<std::string> result;
    std::vector<std::string> arguments;
  };
  const std::string folder_title = "--title=Choose footage or drive - ReelWright";
  const std::string file_title = "--title=Choose replacement footage - ReelWright";
  const Case cases[] = {
      {"a folder from a padded absolute start", true, "  /media/card one  ", "select:/media/card one/DCIM",
       "/media/card one/DCIM",
       {"--file-selection", folder_title, "--ok-label=Select folder", "--directory", "--filename=/media/card one/"}},
      {"a relative start opens the default place", true, "footage/day1", "select:/home/u/footage", "/home/u/footage",
       {"--file-selection", folder_title, "--ok-label=Select folder", "--directory"}},
      {"only spaces", true, "   ", "cancel", std::nullopt,
       {"--file-selection", folder_title, "--ok-label=Select folder", "--directory"}},
      {"a file", false, "/media/card/", "select:/media/card/C0001.MP4", "/media/card/C0001.MP4",
       {"--file-selection", file_title, "--ok-label=Select file", "--filename=/media/card/"}},
      {"a cancelled file", false, "", "cancel", std::nullopt,
       {"--file-selection", file_title, "--ok-label=Select file"}},
  };
  for (const Case& c : cases) {
    answer(c.answer);
    auto got = c.folder ? choose_folder(c.initial) : choose_file(c.initial);
    EXPECT_EQ(got, c.result) << c.what;
    EXPECT_EQ(arguments(), c.arguments) << c.what;
  }
  // A backup to restore is a file too, under its own title.
  answer("select:/media/b.zip");
  EXPECT_EQ(choose_backup("/media"), "/media/b.zip");
  EXPECT_EQ(arguments(), (std::vector<std::string>{"--file-selection", "--title=Choose a library backup - ReelWright",
                                                   "--ok-label=Select backup", "--filename=/media/"}));
  answer("fail");
  EXPECT_EQ(error_of([] { choose_folder("/media"); }), PICKER_FAILED);
}

TEST_F(Picker, KdialogWhenThereIsNoZenityAndTheMessageWhenThereIsNeither) {
  EXPECT_EQ(error_of([] { choose_folder(); }), PICKER_UNAVAILABLE);
  install("kdialog");
  answer("select:/srv/footage");
  EXPECT_EQ(choose_folder("/srv"), "/srv/footage");
  EXPECT_EQ(arguments(), (std::vector<std::string>{"--title", "Choose footage or drive - ReelWright",
                                                   "--getexistingdirectory", "/srv"}));
  answer("cancel");
  EXPECT_EQ(choose_file(), std::nullopt);
  EXPECT_EQ(arguments(), (std::vector<std::string>{"--title", "Choose replacement footage - ReelWright",
                                                   "--getopenfilename", "."}));
  // Without a display nothing is started.
  ::unsetenv("DISPLAY");
  EXPECT_EQ(error_of([] { choose_folder(); }), PICKER_UNAVAILABLE);
  EXPECT_TRUE(arguments().empty());
}

TEST_F(Picker, BadStartingFolderIsRefusedBeforeAnyDialog) {
  install("zenity");
  answer("cancel");
  for (const std::string& initial : {std::string(32768, 'a'), std::string("/media/\0card", 12)})
    EXPECT_EQ(error_of([&] { choose_folder(initial); }), "Invalid starting folder");
  EXPECT_TRUE(arguments().empty());
  // 32767 characters (here two bytes each) are still a starting folder.
  std::string longest;
  for (int i = 0; i < 32767; ++i) longest += "\xc3\xa9";
  EXPECT_EQ(choose_folder(longest), std::nullopt);
}

TEST_F(Picker, SecondDialogIsRefusedAtOnceWhileOneIsOpen) {
  install("zenity");
  answer("wait");
  std::optional<std::string> first = "not answered";
  std::thread open([&] { first = choose_folder(); });
  while (!fs::exists(log_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([] { choose_folder(); }),
            "A folder picker is already open. Select a folder or cancel that window first.");
  EXPECT_EQ(error_of([] { choose_file(); }), "A file or folder picker is already open");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  write_file(dir_.path() / "release", "");
  open.join();
  EXPECT_EQ(first, std::nullopt);
  // The lock is given back when the dialog closes.
  answer("select:/media");
  EXPECT_EQ(choose_file(), "/media");
}

}  // namespace
}  // namespace reelwright::platform
