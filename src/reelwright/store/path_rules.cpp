/*
 * Guesses a clip's category from the spelling of its path, and also builds comparison keys for
 * paths and checks folder text. The guess folds case once, cuts the path into folders, stem and
 * extension, then runs a ladder of tests in which the first hit returns, so the order of the tests
 * is itself part of the rules. Most file name tests come ahead of the folder tests, and a path
 * that meets none is "unknown". The compiled patterns are the only shared state and are only read
 * once built.
 */
#include "reelwright/store/path_rules.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "platform/volumes.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/network_paths.hpp"
#include "reelwright/base/text.hpp"

namespace reelwright {

namespace media {

std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  // The second test asks whether anything but dots stands before the last dot. ".snapshot" has its
  // first other character at 1 and its last dot at 0, so it stays whole; "a.b.mov" has 0 against 3
  // and splits into "a.b" and ".mov". The returned views point into the caller's text.
  if (dot == std::string_view::npos || name.find_first_not_of('.') >= dot) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace media

namespace {

using text::Regex;

template <std::size_t N>
bool in_set(const std::string& ext, const std::string_view (&set)[N]) {
  // The comparison is exact, so `ext` must already be case-folded and keep its dot, as
  // extension_of returns it.
  return std::find(std::begin(set), std::end(set), ext) != std::end(set);
}

// The naming rules, compiled once. Inputs are case-folded before matching, so the patterns
// are written in lower case; \w, \d and \b are Unicode-aware.
struct Patterns {
  Regex copy_marker{R"((?:[ _-]+copy(?:[ _-]*\d+)?|\s*\(\d+\))$)"};
  // "_" is a word character, so \b would find no edge between it and a letter. These borders name
  // "_" themselves: "club_stinger" matches and "stingers" does not. final_cut and edited use the
  // same borders.
  Regex graphic{R"((?:^|[\W_])(?:logo animation|animated (?:title|logo)s?|(?:opening|closing|title) animation|lower[ -]?thirds?|motion graphics?|stinger|bumper)(?:$|[\W_]))"};
  Regex final_cut{R"((?:^|[\W_])(?:final\d*|master|deliverable|export\d*)(?:$|[\W_]))"};
  Regex camera_naming{R"((?:dji[_-]\d+(?:[_-]\d+)*(?:[_-][ds])?|(?:mvi|img|fp|bml|chp)[_-]\d+(?:[-_]\d+)*|[ca]\d{4,}|[a-z]\d{3}[a-z]\d{3}.*))"};
  Regex manufacturer_naming{R"((?:_?dsc_?\d{4,}|(?:gopr\d{4}|g[hpx]\d{6})|p\d{7}|[a-z_]{2}\d{4}c\d{3}_[a-z0-9_]+|[a-z0-9]\d{3}_\d{8}_c\d{3,}|.+_\d{4}-\d{2}-\d{2}_\d{4}_c\d{3,}))"};
  Regex five_digits{R"(\d{5})"};
  Regex mxf_naming{R"((?:\d{3,}_\d{3,}|sony[ _-]+nz\d+|cam\d+[ _-]+m\d+|(?:clip|fx)\d+))"};
  Regex edited{R"((?:^|[\W_])(?:draft\d*|teaser\d*|highlights?|edited|nomusic)(?:$|[\W_]))"};
  Regex export_folder{R"(^(?:exports?|deliverables|masters)(?:[ (._-]|$))"};
  Regex numbered{R"((?:dji[_-]?\d+|[ca]\d{4,}|chp[-_]\d+|[a-z]\d{3}[a-z]\d{3}.*))"};
  Regex footage_folder{R"(\b(?:footage|b[- ]?roll|drone|rushes)\b)"};
  Regex camera_folder{R"(\b(?:sony|canon|panasonic|blackmagic|gopro|dji|mavic|mini [2345]|air [23]|fx[369]|a7s?)\b)"};
};

const Patterns& patterns() {
  // Built on the first call, and only once even when several threads arrive together.
  static const Patterns compiled;
  return compiled;
}

bool any_equal(const std::vector<std::string>& folders, std::initializer_list<std::string_view> names) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& folder) {
    return std::find(names.begin(), names.end(), folder) != names.end();
  });
}

template <class Test>
bool any_folder(const std::vector<std::string>& folders, Test&& test) {
  return std::any_of(folders.begin(), folders.end(), test);
}

}  // namespace

std::string extension_of(std::string_view path) {
  // Cutting at the slash first keeps a folder's dot out of the result: "day.1/clip" has no
  // extension.
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return text::casefold(media::split_extension(name).second);
}

bool is_photo(std::string_view path) {
  std::string ext = extension_of(path);
  return in_set(ext, IMAGE_EXTENSIONS) || in_set(ext, RAW_EXTENSIONS);
}

bool is_raw(std::string_view path) { return in_set(extension_of(path), RAW_EXTENSIONS); }

