/*
 * Carries one HTTP request from an open socket to its answer, with deadlines on the socket's reads
 * and writes. run calls serve_request, which parses the head, applies the head checks, and passes
 * a GET straight to do_GET or a POST to do_POST once its JSON body is read; both find a route and
 * hand its Response to send. Output goes through Connection::write_all, whose ClientGone exception
 * abandons the answer. conn_->unread tells drain_unread, which runs last, how many request bytes
 * the client may still be sending, so an early return must leave it right.
 */
#include "app/handler.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <limits>
#include <iostream>
#include <system_error>

#include "app/frame_rules.hpp"
#include "app/http.hpp"
#include "app/server.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/json_input.hpp"
#include "reelwright/base/paths.hpp"
#include "reelwright/store/db.hpp"

namespace reelwright::app {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Raised when the client went away or stopped reading; the answer is abandoned quietly.
struct ClientGone : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Built once on first use and then only read, so threads can share it without a lock. The request
// path serves purely as a lookup key: the file name comes from this list, and a new front-end file
// is not served as a static file until its name is added here.
const std::map<std::string, std::string>& static_files() {
  static const std::map<std::string, std::string> FILES = [] {
    std::map<std::string, std::string> files = {{"/", "index.html"}};
    for (const char* name :
         {"index.html", "app.js", "library.js", "folder-luts.js", "folder-luts.css", "roadmap.js",
          "organisation.js", "shoots.js", "luts.js", "luts.css", "camera.js", "workspace.js", "workspace.css",
          "sources.js", "sources.css", "archive-tree.js", "storage-layout.js", "media-modes.js",
          "scan-review.js", "review-panel.js", "review-logic.js", "review-panel.css",
          "hover-preview.js", "settings.js", "style.css", "themes.css", "icon.svg", "reel-wright.png",
          "archives.js", "archives.css", "organise.js", "smart-lists.js", "list-export.js", "notes.js",
          "folder-labels.js", "moments.js", "moments.css", "maintenance.js", "maintenance.css"}) {
      files[std::string("/") + name] = name;
    }
    return files;
  }();
  return FILES;
}

// The Date header's text, formatted again only when the second changes.
const std::string& http_date() {
  // Each thread keeps its own cached second and text, so no lock is needed; the returned reference
  // keeps its text until the same thread calls again in another second. Starting at -1 makes the
  // first call format.
  thread_local std::time_t shown = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != shown) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    shown = now;
  }
  return text;
}

// The raw value of a header in the head text, for when the parser refused it.
std::optional<std::string> raw_header(std::string_view head, std::string_view name) {
  // `name` must be given in lower case, since only the line's characters are lowered. A line
  // counts when its first colon sits exactly at name.size(), so "content-length" needs a colon at
  // index 14.
  std::size_t at = 0;
  while (at < head.size()) {
    auto eol = head.find('\n', at);
    std::string_view line = head.substr(at, eol == std::string_view::npos ? head.npos : eol - at);
    auto colon = line.find(':');
    if (colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) same = false;
      }
      if (same) {
        // Lines are cut at the line feed, so the value still ends in a carriage return; trimming
        // whitespace removes it along with the space after the colon.
        std::string value(line.substr(colon + 1));
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.erase(0, 1);
        return value;
      }
    }
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  return std::nullopt;
}

// Runs a route; a failure for want of disk space becomes the one message that says so,
// whichever layer (SQLite, a file write, a tool) ran into it.
Response call_route(const RouteHandler& route, Request& request) {
  try {
    return route(request);
  } catch (const std::exception& e) {
    // The replacement is a RuntimeFailure, which do_GET and do_POST answer with 400 and this text.
    // The bare throw below keeps the original type, so that their catch clauses can still tell
    // failures apart.
    if (db::disk_full(e)) throw RuntimeFailure(db::DISK_FULL_MESSAGE);
    throw;
  }
}

