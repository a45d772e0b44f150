// Stills, overview frames and playback previews, with CUDA decoding where it helps and the
// process-wide memories of where CUDA or the one-process batch failed.
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>

#include "reelwright/storage/media.hpp"
#include "reelwright/storage/media_internal.hpp"
#include "reelwright/base/text.hpp"

namespace reelwright::media {
namespace {

using Clock = std::chrono::steady_clock;

// Runs ffmpeg as a child process to cut JPEG stills and ten-second MP4 previews from a video. A
// still or preview already in its folder as a non-empty file is reused, except in grade_preview;
// new files are written under a temporary name and renamed once checked. extract_frames tries one
// process for all missing stills and then goes one by one, where each still may move from CUDA to
// the processor. Failed routes are remembered per cache folder under memory_lock, so later calls
// skip them, and a fallback gets only the time the failed try left over.
constexpr size_t FAILURE_MEMORY = 256;
// Capability is stored per ffmpeg path, so four entries cover four different binaries; a fifth
// pushes out the oldest.
constexpr size_t CUDA_CAPABILITY_MEMORY = 4;

// Held for lookups and updates only, not while a tool runs. Two threads may therefore test the
// same ffmpeg at once and both append an answer; the lookup takes the first match.
std::mutex memory_lock;
std::deque<std::string> cuda_failures;   // guarded by memory_lock; oldest first
std::deque<std::string> batch_failures;  // guarded by memory_lock; oldest first
std::deque<std::pair<std::string, bool>> cuda_capability;  // guarded by memory_lock

bool remembered(const std::deque<std::string>& memory, const std::string& key) {
  return std::find(memory.begin(), memory.end(), key) != memory.end();
}

// The caller holds memory_lock. With `refresh` a known key moves to the newest end and so is
// forgotten later; without it the key keeps its age. One call adds at most one entry, so a single
// pop_front keeps the limit.
void remember(std::deque<std::string>& memory, const std::string& key, bool refresh) {
  auto at = std::find(memory.begin(), memory.end(), key);
  if (at != memory.end()) {
    if (!refresh) return;
    memory.erase(at);
  }
  memory.push_back(key);
  if (memory.size() > FAILURE_MEMORY) memory.pop_front();
}

// A missing key, a value of another type or a record that is no object gives an empty text, which
// then fails the codec and pixel format comparisons.
std::string text_of(const Json& metadata, const char* key) {
  return metadata.is_object() && metadata.contains(key) && metadata[key].is_string() ? metadata[key].get<std::string>()
                                                                                     : std::string();
}

// A number of the record; booleans and texts are not numbers here.
std::optional<double> number_of(const Json& metadata, const char* key) {
  if (!metadata.is_object() || !metadata.contains(key) || !metadata[key].is_number()) return std::nullopt;
  return metadata[key].get<double>();
}

// The stream index for ffmpeg's "input:stream" selector; a record without a numeric "stream"
// selects stream 0.
std::string stream_of(const Json& metadata) {
  auto stream = number_of(metadata, "stream");
  return std::to_string(stream ? static_cast<long long>(*stream) : 0);
}

// Serves both as the test for "already made" and as proof that a tool wrote something. On error
// file_size returns the largest integer, which is above zero, so `ec` has to be checked last.
bool non_empty(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec;
}

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

void make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw OsError("Could not create the folder " + folder.string() + ": " + ec.message() + ".");
}

// Moves a finished temporary file to its final name in the same folder.
void publish(const fs::path& temporary, const fs::path& target) {
  std::error_code ec;
  // Both names lie in one folder, so the rename stays within one file system and the target does
  // not appear half-written.
  fs::rename(temporary, target, ec);
  if (ec) {
    remove_quietly(temporary);
    throw OsError("Could not save " + target.string() + ": " + ec.message() + ".");
  }
}

Seconds since(Clock::time_point start) { return Clock::now() - start; }

// The output options every still shares. "-update 1" makes the image writer take the file
// name literally: without it a "%" in the workspace path is read as a sequence pattern.
void add_still_output(std::vector<std::string>& args, const fs::path& output) {
  auto jpeg = jpeg_output_args();
  args.insert(args.end(), jpeg.begin(), jpeg.end());
  for (const char* a : {"-threads", "1", "-update", "1"}) args.emplace_back(a);
  // The output path must stay the last argument: _extract_frame inserts an option just before the
  // end of the list.
  args.push_back(tool_path_argument(output));
}

// Missing numbers become 0 and fail the "> 0" tests, so an incomplete record goes one by one. The
// upper limits are inclusive: 30 seconds at 3840x2160 qualifies, 4096x2160 does not.
bool batch_qualifies(const Json& metadata) {
  auto duration = number_of(metadata, "duration").value_or(0);
  auto width = number_of(metadata, "width").value_or(0);
  auto height = number_of(metadata, "height").value_or(0);
  std::string pixels = text_of(metadata, "pixel_format");
  return text_of(metadata, "codec") == "h264" && (pixels == "yuv420p" || pixels == "yuv422p10le") && duration > 0 &&
         duration <= 30 && width > 0 && width <= 3840 && height > 0 && height <= 2160;
}

// The one-by-one method shared by stills and overview frames: every missing "{prefix}{i}.jpg"
// is written through "{prefix}{i}.tmp.jpg", deciding CUDA once at the first missing one.
void extract_one_by_one(const fs::path& path, const fs::path& cache, const Json& metadata,
                        const std::vector<double>& times, const std::string& prefix, Seconds timeout) {
  // Empty until the first missing still, so a folder that is already complete does not start the
  // GPU check.
  std::optional<bool> cuda;
  for (size_t i = 0; i < times.size(); ++i) {
    fs::path target = cache / (prefix + std::to_string(i) + ".jpg");
    if (non_empty(target)) continue;
    if (!cuda) cuda = _use_cuda_frames(metadata, cache);
    fs::path temporary = cache / (prefix + std::to_string(i) + ".tmp.jpg");
    // The result decides the next still: once one had to fall back to the processor, the rest of
    // this call stays there. Each still gets the full timeout.
    cuda = _extract_frame(path, temporary, metadata, times[i], timeout, *cuda);
    publish(temporary, target);
  }
}

// Escapes a text for use as a filter option value inside a filter graph: first for the
// option parser (\ ' :), then for the graph parser (\ ' [ ] , ;).
std::string filter_value(std::string_view value) {
  // The second pass also escapes the backslashes of the first, so they survive the graph parser
  // and reach the option parser. For example a:b becomes a\:b and then a\\:b.
  auto escape = [](std::string_view in, std::string_view special) {
    std::string out;
    for (char c : in) {
      if (special.find(c) != std::string_view::npos) out.push_back('\\');
      out.push_back(c);
    }
    return out;
  };
  return escape(escape(value, "\\':"), "\\'[],;");
}

}  // namespace

