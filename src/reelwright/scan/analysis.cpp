// Clip analysis: one queued clip from source check to "ready", and pausing and resuming the
// scan. Nothing here catches an error: the scheduler decides what a failure means.
#include "reelwright/scan/analysis.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "reelwright/store/clips.hpp"
#include "reelwright/base/clock.hpp"
#include "reelwright/library/duplicates.hpp"
#include "reelwright/scan/local_ai.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/storage/photos.hpp"
#include "reelwright/scan/photo_analysis.hpp"
#include "reelwright/scan/pipeline.hpp"
#include "reelwright/scan/scan.hpp"
#include "reelwright/library/scan_review.hpp"
#include "reelwright/store/search_index.hpp"

namespace reelwright {

namespace fs = std::filesystem;
using namespace analysis;

namespace {

// A missing key, null, text, a boolean or a fraction gives the fallback, so only a true integer in
// the row counts.
std::int64_t integer_of(const Json& row, const char* key, std::int64_t fallback = 0) {
  auto it = row.find(key);
  return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

// An unknown duration counts as 0, which never exceeds a length limit.
double duration_of(const Json& metadata) {
  auto it = metadata.find("duration");
  return it != metadata.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Copies a still within the cache folder by writing a temporary file and renaming it.
void copy_still(const fs::path& from, const fs::path& to) {
  // process_clip keeps a frame that already exists, so a half-written file must never carry the
  // final name. A temporary file left by an interrupted copy is overwritten.
  fs::path temporary = to;
  temporary += ".tmp";
  fs::copy_file(from, temporary, fs::copy_options::overwrite_existing);
  fs::rename(temporary, to);
}

// Rules that are absent, not an object or refused by validate are replaced by what validate makes
// of an empty object. Errors other than InvalidValue pass through.
Json rules_of(const Json& job) {
  auto it = job.find("review_rules");
  try {
    if (it != job.end() && it->is_object()) return validate(*it);
  } catch (const InvalidValue&) {
  }
  return validate(Json::object());
}

}  // namespace

// The empty callback selects the serial path, in which the camera fields are read before anything
// is stored.
Json PipelineFeatures::sampling_metadata(const Json& clip, const fs::path& path,
                                         const fs::path& cache, double timeout) {
  return sampling_metadata(clip, path, cache, timeout, nullptr);
}

// Returns the clip's metadata, from the row if it is still usable, otherwise from a fresh probe.
// When given, `meanwhile` runs once, on the calling thread, with the record settled by then; after
// a fresh probe that record still lacks the camera fields. Its errors reach the caller.
Json PipelineFeatures::sampling_metadata(const Json& clip, const fs::path& path, const fs::path& cache,
                                         double timeout, const std::function<void(const Json&)>& meanwhile) {
  Json stored = row_json(clip, "metadata");
  // A ready clip keeps its record whatever its sampling version; any other clip is probed again
  // when the version is missing or different.
  if (stored.is_object() &&
      (integer_of(stored, "sampling_version", -1) == media::FRAME_TIMING_VERSION ||
       row_text(clip, "status") == "ready")) {
    if (meanwhile) meanwhile(stored);
    return stored;
  }

  const std::string id = row_text(clip, "id");
  const std::string key = row_text(clip, "source_key");
  media::ToolProbe probed = media::probe_tool(path, media::Seconds(timeout));
  // Checked after the probe, so that a file replaced while the tool was reading it cannot lend its
  // data to the old key.
  if (media::fingerprint(path).first != key) throw RuntimeFailure(CHANGED_READING_METADATA);

  // In one transaction under the cache lock: the row must still hold this file, and a clip
  // that became ready meanwhile keeps its record (returned). Stills placed for another
  // duration are wrong for this one and go when `drop_stale`; `record`, when given, is stored.
  auto checked = [&](const Json* record, bool drop_stale) -> std::optional<Json> {
    std::lock_guard cache_guard(cache_lock);
    db::Connection db = connect();
    // The write lock is taken before the row is read, so no other connection can change the row
    // between this check and the updates below.
    db.begin_immediate();
    auto row = db.one("SELECT source_key, metadata, status FROM clips WHERE id=?", id);
    if (!row || (*row)["source_key"].text() != key) throw RuntimeFailure(ROW_CHANGED_READING_METADATA);
    Json current = (*row)["metadata"].parse_json();
    if ((*row)["status"].text() == "ready" && current.is_object()) return current;
    // If the row says 60 seconds and the probe 45, the old stills and their times go. A first
    // probe has no earlier record to compare and deletes nothing.
    if (drop_stale && current.is_object() && duration_of(current) != duration_of(probed.record)) {
      std::error_code ec;
      fs::path base = fs::weakly_canonical(data / "cache", ec);
      fs::path folder = fs::weakly_canonical(cache, ec);
      // Compared by path component after resolving "..": the folder must lie strictly below
      // data/cache. The cache folder itself or a sibling such as "cache2" is refused before any
      // file is removed.
      auto [end, rest] = std::mismatch(base.begin(), base.end(), folder.begin(), folder.end());
      if (ec || end != base.end() || rest == folder.end()) throw RuntimeFailure(INVALID_CACHE);
      // The counts match the five frames and twelve overview stills that process_clip works with
      // and must change together with them. A still that does not exist is no error.
      for (int i = 0; i < 5; ++i) fs::remove(folder / ("frame-" + std::to_string(i) + ".jpg"), ec);
      for (int i = 0; i < 12; ++i) fs::remove(folder / ("overview-" + std::to_string(i) + ".jpg"), ec);
      db.run("UPDATE clips SET frame_times='[]' WHERE id=?", id);
    }
    if (record) db.run("UPDATE clips SET metadata=? WHERE id=?", dump_compact(*record), id);
    return std::nullopt;
  };

  if (!meanwhile) {
    Json fresh = media::with_camera(probed, path);
    if (auto kept = checked(&fresh, true)) return *kept;
    return fresh;
  }
  // Stale stills must go before `meanwhile` takes new ones. Nothing is stored yet, as the record
  // is still without its camera fields.
  if (auto kept = checked(nullptr, true)) {
    meanwhile(*kept);
    return *kept;
  }
  // The camera reading runs beside the caller's work, which needs only the tool's fields.
  auto camera = std::async(std::launch::async, [&] { return media::with_camera(probed, path); });
  // The caller's error is held until the camera reading has ended and its record is stored. An
  // error from either of those steps is thrown in its place.
  std::exception_ptr failure;
  try {
    meanwhile(probed.record);
  } catch (...) {
    failure = std::current_exception();
  }
  Json fresh = camera.get();
  // Stored even when the caller's work failed, as it was before that work began.
  std::optional<Json> kept = checked(&fresh, false);
  if (failure) std::rethrow_exception(failure);
  // If the clip became ready in the meantime, its stored record wins over the fresh one.
  return kept ? *kept : fresh;
}

// Takes one clip through metadata, stills, description, category, search vector and content hash.
// Returns true once the row is "ready" and false when the clip is excluded on the way; a
// photograph gets its answer from process_photo. Results are stored in stages, so an error leaves
// the earlier stages in the row.
bool PipelineFeatures::process_clip(const Json& clip) {
  PipelineFeatures& cat = *this;
  const std::string id = row_text(clip, "id");
  const std::string path = row_text(clip, "path");
  const std::string key = row_text(clip, "source_key");
  if (is_photo(path)) return feature<PhotoFeatures>().process_photo(clip);

  const double started = monotonic_seconds();
  // Repeated after slow steps: a result worked out from one version of the file must not be stored
  // under the key of another.
  auto source_check = [&](const char* message) {
    if (media::fingerprint(path).first != key) throw RuntimeFailure(message);
  };
  // Opens a connection for each write, so none is held during model calls. `assignments` goes into
  // the SQL as it stands and must be literal text; values are bound in the order of its
  // placeholders, with the id last.
  auto store = [&](const std::string& assignments, auto... values) {
    db::Connection db = connect();
    db.run("UPDATE clips SET " + assignments + " WHERE id=?", values..., id);
  };
  auto phase = [&](const char* text) { cat.update_job({{"phase", text}}); };
  // Also serves as an index into the timeout tables: 0 for a first attempt, 1 for a retry.
  const bool retry = task_retry();
  source_check(CHANGED_AFTER_DISCOVERY);

  const std::string stored_category = row_text(clip, "media_category");
  std::string category = stored_category.empty() ? classify(path).first : stored_category;
  Json rules;
  {
    // The job is shared with other threads, so its rules are copied under the lock and the rest of
    // the work reads the copy.
    std::lock_guard guard(lock);
    rules = rules_of(job);
  }
  // A scan_choice of 1 overrides both the graphics exclusion and the length limit below.
  const bool included = integer_of(clip, "scan_choice", -1) == 1;
  const Json& categories = rules["categories"];
  const bool skip_graphics =
      !included && std::find(categories.begin(), categories.end(), Json("other")) == categories.end();
  // A manual category is not replaced: the model's answer is ignored for it, no graphics check
  // runs and the final store leaves the column out.
  const bool manual = integer_of(clip, "category_manual") == 1;

  // A clip already known as "other" leaves here, before any probe, still or model call is spent on
  // it.
  if (stored_category == "other" && skip_graphics) {
    store("media_category='other', scan_excluded=1, archived=1");
    return false;
  }
  if (!task_duplicate_checked() && cat.exclude_verified_duplicate(clip)) return false;

  phase("Reading video metadata");
  const fs::path cache = cat.cache(clip);
  Json metadata;
  Json frame_times = Json::array();
  {
    // Held to the end of this block, over the probe and the stills, and given back before the
    // first model call.
    auto slot = read_slot();
    // A missing or non-numeric max_duration becomes 0, which means no limit.
    double limit = rules.contains("max_duration") && rules["max_duration"].is_number()
                       ? rules["max_duration"].get<double>()
                       : 0;
    bool too_long = false;
    // The stills are taken while the camera's metadata is still being read.
    metadata = sampling_metadata(clip, path, cache, PROBE_TIMEOUT[retry], [&](const Json& record) {
      // The callback cannot end process_clip itself, so it sets a flag and skips the stills. With
      // a limit of 600, a clip of 900 seconds stops here unless it was included by choice; its
      // metadata is still completed and stored.
      if (limit > 0 && duration_of(record) > limit && !included) {
        too_long = true;
        return;
      }
      source_check(CHANGED_READING_METADATA);
      fs::create_directories(cache);
      const media::Seconds frames_timeout(FRAMES_TIMEOUT[retry]);
      if (category == "finished") {
        phase("Sampling twelve overview frames");
        media::extract_overview(path, cache, record, frames_timeout);
        std::vector<double> overview = media::overview_times(duration_of(record));
        constexpr int PICKS[] = {0, 3, 6, 8, 11};
        // Five of the twelve overview stills double as the ordinary frames: frame-2.jpg is a copy
        // of overview-6.jpg.
        for (int i = 0; i < 5; ++i) {
          fs::path frame = cache / ("frame-" + std::to_string(i) + ".jpg");
          if (!fs::exists(frame))
            copy_still(cache / ("overview-" + std::to_string(PICKS[i]) + ".jpg"), frame);
          // The time must belong to the picked still, not to position i. It is rounded to
          // milliseconds, 12.34567 to 12.346, and is 0 when there are fewer times than the pick
          // needs.
          double t = PICKS[i] < static_cast<int>(overview.size()) ? overview[PICKS[i]] : 0.0;
          frame_times.push_back(std::round(t * 1000) / 1000);
        }
      } else {
        phase("Sampling five frames");
        for (double t : media::extract_frames(path, cache, record, frames_timeout)) frame_times.push_back(t);
      }
    });
    if (too_long) {
      store("metadata=?, scan_excluded=1, archived=1", dump_compact(metadata));
      return false;
    }
  }
  // Stored before the model is asked, so a later failure does not lose the metadata and frame
  // times.
  store("metadata=?, frame_times=?, status='sampled', error=NULL", dump_compact(metadata),
        dump_compact(frame_times));

  // A description already in the row is used again without asking the model, and no graphics check
  // runs; the index and the final steps are still done.
  Json stored_ai = row_json(clip, "ai");
  const bool has_description = stored_ai.is_object() && !stored_ai.empty();
  bool graphics_ran = false;
  std::string graphics_answer;
  std::string graphics_evidence;
  // Shared by the check before the description and the one after it. graphics_ran keeps the second
  // from repeating the first.
  auto check_graphics = [&] {
    phase("Verifying suspected animation or graphics");
    Json answer = ai_call([&] { return local_ai::classify_graphics(cache); });
    graphics_ran = true;
    graphics_answer = row_text(answer, "classification");
    graphics_evidence = row_text(answer, "evidence");
  };

  // A clip already suspected to be graphics is checked before it is described, which saves the
  // description call if it is going to be excluded.
  if (!has_description && !manual && skip_graphics && category == "other") {
    check_graphics();
    if (graphics_answer == "graphics_only") {
      source_check(CHANGED_DURING_ANIMATION);
      // Built without a description call, from the file name and the check's evidence: "intro.mov"
      // gets the title "intro".
      Json ai = {{"title", fs::path(row_text(clip, "filename")).stem().string()},
                 {"description", graphics_evidence},
                 {"keywords", Json::array()},
                 {"shot_type", "uncertain"},
                 {"media_category", "other"},
                 {"category_reason", graphics_evidence},
                 {"summary_scope", "Five visual samples"}};
      store("ai=?, media_category='other', scan_excluded=1, archived=1", dump_compact(ai));
      return false;
    }
  }

  phase("Describing visible content");
  Json ai;
  if (has_description) {
    ai = stored_ai;
  } else if (category == "finished") {
    phase("Describing edited video content");
    ai = ai_call([&] { return local_ai::describe(cache, true); });
  } else {
    ai = ai_call([&] { return local_ai::describe(cache, false); });
    // The first answer came from five frames. If it calls the clip finished, the overview stills
    // are taken and the clip is described again from them, replacing that answer.
    if (row_text(ai, "media_category") == "finished" && !manual) {
      category = "finished";
      phase("Summarising the complete edited video");
      sample_overview(path, cache, metadata);
      phase("Describing edited video content");
      ai = ai_call([&] { return local_ai::describe(cache, true); });
    }
  }

  // Catches clips that only the description called "other". Confirmed graphics are written into
  // the record, so the category step below reads "other".
  if (!graphics_ran && !has_description && !manual && skip_graphics &&
      (category == "other" || row_text(ai, "media_category") == "other")) {
    check_graphics();
    if (graphics_answer == "graphics_only") {
      ai["media_category"] = "other";
      ai["category_reason"] = graphics_evidence;
    }
  }
  // Only the three known answers are taken over; anything else leaves the category as it was.
  if (!manual) {
    std::string answered = row_text(ai, "media_category");
    if (answered == "camera" || answered == "finished" || answered == "other") category = answered;
  }
  // The graphics check outranks the description: if that said "other" and the check says
  // "live_action", the clip becomes "camera"; any other answer short of "graphics_only" makes it
  // "unknown". The record is changed too, so that it agrees with the column.
  if (category == "other" && graphics_ran && graphics_answer != "graphics_only") {
    category = graphics_answer == "live_action" ? "camera" : "unknown";
    ai["media_category"] = category;
    ai["category_reason"] = graphics_evidence;
  }
  if (manual)
    store("ai=?", dump_compact(ai));
  else
    store("ai=?, media_category=?", dump_compact(ai), category);

  // The description is already stored, so a clip included later by choice can use it without
  // another model call.
  if (category == "other" && skip_graphics) {
    source_check(CHANGED_DURING_ANIMATION);
    store("scan_excluded=1, archived=1");
    return false;
  }

  phase("Building search index");
  std::vector<double> embedding = ai_call([&] { return cat.embed_document(search_text(clip, ai)); });

  phase("Recording source identity");
  std::string sample_hash = row_text(clip, "sample_hash");
  // An existing hash is kept, which saves reading the source again. The callback lets the hashing
  // see a pause request.
  if (sample_hash.empty()) {
    auto slot = read_slot();
    sample_hash = content_hash(path, false, [this] { return pause_event.is_set(); }).sha256;
  }
  // Last check before "ready": description, vector and hash must all belong to the file named by
  // the key.
  source_check(CHANGED_DURING_ANALYSIS);
  {
    db::Connection db = connect();
    // The vector goes in before the status, so an error here leaves the clip short of "ready"
    // rather than ready without a vector.
    store_vector(db, id, embedding);
    db.run("UPDATE clips SET sample_hash=?, status='ready', seconds=?, updated=?, error=NULL WHERE id=?",
           sample_hash, monotonic_seconds() - started, now_seconds(), id);
  }
  return true;
}

// ---- Pause and resume ---------------------------------------------------------------------

void PipelineFeatures::pause() {
  // Only asks for the pause and returns at once. A second call is refused, because the state is
  // then "pausing".
  std::lock_guard guard(lock);
  std::string state = job.value("state", "");
  if (state != "running" && state != "discovering") throw RuntimeFailure(NOTHING_TO_PAUSE);
  pause_event.set();
  update_job({{"state", "pausing"}, {"message", "Finishing the current clip before pausing."}});
}

// Needs something to go on with: a list of ids or a full scan. A worker that is just ending does
// not count against it, since resume waits for that end.
bool PipelineFeatures::can_resume() {
  CatalogueLock::Reading guard(lock);
  if (scan_worker_alive() && !worker_ending()) return false;
  bool has_ids = job.contains("ids") && job["ids"].is_array() && !job["ids"].empty();
  bool full = job.contains("full") && job["full"].is_boolean() && job["full"].get<bool>();
  if (!has_ids && !full) return false;
  std::string state = job.value("state", "");
  if (state == "paused" || state == "review") return true;
  // A scan cancelled at 12 of 40 can go on, one at 40 of 40 cannot; during discovery the total
  // does not matter.
  if (state == "cancelled")
    return job.value("stage", "") == "discovery" || job.value("index", 0) < job.value("total", 0);
  return false;
}

// The state already says "paused" while the worker has not yet finished. Reads the job without
// locking, so the caller must hold the lock, as both callers here do.
bool PipelineFeatures::worker_ending() const {
  return _worker_running && job.value("state", "") == "paused";
}

// Returns null when a worker was started, or the answer of queue_review_retries for a retry. Each
// refusal is thrown before the pause flag is cleared, so a refused call leaves the paused job as
// it was.
Json PipelineFeatures::resume(bool retry) {
  std::unique_lock guard(lock);
  // Offered once the pause shows (see can_resume): wait a while for the worker's end, without
  // the lock, which that end takes. A request thread must not wait without end: a worker held
  // up longer (a listing on a share that stopped answering) is refused as before.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (worker_ending() && std::chrono::steady_clock::now() < deadline) {
    guard.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Taken again before the loop condition reads the job.
    guard.lock();
  }
  if (maintenance_worker_alive()) throw RuntimeFailure(WAIT_FOR_LIBRARY_CHECK);
  if (scan_worker_alive()) throw RuntimeFailure(WAIT_FOR_WORKER);
  if (retry) {
    // Only what the visual review offers is retried: failed clips that are visible, included
    // and not already scheduled.
    if (job.value("root", "").empty()) throw RuntimeFailure(NOTHING_TO_RETRY);
    Json inventory = visual_inventory();
    Json ids = Json::array();
    for (const Json& item : inventory["items"])
      if (item["retry_eligible"] == true && item["retry_pending"] != true) ids.push_back(item["id"]);
    if (ids.empty()) throw RuntimeFailure(NOTHING_TO_RETRY);
    // The revision goes along with the ids, tying them to the inventory they were chosen from.
    return queue_review_retries({{"ids", ids}, {"revision", inventory["revision"]}});
  }
  // can_resume takes the lock again while this thread holds it, so the lock has to allow that.
  if (!can_resume()) throw RuntimeFailure(NOTHING_TO_RESUME);
  require_scan_source();
  // Cleared before the worker starts, or the new worker would find the old pause request still
  // set.
  pause_event.clear();
  bool full = job.value("full", false);
  if (full && job.value("stage", "") == "discovery") {
    // Inventory that was paused while listing folders goes on from its stored frontier.
    update_job({{"state", "discovering"}, {"message", ""}, {"current", ""}});
    start_worker([this] { feature<ScanFeatures>()._discover_full(); });
  } else {
    update_job({{"state", "running"}, {"message", ""}, {"current", ""}});
    start_worker([this] { _process(); });
  }
  return nullptr;
}

}  // namespace reelwright
