// The bounded ExifTool reader with its result cache.
#include "reelwright/storage/exif_reader.hpp"

#include <unistd.h>

#include <cstdlib>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/process.hpp"
#include "reelwright/base/bounded_call.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/paths.hpp"
#include "reelwright/base/semaphore.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/storage/media.hpp"

namespace reelwright::exif_reader {

namespace {

constexpr std::size_t MESSAGE_LIMIT = 240;

// Process-wide state outlives every reader thread: a read abandoned at its deadline may still
// be running while the program ends, so none of this is ever destroyed.
struct State {
  // A slot is taken on the calling thread in read and given back through the release callback
  // handed to bounded_call, so the two ends usually run on different threads.
  Semaphore slots{READER_SLOTS};
  std::mutex cache_lock;
  std::list<std::pair<std::string, Json>> recent;  // most recent first; guarded by cache_lock
  // Maps each key to its node in recent. List iterators stay valid when nodes are spliced or
  // others are erased, so moving a hit to the front needs no change here.
  std::unordered_map<std::string, std::list<std::pair<std::string, Json>>::iterator>
      index;  // guarded by cache_lock
};

State& state() {
  static State* s = new State;
  return *s;
}

// Returns a copy made under the lock, which the caller may move from freely. A hit moves to the
// front, so eviction at the back drops the least recently used entry.
std::optional<Json> cached(const std::string& key) {
  State& s = state();
  std::lock_guard guard(s.cache_lock);
  auto it = s.index.find(key);
  if (it == s.index.end()) return std::nullopt;
  s.recent.splice(s.recent.begin(), s.recent, it->second);
  return it->second->second;
}

// Two threads may miss on the same key and both store it. The second replaces the value in place,
// because a second node would lose its index entry once the older one was evicted.
void remember(const std::string& key, const Json& tags) {
  State& s = state();
  std::lock_guard guard(s.cache_lock);
  auto it = s.index.find(key);
  if (it != s.index.end()) {
    it->second->second = tags;
    s.recent.splice(s.recent.begin(), s.recent, it->second);
  } else {
    s.recent.emplace_front(key, tags);
    s.index[key] = s.recent.begin();
  }
  while (s.recent.size() > CACHE_LIMIT) {
    // The key is read from the last node, so the index entry has to go before the node does.
    s.index.erase(s.recent.back().first);
    s.recent.pop_back();
  }
}

// Strings are taken without JSON quotes; other values are serialised, so the number 5 gives "5".
std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string cut(std::string_view message) { return text::prefix(message, MESSAGE_LIMIT); }

bool executable_file(const fs::path& file) {
  // The error_code overload makes a missing or unreadable path count as no match instead of
  // throwing.
  std::error_code ec;
  return fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
}

using Clock = std::chrono::steady_clock;

struct Outcome {
  Json tags = Json::object();
  std::vector<std::string> warnings;
};

// Steps of one read on the reader thread: cache, run, change check, warnings.
Outcome read_on_thread(const fs::path& exe, const fs::path& path, Clock::time_point deadline) {
  Json tags = Json::object();
  std::vector<std::string> warnings;
  try {
    fs::path absolute = fs::absolute(path);
    media::FileFacts before = media::file_facts(absolute);
    // Size and modification time make an edited file miss its old entry, and the reader's path
    // does the same when another ExifTool is picked.
    std::string key = media::normcase(absolute.string()) + "|" + std::to_string(before.size) + "|" +
                      std::to_string(before.modified_ns) + "|" + exe.string() + "|" + std::string(VERSION);
    if (auto hit = cached(key)) {
      tags = std::move(*hit);
    } else {
      // Waiting for a slot and starting the thread have already used part of the budget. With 3 s
      // left the run gets 3 s; with 7 s left it gets the 6 s of RUN_LIMIT.
      Seconds left = std::chrono::duration_cast<Seconds>(deadline - Clock::now());
      if (left <= Seconds(0)) throw RuntimeFailure(DEADLINE_EXPIRED);
      Json found = run_reader(exe, absolute, std::min(RUN_LIMIT, left));
      // Facts are compared again after the run, since tags read while the file was being written
      // may not belong to the version named in the key.
      media::FileFacts after = media::file_facts(absolute);
      if (after.size != before.size || after.modified_ns != before.modified_ns)
        throw RuntimeFailure(SOURCE_CHANGED);
      for (const auto& [name, value] : found.items()) {
        // Group prefixes end at the last colon, so "ExifTool:Warning" is tested as "Warning"; a
        // name without a colon is tested whole.
        auto colon = name.rfind(':');
        std::string_view tag = colon == std::string::npos ? std::string_view(name)
                                                          : std::string_view(name).substr(colon + 1);
        if ((tag == "Error" || tag == "Warning") && !value.is_null() && !as_text(value).empty())
          warnings.push_back(cut(as_text(value)));
      }
      // Results with warnings are returned but not cached, so the next request runs ExifTool
      // again.
      if (warnings.empty()) remember(key, found);
      tags = std::move(found);
    }
  } catch (const std::exception& e) {
    // An exception becomes a warning with no tags, so a standard exception does not leave the
    // reader thread.
    tags = Json::object();
    warnings.push_back(cut(e.what()));
  }
  return {std::move(tags), std::move(warnings)};
}

}  // namespace

std::string join_warnings(const std::vector<std::string>& warnings) {
  std::string out;
  for (const auto& w : warnings) {
    if (w.empty()) continue;
    if (!out.empty()) out += "; ";
    out += w;
  }
  return out;
}

std::optional<fs::path> executable() {
  const fs::path& assets = paths::folders().assets;
  if (!assets.empty()) {
    for (fs::path candidate : {assets / "exiftool" / "exiftool",
                               assets / "build-tools" / "exiftool" / "portable" / "exiftool"})
      if (executable_file(candidate)) return candidate;
  }
  const char* search = std::getenv("PATH");
  std::string_view dirs = search ? search : "";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Cuts the search path one entry at a time. "/usr/bin::/bin" gives "/usr/bin", an empty entry
    // that is skipped, then "/bin".
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    fs::path candidate = fs::path(std::string(dir)) / "exiftool";
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> command(const fs::path& exe, const fs::path& path) {
  std::vector<std::string> args = {exe.string(), "-config", "", "-json", "-G1:4", "-a", "-s", "-fast1",
                                   "-charset", "filename=UTF8", "-api", "LargeFileSupport=1"};
  for (auto tag : TAGS) args.push_back("-" + std::string(tag));
  // Error and Warning must be requested by name along with TAGS, as read_on_thread looks for them
  // in the output.
  for (const char* tail : {"-Error", "-Warning", "--"}) args.emplace_back(tail);
  // An absolute path starts with a slash, so a file named like an option is not mistaken for one.
  args.push_back(fs::absolute(path).string());
  return args;
}

Json run_reader(const fs::path& exe, const fs::path& path, Seconds timeout) {
  // A negative timeout is raised to zero before it reaches the process runner.
  auto limit = std::chrono::duration_cast<platform::Clock::duration>(std::max(timeout, Seconds(0)));
  platform::ProcessResult result = platform::run_process(command(exe, path), limit);
  // The time-out is tested first, so a killed run is reported as TOO_LONG and not by its exit code
  // or partial output.
  if (result.timed_out) throw RuntimeFailure(TOO_LONG);
  if (result.out.size() > OUTPUT_LIMIT) throw RuntimeFailure(TOO_LARGE);
  if (result.exit_code != 0) throw RuntimeFailure(NOT_READ);
  // Parsing with exceptions off yields a discarded value for malformed text, which the next check
  // turns into UNEXPECTED along with anything but an array of one object.
  Json parsed = Json::parse(result.out, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array() || parsed.size() != 1 || !parsed[0].is_object())
    throw RuntimeFailure(UNEXPECTED);
  return parsed[0];
}

Reading read(const fs::path& path, Seconds timeout, bool wait_for_slot) {
  try {
    auto exe = executable();
    if (!exe) return {Json::object(), UNAVAILABLE, "unavailable"};
    // The deadline is fixed before the slot is requested, so time spent waiting there counts
    // against the read itself.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    State& s = state();
    bool slot = wait_for_slot ? s.slots.try_acquire_for(std::chrono::duration_cast<Clock::duration>(timeout))
                              : s.slots.try_acquire();
    if (!slot) return {Json::object(), BUSY, "deferred"};

    std::optional<Outcome> outcome;
    try {
      // The path, executable and deadline are captured by value because the thread may still be
      // using them after this call has returned.
      outcome = bounded_call<Outcome>(
          "camera-exiftool", deadline, [exe = *exe, path, deadline] { return read_on_thread(exe, path, deadline); },
          [] { state().slots.release(); });
    } catch (...) {
      // Covers a failure to hand the work over. This relies on bounded_call not having run the
      // release callback when it throws; a double release would let more than READER_SLOTS reads
      // run at once.
      s.slots.release();
      throw;
    }
    if (!outcome) return {Json::object(), TAKING_LONGER, "deferred"};
    std::string warning = join_warnings(outcome->warnings);
    // An "error" reading can still carry tags, when ExifTool printed them together with a warning.
    return {outcome->tags, warning, warning.empty() ? "read" : "error"};
  } catch (const std::exception& e) {
    return {Json::object(), cut(e.what()), "error"};
  }
}

void _clear_cache() {
  State& s = state();
  std::lock_guard guard(s.cache_lock);
  // Both containers are emptied under one lock, as index holds iterators into recent.
  s.recent.clear();
  s.index.clear();
}

std::size_t _cache_size() {
  State& s = state();
  std::lock_guard guard(s.cache_lock);
  return s.recent.size();
}

// Does not wait; each true result needs one matching _release_slot, or read has one slot fewer
// from then on.
bool _take_slot() { return state().slots.try_acquire(); }
void _release_slot() { state().slots.release(); }

}  // namespace reelwright::exif_reader
