#include "platform/desktop.hpp"

#include <unistd.h>

#include <cstdlib>

#include "platform/process.hpp"

namespace reelwright::platform {

std::filesystem::path find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / program;
      if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate))
        return candidate;
    }
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

bool spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  try {
    ChildProcess::start(argv).release();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool open_app_window(const std::string& url, const std::filesystem::path& profile_dir) {
  static const char* BROWSERS[] = {"microsoft-edge-stable", "microsoft-edge",
                                   "google-chrome-stable",  "google-chrome",
                                   "chromium",              "chromium-browser"};
  for (const char* name : BROWSERS) {
    auto browser = find_on_path(name);
    if (browser.empty()) continue;
    std::vector<std::string> argv = {browser.string(), "--app=" + url, "--window-size=1440,960",
                                     "--user-data-dir=" + profile_dir.string(), "--no-first-run"};
    // Chromium refuses to start as root with its sandbox on.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    if (spawn_detached(argv)) return true;
  }
  return spawn_detached({"xdg-open", url});
}

void show_start_failure(const std::string& text) {
  bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
  if (!display || find_on_path("notify-send").empty()) return;
  spawn_detached({"notify-send", "--app-name=ReelWright", "--urgency=critical", "ReelWright", text});
}

}  // namespace reelwright::platform
