#pragma once
// The local HTTP server: loopback only, HTTP/1.0 with one request per connection, each
// connection served by a thread of its own. It owns the catalogue's routes and the
// server-side tasks and guards.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <list>
#include <filesystem>
#include <map>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/frame_rules.hpp"
#include "app/handler.hpp"
#include "app/router.hpp"
#include "platform/process.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/base/event.hpp"
#include "reelwright/scan/local_ai.hpp"

namespace reelwright::app {

class Server {
 public:
  // Binds 127.0.0.1:`port` (0 picks a free port). Throws std::system_error when the port
  // cannot be bound.
  Server(Catalogue& catalogue, int port, std::filesystem::path web_root,
         std::filesystem::path workspace);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port the socket is bound to.
  int port() const { return port_; }

  // Serves connections until shutdown(), then returns; the connections are accepted and
  // served by threads of their own.
  void serve();
  // Ends serve(): no new connections are accepted. Safe from any thread, more than once.
  void shutdown();
  // Waits up to `timeout` for requests in flight to finish writing their answers.
  void drain(std::chrono::milliseconds timeout);
  // After shutdown(): waits up to `timeout` for the connection threads to end and joins them,
  // so none is still freeing its per-thread state when the process exits.
  void end_threads(std::chrono::milliseconds timeout);

  // Begins the orderly quit sequence on a background thread and returns at once.
  void request_quit();
  // Waits for the quit sequence to end, when one was started.
  void join_quit();

  // Records of the server-side tasks, always read and replaced whole under state_lock.
  Json setup_snapshot() const;

  // Setup of tools and models (setup_task.cpp). `prepare` starts the setup task, or throws
  // RuntimeFailure while one runs; `ai_health` is the readiness record, refreshed at most
  // every 10 s (health_checked 0 forces a refresh).
  void prepare(bool download);
  Json ai_health();
  // Calls `read` with the readiness record as ai_health() would give it, without a copy while
  // it is fresh (under health_lock then).
  void read_ai_health(const std::function<void(const Json&)>& read);
  std::mutex health_lock;      // guards health_value, health_checked
  Json health_value;
  double health_checked = 0;   // monotonic seconds of health_value
  std::atomic<bool> setup_running{false};
  std::unique_ptr<platform::ChildProcess> model_process;  // guarded by state_lock
  local_ai::Runtime model_runtime = local_ai::Runtime::Ollama;  // what model_process runs; state_lock
  Json archive_snapshot() const;

  // Archive tasks (server_tasks.cpp): one at a time, on a thread of their own. `archive_task`
  // validates the action, applies the guards under archive_lock then preview_lock and starts
  // the task; the task's own failure shows only in archive_state. An action runs through its
  // entry in `archive_actions`, which answers {message, path?}; actions whose units are not
  // part of the program are refused.
  using ArchiveProgress = std::function<void(const std::string&)>;
  using ArchiveAction = std::function<Json(const Json& body, const ArchiveProgress& progress)>;
  void archive_task(const Json& body);
  std::map<std::string, ArchiveAction> archive_actions;  // set before serving
  // Checks an action makes on the request thread before its task starts (fast, no footage),
  // so that bad input is answered at once and the last task's record stays as it was.
  std::map<std::string, std::function<void(const Json& body)>> archive_checks;  // set before serving
  // True while an archive task with `action` one of `actions` runs.
  bool archive_running(std::initializer_list<std::string_view> actions) const;
  // Holds archive_lock for a scan, resume or retry and refuses (InvalidValue `message`) while
  // a synopsis or moment task runs. The caller runs its operation while holding the result.
  std::unique_lock<std::mutex> scan_guard(const char* message);

  // Playback previews on request: at most one render in the whole server. `request_preview`
  // answers {ok, ready} for a cached preview, {ok} when one is (now) being made, or 409
  // preview_busy; `preview_status` is what the page polls.
  Response request_preview(const std::string& clip_id);
  Json preview_status(const std::string& clip_id);
  // Makes a clip's preview on the render thread; the catalogue's `preview` unless replaced.
  std::function<std::filesystem::path(const std::string&)> render_preview;

  // Guards of the other preview tools, for their routes. A moment preview counts as the one
  // render and runs on the request thread (refused while any preview renders); a LUT change
  // runs under preview_lock and is refused while that clip renders; a LUT comparison takes
  // one of two slots without waiting. Each answers what `work` answers.
  Json moment_preview_guarded(const std::string& clip_id, const std::function<Json()>& work);
  Json lut_change_guarded(const std::string& clip_id, const std::function<Json()>& work);
  Json lut_sample_guarded(const std::function<Json()>& work);

  Catalogue& catalogue;
  const std::string token;  // per-process secret every POST must carry
  const std::filesystem::path web_root;
  const std::filesystem::path workspace;
  Router router;

  std::mutex preview_lock;                  // guards active_previews, preview_errors
  std::set<std::string> active_previews;    // clip ids whose preview is being made
  std::map<std::string, std::string> preview_errors;  // clip id -> last preview failure
  std::counting_semaphore<2> lut_sample_slots{2};
  std::mutex archive_lock;  // taken before preview_lock when both are needed
  std::atomic<bool> closing{false};
  Event moment_stop;
  ByteBudget large_bodies{LARGE_BODY_BUDGET};  // request bodies above the default limit

  mutable std::mutex state_lock;       // guards setup_state, archive_state and the threads
  Json setup_state = Json{{"state", "idle"}, {"message", ""}};
  Json archive_state = Json{{"state", "idle"}, {"message", ""}};
  std::thread setup_thread;
  std::thread archive_thread;
  bool archive_alive = false;          // the archive thread has not finished; state_lock

 private:
  friend class Handler;
  void run_quit_sequence();

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread quit_thread_;
  // Connection threads accept for themselves: each waits in accept(), serves the connection
  // it got, and waits again; no connection is handed from one thread to another. One per
  // core starts with serve(). Threads beyond the cores only queue on the listening socket
  // while requests are short (at 32 clients the server grew to 35 threads, and the rate fell
  // by a sixth), so one more starts only when none waits in accept() and one has been serving
  // its request for STALL_WAIT: a slow client or a request waiting for the catalogue holds the
  // others up no longer. Threads beyond IDLE_THREADS end once they are done.
  void start_thread();
  void connection_thread(std::list<std::thread>::iterator self);
  void stall_watch();
  void join_exited();
  std::mutex connections_lock_;
  std::condition_variable connections_done_;
  std::condition_variable stopped_;
  std::condition_variable all_busy_;  // no thread waits in accept()
  int connections_ = 0;    // connections being served; guarded by connections_lock_
  int accepting_ = 0;      // threads waiting in accept(); same lock
  int threads_ = 0;        // connection threads alive; same lock
  int cores_ = 1;          // connection threads started with serve(); same lock
  // When each connection thread began serving its request, in steady-clock nanoseconds (0
  // while it waits in accept()): one slot per thread alive, reused. The container's lock is
  // the same; the values are the threads' own.
  std::deque<std::atomic<std::int64_t>> serving_since_;
  std::vector<std::size_t> free_slots_;
  std::thread stall_watch_;
  // Every connection thread is joined, so none is still ending (freeing its per-thread
  // library state) when the process exits. Same lock.
  std::list<std::thread> running_threads_;
  std::vector<std::thread> exited_threads_;
};

// Registers every route of the program.
void register_routes(Server& server);

}  // namespace reelwright::app