// A sign may lead, but at least one digit must follow: "-5" and "+12" pass, "-" and "12a" do not.
// serve_request uses this to tell a length that is out of range from one that is no number.
bool is_signed_integer(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

const std::string& content_security_policy() {
  // Neither scripts nor styles are allowed inline, so the pages must load both from files of their
  // own origin. A page that needs content from another origin needs it added to the matching
  // directive here, or the browser blocks it.
  static const std::string CSP =
      "default-src 'self'; img-src 'self' data:; media-src 'self'; style-src 'self'; "
      "script-src 'self'; connect-src 'self'; frame-src https://www.openstreetmap.org; "
      "frame-ancestors 'none'; base-uri 'none'";
  return CSP;
}

// The socket with a deadline on every read and write, as a stream Beast can read from.
struct Handler::Connection {
  explicit Connection(int fd) : fd(fd) {}
  ~Connection() { ::close(fd); }

  int fd;
  beast::flat_buffer buffer;
  // An absolute time, not an allowance per read: a client that sends the head one byte at a time
  // still has to finish within HEAD_TIMEOUT. serve_request sets it anew once, for the body.
  Clock::time_point deadline = Clock::now() + HEAD_TIMEOUT;

  // Waits until the socket is ready or the deadline passes.
  bool wait(short events, Clock::time_point until) {
    while (true) {
      // The time left is worked out again on every pass, so a poll interrupted by a signal does
      // not restart the full wait. Less than one millisecond left rounds down to 0 and counts as
      // expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, events, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc > 0) return true;
      if (rc == 0) return false;
      if (errno != EINTR) return false;
    }
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      while (true) {
        ssize_t n = ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = boost::system::error_code(errno, boost::system::system_category());
          return 0;
        }
        if (!wait(POLLIN, deadline)) {
          ec = boost::asio::error::timed_out;
          return 0;
        }
      }
    }
    return 0;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Request bytes the client may still send after the answer; drain_unread drops them.
  std::uint64_t unread = 0;

  // Ends the answer and reads what the client still sends, dropping it, until it closes, the
  // bound is reached or DRAIN_TIMEOUT passes. Closing a socket with unread data would reset
  // the connection, and the client could lose the answer it has not read yet.
  void drain_unread() {
    std::uint64_t left = std::min<std::uint64_t>(unread, DRAIN_LIMIT);
    // Body bytes that came in with the head sit in the buffer and count towards the bound first.
    // With 25,000 bytes unread and 5,000 buffered, 20,000 remain to be taken from the socket; at 0
    // the function returns without a shutdown or a wait.
    std::uint64_t buffered = std::min<std::uint64_t>(left, buffer.size());
    buffer.consume(static_cast<std::size_t>(buffered));
    left -= buffered;
    if (left == 0) return;
    ::shutdown(fd, SHUT_WR);
    // All waits of the drain share this one end time, so a slow sender cannot renew it with each
    // byte; a fast one is stopped by `left`.
    auto until = Clock::now() + DRAIN_TIMEOUT;
    char sink[65536];
    while (left > 0) {
      ssize_t n = ::recv(fd, sink, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof sink, left)), MSG_DONTWAIT);
      if (n > 0) {
        left -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
      if (!wait(POLLIN, until)) return;
    }
  }

  // Writes `head` and then `body` with as few system calls as the socket allows: a small
  // answer leaves in one segment instead of two.
  void write_all(std::string_view head, std::string_view body = {}) {
    while (!head.empty() || !body.empty()) {
      iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                        {const_cast<char*>(body.data()), body.size()}};
      msghdr message{};
      message.msg_iov = head.empty() ? parts + 1 : parts;
      message.msg_iovlen = head.empty() ? 1 : 2;
      ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        auto sent = static_cast<std::size_t>(n);
        // A partial send is taken off the head first: with a 300-byte head and a 1,000-byte body,
        // 500 bytes sent clear the head and the first 200 of the body. The next pass then sends
        // from the body alone.
        std::size_t from_head = std::min(sent, head.size());
        head.remove_prefix(from_head);
        body.remove_prefix(sent - from_head);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Each wait starts a fresh WRITE_TIMEOUT, so a long download goes on for as long as the
        // client keeps accepting data; only a stall ends it.
        if (!wait(POLLOUT, Clock::now() + WRITE_TIMEOUT)) throw ClientGone("client stopped reading");
        continue;
      }
      throw ClientGone("client disconnected");
    }
  }
};

Handler::Handler(Server& server, int fd) : server_(server), conn_(std::make_unique<Connection>(fd)) {}

Handler::~Handler() = default;

