// Folder LUT rules: their table and the per-clip manual-choice column.
#include "reelwright/library/folder_luts.hpp"

namespace reelwright {

namespace {

#define BUMP "UPDATE catalogue_revision SET value = value + 1 WHERE id = 1;"
// A rule change moves the catalogue revision, so views that watch it read clips again.
constexpr const char* FOLDER_LUT_SCHEMA =
    "CREATE TABLE IF NOT EXISTS folder_luts ("
    "  source_id TEXT NOT NULL REFERENCES storage_sources(id) ON DELETE CASCADE,"
    "  folder TEXT NOT NULL,"
    "  lut TEXT NOT NULL,"
    "  recursive INTEGER NOT NULL DEFAULT 1,"
    "  updated REAL NOT NULL,"
    "  PRIMARY KEY (source_id, folder));"
    "CREATE TRIGGER IF NOT EXISTS folder_lut_insert AFTER INSERT ON folder_luts BEGIN " BUMP " END;"
    "CREATE TRIGGER IF NOT EXISTS folder_lut_update AFTER UPDATE ON folder_luts BEGIN " BUMP " END;"
    "CREATE TRIGGER IF NOT EXISTS folder_lut_delete AFTER DELETE ON folder_luts BEGIN " BUMP " END;";
#undef BUMP

}  // namespace

void FolderLutFeatures::init_folder_luts(db::Connection& db) {
  db.exec_raw(FOLDER_LUT_SCHEMA);
  if (!db.one("SELECT 1 FROM pragma_table_info('clips') WHERE name='preview_lut_manual'")) {
    db.run("ALTER TABLE clips ADD COLUMN preview_lut_manual INTEGER NOT NULL DEFAULT 0");
    // A LUT chosen before the column existed was a manual choice.
    db.run("UPDATE clips SET preview_lut_manual=1 WHERE preview_lut<>''");
  }
}

}  // namespace reelwright
