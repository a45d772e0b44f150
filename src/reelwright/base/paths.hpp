#pragma once
// The program's folders and version, resolved once at start-up.

#include <filesystem>
#include <string>

namespace reelwright::paths {

inline constexpr const char* VERSION = "1.0.2";

// True in the installed desktop program, false when run from a source tree. The program's
// entry point says which it is (the installed build and the development build share every
// other unit), before anything resolves folders.
bool is_packaged();
void set_packaged(bool packaged);

struct Folders {
  std::filesystem::path assets;     // read-only: web/, packaging/, bundled tools
  std::filesystem::path workspace;  // the user's library
  std::filesystem::path data;       // workspace/data
  std::filesystem::path runtime;    // workspace/runtime
};

// The inputs of workspace resolution, so tests can supply their own.
struct Environment {
  bool packaged = is_packaged();
  std::filesystem::path executable_dir;  // folder of the running executable
  std::filesystem::path source_dir;      // the source tree (development mode)
  std::string workspace_override;        // REELWRIGHT_WORKSPACE; empty when unset
  bool has_workspace_override = false;
  std::string xdg_data_home;  // XDG_DATA_HOME; empty when unset
  std::string home;           // HOME
};

// Reads the environment of this process.
Environment current_environment();

// Resolves the folders. Throws InvalidValue when reelwright.json cannot be read, is not JSON
// or has no text under "workspace".
Folders resolve(const Environment& env);

// The folders resolved at start-up; `set` is called once by the main routine.
const Folders& folders();
void set(Folders folders);

}  // namespace reelwright::paths
