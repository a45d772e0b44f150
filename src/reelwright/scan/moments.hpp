#pragma once
// Moments: long videos sampled every 10, 30 or 60 seconds, each still described by the
// local vision model and stored with its time in the clip's description record, so that a
// search can name the time of a match; and the 10 s preview that starts at a moment.

#include <functional>
#include <string>
#include <vector>

#include "reelwright/base/json.hpp"
#include "reelwright/storage/clip_preview.hpp"

namespace reelwright {

inline constexpr const char* MOMENT_INTERVAL_MESSAGE = "Choose samples every 10, 30 or 60 seconds.";
inline constexpr const char* MOMENT_LENGTH_MESSAGE = "Moment indexing is for videos at least five minutes long.";
inline constexpr int MOMENT_BATCH = 6;           // stills per model request, and per durable store
inline constexpr double MOMENT_MAX_SAMPLES = 360;  // the step grows so a video gets about this many

// The sample times of a video: one every step seconds (the interval, or longer for videos
// over six hours at 60 s), half a second in, never within 0.1 s of the end, two decimals.
// Throws InvalidValue for a video under five minutes or an interval other than 10, 30, 60.
std::vector<double> sample_times(double duration, double interval = 30);
// The step sample_times uses.
double moment_step(double duration, double interval);
// The interval a request names: absent or null is 30; anything but the number 10, 30 or 60
// (a boolean is no number) is InvalidValue.
double moment_interval(const Json& value);
// "moment-{n}" for a sample time: n is the time in hundredths of a second.
std::string moment_stem(double seconds);

class MomentFeatures : public virtual ClipPreviewFeatures {
 public:
  using Progress = std::function<void(const std::string&)>;
  using Cancelled = std::function<bool()>;

  // The checks that need no footage, so a request can be refused before a task starts:
  // the clip is visible, an analysed video, long enough, and the interval is allowed.
  // Returns the clip row.
  Json check_moment_request(const std::string& clip_id, double interval);

  // Describes the clip's missing sample times in batches of six; each batch is stored as
  // soon as it is described, so a stopped or failed run continues where it ended. Returns
  // the final message (also the "paused" one after `cancelled`).
  std::string index_moments(const std::string& clip_id, double interval, const Progress& progress,
                            const Cancelled& cancelled);

  // Makes (once) the preview of up to 10 s that starts at an indexed moment, through the
  // clip's preview LUT when it has one, in its preview store. Returns the file name.
  std::string moment_preview(const std::string& clip_id, const Json& seconds);

 private:
  // The bounded look at the clip's original: on its own drive (OsError otherwise), still a
  // file (the missing-original message otherwise) with the key it was analysed with
  // (RuntimeFailure `changed` otherwise).
  void require_original(const std::string& clip_id, const std::string& path, const std::string& key,
                        const char* changed);
};

}  // namespace reelwright
