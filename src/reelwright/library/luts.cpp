// The preview LUT library: .cube validation and normalisation, built-in, uploaded and
// downloaded LUTs, and the per-clip choice.
#include "reelwright/library/luts.hpp"

#include <archive.h>
#include <sys/stat.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "reelwright/base/errors.hpp"
#include "reelwright/base/http_client.hpp"
#include "reelwright/base/paths.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/storage/photos.hpp"
#include "reelwright/store/clips.hpp"
#include "reelwright/store/lists.hpp"

namespace fs = std::filesystem;

namespace reelwright {

namespace {

using organisation::Scope;
using organisation::Table;
using organisation::Where;

constexpr std::size_t CUBE_TEXT_MAX = 4000000;
// 35,937 samples. It bounds the list while lines are still being read, because the size line may
// come after the samples.
constexpr std::size_t SAMPLES_MAX = 33 * 33 * 33;
constexpr std::int64_t SIZE_MIN = 2, SIZE_MAX_ = 33;
// Samples may lie outside 0 to 1 and may be negative; only a magnitude above 100 is refused.
constexpr double SAMPLE_LIMIT = 100;
constexpr std::size_t MEMBER_MAX = 4000000;
constexpr const char* TOO_LARGE = "Choose a .cube LUT smaller than 4 MB (up to 33 × 33 × 33)";
constexpr const char* DOWNLOAD_CHANGED = "The manufacturer download changed. Import the current .cube file manually.";
constexpr const char* DJI_TERMS = "https://www.dji.com/terms";

// Line breaks as text::splitlines knows them: LF, CR, CR LF, VT, FF, the file, group and record
// separators, NEL and the Unicode line and paragraph separators.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, so the caller must keep it alive while it uses them.
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  // `end` is where the line stops and `next` is where the following one starts, so the break
  // itself lands in neither.
  auto cut = [&](std::size_t end, std::size_t next) {
    out.push_back(text.substr(start, end - start));
    start = i = next;
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      cut(i, i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1);
    } else if (c == '\n' || c == 0x0b || c == 0x0c || (c >= 0x1c && c <= 0x1e)) {
      cut(i, i + 1);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      // NEL is the two bytes C2 85 in UTF-8. Both are skipped, or the second would open the next
      // line.
      cut(i, i + 2);
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      cut(i, i + 3);
    } else {
      ++i;
    }
  }
  // Text that ends in a break adds no empty last line: "a\n" gives one line, while "a\n\nb" gives
  // three.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Runs of blanks count as one separator and blanks at either end add nothing, so a blank line
// gives an empty list. The fields are views into `line`.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A decimal number (an optional sign, digits with an optional point and exponent, or the
// names of infinity and NaN); finiteness is the caller's rule.
std::optional<double> decimal(std::string_view field) {
  // std::from_chars takes no leading plus, so one is dropped first.
  if (!field.empty() && field[0] == '+') field.remove_prefix(1);
  if (field.empty() || field[0] == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The whole field has to be used up: "1.5x" stops at the x and fails. A number beyond the range
  // of a double, such as "1e999", fails through `ec`.
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// Follows the same steps as decimal, but in whole numbers: "33.0" is refused because parsing stops
// at the point.
std::optional<std::int64_t> integer(std::string_view field) {
  if (!field.empty() && field[0] == '+') field.remove_prefix(1);
  if (field.empty() || field[0] == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// Exactly `count` finite numbers, or nothing.
std::optional<std::vector<double>> finite_numbers(const std::vector<std::string_view>& fields, std::size_t count) {
  // The first field is the keyword, hence the extra one: "DOMAIN_MIN 0 0 0" has four fields for a
  // count of three.
  if (fields.size() != count + 1) return std::nullopt;
  std::vector<double> out;
  for (std::size_t i = 1; i < fields.size(); ++i) {
    auto value = decimal(fields[i]);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    out.push_back(*value);
  }
  return out;
}

// Gives 64 lowercase digits, the high half of each byte first. Stored hashes are compared with
// this text exactly, so they must be lowercase too.
std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// Nothing means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes through a temporary file of a random name in the same folder, so the file appears
// whole or not at all.
void write_by_rename(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  // A rename cannot cross file systems, so the temporary file has to sit beside its target.
  fs::path tmp = file.parent_path() / (validation::new_id() + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushing pushes out buffered bytes, so a full disk shows in the test below and not after the
    // rename.
    out.flush();
    if (!out) {
      std::error_code ec;
      // The error code overload keeps a failed clean-up from throwing in place of the OsError
      // below.
      fs::remove(tmp, ec);
      throw OsError("Could not write " + file.filename().string());
    }
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw OsError("Could not write " + file.filename().string() + ": " + ec.message());
  }
}

// A missing file, broken JSON and JSON that is not an array all give an empty array. Parsing runs
// with exceptions off and yields a discarded value on bad text, which is_array() rejects.
Json read_json_array(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return Json::array();
  Json value = Json::parse(*text, nullptr, false);
  return value.is_array() ? value : Json::array();
}

// What tells one version of a file from another: it is replaced by renaming (a new inode)
// or written in place (a new size or modification time).
struct FileStamp {
  // The defaults are the stamp of a missing file, so absence can be compared and remembered like
  // any other state.
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The file's stamp, or nothing when a change made now could still share it: file times
// move in steps of a clock tick, so a file changed in the last second may change again
// with the same stamp.
std::optional<FileStamp> stamp_of(const fs::path& file) {
  struct stat st {};
  // A missing file is a definite answer and gets the default stamp. Any other failure leaves the
  // state unknown, so there is no stamp.
  if (::stat(file.c_str(), &st) != 0) return errno == ENOENT ? std::optional(FileStamp{}) : std::nullopt;
  FileStamp stamp{true, st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The later of the two times counts: a file changed 0.4 s ago gives 400,000,000, which is under
  // the limit, so no stamp. A file time ahead of the clock gives a negative age and is held back
  // in the same way.
  if (nanoseconds(now) - std::max(stamp.modified_ns, stamp.changed_ns) < 1'000'000'000) return std::nullopt;
  return stamp;
}

// read_json_array of a shipped file that the state view reads at every poll: parsed again
// only when its stamp changes.
std::shared_ptr<const Json> shipped_json_array(const fs::path& file) {
  static std::mutex lock;
  static std::map<fs::path, std::pair<FileStamp, std::shared_ptr<const Json>>> kept;
  // The stamp has to be taken before the file is read. If the file changes in between, the new
  // content is kept under the old stamp and the next call reads it again; the other order could
  // keep old content under the new stamp.
  auto stamp = stamp_of(file);
  if (stamp) {
    std::lock_guard guard(lock);
    auto found = kept.find(file);
    if (found != kept.end() && found->second.first == *stamp) return found->second.second;
  }
  // Parsing runs outside the lock, so two threads may both read the file, and the later insert
  // stays. Without a stamp the value is returned but not kept.
  auto value = std::make_shared<const Json>(stamp && !stamp->exists ? Json::array() : read_json_array(file));
  if (stamp) {
    std::lock_guard guard(lock);
    kept.insert_or_assign(file, std::pair{*stamp, value});
  }
  // The shared pointer keeps a caller's array alive after another thread replaces the entry.
  return value;
}

// One to 120 letters, digits, hyphens or underscores. An id becomes a file name once ".cube" is
// added, so dots and slashes are kept out of it.
bool is_lut_id(const std::string& id) {
  if (id.empty() || id.size() > 120) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

bool is_sha256(const Json& value) { return validation::hex_id(value, 64); }

// The one member of a ZIP archive in memory, refused when it would unpack to more than
// MEMBER_MAX bytes (whatever its header claims).
std::string zip_member(const std::string& archive_bytes, const std::string& name) {
  // The deleter frees the reader on every return and throw below.
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK)
    throw RuntimeFailure("The manufacturer LUT did not pass verification");
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) {
    const char* path = archive_entry_pathname(entry);
    // The whole path inside the archive must match, folders included; other entries are passed
    // over.
    if (!path || name != path) {
      archive_read_data_skip(a.get());
      continue;
    }
    // A size stated in the header allows a refusal before anything is unpacked. It may be absent
    // or wrong, so the loop below counts the real bytes as well.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > static_cast<la_int64_t>(MEMBER_MAX))
      throw InvalidValue("The manufacturer LUT is too large");
    std::string out;
    char buffer[1 << 16];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buffer, sizeof buffer)) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      if (out.size() > MEMBER_MAX) throw InvalidValue("The manufacturer LUT is too large");
    }
    // archive_read_data gives 0 at the end of the entry and a negative number on failure, so a
    // partly unpacked member is not returned.
    if (n < 0) throw RuntimeFailure("The manufacturer LUT did not pass verification");
    return out;
  }
  // Reached when no entry has the name, or when the headers stop being readable before it is
  // found.
  throw RuntimeFailure("The manufacturer LUT did not pass verification");
}

}  // namespace

namespace luts {

// Writes the fewest digits that read back as the same double, so equal tables give equal text, on
// which upload ids rest. The value must be finite: "inf" has no exponent to parse below.
std::string shortest_decimal(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string s(buffer, end);  // [-]d[.ddd]e[+-]xx
  std::string sign;
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  auto e = s.find('e');
  int exponent = std::stoi(s.substr(e + 1));
  std::string digits = s.substr(0, e);
  // Leaves only the significant digits: 0.125 arrives as "1.25e-01" and becomes "125" with
  // exponent -1.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  if (exponent >= -4 && exponent <= 15) {
    std::string out;
    if (exponent < 0) {
      // 0.00012 has digits "12" and exponent -4, so three zeros follow the point.
      out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
      // 100 has digits "1" and exponent 2, so two zeros are added, giving "100.0".
      out = digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
      // 12.5 has digits "125" and exponent 1, so the point goes after two digits.
      out = digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
            digits.substr(static_cast<std::size_t>(exponent) + 1);
    }
    return sign + out;
  }
  // Outside exponents -4 to 15 the form stays scientific, with at least two exponent digits:
  // "1e-05" or "1.5e+16".
  std::string mantissa = digits.size() > 1 ? digits.substr(0, 1) + "." + digits.substr(1) : digits;
  char exp_text[16];
  std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return sign + mantissa + exp_text;
}

// Reads the text into a size, a domain and samples, then writes those back in one fixed layout.
// Titles, comments, spacing and number styles are lost, so files that differ only in these
// normalise to the same text. Keywords may stand before or after the samples.
std::string normalize_cube(const Json& value) {
  if (!value.is_string()) throw InvalidValue(TOO_LARGE);
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() > CUBE_TEXT_MAX) throw InvalidValue(TOO_LARGE);
  // Byte order marks are removed, however many there are, as they would otherwise stick to the
  // first keyword.
  std::string_view rest(text);
  while (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);

  std::optional<std::int64_t> size;
  std::array<double, 3> low{0, 0, 0}, high{1, 1, 1};
  std::vector<std::array<double, 3>> samples;
  for (std::string_view line : split_lines(rest)) {
    // "0 0 1 # blue" keeps its three fields; a line that is all comment is left with none and is
    // skipped.
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto fields = fields_of(line);
    if (fields.empty()) continue;
    std::string_view key = fields[0];
    if (key == "TITLE") continue;
    if (key == "LUT_3D_SIZE") {
      auto n = fields.size() == 2 ? integer(fields[1]) : std::nullopt;
      // A second size line is refused even if it repeats the same number.
      if (size || !n) throw InvalidValue("Invalid LUT size");
      // The upper bound also keeps the cube of the size small, so the sample count test below
      // cannot overflow.
      if (*n < SIZE_MIN || *n > SIZE_MAX_) throw InvalidValue("Supported 3D LUT sizes are 2–33");
      size = *n;
    } else if (key == "DOMAIN_MIN" || key == "DOMAIN_MAX") {
      auto bounds = finite_numbers(fields, 3);
      if (!bounds) throw InvalidValue("Invalid LUT domain");
      auto& target = key == "DOMAIN_MIN" ? low : high;
      // A repeated domain line replaces the earlier one.
      for (int i = 0; i < 3; ++i) target[i] = (*bounds)[i];
    } else if (key == "LUT_3D_INPUT_RANGE") {
      // One pair serves all three channels: "0 1" sets the low bounds to 0 and the high ones to 1.
      // It shares its targets with the domain lines, so whichever comes last counts.
      auto range = finite_numbers(fields, 2);
      if (!range) throw InvalidValue("Invalid LUT input range");
      low = {(*range)[0], (*range)[0], (*range)[0]};
      high = {(*range)[1], (*range)[1], (*range)[1]};
    } else {
      // Any other line has to be a sample. An unknown keyword, for example one for a 1D table,
      // fails as a number and gets the message about standard 3D files.
      std::vector<double> numbers;
      for (auto field : fields) {
        auto number = decimal(field);
        if (!number) throw InvalidValue("Only standard 3D .cube LUTs are supported");
        numbers.push_back(*number);
      }
      if (numbers.size() != 3) throw InvalidValue("Invalid LUT sample");
      // decimal also accepts the names of infinity and NaN, so finiteness is tested here.
      for (double n : numbers)
        if (!std::isfinite(n) || std::fabs(n) > SAMPLE_LIMIT) throw InvalidValue("Invalid LUT sample");
      if (samples.size() == SAMPLES_MAX) throw InvalidValue("LUT has too many samples");
      samples.push_back({numbers[0], numbers[1], numbers[2]});
    }
  }
  bool bounds_ok = low[0] < high[0] && low[1] < high[1] && low[2] < high[2];
  // The count must match exactly: size 2 needs 8 samples and size 33 needs 35,937. Each low bound
  // must be strictly below its high bound, so no channel has zero width.
  if (!size || static_cast<std::int64_t>(samples.size()) != *size * *size * *size || !bounds_ok)
    throw InvalidValue("LUT size, sample count or input domain is invalid");

  std::string out = "LUT_3D_SIZE " + std::to_string(*size) + "\n";
  auto triple = [](const std::array<double, 3>& v) {
    return shortest_decimal(v[0]) + " " + shortest_decimal(v[1]) + " " + shortest_decimal(v[2]) + "\n";
  };
  // The domain is written even when the source left it out, so a file that states 0 to 1 and one
  // that omits it come out alike.
  out += "DOMAIN_MIN " + triple(low);
  out += "DOMAIN_MAX " + triple(high);
  // 24 bytes a sample is only an estimate to save reallocations; longer text still fits.
  out.reserve(out.size() + samples.size() * 24);
  for (const auto& s : samples) out += triple(s);
  return out;
}

}  // namespace luts

fs::path LutFeatures::builtin_lut_folder() {
  return _builtin_luts.empty() ? paths::folders().assets / "packaging" / "preview-luts" : _builtin_luts;
}

// Shipped LUTs come first, in manifest order, then stored ones by name and id. The first entry to
// claim an id keeps it, so a stored row cannot replace a shipped one.
Json LutFeatures::luts() {
  Json out = Json::array();
  std::set<std::string> seen;
  auto manifest = shipped_json_array(builtin_lut_folder() / "manifest.json");
  for (const Json& entry : *manifest) {
    if (!entry.is_object() || !entry.contains("file") || !entry["file"].is_string() || !entry.contains("name") ||
        !entry["name"].is_string())
      continue;
    // Only the stem of the file name makes the id: "film.cube" gives "film".
    std::string id = fs::path(entry["file"].get<std::string>()).stem().string();
    // The id is checked before it goes into `seen`, so a refused entry reserves nothing.
    if (!is_lut_id(id) || !seen.insert(id).second) continue;
    out.push_back(Json{{"id", id}, {"name", entry["name"]}});
  }
  auto db = connect();
  for (const auto& row : db.query("SELECT id, name FROM luts ORDER BY name, id")) {
    std::string id = row["id"].text();
    if (!seen.insert(id).second) continue;
    out.push_back(Json{{"id", id}, {"name", row["name"].text()}});
  }
  return out;
}

std::optional<std::uint64_t> LutFeatures::shipped_lut_files_version() {
  // Asked for every state answer: the files' paths are made again only when the folder moves,
  // and the count moves only when what is read differs from what was read last, by any thread.
  // Each count stands for one folder and one pair of stamps, so different files never share one.
  struct Files {
    std::string assets, builtin, folder;
    std::array<fs::path, 2> paths;
  };
  thread_local Files files;
  const std::string& assets = paths::folders().assets.native();
  // The folder depends only on these two settings, so comparing them is enough to tell that the
  // paths still hold. An empty folder means this thread has made none yet.
  if (files.folder.empty() || files.assets != assets || files.builtin != _builtin_luts.native()) {
    fs::path folder = builtin_lut_folder();
    files = {assets, _builtin_luts.native(), folder.string(), {folder / "manifest.json", folder / "dji-downloads.json"}};
  }
  std::array<FileStamp, 2> stamps;
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    auto stamp = stamp_of(files.paths[i]);
    // While either file has no stamp there is no version, so a very recent change is not tied to a
    // count that could outlive it.
    if (!stamp) return std::nullopt;
    stamps[i] = *stamp;
  }
  // What the count was last moved for, by any thread of any catalogue.
  static struct {
    std::mutex lock;
    std::string folder;
    std::array<FileStamp, 2> stamps;
    std::uint64_t version = 0;  // 0: nothing seen yet
  } seen;
  std::lock_guard guard(seen.lock);
  // The first call gives 1, a repeat with the same stamps gives 1 again, and a replaced manifest
  // gives 2. Only the last state is remembered, so two folders asked for in turn move the count
  // each time.
  if (seen.version == 0 || seen.stamps != stamps || seen.folder != files.folder) {
    seen.folder = files.folder;
    seen.stamps = stamps;
    ++seen.version;
  }
  return seen.version;
}