// Fits the picture into 768x432 with its proportions kept: 1920x1080 gives 768x432, 1080x1920
// gives 243x432. The scale filter converts to full range and the BT.601 matrix, and the two colour
// options label the stream to match; changing one side alone would shift the colours.
std::vector<std::string> jpeg_output_args() {
  return {"-vf",         "scale=768:432:force_original_aspect_ratio=decrease:out_range=full:out_color_matrix=bt601",
          "-color_range", "pc",
          "-colorspace",  "bt470bg",
          "-c:v",         "mjpeg",
          "-q:v",         "3"};
}

// Needs both a GPU named by nvidia-smi and "cuda" in ffmpeg's own list of accelerators. A negative
// answer is remembered too, so a missing or hanging tool is not waited for on each still.
bool _cuda_available(const fs::path& ffmpeg) {
  {
    // This scope ends before the tools start; otherwise other threads would wait on the lock for
    // up to two three-second timeouts.
    std::lock_guard guard(memory_lock);
    for (const auto& [known, available] : cuda_capability)
      if (known == ffmpeg.string()) return available;
  }
  bool available = false;
  try {
    auto gpu = run({"nvidia-smi", "--query-gpu=name", "--format=csv,noheader"}, Seconds(3));
    if (!text::trim(gpu).empty()) {
      auto listing = run({ffmpeg.string(), "-hide_banner", "-hwaccels"}, Seconds(3));
      size_t at = 0;
      // Walks the listing word by word and compares whole words, so a longer name that merely
      // contains "cuda" does not count.
      while (!available && at < listing.size()) {
        size_t start = listing.find_first_not_of(" \t\r\n", at);
        if (start == std::string::npos) break;
        size_t end = listing.find_first_of(" \t\r\n", start);
        if (end == std::string::npos) end = listing.size();
        available = listing.compare(start, end - start, "cuda") == 0;
        at = end;
      }
    }
  } catch (const std::exception&) {
    available = false;  // no driver, no tool, or a tool that hangs: decode on the processor
  }
  std::lock_guard guard(memory_lock);
  cuda_capability.emplace_back(ffmpeg.string(), available);
  if (cuda_capability.size() > CUDA_CAPABILITY_MEMORY) cuda_capability.pop_front();
  return available;
}