void Handler::run() {
  try {
    serve_request();
  } catch (const ClientGone&) {
  } catch (const std::exception& e) {
    std::cerr << "Request failed: " << excerpt(e.what()) << std::endl;
  }
  // Runs after success and failure alike, in a try of its own so that an exception from the drain
  // does not leave run.
  try {
    conn_->drain_unread();
  } catch (const std::exception&) {
  }
}

void Handler::serve_request() {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(64 * 1024);
  // The frame applies its own limits per path. (Not boost::none: this Beast compares a
  // length against an empty limit as "greater".)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  http::read_header(*conn_, conn_->buffer, parser, ec);
  if (ec == http::error::bad_content_length) {
    // Beast refuses negative and oversized lengths outright; both are simply too large.
    auto raw = raw_header(std::string_view(static_cast<const char*>(conn_->buffer.data().data()),
                                           conn_->buffer.size()),
                          "content-length");
    conn_->unread = DRAIN_LIMIT;
    if (raw && is_signed_integer(*raw)) return error(400, "Request is too large");
    return error(400, "Invalid Content-Length: " + excerpt(raw.value_or("")));
  }
  if (ec) {
    // Nothing was sent, or the client gave up: there is nobody to answer.
    if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
        ec == boost::asio::error::timed_out || ec == http::error::partial_message)
      return;
    conn_->unread = DRAIN_LIMIT;
    return error(400, "Bad request: " + ec.message());
  }
  const auto& message = parser.get();
  target_ = std::string(message.target());
  for (const auto& field : message) {
    headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request_.headers = &headers_;
  request_.method = std::string(message.method_string());
  auto [path, query] = split_target(target_);
  request_.path = path;
  // A missing Content-Length counts as an empty body. A chunked request gives 0 here as well, but
  // head_refusal turns it away below.
  std::uint64_t length = parser.content_length().value_or(0);
  // Whatever the client still sends is read and dropped after the answer, so that closing
  // never resets the connection before the client has read why it was refused.
  conn_->unread = parser.chunked() ? DRAIN_LIMIT : length;
  bool post = message.method() == http::verb::post;
  if (auto refusal = head_refusal(headers_, parser.chunked(), length,
                                  post ? body_limit(request_.path) : DEFAULT_BODY_LIMIT))
    return error(refusal->status, refusal->message);
  if (message.method() == http::verb::get) {
    request_.query = parse_query(query);
    do_GET();
  } else if (post) {
    // Host, origin and token are all in the head: a request that fails them never gets its
    // body read.
    if (!trusted(true)) return;
    // Declared outside the block below so that the bytes stay reserved while the body is read and
    // do_POST runs. Its destructor returns them on every way out, the early errors included.
    ByteBudget::Hold hold;
    // Bodies of up to 20,000 bytes skip the budget. For larger ones the route is looked up before
    // any budget is taken; `params` is thrown away because do_POST repeats the lookup with
    // request_.params.
    if (length > DEFAULT_BODY_LIMIT) {
      std::vector<std::string> params;
      if (!server_.router.find("POST", request_.path, params)) return error(404, "Not found");
      hold = server_.large_bodies.try_take(length);
      if (!hold) return error(503, "ReelWright is receiving other large requests. Try again in a moment.");
    }
    std::string body;
    body.reserve(static_cast<std::size_t>(length));
    auto buffered = conn_->buffer.data();
    // read_header may have read past the head, so the start of the body can already be in the
    // buffer. With a length of 1,000 and 300 bytes buffered, 300 are moved here and the loop reads
    // the other 700.
    std::size_t take = std::min<std::size_t>(buffered.size(), static_cast<std::size_t>(length));
    body.append(static_cast<const char*>(buffered.data()), take);
    conn_->buffer.consume(take);
    conn_->deadline = Clock::now() + BODY_TIMEOUT;
    while (body.size() < length) {
      char chunk[16384];
      // Capped at what is still missing, so the body never grows past the declared length that the
      // limit and the budget were checked against.
      std::size_t want = std::min<std::size_t>(sizeof chunk, static_cast<std::size_t>(length) - body.size());
      std::size_t n = conn_->read_some(boost::asio::buffer(chunk, want), ec);
      if (ec == boost::asio::error::timed_out) {
        conn_->unread = 0;  // a client that stopped sending is not waited for again
        return error(400, "timed out");
      }
      if (ec == boost::asio::error::eof) return error(400, "Request body is incomplete");
      if (ec) return error(400, ec.message());
      body.append(chunk, n);
    }
    conn_->unread = 0;
    request_.body = Json::object();
    auto content_type = request_.header("Content-Type").value_or("");
    // Only the part before the semicolon is compared, so "application/json; charset=utf-8" passes.
    // The check is case-sensitive and comes before the test for an empty body, so a POST without
    // arguments must send the header too.
    if (content_type.substr(0, content_type.find(';')) != "application/json")
      return error(400, "Expected JSON request");
    if (!body.empty()) {
      try {
        request_.body = parse_input(body);
      } catch (const InvalidValue& e) {
        return error(400, e.what());
      }
    }
    if (!request_.body.is_object()) return error(400, "Expected a JSON object");
    // Checked after the body has arrived, right before the work starts, so a request that was
    // still uploading when quitting began is refused too. GET requests do not pass this check.
    if (server_.closing) return error(400, "ReelWright is finishing its current work and quitting.");
    do_POST();
  } else {
    error(501, "Unsupported method");
  }
}

