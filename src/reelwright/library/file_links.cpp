// Relinking one clip to a renamed or moved copy of its file: the copy must have the clip's
// size and sampled content before the plan is made, and again when it is applied.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "reelwright/base/clock.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/library/maintenance.hpp"
#include "reelwright/storage/media.hpp"

namespace reelwright {

namespace fs = std::filesystem;

namespace {

// The extension is lower-cased before the comparison, so the letter case of a name does not
// matter. The check looks at the name alone and does not open the file.
bool video_file(const std::string& path) {
  std::string extension(media::split_extension(fs::path(path).filename().string()).second);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(std::begin(media::VIDEO_EXTENSIONS), std::end(media::VIDEO_EXTENSIONS),
                     [&](std::string_view known) { return known == extension; });
}

}  // namespace

// Builds a plan without changing the catalogue. The checks on the typed path and the clip's row
// come first, then the files are hashed, and the plan is kept for apply_file_link, which
// recognises it by its token.
Json MaintenanceFeatures::review_file_link(const std::string& clip_id, const Json& path_value) {
  constexpr const char* ABSOLUTE = "Choose an absolute replacement file path";
  if (!path_value.is_string()) throw InvalidValue(ABSOLUTE);
  const std::string& typed = path_value.get_ref<const std::string&>();
  if (typed.empty() || typed[0] != '/' || typed.find('\0') != std::string::npos) throw InvalidValue(ABSOLUTE);
  // Normalising is purely lexical, so "/a/b/../c.mov" becomes "/a/c.mov" without asking the disk.
  // The comparisons below then see one spelling of the path.
  const std::string path = fs::path(typed).lexically_normal().string();

  std::lock_guard guard(lock);
  idle_for_organisation();
  auto db = connect();
  auto row = db.one("SELECT path, size, source_key, sample_hash FROM clips WHERE id=? AND archived=0", clip_id);
  if (!row) throw NotFound(CLIP_NOT_FOUND);
  const std::string old = (*row)["path"].text();
  const std::string stored_key = (*row)["source_key"].text();
  const std::string stored_hash = (*row)["sample_hash"].text();
  const auto size = static_cast<std::uintmax_t>((*row)["size"].integer());

  if (!video_file(path)) throw InvalidValue("Choose a supported video file");
  if (media::normcase(path) == media::normcase(old)) throw InvalidValue("Choose a different file location");
  // Archived clips count here too, because the query does not filter on archived.
  if (!db.scalar("SELECT 1 FROM clips WHERE path=? AND id<>?", path, clip_id).is_null())
    throw InvalidValue("This replacement is already catalogued");

  struct Proof {
    std::string baseline;
    ContentHash replacement;
  };
  Proof proof = maintenance::watched<Proof>(
      [old, stored_key, stored_hash, path](const std::function<bool()>& cancelled) {
        // The recorded hash is the baseline unless the original turns out to be present. In that
        // case its key must still match the catalogue, and a fresh hash of it replaces the
        // recorded one.
        Proof out{stored_hash, {}};
        if (auto key = maintenance::present_key(old)) {
          if (*key != stored_key) throw RuntimeFailure("Original changed; rescan it first");
          out.baseline = content_hash(old, false, cancelled).sha256;
        }
        if (out.baseline.empty())
          throw RuntimeFailure(
              "No recorded content fingerprint is available. Reconnect the original and record "
              "fingerprints before matching a renamed file.");
        out.replacement = content_hash(path, false, cancelled);
        return out;
      },
      maintenance::READ_STALL);
  if (proof.replacement.facts.size != size || proof.replacement.sha256 != proof.baseline)
    throw RuntimeFailure("Replacement size or content fingerprint does not match");

  Json plan = {{"token", validation::new_id()},
               {"id", clip_id},
               {"old", old},
               {"path", path},
               {"key", media::source_key(path, proof.replacement.facts)},
               {"hash", proof.replacement.sha256},
               {"source_key", stored_key},
               {"modified_ns", proof.replacement.facts.modified_ns}};
  // Saved before the message is added, which is meant for the caller alone. A later review
  // overwrites this plan, so an earlier token stops working.
  _file_link_plan = plan;
  plan["message"] =
      "Size and three sampled content regions match. Applying updates only the catalogue link; source "
      "files remain unchanged.";
  return plan;
}

// Repeats the review's checks, since both the file and the row may have changed in between. A
// failure leaves the plan in place, so the same token can be tried again.
Json MaintenanceFeatures::apply_file_link(const Json& token) {
  std::lock_guard guard(lock);
  idle_for_organisation();
  // The null test comes first, so no member is looked up when there is no plan.
  if (_file_link_plan.is_null() || !token.is_string() || token != _file_link_plan["token"])
    throw InvalidValue(maintenance::STALE_LINK_PLAN);
  const Json plan = _file_link_plan;
  const std::string path = plan["path"];
  const std::string id = plan["id"];

  constexpr const char* CHANGED = "Replacement changed since review";
  ContentHash now;
  try {
    now = maintenance::watched<ContentHash>(
        [path](const std::function<bool()>& cancelled) { return content_hash(path, false, cancelled); },
        maintenance::READ_STALL);
  } catch (const OsError& e) {
    // A timeout keeps its own error, since a stalled read says nothing about the content. Other
    // operating system errors are reported as a change.
    if (e.kind == OsError::Kind::TimedOut) throw;
    throw RuntimeFailure(CHANGED);
  }
  if (media::source_key(path, now.facts) != plan["key"] || now.sha256 != plan["hash"]) throw RuntimeFailure(CHANGED);

  maintenance::backup_catalogue(data, db_path);
  {
    auto db = connect();
    // Taking SQLite's write lock before reading keeps other writers out between these checks and
    // the update.
    db.begin_immediate();
    auto row = db.one("SELECT root, path, source_key FROM clips WHERE id=? AND archived=0", id);
    if (!row || (*row)["path"].text() != plan["old"] || (*row)["source_key"].text() != plan["source_key"])
      throw RuntimeFailure("Catalogue changed since review");
    if (!db.scalar("SELECT 1 FROM clips WHERE path=? AND id<>?", path, id).is_null())
      throw RuntimeFailure("Replacement is already catalogued");
    const std::string root = (*row)["root"].text();
    std::string relative_path = path;
    // A file under the clip's root gets a path relative to it: "/v/a/b.mov" under "/v" becomes
    // "a/b.mov". Outside the root the full path is used.
    if (storage::contains_path(root, path)) relative_path = fs::path(path).lexically_relative(root).generic_string();
    db.run(
        "UPDATE clips SET path=?, relative_path=?, filename=?, source_key=?, sample_hash=?, modified_ns=?, "
        "updated=? WHERE id=?",
        path, relative_path, fs::path(path).filename().string(), plan["key"].get<std::string>(),
        plan["hash"].get<std::string>(), plan["modified_ns"].get<std::int64_t>(), now_seconds(), id);
    register_storage_file(db, id, path, root);
  }
  _file_link_plan = nullptr;
  drop_folder_summaries();
  return Json{{"id", id}};
}

}  // namespace reelwright
