// Work the server owns because features share the same tools: the one archive task
// (backups, restores, review exports, synopses, moment indexing), the one playback preview
// render, and the guards between them and scans. Lock order: archive_lock, then
// preview_lock, then state_lock; nothing takes them the other way round.
#include <algorithm>
#include <iostream>

#include "app/server.hpp"
#include "reelwright/base/clock.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/validation.hpp"

namespace reelwright::app {

namespace fs = std::filesystem;

namespace {

// archive_task tests a name against this list before it looks in archive_actions, so an unknown
// name and a known one without a handler are refused with different messages.
constexpr std::string_view ARCHIVE_ACTIONS[] = {"backup", "restore", "review", "synopsis", "moments"};

}  // namespace

// Takes state_lock itself, and that lock is not recursive: a caller may hold archive_lock or
// preview_lock, but not state_lock.
bool Server::archive_running(std::initializer_list<std::string_view> actions) const {
  std::lock_guard guard(state_lock);
  if (validation::member(archive_state, "state") != "running") return false;
  const Json& action = validation::member(archive_state, "action");
  for (auto a : actions)
    if (action == a) return true;
  return false;
}

// Hands archive_lock to the caller still locked. archive_task needs the same lock, so no synopsis
// or moments task can begin between this check and the scan, as long as the caller keeps the guard
// until the scan has started. A throw releases it.
std::unique_lock<std::mutex> Server::scan_guard(const char* message) {
  std::unique_lock guard(archive_lock);
  if (archive_running({"synopsis", "moments"})) throw InvalidValue(message);
  return guard;
}

void Server::archive_task(const Json& body) {
  const Json& given = validation::member(body, "action");
  // A null action means backup. A value that is not a string becomes empty text, which is not in
  // the list and is refused below.
  std::string action = given.is_null() ? "backup" : given.is_string() ? given.get<std::string>() : "";
  if (std::find(std::begin(ARCHIVE_ACTIONS), std::end(ARCHIVE_ACTIONS), action) == std::end(ARCHIVE_ACTIONS))
    throw InvalidValue("Invalid library backup action");
  auto entry = archive_actions.find(action);
  if (entry == archive_actions.end())
    throw InvalidValue("This archive task is not available in this version of ReelWright.");
  ArchiveAction run = entry->second;
  // The action's own check runs before the locks are taken, so it can refuse the body by throwing
  // without holding up other requests.
  if (auto check = archive_checks.find(action); check != archive_checks.end()) check->second(body);

  std::lock_guard archive_guard(archive_lock);
  std::lock_guard preview_guard(preview_lock);
  {
    // Only archive_task (under archive_lock, held here) sets archive_alive; the task thread
    // clears it, so a task seen finished stays finished.
    std::lock_guard state_guard(state_lock);
    if (archive_alive) throw InvalidValue("A library backup or restore is already running");
  }
  // request_preview makes the opposite test under preview_lock, which is held here until the
  // record says running, so a review or synopsis and a preview cannot slip past each other.
  if ((action == "review" || action == "synopsis") && !active_previews.empty())
    throw InvalidValue("Wait for the current clip preview to finish, then try again");
  // The counterpart of scan_guard: both tests are made under archive_lock.
  if ((action == "synopsis" || action == "moments") && catalogue.scan_worker_alive())
    throw InvalidValue("Pause the scan and wait for active work to finish first.");
  // Cleared only once the refusals above are past, so a rejected request leaves it as it was.
  moment_stop.clear();
  std::lock_guard state_guard(state_lock);
  Json record = Json::object();
  record["state"] = "running";
  record["action"] = action;
  record["message"] = "Starting " + action + "…";
  record["started"] = now_seconds();
  record["clip_id"] = validation::member(body, "id");
  // The previous task has finished (archive_alive is false); its thread only needs joining.
  if (archive_thread.joinable()) archive_thread.join();
  // The join above cannot deadlock although state_lock is held: the thread clears archive_alive in
  // its last hold of that lock, and it was seen false.
  archive_state = std::move(record);
  archive_alive = true;
  // The handler and the body are captured by copy because the thread outlives this call and its
  // arguments.
  archive_thread = std::thread([this, run, body] {
    auto progress = [this](const std::string& message) {
      std::lock_guard guard(state_lock);
      archive_state["message"] = message;
    };
    Json result;
    std::string failure;
    try {
      result = run(body, progress);
    } catch (const std::exception& e) {
      failure = e.what();
      // Empty text stands for success below, so an exception without a message needs some text to
      // count as a failure.
      if (failure.empty()) failure = "The task failed.";
    }
    // The outcome and archive_alive change in one hold, so nobody sees a finished record with the
    // task still marked alive.
    std::lock_guard guard(state_lock);
    if (failure.empty()) {
      archive_state["state"] = "complete";
      archive_state["message"] = validation::member(result, "message");
      const Json& path = validation::member(result, "path");
      if (!path.is_null()) archive_state["path"] = path;
    } else {
      archive_state["state"] = "failed";
      archive_state["message"] = failure;
    }
    archive_alive = false;
  });
}

Response Server::request_preview(const std::string& clip_id) {
  std::lock_guard guard(preview_lock);
  // Backup, restore and moments tasks do not stop a preview; only these two do.
  if (archive_running({"review", "synopsis"}))
    throw InvalidValue("A review export or synopsis is using the preview tools; try again when it finishes");
  Json clip = catalogue.clip(clip_id);
  fs::path file = catalogue.preview_path(clip);
  std::error_code ec;
  if (fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec) {
    // A finished preview gets a new modification time at each request. Failing to set it does not
    // matter: the answer is ready either way.
    fs::last_write_time(file, fs::file_time_type::clock::now(), ec);
    return Response::json(Json{{"ok", true}, {"ready", true}});
  }
  // Asking again for the clip being rendered succeeds without a second render, while another clip
  // gets the 409 below.
  if (active_previews.count(clip_id)) return Response::ok();
  if (!active_previews.empty())
    return Response::json(
        Json{{"error", "Another preview is being prepared. Try again shortly."}, {"code", "preview_busy"}}, 409);
  active_previews.insert(clip_id);
  preview_errors.erase(clip_id);
  try {
    std::thread([this, clip_id] {
      std::string failure;
      try {
        render_preview(clip_id);
      } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty()) failure = "The preview could not be made.";
      }
      // The error is stored and the clip removed in one hold, so preview_status never finds a
      // failed render neither working nor in error.
      std::lock_guard done(preview_lock);
      if (!failure.empty()) preview_errors[clip_id] = failure;
      active_previews.erase(clip_id);
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread nobody else would remove the clip, and its entry would block later previews
    // of other clips.
    active_previews.erase(clip_id);
    throw;
  }
  return Response::ok();
}

Json Server::preview_status(const std::string& clip_id) {
  Json clip = catalogue.clip(clip_id);
  std::error_code ec;
  bool ready = fs::is_regular_file(catalogue.preview_path(clip), ec);
  Json status = Json::object();
  std::lock_guard guard(preview_lock);
  status["ready"] = ready;
  status["working"] = active_previews.count(clip_id) > 0;
  auto it = preview_errors.find(clip_id);
  status["error"] = it == preview_errors.end() ? "" : it->second;
  return status;
}

Json Server::moment_preview_guarded(const std::string& clip_id, const std::function<Json()>& work) {
  {
    // Test and insertion share one hold, so two requests cannot both find the set empty. The lock
    // is then dropped, and during the work other requests are refused at once instead of waiting.
    std::lock_guard guard(preview_lock);
    if (!active_previews.empty()) throw InvalidValue("Another preview is loading. Try again shortly.");
    active_previews.insert(clip_id);
  }
  // Removes the clip on return and on a throw alike.
  struct Release {
    Server& server;
    const std::string& id;
    ~Release() {
      std::lock_guard guard(server.preview_lock);
      server.active_previews.erase(id);
    }
  } release{*this, clip_id};
  return work();
}

Json Server::lut_change_guarded(const std::string& clip_id, const std::function<Json()>& work) {
  // Held through the work, so no preview can start while the LUT changes. The work must therefore
  // not take preview_lock itself.
  std::lock_guard guard(preview_lock);
  if (active_previews.count(clip_id))
    throw InvalidValue("Wait for this preview to finish before changing its LUT");
  return work();
}

Json Server::lut_sample_guarded(const std::function<Json()>& work) {
  // Does not wait for a slot. Release is built only after one was obtained, so a refused request
  // gives none back.
  if (!lut_sample_slots.try_acquire()) throw InvalidValue("Another comparison is loading. Try again shortly.");
  struct Release {
    std::counting_semaphore<2>& slots;
    ~Release() { slots.release(); }
  } release{lut_sample_slots};
  return work();
}

}  // namespace reelwright::app
