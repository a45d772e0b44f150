// Moments: sampling, describing and storing timed stills of long videos, and the preview
// that starts at one of them.
#include "reelwright/scan/moments.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "reelwright/base/clock.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/scan/local_ai.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/storage/photos.hpp"
#include "reelwright/store/clips.hpp"

namespace reelwright {

namespace fs = std::filesystem;

namespace {

// Sample times are compared as exact doubles, so the same rounding on every run is what lets a
// stored time be found again.
double hundredths(double value) { return std::round(value * 100) / 100; }

// A number of a parsed record; a boolean is not one.
std::optional<double> number_of(const Json& record, std::string_view key) {
  const Json& v = validation::member(record, key);
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// The result is an object in every case. With unusable metadata the duration then reads as
// missing, callers take it as 0, and sample_times refuses it.
Json metadata_of(const Json& clip) {
  Json metadata = row_json(clip, "metadata");
  return metadata.is_object() ? metadata : Json::object();
}

// The stored moments of a description record by time: entries that are maps with a number
// `seconds`; anything else in the list is left out.
std::map<double, Json> saved_moments(const Json& ai) {
  std::map<double, Json> saved;
  const Json& list = validation::member(ai, "moments");
  if (!list.is_array()) return saved;
  // The key is the exact stored time, so of two entries with the same `seconds` the later one in
  // the list wins.
  for (const Json& entry : list)
    if (auto at = number_of(entry, "seconds"); entry.is_object() && at) saved[*at] = entry;
  return saved;
}

std::string saved_text(std::size_t count) { return std::to_string(count) + " samples saved"; }

// Called while another exception is being handled. The error_code form keeps a failed removal from
// throwing and hiding the first error.
void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace

// For two hours at 10 s, 7200 / 360 gives 20, so the step becomes 20. For one hour the quotient is
// 10 and the asked interval stands.
double moment_step(double duration, double interval) {
  return std::max(interval, std::ceil(duration / MOMENT_MAX_SAMPLES));
}

std::vector<double> sample_times(double duration, double interval) {
  // NaN passes the comparison with 300 and infinity would never end the loop below, so both are
  // caught by the finite test.
  if (!std::isfinite(duration) || duration < 300) throw InvalidValue(MOMENT_LENGTH_MESSAGE);
  if (interval != 10 && interval != 30 && interval != 60) throw InvalidValue(MOMENT_INTERVAL_MESSAGE);
  const double step = moment_step(duration, interval);
  // A 300 s video at 30 s gives ten times, 0.5 to 270.5. At 300.2 s an eleventh start, 300, still
  // fits, and its 300.5 is pulled back to 300.1.
  std::vector<double> times;
  // Multiples of a whole step, so long videos gather no rounding drift.
  for (long k = 0; k * step < duration; ++k) times.push_back(hundredths(std::min(k * step + 0.5, duration - 0.1)));
  return times;
}

double moment_interval(const Json& value) {
  if (value.is_null()) return 30;
  if (!value.is_number()) throw InvalidValue(MOMENT_INTERVAL_MESSAGE);
  double interval = value.get<double>();
  if (interval != 10 && interval != 30 && interval != 60) throw InvalidValue(MOMENT_INTERVAL_MESSAGE);
  return interval;
}

// Rounded, not cut, so 30.5 gives "moment-3050" even if the product falls just under a whole
// number. Still and preview names both build on this.
std::string moment_stem(double seconds) { return "moment-" + std::to_string(std::llround(seconds * 100)); }

void MomentFeatures::require_original(const std::string& clip_id, const std::string& path, const std::string& key,
                                      const char* changed) {
  // Bounded: a frozen share costs a probe slot, never this thread.
  FileLook look = look_at_file(clip_id, path);
  // An unreachable source is handled before the other two tests, so that it is not reported as a
  // changed file. A drive known to be disconnected gets the missing-original message in place of
  // the raw error.
  if (!look.off_source.empty()) {
    if (!disconnected_drive(clip_id).empty()) throw RuntimeFailure(missing_original(clip_id));
    throw OsError(look.off_source);
  }
  if (!look.regular) throw RuntimeFailure(missing_original(clip_id));
  if (look.source_key != key) throw RuntimeFailure(changed);
}

Json MomentFeatures::check_moment_request(const std::string& clip_id, double interval) {
  Json clip = this->clip(clip_id);
  if (is_photo(row_text(clip, "path")) || row_text(clip, "status") != "ready")
    throw InvalidValue("Finish analysing this video first.");
  // Called only for its exceptions; the times are dropped. A missing duration counts as 0 and so
  // fails as too short.
  sample_times(number_of(metadata_of(clip), "duration").value_or(0), interval);
  return clip;
}

std::string MomentFeatures::index_moments(const std::string& clip_id, double interval, const Progress& progress,
                                          const Cancelled& cancelled) {
  Json clip = check_moment_request(clip_id, interval);
  const Json metadata = metadata_of(clip);
  const double duration = number_of(metadata, "duration").value_or(0);
  const std::vector<double> times = sample_times(duration, interval);
  const double step = moment_step(duration, interval);
  // Path and key are read once and hold for the whole run: each later look at the original
  // compares against this key.
  const std::string path = row_text(clip, "path");
  const std::string key = row_text(clip, "source_key");
  const fs::path cache = this->cache(clip);
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) throw OsError("Could not create the folder " + cache.string() + ": " + ec.message() + ".");
  require_original(clip_id, path, key, "Original changed. Add its folder again before indexing moments.");

  Json ai_record = row_json(clip, "ai");
  std::map<double, Json> saved = saved_moments(ai_record);
  // Times shared by two intervals are not described twice. After a run at 30 s (0.5, 30.5, 60.5),
  // a run at 10 s finds every third time already saved.
  std::vector<double> missing;
  for (double t : times)
    if (!saved.count(t)) missing.push_back(t);
  const std::size_t total = times.size();
  // What the messages count: this interval's samples that are saved. Samples of another
  // interval stay in the list but would make "40 of 36" of the count.
  std::size_t done = total - missing.size();

  // Fourteen missing times make batches of 6, 6 and 2. Cancelling is noticed before a batch and
  // before each still, not during the model call; batches already stored stay.
  for (std::size_t first = 0; first < missing.size(); first += MOMENT_BATCH) {
    if (cancelled()) return "Moment indexing paused. " + saved_text(done) + ". Choose Index moments to continue.";
    std::vector<double> batch(missing.begin() + first,
                              missing.begin() + std::min(missing.size(), first + MOMENT_BATCH));
    std::vector<fs::path> stills;
    for (double t : batch) {
      if (cancelled()) return "Moment indexing paused. " + saved_text(done) + ".";
      require_original(clip_id, path, key, "Original changed while sampling. Saved descriptions are unchanged.");
      const std::string stem = moment_stem(t);
      fs::path still = cache / (stem + ".jpg");
      // A still left by a paused run is used again. An empty file counts as missing and is
      // extracted anew.
      if (!fs::is_regular_file(still, ec) || fs::file_size(still, ec) == 0) {
        // Extraction goes to a temporary name first, so a broken-off one leaves nothing that the
        // test above would accept as a finished still.
        fs::path temporary = cache / (stem + ".tmp.jpg");
        media::_extract_frame(path, temporary, metadata, t, media::Seconds(30), false);
        media::publish(temporary, still);
      }
      stills.push_back(still);
    }
    progress("Indexing moments: " + std::to_string(done) + " of " + std::to_string(total) + " samples saved");
    Json described = local_ai::describe_moments(stills);
    // The model call can take long. If the original changed meanwhile, this batch is dropped
    // before any of it reaches the database.
    require_original(clip_id, path, key, "Original changed during analysis. Add its folder again.");
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Descriptions are matched to times by position, so the model's answer has to keep the order
      // of the stills.
      Json entry = described[i];
      entry["seconds"] = batch[i];
      saved[batch[i]] = std::move(entry);
    }

    // Taken only after extraction and description, so the slow work holds neither the lock nor a
    // write transaction.
    std::lock_guard guard(lock);
    auto db = connect();
    db.begin_immediate();
    auto row = db.one("SELECT ai, source_key FROM clips WHERE id=? AND archived=0", clip_id);
    if (!row || (*row)["source_key"].text() != key) throw RuntimeFailure("This video has changed or was removed.");
    // Only the moments change: the rest of the record is what the database holds now.
    Json ai = (*row)["ai"].json();
    // The column can arrive as JSON text inside a string. Parsing without exceptions yields a
    // value that is no object for broken text, and the next line then starts an empty record.
    if (ai.is_string()) ai = Json::parse(ai.get<std::string>(), nullptr, false);
    if (!ai.is_object()) ai = Json::object();
    // The map is ordered by time, so the list is stored ascending and includes samples of other
    // intervals.
    Json list = Json::array();
    for (auto& [at, entry] : saved) list.push_back(entry);
    ai["moments"] = std::move(list);
    // The step really used, not the interval asked for: 10 s on a two-hour video stores 20.
    ai["moment_interval"] = step;
    db.run("UPDATE clips SET ai=?, updated=? WHERE id=?", dump_compact(ai), now_seconds(), clip_id);
    done += batch.size();
  }
  return std::to_string(total) + " moments indexed. Search for a subject to find matching timestamps.";
}

// Looks for a finished file first and touches the original only if there is none. A new preview is
// encoded under a temporary name, probed, checked against the source once more and then published.
std::string MomentFeatures::moment_preview(const std::string& clip_id, const Json& seconds) {
  Json clip = this->clip(clip_id);
  // The request must equal a stored time exactly: 30.5 finds the moment at 30.5, while 30 is
  // refused.
  std::optional<double> at;
  if (seconds.is_number())
    for (const auto& [time, entry] : saved_moments(row_json(clip, "ai")))
      if (time == seconds.get<double>()) at = time;
  if (!at) throw InvalidValue("Choose an indexed moment.");

  const std::string lut = row_text(clip, "preview_lut");
  // The LUT is part of the name, so graded and ungraded previews of one moment lie side by side
  // and changing the LUT does not return the old look.
  const std::string stem = "preview-" + moment_stem(*at) + (lut.empty() ? "" : "-" + lut);
  const std::string name = stem + ".mp4";
  fs::path target = preview_file(clip, name, true);
  // A cached ungraded preview of this moment is graded without reading the source.
  if (!lut.empty()) render_cached_lut_preview(clip, target, "preview-" + moment_stem(*at) + ".mp4");
  std::error_code ec;
  if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) > 0 && !ec) {
    fs::last_write_time(target, fs::file_time_type::clock::now(), ec);  // counts as used
    trim_previews(target);
    return name;
  }

  const std::string path = row_text(clip, "path");
  const std::string key = row_text(clip, "source_key");
  // Only from here on is the original needed; a cached preview is returned above even when its
  // drive is away.
  require_original(clip_id, path, key, "Original changed. Add its folder again.");
  fs::create_directories(target.parent_path(), ec);
  if (ec) throw OsError("Could not create the folder " + target.parent_path().string() + ": " + ec.message() + ".");
  const Json metadata = metadata_of(clip);
  const double duration = number_of(metadata, "duration").value_or(0);
  std::optional<fs::path> lut_file;
  if (!lut.empty()) lut_file = lut_path(lut);
  const fs::path temporary = target.parent_path() / (stem + ".tmp.mp4");
  // The length is what remains of the video, held between 0.1 and 10 s: in a 600 s video, a moment
  // at 590.5 gets 9.5 s.
  media::encode_preview(path, temporary, metadata, *at, std::max(0.1, std::min(10.0, duration - *at)), lut_file,
                        media::Seconds(90));
  try {
    Json probed;
    try {
      probed = media::probe(temporary, media::Seconds(30), true, false);
    } catch (const std::exception&) {
      probed = Json::object();  // unreadable: nothing playable either
    }
    // An encoder can finish without writing a usable picture, so a file counts as playable only
    // with a duration and a positive width.
    if (!number_of(probed, "duration") || number_of(probed, "width").value_or(0) <= 0)
      throw RuntimeFailure("No playable frames were found at this sample.");
    // Checked after encoding because, once published, the file is handed out without another look
    // at the original.
    require_original(clip_id, path, key, "Original changed while preparing this preview.");
  } catch (...) {
    remove_quietly(temporary);
    throw;
  }
  media::publish(temporary, target);
  trim_previews(target);
  return name;
}

}  // namespace reelwright
