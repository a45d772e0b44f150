// Scan review: between discovery and analysis, which files of the scan go on to analysis.
// It works from paths, stored choices and stored metadata only; it never opens a media file
// or calls the model (the finished-video synopsis at the end of this file is the exception
// the user asks for).
#include <algorithm>
#include <charconv>
#include <set>
#include <thread>

#include "reelwright/base/clock.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/library/library.hpp"
#include "reelwright/library/scan_review.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/store/clips.hpp"
#include "reelwright/store/organisation.hpp"
#include "reelwright/store/search_index.hpp"

namespace reelwright {

namespace fs = std::filesystem;

namespace {

constexpr const char* NOT_DISCOVERED = "Finish inventory discovery before reviewing candidates";
// The root is appended to this prefix, so each catalogue root keeps its own rules in settings.
constexpr const char* RULES_PREFIX = "scan_rules:";
constexpr std::size_t PAGE_SIZE = 100;

// The columns of a review row, read by position below.
constexpr const char* ROW_COLUMNS =
    "c.id, c.path, c.filename, c.size, c.source_key, c.media_category, c.category_manual, c.scan_choice, "
    "c.scan_excluded, c.metadata, c.status, c.error, c.archived, c.duplicate_of, "
    "CASE WHEN json_valid(c.ai) THEN json_extract(c.ai, '$.category_reason') END, "
    "CASE WHEN json_valid(c.overrides) THEN json_extract(c.overrides, '$.title') END, "
    "CASE WHEN json_valid(c.ai) THEN json_extract(c.ai, '$.title') END, "
    "CASE WHEN json_valid(c.metadata) THEN json_extract(c.metadata, '$.duration') END, "
    "CASE WHEN json_valid(c.metadata) THEN json_extract(c.metadata, '$.camera') END, "
    "CASE WHEN json_valid(c.metadata) THEN json_type(c.metadata)='object' ELSE 0 END";

// Column 0 is the queue position that each query puts before ROW_COLUMNS, so the shared columns
// start at 1. A change to that list must be matched by the indexes here.
ReviewRow row_of(db::Statement& s) {
  ReviewRow r;
  r.seq = s.integer(0);
  r.id = s.text(1);
  r.path = s.text(2);
  r.filename = s.text(3);
  r.size = s.integer(4);
  r.source_key = s.text(5);
  r.media_category = s.text(6);
  r.category_manual = static_cast<int>(s.integer(7));
  // A null choice stays empty, which differs from 0: empty leaves the decision to the rules, while
  // 0 is the user's own exclusion.
  if (!s.is_null(8)) r.scan_choice = static_cast<int>(s.integer(8));
  r.scan_excluded = static_cast<int>(s.integer(9));
  r.metadata = s.text(10);
  r.status = s.text(11);
  r.error = s.text(12);
  r.archived = static_cast<int>(s.integer(13));
  r.has_duplicate = !s.is_null(14);
  r.duplicate_of = s.text(14);
  r.ai_reason = s.text(15);
  // The user's title wins unless it is missing or empty; then the model's title is used.
  r.title = s.is_null(16) || s.text(16).empty() ? s.text(17) : s.text(16);
  r.has_duration = !s.is_null(18);
  r.duration = r.has_duration ? s.real(18) : 0;
  r.camera = s.text(19);
  r.metadata_object = s.integer(20) == 1;
  return r;
}

std::string text_of(const Json& object, const char* key) {
  const Json& value = validation::member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Anything but a JSON true counts as a sample scan.
bool full_scan(const Json& job) { return validation::member(job, "full") == true; }

std::int64_t job_number(const Json& job, const char* key) {
  const Json& value = validation::member(job, key);
  return value.is_number() ? value.get<std::int64_t>() : 0;
}

}  // namespace

// ---- The review set ----------------------------------------------------------------------

std::vector<ReviewRow> read_review_set(db::Connection& db, const Json& job) {
  std::string state = text_of(job, "state");
  // Either field is enough to refuse, so a job whose state has moved on while its stage is still
  // discovery does not yield a partial set.
  if (text_of(job, "root").empty() || state == "discovering" || text_of(job, "stage") == "discovery")
    throw RuntimeFailure(NOT_DISCOVERED);
  std::vector<ReviewRow> rows;
  if (full_scan(job)) {
    // The inner join drops queue rows whose clip no longer exists. Archived clips are kept on
    // purpose: apply_scan_rules archives excluded files and must find them again to bring them
    // back when the rules change.
    auto s = db.prepare(std::string("SELECT q.seq, ") + ROW_COLUMNS +
                        " FROM scan_queue q JOIN clips c ON c.id=q.clip_id ORDER BY q.seq");
    while (s.step()) rows.push_back(row_of(s));
  } else {
    const Json& ids = validation::member(job, "ids");
    auto s = db.prepare(std::string("SELECT 0, ") + ROW_COLUMNS +
                        " FROM clips c WHERE c.id IN (SELECT value FROM json_each(?)) ORDER BY c.path");
    // The ids travel as one JSON parameter, so a long list needs no placeholders of its own. A job
    // without an id array gives an empty set, and a repeated id gives one row.
    s.bind(1, dump_compact(ids.is_array() ? ids : Json::array()));
    while (s.step()) rows.push_back(row_of(s));
  }
  return rows;
}

// A duplicate_of that names a deleted clip has no entry here, which lets callers tell a retained
// copy that exists from a dangling reference.
std::map<std::string, std::string> duplicate_paths(db::Connection& db) {
  std::map<std::string, std::string> out;
  for (const auto& row : db.query("SELECT id, path FROM clips WHERE id IN "
                                  "(SELECT duplicate_of FROM clips WHERE duplicate_of IS NOT NULL)"))
    out.emplace(row[0].text(), row[1].text());
  return out;
}

Json saved_rules(db::Connection& db, const std::string& root) {
  Json stored = db.scalar("SELECT value FROM settings WHERE key=?", RULES_PREFIX + root).parse_json();
  if (stored.is_object()) {
    try {
      return validate(stored);
    } catch (const InvalidValue&) {
      // Rules saved by an older version that no longer validate give way to the defaults.
    }
  }
  return validate(Json::object());
}

void save_rules(db::Connection& db, const std::string& root, const Json& rules) {
  db.run("INSERT INTO settings(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
         RULES_PREFIX + root, dump_compact(rules));
}

void store_job(db::Connection& db, const Json& job) {
  db.run("INSERT INTO settings(key, value) VALUES('job', ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
         dump_compact(job));
}

std::optional<std::int64_t> kept_from(db::Connection& db) {
  auto stored = db.scalar("SELECT value FROM settings WHERE key=?", QUEUE_KEPT_FROM);
  if (stored.is_null()) return std::nullopt;
  std::int64_t first = db.scalar("SELECT coalesce(min(seq), 0) FROM scan_queue").integer();
  const std::string text = stored.text();
  std::int64_t from = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), from);
  // The whole text must parse as a number. With a lowest queue row of 40, a stored "55" gives 55,
  // "12" is raised to 40, and "55x" or an overflowing number falls back to 40.
  return error == std::errc() && end == text.data() + text.size() ? std::max(from, first) : first;
}

