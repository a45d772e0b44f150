#pragma once
// The desktop's own folder and file chooser, shown on the user's display when the interface
// asks, because a browser page cannot learn real paths. The desktop portal on the session bus
// is asked first (it shows the desktop's own dialog, GNOME, KDE or another), then zenity, then
// kdialog. At most one chooser is open in the whole process.

#include <optional>
#include <string>

namespace reelwright::platform {

inline constexpr const char* PICKER_UNAVAILABLE =
    "Folder browsing needs a desktop file chooser. You can still paste a folder path.";
inline constexpr const char* PICKER_FAILED =
    "The desktop file chooser could not be opened. You can still paste a folder path.";

// Show a folder or file chooser starting at `initial` (used only when it is an absolute path
// after trimming) and answer the chosen path, or nothing when the user cancelled. Fail with
// InvalidValue "Invalid starting folder" for text over 32767 characters or with a NUL, with
// InvalidValue naming the open dialog while another is open, and with RuntimeFailure
// PICKER_UNAVAILABLE without a display or a chooser, PICKER_FAILED when the chooser failed.
std::optional<std::string> choose_folder(const std::string& initial = "");
std::optional<std::string> choose_file(const std::string& initial = "");
// The same file chooser for a library backup to restore, with its own title.
std::optional<std::string> choose_backup(const std::string& initial = "");

}  // namespace reelwright::platform
