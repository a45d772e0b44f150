#pragma once
// The floor for HTTP answers: a minimal Boost.Beast server on loopback that reads each
// request and answers it with one fixed JSON body, closing after the answer as the program
// does for HTTP/1.0. What the program adds above it is the work of its own answer.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class FloorServer {
 public:
  // Serves `body` with `threads` threads, each accepting and answering in turn.
  explicit FloorServer(std::string body, int threads = static_cast<int>(std::thread::hardware_concurrency()))
      : body_(std::move(body)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    for (int i = 0; i < std::max(threads, 1); ++i) workers_.emplace_back([this] { serve(); });
  }
  ~FloorServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // A worker blocked in accept wakes up with an error once the acceptor is closed; a few
    // connections make sure of it on every kernel.
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      boost::asio::ip::tcp::socket poke(io_);
      poke.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)}, ignored);
    }
    for (auto& t : workers_) t.join();
  }
  FloorServer(const FloorServer&) = delete;
  FloorServer& operator=(const FloorServer&) = delete;

  int port() const { return port_; }

 private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) {
        if (stopping_) return;
        continue;
      }
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) continue;
      http::response<http::string_body> response{http::status::ok, request.version()};
      response.set(http::field::content_type, "application/json");
      response.set(http::field::cache_control, "no-store");
      response.body() = body_;
      response.prepare_payload();
      response.keep_alive(false);
      http::write(socket, response, ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    }
  }

  std::string body_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = acceptor_.local_endpoint().port();
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> workers_;
};

}  // namespace bench
