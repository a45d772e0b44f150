// The setup task of the server: installs the video tools and the model runtime (Ollama when
// it can be had, else the built-in lite models), starts the model server and pulls its two
// models, keeping a whole setup record that request threads read; and the cached AI
// readiness record.
#include <chrono>
#include <cstdio>
#include <future>
#include <map>

#include "app/server.hpp"
#include "reelwright/base/clock.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/scan/local_ai.hpp"
#include "reelwright/scan/prepare_models.hpp"
#include "reelwright/scan/setup_runtime.hpp"

namespace reelwright::app {

namespace {



// Decimal gigabytes with two places: 1530000000 bytes give "1.53".
std::string gigabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", bytes / 1e9);
  return text;
}

// A missing or non-numeric field counts as 0, so progress events may leave out their sizes.
double number(const Json& event, const char* key) {
  return event.contains(key) && event[key].is_number() ? event[key].get<double>() : 0.0;
}

// Whether the readiness record was read in the last 10 s.
bool fresh(const Json& health, double checked, double now) {
  // A time of 0 marks the record as outdated whatever its age. The limit is inclusive: a record
  // read at 100 is still fresh at 110 but not at 110.5.
  return !health.is_null() && checked != 0 && now - checked <= 10;
}

}  // namespace

// Lends the kept record to the callback without a copy while it is fresh. The callback then runs
// under health_lock, so it must not call ai_health or take that lock. Otherwise it gets a new
// record with no lock held.
void Server::read_ai_health(const std::function<void(const Json&)>& read) {
  {
    std::lock_guard guard(health_lock);
    if (fresh(health_value, health_checked, monotonic_seconds())) return read(health_value);
  }
  read(ai_health());
}

// The lock is released while the tools and the runtime are looked at, so a slow look does not
// block readers of a fresh record. Callers that arrive together may each do the work, and the last
// to finish is kept.
Json Server::ai_health() {
  const double now = monotonic_seconds();
  {
    std::lock_guard guard(health_lock);
    if (fresh(health_value, health_checked, now)) return health_value;
  }
  local_ai::expect_runtime(setup_runtime::planned_runtime());
  Json record = local_ai::health();
  const auto bin = workspace / "runtime" / "ffmpeg" / "bin";
  bool tools = std::filesystem::is_regular_file(bin / setup_runtime::executable("ffmpeg")) &&
               std::filesystem::is_regular_file(bin / setup_runtime::executable("ffprobe"));
  record["video_tools"] = tools;
  // The runtime alone is not enough: with ffmpeg present but ffprobe absent, ready becomes false.
  record["ready"] = record["ready"].get<bool>() && tools;
  std::lock_guard guard(health_lock);
  health_value = record;
  // This is the time before the look began, so its duration counts towards the age: begun at 50
  // and done at 53, the record is fresh until 60.
  health_checked = now;
  return record;
}