bool in_inventory_queue(db::Connection& db, const std::string& clip_id) {
  auto seq = db.scalar("SELECT seq FROM scan_queue WHERE clip_id=?", clip_id);
  if (seq.is_null()) return false;
  auto from = kept_from(db);
  // Rows from the boundary on are still on trial: with a boundary of 55, row 54 belongs to this
  // inventory and row 55 does not. Without a boundary every queued row belongs.
  return !from || seq.integer() < *from;
}

std::vector<ReviewRow> ScanReviewFeatures::review_rows(db::Connection& db) {
  Json snapshot;
  {
    // The job is copied under the lock and the query runs after its release, so a large review set
    // does not hold up other users of the lock.
    std::lock_guard guard(lock);
    snapshot = job;
  }
  return read_review_set(db, snapshot);
}

// ---- Review page -------------------------------------------------------------------------

Remaining::Remaining(const Json& job) : full(full_scan(job)), cursor(job_number(job, "cursor")) {
  const Json& list = validation::member(job, "ids");
  // Ids before the index are already settled: for three ids and index 1, the last two remain. A
  // negative index counts as 0, and one past the end leaves nothing.
  auto from = static_cast<std::size_t>(std::max<std::int64_t>(0, job_number(job, "index")));
  if (list.is_array())
    for (std::size_t i = from; i < list.size(); ++i)
      if (list[i].is_string()) ids.insert(list[i].get<std::string>());
}