fs::path LutFeatures::lut_path(const std::string& lut_id) {
  bool known = false;
  // Only an id that luts() lists gets past this, so arbitrary text from a caller does not become
  // part of a path.
  for (const Json& lut : luts()) known = known || lut["id"] == lut_id;
  if (!known) throw InvalidValue(LUT_NOT_FOUND);
  fs::path builtin = builtin_lut_folder() / (lut_id + ".cube");
  std::error_code ec;
  // A shipped file wins. Otherwise the path in the LUT folder is returned without a test that the
  // file is there.
  if (fs::is_regular_file(builtin, ec)) return builtin;
  return lut_folder() / (lut_id + ".cube");
}

Json LutFeatures::upload_lut(const Json& name, const Json& text) {
  std::string clean = list_name(name);
  std::string normal = luts::normalize_cube(text);
  // The id is the start of the hash of the normalised text, so uploading the same table twice,
  // even with other comments or spacing, gives the same id.
  std::string id = sha256_hex(normal).substr(0, validation::ID_LENGTH);
  fs::path file = lut_folder() / (id + ".cube");
  std::error_code ec;
  // A file under this id already holds the same text, so it is not written again. Writing comes
  // before the row is added, so a failed write leaves no new entry in the list.
  if (!fs::is_regular_file(file, ec)) write_by_rename(file, normal);
  // A row already stored under this id stays as it is, with its first name.
  connect().run("INSERT OR IGNORE INTO luts(id, name) VALUES(?, ?)", id, clean);
  return Json{{"id", id}, {"name", clean}};
}

