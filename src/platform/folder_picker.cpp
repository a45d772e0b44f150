/*
 * Lets the user pick a folder, a file or a backup in a desktop dialog and returns the absolute
 * path, or nothing when the user cancels. The three public functions differ only in the Dialog
 * they pass to one shared routine. That routine checks the starting place, makes sure no other
 * picker is open and a display exists, then tries the desktop portal, zenity and kdialog in that
 * order. The call blocks until the dialog ends, and one lock shared by all three kinds is held for
 * that time.
 */
#include "platform/folder_picker.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/linux/portal_chooser.hpp"
#include "platform/process.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/text.hpp"

namespace reelwright::platform {

namespace {

constexpr std::size_t MAX_INITIAL = 32767;
// A chooser waits for the user; this only ends one that was forgotten on a locked desktop.
constexpr auto CHOOSER_LIMIT = std::chrono::hours(4);

// Only ever tried, not waited for: a second request is refused with the dialog's busy text instead
// of queueing behind an open window.
std::mutex picker_lock;

// The texts are plain pointers, which is enough because the dialogs below are built from string
// literals.
struct Dialog {
  bool folder;
  const char* title;
  const char* ok_label;
  const char* busy;
};

constexpr Dialog FOLDER{true, "Choose footage or drive - ReelWright", "Select folder",
                        "A folder picker is already open. Select a folder or cancel that window first."};
constexpr Dialog FILE{false, "Choose replacement footage - ReelWright", "Select file",
                      "A file or folder picker is already open"};
constexpr Dialog BACKUP{false, "Choose a library backup - ReelWright", "Select backup",
                        "A file or folder picker is already open"};

// The start is treated as a folder for file dialogs too: "/media/a" becomes
// "--filename=/media/a/", and "/media/a/" stays as it is.
std::vector<std::string> zenity_arguments(const std::string& program, const Dialog& d, const std::string& start) {
  std::vector<std::string> argv{program, "--file-selection", "--title=" + std::string(d.title),
                                "--ok-label=" + std::string(d.ok_label)};
  if (d.folder) argv.push_back("--directory");
  // zenity opens a folder given with a trailing slash, and selects a file given without.
  if (!start.empty()) argv.push_back("--filename=" + (start.back() == '/' ? start : start + "/"));
  return argv;
}

// The ok_label is not used here, so this chooser keeps its own button text.
std::vector<std::string> kdialog_arguments(const std::string& program, const Dialog& d, const std::string& start) {
  std::vector<std::string> argv{program, "--title", d.title, d.folder ? "--getexistingdirectory" : "--getopenfilename"};
  // kdialog takes the starting place as an argument of its own; "." is its default place.
  argv.push_back(start.empty() ? "." : start);
  return argv;
}

std::optional<std::string> show(const Dialog& d, const std::string& initial) {
  if (text::length(initial) > MAX_INITIAL || initial.find('\0') != std::string::npos)
    throw InvalidValue("Invalid starting folder");
  std::string start(text::trim(initial));
  // A relative start is dropped, not refused, and the dialog opens at its default place.
  if (start.empty() || start.front() != '/') start.clear();

  std::unique_lock guard(picker_lock, std::try_to_lock);
  if (!guard.owns_lock()) throw InvalidValue(d.busy);

  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display.
  if ((!x || !*x) && (!wayland || !*wayland)) throw RuntimeFailure(PICKER_UNAVAILABLE);
  auto portal = linux_desktop::portal_choose({d.folder, d.title, d.ok_label, start}, PICKER_FAILED);
  // An available portal settles the matter, even with an empty path; the programs below are tried
  // only without one.
  if (portal.available) return portal.path;
  std::vector<std::string> argv;
  if (auto zenity = find_on_path("zenity"); !zenity.empty())
    argv = zenity_arguments(zenity.string(), d, start);
  else if (auto kdialog = find_on_path("kdialog"); !kdialog.empty())
    argv = kdialog_arguments(kdialog.string(), d, start);
  else
    throw RuntimeFailure(PICKER_UNAVAILABLE);

  ProcessResult result;
  try {
    result = run_process(argv, CHOOSER_LIMIT);
  } catch (const OsError&) {
    throw RuntimeFailure(PICKER_FAILED);
  }
  // Both choosers answer 0 with the path on a line of its own, and 1 when cancelled.
  if (!result.timed_out && result.term_signal == 0 && result.exit_code == 1) return std::nullopt;
  // Reached by any ending other than a plain exit with 1, which was taken as a cancel above.
  if (!result.succeeded()) throw RuntimeFailure(PICKER_FAILED);
  std::string path = result.out;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  // Success without a path is treated like a cancel.
  if (path.empty()) return std::nullopt;
  // Only trailing line ends were removed, so a newline left inside means more than one line was
  // printed, and the output is refused rather than cut.
  if (path.front() != '/' || path.find('\n') != std::string::npos) throw RuntimeFailure(PICKER_FAILED);
  return path;
}

}  // namespace

std::optional<std::string> choose_folder(const std::string& initial) { return show(FOLDER, initial); }

std::optional<std::string> choose_file(const std::string& initial) { return show(FILE, initial); }

std::optional<std::string> choose_backup(const std::string& initial) { return show(BACKUP, initial); }

}  // namespace reelwright::platform
