#pragma once
// Scan start and discovery: the job record of the one scan of a workspace, the sample walk,
// the resumable full inventory with its frontier in the database, registration of files as
// clips, and ending, clearing and copying the catalogue.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reelwright/library/scan_review.hpp"
#include "reelwright/scan/pipeline.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/storage/storage.hpp"
#include "reelwright/store/search_index.hpp"

namespace reelwright {

// The queue's index by clip, which also keeps a clip in the queue once. A full inventory drops
// it while it walks and builds it again when the walk stops; the catalogue's start builds it
// after a crash.
inline constexpr const char* SCAN_QUEUE_INDEX = "CREATE UNIQUE INDEX IF NOT EXISTS scan_queue_clip ON scan_queue(clip_id)";

class ScanFeatures : public virtual StorageFeatures,
                     public virtual PipelineFeatures,
                     public virtual ScanReviewFeatures {
 public:
  // Checks its arguments strictly (JSON as the request sent them), finds the root's storage
  // source, writes the new job record and starts the scan worker. Refusals are InvalidValue
  // or RuntimeFailure with the sentence the user reads.
  void start_scan(const Json& root, const Json& limit = 100, const Json& exclusions = nullptr,
                  const Json& full = false, const Json& auto_start = false,
                  const Json& media_type = "video");
  void end_scan();
  void clear_scan(const Json& started, const Json& root);
  // A new copy of the catalogue in data/backups, made with SQLite's online backup.
  std::filesystem::path backup();

  // Worker bodies: the sample walk and the resumable full inventory.
  void _discover(const std::string& root, int limit, const std::vector<std::string>& exclusions);
  void _discover_full();

  // Registers one file as a clip inside the caller's transaction and returns its clip id.
  // The caller takes the catalogue lock before it begins that transaction.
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
    // Footage listed by a full inventory: what registering it derives from its path and
    // facts alone, made on the listing thread, which has time to spare: its source key and,
    // while the inventory keeps finding new files (`complete`), what a new clip of it needs.
    // Empty when not made.
    struct Derived {
      std::string key;
      bool complete = false;
      std::string id, category;
      std::shared_ptr<const FieldWords> words;
    };
    std::shared_ptr<const Derived> derived;
  };
  struct DiscoveryCounts {
    std::int64_t queued = 0, assets = 0, excluded = 0;
    std::int64_t created = 0;  // clips among those queued that were registered as new
  };
  // Writes one batch in one transaction: its entries, the folders whose listing it completes
  // (marked done) and, when `record` is given, the job record it makes from the batch's
  // counts. The counts are of rows that were new.
  // Registers a batch's footage (in walk order, inside the batch's transaction) and returns
  // their clip ids in that order. New files and files unchanged since the last inventory are
  // decided and written for the whole batch at once (an unchanged file is not written at all);
  // the others go through `_register` one by one, with the same results.
  std::vector<std::string> _register_batch(db::Connection& db, const std::vector<const DiscoveryEntry*>& files,
                                           const std::string& root, struct StatementCache& statements);
  // The batch's footage goes to `queue`, the walk's queue (see scan.cpp).
  DiscoveryCounts _commit_discovery_batch(db::Connection& db, const std::vector<DiscoveryEntry>& entries,
                                          const std::string& root, struct InventoryQueue& queue,
                                          const std::vector<std::string>& listed = {},
                                          const std::function<Json(const DiscoveryCounts&)>& record = {});

 private:
  // Where discovery ends and analysis takes over, on the scan worker.
  void _start_analysis();
  void _continue_after_inventory();
};

}  // namespace reelwright