// Keys are compared as text, so the folder must be spelled here as it is in the later
// _use_cuda_frames call.
void _record_cuda_failure(const fs::path& cache) {
  std::lock_guard guard(memory_lock);
  remember(cuda_failures, cache.string(), true);
}

// The cheap checks of the record come first and the failure memory next; external tools are
// started only for a clip that passes both.
bool _use_cuda_frames(const Json& metadata, const fs::path& cache) {
  if (text_of(metadata, "codec") != "h264" || text_of(metadata, "pixel_format") != "yuv420p") return false;
  auto width = number_of(metadata, "width"), height = number_of(metadata, "height");
  // 8294400 is 3840 x 2160, so a UHD clip just qualifies, while 1920x1080 with 2073600 pixels
  // stays on the processor. A side above 4096 is refused whatever the area.
  if (!width || !height || *width * *height < 8294400 || *width > 4096 || *height > 4096) return false;
  {
    std::lock_guard guard(memory_lock);
    if (remembered(cuda_failures, cache.string())) return false;
  }
  return _cuda_available(ffmpeg_path());
}

// After this the next call tests CUDA afresh and gives the batch another chance in folders where
// it failed.
void _reset_frame_memories() {
  std::lock_guard guard(memory_lock);
  cuda_failures.clear();
  batch_failures.clear();
  cuda_capability.clear();
}

// Returns whether CUDA made the still, not whether the call succeeded; failure is an exception. On
// either path `temporary` is left for the caller to publish only after success.
bool _extract_frame(const fs::path& path, const fs::path& temporary, const Json& metadata, double seconds,
                    Seconds timeout, bool cuda) {
  auto attempt = [&](bool on_gpu, Seconds limit) {
    // An old file must go first, or the size check after the run could accept a leftover as this
    // run's result.
    remove_quietly(temporary);
    std::vector<std::string> args = {ffmpeg_path().string(), "-hide_banner", "-loglevel", "error", "-nostdin",
                                     "-threads", "2"};
    // Both this and "-ss" are input options in ffmpeg and have to stand before the "-i" they apply
    // to.
    if (on_gpu) args.insert(args.end(), {"-hwaccel", "cuda"});
    args.insert(args.end(), {"-ss", format_seconds(seconds), "-i", tool_path_argument(path), "-map",
                             "0:" + stream_of(metadata), "-frames:v", "1", "-an", "-sn"});
    add_still_output(args, temporary);
    // Placed before the final argument because that is the output path, and options have to
    // precede the file they belong to.
    args.insert(args.end() - 1, "-y");
    run(args, limit);
    // ffmpeg can finish without an error and still write no picture, for instance when the time
    // lies past the last frame.
    if (!non_empty(temporary)) throw RuntimeFailure("Could not extract frame at " + format_seconds(seconds) + "s");
  };
  try {
    if (cuda) {
      auto start = Clock::now();
      std::exception_ptr cuda_error;
      try {
        attempt(true, timeout);
        return true;
      } catch (const RuntimeFailure&) {
        cuda_error = std::current_exception();
      } catch (const OsError&) {
        cuda_error = std::current_exception();
      }
      // Recorded before the second try, so the folder avoids CUDA later even if the processor
      // fails as well.
      _record_cuda_failure(temporary.parent_path());
      // Both tries share one limit: if CUDA fails after 12 of 30 seconds, the processor gets 18.
      // With nothing left, the CUDA error is the one reported.
      timeout -= since(start);
      if (timeout <= Seconds(0)) std::rethrow_exception(cuda_error);
    }
    attempt(false, timeout);
    return false;
  } catch (...) {
    remove_quietly(temporary);
    throw;
  }
}

