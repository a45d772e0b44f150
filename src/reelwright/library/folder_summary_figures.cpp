// Folder summary figures kept by triggers (see folder_summary_figures.hpp).
#include "reelwright/library/folder_summary_figures.hpp"

#include <cmath>
#include <cstdio>

#include "reelwright/base/text.hpp"
#include "reelwright/library/editor_export.hpp"
#include "reelwright/storage/folder_context.hpp"
#include "reelwright/storage/folder_figures.hpp"

namespace reelwright::folder_summary_figures {

namespace {

// Reader::read files clips without a value under this label. The triggers store no such row
// themselves, so a clip whose camera text happens to be "Unknown" is added to the same count.
constexpr const char* UNKNOWN = "Unknown";
// Each entry is at once a facet kind, a column of summary_members and a branch in Reader::read, so
// a new one has to appear in all three. Titles are left out because their facet rows also carry a
// first clip and need SQL of their own.
constexpr const char* KINDS[] = {"camera", "resolution", "rate", "codec", "recorded", "shot"};

// A missing key, a value that is no string and a parent that is no object all read as "", which
// the callers take as no value.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Expects an object, which metadata_arg guarantees to its callers here. A missing or non-numeric
// member reads as 0, and the callers treat a width or frame rate of 0 as unknown.
double number_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

// Only the bytes a to z change, so the result does not depend on the locale and multi-byte UTF-8
// characters stay whole.
std::string upper_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The month is checked before it indexes DAYS. February gets its extra day in leap years only:
// 2024-02-29 and 2000-02-29 pass, 1900-02-29 does not, as 1900 divides by 100 but not by 400.
bool valid_date(int year, int month, int day) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= DAYS[month - 1] + (month == 2 && leap ? 1 : 0);
}

// ---- SQL functions: one value of one clip, null when the clip gives none -------------------

std::string text_arg(sqlite3_value* v) {
  // The text is fetched before its byte count because fetching may convert the value, and the
  // count has to belong to the converted form. SQL null gives a null pointer and so an empty
  // string.
  const unsigned char* text = sqlite3_value_text(v);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(v)))
              : std::string();
}

// A stored JSON column as the clip reader sees it: text is parsed, anything else is null.
Json parsed_arg(sqlite3_value* v) {
  if (sqlite3_value_type(v) != SQLITE_TEXT) return nullptr;
  std::string text = text_arg(v);
  if (text.empty()) return nullptr;
  // Parsing runs without exceptions: broken JSON comes back as discarded and is turned into null,
  // so a damaged column leaves the clip without values instead of failing the write that fired the
  // trigger.
  Json parsed = Json::parse(text, nullptr, false);
  return parsed.is_discarded() ? Json() : parsed;
}

// The metadata column as an object (anything else reads as an empty one).
Json metadata_arg(sqlite3_value* v) {
  Json metadata = parsed_arg(v);
  return metadata.is_object() ? metadata : Json::object();
}

// The column as the content summary is given it: text as text, null as null.
Json raw_arg(sqlite3_value* v) {
  // Numbers keep their type and are not turned into text. The default branch takes blobs as well
  // as text.
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL: return nullptr;
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_value_int64(v));
    case SQLITE_FLOAT: return sqlite3_value_double(v);
    default: return text_arg(v);
  }
}

