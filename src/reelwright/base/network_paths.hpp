#pragma once
// The comparison form of paths. Linux has no mapped drive letters: a share is reached through
// its local mount point, whose identity the volume probe reads from the mount table, so the
// comparison form is lexical and never touches the file system.

#include <string>
#include <string_view>

namespace reelwright::network_paths {

// Comparison form of a path. Windows-style text (drive letter, UNC prefix, or backslashes)
// is normalised by Windows rules, keeping the UNC prefix; other text by POSIX rules. Case is
// kept: Linux names differ by case. Total: never fails.
std::string canonical(std::string_view path);

// True when the text has a Windows drive part (a letter and colon, or two slashes or
// backslashes followed by server and share), or contains a backslash and does not start
// with "/".
bool is_windows_style(std::string_view path);

// Lexical normalisation by Windows rules: "/" becomes "\", repeated separators collapse, "."
// and ".." resolve (never above the drive), a trailing separator is dropped except after a
// drive or share root. Case is kept.
std::string normalise_windows(std::string_view path);

// Lexical normalisation by POSIX rules, without a trailing "/" (except for "/" itself).
std::string normalise_posix(std::string_view path);

// The drive part of Windows-style text: "E:", "\\server\share", or "" (after normalisation).
std::string_view windows_drive(std::string_view normalised);

}  // namespace reelwright::network_paths