// Opens the same video once per missing still, each input with its own seek, in a single process.
// Returns the times of all stills, including those that were already there.
std::vector<double> extract_frames_batch(const fs::path& path, const fs::path& cache, const Json& metadata,
                                         Seconds timeout) {
  make_folder(cache);
  auto times = frame_times(number_of(metadata, "duration").value_or(0));
  std::vector<size_t> missing;
  for (size_t i = 0; i < times.size(); ++i)
    if (!non_empty(cache / ("frame-" + std::to_string(i) + ".jpg"))) missing.push_back(i);
  if (missing.empty()) return times;

  auto batch_file = [&](size_t i) { return cache / ("frame-" + std::to_string(i) + ".batch.jpg"); };
  std::vector<std::string> args = {ffmpeg_path().string(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  std::string input = tool_path_argument(path);
  for (size_t i : missing) args.insert(args.end(), {"-threads", "2", "-ss", format_seconds(times[i]), "-i", input});
  for (size_t k = 0; k < missing.size(); ++k) {
    // `k` counts inputs and missing[k] is the still's number: with stills 1 and 3 missing, input 0
    // writes frame-1 and input 1 writes frame-3.
    args.insert(args.end(), {"-map", std::to_string(k) + ":" + stream_of(metadata), "-frames:v", "1", "-an", "-sn"});
    add_still_output(args, batch_file(missing[k]));
  }
  try {
    run(args, timeout);
    // All files are checked before the first is renamed, so an incomplete batch publishes nothing.
    for (size_t i : missing)
      if (!non_empty(batch_file(i))) throw RuntimeFailure("Incomplete frame batch");
    for (size_t i : missing) publish(batch_file(i), cache / ("frame-" + std::to_string(i) + ".jpg"));
  } catch (...) {
    for (size_t i : missing) remove_quietly(batch_file(i));
    throw;
  }
  return times;
}

// Falling back is cheap after a partly published batch, because the one-by-one method skips stills
// that exist. Only RuntimeFailure and OsError lead there; other exceptions pass through.
std::vector<double> extract_frames(const fs::path& path, const fs::path& cache, const Json& metadata,
                                   Seconds timeout, bool batch) {
  make_folder(cache);
  auto times = frame_times(number_of(metadata, "duration").value_or(0));
  bool batched_before;
  {
    std::lock_guard guard(memory_lock);
    batched_before = remembered(batch_failures, cache.string());
  }
  if (batch && !batched_before && batch_qualifies(metadata)) {
    auto start = Clock::now();
    std::exception_ptr failure;
    try {
      return extract_frames_batch(path, cache, metadata, timeout);
    } catch (const RuntimeFailure&) {
      failure = std::current_exception();
    } catch (const OsError&) {
      failure = std::current_exception();
    }
    {
      std::lock_guard guard(memory_lock);
      remember(batch_failures, cache.string(), false);
    }
    timeout -= since(start);
    // No time is left for the slower method, so the batch's own error is reported.
    if (timeout <= Seconds(0)) std::rethrow_exception(failure);
  }
  extract_one_by_one(path, cache, metadata, times, "frame-", timeout);
  return times;
}

// Uses no batch. The separate prefix lets these stills share a folder with the "frame-" ones.
void extract_overview(const fs::path& path, const fs::path& cache, const Json& metadata, Seconds timeout) {
  make_folder(cache);
  extract_one_by_one(path, cache, metadata, overview_times(number_of(metadata, "duration").value_or(0)),
                     "overview-", timeout);
}

fs::path make_preview(const fs::path& path, const fs::path& folder, const Json& metadata,
                      const std::optional<fs::path>& lut) {
  std::string stem = lut ? "preview-" + lut->stem().string() : "preview";
  fs::path target = folder / (stem + ".mp4");
  if (non_empty(target)) return target;
  make_folder(folder);

  // H.264 in yuv420p needs even sides, hence force_divisible_by. Scaling and the lower frame rate
  // come before the LUT, which then works on fewer and smaller pictures.
  std::string filters = "scale=640:360:force_original_aspect_ratio=decrease:force_divisible_by=2,fps=15";
  std::optional<fs::path> working_folder;
  if (lut) {
    // lut_filter names the LUT by file name alone, so ffmpeg has to run in the LUT's folder. The
    // input and output stay reachable because they are passed as absolute paths.
    working_folder = fs::path(tool_path_argument(*lut)).parent_path();
    filters += "," + lut_filter(*lut);
  }
  fs::path temporary = folder / (stem + ".tmp.mp4");
  std::vector<std::string> args = {ffmpeg_path().string(),
                                   "-hide_banner", "-loglevel", "error", "-nostdin", "-ss", "0", "-i",
                                   tool_path_argument(path),
                                   "-t", "10", "-map", "0:" + stream_of(metadata), "-an", "-sn", "-vf", filters,
                                   "-c:v", "libx264", "-preset", "veryfast", "-crf", "28", "-pix_fmt", "yuv420p",
                                   "-threads", "2", "-movflags", "+faststart", "-y", tool_path_argument(temporary)};
  try {
    run(args, Seconds(120), working_folder);
    if (!non_empty(temporary)) throw RuntimeFailure("Video processing failed");
    // ffmpeg can succeed with a file that holds no picture at all (a clip of a single
    // frame through the frame-rate filter): only a file with video frames counts as made.
    std::string frames;
    try {
      frames = run({ffprobe_path().string(), "-v", "error", "-select_streams", "v:0", "-count_packets",
                    "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", tool_path_argument(temporary)},
                   Seconds(30));
    } catch (const RuntimeFailure&) {
      frames.clear();  // unreadable: no picture either
    }
    // atoll gives 0 for empty or non-numeric text, so an unreadable answer is treated like a count
    // of zero.
    if (std::atoll(std::string(text::trim(frames)).c_str()) < 1) throw RuntimeFailure(EMPTY_PREVIEW);
  } catch (...) {
    remove_quietly(temporary);
    throw;
  }
  // Stands outside the try block because publish removes the temporary itself when the rename
  // fails.
  publish(temporary, target);
  return target;
}

// Leaving out the folder keeps drive colons and separators out of the filter text; in return each
// caller must set the working folder to the LUT's.
std::string lut_filter(const fs::path& lut) {
  return "lut3d=file=" + filter_value(lut.filename().string()) + ":interp=tetrahedral";
}

// Returns the JPEG bytes from ffmpeg's standard output and writes no file. The width is fixed at
// 640 and "-2" derives an even height, so 768x432 becomes 640x360.
std::string lut_still(const fs::path& image, const fs::path& lut, Seconds timeout) {
  std::vector<std::string> args = {ffmpeg_path().string(), "-hide_banner", "-loglevel", "error", "-nostdin"};
  for (auto& a : still_image_input(image)) args.push_back(a);
  args.insert(args.end(), {"-i", tool_path_argument(image), "-vf", "scale=640:-2," + lut_filter(lut), "-frames:v",
                           "1", "-threads", "1", "-f", "image2pipe", "-c:v", "mjpeg", "-"});
  return run(args, timeout, fs::path(tool_path_argument(lut)).parent_path());
}

// Applies the LUT without scaling or changing the frame rate, so `base` should already have
// preview size. An existing target is replaced, and its folder must exist beforehand.
void grade_preview(const fs::path& base, const fs::path& target, const fs::path& lut, Seconds timeout) {
  fs::path temporary = target.parent_path() / (target.stem().string() + ".tmp.mp4");
  try {
    run({ffmpeg_path().string(), "-hide_banner", "-loglevel", "error", "-nostdin", "-i", tool_path_argument(base), "-t",
         "10", "-map", "0:v:0", "-an", "-sn", "-vf", lut_filter(lut), "-c:v", "libx264", "-preset", "veryfast", "-crf",
         "28", "-pix_fmt", "yuv420p", "-threads", "2", "-movflags", "+faststart", "-y", tool_path_argument(temporary)},
        timeout, fs::path(tool_path_argument(lut)).parent_path());
    if (!non_empty(temporary)) throw RuntimeFailure("Video processing failed");
    publish(temporary, target);
  } catch (...) {
    remove_quietly(temporary);
    throw;
  }
  remove_quietly(temporary);
}

}  // namespace reelwright::media
