#include "app/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "app/handler.hpp"
#include "app/http.hpp"
#include "reelwright/scan/prepare_models.hpp"
#include "reelwright/store/db.hpp"

namespace reelwright::app {

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::system_category(), what);
}

}  // namespace

Server::Server(Catalogue& catalogue, int port, std::filesystem::path web_root,
               std::filesystem::path workspace)
    : catalogue(catalogue),
      token(new_token()),
      web_root(std::move(web_root)),
      workspace(std::move(workspace)) {
  render_preview = [this](const std::string& id) { return this->catalogue.preview(id); };
  register_routes(*this);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw_errno("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A connection is handed to accept() once its request has begun to arrive: the thread that
  // takes it reads at once instead of sleeping again until the client writes. One that stays
  // silent is handed over after a few seconds and then meets the usual time limit.
  int defer_seconds = 3;
  ::setsockopt(listen_fd_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (port < 0 || port > 65535) {
    ::close(listen_fd_);
    throw std::system_error(EINVAL, std::system_category(), "Port out of range");
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    int saved = errno;
    ::close(listen_fd_);
    throw std::system_error(saved, std::system_category(),
                            "Could not listen on 127.0.0.1:" + std::to_string(port));
  }
  if (::listen(listen_fd_, 128) < 0) throw_errno("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  catalogue.refresh_storage_async();
}

Server::~Server() {
  join_quit();
  if (setup_thread.joinable()) setup_thread.join();
  if (archive_thread.joinable()) archive_thread.join();
  // A preview render refers to this object until it takes itself out of active_previews.
  while (true) {
    {
      std::lock_guard guard(preview_lock);
      if (active_previews.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Connection threads refer to this object: send them away first.
  shutdown();
  if (stall_watch_.joinable()) stall_watch_.join();
  end_threads(std::chrono::seconds(10));
  {
    // A thread still serving after that refers to nothing it could wait for here.
    std::lock_guard guard(connections_lock_);
    for (auto& t : running_threads_) t.detach();
    running_threads_.clear();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

namespace {
// Connection threads kept waiting in accept() once the connections they served are done.
constexpr int IDLE_THREADS = 64;
// How long a request may be served while no thread waits in accept() before one more starts.
constexpr auto STALL_WAIT = std::chrono::milliseconds(10);
// The page cache of the catalogue connections a request takes (see set_thread_page_cache):
// with SQLite's 2 MB, a 100,000-clip server grew by about 16 MB once changes made each
// connection read new pages, and the few dozen pages a request reads fit in this.
constexpr int REQUEST_PAGE_CACHE_KIB = 256;

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void Server::serve() {
  std::unique_lock guard(connections_lock_);
  if (!stopping_ && threads_ == 0) {
    // One accepting thread per core from the start, not one more per busy moment: with only
    // the two or three the first requests leave, one client at a time got answers at 56-81 %
    // of the rate it gets with a thread per core (load_bench, paired runs).
    const int first = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, IDLE_THREADS);
    cores_ = first;
    guard.unlock();
    for (int i = 0; i < first; ++i) start_thread();
    guard.lock();
    if (!stopping_ && !stall_watch_.joinable()) stall_watch_ = std::thread([this] { stall_watch(); });
  }
  stopped_.wait(guard, [&] { return stopping_.load(); });
}

void Server::stall_watch() {
  std::unique_lock guard(connections_lock_);
  while (!stopping_) {
    all_busy_.wait(guard, [&] { return stopping_ || accepting_ == 0; });
    if (stopping_) break;
    if (stopped_.wait_for(guard, STALL_WAIT, [&] { return stopping_.load(); })) break;
    if (accepting_ != 0) continue;
    const std::int64_t before = steady_ns() - std::chrono::nanoseconds(STALL_WAIT).count();
    bool stalled = false;
    for (const auto& since : serving_since_) {
      std::int64_t began = since.load(std::memory_order_relaxed);
      stalled = stalled || (began != 0 && began <= before);
    }
    if (!stalled) continue;
    guard.unlock();
    start_thread();
    guard.lock();
  }
}

void Server::start_thread() {
  join_exited();
  std::unique_lock guard(connections_lock_);
  if (stopping_) return;
  ++threads_;
  ++accepting_;
  // The thread hands itself over under this lock, so it cannot end before it is stored.
  auto self = running_threads_.emplace(running_threads_.end());
  try {
    *self = std::thread([this, self] { connection_thread(self); });
  } catch (const std::system_error& e) {
    // No thread could be started: the threads there are keep serving.
    running_threads_.erase(self);
    --threads_;
    --accepting_;
    connections_done_.notify_all();
    guard.unlock();
    std::cerr << "Could not start a request thread: " << e.what() << std::endl;
  }
}

void Server::end_threads(std::chrono::milliseconds timeout) {
  {
    std::unique_lock guard(connections_lock_);
    connections_done_.wait_for(guard, timeout, [&] { return threads_ == 0; });
  }
  join_exited();
}

void Server::join_exited() {
  std::vector<std::thread> exited;
  {
    std::lock_guard guard(connections_lock_);
    exited.swap(exited_threads_);
  }
  for (auto& t : exited) t.join();
}

void Server::connection_thread(std::list<std::thread>::iterator self) {
  db::set_thread_page_cache(REQUEST_PAGE_CACHE_KIB);
  std::atomic<std::int64_t>* serving = nullptr;
  std::size_t slot = 0;
  {
    std::lock_guard guard(connections_lock_);
    if (free_slots_.empty()) {
      slot = serving_since_.size();
      serving_since_.emplace_back(0);
    } else {
      slot = free_slots_.back();
      free_slots_.pop_back();
    }
    serving = &serving_since_[slot];
  }
  bool counted_accepting = true;
  while (true) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (stopping_) break;
      if (error == EINTR || error == EAGAIN || error == ECONNABORTED) continue;
      // Out of descriptors (or worse): let requests in flight finish before accepting more.
      if (error != EMFILE && error != ENFILE) std::cerr << "accept: " << std::strerror(error) << std::endl;
      ::poll(nullptr, 0, 50);
      continue;
    }
    bool more = false;
    {
      std::lock_guard guard(connections_lock_);
      ++connections_;
      if (--accepting_ == 0) {
        more = threads_ < cores_;
        if (!more) all_busy_.notify_one();
      }
    }
    if (more) start_thread();
    serving->store(steady_ns(), std::memory_order_relaxed);
    {
      Handler handler(*this, fd);
      handler.run();
    }
    serving->store(0, std::memory_order_relaxed);
    std::lock_guard guard(connections_lock_);
    if (--connections_ == 0) connections_done_.notify_all();
    if (stopping_ || accepting_ >= IDLE_THREADS) {
      counted_accepting = false;
      break;
    }
    ++accepting_;
  }
  std::lock_guard guard(connections_lock_);
  free_slots_.push_back(slot);
  if (counted_accepting) --accepting_;
  --threads_;
  exited_threads_.push_back(std::move(*self));
  running_threads_.erase(self);
  connections_done_.notify_all();
}

void Server::shutdown() {
  {
    std::lock_guard guard(connections_lock_);
    if (stopping_.exchange(true)) return;
    stopped_.notify_all();
    all_busy_.notify_all();
  }
  // A listening socket shut down wakes every thread blocked in accept() on it.
  ::shutdown(listen_fd_, SHUT_RDWR);
}

void Server::drain(std::chrono::milliseconds timeout) {
  std::unique_lock guard(connections_lock_);
  connections_done_.wait_for(guard, timeout, [&] { return connections_ == 0; });
}

Json Server::setup_snapshot() const {
  std::lock_guard guard(state_lock);
  return setup_state;
}

Json Server::archive_snapshot() const {
  std::lock_guard guard(state_lock);
  return archive_state;
}

void Server::request_quit() {
  if (closing.exchange(true)) return;
  catalogue.pause_event.set();
  catalogue.maintenance_stop.set();
  moment_stop.set();
  quit_thread_ = std::thread([this] { run_quit_sequence(); });
}

void Server::join_quit() {
  if (quit_thread_.joinable() && quit_thread_.get_id() != std::this_thread::get_id())
    quit_thread_.join();
}

void Server::run_quit_sequence() {
  try {
    auto join_owned = [](std::thread& owner, auto& mutex) {
      std::thread t;
      {
        std::lock_guard guard(mutex);
        t = std::move(owner);
      }
      if (t.joinable()) t.join();
    };
    join_owned(catalogue.worker, catalogue.lock);
    catalogue.join_maintenance();
    join_owned(setup_thread, state_lock);
    join_owned(archive_thread, state_lock);
    while (true) {
      {
        std::lock_guard guard(preview_lock);
        if (active_previews.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A thumbnail render in progress holds this lock until it is done.
    { std::lock_guard guard(catalogue._review_frames_lock); }
  } catch (const std::exception& e) {
    std::cerr << "Quit sequence: " << e.what() << std::endl;
  }
  // Last: the work waited for above may still be asking the model. The model server that
  // setup started ends with everything it started; one that was already running belongs to
  // someone else.
  try {
    std::unique_ptr<platform::ChildProcess> model;
    {
      std::lock_guard guard(state_lock);
      model = std::move(model_process);
    }
    if (model) {
      model->terminate();
      prepare_models::forget_server();
    }
  } catch (const std::exception& e) {
    std::cerr << "Quit sequence: " << e.what() << std::endl;
  }
  shutdown();
}

}  // namespace reelwright::app