std::pair<std::string, std::string> classify(std::string_view path) {
  const Patterns& re = patterns();
  std::string folded = text::casefold(path);
  std::vector<std::string> folders;
  size_t start = 0;
  while (true) {
    // A leading separator gives an empty first folder, which no folder rule matches.
    size_t cut = folded.find_first_of("\\/", start);
    if (cut == std::string::npos) break;
    folders.push_back(folded.substr(start, cut - start));
    start = cut + 1;
  }
  std::string name = folded.substr(start);
  auto [stem_view, ext_view] = media::split_extension(name);
  std::string stem(stem_view), ext(ext_view);
  std::string camera_stem = stem;
  // The next camera name tests must match the whole stem, so they read it without its copy marker:
  // "c0012 (2)" becomes "c0012".
  if (auto marker = re.copy_marker.find(stem)) camera_stem.erase(marker->first, marker->second - marker->first);

  if (is_photo(path)) return {"camera", "Photo selected for the photo library"};
  if (re.graphic.search(stem)) return {"other", "Filename suggests a standalone graphic, logo or animation"};
  // Must come before camera_naming, which has a form ending in ".*" and would claim
  // "a001c002_final" as camera footage. "a001c002_draft" does count as camera, because edited is
  // tested later.
  if (re.final_cut.search(stem)) return {"finished", "Filename suggests a final, master or export"};
  if (re.camera_naming.full_match(camera_stem)) return {"camera", "Recognised camera clip naming pattern"};
  if (re.manufacturer_naming.full_match(camera_stem)) return {"camera", "Recognised manufacturer clip naming pattern"};
  // Five digits alone say little, so the extension must agree: "00012.mts" is camera, while
  // "00012.mp4" goes on to the later tests.
  if ((ext == ".mts" || ext == ".m2ts") && re.five_digits.full_match(camera_stem))
    return {"camera", "Numbered AVCHD recording"};
  if (ext == ".mxf" && re.mxf_naming.full_match(camera_stem)) return {"camera", "Recognised numbered MXF clip pattern"};
  if (re.edited.search(stem)) return {"finished", "Filename suggests an edited version, teaser or highlights"};
  // A folder at any depth counts. Coming before the footage folders, this makes
  // "footage/exports/x.mp4" finished.
  if (any_equal(folders, {"final", "export", "finals", "exports", "masters", "deliverables", "finished videos"}) ||
      any_folder(folders, [&](const std::string& f) { return re.export_folder.starts_with(f); }))
    return {"finished", "In an exports, deliverables or finished-video folder"};
  if (any_equal(folders, {"gfx", "titles", "graphics", "animations", "motion graphics"}))
    return {"other", "Folder suggests graphics; the video still needs visual verification"};
  // This also accepts a DJI number without a separator. It follows the folder tests, so
  // "exports/dji0012.mp4" is finished, whereas "exports/dji_0012.mp4" has already returned camera.
  if (re.numbered.full_match(stem)) return {"camera", "Camera-style numbered filename"};
  if (any_equal(folders, {"raw", "clip", "dcim", "avchd", "broll", "clips", "drone", "stock", "rushes", "xdroot",
                          "footage", "b roll", "b-roll", "stock footage"}) ||
      any_folder(folders, [&](const std::string& f) { return re.footage_folder.search(f); }))
    return {"camera", "In a footage, drone or stock folder"};
  if (any_folder(folders, [&](const std::string& f) { return re.camera_folder.search(f); }))
    return {"camera", "Folder suggests a camera or drone"};
  return {"unknown", "Auto included; visual AI will assess the category during analysis"};
}

namespace storage {

std::string path_key(std::string_view value) {
  std::string canonical = network_paths::canonical(value);
  // Either spelling looking like Windows is enough, since making a path canonical may change its
  // style. Only this branch lowers case here.
  if (network_paths::is_windows_style(value) || network_paths::is_windows_style(canonical))
    return platform::windows_lower(network_paths::normalise_windows(canonical));
  return network_paths::normalise_posix(canonical);
}

std::string clean_folder(const Json& value) {
  constexpr const char* REFUSAL = "Choose a folder from this source";
  if (!value.is_string()) throw InvalidValue(REFUSAL);
  std::string text = value.get<std::string>();
  std::size_t characters = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx), so the limit counts code points: "é" takes two
  // bytes and counts once.
  for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
  if (characters > 4000 || text.find('\\') != std::string::npos ||
      (!text.empty() && text[0] == '/'))
    throw InvalidValue(REFUSAL);
  std::size_t i = 0;
  // "<=" also visits the part after the last slash. Whole parts are compared, so "a/../b" is
  // refused and "a/..b" passes; empty parts, as in "a//b", pass unchanged.
  while (i <= text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    std::string_view part = std::string_view(text).substr(i, j - i);
    if (part == "." || part == "..") throw InvalidValue(REFUSAL);
    i = j + 1;
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  // An empty folder passes every check and comes back empty.
  return text;
}

}  // namespace storage

}  // namespace reelwright
