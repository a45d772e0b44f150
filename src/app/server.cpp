#include "app/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <system_error>

#include "app/handler.hpp"
#include "app/http.hpp"
#include "reelwright/scan/prepare_models.hpp"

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
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw_errno("eventfd");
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
  {
    // Idle connection threads refer to this object: send them away first.
    std::unique_lock guard(connections_lock_);
    retiring_ = true;
    work_ready_.notify_all();
    connections_done_.wait_for(guard, std::chrono::seconds(10),
                               [&] { return idle_threads_ == 0 && connections_ == 0; });
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Server::serve() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw_errno("poll");
    }
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: let requests in flight finish before accepting more.
        ::poll(nullptr, 0, 50);
        continue;
      }
      throw_errno("accept");
    }
    hand_over(fd);
  }
}

void Server::hand_over(int fd) {
  std::unique_lock guard(connections_lock_);
  ++connections_;
  if (idle_threads_ > static_cast<int>(waiting_fds_.size())) {
    waiting_fds_.push_back(fd);
    work_ready_.notify_one();
    return;
  }
  guard.unlock();
  try {
    std::thread([this, fd] { connection_thread(fd); }).detach();
  } catch (const std::system_error& e) {
    // No thread could be started: drop this connection, keep serving the others.
    ::close(fd);
    guard.lock();
    if (--connections_ == 0) connections_done_.notify_all();
    std::cerr << "Could not start a request thread: " << e.what() << std::endl;
  }
}

void Server::connection_thread(int fd) {
  constexpr auto IDLE_LIFETIME = std::chrono::seconds(30);
  while (true) {
    {
      Handler handler(*this, fd);
      handler.run();
    }
    std::unique_lock guard(connections_lock_);
    if (--connections_ == 0) connections_done_.notify_all();
    ++idle_threads_;
    bool got = work_ready_.wait_for(guard, IDLE_LIFETIME,
                                    [&] { return !waiting_fds_.empty() || retiring_; });
    --idle_threads_;
    if (!got || waiting_fds_.empty()) {
      connections_done_.notify_all();
      return;
    }
    fd = waiting_fds_.back();
    waiting_fds_.pop_back();
  }
}

void Server::shutdown() {
  stopping_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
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
