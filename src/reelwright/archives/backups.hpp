#pragma once
// Library backups: one ZIP file with a consistent snapshot of the catalogue, the saved LUTs,
// every clip's stills and, on request, the playback previews, each entry with its SHA-256 in
// the manifest. A backup is restored only into a new folder: the archive is checked, staged
// beside the target and renamed into place when every check has passed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace reelwright::backups {

using Progress = std::function<void(const std::string&)>;

// The content of a backup stays below the restore limit, so every backup can be restored.
inline constexpr std::uint64_t MAX_BACKUP_BYTES = 106300440576;   // 99 GiB
inline constexpr std::uint64_t MAX_RESTORE_BYTES = 107374182400;  // 100 GiB
inline constexpr std::uint64_t MAX_RESTORE_ENTRIES = 1000000;
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 67108864;
inline constexpr std::size_t CHUNK = 1048576;
inline constexpr int OLDEST_SCHEMA = 4;
inline constexpr int NEWEST_SCHEMA = 17;

inline constexpr const char* FORMAT = "reelwright-library";
inline constexpr const char* RESTORE_PREFIX = ".reelwright-restore-";

// Lower-case hexadecimal SHA-256 of a file's bytes.
std::string digest(const std::filesystem::path& file);

// Whole numbers with thousands separators ("12,345"), as progress messages show them.
std::string grouped(std::uint64_t n);

// True for the names an archive may hold besides the manifest: the catalogue, LUT files and
// their notices, stills and previews under data/cache/<fingerprint>/.
bool is_entry_name(const std::string& name);

// Checks `archive` and restores it into the new folder `workspace`, whose parent must exist.
// Returns the workspace folder. Nothing is created at `workspace` unless every check passed,
// and an existing folder is never touched.
std::filesystem::path restore(const std::filesystem::path& archive, const std::filesystem::path& workspace,
                              const Progress& progress);

}  // namespace reelwright::backups
