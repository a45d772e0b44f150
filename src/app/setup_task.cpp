// The setup task of the server: installs the video tools and the model server, starts the
// model server and pulls the two models, keeping a whole setup record that request threads
// read; and the cached AI readiness record.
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



std::string gigabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", bytes / 1e9);
  return text;
}

double number(const Json& event, const char* key) {
  return event.contains(key) && event[key].is_number() ? event[key].get<double>() : 0.0;
}

}  // namespace

Json Server::ai_health() {
  const double now = monotonic_seconds();
  {
    std::lock_guard guard(health_lock);
    if (!health_value.is_null() && health_checked != 0 && now - health_checked <= 10) return health_value;
  }
  Json record = local_ai::health();
  const auto bin = workspace / "runtime" / "ffmpeg" / "bin";
  bool tools = std::filesystem::is_regular_file(bin / setup_runtime::executable("ffmpeg")) &&
               std::filesystem::is_regular_file(bin / setup_runtime::executable("ffprobe"));
  record["video_tools"] = tools;
  record["ready"] = record["ready"].get<bool>() && tools;
  std::lock_guard guard(health_lock);
  health_value = record;
  health_checked = now;
  return record;
}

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
      std::lock_guard g(state_lock);
      Json next = setup_state;
      for (auto it = fields.begin(); it != fields.end(); ++it) next[it.key()] = it.value();
      setup_state = std::move(next);
    };
    try {
      if (download) {
        update({{"phase", "tools"}, {"message", "Downloading video and AI tools…"}});
        std::mutex progress_lock;
        std::map<std::string, Json> events;  // by file name; guarded by progress_lock
        auto on_progress = [&](const Json& event) {
          std::lock_guard g(progress_lock);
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
        auto server = std::async(std::launch::async, [&] { setup_runtime::ollama(on_progress); });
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

      update({{"phase", "models"}, {"message", "Starting the local AI…"}, {"completed", 0}, {"total", 0}});
      auto started = prepare_models::ensure_server();
      {
        std::lock_guard g(state_lock);
        if (started) model_process = std::move(started);
      }

      if (download) {
        update({{"message", "Downloading the local AI models…"}});
        for (const char* model : {local_ai::VISION_MODEL, local_ai::EMBED_MODEL}) {
          prepare_models::pull(model, [&](const std::string& name, const Json& event) {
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
        std::lock_guard g(health_lock);
        health_checked = 0;
      }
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
    setup_running = false;
  });
}

void register_setup_routes(Server& server) {
  server.router.post("/api/setup", [&server](Request&) {
    server.prepare(true);
    return Response::ok();
  });
}

}  // namespace reelwright::app
