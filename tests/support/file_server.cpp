/*
 * Answers HTTP requests from files held in memory, with one thread accepting and one more for each
 * connection. The constructor opens the socket and starts accept_loop, which passes each
 * connection to handle for a single request. The test's own thread adds files and reads the
 * recorded ranges meanwhile, so both go through the same mutex as the handlers. The destructor
 * ends the accepting thread first and the connection threads after it.
 */
#include "support/file_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace reelwright::testing {

namespace {

// Repeats because send may take just part of the data. MSG_NOSIGNAL turns a client that hung up
// into an error return instead of a signal that would end the test program; the rest is then
// dropped silently.
void send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

FileServer::FileServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero from the initialisation, so the system picks a free one, and getsockname
  // reads it back before the thread starts.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("file server cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FileServer::~FileServer() {
  stopping_ = true;
  stopped_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once this thread has ended, no new entry can be added to clients_.
  acceptor_.join();
  ::close(listen_fd_);
  // The threads are moved out under the lock and joined without it, because a handler still
  // running may need the lock to finish.
  std::vector<std::thread> clients;
  {
    std::lock_guard guard(lock_);
    clients.swap(clients_);
  }
  for (auto& t : clients) t.join();
}

std::string FileServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Replacing a file affects later lookups; a request already being answered keeps its own copy.
void FileServer::serve(const std::string& path, File file) {
  std::lock_guard guard(lock_);
  files_[path] = std::move(file);
}

std::vector<std::string> FileServer::ranges() {
  std::lock_guard guard(lock_);
  return ranges_;
}

void FileServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout of 100 ms lets the loop look at stopping_ even when nobody connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard guard(lock_);
    clients_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

void FileServer::handle(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<size_t>(n));
  }
  // "GET /a HTTP/1.1" is cut to "/a HTTP/1.1" and then to "/a".
  std::string path = request.substr(request.find(' ') + 1);
  path = path.substr(0, path.find(' '));
  std::string range;
  for (const char* name : {"\r\nRange: ", "\r\nrange: "}) {
    auto at = request.find(name);
    if (at != std::string::npos) {
      at += std::strlen(name);
      range = request.substr(at, request.find("\r\n", at) - at);
    }
  }
  File file;
  {
    std::lock_guard guard(lock_);
    // Recorded before the lookup, so requests that end in a 404 are in the list too.
    ranges_.push_back(range);
    auto it = files_.find(path);
    if (it == files_.end()) {
      send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
      return;
    }
    file = it->second;
  }
  if (!file.redirect_to.empty()) {
    send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + file.redirect_to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (file.status != 200) {
    send_all(fd, "HTTP/1.1 " + std::to_string(file.status) + " Error\r\nContent-Length: 5\r\nConnection: close\r\n\r\nerror");
    return;
  }
  size_t start = 0;
  bool partial = false;
  // "bytes=100-" gives 100, as stoul stops at the dash. An end position is ignored: the answer
  // runs to the end of the file.
  if (file.honour_range && range.rfind("bytes=", 0) == 0) {
    start = std::stoul(range.substr(6));
    if (start >= file.content.size()) {
      send_all(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    partial = true;
  }
  std::string body = file.content.substr(start);
  std::string head = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  // For 10 bytes of content and a start of 4 this gives "bytes 4-9/10", with a body length of 6.
  if (partial)
    head += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(file.content.size() - 1) + "/" +
            std::to_string(file.content.size()) + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  send_all(fd, head);
  // Stalling takes precedence over cut_after. Waiting releases the lock, so other requests are
  // still answered.
  if (file.stall_after != std::string::npos) {
    send_all(fd, body.substr(0, file.stall_after));
    std::unique_lock guard(lock_);
    stopped_.wait(guard, [this] { return stopping_.load(); });
    return;
  }
  // The cut counts from the start of this answer, not of the file: with a start of 4 and a cut of
  // 3, bytes 4 to 6 are sent.
  send_all(fd, body.substr(0, file.cut_after == std::string::npos ? body.size() : file.cut_after));
}

}  // namespace reelwright::testing
