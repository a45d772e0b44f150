/*
 * Runs one blocking HTTP exchange on a new libcurl handle and returns the final answer. The
 * request is copied into handle options, and a Transfer on the stack of perform links libcurl's C
 * callbacks to the result: one gathers headers, the other fills the body or passes each chunk to
 * the caller's callback. An exception from that callback is parked in the Transfer while libcurl
 * unwinds, then rethrown before libcurl's own result code is looked at.
 */
#include "reelwright/base/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>

namespace reelwright::http {

namespace {

// The once flag makes concurrent first requests wait for a single initialisation, which must be
// finished before a handle is created.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  Response response;
  const BodyCallback* on_body = nullptr;
  std::exception_ptr failure;  // thrown by the body callback
  CURL* handle = nullptr;
};

// Called once per header line. "Content-Type: text/html\r\n" is stored as "content-type" with the
// value "text/html"; a repeated name keeps its last value. Any return value other than the full
// size would make libcurl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Each answer of a redirect chain starts with its status line; keep only the last one's.
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    auto value = line.substr(colon + 1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    t->response.headers[name] = std::string(value);
  }
  return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * count);
  if (!t->on_body || !*t->on_body) {
    t->response.body.append(chunk);
    return chunk.size();
  }
  // An exception must not pass through libcurl's C frames, so it is caught here and carried out by
  // way of the Transfer.
  try {
    // perform fills in the status only after the transfer, so the callback needs it fetched here
    // for each chunk.
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->response.status);
    (*t->on_body)(t->response, chunk);
  } catch (...) {
    t->failure = std::current_exception();
    return 0;  // aborts the transfer
  }
  return chunk.size();
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

}  // namespace

Response perform(const Request& request, const BodyCallback& on_body) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw TransportError("Could not start an HTTP request", false);
  CURL* c = curl.get();

  // libcurl keeps a pointer to this list instead of copying it, so the list must stay alive until
  // the transfer has ended.
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
  // libcurl would otherwise send "Expect: 100-continue" for large bodies and wait for it.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);

  Transfer t;
  t.on_body = &on_body;
  t.handle = c;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Time-outs must work without signals, which would be unsafe in a program with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");  // loopback and release servers, never a proxy
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The body is not copied either. Its explicit size lets it contain zero bytes and need no
    // terminator.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  if (request.read_timeout.count() > 0) {
    // Less than one byte per second over the whole read window counts as a stalled server.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // The option takes whole seconds, so the time is rounded up: 1500 ms gives (1500 + 999) / 1000
    // = 2 seconds.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>((request.read_timeout.count() + 999) / 1000)));
  }

  CURLcode rc = curl_easy_perform(c);
  // This check comes first because the aborted write also sets an error in rc, which would hide
  // the caller's own exception.
  if (t.failure) std::rethrow_exception(t.failure);
  if (rc != CURLE_OK) {
    bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    throw TransportError(curl_easy_strerror(rc), timed_out);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  return std::move(t.response);
}

}  // namespace reelwright::http
