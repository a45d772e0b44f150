// Tool runner, source keys, the sample walk, the probe and still positions.
#include "reelwright/storage/media.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "platform/process.hpp"
#include "reelwright/storage/media_internal.hpp"
#include "reelwright/base/paths.hpp"
#include "reelwright/storage/photos.hpp"
#include "reelwright/base/text.hpp"

namespace reelwright::media {

// ---- Tools -------------------------------------------------------------------------------

fs::path bin() { return paths::folders().runtime / "ffmpeg" / "bin"; }
fs::path ffmpeg_path() { return bin() / "ffmpeg"; }
fs::path ffprobe_path() { return bin() / "ffprobe"; }

// Tries zero decimals first and adds one until the text reads back as the same double. 0.25 fails
// as "0" and "0.2", then stops at "0.25"; 90 stops at "90" and becomes "90.0" below. A value that
// needs more than 17 decimals leaves the loop with 17.
std::string format_seconds(double seconds) {
  char buf[64];
  // Shortest text that reads back as the same number, with ".0" on whole numbers so that a
  // position reads like one ("5.0"); never an exponent, which ffmpeg's time parser refuses.
  for (int precision = 0; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*f", precision, seconds);
    if (std::strtod(buf, nullptr) == seconds) break;
  }
  std::string text = buf;
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string run(const std::vector<std::string>& args, Seconds timeout, const std::optional<fs::path>& working_folder) {
  platform::ProcessOptions options;
  options.working_folder = working_folder;
  // A negative timeout counts as zero, and the fraction of a second survives down to the tick of
  // the platform clock.
  auto limit = std::chrono::duration_cast<platform::Clock::duration>(std::max(timeout, Seconds(0)));
  auto result = platform::run_process(args, limit, options);
  // Tested before the exit code, so that a timed-out tool is reported as ToolTimedOut whatever
  // code it ended with. probe_tool catches that type to word its own message.
  if (result.timed_out) {
    std::string name = args.empty() ? std::string("tool") : fs::path(args[0]).filename().string();
    throw ToolTimedOut("The command " + name + " timed out after " + format_seconds(timeout.count()) + " seconds.");
  }
  if (result.exit_code != 0) {
    // The inner trim keeps trailing blank lines from using up the 900 characters; the outer one
    // removes white space left where the cut fell. Counting code points rather than bytes keeps
    // the cut from splitting a character.
    std::string tail(text::trim(text::last_code_points(text::trim(tool_message(result.err, args)), 900)));
    throw RuntimeFailure(tail.empty() ? "Video processing failed" : tail);
  }
  // A member of a local is not moved implicitly on return, so without the move the whole output
  // would be copied.
  return std::move(result.out);
}

std::string unreadable_message(const fs::path& path, int error) {
  return "Could not read " + path.filename().string() + ": " + std::generic_category().message(error);
}

// Works in two passes: the first drops the address prefixes wherever they stand, the second
// compares whole lines with the arguments. The order matters, because a line that still carried
// its prefix would not equal "<argument>: Permission denied".
std::string tool_message(std::string_view err, const std::vector<std::string>& args) {
  std::string text = text::valid_utf8(err);
  // FFmpeg prefixes log lines with the component and its address in memory,
  // "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55a9c1d2e3f0] ": noise to a user, and different every run.
  std::string cleaned;
  cleaned.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '[') {
      auto close = text.find(']', at);
      auto marker = text.find(" @ 0x", at);
      // A bracket is dropped only when " @ 0x" comes before its "]", no other "[" or line break
      // comes before that marker, and one or more hex digits fill the rest. "[h264 @ 0x55a9] bad
      // data" becomes "bad data", while "[info] bad data" stays whole.
      if (close != std::string::npos && marker != std::string::npos && marker < close &&
          text.find_first_of("[\n", at + 1) > marker &&
          std::all_of(text.begin() + static_cast<std::ptrdiff_t>(marker + 5), text.begin() + static_cast<std::ptrdiff_t>(close),
                      [](unsigned char c) { return std::isxdigit(c); }) &&
          close > marker + 5) {
        // Resumes right after the prefix and one space, so a second prefix directly behind the
        // first is tested and removed too.
        at = close + 1;
        if (at < text.size() && text[at] == ' ') ++at;
        continue;
      }
    }
    cleaned.push_back(text[at++]);
  }
  // "<path>: Permission denied" from a tool reads like the program's own refusals.
  std::string out;
  std::size_t start = 0;
  // The "<=" gives text that ends in a line break one last empty line, so "a\n" comes out as
  // "a\n"; empty text makes one pass and stays empty.
  while (start <= cleaned.size()) {
    auto end = cleaned.find('\n', start);
    std::string line = cleaned.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (const auto& arg : args) {
      // The whole line must match, so an argument merely mentioned in a longer message is left
      // alone. "/clips/a.mov: Permission denied" becomes "Could not read a.mov: Permission
      // denied".
      if (!arg.empty() && line == arg + ": Permission denied") line = unreadable_message(arg, EACCES);
    }
    out += line;
    if (end == std::string::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

// ---- Source keys -------------------------------------------------------------------------

FileFacts file_facts(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, since building the message could change errno before it is used. The kind
    // lets callers tell a missing file from a forbidden one without reading the text.
    int e = errno;
    throw OsError(e == ENOENT ? OsError::Kind::NotFound : e == EACCES ? OsError::Kind::PermissionDenied
                                                                      : OsError::Kind::Other,
                  unreadable_message(path, e));
  }
  // Seconds are widened to 64 bits before the multiplication; 2 s and 5 ns give 2000000005.
  return {static_cast<std::uintmax_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::string normcase(std::string_view path) {
#ifdef _WIN32
  std::string text(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  return text::to_lower(text);
#else
  return std::string(path);
#endif
}

std::string sha256_hex(std::string_view data) {
  // Fetched once: `EVP_sha256()` looks the algorithm up on every digest, which costs more than
  // hashing a path (an inventory hashes every file's path twice).
  static EVP_MD* const SHA256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!SHA256 || !EVP_Digest(data.data(), data.size(), digest, &size, SHA256, nullptr))
    throw RuntimeFailure("Could not compute a SHA-256 digest");
  static constexpr char HEX[] = "0123456789abcdef";
  // Two characters per digest byte, high half first: byte 0xAF is written as "af", and the 32
  // bytes of SHA-256 give 64 characters.
  std::string out(2 * size, '\0');
  for (unsigned int i = 0; i < size; ++i) {
    out[2 * i] = HEX[digest[i] >> 4];
    out[2 * i + 1] = HEX[digest[i] & 15];
  }
  return out;
}

std::string source_key(std::string_view path, const FileFacts& facts) {
  // Built in one buffer: an inventory makes a key for every file it lists.
  std::string text = normcase(path);
  // Room for the longest 64-bit number, 20 characters including a minus sign. std::to_chars writes
  // no terminating zero, so each append stops at the pointer it returns.
  char number[24];
  text.reserve(text.size() + 2 * sizeof number + PIPELINE_VERSION.size());
  text += '|';
  text.append(number, std::to_chars(number, number + sizeof number, facts.size).ptr);
  text += '|';
  text.append(number, std::to_chars(number, number + sizeof number, facts.modified_ns).ptr);
  text += '|';
  // Part of the hashed text, so changing PIPELINE_VERSION changes the key of every file even when
  // path, size and time stay the same.
  text += PIPELINE_VERSION;
  std::string key = sha256_hex(text);
  key.resize(24);
  return key;
}

// Facts the caller already has save a stat call. The pair returns exactly the facts the key was
// built from, so the two cannot disagree if the file changes meanwhile.
std::pair<std::string, FileFacts> fingerprint(const fs::path& path, const std::optional<FileFacts>& facts) {
  FileFacts f = facts ? *facts : file_facts(path);
  return {source_key(path.string(), f), f};
}

// ---- Walk and sample ---------------------------------------------------------------------

namespace {

// Exclusion names folded once for a whole walk.
class ExclusionSet {
 public:
  // Names are trimmed before folding, and blank ones are dropped. The set then holds only folded
  // names, which is why every lookup must fold its component as well.
  explicit ExclusionSet(const std::vector<std::string>& names) {
    for (const auto& n : names) {
      auto trimmed = text::trim(n);
      if (!trimmed.empty()) folded_.insert(text::casefold(trimmed));
    }
  }
  bool matches(std::string_view component) const {
    // The test for an empty set comes first, to spare folding each name when there are no
    // exclusions.
    return !folded_.empty() && folded_.count(text::casefold(component)) > 0;
  }
  bool matches_any(const fs::path& path) const {
    for (const auto& part : path)
      if (!part.empty() && matches(part.native())) return true;
    return false;
  }

 private:
  std::set<std::string> folded_;
};

bool has_extension(std::string_view name, const std::vector<std::string_view>& set) {
  auto ext = split_extension(name).second;
  if (ext.empty()) return false;
  std::string lower = text::to_lower(ext);
  return std::find(set.begin(), set.end(), lower) != set.end();
}

// A comma goes in wherever the digits left are a multiple of three: for 20000, at i = 2 three
// remain, giving "20,000". Testing i keeps "100" from starting with a comma.
std::string thousands(size_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// For folders the folded name is filled in while listing; for files it stays empty until discover
// has filtered them, so names that are thrown away are never folded.
struct Entry {
  std::string name;
  bool link;
  std::string folded;  // the case-folded name, the sort key
};

// Stable, so names that differ only by case keep the order in which the folder listed them.
void sort_by_folded_name(std::vector<Entry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.folded < b.folded; });
}

// Reads one folder's entries into subfolders (links to folders included, marked as links;
// their names folded) and everything else. The system's error text becomes a warning.
bool list_folder(const std::string& dir, std::vector<Entry>& folders, std::vector<Entry>& files,
                 std::vector<std::string>& warnings) {
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) {
    warnings.push_back(std::generic_category().message(errno) + ": " + dir);
    return false;
  }
  // Owned by the directory handle and closed with it, so it must not be closed separately. It lets
  // fstatat look entries up by bare name.
  int fd = ::dirfd(handle);
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call. After an error, the entries read so far are kept and the
    // function still returns true.
    errno = 0;
    dirent* e = ::readdir(handle);
    if (!e) {
      if (errno) warnings.push_back(std::generic_category().message(errno) + ": " + dir);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    struct stat st {};
    // Some file systems do not report a type, so it is looked up without following links. DT_FIFO
    // stands for everything that is not a link, folder or regular file; if the lookup fails the
    // type stays unknown and the entry is left out.
    if (type == DT_UNKNOWN && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
    bool link = type == DT_LNK;
    // A link to a folder counts as a folder (and is then skipped), as a junction would.
    bool is_dir = type == DT_DIR || (link && ::fstatat(fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode));
    if (is_dir)
      folders.push_back({std::string(name), link, text::casefold(name)});
    else if (type == DT_REG || link)
      // Only regular files: opening a FIFO, socket or device named like a clip would block
      // or read something that is not a file. (Links are counted and skipped by the caller.)
      files.push_back({std::string(name), link, {}});
  }
  ::closedir(handle);
  return true;
}

}  // namespace

bool is_excluded(const fs::path& path, const std::vector<std::string>& exclusions) {
  return ExclusionSet(exclusions).matches_any(path);
}

Discovery discover(const fs::path& root, const std::vector<std::string>& exclusions, size_t max_files,
                   std::string_view media_type) {
  std::vector<std::string_view> extensions;
  if (media_type == "photo") {
    extensions.assign(std::begin(IMAGE_EXTENSIONS), std::end(IMAGE_EXTENSIONS));
    extensions.insert(extensions.end(), std::begin(RAW_EXTENSIONS), std::end(RAW_EXTENSIONS));
  } else {
    extensions.assign(std::begin(VIDEO_EXTENSIONS), std::end(VIDEO_EXTENSIONS));
  }
  std::error_code ec;
  // The error_code form makes an unreachable root come back as false instead of throwing a
  // filesystem error, so the user gets the message below.
  if (!fs::is_directory(root, ec))
    throw OsError(OsError::Kind::NotFound, "This folder is unavailable. Check the NAS connection and folder path.");
  ExclusionSet excluded(exclusions);
  // Checks the root's parents too. Below the root, the walk then needs to test only each
  // subfolder's own name.
  if (excluded.matches_any(root)) throw InvalidValue("The selected folder is excluded by your scan rules.");

  Discovery found;
  // Device and inode number identify a folder whatever path leads to it, which is how a mount that
  // loops back is noticed. The enter function also returns false when stat fails, so such a folder
  // counts as skipped.
  std::set<std::pair<dev_t, ino_t>> entered;
  auto enter = [&](const std::string& dir) {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && entered.emplace(st.st_dev, st.st_ino).second;
  };
  // Registers the root before the walk, so that a path leading back to it is skipped as well.
  enter(root.string());
  std::vector<std::string> pending = {root.string()};  // a stack: the last folder is walked next
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    std::string prefix = dir.ends_with('/') ? dir : dir + "/";
    std::vector<Entry> folders, files;
    // The warning has already been added by list_folder; one unreadable folder does not stop the
    // walk.
    if (!list_folder(dir, folders, files, found.warnings)) continue;

    // Subfolders are judged now and entered after this folder's files, in sorted order.
    sort_by_folded_name(folders);
    std::vector<std::string> next;
    for (const auto& sub : folders) {
      std::string path = prefix + sub.name;
      // enter must come last, because it records the folder. If it ran for a link, the target
      // would be marked as entered and later skipped at its real path.
      if (sub.link || excluded.matches(sub.name) || !enter(path))
        ++found.skipped;
      else
        next.push_back(std::move(path));
    }

    std::erase_if(files, [&](const Entry& f) { return f.link || !has_extension(f.name, extensions); });
    for (auto& f : files) f.folded = text::casefold(f.name);
    sort_by_folded_name(files);
    for (const auto& file : files) {
      found.paths.emplace_back(prefix + file.name);
      // Checked after each addition, so the warning also appears when the folder tree holds
      // exactly max_files candidates.
      if (found.paths.size() >= max_files) {
        found.warnings.push_back("Discovery stopped at the prototype limit of " + thousands(max_files) +
                                 " candidates. Choose a smaller root to inspect the remainder.");
        return found;
      }
    }
    // Pushed in reverse because the stack is popped from the back: with "a" and "b", "b" goes in
    // first and "a" is walked next. The subfolders of "a" then land above "b", so the whole of "a"
    // is finished before "b" starts.
    for (auto sub = next.rbegin(); sub != next.rend(); ++sub) pending.push_back(std::move(*sub));
  }
  return found;
}

// Groups the paths by top-level folder, orders each group by hash, then deals one path per group
// and pass. With three paths in A, one in B and a limit of 3, the result is A's first, B's first,
// A's second.
std::vector<fs::path> choose_sample(const std::vector<fs::path>& paths, const fs::path& root, size_t limit) {
  std::map<std::string, std::vector<std::pair<std::string, fs::path>>> groups;  // name -> (order key, path)
  for (const auto& p : paths) {
    fs::path rel = p.lexically_relative(root);
    auto first = rel.begin();
    // A relative path with a single component is a file lying directly in the root; those files
    // share the group "(root)".
    std::string group = (first != rel.end() && std::next(first) != rel.end()) ? first->string() : "(root)";
    // Hashing the folded path gives an order unrelated to names or dates that is the same on every
    // run, so the same paths yield the same sample.
    groups[group].emplace_back(sha256_hex(text::casefold(p.string())), p);
  }
  // Holds pointers into the map, which stay valid because groups is not changed after this point.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, fs::path>>*>> ordered;
  for (auto& [name, members] : groups) {
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ordered.emplace_back(text::casefold(name), &members);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<fs::path> chosen;
  for (size_t pass = 0; chosen.size() < limit; ++pass) {
    bool took = false;
    for (auto& [folded, members] : ordered) {
      if (pass >= members->size()) continue;
      chosen.push_back((*members)[pass].second);
      took = true;
      if (chosen.size() >= limit) return chosen;
    }
    // A pass that took nothing means every group is used up. Without this the loop would never end
    // when there are fewer paths than the limit.
    if (!took) break;
  }
  return chosen;
}

// ---- Probe -------------------------------------------------------------------------------

namespace {

// Taken shared to copy the reader in with_camera and exclusively to replace it in
// set_camera_reader.
std::shared_mutex camera_reader_lock;
CameraReader camera_reader;  // guarded by camera_reader_lock

// Strings are returned bare, since dumping them as JSON would add quotes; null becomes empty text.
std::string as_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return dump_compact(value);
}

// A number from tool text; nothing unless the whole text (around white space) is one.
std::optional<double> to_number(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string s(text::trim(value.get<std::string>()));
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // Text with anything left over is refused: "29.97" is a number, "12 s" is not. strtod also
  // accepts "inf" and "nan", so the callers check that the result is finite.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

// Zero means "unknown" here: a missing, unreadable, infinite or negative duration all give it, and
// probe_tool falls back on the next source when it sees it.
double valid_duration(const Json& holder) {
  if (!holder.is_object() || !holder.contains("duration")) return 0;
  auto d = to_number(holder["duration"]);
  return d && std::isfinite(*d) && *d > 0 ? *d : 0;
}

// ffprobe gives the rate as a fraction: "30000/1001" becomes 29.97. Anything without exactly one
// slash, or with a zero denominator, gives 0.
double frame_rate(const Json& stream) {
  std::string rate = stream.contains("avg_frame_rate") ? as_text(stream["avg_frame_rate"]) : "0/1";
  size_t slash = rate.find('/');
  if (slash == std::string::npos || rate.find('/', slash + 1) != std::string::npos) return 0;
  auto num = to_number(Json(rate.substr(0, slash)));
  auto den = to_number(Json(rate.substr(slash + 1)));
  if (!num || !den || *den == 0) return 0;
  double fps = *num / *den;
  return std::isfinite(fps) && fps >= 0 ? round_to(fps, 3) : 0;
}

const text::Regex& log_profile_pattern() {
  // Built on the first call and then shared. Every alternative needs more than the bare word
  // "Log", and the word boundaries keep it from matching inside a longer word such as "catalog".
  static const text::Regex pattern(
      R"(\b(?:S-?Log[23]?|C-?Log[23]?|Canon Log ?[23]?|D-?Log ?M?|V-?Log|LogC[34]?)\b)", true);
  return pattern;
}

// Takes a number or numeric text, cutting off any fraction of the text ("1.9" gives 1). A missing
// or unusable field gives 0.
int as_int(const Json& object, const char* key) {
  if (!object.contains(key)) return 0;
  const Json& v = object[key];
  if (v.is_number()) return v.get<int>();
  auto d = to_number(v);
  return d && std::isfinite(*d) ? static_cast<int>(*d) : 0;
}

}  // namespace

std::vector<std::string> still_image_input(const fs::path& image) {
  std::string ext = text::to_lower(split_extension(image.filename().string()).second);
  // FFmpeg's image reader takes "%" in a name as a numbering pattern, so "shot%03d.png" would be
  // looked up as a sequence. The options returned below make it take the name literally. The test
  // uses the path as the tool will receive it.
  if (tool_path_argument(image).find('%') == std::string::npos) return {};
  for (const char* still : {".jpg", ".jpeg", ".png", ".bmp", ".tif", ".tiff", ".webp"})
    if (ext == still) return {"-f", "image2", "-pattern_type", "none"};
  return {};
}

void set_camera_reader(CameraReader reader) {
  std::unique_lock guard(camera_reader_lock);
  camera_reader = std::move(reader);
}

ToolProbe probe_tool(const fs::path& path, Seconds timeout, bool allow_partial) {
  std::string output;
  try {
    std::vector<std::string> args = {ffprobe_path().string(), "-v", "error", "-show_format", "-show_streams",
                                     "-of", "json"};
    // Must come before the path, because FFmpeg tools apply input options to the input that
    // follows them.
    for (auto& a : still_image_input(path)) args.push_back(a);
    args.push_back(tool_path_argument(path));
    output = run(args, timeout);
  } catch (const ToolTimedOut&) {
    throw ToolTimedOut("Reading video metadata took longer than " +
                       std::to_string(static_cast<long long>(timeout.count())) +
                       " seconds. AI analysis has not started. Check that the file is fully available locally or "
                       "on the source drive, then retry or exclude it in Review scan.");
  }
  // With exceptions switched off, broken JSON comes back as a discarded value, which the next test
  // turns into a readable failure.
  Json parsed = Json::parse(output, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    throw RuntimeFailure("The video tool gave an unreadable answer about this file.");

  const Json* video = nullptr;
  if (parsed.contains("streams") && parsed["streams"].is_array()) {
    for (const auto& s : parsed["streams"]) {
      if (!s.is_object() || s.value("codec_type", Json()) != "video") continue;
      const Json& disposition = s.contains("disposition") ? s["disposition"] : Json();
      // Cover art is listed as a video stream too. Skipping it keeps a music file with a cover
      // from passing as a clip.
      if (disposition.is_object() && disposition.value("attached_pic", Json(0)) == 1) continue;
      video = &s;
      break;
    }
  }
  if (!video) throw RuntimeFailure("No video stream found; this may be audio-only media.");
  const Json& stream = *video;
  const Json format = parsed.contains("format") && parsed["format"].is_object() ? parsed["format"] : Json::object();

  double container_duration = valid_duration(format);
  double duration = valid_duration(stream);
  // The stream's own duration is preferred, and the container's stands in when the stream has
  // none. With allow_partial, a duration of 0 goes into the record instead of an error.
  if (duration == 0) duration = container_duration;
  if (duration == 0 && !allow_partial) throw RuntimeFailure("Could not determine this clip's duration.");

  Json tags = Json::object();
  // The stream comes second, so its tag replaces a container tag with the same key.
  for (const Json* holder : {&format, &stream})
    if (holder->contains("tags") && (*holder)["tags"].is_object())
      for (const auto& [key, value] : (*holder)["tags"].items()) tags[key] = value;

  std::string recorded_at;
  if (tags.contains("creation_time"))
    recorded_at = as_text(tags["creation_time"]);
  else if (tags.contains("com.apple.quicktime.creationdate"))
    recorded_at = as_text(tags["com.apple.quicktime.creationdate"]);

  std::string log_profile;
  // Both the key and the value must fit: a title that mentions "S-Log3" is ignored because its key
  // is not about gamma, log or profile. The first match ends the search, and the tag's whole value
  // is kept.
  for (const auto& [key, value] : tags.items()) {
    std::string folded = text::casefold(key);
    if (folded.find("gamma") == std::string::npos && folded.find("log") == std::string::npos &&
        folded.find("profile") == std::string::npos)
      continue;
    std::string v = as_text(value);
    if (log_profile_pattern().search(v)) {
      log_profile = v;
      break;
    }
  }

  auto text_field = [&](const char* key) { return stream.contains(key) ? as_text(stream[key]) : std::string(); };
  Json record = Json::object();
  record["duration"] = duration;
  record["container_duration"] = container_duration;
  record["sampling_version"] = FRAME_TIMING_VERSION;
  record["width"] = as_int(stream, "width");
  record["height"] = as_int(stream, "height");
  record["fps"] = frame_rate(stream);
  record["codec"] = stream.contains("codec_name") ? as_text(stream["codec_name"]) : "unknown";
  record["stream"] = as_int(stream, "index");
  record["recorded_at"] = recorded_at;
  record["log_profile"] = log_profile;
  record["color_primaries"] = text_field("color_primaries");
  record["color_transfer"] = text_field("color_transfer");
  record["color_space"] = text_field("color_space");
  record["color_range"] = text_field("color_range");
  record["pixel_format"] = text_field("pix_fmt");
  record["bits_per_raw_sample"] = text_field("bits_per_raw_sample");
  // The parsed output is moved only here, since video and stream point into it while the record is
  // being filled.
  return {std::move(record), std::move(parsed)};
}

Json with_camera(const ToolProbe& probed, const fs::path& path) {
  CameraReader reader;
  {
    std::shared_lock guard(camera_reader_lock);
    // Copied under the lock and called after it is released, so a slow reading does not hold up
    // set_camera_reader or run with a reader that is being replaced.
    reader = camera_reader;
  }
  Json camera = reader ? reader(probed.tool_output, path) : Json();
  if (!camera.is_object() || camera.empty()) return probed.record;
  // The camera's fields follow "recorded_at"; a field it shares with the tool's record keeps
  // the tool's value where the tool's field comes after them.
  Json record = Json::object();
  // Camera fields are written once "recorded_at" has been copied. A camera "fps" therefore
  // replaces the tool's, which came earlier, while a camera "color_space" is overwritten by the
  // tool's, which comes later.
  bool after = false;
  for (const auto& [key, value] : probed.record.items()) {
    record[key] = value;
    if (key == "recorded_at" && !after) {
      after = true;
      for (const auto& [field, reading] : camera.items()) record[field] = reading;
    }
  }
  return record;
}

Json probe(const fs::path& path, Seconds timeout, bool allow_partial, bool read_camera) {
  ToolProbe probed = probe_tool(path, timeout, allow_partial);
  return read_camera ? with_camera(probed, path) : std::move(probed.record);
}

// ---- Still positions ---------------------------------------------------------------------

double round_to(double value, int decimals) {
  // Through decimal text, so that ties are decided by the exact binary value (0.3625 is
  // really 0.36249999…, giving 0.362) rather than by a multiplied approximation.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return std::strtod(buf, nullptr);
}

std::vector<double> frame_times(double duration) {
  // Never below zero, which std::clamp needs, as its upper bound must not be under its lower one.
  // A 0.5 s clip has 0.45 as its limit, so the last share, 0.475, becomes 0.45; a clip under 50 ms
  // gets five zeros.
  double last = std::max(0.0, duration - 0.05);
  std::vector<double> times;
  for (double share : {0.05, 0.275, 0.5, 0.725, 0.95})
    times.push_back(round_to(std::clamp(duration * share, 0.0, last), 3));
  return times;
}

std::vector<double> overview_times(double duration) {
  double last = std::max(0.0, duration - 0.05);
  std::vector<double> times;
  // Spreads the positions evenly from 2% to 98% of the clip: 100 s gives 2 for the first and 98
  // for the last. The product with 0.96 comes before the division by 11, so the division is not
  // done in whole numbers. Unlike frame_times, the results are not rounded.
  for (int i = 0; i < 12; ++i) times.push_back(std::clamp(duration * (0.02 + 0.96 * i / 11), 0.0, last));
  return times;
}

}  // namespace reelwright::media