bool Handler::trusted(bool mutation) {
  if (auto refusal = origin_refusal(headers_, server_.port(), server_.token, mutation)) {
    error(refusal->status, refusal->message);
    return false;
  }
  return true;
}

std::string Handler::head(int code, const std::string& content_type, std::uint64_t length,
                          const HeaderList& extra) {
  std::string head;
  head.reserve(512);
  head += "HTTP/1.0 ";
  head += std::to_string(code);
  head += ' ';
  head += reason_phrase(code);
  head += "\r\nServer: ReelWright/";
  head += paths::VERSION;
  head += "\r\nDate: ";
  head += http_date();
  head += "\r\nContent-Type: ";
  head += content_type;
  head += "\r\nContent-Length: ";
  head += std::to_string(length);
  head += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
          "Content-Security-Policy: ";
  head += content_security_policy();
  head += "\r\n";
  for (const auto& [name, value] : extra) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

void Handler::send_headers(int code, const std::string& content_type, std::uint64_t length,
                           const HeaderList& extra) {
  conn_->write_all(head(code, content_type, length, extra));
}

void Handler::json_response(const Json& value, int code) { json_text_response(dump_compact(value), code); }

void Handler::json_text_response(std::string body, int code) {
  HeaderList extra = {{"Vary", "Accept-Encoding"}};
  if (wants_gzip(request_.header("Accept-Encoding").value_or(""), body.size())) {
    // The body is replaced before the head is built, so Content-Length gives the compressed size.
    // Vary goes out in both cases, because the choice depends on the request's Accept-Encoding.
    body = gzip(body);
    extra.emplace_back("Content-Encoding", "gzip");
  }
  conn_->write_all(head(code, "application/json; charset=utf-8", body.size(), extra), body);
}

void Handler::file_response(const std::filesystem::path& path, const HeaderList& extra) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return error(404, "Preview is not available yet");
  std::ifstream in(path, std::ios::binary);
  std::uint64_t size = std::filesystem::file_size(path, ec);
  if (!in || ec) return error(404, "Preview is not available yet");
  HeaderList headers = {{"Accept-Ranges", "bytes"}};
  ByteRange range = parse_range(request_.header("Range"), size);
  // Both 416 answers leave out `extra`, which is added only once there is file content to
  // describe. A malformed Range gets a JSON error; one that lies outside the file gets an empty
  // body and the real size in Content-Range.
  if (range.kind == ByteRange::Kind::Invalid) {
    HeaderList h = headers;
    std::string body = dump_compact(Json{{"error", "Invalid byte range"}});
    h.emplace_back("Vary", "Accept-Encoding");
    return conn_->write_all(head(416, "application/json; charset=utf-8", body.size(), h), body);
  }
  if (range.kind == ByteRange::Kind::Unsatisfiable) {
    headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return send_headers(416, "application/octet-stream", 0, headers);
  }
  int status = 200;
  std::uint64_t start = 0;
  std::uint64_t length = size;
  if (range.kind == ByteRange::Kind::Partial) {
    status = 206;
    start = range.start;
    length = range.end - range.start + 1;
    headers.emplace_back("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                              std::to_string(range.end) + "/" +
                                              std::to_string(size));
  }
  headers.insert(headers.end(), extra.begin(), extra.end());
  // The head leaves with the first piece of the file.
  std::string pending = head(status, mime_type(path.filename().string()), length, headers);
  in.seekg(static_cast<std::streamoff>(start));
  std::string piece(65536, '\0');
  while (length > 0) {
    auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(length, piece.size()));
    in.read(piece.data(), want);
    std::streamsize got = in.gcount();
    // Leaving the loop early sends fewer bytes than Content-Length promised, which lets the client
    // see that the answer is incomplete.
    if (got <= 0) break;  // the file became shorter while it was sent
    conn_->write_all(pending, std::string_view(piece.data(), static_cast<std::size_t>(got)));
    pending.clear();
    length -= static_cast<std::uint64_t>(got);
  }
  // Still set when no piece was sent, as with an empty file: the head then goes out alone.
  if (!pending.empty()) conn_->write_all(pending);
}

