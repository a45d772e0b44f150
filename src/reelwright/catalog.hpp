#pragma once
// The catalogue: one object per process that owns the workspace database. Its operations are
// grouped into feature units (the bases below), all acting on the shared CatalogueCore. No
// feature unit includes this header; only the program above them all does.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "reelwright/archives/archive.hpp"
#include "reelwright/library/library.hpp"
#include "reelwright/library/maintenance.hpp"
#include "reelwright/library/scan_review.hpp"
#include "reelwright/scan/moments.hpp"
#include "reelwright/scan/photo_analysis.hpp"
#include "reelwright/scan/scan.hpp"
#include "reelwright/scan/triage.hpp"
#include "reelwright/library/visual_review.hpp"
#include "reelwright/storage/camera.hpp"
#include "reelwright/storage/clip_preview.hpp"
#include "reelwright/storage/photos.hpp"
#include "reelwright/store/browse.hpp"
#include "reelwright/store/lists.hpp"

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

// Every feature unit once: each derives virtually from the units it calls, so listing them
// all here joins the shared ones into one.
class Catalogue final : public virtual PhotoFeatures,
                        public virtual MomentFeatures,
                        public virtual CameraFeatures,
                        public virtual ClipPreviewFeatures,
                        public virtual ListFeatures,
                        public virtual BrowseFeatures,
                        public virtual ScanFeatures,
                        public virtual LibraryFeatures,
                        public virtual MaintenanceFeatures,
                        public virtual ScanReviewFeatures,
                        public virtual VisualReviewFeatures,
                        public virtual ArchiveFeatures {
 public:
  // Opens or creates the catalogue in `data` and upgrades it to the current schema, taking a
  // backup first when an older schema is upgraded. Throws RuntimeFailure for a catalogue
  // newer than this program, db::Error when the file is not a usable database.
  explicit Catalogue(const std::filesystem::path& data);
  // Asks the scan worker to stop at its next safe point and waits for it and for a running
  // storage refresh.
  ~Catalogue();

  // Cleans stored generated descriptions once per clean-up version; run by construction.
  void repair_generated_descriptions(db::Connection& db);

  // The state and activity views (state.cpp): figures and records of every subsystem.
  // Everything in state() outside state_records() is read from the catalogue file and the
  // shipped LUT files alone, so the server keeps it while neither changed; state_records()
  // holds what lives in memory (the job, the workers' figures, the preview cache). The server
  // keeps those too while `lock.changes()` stays and performance_moves() is false: whatever
  // changes them does so holding `lock` with a changing take.
  Json state();
  Json state_records();
  Json activity();
  // The grouped clip figures of the state view with the revision they are for, brought up to
  // date from the clips changed since they were last counted (all counted again: `recount`).
  Json clip_figures(bool recount = false);

 private:
  // The grouped clip figures of the state view (state.cpp), kept in step with the clip
  // change log: counted once, then brought up to date from the rows changed since.
  struct StateFigures;
  std::mutex _state_counts_lock;
  std::shared_ptr<StateFigures> _state_figures;  // guarded by _state_counts_lock

  void create_core_schema(db::Connection& db);
  // The table the clip figures are stored in between starts (state.cpp).
  static void init_state_figures(db::Connection& db);
  void restore_job(const Json& saved);
  void keep_wal_index_mapped();
  // Open for the catalogue's whole life, so that the write-ahead log's index stays mapped
  // (see keep_wal_index_mapped).
  std::unique_ptr<db::Connection> _keeper;
};

}  // namespace reelwright
