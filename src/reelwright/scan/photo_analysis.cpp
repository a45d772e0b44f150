// The analysis of one photo on the scheduler's workers, and RAW+JPEG pairs described once.
#include "reelwright/scan/photo_analysis.hpp"

#include <functional>
#include <mutex>

#include "reelwright/base/clock.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/library/duplicates.hpp"
#include "reelwright/scan/ai_quality.hpp"
#include "reelwright/scan/local_ai.hpp"
#include "reelwright/storage/exif_reader.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/storage/photos.hpp"
#include "reelwright/store/clips.hpp"
#include "reelwright/store/search_index.hpp"

namespace reelwright {

namespace fs = std::filesystem;

namespace {

// A RAW file and the JPEG of the same name share one lock, chosen by the path without its
// extension.
std::mutex& pair_lock(const std::string& path) {
  // A fixed set of locks serves all paths. Unrelated photos may hash to the same one, which costs
  // them a wait but changes no result.
  static std::mutex locks[photos::PAIR_LOCKS];
  // "/a/IMG_1.CR2" and "/a/IMG_1.JPG" both reduce to "/a/IMG_1" and so choose the same lock.
  std::string stem = path.substr(0, path.size() - media::split_extension(fs::path(path).filename().string()).second.size());
  return locks[std::hash<std::string>{}(media::normcase(stem)) % photos::PAIR_LOCKS];
}

}  // namespace

// Collects the possible partners by path, then tests each from cheap to costly: stored capture
// data and texts, the file's fingerprint, and last the two frames. The first to pass all of them
// supplies the description.
Json PhotoFeatures::paired_photo_description(const Json& clip, const Json& metadata, const fs::path& frame) {
  PhotoFeatures& cat = *this;
  const std::string path = row_text(clip, "path");
  const std::string own_ext(media::split_extension(fs::path(path).filename().string()).second);
  const std::string stem = path.substr(0, path.size() - own_ext.size());
  std::vector<std::string> partners;
  std::string folded = text::casefold(own_ext);
  if (is_raw(path))
    partners = {".jpg", ".jpeg"};
  else if (folded == ".jpg" || folded == ".jpeg")
    partners.assign(std::begin(RAW_EXTENSIONS), std::end(RAW_EXTENSIONS));
  // Formats outside RAW and JPEG have no partners, and without an extension there is no stem to
  // search by.
  if (partners.empty() || own_ext.empty()) return nullptr;

  std::vector<Json> candidates;
  {
    // The rows are copied out in a scope of their own, so the connection is closed before files
    // are read and frames compared.
    auto db = connect();
    // Paths that continue the stem with "." and an extension: ordered between "stem." and "stem/".
    for (const auto& row : db.query("SELECT * FROM clips WHERE archived=0 AND ai IS NOT NULL AND id<>? AND "
                                    "path > ? AND path < ? ORDER BY path",
                                    row_text(clip, "id"), stem + ".", stem + "/")) {
      Json record = Json::object();
      for (std::size_t i = 0; i < row.size(); ++i) record[row.names()[i]] = row[i].json();
      std::string candidate = row_text(record, "path");
      // Everything after the stem has to be the extension: for "IMG_1", a file "IMG_1.edit.jpg"
      // leaves ".edit.jpg" and does not match.
      std::string ext = candidate.substr(stem.size());
      // Cameras write upper-case extensions; on Linux only the extension's case is free.
      if (std::find(partners.begin(), partners.end(), text::casefold(ext)) != partners.end())
        candidates.push_back(std::move(record));
    }
  }
  for (const Json& partner : candidates) {
    try {
      Json ai = row_json(partner, "ai");
      if (!photos::matching_capture(row_json(partner, "metadata"), metadata) || !ai.is_object() ||
          row_text(ai, "title").empty() || row_text(ai, "description").empty())
        continue;
      // Held to the end of this pass, over the fingerprint and the frame comparison. The caller
      // has given its own read slot back by now; with a single slot, keeping it would block here
      // forever.
      auto slot = cat.read_slot();
      // A description is reused only while the partner on disk is still the file it was made from.
      if (media::fingerprint(row_text(partner, "path")).first != row_text(partner, "source_key")) continue;
      fs::path partner_frame = cat.cache(partner) / "frame-2.jpg";
      if (!fs::exists(partner_frame) || !photos::equivalent_previews(frame, partner_frame)) continue;
      Json description = ai_quality::clean_generated(ai);
      description["paired_description_from"] = row_text(partner, "id");
      return description;
    } catch (const std::exception&) {
      // A partner that cannot be checked is no partner; the next one may be.
    }
  }
  return nullptr;
}

// Works in stages and stores as it goes: metadata first, then the description, and last the vector
// together with the "ready" status. An error in a late stage therefore leaves the earlier results
// in the row.
bool PhotoFeatures::process_photo(const Json& clip) {
  PhotoFeatures& cat = *this;
  const double started = monotonic_seconds();
  const std::string id = row_text(clip, "id");
  const std::string path = row_text(clip, "path");
  const std::string key = row_text(clip, "source_key");
  auto source_check = [&](const char* message) {
    if (media::fingerprint(path).first != key) throw RuntimeFailure(message);
  };
  // The values fill the placeholders of `assignments` in order and the id fills the last one, so
  // both must agree in number.
  auto store = [&](const std::string& assignments, auto... values) {
    db::Connection db = connect();
    db.run("UPDATE clips SET " + assignments + " WHERE id=?", values..., id);
  };
  auto phase = [&](const char* text_value) { cat.update_job({{"phase", text_value}}); };

  source_check(photos::CHANGED_AFTER_DISCOVERY);
  // The scheduler may already have compared this clip in a task of its own; otherwise the
  // comparison happens here, before any costly work.
  if (!cat.task_duplicate_checked() && cat.exclude_verified_duplicate(clip)) return false;

  phase("Preparing photo");
  const fs::path cache = cat.cache(clip);
  fs::path frame;
  Json metadata;
  {
    auto slot = cat.read_slot();
    cat.require_storage_identity(id, fs::path(path).parent_path().string());
    exif_reader::Reading reading = exif_reader::read(path, exif_reader::Seconds(8), true);
    frame = photos::photo_frame(path, cache);
    Json preview = media::probe(frame, media::Seconds(30), true, false);
    metadata = photos::photo_metadata(path, preview, reading.tags, reading.warning, reading.state);
  }
  store("metadata=?, frame_times='[0]', status='sampled', error=NULL", dump_compact(metadata));

  phase("Describing photo");
  Json ai;
  {
    // Held until the description is stored. The other half of the pair, waiting here, then finds
    // it in the database and need not ask the model again.
    std::lock_guard pair(pair_lock(path));
    Json stored = row_json(clip, "ai");
    // A description from an earlier attempt is kept, so a retry after a later failure does not
    // repeat the model call.
    if (stored.is_object() && !stored.empty()) {
      ai = stored;
    } else {
      ai = paired_photo_description(clip, metadata, frame);
      if (ai.is_null()) ai = cat.ai_call([&] { return local_ai::describe_photo(frame); });
    }
    // A category set by hand is left alone; otherwise a photo is filed as "camera".
    if (validation::member(clip, "category_manual") == Json(1))
      store("ai=?", dump_compact(ai));
    else
      store("ai=?, media_category='camera'", dump_compact(ai));
  }

  phase("Building search index");
  std::vector<double> embedding = cat.ai_call([&] { return cat.embed_document(search_text(clip, ai)); });

  std::string sample_hash = row_text(clip, "sample_hash");
  // An identity task may have stored the hash already, which saves reading the file again. The
  // callback lets a pause stop the hashing.
  if (sample_hash.empty()) {
    auto slot = cat.read_slot();
    sample_hash = content_hash(path, false, [this] { return pause_event.is_set(); }).sha256;
  }
  // The fingerprint is taken again after all reading, so results from a file replaced midway do
  // not make the clip "ready".
  source_check(photos::CHANGED_DURING_ANALYSIS);
  {
    db::Connection db = connect();
    // The vector goes in before the status, so a failure while storing it leaves the clip short of
    // "ready".
    store_vector(db, id, embedding);
    db.run("UPDATE clips SET sample_hash=?, status='ready', seconds=?, updated=?, error=NULL WHERE id=?",
           sample_hash, monotonic_seconds() - started, now_seconds(), id);
  }
  return true;
}

}  // namespace reelwright
