#pragma once
// The catalogue: one object per process that owns the workspace database. Its operations are
// grouped into feature units (the bases below), all acting on the shared CatalogueCore.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "reelwright/store/browse.hpp"
#include "reelwright/storage/camera.hpp"
#include "reelwright/library/duplicates.hpp"
#include "reelwright/library/library.hpp"
#include "reelwright/scan/media.hpp"
#include "reelwright/scan/moments.hpp"
#include "reelwright/storage/photos.hpp"
#include "reelwright/scan/pipeline.hpp"
#include "reelwright/storage/preview_storage.hpp"
#include "reelwright/library/scan_review.hpp"
#include "reelwright/store/search_index.hpp"
#include "reelwright/storage/storage.hpp"
#include "reelwright/scan/triage.hpp"
#include "reelwright/library/visual_review.hpp"

namespace reelwright {

inline constexpr const char* NEWER_CATALOGUE_MESSAGE =
    "This catalogue was created by a newer ReelWright version. Update the app or restore a "
    "compatible backup into a new workspace.";
inline constexpr const char* INTERRUPTED_MESSAGE =
    "Interrupted when the app closed. Resume when ready.";

// Registers the catalogue's SQL functions on a connection; every unit of work gets them.
void register_sql_functions(db::Connection& db);

// The backup-file prefix used before upgrading a catalogue of `version`.
const char* upgrade_backup_prefix(int version);

// What the state view needs of a clip's path: its kind and the category its path suggests.
struct PathFacts {
  bool photo = false;
  std::string category;
};

class Catalogue final : public PhotoFeatures,
                        public MomentFeatures,
                        public PreviewStorageFeatures,
                        public StorageFeatures,
                        public CameraFeatures,
                        public SearchIndexFeatures,
                        public PipelineFeatures,
                        public LibraryFeatures,
                        public ScanReviewFeatures,
                        public DuplicateFeatures,
                        public VisualReviewFeatures {
 public:
  // Opens or creates the catalogue in `data` and upgrades it to the current schema, taking a
  // backup first when an older schema is upgraded. Throws RuntimeFailure for a catalogue
  // newer than this program, db::Error when the file is not a usable database.
  explicit Catalogue(const std::filesystem::path& data);
  // Asks the scan worker to stop at its next safe point and waits for it and for a running
  // storage refresh.
  ~Catalogue();

  // Writes the whole in-memory job record under the settings key "job".
  void persist_job();
  // Merges `values` into the job record and persists it. Per-task progress from a pipeline
  // worker goes to that worker's task instead.
  void update_job(const Json& values);
  // A copy of the job record, read under the lock.
  Json job_snapshot() const;

  // Cleans stored generated descriptions once per clean-up version; run by construction.
  void repair_generated_descriptions(db::Connection& db);

  // Clip records (clips.cpp). `clip` is the raw row of a visible clip as a JSON object (JSON
  // columns still text); a missing or archived clip is NotFound "Clip not found".
  Json clip(const std::string& clip_id);
  // The clip's cache folder: stills and workspace previews, named by its fingerprint.
  std::filesystem::path cache(const Json& clip) const;
  // Stock select flag and description overrides; both journalled.
  void favourite(const std::string& clip_id, const Json& value);
  void edit(const std::string& clip_id, const Json& values);
  // The interface theme: "forest", "graphite" (the default) or "light".
  std::string theme();
  void set_theme(const Json& theme);

  // Browse and search (browse.cpp): {clips, total, mode, warning, offset}; in search modes
  // each clip carries `match_reason` and, when a timed sample matched, `matched_moment`.
  Json browse(const BrowseQuery& request);

  // Lists (lists.cpp). Summaries ordered by name; `save_list` creates a list when `list_id`
  // is empty, else renames it, and answers `id` and `name`.
  Json lists();
  Json save_list(const Json& name, const std::string& list_id = "");
  void delete_list(const std::string& list_id);
  // Ids of the lists that hold the clip, in id order.
  Json clip_lists(const std::string& clip_id);
  void set_membership(const std::string& list_id, const std::string& clip_id, const Json& value);

  // The state and activity views and the preview budget (state.cpp). `cache_stats` answers
  // from a snapshot younger than a minute unless forced; `trim_previews` evicts the least
  // recently used unpinned previews over the budget, never `keep`, and returns how many.
  Json state();
  Json activity();
  Json cache_stats(bool force = false);
  int trim_previews(const std::optional<std::filesystem::path>& keep = std::nullopt);
  int set_preview_budget(const Json& gb);
  Json remove_source_previews(const Json& source_id);

  // Playback previews of single clips (clip_preview.cpp). `preview_path` is where the clip's
  // preview (through its LUT, when it has one) is or is to be written; `preview` makes it
  // when missing and returns it.
  std::filesystem::path preview_path(const Json& clip, bool create = false);
  std::filesystem::path preview(const std::string& clip_id);

  // Scans (scan.cpp). `start_scan` checks its arguments strictly (JSON as the request sent
  // them), finds the root's storage source, writes the new job record and starts the scan
  // worker. Refusals are InvalidValue or RuntimeFailure with the sentence the user reads.
  void start_scan(const Json& root, const Json& limit = 100, const Json& exclusions = nullptr,
                  const Json& full = false, const Json& auto_start = false,
                  const Json& media_type = "video");
  void end_scan();
  void clear_scan(const Json& started, const Json& root);
  // A new copy of the catalogue in data/backups, made with SQLite's online backup.
  std::filesystem::path backup();
  // True while the scan worker thread runs; guarded by lock.
  bool scan_worker_alive() const;

  // Worker bodies: the sample walk and the resumable full inventory.
  void _discover(const std::string& root, int limit, const std::vector<std::string>& exclusions);
  void _discover_full();

  // Registers one file as a clip inside the caller's transaction and returns its clip id.
  // `statements`, when given, keeps the compiled statements for the next file of a batch.
  std::string _register(db::Connection& db, const std::string& path, const std::string& root,
                        const std::optional<media::FileFacts>& facts = std::nullopt,
                        struct StatementCache* statements = nullptr);

  // One listed entry of a full inventory.
  struct DiscoveryEntry {
    enum class Kind { Folder, Footage, Asset } kind;
    std::string path;
    int done = 0;             // folders: 0 still to list, 2 excluded
    std::string asset_kind;   // assets
    media::FileFacts facts;   // footage and assets
  };
  struct DiscoveryCounts {
    std::int64_t queued = 0, assets = 0, excluded = 0;
  };
  // Writes one batch in one transaction; the counts are of rows that were new.
  DiscoveryCounts _commit_discovery_batch(db::Connection& db, const std::vector<DiscoveryEntry>& entries,
                                          const std::string& root);

  // Runs `body` as the scan worker; the thread gives up its handle when it ends, so that
  // `worker.joinable()` means a live worker. Call with lock held. Resume starts it too.
  void start_worker(std::function<void()> body);

 private:
  // The grouped clip figures of the state view, kept for the revision they were counted at:
  // every change of a clip row moves the revision on, so equal revisions mean equal figures.
  std::mutex _state_counts_lock;
  std::int64_t _state_counts_revision = -1;  // guarded by _state_counts_lock
  Json _state_counts;                        // guarded by _state_counts_lock
  std::unordered_map<std::string, PathFacts> _state_paths;  // guarded by _state_counts_lock

  void create_core_schema(db::Connection& db);
  void restore_job(const Json& saved);
  // Where discovery ends and analysis takes over, on the scan worker.
  void _start_analysis();
  void _continue_after_inventory();
};

}  // namespace reelwright