Json LutFeatures::dji_presets() {
  Json out = Json::array();
  auto presets = shipped_json_array(builtin_lut_folder() / "dji-downloads.json");
  for (const Json& p : *presets) {
    if (!p.is_object()) continue;
    const Json &id = validation::member(p, "id"), &name = validation::member(p, "name"),
               &url = validation::member(p, "url"), &member = validation::member(p, "member");
    auto bytes = validation::whole(validation::member(p, "bytes"), 1, 1LL << 32);
    // Stored ids are 32 hexadecimal characters, as uploads have, so a backup can carry them.
    if (!validation::hex_id(id, validation::ID_LENGTH) || !name.is_string() || !url.is_string() || !bytes ||
        !is_sha256(validation::member(p, "sha256")) || !is_sha256(validation::member(p, "cube_sha256")) ||
        !(member.is_null() || member.is_string()))
      continue;
    // The entry is kept whole, because download_dji_lut reads its address, size and hashes without
    // checking their types again. A malformed entry is dropped without stopping the others.
    out.push_back(p);
  }
  return out;
}

Json LutFeatures::lut_downloads() {
  std::set<std::string> installed;
  // A download is stored under its preset's id, so it leaves this list once luts() has it.
  for (const Json& lut : luts()) installed.insert(lut["id"].get<std::string>());
  Json out = Json::array();
  for (const Json& p : dji_presets())
    if (!installed.count(p["id"].get<std::string>()))
      out.push_back(Json{{"id", p["id"]}, {"name", p["name"]}, {"bytes", p["bytes"]}});
  return out;
}