Json ScanReviewFeatures::review_scan(const Json& value, const Json& query, const Json& offset, const Json& scope) {
  auto start = validation::whole(offset, 0);
  if (!start || !query.is_string()) throw InvalidValue("Invalid review page");
  static constexpr std::string_view SCOPES[] = {"all", "attention", "included", "excluded"};
  if (!scope.is_string() ||
      std::find(std::begin(SCOPES), std::end(SCOPES), scope.get<std::string>()) == std::end(SCOPES))
    throw InvalidValue("Choose a valid inventory view");
  const std::string view = scope.get<std::string>();
  const std::string needle = text::casefold(query.get<std::string>());

  // One snapshot supplies the root, the rows and the remaining work, so the page describes a
  // single job even if the live one changes meanwhile.
  Json snapshot;
  {
    std::lock_guard guard(lock);
    snapshot = job;
  }
  auto db = connect();
  Json rules = value.is_null() ? saved_rules(db, text_of(snapshot, "root")) : validate(value);
  std::vector<ReviewRow> rows = read_review_set(db, snapshot);
  auto duplicates = duplicate_paths(db);
  CompiledRules compiled = compile_rules(rules);
  Remaining remaining(snapshot);

  std::map<std::string, std::int64_t> counts;
  for (const auto& c : CATEGORIES) counts[std::string(c.key)] = 0;
  std::map<std::string, std::int64_t> folders;
  std::int64_t to_analyse = 0, already = 0, matched = 0;
  Json clips = Json::array();
  for (const ReviewRow& row : rows) {
    const auto& [suggested, suggested_reason] = suggestion(row.path);
    std::string category = row.media_category.empty() ? suggested : row.media_category;
    auto [included, selection] =
        decision(DecisionFacts{row.path, row.filename, row.media_category, suggested, row.duration}, compiled);
    // Precedence matters here: the rules decide first, the user's choice replaces their verdict,
    // and the duplicate test below comes last. That test yields only to an explicit choice of 1,
    // so a duplicate with choice 0 is reported as a duplicate.
    if (row.scan_choice) {
      included = *row.scan_choice == 1;
      selection = "Your file choice";
    }
    if (row.has_duplicate && duplicates.count(row.duplicate_of) && row.scan_choice != 1) {
      included = false;
      selection = "Exact content duplicate; retained: " + duplicates[row.duplicate_of];
    }
    std::string reason = suggested_reason;
    if (!row.media_category.empty())
      reason = row.category_manual == 1 ? "Your category" : !row.ai_reason.empty() ? row.ai_reason : suggested_reason;
    bool ready = row.status == "ready";
    // Ready clips and files the scan has already passed are left out, so this counts the work
    // still ahead and not every included file.
    if (included && !ready && remaining(row)) ++to_analyse;
    if (ready) ++already;
    // Totals and folder counts are taken before the scope and search tests below, so they describe
    // the whole review set whichever view is open.
    ++counts[category];
    std::string folder = parent_folder(row.path);
    ++folders[folder];

    // Views overlap: an excluded file appears under both "attention" and "excluded", and an
    // included file of unknown category under both "attention" and "included".
    bool in_scope = view == "all" || (view == "attention" && (category == "unknown" || !included)) ||
                    (view == "included" && included) || (view == "excluded" && !included);
    if (!in_scope) continue;
    // The label is searched along with the path, so "finished" finds files in that category even
    // when their path lacks the word.
    if (!needle.empty() &&
        text::casefold(row.path + " " + std::string(category_label(category))).find(needle) == std::string::npos)
      continue;
    ++matched;
    // Counting goes on after the page is full so that the total is complete. With offset 100,
    // matches 101 to 200 are returned.
    if (matched <= *start || clips.size() >= PAGE_SIZE) continue;
    Json item = Json::object();
    item["id"] = row.id;
    item["filename"] = row.filename;
    item["path"] = row.path;
    item["folder"] = folder;
    item["category"] = category;
    item["reason"] = reason;
    item["included"] = included;
    item["selection_reason"] = selection;
    item["ready"] = ready;
    item["status"] = row.status;
    item["error"] = row.error;
    // Null tells the reader that no duration is stored, which a plain 0 would hide.
    item["duration"] = row.has_duration ? Json(row.duration) : Json();
    clips.push_back(std::move(item));
  }

  Json page = Json::object();
  page["rules"] = rules;
  Json count_object = Json::object();
  // Known categories are listed even at zero; a stored category outside CATEGORIES is tallied in
  // the map but not reported.
  for (const auto& c : CATEGORIES) count_object[std::string(c.key)] = counts[std::string(c.key)];
  page["counts"] = count_object;
  page["total"] = rows.size();
  page["to_analyse"] = to_analyse;
  page["already_catalogued"] = already;
  page["matched"] = matched;
  page["offset"] = *start;
  page["clips"] = std::move(clips);
  Json folder_list = Json::array();
  // std::map orders by bytes, which for UTF-8 is code-point order.
  for (const auto& [path, count] : folders) folder_list.push_back({{"path", path}, {"count", count}});
  page["folders"] = std::move(folder_list);
  return page;
}

