#pragma once
// Per-folder figures of the storage registry, kept up to date by triggers so that source
// listings read a few rows per folder instead of joining every file with its clip.
//
// `folder_members` holds one row per visible registered clip (not archived, with a
// storage_files row): its source, folder (the file's parent), media type, size and whether
// it is analysed and has stills. Every change to a clip row or a registry row re-derives the
// clip's member row, so the figures follow inserts, moves, removals, undo and rebasing alike.
// `folder_figures` sums the members of each (source, folder, media type): clips, bytes,
// analysed clips and the smallest clip id with stills. A folder's subtree is the range of
// folder paths that equal it or start with it and "/".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reelwright/store/db.hpp"

namespace reelwright::folder_figures {

// Creates the tables and triggers (idempotent) and fills them from the registry when they are
// new or were never filled; runs after the storage schema.
void init(db::Connection& db);

// Trigger text with each "{expr}" replaced by `refresh`, in which "@" stands for expr: the
// statements that derive one clip's member row again.
std::string with_refresh(std::string triggers, std::string_view refresh);

// The SQL condition on `folder_figures`/`folder_members` columns `folder` and `media` for the
// subtree of folder ?3 ("" for the whole source) and media type ?2 ("" for both).
std::string below(const std::string& folder);

// Figures of a subtree (or of a folder's own files).
struct Figures {
  std::int64_t clips = 0, bytes = 0, ready = 0;
  std::string thumbnail;  // empty when no clip has stills
};
Figures subtree(db::Connection& db, const std::string& source_id, const std::string& folder,
                const std::string& media_type);

// The `limit` smallest ids of visible clips with stills in a source, in id order: by walking
// every member in id order (cheap when the source holds much of the catalogue) or by sorting
// the source's own rows.
std::vector<std::string> first_framed(db::Connection& db, const std::string& source_id, const std::string& media_type,
                                      bool walk, int limit);

// The `limit` smallest ids of analysed visible clips in each subtree, in id order. A subtree
// names its folder and how many analysed clips it has of the media type, which chooses how
// they are found: up to `sort_up_to` by sorting its rows, more by walking the source.
struct Subtree {
  std::string folder;
  std::int64_t ready = 0;
};
std::vector<std::vector<std::string>> first_ready(db::Connection& db, const std::string& source_id,
                                                  const std::string& media_type, const std::vector<Subtree>& subtrees,
                                                  int limit, std::int64_t sort_up_to = 1000);

}  // namespace reelwright::folder_figures
