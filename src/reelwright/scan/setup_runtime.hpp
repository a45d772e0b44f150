#pragma once
// Installs the two outside tool sets privately into the workspace's runtime folder: the
// FFmpeg tools and the local model server (Ollama, or the built-in lite runtime where Ollama
// cannot be had). Archives are fetched with resumable downloads and verified against the
// digest recorded in the installation data before anything is unpacked; a component
// without a digest is never downloaded. On Linux a tool that is already on PATH is adopted
// (linked into the workspace) instead of downloaded.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "reelwright/base/json.hpp"
#include "reelwright/scan/local_ai.hpp"

namespace reelwright::setup_runtime {

// Called with {name, status ("Downloading" or "Verifying"), completed, total}; total 0 when
// the server does not say.
using Progress = std::function<void(const Json& event)>;

// Downloads `url` to `target` and returns the file's SHA-256 (lower-case hexadecimal). An
// existing target is kept when it matches `expected_sha256` and fetched again when not. An
// interrupted download leaves "{target}.part", which the next call resumes with a Range
// request. Throws OsError when the transfer fails (the partial file stays), RuntimeFailure
// "Checksum mismatch for {target}" when the finished file has the wrong digest (the file is
// deleted). `io_timeout` bounds the connection and every wait for more data.
std::string download(const std::string& url, const std::filesystem::path& target,
                     const std::optional<std::string>& expected_sha256 = std::nullopt,
                     const Progress& progress = nullptr,
                     std::chrono::seconds io_timeout = std::chrono::seconds(60));

// Unpacks a ZIP or (compressed) tar archive into `destination`. Every member, and the target
// of every link member, must stay inside the destination, else RuntimeFailure "Unsafe
// archive path" before anything is written. Every file appears under its name only when
// complete.
void extract(const std::filesystem::path& archive, const std::filesystem::path& destination);

// Where and from what to install; by default the program's folders and its installation
// data (packaging/runtime-downloads.json among the assets), the built-in lite model runtime
// (models/lite among the assets) and this process's PATH.
struct Place {
  std::filesystem::path runtime;            // workspace/runtime
  std::filesystem::path installation_data;  // JSON file of endpoints and digests
  std::string search_path;                  // PATH to look for tools to adopt; empty: none
  std::filesystem::path lite_program = {};  // models/lite/server.js
  static Place current();
};

// What an installer did, for telling the user.
enum class Outcome { AlreadyInstalled, Downloaded, Adopted };

// Installs the FFmpeg tools into runtime/ffmpeg (bin/ffmpeg and bin/ffprobe) unless present:
// adopted from PATH, else downloaded when the installation data has a verified archive for
// this system. Without either: RuntimeFailure saying to install FFmpeg.
Outcome ffmpeg(const Progress& progress = nullptr, const Place& place = Place::current());

// Installs the model server into runtime/ollama (the executable "ollama") unless present.
Outcome ollama(const Progress& progress = nullptr, const Place& place = Place::current());

// True when `ollama` can be installed: present, on PATH, or downloadable with a digest.
bool ollama_available(const Place& place = Place::current());

// Sets up the built-in lite model runtime: checks that Node.js is on PATH and the runtime's
// program and packages are installed, and records it in runtime/lite/runtime.json
// ({node, program}) so that later starts run it. RuntimeFailure saying what to install
// when something is missing.
Outcome lite(const Place& place = Place::current());

// The model runtime the workspace has installed: Ollama when its executable is there, else
// the lite runtime when it was recorded; nothing before setup.
std::optional<local_ai::Runtime> installed_runtime(const Place& place = Place::current());

// What setup would install now: the installed runtime, else Ollama when available, else lite.
local_ai::Runtime planned_runtime(const Place& place = Place::current());

// The recorded lite runtime's {node, program}; a null Json when none is recorded.
Json lite_record(const Place& place = Place::current());

// The model server's executable in the workspace: runtime/ollama/ollama unless the
// installation data names another path inside that folder.
std::filesystem::path ollama_executable(const Place& place = Place::current());

// Executable names on this system ("ffmpeg", or "ffmpeg.exe" on Windows).
std::string executable(const std::string& name);

// Free bytes of the file system that holds `folder`.
std::uintmax_t free_bytes(const std::filesystem::path& folder);

// Lower-case hexadecimal SHA-256 of a file's content.
std::string sha256_file(const std::filesystem::path& file);

}  // namespace reelwright::setup_runtime