// ---- Applying rules and choices ----------------------------------------------------------

void ScanReviewFeatures::require_review_idle() {
  std::lock_guard guard(lock);
  // A thread stays joinable until it is joined, so a worker that has finished but was not yet
  // joined also causes a refusal. Callers already hold the lock that is taken again here, which
  // requires it to be recursive.
  if (worker.joinable())
    throw RuntimeFailure("Pause and wait for the current clip before changing scan selections");
  std::string state = text_of(job, "state");
  if (state != "paused" && state != "review") throw RuntimeFailure("There is no paused scan to review");
}

Json ScanReviewFeatures::apply_scan_rules(const Json& value, bool _discovery) {
  Json rules = validate(value);
  std::lock_guard guard(lock);
  if (_discovery) {
    // The discovery worker is itself the live worker, so require_review_idle would refuse it. Its
    // thread identity and the "review" state are checked instead.
    if (worker.get_id() != std::this_thread::get_id() || text_of(job, "state") != "review")
      throw RuntimeFailure("Automatic choices require the discovery worker");
  } else {
    require_review_idle();
  }
  Json next = job;
  {
    auto db = connect();
    // The write lock is taken before the rows are read, so no other connection can change them
    // between the decision and the update. Clip flags, saved rules and the job record share this
    // transaction.
    db.begin_immediate();
    std::vector<ReviewRow> rows = read_review_set(db, job);
    CompiledRules compiled = compile_rules(rules);
    auto update = db.prepare("UPDATE clips SET scan_excluded=?, archived=? WHERE id=?");
    for (const ReviewRow& row : rows) {
      const std::string& suggested = suggestion(row.path).first;
      bool include =
          decision(DecisionFacts{row.path, row.filename, row.media_category, suggested, row.duration}, compiled)
              .first;
      if (row.scan_choice) include = *row.scan_choice == 1;
      // Exclusion and archiving are separate. A ready clip that the rules exclude gets excluded 1
      // and archived 0 and stays visible; an unanalysed one gets 1 and 1. A duplicate is archived
      // even when ready, unless the user chose to include it.
      bool hidden = (row.has_duplicate && row.scan_choice != 1) || (!include && row.status != "ready");
      int excluded = include ? 0 : 1, archived = hidden ? 1 : 0;
      // Unchanged rows are skipped, so applying the same rules again writes no clip rows.
      if (excluded == row.scan_excluded && archived == row.archived) continue;
      update.reset();
      update.bind_all(excluded, archived, row.id);
      while (update.step()) {
      }
    }
    save_rules(db, text_of(job, "root"), rules);
    next["review_rules"] = rules;
    next["selection_applied"] = true;
    store_job(db, next);
  }
  // The live job is replaced after the database block has ended, so an exception in there leaves
  // it as it was. It must precede review_scan, which copies the job to build the answer.
  job = std::move(next);
  feature<LibraryFeatures>().drop_folder_summaries();
  return review_scan(rules);
}