Json LutFeatures::download_dji_lut(const Json& preset_id) {
  Json preset;
  for (const Json& p : dji_presets()) {
    // A null id picks the first preset whose name starts with this prefix; anything else must
    // equal a preset's id exactly.
    bool match = preset_id.is_null() ? p["name"].get<std::string>().rfind("DJI Mini 4 Pro ", 0) == 0
                                     : preset_id.is_string() && p["id"] == preset_id;
    if (match) {
      preset = p;
      break;
    }
  }
  if (preset.is_null()) throw InvalidValue(CHOOSE_DJI_PRESET);
  std::string id = preset["id"], name = preset["name"];
  fs::path file = lut_folder() / (id + ".cube");
  std::error_code ec;
  // Both the listing and the file are needed to skip the download, so a row whose file has gone is
  // fetched again.
  for (const Json& lut : luts())
    if (lut["id"] == id && fs::is_regular_file(file, ec)) return Json{{"id", id}, {"name", lut["name"]}};

  auto limit = preset["bytes"].get<std::int64_t>();
  http::Request request;
  request.url = preset["url"];
  request.total_timeout = std::chrono::seconds(30);
  request.connect_timeout = std::chrono::seconds(30);
  request.follow_redirects = true;
  std::string body;
  http::Response response;
  try {
    response = http::perform(request, [&](const http::Response&, std::string_view chunk) {
      // At most one byte beyond the limit is kept, enough to show the overrun. With a limit of
      // 1000 and 990 bytes held, a chunk of 50 adds 11; the body is then 1001 bytes and is
      // refused.
      body.append(chunk.substr(0, static_cast<std::size_t>(limit + 1) - std::min(body.size(), static_cast<std::size_t>(limit + 1))));
      if (static_cast<std::int64_t>(body.size()) > limit) throw InvalidValue(DOWNLOAD_CHANGED);
    });
  } catch (const http::TransportError& e) {
    throw RuntimeFailure(e.what());
  }
  if (response.status != 200) throw RuntimeFailure("The manufacturer download failed (HTTP " + std::to_string(response.status) + ")");
  // The loop above catches only a body that is too long; one that is too short is refused here.
  if (static_cast<std::int64_t>(body.size()) != limit || sha256_hex(body) != preset["sha256"])
    throw InvalidValue(DOWNLOAD_CHANGED);
  // Without a member name the download is the cube itself.
  std::string cube = preset.contains("member") && preset["member"].is_string()
                         ? zip_member(body, preset["member"].get<std::string>())
                         : std::move(body);
  // The second hash covers the cube as delivered, so it has to be checked before the byte order
  // mark is removed.
  if (sha256_hex(cube) != preset["cube_sha256"]) throw InvalidValue("The manufacturer LUT did not pass verification");
  if (cube.rfind("\xEF\xBB\xBF", 0) == 0) cube.erase(0, 3);
  // Text that valid_utf8 would alter is refused, not repaired.
  if (text::valid_utf8(cube) != cube) throw InvalidValue("The manufacturer LUT did not pass verification");
  std::string normal = luts::normalize_cube(Json(cube));
  write_by_rename(file, normal);
  write_by_rename(lut_folder() / (id + ".source.txt"),
                  "Official DJI LUT downloaded for local use.\n" + name + "\n" + request.url + "\nSHA-256: " +
                      preset["sha256"].get<std::string>() + "\n" + DJI_TERMS + "\n");
  // The row is written last, so a failure while saving the files adds no entry. Replacing it also
  // renews the name when an old row had lost its file.
  connect().run("INSERT OR REPLACE INTO luts(id, name) VALUES(?, ?)", id, name);
  return Json{{"id", id}, {"name", name}};
}

