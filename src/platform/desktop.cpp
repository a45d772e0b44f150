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

std::string file_uri(const std::filesystem::path& absolute) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (unsigned char c : absolute.string()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += HEX[c >> 4];
      uri += HEX[c & 15];
    }
  }
  return uri;
}

bool reveal_file(const std::filesystem::path& file) {
  // ShowItems takes an array of URIs and a start-up id. The percent-encoded URI carries no
  // quote, backslash or white space, so it can stand inside the GVariant text literally.
  if (!find_on_path("gdbus").empty()) {
    try {
      auto result = run_process({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                                 "--object-path", "/org/freedesktop/FileManager1", "--method",
                                 "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(file) + "']", ""},
                                std::chrono::seconds(5));
      if (result.succeeded()) return true;
    } catch (const std::exception&) {
      // No session bus or no gdbus after all: the folder is opened instead.
    }
  }
  return open_with_desktop(file.parent_path());
}

bool open_with_desktop(const std::filesystem::path& target) {
  // xdg-open fails at once (exit 3 or 4) when no application takes the file; one that
  // found an application either exits 0 or keeps running it, so a short wait tells them
  // apart without holding the request for the application's lifetime.
  try {
    auto child = ChildProcess::start({"xdg-open", target.string()});
    auto code = child.wait(std::chrono::seconds(3));
    if (!code) {
      child.release();
      return true;
    }
    return *code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool open_file(const std::filesystem::path& file) { return open_with_desktop(file); }

}  // namespace reelwright::platform