// Records the choice without touching scan_excluded or archived; those flags follow when
// apply_scan_rules next runs. A null argument leaves its field alone, so a choice once made can be
// switched here but not cleared.
void ScanReviewFeatures::choose_scan_file(const std::string& clip_id, const Json& include, const Json& category) {
  if (!include.is_null() && !include.is_boolean()) throw InvalidValue("Invalid file selection");
  if (!category.is_null() && !is_category_key(category)) throw InvalidValue("Invalid category");
  std::lock_guard guard(lock);
  require_review_idle();
  auto db = connect();
  db.begin_immediate();
  const Json& ids = validation::member(job, "ids");
  // Membership depends on the kind of scan: a full scan asks the queue, where rows still on trial
  // from the last inventory do not count, and a sample scan asks its id list.
  bool member = full_scan(job) ? in_inventory_queue(db, clip_id)
                               : ids.is_array() && std::find(ids.begin(), ids.end(), Json(clip_id)) != ids.end();
  if (!member || db.scalar("SELECT 1 FROM clips WHERE id=?", clip_id).is_null())
    throw InvalidValue("File is not in this scan");
  if (!category.is_null())
    db.run("UPDATE clips SET media_category=?, category_manual=1 WHERE id=?", category.get<std::string>(), clip_id);
  if (!include.is_null()) db.run("UPDATE clips SET scan_choice=? WHERE id=?", include.get<bool>() ? 1 : 0, clip_id);
}

void ScanReviewFeatures::set_media_category(const std::string& clip_id, const Json& category) {
  if (!is_category_key(category)) throw InvalidValue("Choose a video category");
  auto db = connect();
  organisation::track(db, "Change video category",
                      {organisation::Table::clips, organisation::Where("id=?", clip_id),
                       {"id", "media_category", "category_manual"}},
                      [&](db::Connection& c) {
                        // The manual flag makes review_scan give "Your category" as the reason.
                        // The archived test keeps hidden clips unchanged.
                        c.run("UPDATE clips SET media_category=?, category_manual=1 WHERE id=? AND archived=0",
                              category.get<std::string>(), clip_id);
                        // No changed row means the id is unknown or the clip is archived, and both
                        // are reported as not found. The count belongs to the latest statement, so
                        // nothing may run between the update and this test.
                        if (c.changes() == 0) throw NotFound(CLIP_NOT_FOUND);
                      });
}

// ---- Automatic start after an inventory --------------------------------------------------