// Null clears the choice and marks it as not manual, an empty string stores "no LUT" as a manual
// choice, and an id stores that LUT as a manual choice.
void LutFeatures::set_lut(const std::string& clip_id, const Json& lut_id) {
  {
    auto db = connect();
    auto clip = db.one("SELECT path FROM clips WHERE id=? AND archived=0", clip_id);
    if (!clip) throw NotFound(CLIP_NOT_FOUND);
    if (is_photo((*clip)["path"].text())) throw InvalidValue("Preview LUTs are for video clips");
  }
  if (!lut_id.is_null() && !lut_id.is_string()) throw InvalidValue(CHOOSE_PREVIEW_LUT);
  std::string id = lut_id.is_string() ? lut_id.get<std::string>() : "";
  // Called only for its check: an id that is not listed throws, and the path is not used.
  if (!id.empty()) lut_path(id);
  auto db = connect();
  organisation::track(db, "Change preview LUT",
                      Scope{Table::clips, Where("id=?", clip_id), {"id", "preview_lut", "preview_lut_manual"}},
                      [&](db::Connection& c) {
                        c.run("UPDATE clips SET preview_lut=?, preview_lut_manual=? WHERE id=? AND archived=0", id,
                              lut_id.is_null() ? 0 : 1, clip_id);
                        // The clip was looked up earlier on another connection and may have been
                        // archived or removed since. No changed row means just that, and the throw
                        // leaves from inside the tracked change.
                        if (c.changes() == 0) throw NotFound(CLIP_NOT_FOUND);
                      });
}

}  // namespace reelwright
