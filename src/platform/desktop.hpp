#pragma once
// The desktop around the program: its window and notices.

#include <filesystem>
#include <string>
#include <vector>

namespace reelwright::platform {

// Opens `url` as an application window: the first Chromium-family browser on PATH in app
// mode at 1440x960 with a profile of its own under `profile_dir`, else the default browser
// through xdg-open. Returns false when nothing could be started. Never waits for the window.
bool open_app_window(const std::string& url, const std::filesystem::path& profile_dir);

// Shows a start-failure notice on the desktop when one can be shown without blocking (a
// display and notify-send are present). The error log is the record; this is a courtesy.
void show_start_failure(const std::string& text);

// The full path of `program` found on PATH, or empty.
std::filesystem::path find_on_path(const std::string& program);

// Starts a program detached from this one (own process group, output discarded, reaped in
// the background). Returns false when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

// Opens a file or folder with the desktop's application for it (xdg-open); false when no
// application could take it.
bool open_with_desktop(const std::filesystem::path& target);

// The percent-encoded file:// URI of an absolute path: every byte but unreserved characters
// and "/" is escaped, so the URI is safe inside any quoting.
std::string file_uri(const std::filesystem::path& absolute);

// Shows `file` selected in the desktop's file manager (org.freedesktop.FileManager1.ShowItems
// over D-Bus through gdbus), else opens its folder with xdg-open. The path is always one
// argument of its own. Returns false when neither could be started.
bool reveal_file(const std::filesystem::path& file);

// Opens `file` with its default application through xdg-open, without waiting. Returns
// false when xdg-open could not be started.
bool open_file(const std::filesystem::path& file);

}  // namespace reelwright::platform
