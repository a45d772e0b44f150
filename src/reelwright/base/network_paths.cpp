/*
 * Brings paths into a comparable form by working on their text alone. A path is first classed as
 * Windows or POSIX style; the Windows form then splits off its drive part, and both share one
 * routine that resolves the components. Drive detection accepts either slash, so it gives the same
 * answer before and after normalisation.
 */
#include "reelwright/base/network_paths.hpp"

#include <vector>

namespace reelwright::network_paths {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the UNC drive "\\server\share" at the start of `text` (any separators), or 0.
std::size_t unc_drive_length(std::string_view text) {
  // A third separator directly after the first two means there is no server name. For
  // "//nas/media/a" the server ends at 5 and the share at 11, so the drive is "//nas/media".
  if (text.size() < 3 || !is_separator(text[0]) || !is_separator(text[1]) || is_separator(text[2]))
    return 0;
  std::size_t server_end = 2;
  while (server_end < text.size() && !is_separator(text[server_end])) ++server_end;
  // A server without a share, such as "\\nas\", is not a drive.
  if (server_end + 1 >= text.size() || is_separator(text[server_end + 1])) return 0;
  std::size_t share_end = server_end + 1;
  while (share_end < text.size() && !is_separator(text[share_end])) ++share_end;
  return share_end;
}

std::size_t drive_length(std::string_view text) {
  if (text.size() >= 2 && is_letter(text[0]) && text[1] == ':') return 2;
  return unc_drive_length(text);
}

// Splits the rest at separators and keeps the surviving components on a stack. The views in it
// point into the caller's text, which must outlive the call.
template <class IsSeparator>
std::string normalise_components(std::string_view prefix, bool rooted, std::string_view rest,
                                 char separator, IsSeparator is_sep) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !is_sep(rest[j])) ++j;
    std::string_view part = rest.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." removes the component before it. With nothing left to remove, a rooted path drops
      // it, so "/../a" becomes "/a", while a relative one keeps it, so "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out(prefix);
  if (rooted) out.push_back(separator);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back(separator);
    out.append(parts[k]);
  }
  // A relative path that cancels itself out, such as "a/..", becomes "." and not an empty text.
  if (out.empty()) out.push_back('.');
  return out;
}

}  // namespace

bool is_windows_style(std::string_view path) {
  if (drive_length(path) > 0) return true;
  // A path starting with "/" stays POSIX even with a backslash in it, because Linux allows that
  // character in file names.
  return path.find('\\') != std::string_view::npos && !(path.size() && path[0] == '/');
}

std::string normalise_windows(std::string_view path) {
  std::size_t drive = drive_length(path);
  std::string prefix(path.substr(0, drive));
  for (char& c : prefix)
    if (c == '/') c = '\\';
  std::string_view rest = path.substr(drive);
  // "E:clip" is relative to the drive's current folder, so it must stay distinct from "E:\clip".
  bool rooted = !rest.empty() && is_separator(rest[0]);
  return normalise_components(prefix, rooted, rest, '\\', is_separator);
}

std::string normalise_posix(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  return normalise_components("", rooted, path, '/', [](char c) { return c == '/'; });
}

// The result is a view into the argument and is valid only as long as that text.
std::string_view windows_drive(std::string_view normalised) {
  return normalised.substr(0, drive_length(normalised));
}

std::string canonical(std::string_view path) {
  return is_windows_style(path) ? normalise_windows(path) : normalise_posix(path);
}

}  // namespace reelwright::network_paths
