#pragma once
// The local HTTP server: loopback only, one thread per connection, HTTP/1.0 with one request
// per connection. It owns the catalogue's routes and the server-side tasks and guards.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/router.hpp"
#include "platform/process.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/event.hpp"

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

  // Accepts connections until shutdown(); each is served on a detached thread of its own.
  void serve();
  // Ends serve(): no new connections are accepted. Safe from any thread, more than once.
  void shutdown();
  // Waits up to `timeout` for requests in flight to finish writing their answers.
  void drain(std::chrono::milliseconds timeout);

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
  std::mutex health_lock;      // guards health_value, health_checked
  Json health_value;
  double health_checked = 0;   // monotonic seconds of health_value
  std::atomic<bool> setup_running{false};
  std::unique_ptr<platform::ChildProcess> model_process;  // guarded by state_lock
  Json archive_snapshot() const;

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

  mutable std::mutex state_lock;       // guards setup_state, archive_state and the threads
  Json setup_state = Json{{"state", "idle"}, {"message", ""}};
  Json archive_state = Json{{"state", "idle"}, {"message", ""}};
  std::thread setup_thread;
  std::thread archive_thread;

 private:
  friend class Handler;
  void run_quit_sequence();

  int listen_fd_ = -1;
  int port_ = 0;
  int wake_fd_ = -1;  // eventfd that ends the accept loop
  std::atomic<bool> stopping_{false};
  std::thread quit_thread_;
  // Each connection is served by a thread of its own for as long as it lasts. Threads that
  // finish wait a while for the next connection instead of exiting, because tearing a thread
  // down costs more than serving a small request.
  void hand_over(int fd);
  void connection_thread(int fd);
  std::mutex connections_lock_;
  std::condition_variable connections_done_;
  std::condition_variable work_ready_;
  int connections_ = 0;            // connections being served; guarded by connections_lock_
  int idle_threads_ = 0;           // threads waiting in connection_thread; same lock
  std::vector<int> waiting_fds_;   // accepted, not yet picked up; same lock
  bool retiring_ = false;          // the server is being destroyed; same lock
};

// Registers every route of the program.
void register_routes(Server& server);

}  // namespace reelwright::app