void Handler::send(const Response& response) {
  // Only File and Bytes pass on response.headers. The two JSON kinds use a fixed content type and
  // go through the gzip choice, which Bytes skips.
  switch (response.kind) {
    case Response::Kind::Json:
      return json_response(response.value, response.status);
    case Response::Kind::File:
      return file_response(response.file, response.headers);
    case Response::Kind::Bytes:
      return conn_->write_all(head(response.status, response.content_type, response.bytes.size(), response.headers),
                              response.bytes);
    case Response::Kind::JsonText:
      return json_text_response(response.bytes, response.status);
  }
}

bool Handler::serve_static() {
  auto it = static_files().find(request_.path);
  if (it == static_files().end()) return false;
  // A listed file that is missing on disk still gives true, since file_response has sent the 404
  // itself and do_GET must not answer again.
  file_response(server_.web_root / it->second);
  return true;
}

void Handler::do_GET() {
  if (!trusted(false)) return;
  try {
    if (serve_static()) return;
    const RouteHandler* route = server_.router.find("GET", request_.path, request_.params);
    if (!route) return error(404, "Not found");
    send(call_route(*route, request_));
  } catch (const ClientGone&) {
    // Caught first because ClientGone is a std::runtime_error: the last clause would otherwise log
    // it and try to write a 500 to a client that has left. run swallows it.
    throw;
  } catch (const NotFound& e) {
    error(404, e.what());
  } catch (const OsError& e) {
    error(e.kind == OsError::Kind::NotFound ? 404 : 400, e.what());
  } catch (const std::filesystem::filesystem_error& e) {
    // filesystem_error derives from std::system_error, so its clause has to stand before that one,
    // or a missing file would become a 400 instead of a 404.
    error(e.code() == std::errc::no_such_file_or_directory ? 404 : 400, e.what());
  } catch (const std::system_error& e) {
    error(400, e.what());
  } catch (const InvalidValue& e) {
    error(400, e.what());
  } catch (const RuntimeFailure& e) {
    error(400, e.what());
  } catch (const std::exception& e) {
    std::cerr << "GET failed: " << excerpt(request_.path) << "\n" << typeid(e).name() << ": "
              << excerpt(e.what()) << std::endl;
    error(500, "This view could not load. Please try again.");
  }
}

void Handler::do_POST() {
  try {
    const RouteHandler* route = server_.router.find("POST", request_.path, request_.params);
    if (!route) return error(404, "Not found");
    send(call_route(*route, request_));
  } catch (const ClientGone&) {
    throw;
  } catch (const NotFound& e) {
    error(404, e.what());
  } catch (const OsError& e) {
    error(400, e.what());
  } catch (const std::system_error& e) {
    error(400, e.what());
  } catch (const InvalidValue& e) {
    error(400, e.what());
  } catch (const RuntimeFailure& e) {
    error(400, e.what());
  } catch (const std::exception& e) {
    // An unexpected failure of a change: log it and close without an answer, so the page
    // never mistakes a half-done change for success.
    std::cerr << "POST failed: " << excerpt(request_.path) << "\n" << typeid(e).name() << ": "
              << excerpt(e.what()) << std::endl;
  }
}

}  // namespace reelwright::app
