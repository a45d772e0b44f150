/*
 * Runs library checks on one background thread: sampled hashing, duplicate search, metadata
 * re-reading, availability, and planning the move of a root folder. start_maintenance validates
 * the request and starts the worker. _maintain reads the clips in scope once, walks them and
 * publishes progress into a record that callers get as a copy. File access that may hang runs
 * through maintenance::watched with a time limit. A relink check leaves clip paths alone and ends
 * in a plan with a token, which apply_relink verifies again before writing. `lock` guards the
 * worker handle and the plan, `_maintenance_lock` the record; where both are held, `lock` is taken
 * first.
 */
#include "reelwright/library/maintenance.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "reelwright/base/clock.hpp"
#include "reelwright/base/validation.hpp"
#include "reelwright/storage/media.hpp"

namespace reelwright {

namespace fs = std::filesystem;

namespace maintenance {

// The nanosecond count keeps two backups made within the same second from getting the same name.
// apply_relink calls this before its first write, so an exception here leaves the catalogue as it
// was.
fs::path backup_catalogue(const fs::path& data, const fs::path& db_path) {
  fs::path folder = data / "backups";
  fs::create_directories(folder);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path target = folder / ("catalogue-" + local_stamp() + "-" + std::to_string(ns) + ".sqlite3");
  auto db = db::Connection::open_plain(db_path);
  db::backup_to(db, target);
  return target;
}

// The key the file has now, in the same form as the catalogue's source_key. A failed stat of
// whatever cause gives nothing, so a file that cannot be reached looks the same as one that is
// gone.
std::optional<std::string> present_key(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The time is joined into whole nanoseconds: 5 s and 20 ns become 5000000020.
  return media::source_key(path, {static_cast<std::uintmax_t>(st.st_size),
                                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
}

}  // namespace maintenance

namespace {

// _maintain picks its work by comparing these strings. A kind added here without a branch there
// would count its clips as done and do nothing with them.
const std::set<std::string, std::less<>> KINDS = {"identity", "duplicates", "relink", "metadata", "health"};

// One clip in the scope of a check, read once.
struct Item {
  // These are values from the start of the run; later updates to the rows do not reach them.
  // `place` groups clips that stop answering together.
  std::string id, path, root, relative_path, source_key, sample_hash, place;  // place: source or root
  std::int64_t size = 0, modified_ns = 0;
  // Set only when the clip's storage source has a recorded identity.
  std::optional<source_checks::ExpectedVolume> expected;
};

// The sampled hash of a file whose key must still be `key`, else `changed`.
std::string checked_hash(const std::string& path, const std::string& key, const char* changed,
                         const std::function<bool()>& cancelled, bool full = false) {
  // The key is built from the facts returned with the hash, so a hash is not handed back for a
  // file whose size or time no longer matches the catalogue.
  ContentHash hash = content_hash(path, full, cancelled);
  if (media::source_key(path, hash.facts) != key) throw RuntimeFailure(changed);
  return hash.sha256;
}

// Root folder answers of one health check, shared with its check threads.
struct RootMemo {
  // Held only around the map, not while a folder is being asked. Two threads may therefore both
  // ask about one root, and the later answer stays.
  std::mutex mutex;
  std::map<std::string, Json> answers;  // guarded by mutex
};

}  // namespace

// Throws unless neither a scan nor a check is in progress; a paused scan or one in review counts
// as busy even without a live worker. The answer holds only while the caller keeps `lock`, which
// must be recursive because callers already hold it here.
void MaintenanceFeatures::require_maintenance_idle() {
  std::lock_guard guard(lock);
  std::string state = job.value("state", "");
  if (scan_worker_alive() || state == "paused" || state == "review") throw RuntimeFailure(maintenance::SCAN_BUSY);
  if (maintenance_worker_alive()) throw RuntimeFailure(maintenance::CHECK_RUNNING);
}

Json MaintenanceFeatures::maintenance_record() {
  std::lock_guard guard(_maintenance_lock);
  return _maintenance;
}

// Merges by top-level key: a given value replaces the old one whole, so lists such as `errors`
// must be passed complete.
void MaintenanceFeatures::record_update(const Json& values) {
  std::lock_guard guard(_maintenance_lock);
  for (const auto& [key, value] : values.items()) _maintenance[key] = value;
}

// Returns at once. The worker notices the flag between clips or inside a watched call and then
// ends as "cancelled".
void MaintenanceFeatures::stop_maintenance() { maintenance_stop.set(); }

// The handle is moved out under `lock` but joined without it, because the worker needs `lock` for
// its last step and would otherwise wait for ever. For the same reason the caller must not hold
// `lock`.
void MaintenanceFeatures::join_maintenance() {
  std::thread running;
  {
    std::lock_guard guard(lock);
    running = std::move(maintenance_worker);
  }
  if (running.joinable()) running.join();
  // A worker that ended on its own let go of its handle under the lock; wait until it has.
  std::lock_guard guard(lock);
}

// The request is fully validated before any state changes, so a refused start keeps the last
// record and plan. The two folder values are looked at only for "relink".
void MaintenanceFeatures::start_maintenance(const Json& kind_value, const Json& old_value, const Json& new_value) {
  if (!kind_value.is_string() || !KINDS.count(kind_value.get<std::string>()))
    throw InvalidValue("Unknown library check");
  const std::string kind = kind_value.get<std::string>();
  std::lock_guard guard(lock);
  require_maintenance_idle();
  std::string old_root, new_root;
  if (kind == "relink") {
    constexpr const char* ROOTS = "Choose the old catalogue root and an absolute replacement folder";
    if (!old_value.is_string() || !new_value.is_string()) throw InvalidValue(ROOTS);
    old_root = old_value.get<std::string>();
    new_root = new_value.get<std::string>();
    // An embedded NUL would cut the path short in system calls, so it is refused along with
    // relative paths.
    if (new_root.empty() || new_root[0] != '/' || new_root.find('\0') != std::string::npos) throw InvalidValue(ROOTS);
    // "/mnt/b/" becomes "/mnt/b", while "/" alone stays.
    if (new_root.size() > 1 && new_root.back() == '/') new_root.pop_back();
    // Archived clips count here but are left out of the run, so a root holding nothing else passes
    // and gives an empty plan, which apply_relink refuses.
    if (connect().scalar("SELECT 1 FROM clips WHERE root=? LIMIT 1", old_root).is_null())
      throw InvalidValue("Choose an existing catalogue root");
    if (storage::path_key(old_root) == storage::path_key(new_root))
      throw InvalidValue("Choose a different replacement folder");
  }
  if (maintenance_worker.joinable()) maintenance_worker.join();  // one that let go of its handle
  // A stop left over from an earlier run would cancel the new one at its first clip.
  maintenance_stop.clear();
  // A new check of any kind drops the plan, so a relink must be applied before another check is
  // started.
  _relink_plan = nullptr;
  {
    std::lock_guard record(_maintenance_lock);
    _maintenance = Json{{"state", "running"}, {"kind", kind},       {"done", 0},
                        {"total", 0},         {"errors", Json::array()}, {"groups", Json::array()},
                        {"started", now_seconds()}};
    if (kind == "health") _maintenance["source_counts"] = Json::object();
  }
  _maintenance_running = true;
  // `lock` is still held, so even a very quick worker cannot reach its final step before its
  // handle is stored here; that step compares the handle with its own thread id.
  maintenance_worker = std::thread([this, kind, old_root, new_root] {
    // Linux allows 15 characters for a thread name and refuses longer ones; this one has 14.
    pthread_setname_np(pthread_self(), "rw-library-chk");
    _maintain(kind, old_root, new_root);
  });
}

// The worker's body. Errors of single clips are listed and the run goes on; Interrupted ends it as
// "cancelled", other exceptions that leave the loops as "failed". Hashes and metadata already
// written stay in either case.
void MaintenanceFeatures::_maintain(const std::string& kind, const std::string& old_root, const std::string& new_root) {
  Json final_values;
  std::int64_t error_count = 0;
  Json errors = Json::array();
  // The list stops growing at ERROR_LIMIT but the count goes on, so `error_count` can exceed the
  // length of `errors`.
  auto add_error = [&](const std::string& path, const std::string& text) {
    ++error_count;
    if (errors.size() >= maintenance::ERROR_LIMIT) return record_update({{"error_count", error_count}});
    errors.push_back(Json{{"path", path}, {"error", text}});
    record_update({{"errors", errors}, {"error_count", error_count}});
  };
  try {
    std::vector<Item> items;
    {
      // The inner block closes the connection before the slow file work starts. The left joins
      // keep clips without a known source; their source columns then read as empty text, which the
      // tests below rely on.
      auto db = connect();
      std::string sql =
          "SELECT c.id, c.path, c.root, c.relative_path, c.size, c.modified_ns, c.source_key, c.sample_hash, "
          "f.source_id, s.identity, s.tiebreak FROM clips c LEFT JOIN storage_files f ON f.clip_id=c.id "
          "LEFT JOIN storage_sources s ON s.id=f.source_id WHERE c.archived=0";
      if (kind == "relink") sql += " AND c.root=?";
      sql += " ORDER BY c.rowid";
      auto statement = db.prepare(sql);
      if (kind == "relink") statement.bind(1, old_root);
      while (statement.step()) {
        // The order follows the fields of Item, not the query: the three texts in columns 6 to 8
        // come before the two numbers in columns 4 and 5.
        Item item{statement.text(0), statement.text(1), statement.text(2), statement.text(3),
                  statement.text(6), statement.text(7), statement.text(8), statement.integer(4),
                  statement.integer(5), std::nullopt};
        if (item.place.empty()) item.place = "root:" + item.root;
        std::string identity = statement.text(9);
        if (!identity.empty()) item.expected = source_checks::ExpectedVolume{identity, statement.text(10)};
        items.push_back(std::move(item));
      }
    }
    record_update({{"total", items.size()}});

    // Files of different size cannot be equal, so only shared sizes are worth reading: with sizes
    // 10, 10 and 25 the last file is not opened.
    std::map<std::int64_t, int> size_counts;
    if (kind == "duplicates")
      for (const auto& item : items) ++size_counts[item.size];

    // A source that stopped answering is not asked again in this run: its remaining clips are
    // counted as unavailable without another thread waiting on it.
    std::set<std::string> unanswering;
    // Shared ownership keeps the answers alive for as long as a check thread still holds them,
    // even after this run has given up waiting for it.
    auto memo = std::make_shared<RootMemo>();
    // Keyed by size and sampled hash; the values are positions in `items`, which must not be
    // reordered from here on.
    std::map<std::pair<std::int64_t, std::string>, std::vector<std::size_t>> candidates;
    Json source_counts = Json::object();
    Json plan_items = Json::array();
    std::string resolved_new_root;
    if (kind == "relink") {
      // Resolved once, because each replacement path is compared in resolved form below. A timeout
      // here is outside the handling of single clips and fails the whole run.
      resolved_new_root = maintenance::watched<std::string>(
          [new_root](const std::function<bool()>&) {
            std::error_code ec;
            fs::path resolved = fs::weakly_canonical(new_root, ec);
            return ec ? new_root : resolved.string();
          },
          source_checks::CHECK_TIMEOUT, &maintenance_stop);
    }

    std::size_t done = 0;
    // Availability is asked in runs of clips of one source, each run on one thread, so a
    // large catalogue costs few threads; the limit still holds per clip (each clip counts as
    // progress), and a source that stops answering is counted unavailable for the rest.
    constexpr std::size_t HEALTH_RUN = 256;
    const Json unavailable = {{"status", "offline"}, {"message", "The drive or share is unavailable"}};
    for (std::size_t index = 0; kind == "health" && index < items.size();) {
      if (maintenance_stop.is_set()) throw Interrupted("Stopped");
      const std::string place = items[index].place;
      // A run ends where the place changes or at the limit: 300 neighbouring clips of one source
      // make runs of 256 and 44, while sources in the order A, B, A make three runs.
      std::size_t end = index;
      while (end < items.size() && end - index < HEALTH_RUN && items[end].place == place) ++end;
      std::vector<Json> statuses;
      if (!unanswering.count(place)) {
        std::vector<source_checks::ClipFacts> run;
        for (std::size_t i = index; i < end; ++i)
          run.push_back({items[i].path, items[i].root, items[i].source_key, items[i].expected});
        try {
          statuses = maintenance::watched<std::vector<Json>>(
              [run, memo](const std::function<bool()>& cancelled) {
                std::vector<Json> out;
                auto root_status = [&](const std::string& root) {
                  {
                    std::lock_guard guard(memo->mutex);
                    auto found = memo->answers.find(root);
                    if (found != memo->answers.end()) return found->second;
                  }
                  // The first clip's volume can stand for the whole run, since clips of one place
                  // share a source or have none.
                  Json answer = source_checks::folder_status(root, run.front().expected);
                  std::lock_guard guard(memo->mutex);
                  memo->answers[root] = answer;
                  return answer;
                };
                for (const auto& facts : run) {
                  if (cancelled()) throw Interrupted("Stopped");
                  out.push_back(source_checks::source_status(facts, root_status));
                }
                return out;
              },
              source_checks::CHECK_TIMEOUT, &maintenance_stop);
        } catch (const OsError& e) {
          // Only a timeout marks the source as silent; another system error ends the check as
          // failed.
          if (e.kind != OsError::Kind::TimedOut) throw;
          unanswering.insert(place);
        }
      }
      // Fills in for a skipped or timed-out run. A timeout yields no partial list, so all clips of
      // that run count as offline, including ones already looked at.
      statuses.resize(end - index, unavailable);
      for (std::size_t i = index; i < end; ++i) {
        const Json& status = statuses[i - index];
        std::string code = status.value("status", "error");
        source_counts[code] = source_counts.value(code, 0) + 1;
        if (code != "available") add_error(items[i].path, code + ": " + status.value("message", ""));
      }
      done += end - index;
      record_update({{"source_counts", source_counts}, {"done", done}});
      index = end;
    }
    for (std::size_t index = 0; kind != "health" && index < items.size(); ++index) {
      if (maintenance_stop.is_set()) throw Interrupted("Stopped");
      const Item& item = items[index];
      try {
        // Clips of a silent source are listed as too slow without touching the file, yet still
        // count towards `done`.
        if (unanswering.count(item.place)) {
          add_error(item.path, maintenance::TOO_SLOW);
        } else if (kind == "identity" || (kind == "duplicates" && size_counts[item.size] > 1)) {
          std::string hash = maintenance::watched<std::string>(
              [item](const std::function<bool()>& cancelled) {
                return checked_hash(item.path, item.source_key, "Source changed; rescan before checking identity",
                                    cancelled);
              },
              maintenance::READ_STALL, &maintenance_stop);
          // The source_key condition makes this a no-op if the clip was rescanned while its file
          // was being read.
          connect().run("UPDATE clips SET sample_hash=? WHERE id=? AND source_key=?", hash, item.id, item.source_key);
          candidates[{item.size, hash}].push_back(index);
        } else if (kind == "metadata") {
          std::string stored = connect().scalar("SELECT metadata FROM clips WHERE id=?", item.id).text();
          Json metadata = maintenance::watched<Json>(
              [item](const std::function<bool()>&) {
                // The fingerprint is compared before and after the probe, so metadata read while
                // the file was changing is not stored under the old key.
                if (media::fingerprint(item.path).first != item.source_key)
                  throw RuntimeFailure("Source changed; rescan first");
                Json fresh = media::probe(item.path, media::Seconds(12), true);
                if (media::fingerprint(item.path).first != item.source_key)
                  throw RuntimeFailure("Source changed during metadata read");
                return fresh;
              },
              std::chrono::seconds(15), &maintenance_stop);
          // A probe that finds no duration must not erase a known one: a stored duration of 8.5 is
          // carried over with its companion keys. Unreadable stored text is not an object and is
          // passed over.
          if (!metadata.contains("duration") || metadata["duration"].is_null()) {
            Json old = Json::parse(stored, nullptr, false);
            if (old.is_object())
              for (const char* key : {"duration", "container_duration", "sampling_version"})
                if (old.contains(key)) metadata[key] = old[key];
          }
          connect().run("UPDATE clips SET metadata=?, updated=? WHERE id=? AND source_key=?", dump_compact(metadata),
                        now_seconds(), item.id, item.source_key);
        } else if (kind == "relink") {
          // The clip keeps its place below the root: "a/b.mov" under "/new" becomes
          // "/new/a/b.mov".
          std::string path = (fs::path(new_root) / item.relative_path).lexically_normal().string();
          Json entry = maintenance::watched<Json>(
              [item, path, resolved_new_root](const std::function<bool()>& cancelled) {
                std::error_code ec;
                fs::path resolved = fs::weakly_canonical(path, ec);
                // Both sides are resolved, so a symlink or a relative path with ".." that leads
                // outside the chosen folder is refused, as is the folder itself.
                if (ec || !storage::contains_path(resolved_new_root, resolved.string()) ||
                    resolved.string() == resolved_new_root)
                  throw InvalidValue("Replacement escapes the selected folder");
                ContentHash fresh = content_hash(path, false, cancelled);
                if (static_cast<std::int64_t>(fresh.facts.size) != item.size) throw InvalidValue("Size differs");
                // The baseline is the stored sample hash, replaced by a fresh one if the original
                // is still there with an unchanged key. Without either there is no proof by
                // content.
                std::string baseline = item.sample_hash;
                if (auto key = maintenance::present_key(item.path)) {
                  if (*key != item.source_key)
                    throw RuntimeFailure("Original changed since catalogue analysis; rescan it first");
                  baseline = content_hash(item.path, false, cancelled).sha256;
                }
                if (!baseline.empty() && fresh.sha256 != baseline) throw InvalidValue("Content sample differs");
                // With no hash to compare, equal size and a modification time equal to the
                // nanosecond are required, and the entry is marked as not verified.
                if (baseline.empty() && fresh.facts.modified_ns != item.modified_ns)
                  throw InvalidValue("No content fingerprint and timestamp differs");
                return Json{{"key", media::source_key(path, fresh.facts)},
                            {"sample_hash", fresh.sha256},
                            {"modified_ns", fresh.facts.modified_ns},
                            {"verified", !baseline.empty()}};
              },
              maintenance::READ_STALL, &maintenance_stop);
          // Another clip, archived or not, may already own this path; the clip's own row is
          // exempt.
          if (!connect().scalar("SELECT 1 FROM clips WHERE path=? AND id<>?", path, item.id).is_null())
            throw InvalidValue("Replacement is already catalogued");
          entry["id"] = item.id;
          entry["old"] = item.path;
          entry["path"] = path;
          entry["relative_path"] = item.relative_path;
          // With `old`, this lets apply_relink see whether the row changed after the plan was
          // made. Clips that failed a test are not in the plan, so it may cover just part of the
          // root.
          entry["source_key"] = item.source_key;
          plan_items.push_back(std::move(entry));
        }
      } catch (const Interrupted&) {
        // A stop has to leave the loop, whereas the errors below concern a single clip.
        throw;
      } catch (const OsError& e) {
        if (e.kind == OsError::Kind::TimedOut) unanswering.insert(item.place);
        add_error(item.path, e.what());
      } catch (const InvalidValue& e) {
        add_error(item.path, e.what());
      } catch (const RuntimeFailure& e) {
        add_error(item.path, e.what());
      }
      record_update({{"done", ++done}});
    }

    if (kind == "duplicates") {
      record_update({{"phase", "Confirming matching files with full SHA-256"}});
      Json groups = Json::array();
      for (const auto& [key, members] : candidates) {
        if (members.size() < 2) continue;
        // Splits a group that agrees in size and sample by full hash: if A and B agree and C
        // differs, A and B are reported and C is dropped.
        std::map<std::string, std::vector<std::size_t>> by_full;
        for (std::size_t index : members) {
          if (maintenance_stop.is_set()) throw Interrupted("Stopped");
          const Item& item = items[index];
          try {
            std::string full = maintenance::watched<std::string>(
                [item](const std::function<bool()>& cancelled) {
                  return checked_hash(item.path, item.source_key, "Source changed during comparison", cancelled, true);
                },
                maintenance::READ_STALL, &maintenance_stop);
            by_full[full].push_back(index);
          } catch (const Interrupted&) {
            throw;
          } catch (const std::exception& e) {
            if (!dynamic_cast<const OsError*>(&e) && !dynamic_cast<const RuntimeFailure*>(&e)) throw;
            add_error(item.path, e.what());
          }
        }
        for (const auto& [full, same] : by_full) {
          if (same.size() < 2) continue;
          Json group = Json::array();
          for (std::size_t index : same) {
            const Item& item = items[index];
            std::string title;
            try {
              // The clip may have gone from the catalogue since the list was read; it is then
              // reported with an empty title.
              title = public_clip(clip(item.id)).value("title", "");
            } catch (const NotFound&) {
            }
            group.push_back(Json{{"id", item.id}, {"path", item.path}, {"size", item.size}, {"title", title}});
          }
          groups.push_back(std::move(group));
        }
      }
      record_update({{"groups", groups}});
    }
    if (kind == "relink") {
      // Each plan gets a new token, so apply_relink can refuse a request made for an earlier one.
      Json plan = {{"token", validation::new_id()}, {"old_root", old_root}, {"new_root", new_root}, {"items", plan_items}};
      {
        std::lock_guard guard(lock);
        _relink_plan = plan;
      }
      final_values["plan"] = plan;
    }
    final_values["state"] = "complete";
  } catch (const Interrupted&) {
    final_values["state"] = "cancelled";
  } catch (const std::exception& e) {
    // Replaces the values gathered so far, so a failed run does not publish a plan.
    final_values = Json{{"state", "failed"}, {"message", e.what()}};
  }
  // The record turns final in the same step as the worker stops counting as running, so an
  // answer that shows the end never meets "A library check is already running".
  std::lock_guard guard(lock);
  _maintenance_running = false;
  record_update(final_values);
  // If join_maintenance has already taken the handle, the ids differ and that caller joins the
  // thread; otherwise nobody will, so it is detached.
  if (maintenance_worker.get_id() == std::this_thread::get_id()) maintenance_worker.detach();
}

// Writes a reviewed plan and returns the number of clips moved. `lock` is held throughout, so no
// check can start between the verification and the update. The steps are ordered so that files are
// verified first, then the backup is made, then rows are changed.
std::int64_t MaintenanceFeatures::apply_relink(const Json& token, const Json& allow_value) {
  std::lock_guard guard(lock);
  require_maintenance_idle();
  if (_relink_plan.is_null() || !token.is_string() || token != _relink_plan["token"] || _relink_plan["items"].empty())
    throw InvalidValue(maintenance::STALE_RELINK_PLAN);
  auto allow = validation::boolean(allow_value);
  if (!allow) throw InvalidValue("Invalid confirmation");
  const Json plan = _relink_plan;
  // Entries matched by size and time alone need the caller's explicit consent; one of them is
  // enough to refuse the whole plan.
  if (!*allow)
    for (const auto& item : plan["items"])
      if (item["verified"] != true)
        throw RuntimeFailure(
            "Some old entries have no content fingerprint. Review and explicitly accept metadata-only matches.");

  constexpr const char* CHANGED = "A replacement changed since review. Build a fresh plan.";
  bool unchanged = false;
  try {
    // The files may have changed while the plan was being reviewed, so each is hashed again. A
    // single difference rejects the plan as a whole.
    unchanged = maintenance::watched<bool>(
        [items = plan["items"]](const std::function<bool()>& cancelled) {
          for (const auto& item : items) {
            std::string path = item["path"];
            ContentHash now = content_hash(path, false, cancelled);
            if (media::source_key(path, now.facts) != item["key"] || now.sha256 != item["sample_hash"]) return false;
          }
          return true;
        },
        maintenance::READ_STALL);
  } catch (const OsError& e) {
    // A timeout is passed on as it is. Other system errors, such as a file that has vanished,
    // leave `unchanged` false and are reported as a changed replacement.
    if (e.kind == OsError::Kind::TimedOut) throw;
  }
  if (!unchanged) throw RuntimeFailure(CHANGED);

  maintenance::backup_catalogue(data, db_path);
  const std::string old_root = plan["old_root"], new_root = plan["new_root"];
  {
    auto db = connect();
    // Takes the write lock up front, so no other connection can change a row between its check and
    // its update.
    db.begin_immediate();
    for (const auto& item : plan["items"]) {
      const std::string id = item["id"], path = item["path"];
      auto row = db.one("SELECT path, source_key FROM clips WHERE id=?", id);
      if (!row || (*row)["path"].text() != item["old"] || (*row)["source_key"].text() != item["source_key"])
        throw RuntimeFailure("The catalogue changed since review");
      // Also sees rows already moved in this loop, so two entries with the same target stop at the
      // second.
      if (!db.scalar("SELECT 1 FROM clips WHERE path=? AND id<>?", path, id).is_null())
        throw RuntimeFailure("A replacement is already catalogued");
      // The id and relative_path stay as they are, since the clip keeps its position below the new
      // root.
      db.run(
          "UPDATE clips SET path=?, root=?, filename=?, modified_ns=?, source_key=?, sample_hash=?, updated=? "
          "WHERE id=?",
          path, new_root, fs::path(path).filename().string(), item["modified_ns"].get<std::int64_t>(),
          item["key"].get<std::string>(), item["sample_hash"].get<std::string>(), now_seconds(), id);
      register_storage_file(db, id, path, new_root);
    }
    // Labels are copied, not moved: the old root keeps its own for clips that may remain there.
    db.run(
        "INSERT OR IGNORE INTO folder_labels(root, location, name, description, details) "
        "SELECT ?, location, name, description, details FROM folder_labels WHERE root=?",
        new_root, old_root);
    // Asked after the updates, so it is true when clips were left out of the plan, for instance
    // archived ones or failed matches.
    bool old_left = !db.scalar("SELECT 1 FROM clips WHERE root=? LIMIT 1", old_root).is_null();
    for (const auto& row : db.query("SELECT id, rules FROM lists WHERE rules IS NOT NULL AND rules<>''")) {
      Json rules = row["rules"].parse_json();
      if (!rules.is_object()) continue;
      std::set<std::string> roots;
      // A non-empty `roots` list takes precedence over the older single `root`.
      const Json& listed = validation::member(rules, "roots");
      if (listed.is_array() && !listed.empty()) {
        for (const auto& root : listed)
          if (root.is_string()) roots.insert(root.get<std::string>());
      } else if (validation::member(rules, "root").is_string() && rules["root"] != "") {
        roots.insert(rules["root"].get<std::string>());
      }
      if (!roots.count(old_root)) continue;
      // With rules for /a and /c and a move from /a to /b, the list ends as /b and /c, or as /a,
      // /b and /c while clips remain under /a. The set removes duplicates if /b was already named.
      roots.insert(new_root);
      if (!old_left) roots.erase(old_root);
      rules["root"] = "";
      rules["roots"] = Json(std::vector<std::string>(roots.begin(), roots.end()));
      db.run("UPDATE lists SET rules=? WHERE id=?", dump_compact(rules), row["id"].text());
    }
  }
  std::int64_t count = static_cast<std::int64_t>(plan["items"].size());
  // A plan can be applied once; the record is reset as well, so its token is no longer shown.
  _relink_plan = nullptr;
  {
    std::lock_guard record(_maintenance_lock);
    _maintenance = Json{{"state", "idle"}};
  }
  // Done after the update, since summaries built from the old paths no longer fit.
  drop_folder_summaries();
  return count;
}

}  // namespace reelwright
