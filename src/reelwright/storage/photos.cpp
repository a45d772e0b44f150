// Photo records, frames and pairs, and the analysis of one photo.
#include "reelwright/storage/photos.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "reelwright/base/errors.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/storage/camera.hpp"
#include "reelwright/storage/exif_reader.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/storage/media_internal.hpp"

namespace reelwright {

namespace fs = std::filesystem;


namespace photos {

namespace {

// Builds a photo's record from its tags and the probe of its frame, makes that frame as a JPEG,
// and compares two photos by record and by pixels. Sizes pass through one check that accepts whole
// numbers or texts from 1 to MAX_DIMENSION, so an unusable tag lets the search go on to the next
// source. photo_metadata starts from the frame's values and overlays what the tags know.
// photo_frame works through temporary files with fixed names, so calls for one cache folder must
// not overlap.
std::optional<long> dimension(const Json& value) {
  std::optional<long> n;
  if (value.is_number_integer()) {
    n = value.get<long>();
  } else if (value.is_number_float()) {
    double d = value.get<double>();
    // Infinity, NaN and fractions are turned away before the cast: 4000.0 gives 4000, 4000.5 gives
    // nothing.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e12) n = static_cast<long>(d);
  } else if (value.is_string()) {
    auto whole = validation::whole_text(value.get<std::string>());
    if (whole) n = static_cast<long>(*whole);
  }
  if (n && *n >= 1 && *n <= MAX_DIMENSION) return n;
  return std::nullopt;
}

// Both values or none, so a width is not combined with a height from another source.
std::optional<std::pair<long, long>> pair_of(const Json& w, const Json& h) {
  auto a = dimension(w), b = dimension(h);
  if (a && b) return std::pair{*a, *b};
  return std::nullopt;
}

// "6000x4000", "6000 4000", "6000 x 4000" or a list of two values.
std::optional<std::pair<long, long>> size_pair(const Json& value) {
  if (value.is_array()) return value.size() == 2 ? pair_of(value[0], value[1]) : std::nullopt;
  if (!value.is_string()) return std::nullopt;
  // Split at the first "x" or run of spaces (spaces around an "x" belong to the separator).
  std::string trimmed(text::trim(value.get<std::string>()));
  // For "6000 x 4000" the "x" is at index 5; the parts "6000 " and " 4000" are trimmed on each
  // side of it. The "x" is looked for first, since a space may merely surround it.
  auto x = trimmed.find('x');
  std::string first, second;
  if (x != std::string::npos) {
    first = std::string(text::trim(trimmed.substr(0, x)));
    second = std::string(text::trim(trimmed.substr(x + 1)));
  } else {
    auto space = trimmed.find(' ');
    if (space == std::string::npos) return std::nullopt;
    first = trimmed.substr(0, space);
    second = std::string(text::trim(trimmed.substr(space + 1)));
  }
  // Rejects a third value: "6000x4000x2" leaves "4000x2" as the second part, which still holds an
  // "x".
  if (first.empty() || second.empty() || second.find_first_of(" x") != std::string::npos) return std::nullopt;
  return pair_of(Json(first), Json(second));
}

// A list instead of a map, because original_dimensions takes the first usable group and so depends
// on the order in which the tags arrived.
struct Grouped {
  std::vector<std::pair<std::string, Json>> groups;  // group name → {tag name: value}, in order
};

Grouped group_tags(const Json& tags) {
  Grouped out;
  if (!tags.is_object()) return out;
  for (const auto& [key, value] : tags.items()) {
    // Splits at the last colon, so "EXIF:IFD0:ImageWidth" gives the group "EXIF:IFD0" and the name
    // "ImageWidth". A key without a colon goes into the group with the empty name.
    auto colon = key.rfind(':');
    std::string group = colon == std::string::npos ? "" : key.substr(0, colon);
    std::string name = colon == std::string::npos ? key : key.substr(colon + 1);
    auto g = std::find_if(out.groups.begin(), out.groups.end(), [&](const auto& p) { return p.first == group; });
    // Adding a group can move the list's storage, so the iterator is taken anew from insert.
    if (g == out.groups.end()) g = out.groups.insert(out.groups.end(), {group, Json::object()});
    g->second[name] = value;
  }
  return out;
}

// The value of a tag name over all groups, a later group's value replacing an earlier one's.
Json by_name(const Json& tags, std::string_view name) {
  // Stays null when no tag has the name, which is what callers test for; a tag whose value is null
  // therefore counts as absent.
  Json found;
  for (const auto& [key, value] : tags.items()) {
    auto colon = key.rfind(':');
    std::string_view tag = colon == std::string::npos ? std::string_view(key) : std::string_view(key).substr(colon + 1);
    if (tag == name) found = value;
  }
  return found;
}

// Changes ASCII letters only, independent of the locale; bytes of other characters stay as they
// are.
std::string upper(std::string text_value) {
  for (char& c : text_value)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text_value;
}

// The extra options have to come before "-i", because ffmpeg applies input options to the file
// that follows them.
std::vector<std::string> image_input(const fs::path& image) {
  std::vector<std::string> args = media::still_image_input(image);
  args.push_back("-i");
  args.push_back(media::tool_path_argument(image));
  return args;
}

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

// The first embedded JPEG of the file among `tags`, written to `target`; false when none.
bool embedded_jpeg(const fs::path& exe, const fs::path& path, const fs::path& target,
                   std::initializer_list<const char*> tags, Seconds timeout) {
  for (const char* tag : tags) {
    std::string out = media::run({exe.string(), "-config", "", "-b", std::string("-") + tag, "--",
                                  media::tool_path_argument(path)},
                                 timeout);
    // A JPEG starts with the bytes FF D8; empty or other output moves on to the next tag. The
    // casts matter where char is signed, since FF would otherwise compare as -1.
    if (out.size() < 2 || static_cast<unsigned char>(out[0]) != 0xFF || static_cast<unsigned char>(out[1]) != 0xD8)
      continue;
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    // Closing flushes the buffer, so a write that fails only then, such as on a full disk, is
    // still seen by the check that follows.
    file.close();
    if (!file) throw OsError("Could not write " + target.string());
    return true;
  }
  return false;
}

// The error code is tested last because file_size reports failure with a huge value that would
// pass as non-empty.
bool non_empty_file(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec;
}

}  // namespace

std::optional<std::pair<long, long>> original_dimensions(const Json& tags) {
  Grouped g = group_tags(tags);
  // The kind of tag is the outer loop, so an EXIF size in any group wins over a RAW size in the
  // first. Width and height must come from the same group.
  for (auto [w, h] : {std::pair{"ExifImageWidth", "ExifImageHeight"}, std::pair{"RawImageWidth", "RawImageHeight"}})
    for (const auto& [name, group] : g.groups)
      if (group.contains(w) && group.contains(h))
        if (auto found = pair_of(group[w], group[h])) return found;
  for (const char* size : {"DefaultCropSize", "RawImageFullSize"})
    for (const auto& [name, group] : g.groups)
      if (group.contains(size))
        if (auto found = size_pair(group[size])) return found;
  // The plain image size comes last because it may describe an embedded picture. Group names are
  // casefolded first, so "IFD1" is recognised by the lower-case test.
  for (const auto& [name, group] : g.groups) {
    std::string folded = text::casefold(name);
    if (folded.find("ifd1") != std::string::npos || folded.find("thumbnail") != std::string::npos ||
        folded.find("preview") != std::string::npos)
      continue;
    if (group.contains("ImageWidth") && group.contains("ImageHeight"))
      if (auto found = pair_of(group["ImageWidth"], group["ImageHeight"])) return found;
  }
  return std::nullopt;
}

// Fields of `preview` that nothing here overwrites stay in the record, and identity fields replace
// those of the same name. Without a usable original size, width and height remain those of the
// frame.
Json photo_metadata(const fs::path& path, const Json& preview, const Json& tags, const std::string& warning,
                    const std::string& reader_state) {
  Json record = preview.is_object() ? preview : Json::object();
  record["duration"] = 0;
  record["fps"] = 0;
  record["media_type"] = "photo";
  std::string ext(media::split_extension(path.filename().string()).second);
  record["codec"] = upper(ext.empty() ? std::string() : ext.substr(1));
  const Json identity = camera::photo_identity(tags, warning, reader_state);
  for (const auto& [key, value] : identity.items()) record[key] = value;

  // Must be read before width and height are overwritten with the original's size further down.
  Json preview_width = record.value("width", Json(0)), preview_height = record.value("height", Json(0));
  record["preview_width"] = preview_width;
  record["preview_height"] = preview_height;

  std::optional<std::pair<long, long>> original = original_dimensions(tags);
  // Only when the tags gave no size is the file itself probed. A RAW file is left out and keeps
  // the frame's size, marked as "preview".
  if (!original && !is_raw(path.string())) {
    try {
      Json own = media::probe(path, media::Seconds(30), true, false);
      if (auto found = pair_of(own.value("width", Json(0)), own.value("height", Json(0)))) original = found;
    } catch (const std::exception&) {
      // The frame's size stands for the original's.
    }
  }
  if (original) {
    record["width"] = original->first;
    record["height"] = original->second;
    record["original_dimensions_known"] = true;
    record["dimensions_source"] = "original";
  } else {
    record["original_dimensions_known"] = false;
    record["dimensions_source"] = "preview";
  }
  if (is_raw(path.string())) record["raw_preview"] = true;

  // The variant with fractions of a second is preferred, as it separates shots taken within the
  // same second.
  Json date = by_name(tags, "SubSecDateTimeOriginal");
  if (date.is_null()) date = by_name(tags, "DateTimeOriginal");
  if (!date.is_null()) {
    std::string text_value = date.is_string() ? date.get<std::string>() : date.dump();
    // Only the first ten characters, the date part, are changed: YYYY:MM:DD hh:mm:ss becomes
    // YYYY-MM-DD hh:mm:ss, and the colons of the time stay.
    std::string head = text_value.substr(0, std::min<std::size_t>(10, text_value.size()));
    std::replace(head.begin(), head.end(), ':', '-');
    record["recorded_at"] = head + text_value.substr(head.size());
  }
  for (auto [tag, field] : {std::pair{"ExposureTime", "exposure"}, std::pair{"FNumber", "aperture"},
                            std::pair{"ISO", "iso"}, std::pair{"LensModel", "lens"}}) {
    Json value = by_name(tags, tag);
    if (!value.is_null()) record[field] = value;
  }
  return record;
}

// Uses two levels of strictness: the first four fields must be known on both sides, while the
// exposure fields need only agree.
bool matching_capture(const Json& first, const Json& second) {
  if (!first.is_object() || !second.is_object()) return false;
  for (const char* key : {"camera", "recorded_at", "width", "height"}) {
    const Json& a = validation::member(first, key);
    const Json& b = validation::member(second, key);
    if (a.is_null() || b.is_null() || a != b) return false;
    // An empty text or a zero means "unknown", and two unknowns are no evidence of one capture:
    // two records that both have width 0 do not match.
    if ((a.is_string() && a.get_ref<const std::string&>().empty()) || (a.is_number() && a.get<double>() == 0))
      return false;
  }
  for (const char* key : {"exposure", "aperture", "iso", "lens"})
    if (validation::member(first, key) != validation::member(second, key)) return false;
  return true;
}

bool equivalent_previews(const fs::path& first, const fs::path& second) {
  // Three bytes for each of 128 x 128 pixels, 49152 in all; ffmpeg's raw output has no header, so
  // this is the exact length of a full picture.
  constexpr std::size_t BYTES = 128 * 128 * 3;
  auto thumbnail = [](const fs::path& image) {
    std::vector<std::string> args = {media::ffmpeg_path().string(), "-v", "error", "-nostdin"};
    for (auto& a : image_input(image)) args.push_back(a);
    // Padding keeps the proportions, so pictures of different shape get different borders and show
    // up as different.
    for (const char* a : {"-vf", "scale=128:128:force_original_aspect_ratio=decrease,pad=128:128:(ow-iw)/2:(oh-ih)/2",
                          "-frames:v", "1", "-threads", "1", "-pix_fmt", "rgb24", "-f", "rawvideo", "-"})
      args.emplace_back(a);
    return media::run(args, media::Seconds(10));
  };
  std::string a = thumbnail(first), b = thumbnail(second);
  if (a.size() != BYTES || b.size() != BYTES) return false;
  double total = 0;
  std::size_t far = 0;
  for (std::size_t i = 0; i < BYTES; ++i) {
    // Compared as unsigned values from 0 to 255; with a signed char, 127 and 128 would appear 255
    // apart instead of 1.
    int d = std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]));
    total += d;
    if (d > 20) ++far;
  }
  // The mean may be below 0.6 levels, and 0.0001 of 49152 is about 4.9, so at most four bytes may
  // differ by more than 20. The second limit catches a small local change that the mean would
  // hide.
  return total / BYTES < 0.6 && static_cast<double>(far) / BYTES < 0.0001;
}