bool ScanReviewFeatures::continue_after_discovery() {
  Json snapshot;
  {
    std::lock_guard guard(lock);
    snapshot = job;
  }
  Json rules;
  std::int64_t attention = 0;
  {
    auto db = connect();
    rules = saved_rules(db, text_of(snapshot, "root"));
    std::vector<ReviewRow> rows = read_review_set(db, snapshot);
    auto duplicates = duplicate_paths(db);
    CompiledRules compiled = compile_rules(rules);
    for (const ReviewRow& row : rows) {
      // A file the user has already decided on needs no further attention, whatever the rules say.
      if (row.scan_choice) continue;
      const std::string& suggested = suggestion(row.path).first;
      // The path alone cannot settle a motion graphic, so it holds back the automatic start even
      // though decision may include it provisionally.
      if (row.media_category.empty() && suggested == "other") {
        ++attention;
        continue;
      }
      std::string_view category = row.media_category.empty() ? std::string_view(suggested) : row.media_category;
      bool known_duplicate = row.has_duplicate && duplicates.count(row.duplicate_of);
      // Camera footage that the rules would drop needs a person to look, for example a 900-second
      // clip under a limit of 600. Excluded files of other categories do not hold up the start,
      // nor do duplicates whose retained copy exists.
      if (category == "camera" && !known_duplicate &&
          !decision(DecisionFacts{row.path, row.filename, row.media_category, suggested, row.duration}, compiled)
               .first)
        ++attention;
    }
  }
  // Fields are merged into the live job, not the earlier snapshot, so changes other threads made
  // in between survive.
  auto write = [&](const Json& values) {
    std::lock_guard guard(lock);
    for (const auto& [key, v] : values.items()) job[key] = v;
    auto db = connect();
    store_job(db, job);
  };
  write({{"review_attention", attention}});
  if (attention > 0 || pause_event.is_set()) return false;
  if (!local_ai_ready()) {
    write({{"message", "Files found. Prepare local AI to start analysis."}});
    return false;
  }
  // This must run while the state is still "review", as the discovery branch demands; "running" is
  // written afterwards.
  apply_scan_rules(rules, true);
  // A pause may arrive while the rules are being applied. They then stay applied and the job waits
  // in review.
  if (pause_event.is_set()) return false;
  write({{"state", "running"}, {"message", ""}, {"phase", "Preparing analysis"}});
  return true;
}

// ---- Finished-video synopsis ---------------------------------------------------------------

std::string ScanReviewFeatures::summarise_finished(const std::string& clip_id,
                                                   const std::function<void(const std::string&)>& progress) {
  Json clip = this->clip(clip_id);
  const std::string path = text_of(clip, "path");
  const std::string stored = text_of(clip, "media_category");
  if ((stored.empty() ? classify(path).first : stored) != "finished")
    throw InvalidValue("Choose Finished videos as the category first");
  const std::string key = text_of(clip, "source_key");
  // The fingerprint is compared before the slow work and again after it, so a file replaced during
  // sampling cannot have its description stored under the old key.
  if (media::fingerprint(path).first != key)
    throw RuntimeFailure("Source changed; rescan before rebuilding its synopsis");

  progress("Reading metadata and sampling the finished video…");
  // Stored metadata is reused when it parses to an object; missing or damaged metadata leads to a
  // new probe of the file.
  Json metadata = clip["metadata"].is_string() ? Json::parse(clip["metadata"].get<std::string>(), nullptr, false)
                                               : Json();
  if (!metadata.is_object()) metadata = media::probe(path);
  const fs::path cache = this->cache(clip);
  fs::create_directories(cache);
  std::vector<double> frame_times = media::extract_frames(path, cache, metadata);
  media::extract_overview(path, cache, metadata);

  progress("Writing a synopsis from twelve visual samples…");
  Json ai = describe_finished(cache);
  // The embedding is made before the transaction opens, so the database write lock is not held
  // while the models run.
  std::vector<double> embedding = embed_document(search_text(clip, ai));

  if (media::fingerprint(path).first != key) throw RuntimeFailure("Source changed during synopsis generation");
  auto db = connect();
  db.begin_immediate();
  // The row is read again because the lock was not held during generation. Overrides are compared
  // too, since the search text was built from the clip as first read; a title edited meanwhile
  // would leave the vector out of date.
  auto row = db.one("SELECT source_key, overrides, media_category, archived FROM clips WHERE id=?", clip_id);
  if (!row || (*row)["archived"].integer() != 0 || (*row)["source_key"].text() != key ||
      (*row)["overrides"].json() != clip["overrides"] || (*row)["media_category"].text() != stored)
    throw RuntimeFailure("Catalogue changed during generation; retry");
  // The overrides column is left out of this update, which is how manual edits survive. The old
  // error is cleared, and the vector is stored in the same transaction as the text it describes.
  db.run("UPDATE clips SET metadata=?, frame_times=?, ai=?, status='ready', error=NULL, updated=? WHERE id=?",
         dump_compact(metadata), dump_compact(Json(frame_times)), dump_compact(ai), now_seconds(), clip_id);
  store_vector(db, clip_id, embedding);
  return "Finished-video synopsis saved. Your manual title, description and keyword overrides are retained.";
}

}  // namespace reelwright
