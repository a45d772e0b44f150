#pragma once
// A small HTTP/1.1 file server on a free loopback port, run inside the test program, for
// download tests: it can ignore Range requests, cut a body short, stall, redirect or answer
// an error status, and it records the requests it received.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace reelwright::testing {

class FileServer {
 public:
  struct File {
    std::string content;
    bool honour_range = true;
    // Closes the connection after this many body bytes (the header promised them all).
    size_t cut_after = std::string::npos;
    // Sends this many body bytes and then nothing more until the server is destroyed.
    size_t stall_after = std::string::npos;
    std::string redirect_to;  // answers 302 with this Location
    int status = 200;         // an error status is answered with a short text body
  };

  FileServer();
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  void serve(const std::string& path, File file);
  // The Range header of each request received, "" when it had none, in order.
  std::vector<std::string> ranges();

 private:
  void accept_loop();
  void handle(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;  // guards files_, ranges_, clients_
  std::condition_variable stopped_;
  std::map<std::string, File> files_;
  std::vector<std::string> ranges_;
  std::vector<std::thread> clients_;
  std::thread acceptor_;
};

}  // namespace reelwright::testing
