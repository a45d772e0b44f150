/*
 * Supplies the fixed texts for refused or failed scan steps and the time limits, in seconds, for
 * the work done on a clip. Several texts tell a changed source apart by the step that noticed it,
 * so the wording shows where the work stopped. The constants are inline, which lets several source
 * files include them without clashing definitions.
 */
#pragma once
// Messages and time-outs of the per-clip analysis (PipelineFeatures::process_clip and the
// pause and resume operations, defined in analysis.cpp).

namespace reelwright::analysis {

inline constexpr const char* CHANGED_AFTER_DISCOVERY =
    "The source changed after discovery. Scan this folder again.";
inline constexpr const char* CHANGED_READING_METADATA = "Source changed while reading metadata; rescan";
inline constexpr const char* ROW_CHANGED_READING_METADATA =
    "File changed in the catalogue while reading metadata";
inline constexpr const char* INVALID_CACHE = "Invalid thumbnail cache location";
inline constexpr const char* CHANGED_DURING_ANIMATION = "Source changed during animation check; rescan";
inline constexpr const char* CHANGED_DURING_ANALYSIS =
    "The source changed during analysis. Scan this folder again.";
inline constexpr const char* NOTHING_TO_PAUSE = "There is no active scan to pause.";
inline constexpr const char* WAIT_FOR_LIBRARY_CHECK = "Wait for the library check to finish";
inline constexpr const char* WAIT_FOR_WORKER = "Wait for the current operation to finish.";
inline constexpr const char* NOTHING_TO_RETRY = "There are no eligible failed clips to queue in this scan.";
inline constexpr const char* NOTHING_TO_RESUME =
    "There is no unfinished scan to resume. Scan a folder to build a new inventory.";

// Seconds for (first attempt, retry).
inline constexpr double PROBE_TIMEOUT[] = {12, 90};
// Index 0 gives the first attempt 20 seconds and index 1 gives the retry 90; an index of 2 would
// read past the array.
inline constexpr double FRAMES_TIMEOUT[] = {20, 90};

}  // namespace reelwright::analysis