// Returns once the thread is started; progress and failures after that are told through
// setup_state. The test and the setting of setup_running share one hold of state_lock, so two
// requests cannot both start a setup.
void Server::prepare(bool download) {
  std::lock_guard guard(state_lock);
  if (setup_running.load()) throw RuntimeFailure("Local AI preparation is already running.");
  if (setup_thread.joinable()) setup_thread.join();  // a finished task
  setup_running = true;
  setup_state = Json{{"state", "running"}, {"phase", "checking"}, {"message", "Checking the local tools…"},
                     {"started", now_seconds()}, {"completed", 0}, {"total", 0}};

  setup_thread = std::thread([this, download] {
    // Changes some fields of the record; readers always see a whole record.
    auto update = [this](const Json& fields) {
      // Callers must not hold state_lock. The new record is built aside and moved in, so a throw
      // while copying leaves the old one whole.
      std::lock_guard g(state_lock);
      Json next = setup_state;
      for (auto it = fields.begin(); it != fields.end(); ++it) next[it.key()] = it.value();
      setup_state = std::move(next);
    };
    try {
      const auto place = setup_runtime::Place::current();
      // Setup takes Ollama whenever it can be had; a start runs what is installed.
      auto runtime = download ? (setup_runtime::ollama_available(place) ? local_ai::Runtime::Ollama
                                                                         : local_ai::Runtime::Lite)
                              : setup_runtime::installed_runtime(place).value_or(local_ai::Runtime::Ollama);
      if (download) {
        update({{"phase", "tools"}, {"message", "Downloading video and AI tools…"}});
        // Declared before the two futures, so both locals outlive the tasks that use them through
        // on_progress.
        std::mutex progress_lock;
        std::map<std::string, Json> events;  // by file name; guarded by progress_lock
        auto on_progress = [&](const Json& event) {
          std::lock_guard g(progress_lock);
          // The newest event of a file replaces its earlier one, so each file counts once in the
          // sums. With one file at 30 of 100 and another at 50 of 200, the record shows 80 of 300.
          events[event.value("name", "")] = event;
          double completed = 0, total = 0;
          for (const auto& [name, e] : events) {
            completed += number(e, "completed");
            total += number(e, "total");
          }
          update({{"completed", completed}, {"total", total},
                  {"message", event.value("status", "") + " " + event.value("name", "") + "…"}});
        };
        auto tools = std::async(std::launch::async, [&] { setup_runtime::ffmpeg(on_progress); });
        auto server = std::async(std::launch::async, [&] {
          if (runtime == local_ai::Runtime::Ollama) setup_runtime::ollama(on_progress, place);
          else setup_runtime::lite(place);
        });
        // Both tasks are waited for even when one fails, and only then does the setup stop. If
        // both fail, the error of the video tools is the one reported.
        std::exception_ptr first;
        for (auto* task : {&tools, &server}) {
          try {
            task->get();
          } catch (...) {
            if (!first) first = std::current_exception();
          }
        }
        if (first) std::rethrow_exception(first);
      }

      local_ai::expect_runtime(runtime);
      update({{"phase", "models"}, {"message", "Starting the local AI…"}, {"completed", 0}, {"total", 0}});
      // A server of the other runtime that an earlier setup started makes way.
      std::unique_ptr<platform::ChildProcess> replaced;
      {
        std::lock_guard g(state_lock);
        // Moved out under the lock but terminated after it is released, so readers of the state do
        // not wait for the process to end.
        if (model_process && model_runtime != runtime) replaced = std::move(model_process);
      }
      if (replaced) replaced->terminate();
      auto started = prepare_models::ensure_server();
      {
        std::lock_guard g(state_lock);
        // An empty result leaves the held process and its runtime as they were.
        if (started) {
          model_process = std::move(started);
          model_runtime = runtime;
        }
      }

      if (download) {
        update({{"message", "Downloading the local AI models…"}});
        const local_ai::Models pair = local_ai::models_of(runtime);
        for (const char* model : {pair.vision, pair.embed}) {
          prepare_models::pull(model, [&](const std::string& name, const Json& event) {
            // Sizes are those of the current event, not summed over the two models, so the figures
            // can start again with the second. Without a total the message has no sizes; with
            // 500000000 of 2000000000 it ends in "0.50 / 2.00 GB".
            double completed = number(event, "completed"), total = number(event, "total");
            std::string status = event.contains("status") && event["status"].is_string() ? event["status"].get<std::string>()
                                                                                          : "Downloading";
            std::string message = name + ": " + status;
            if (total != 0) message += " · " + gigabytes(completed) + " / " + gigabytes(total) + " GB";
            update({{"phase", "models"}, {"completed", completed}, {"total", total}, {"message", message}});
          });
        }
      }

      {
        // Makes ai_health look again; a record read up to 10 s ago could describe the state before
        // the installation. The lock must be released first because ai_health takes it.
        std::lock_guard g(health_lock);
        health_checked = 0;
      }
      // Asked before state_lock is taken, so readers of the setup record are not held up by the
      // look.
      bool ready = ai_health()["ready"].get<bool>();
      std::lock_guard g(state_lock);
      setup_state = ready ? Json{{"state", "complete"}, {"phase", "complete"}, {"message", "Everything is ready."},
                                 {"completed", 1}, {"total", 1}}
                          : Json{{"state", "failed"}, {"phase", "failed"},
                                 {"message", "Setup could not verify every required component."},
                                 {"completed", 0}, {"total", 1}};
    } catch (const std::exception& e) {
      std::lock_guard g(state_lock);
      setup_state = Json{{"state", "failed"}, {"phase", "failed"}, {"message", e.what()}, {"completed", 0}, {"total", 0}};
    }
    // Cleared last, after the final hold of state_lock has ended. prepare relies on this: it joins
    // the finished thread while holding that lock, which would deadlock if the thread still needed
    // it.
    setup_running = false;
  });
}

void register_setup_routes(Server& server) {
  // Answers as soon as the setup has started. While one is running, prepare throws and no answer
  // is built here.
  server.router.post("/api/setup", [&server](Request&) {
    server.prepare(true);
    return Response::ok();
  });
}

}  // namespace reelwright::app
