/*
 * Works out where the read-only assets and the user's library are, and holds the result for the
 * whole process. The flow is set_packaged, current_environment, resolve, set, and then folders for
 * readers. The packaged flag must come first, because an Environment copies it when constructed.
 * Until set has run, folders returns empty paths.
 */
#include "reelwright/base/paths.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "reelwright/base/errors.hpp"
#include "reelwright/base/json.hpp"

namespace reelwright::paths {

namespace {

// No lock protects this, and folders() hands out a reference to it, so set must finish before
// other threads start reading.
Folders resolved_folders;

// Linux exposes the running program as this link. If it cannot be read, the current folder stands
// in.
std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

// A std::string must not be built from the null pointer that getenv returns for an unset name.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The installed layout keeps the read-only files beside the executable or, for a system
// install, in share/reelwright next to bin/.
std::filesystem::path packaged_assets(const std::filesystem::path& exe_dir) {
  // The web folder marks the right place: for /usr/bin the second candidate is
  // /usr/share/reelwright. If neither has it, the executable's folder is returned without an
  // error.
  if (std::filesystem::exists(exe_dir / "web")) return exe_dir;
  auto shared = exe_dir.parent_path() / "share" / "reelwright";
  if (std::filesystem::exists(shared / "web")) return shared;
  return exe_dir;
}

std::string workspace_from_config(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw InvalidValue("Could not read " + file.string());
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  // A UTF-8 byte order mark, which some editors put first, is not part of the JSON.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  // With exceptions turned off, bad syntax gives a discarded value, so the error below can name
  // the file.
  Json config = Json::parse(text, nullptr, false);
  if (config.is_discarded()) throw InvalidValue(file.string() + " is not valid JSON");
  if (!config.is_object() || !config.contains("workspace") || !config["workspace"].is_string())
    throw InvalidValue(file.string() + " has no workspace setting");
  return config["workspace"].get<std::string>();
}

}  // namespace

Environment current_environment() {
  Environment env;
  env.executable_dir = executable_dir();
  env.source_dir = REELWRIGHT_SOURCE_DIR;
  const char* ws = std::getenv("REELWRIGHT_WORKSPACE");
  env.has_workspace_override = ws != nullptr && *ws != 0;  // empty counts as unset
  env.workspace_override = ws ? ws : "";
  env.xdg_data_home = env_or_empty("XDG_DATA_HOME");
  env.home = env_or_empty("HOME");
  return env;
}

// The workspace comes from the override, else from reelwright.json, else from the per-user
// default; a source tree run uses the tree itself in place of the last two. The override is
// applied last, so a packaged program still reads reelwright.json, and a broken one still throws.
Folders resolve(const Environment& env) {
  Folders f;
  std::filesystem::path workspace;
  if (env.packaged) {
    f.assets = packaged_assets(env.executable_dir);
    auto config = env.executable_dir / "reelwright.json";
    if (std::filesystem::exists(config)) {
      workspace = workspace_from_config(config);
    } else {
      // The Linux counterpart of the per-user application data folder.
      std::filesystem::path base = env.xdg_data_home;
      // The XDG rules tell programs to ignore a relative path here. With HOME set to /home/user
      // the library ends up in /home/user/.local/share/ReelWright/Library.
      if (base.empty() || base.is_relative())
        base = std::filesystem::path(env.home) / ".local" / "share";
      workspace = base / "ReelWright" / "Library";
    }
  } else {
    f.assets = env.source_dir;
    workspace = env.source_dir;
  }
  if (env.has_workspace_override) workspace = env.workspace_override;
  // Absolute, normalised, links resolved as far as the path exists.
  workspace = std::filesystem::weakly_canonical(std::filesystem::absolute(workspace));
  f.workspace = workspace;
  f.data = workspace / "data";
  f.runtime = workspace / "runtime";
  return f;
}

namespace {
std::atomic<bool> packaged_program{false};
}  // namespace

bool is_packaged() { return packaged_program.load(); }
void set_packaged(bool packaged) { packaged_program = packaged; }

const Folders& folders() { return resolved_folders; }

void set(Folders folders) { resolved_folders = std::move(folders); }

}  // namespace reelwright::paths