// Runs the body of one SQL function and hands over its result, an empty optional becoming SQL
// null. Exceptions stop here because they must not travel through SQLite's C frames; they become
// an SQL error, which fails the statement that called the function.
template <class F>
void answer(sqlite3_context* ctx, F&& body) {
  try {
    std::optional<std::string> value = body();
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, which is needed because the string is
    // destroyed when this block ends.
    if (value) sqlite3_result_text64(ctx, value->data(), value->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    else sqlite3_result_null(ctx);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

// The override wins over the camera in the metadata. An empty override counts as none, just like
// null.
void sql_camera(sqlite3_context* ctx, int, sqlite3_value** argv) {  // (metadata, camera_override)
  answer(ctx, [&]() -> std::optional<std::string> {
    std::string camera = sqlite3_value_type(argv[1]) == SQLITE_NULL ? "" : text_arg(argv[1]);
    if (camera.empty()) camera = text_of(metadata_arg(argv[0]), "camera");
    if (camera.empty()) return std::nullopt;
    return camera;
  });
}

// Width alone decides whether there is a resolution. The two numbers become one text such as "1920
// × 1080", so that a facet can group by plain equality.
void sql_resolution(sqlite3_context* ctx, int, sqlite3_value** argv) {  // (metadata)
  answer(ctx, [&]() -> std::optional<std::string> {
    Json metadata = metadata_arg(argv[0]);
    double width = number_of(metadata, "width"), height = number_of(metadata, "height");
    if (width == 0) return std::nullopt;
    return editor_export::short_number(width) + " × " + editor_export::short_number(height);
  });
}

void sql_rate(sqlite3_context* ctx, int, sqlite3_value** argv) {  // (metadata)
  answer(ctx, [&]() -> std::optional<std::string> {
    double fps = number_of(metadata_arg(argv[0]), "fps");
    // Written as a negated condition so that NaN, which fails every comparison, is refused along
    // with zero, negative and infinite rates.
    if (!(fps > 0 && std::isfinite(fps))) return std::nullopt;
    return editor_export::short_number(fps) + " fps";
  });
}

// Upper case brings spellings together: "h264" and "H264" count in one facet row.
void sql_codec(sqlite3_context* ctx, int, sqlite3_value** argv) {  // (metadata)
  answer(ctx, [&]() -> std::optional<std::string> {
    std::string codec = text_of(metadata_arg(argv[0]), "codec");
    if (codec.empty()) return std::nullopt;
    return upper_ascii(codec);
  });
}

void sql_recorded(sqlite3_context* ctx, int, sqlite3_value** argv) {  // (metadata)
  answer(ctx, [&] { return date_prefix(text_of(metadata_arg(argv[0]), "recorded_at")); });
}

void sql_shot(sqlite3_context* ctx, int, sqlite3_value** argv) {  // (ai)
  answer(ctx, [&]() -> std::optional<std::string> {
    Json ai = parsed_arg(argv[0]);
    if (!ai.is_object()) return std::nullopt;
    std::string shot = text_of(ai, "shot_type");
    // Other shot types become null here, and Reader::read relies on it: it takes every stored shot
    // value that is not "aerial" as ground.
    if (shot != "aerial" && shot != "ground") return std::nullopt;
    return shot;
  });
}

void sql_title(sqlite3_context* ctx, int, sqlite3_value** argv) {  // (ai, overrides, filename)
  answer(ctx, [&]() -> std::optional<std::string> {
    // The two JSON columns are passed on as stored, not parsed. An empty title becomes null below,
    // which keeps the clip out of the title facets and out of the partial title index.
    std::string title = folder_context::clip_title(raw_arg(argv[0]), raw_arg(argv[1]), text_arg(argv[2]));
    if (title.empty()) return std::nullopt;
    return title;
  });
}

// summary_members records exactly what each clip added, so that the same values can be taken off
// again when the clip changes or goes. In summary_facets, n is the number of members with that
// value, and a row exists only while n is at least 1. The rank index follows the order in which
// Reader asks for titles. The state table can hold one row, which marks the first fill as done.
constexpr const char* TABLES = R"SQL(
CREATE TABLE IF NOT EXISTS summary_members (
  clip_id TEXT PRIMARY KEY,
  root TEXT NOT NULL,
  location TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  camera TEXT,
  resolution TEXT,
  rate TEXT,
  codec TEXT,
  recorded TEXT,
  shot TEXT,
  title TEXT
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS summary_members_title ON summary_members(root, location, title, relative_path)
  WHERE title IS NOT NULL;
CREATE TABLE IF NOT EXISTS summary_counts (
  root TEXT NOT NULL,
  location TEXT NOT NULL,
  clips INTEGER NOT NULL,
  ready INTEGER NOT NULL,
  PRIMARY KEY (root, location)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS summary_facets (
  root TEXT NOT NULL,
  location TEXT NOT NULL,
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  n INTEGER NOT NULL,
  first_path TEXT,
  first_id TEXT,
  PRIMARY KEY (root, location, kind, value)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS summary_facets_rank ON summary_facets(root, location, kind, n DESC, first_path, first_id);
CREATE TABLE IF NOT EXISTS summary_figures_state (
  id INTEGER PRIMARY KEY CHECK (id=1),
  filled INTEGER NOT NULL
);
)SQL";

// The member row of clip `@`, derived again from its clip row (the shape of folder_figures:
// the old row leaves with its figures, the current one comes when visible). A clip without
// metadata, AI record, overrides or camera gives no value and has no member row, so a newly
// found file costs only its folder's count. (A clip without a camera override has '' there,
// never null.)
constexpr const char* REFRESH = R"SQL(
  DELETE FROM summary_members WHERE clip_id=@;
  INSERT INTO summary_members(clip_id, root, location, relative_path, camera, resolution, rate, codec, recorded,
                              shot, title)
    SELECT id, root, location, relative_path, summary_camera(metadata, camera_override),
           summary_resolution(metadata), summary_rate(metadata), summary_codec(metadata), summary_recorded(metadata),
           summary_shot(ai), summary_title(ai, overrides, filename)
    FROM clips WHERE id=@ AND archived=0
      AND (metadata IS NOT NULL OR ai IS NOT NULL OR overrides IS NOT NULL OR camera_override <> '');
)SQL";

// Each folder's visible and analysed clips, counted from the clip rows themselves.
constexpr const char* COUNT_TRIGGERS = R"SQL(
CREATE TRIGGER IF NOT EXISTS summary_counts_clip_insert AFTER INSERT ON clips WHEN new.archived=0 BEGIN
  INSERT INTO summary_counts(root, location, clips, ready) VALUES(new.root, new.location, 1, new.status='ready')
    ON CONFLICT(root, location) DO UPDATE SET clips=clips+1, ready=ready+excluded.ready;
END;
CREATE TRIGGER IF NOT EXISTS summary_counts_clip_delete AFTER DELETE ON clips WHEN old.archived=0 BEGIN
  DELETE FROM summary_counts WHERE root=old.root AND location=old.location AND clips=1;
  UPDATE summary_counts SET clips=clips-1, ready=ready-(old.status='ready') WHERE root=old.root AND location=old.location;
END;
CREATE TRIGGER IF NOT EXISTS summary_counts_clip_update AFTER UPDATE OF root, location, archived, status ON clips
  WHEN old.root IS NOT new.root OR old.location IS NOT new.location OR old.archived IS NOT new.archived
    OR (old.status='ready') IS NOT (new.status='ready') BEGIN
  DELETE FROM summary_counts WHERE root=old.root AND location=old.location AND clips=1 AND old.archived=0;
  UPDATE summary_counts SET clips=clips-1, ready=ready-(old.status='ready')
    WHERE root=old.root AND location=old.location AND old.archived=0;
  INSERT INTO summary_counts(root, location, clips, ready) SELECT new.root, new.location, 1, new.status='ready'
    WHERE new.archived=0 ON CONFLICT(root, location) DO UPDATE SET clips=clips+1, ready=ready+excluded.ready;
END;
)SQL";

// init fills the {new.id} places with the REFRESH statements. The update trigger compares old and
// new values with IS NOT, which also works for nulls, so writing a row back unchanged costs
// nothing. When the id itself changes, the member row under the old id is deleted separately,
// because the refresh only touches the new id. Deleting and inserting members fires the member
// triggers, which move the facets along.
constexpr const char* CLIP_TRIGGERS = R"SQL(
CREATE TRIGGER IF NOT EXISTS summary_figures_clip_insert AFTER INSERT ON clips BEGIN
  {new.id}
END;
CREATE TRIGGER IF NOT EXISTS summary_figures_clip_update
  AFTER UPDATE OF id, root, location, relative_path, archived, metadata, camera_override, ai, overrides, filename
  ON clips
  WHEN old.id IS NOT new.id OR old.root IS NOT new.root OR old.location IS NOT new.location
    OR old.relative_path IS NOT new.relative_path OR old.archived IS NOT new.archived OR old.metadata IS NOT new.metadata
    OR old.camera_override IS NOT new.camera_override OR old.ai IS NOT new.ai OR old.overrides IS NOT new.overrides
    OR old.filename IS NOT new.filename BEGIN
  DELETE FROM summary_members WHERE clip_id=old.id AND old.id IS NOT new.id;
  {new.id}
END;
CREATE TRIGGER IF NOT EXISTS summary_figures_clip_delete AFTER DELETE ON clips BEGIN
  DELETE FROM summary_members WHERE clip_id=old.id;
END;
)SQL";

// The member triggers: counts, one facet row per kind and value, titles with their first clip.
// The triggers run only for members with some value.
std::string member_triggers() {
  std::string any_new = "new.title IS NOT NULL", any_old = "old.title IS NOT NULL";
  // Every capital K in these SQL templates is replaced by the kind, so no template may hold
  // another one: a keyword such as LIKE would be broken. The lower-case "kind" is left alone.
  for (const char* kind : KINDS) {
    any_new += text::replace_all(" OR new.K IS NOT NULL", "K", kind);
    any_old += text::replace_all(" OR old.K IS NOT NULL", "K", kind);
  }
  std::string out;
  std::string added = "CREATE TRIGGER IF NOT EXISTS summary_member_facets_added AFTER INSERT ON summary_members WHEN " +
                      any_new + " BEGIN\n";
  std::string removed = "CREATE TRIGGER IF NOT EXISTS summary_member_facets_removed AFTER DELETE ON summary_members WHEN " +
                        any_old + " BEGIN\n";
  // Used whole after DELETE FROM, and from behind its WHERE for the UPDATE, so that both
  // statements pick the same row. A null old value equals nothing, so neither statement then finds
  // a row.
  const std::string facet = " summary_facets WHERE root=old.root AND location=old.location AND kind='K' AND value=old.K";
  for (const char* kind : KINDS) {
    // The WHERE skips nulls and is also needed by the grammar: without it SQLite could read the ON
    // of ON CONFLICT as a join condition of the SELECT.
    added += text::replace_all("  INSERT INTO summary_facets(root, location, kind, value, n) SELECT new.root, new.location, "
                      "'K', new.K, 1 WHERE new.K IS NOT NULL ON CONFLICT(root, location, kind, value) "
                      "DO UPDATE SET n=n+1;\n",
                      "K", kind);
    // The delete has to come first. A row with n=1 goes and the update then finds nothing, while a
    // row with n=3 survives the delete and drops to 2, so no row is left at 0.
    removed += text::replace_all("  DELETE FROM" + facet + " AND n=1;\n  UPDATE summary_facets SET n=n-1 WHERE" +
                            facet.substr(facet.find("WHERE") + 5) + ";\n",
                        "K", kind);
  }
  // The pair (path, id) is compared as a whole and the smaller one is kept. With ("b.mp4", "7")
  // stored, a new ("a.mp4", "9") takes over both columns. Both CASE expressions see the stored
  // values from before the update, so the path and the id change together.
  added +=
      "  INSERT INTO summary_facets(root, location, kind, value, n, first_path, first_id) "
      "SELECT new.root, new.location, 'title', new.title, 1, new.relative_path, new.clip_id WHERE new.title IS NOT NULL "
      "ON CONFLICT(root, location, kind, value) DO UPDATE SET n=n+1, "
      "first_path=CASE WHEN (excluded.first_path, excluded.first_id) < (first_path, first_id) "
      "THEN excluded.first_path ELSE first_path END, "
      "first_id=CASE WHEN (excluded.first_path, excluded.first_id) < (first_path, first_id) "
      "THEN excluded.first_id ELSE first_id END;\nEND;\n";
  // The third statement matters only when the leaving clip was the title's first one: it then
  // looks up the next by path and id. The trigger runs after the delete, so the leaving clip
  // cannot be found again. If it was the last clip with this title, the facet row is already gone.
  removed +=
      "  DELETE FROM summary_facets WHERE root=old.root AND location=old.location AND kind='title' "
      "AND value=old.title AND n=1;\n"
      "  UPDATE summary_facets SET n=n-1 WHERE root=old.root AND location=old.location AND kind='title' "
      "AND value=old.title;\n"
      "  UPDATE summary_facets SET (first_path, first_id)=(SELECT relative_path, clip_id FROM summary_members m "
      "WHERE m.root=old.root AND m.location=old.location AND m.title=old.title ORDER BY relative_path, clip_id LIMIT 1) "
      "WHERE root=old.root AND location=old.location AND kind='title' AND value=old.title AND first_id=old.clip_id;\n"
      "END;\n";
  return out + added + removed;
}

}  // namespace

// Whatever follows the tenth character is ignored, so "2023-06-05T10:00" gives "2023-06-05" while
// "2023-02-30" gives nothing. The length test comes first because the positions are indexed
// directly, and the digit test keeps std::stoi from throwing.
std::optional<std::string> date_prefix(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  int year = std::stoi(std::string(text.substr(0, 4))), month = std::stoi(std::string(text.substr(5, 2))),
      day = std::stoi(std::string(text.substr(8, 2)));
  if (!valid_date(year, month, day)) return std::nullopt;
  return std::string(text.substr(0, 10));
}

// The triggers call these functions by name, so a connection without them cannot write clips in a
// way that fires the triggers.
void register_functions(db::Connection& db) {
  struct Function {
    const char* name;
    int args;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
  };
  static constexpr Function FUNCTIONS[] = {
      {"summary_camera", 2, sql_camera}, {"summary_resolution", 1, sql_resolution},
      {"summary_rate", 1, sql_rate},     {"summary_codec", 1, sql_codec},
      {"summary_recorded", 1, sql_recorded}, {"summary_shot", 1, sql_shot},
      {"summary_title", 3, sql_title},
  };
  for (const auto& f : FUNCTIONS) {
    // Marked deterministic because each result depends on the arguments alone. The fixed argument
    // count is what lets the functions index argv without checking it.
    int rc = sqlite3_create_function_v2(db.handle(), f.name, f.args, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                        f.fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) db.fail(rc);
  }
}

// The order matters: the triggers exist before the first fill, so that filling summary_members
// also builds the facets.
void init(db::Connection& db) {
  db.exec_raw(TABLES);
  // Triggers that gave every clip a member row, of nulls for a clip with nothing to give
  // (they took an empty camera override for one): made again, and the rows they would not
  // have given go. Those count in no facet, so the facets stay as they are.
  if (db.one("SELECT 1 FROM sqlite_master WHERE type='trigger' AND name='summary_figures_clip_insert' "
             "AND sql LIKE '%camera_override IS NOT NULL%'")) {
    // Both triggers are dropped because CREATE TRIGGER IF NOT EXISTS below would otherwise keep
    // their stored text.
    db.exec_raw("DROP TRIGGER summary_figures_clip_insert; DROP TRIGGER IF EXISTS summary_figures_clip_update;");
    db.exec_raw("DELETE FROM summary_members WHERE clip_id IN (SELECT id FROM clips WHERE metadata IS NULL AND "
                "ai IS NULL AND overrides IS NULL AND camera_override = '')");
  }
  // Existing triggers are kept as they are, so an edit to the trigger SQL reaches an existing
  // catalogue only if the stored trigger is dropped first, as above.
  db.exec_raw(member_triggers());
  db.exec_raw(folder_figures::with_refresh(CLIP_TRIGGERS, REFRESH));
  db.exec_raw(COUNT_TRIGGERS);
  // Filled once, in the same transaction as the tables; later changes arrive by trigger.
  if (!db.scalar("SELECT filled FROM summary_figures_state WHERE id=1").is_null()) return;
  // Starts from empty tables, since the fill adds to whatever counts it finds.
  db.exec_raw("DELETE FROM summary_members; DELETE FROM summary_counts; DELETE FROM summary_facets;");
  // Turns the refresh of one clip into one insert for all visible clips by cutting out the delete
  // and the id condition. Both search texts must match REFRESH to the letter, so edit them
  // together.
  db.exec_raw(text::replace_all(text::replace_all(REFRESH, "DELETE FROM summary_members WHERE clip_id=@;", ""), "id=@ AND ", ""));
  // The comparison yields 0 or 1, so its sum is the number of ready clips.
  db.exec_raw("INSERT INTO summary_counts(root, location, clips, ready) "
              "SELECT root, location, count(*), sum(status='ready') FROM clips WHERE archived=0 GROUP BY root, location");
  db.exec_raw("INSERT INTO summary_figures_state(id, filled) VALUES(1, 1)");
}

// The order of the facet query is used by read: dates written as YYYY-MM-DD sort by time, so the
// first and last recorded rows are the ends of the range. Titles come by count, ties going to the
// one whose first clip has the lower path, then the lower id.
Reader::Reader(db::Connection& db)
    : counts_(db.prepare("SELECT clips, ready FROM summary_counts WHERE root=? AND location=?")),
      facets_(db.prepare("SELECT kind, value, n FROM summary_facets WHERE root=? AND location=? AND kind<>'title' "
                         "ORDER BY kind, value")),
      titles_(db.prepare("SELECT value FROM summary_facets WHERE root=? AND location=? AND kind='title' "
                         "ORDER BY n DESC, first_path, first_id LIMIT 3")) {}

Facts Reader::read(const std::string& root, const std::string& location) {
  Facts facts;
  // SQLite refuses new bindings on a statement that is still part-way through its rows, so each
  // statement is reset before it is used for the next folder.
  counts_.reset();
  counts_.bind(1, root).bind(2, location);
  // A folder without visible clips has no count row, and its facts stay at zero and empty.
  if (!counts_.step()) return facts;
  facts.count = counts_.value(0).integer();
  facts.ready = counts_.value(1).integer();

  std::map<std::string, std::int64_t> known;  // clips with a value, per kind
  facets_.reset();
  facets_.bind(1, root).bind(2, location);
  while (facets_.step()) {
    std::string kind = facets_.text(0), value = facets_.text(1);
    std::int64_t n = facets_.value(2).integer();
    known[kind] += n;
    if (kind == "camera") facts.cameras[value] += n;
    else if (kind == "resolution") facts.resolutions[value] += n;
    else if (kind == "rate") facts.rates[value] += n;
    else if (kind == "codec") facts.codecs[value] += n;
    else if (kind == "shot") (value == "aerial" ? facts.aerial : facts.ground) = true;
    else if (kind == "recorded") {
      if (facts.earliest.empty()) facts.earliest = value;  // rows come in value order
      facts.latest = value;
    }
  }
  // Clips without a value have no facet row, so their number is the difference: with 10 clips of
  // which 7 name a camera, "Unknown" gets 3. Clips without a member row are covered too, because
  // the total comes from summary_counts.
  auto unknown = [&](std::map<std::string, std::int64_t>& counts, const char* kind) {
    std::int64_t without = facts.count - known[kind];
    if (without > 0) counts[UNKNOWN] += without;
  };
  unknown(facts.cameras, "camera");
  unknown(facts.resolutions, "resolution");
  unknown(facts.rates, "rate");
  unknown(facts.codecs, "codec");

  titles_.reset();
  titles_.bind(1, root).bind(2, location);
  while (titles_.step()) facts.titles.push_back(titles_.text(0));
  return facts;
}

}  // namespace reelwright::folder_summary_figures