fs::path photo_frame(const fs::path& path, const fs::path& cache, Seconds timeout) {
  fs::create_directories(cache);
  const fs::path frame = cache / "frame-2.jpg";
  // A finished frame is returned at once, before any tool starts.
  if (non_empty_file(frame)) return frame;
  const fs::path decoded = cache / "photo.tmp.jpg";
  const fs::path embedded = cache / "embedded.tmp.jpg";
  // The destructor runs on return and on each exception, so neither temporary outlives the call.
  // After a successful rename `decoded` is already gone, and its removal does nothing.
  struct Cleanup {
    fs::path a, b;
    ~Cleanup() {
      remove_quietly(a);
      remove_quietly(b);
    }
  } cleanup{decoded, embedded};

  auto decode = [&](const fs::path& input) {
    std::vector<std::string> args = {media::ffmpeg_path().string(), "-hide_banner", "-loglevel", "error",
                                     "-nostdin", "-y", "-threads", "2"};
    for (auto& a : image_input(input)) args.push_back(a);
    for (const char* a : {"-frames:v", "1", "-an"}) args.emplace_back(a);
    for (auto& a : media::jpeg_output_args()) args.push_back(a);
    // "-update 1": a cache path holding "%" must not be taken for an image sequence.
    for (const char* a : {"-threads", "1", "-update", "1"}) args.emplace_back(a);
    args.push_back(media::tool_path_argument(decoded));
    media::run(args, timeout);
  };

  const std::string ext = extension_of(path.string());
  fs::path input = path;
  if (is_raw(path.string())) {
    auto exe = exif_reader::executable();
    if (!exe) throw RuntimeFailure(READER_UNAVAILABLE);
    // Tags are tried in the order given and the first that yields a JPEG is used; the timeout
    // applies to each try separately.
    if (!embedded_jpeg(*exe, path, embedded, {"JpgFromRaw", "PreviewImage", "ThumbnailImage"}, timeout))
      throw RuntimeFailure(NO_RAW_PREVIEW);
    input = embedded;
    decode(input);
  } else if (ext == ".heic" || ext == ".heif") {
    // ffmpeg reads HEIF stills only in newer versions; the embedded preview is the fall-back.
    try {
      decode(path);
    } catch (const RuntimeFailure&) {
      // Clears what the failed decode may have left, so the final size check judges only the
      // second attempt.
      remove_quietly(decoded);
      auto exe = exif_reader::executable();
      if (!exe || !embedded_jpeg(*exe, path, embedded, {"PreviewImage", "ThumbnailImage", "JpgFromRaw"}, timeout))
        throw RuntimeFailure(HEIF_NOT_DECODED);
      decode(embedded);
    }
  } else {
    decode(path);
  }
  if (!non_empty_file(decoded)) throw RuntimeFailure(NOT_DECODED);
  // The final name appears only after the decode and the size check, so a later call that finds
  // frame-2.jpg can rely on it being complete.
  fs::rename(decoded, frame);
  return frame;
}

}  // namespace photos

}  // namespace reelwright
