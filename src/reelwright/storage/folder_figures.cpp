// Per-folder figures of the storage registry, kept by triggers (see folder_figures.hpp).
#include "reelwright/storage/folder_figures.hpp"

#include <algorithm>

#include "reelwright/base/text.hpp"

namespace reelwright::folder_figures {

namespace {

// A clip's member row, derived again from its clip and registry rows: the old row goes
// (taking its figures with it) and the current one comes, when the clip is visible and
// registered. REPLACE into storage_files fires no delete trigger, which this shape does not
// need. `@` stands for the clip id expression.
constexpr const char* REFRESH = R"SQL(
  DELETE FROM folder_members WHERE clip_id=@;
  INSERT INTO folder_members(clip_id, source_id, folder, media, size, ready, framed)
    SELECT c.id, f.source_id, f.parent, CASE WHEN is_photo(c.path) THEN 'photo' ELSE 'video' END, c.size,
           c.status='ready', c.frame_times IS NOT NULL AND c.frame_times NOT IN ('', '[]')
    FROM storage_files f JOIN clips c ON c.id=f.clip_id WHERE f.clip_id=@ AND c.archived=0;
)SQL";

constexpr const char* TABLES = R"SQL(
CREATE TABLE IF NOT EXISTS folder_members (
  clip_id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  media TEXT NOT NULL,
  size INTEGER NOT NULL,
  ready INTEGER NOT NULL,
  framed INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS folder_members_folder ON folder_members(source_id, media, folder, ready, framed);
CREATE TABLE IF NOT EXISTS folder_figures (
  source_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  media TEXT NOT NULL,
  clips INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  ready INTEGER NOT NULL,
  thumbnail TEXT,
  PRIMARY KEY (source_id, folder, media)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS folder_figures_state (
  id INTEGER PRIMARY KEY CHECK (id=1),
  filled INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS folder_member_added AFTER INSERT ON folder_members BEGIN
  INSERT INTO folder_figures(source_id, folder, media, clips, bytes, ready, thumbnail)
    VALUES(new.source_id, new.folder, new.media, 1, new.size, new.ready, CASE WHEN new.framed THEN new.clip_id END)
    ON CONFLICT(source_id, folder, media) DO UPDATE SET clips=clips+1, bytes=bytes+excluded.bytes,
      ready=ready+excluded.ready,
      thumbnail=CASE WHEN excluded.thumbnail IS NOT NULL AND (thumbnail IS NULL OR excluded.thumbnail<thumbnail)
                     THEN excluded.thumbnail ELSE thumbnail END;
END;
CREATE TRIGGER IF NOT EXISTS folder_member_removed AFTER DELETE ON folder_members BEGIN
  DELETE FROM folder_figures WHERE source_id=old.source_id AND folder=old.folder AND media=old.media AND clips=1;
  UPDATE folder_figures SET clips=clips-1, bytes=bytes-old.size, ready=ready-old.ready,
    thumbnail=CASE WHEN thumbnail IS NOT old.clip_id THEN thumbnail ELSE
      (SELECT min(m.clip_id) FROM folder_members m WHERE m.source_id=old.source_id AND m.folder=old.folder
         AND m.media=old.media AND m.framed=1) END
    WHERE source_id=old.source_id AND folder=old.folder AND media=old.media;
END;
)SQL";

// Trigger bodies on clips and storage_files; each re-derives the member rows of the clips it
// touched. Clip updates that change nothing the figures read leave the members alone.
constexpr const char* TRIGGERS = R"SQL(
CREATE TRIGGER IF NOT EXISTS folder_figures_clip_insert AFTER INSERT ON clips BEGIN
  {new.id}
END;
CREATE TRIGGER IF NOT EXISTS folder_figures_clip_update
  AFTER UPDATE OF id, archived, path, size, status, frame_times ON clips
  WHEN old.id IS NOT new.id OR old.archived IS NOT new.archived OR old.path IS NOT new.path
    OR old.size IS NOT new.size OR (old.status='ready') IS NOT (new.status='ready')
    OR old.frame_times IS NOT new.frame_times BEGIN
  DELETE FROM folder_members WHERE clip_id=old.id AND old.id IS NOT new.id;
  {new.id}
END;
CREATE TRIGGER IF NOT EXISTS folder_figures_clip_delete AFTER DELETE ON clips BEGIN
  DELETE FROM folder_members WHERE clip_id=old.id;
END;
CREATE TRIGGER IF NOT EXISTS folder_figures_file_insert AFTER INSERT ON storage_files BEGIN
  {new.clip_id}
END;
CREATE TRIGGER IF NOT EXISTS folder_figures_file_update
  AFTER UPDATE OF clip_id, source_id, parent ON storage_files BEGIN
  DELETE FROM folder_members WHERE clip_id=old.clip_id AND old.clip_id IS NOT new.clip_id;
  {new.clip_id}
END;
CREATE TRIGGER IF NOT EXISTS folder_figures_file_delete AFTER DELETE ON storage_files BEGIN
  DELETE FROM folder_members WHERE clip_id=old.clip_id;
END;
)SQL";

}  // namespace

void init(db::Connection& db) {
  db.exec_raw(TABLES);
  db.exec_raw(with_refresh(TRIGGERS, REFRESH));
  // Filled once, in the same transaction as the tables; later changes arrive by trigger.
  if (!db.scalar("SELECT filled FROM folder_figures_state WHERE id=1").is_null()) return;
  db.exec_raw("DELETE FROM folder_members; DELETE FROM folder_figures;");
  db.exec_raw(
      "INSERT INTO folder_members(clip_id, source_id, folder, media, size, ready, framed) "
      "SELECT c.id, f.source_id, f.parent, CASE WHEN is_photo(c.path) THEN 'photo' ELSE 'video' END, c.size, "
      "c.status='ready', c.frame_times IS NOT NULL AND c.frame_times NOT IN ('', '[]') "
      "FROM storage_files f JOIN clips c ON c.id=f.clip_id WHERE c.archived=0");
  db.exec_raw("INSERT INTO folder_figures_state(id, filled) VALUES(1, 1)");
}

std::string with_refresh(std::string triggers, std::string_view refresh) {
  for (auto open = triggers.find('{'); open != std::string::npos; open = triggers.find('{', open)) {
    auto close = triggers.find('}', open);
    std::string body = text::replace_all(std::string(refresh), "@", triggers.substr(open + 1, close - open - 1));
    triggers.replace(open, close - open + 1, body);
    open += body.size();
  }
  return triggers;
}

std::vector<std::string> first_framed(db::Connection& db, const std::string& source_id, const std::string& media_type,
                                      bool walk, int limit) {
  const std::string first = media_type.empty() ? "photo" : media_type, second = media_type.empty() ? "video" : media_type;
  std::vector<std::string> out;
  // The walk reads the table in its id order ("+" keeps the planner off the folder index).
  for (const auto& row : db.query(walk ? "SELECT clip_id FROM folder_members WHERE +source_id=?1 AND framed=1 AND "
                                         "+media IN (?2, ?3) ORDER BY clip_id LIMIT ?4"
                                       : "SELECT clip_id FROM folder_members INDEXED BY folder_members_folder "
                                         "WHERE source_id=?1 AND framed=1 AND media IN (?2, ?3) ORDER BY clip_id LIMIT ?4",
                                  source_id, first, second, limit))
    out.push_back(row[0].text());
  return out;
}

std::string below(const std::string& folder) {
  return folder.empty() ? "(?2='' OR media=?2) AND ?3=''"
                        : "(?2='' OR media=?2) AND folder >= ?3 AND folder < ?3||'0' AND "
                          "(folder=?3 OR substr(folder, 1, length(?3)+1)=?3||'/')";
}

Figures subtree(db::Connection& db, const std::string& source_id, const std::string& folder,
                const std::string& media_type) {
  auto row = db.one("SELECT coalesce(sum(clips), 0), coalesce(sum(bytes), 0), coalesce(sum(ready), 0), "
                    "coalesce(min(thumbnail), '') FROM folder_figures WHERE source_id=?1 AND " +
                        below(folder),
                    source_id, media_type, folder);
  return {(*row)[0].integer(), (*row)[1].integer(), (*row)[2].integer(), (*row)[3].text()};
}

std::vector<std::vector<std::string>> first_ready(db::Connection& db, const std::string& source_id,
                                                  const std::string& media_type, const std::vector<Subtree>& subtrees,
                                                  int limit, std::int64_t sort_up_to) {
  std::vector<std::vector<std::string>> out(subtrees.size());
  // Small subtrees sort their own rows; large ones share one walk of the members in id order
  // (the table's own order), which meets about limit × (members / subtree) rows before each
  // has its share. A walk that grows long leaves what is still short to sorting.
  constexpr std::int64_t WALK_LIMIT = 50000;
  std::vector<std::size_t> walking, sorting;
  for (std::size_t i = 0; i < subtrees.size(); ++i)
    (subtrees[i].ready > sort_up_to ? walking : sorting).push_back(i);
  if (!walking.empty()) {
    // "+" keeps the planner off the folder index, so the rows come in the table's id order.
    auto walk = db.prepare("SELECT clip_id, folder FROM folder_members "
                           "WHERE +source_id=?1 AND ready=1 AND (?2='' OR media=?2) ORDER BY clip_id");
    walk.bind(1, source_id).bind(2, media_type);
    std::size_t open = walking.size();
    for (std::int64_t rows = 0; open > 0 && rows < WALK_LIMIT && walk.step(); ++rows) {
      std::string folder = walk.row()[1].text();
      for (std::size_t i : walking) {
        const std::string& path = subtrees[i].folder;
        if (static_cast<int>(out[i].size()) >= limit) continue;
        bool inside = path.empty() || (folder.size() >= path.size() && folder.compare(0, path.size(), path) == 0 &&
                                       (folder.size() == path.size() || folder[path.size()] == '/'));
        if (!inside) continue;
        out[i].push_back(walk.row()[0].text());
        if (static_cast<int>(out[i].size()) == limit) --open;
      }
    }
    for (std::size_t i : walking)
      if (static_cast<int>(out[i].size()) < limit && static_cast<std::int64_t>(out[i].size()) < subtrees[i].ready) {
        out[i].clear();
        sorting.push_back(i);
      }
  }
  // The media type as a list the index can seek on: "" is both.
  const std::string first = media_type.empty() ? "photo" : media_type, second = media_type.empty() ? "video" : media_type;
  for (std::size_t i : sorting)
    for (const auto& row : db.query("SELECT clip_id FROM folder_members INDEXED BY folder_members_folder "
                                    "WHERE source_id=?1 AND ready=1 AND media IN (?5, ?6) AND " +
                                        below(subtrees[i].folder) + " ORDER BY clip_id LIMIT ?4",
                                    source_id, media_type, subtrees[i].folder, limit, first, second))
      out[i].push_back(row[0].text());
  return out;
}

}  // namespace reelwright::folder_figures
