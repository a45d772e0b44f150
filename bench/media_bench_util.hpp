/*
 * Creates a throwaway folder tree, points the library's path settings at it, and times work on
 * clips generated inside it. Construct a Workspace first: its constructor passes the new folders
 * to `paths::set`, and its destructor deletes the whole tree, so files made under `root()` must
 * not be needed after it goes out of scope. Timings come from `seconds_of` in seconds, are
 * collected one per round by the caller, and are reduced by `median`.
 */
#pragma once
// Shared pieces of the media benchmarks: a scratch workspace whose BIN links the system's
// ffmpeg and ffprobe, clip generation, and a stopwatch.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "reelwright/base/paths.hpp"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The name travels as `$1` (the extra "sh" fills `$0`), so the shell never parses it as code. Only
// the first output line is kept; a tool that is not found prints nothing and gives an empty
// string.
inline std::string system_tool(const std::string& name) {
  auto r = reelwright::platform::run_process({"/bin/sh", "-c", "command -v \"$1\"", "sh", name}, std::chrono::seconds(10));
  return r.out.substr(0, r.out.find('\n'));
}

class Workspace {
 public:
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "reelwright-bench-XXXXXX").string();
    // `mkdtemp` replaces the X's inside `pattern` itself, so `root_` can only be taken from it
    // afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(bin());
    for (const char* tool : {"ffmpeg", "ffprobe"}) fs::create_symlink(system_tool(tool), bin() / tool);
    reelwright::paths::Folders folders;
    folders.workspace = root_;
    folders.data = root_ / "data";
    folders.runtime = root_ / "runtime";
    reelwright::paths::set(folders);
  }
  ~Workspace() {
    std::error_code ec;
    // The `error_code` overload reports failure without a filesystem exception, which must not
    // leave a destructor. The linked tools survive, because `remove_all` deletes symlinks and not
    // their targets.
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path bin() const { return root_ / "runtime" / "ffmpeg" / "bin"; }

 private:
  fs::path root_;
};

// An H.264 clip made with lavfi; `source` is the lavfi video graph.
inline void make_clip(const fs::path& out, const std::string& source) {
  auto r = reelwright::platform::run_process(
      {system_tool("ffmpeg"), "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i", source,
       "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.string()},
      std::chrono::minutes(5));
  if (!r.succeeded()) throw std::runtime_error("ffmpeg failed: " + r.err);
}

template <class F>
double seconds_of(F&& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so the caller's samples keep their round order. The list must not be empty. An
// even count gives the upper middle value: {1, 2, 3, 4} reads index 2 and returns 3.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace bench
