#pragma once
// Where playback previews live: the workspace cache and any number of added locations on
// other drives, each tied to this library by a marker file. New previews go to an added
// location with room first; existing ones are found wherever they are. Still frames never
// leave the workspace cache.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/volumes.hpp"
#include "reelwright/storage/storage_identity.hpp"
#include "reelwright/store/catalogue_core.hpp"

namespace reelwright {

namespace preview_storage {

// The only file names treated as previews (matched whole): "preview", an optional moment
// number, an optional LUT id, ".mp4".
inline constexpr const char* PREVIEW_NAME = "preview(?:-moment-[0-9]{1,10})?(?:-[a-f0-9]{32})?\\.mp4";
inline constexpr const char* MARKER = ".reelwright-preview-store.json";
inline constexpr const char* FOLDER_NAME = "ReelWright Previews";
// A location takes new previews only with this much free (decimal gigabyte).
inline constexpr std::int64_t MIN_FREE_BYTES = 1'000'000'000;

inline constexpr const char* INVALID_PREVIEW_PATH = "Invalid preview path";
inline constexpr const char* NO_PREVIEW_ROOM =
    "Preview storage is unavailable or has less than 1 GB free. Add another preview location in "
    "Local storage.";

bool is_preview_name(std::string_view name);

// The case-normalised text of a path, the key by which roots are compared and usage is
// reported.
std::string root_key(const std::filesystem::path& root);

}  // namespace preview_storage

class PreviewStorageFeatures : public virtual CatalogueCore {
 public:
  // Creates data/cache, the preview_stores table and the library id; runs inside the
  // catalogue's schema transaction.
  void init_preview_storage(db::Connection& db);

  // The library id: 32 lower-case hexadecimal characters, made once.
  std::string _library_id();

  // The resolved workspace preview root, then the added locations newest first, each path
  // once.
  std::vector<std::filesystem::path> preview_roots();

  // (root, file) of every preview in every root, or of one clip's previews. Symbolic links,
  // names that are not preview names and files that resolve outside their root are left
  // out; an unreadable file or root is skipped.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> iter_preview_files(
      const std::optional<std::string>& fingerprint = std::nullopt);

  // Where the clip's preview `name` is: an existing copy in any root, else (create false)
  // its missing place in the workspace, else (create true) its place in the write root.
  // Throws InvalidValue "Invalid preview path" for a bad fingerprint or name, RuntimeFailure
  // with the 1 GB message when nothing can take a new preview.
  std::filesystem::path preview_file(const Json& clip, const std::string& name, bool create = false);

  // The first location with 1 GB free: the active store, the other added ones, the workspace.
  std::filesystem::path _preview_write_root();

  // Adds (or accepts again) the location for a folder the user chose; answers id, path, name.
  Json add_preview_store(const Json& selected);

  // One record per root (id, name, path, bytes, count, total, free, connected, active),
  // active store first and the workspace last. `usage` maps root_key to {bytes, count}.
  Json preview_store_stats(const Json& usage = nullptr);

  // Follows added locations whose drive or share is now mounted somewhere else, as sources
  // are followed: a location whose volume is not where it was is looked for on the drives
  // of `mounts` and the shares of `shares`, and taken where its marker names this library.
  // Runs on the storage refresh's thread.
  void follow_preview_stores(const storage_identity::Prober& identify,
                             const std::function<std::vector<std::string>()>& mounts,
                             const std::function<std::vector<std::string>()>& shares);

  // Where the clip's playback preview (through its LUT, when it has one) is or is to be
  // written (clip_preview.cpp).
  std::filesystem::path preview_path(const Json& clip, bool create = false);

  // The cache statistics and the preview budget (preview_budget.cpp). `cache_stats` answers
  // from a snapshot younger than a minute unless forced; `trim_previews` evicts the least
  // recently used unpinned previews over the budget, never `keep`, and returns how many.
  Json cache_stats(bool force = false);
  // The version of the figures `cache_stats` answers with while its snapshot is young
  // enough to answer; nothing when its next call reads them again. Takes no lock.
  std::optional<std::uint64_t> cache_stats_version() const;
  int trim_previews(const std::optional<std::filesystem::path>& keep = std::nullopt);
  int set_preview_budget(const Json& gb);
  Json remove_source_previews(const Json& source_id);

  // Size and free space of the file system under a root; statvfs unless a test replaces it.
  std::function<std::optional<platform::FileSystemSpace>(const std::filesystem::path&)>
      preview_space = platform::file_system_space;

 private:
  std::filesystem::path workspace_preview_root() const;
};

}  // namespace reelwright
