/*
 * Sends short blocking HTTP requests to an instance on 127.0.0.1. Both public calls go through one
 * helper that creates a curl handle, performs a single transfer and returns status and body. A
 * caller probes first, then passes the token found in the probed state to the quit request.
 */
#include "app/probe.hpp"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

namespace reelwright::app {

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Curl aborts the transfer if the returned count differs from the bytes it delivered, so the full
// size is reported.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Status and body, or nothing when no answer arrived.
std::optional<std::pair<long, std::string>> request(const std::string& url, long timeout_ms,
                                                    const std::string* body,
                                                    const std::string& token) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::nullopt;
  std::string answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // The "*" bypasses any proxy set in the environment, which could not reach this machine's
  // loopback address.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  curl_slist* headers = nullptr;
  if (body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, ("X-ReelWright-Token: " + token).c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    // Curl keeps only the pointer here, so the body must stay alive until the transfer ends.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body->c_str());
  }
  CURLcode rc = curl_easy_perform(curl.get());
  // The header list must outlive the transfer; freeing a null list, as for a GET, does nothing.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return std::make_pair(status, std::move(answer));
}

std::string base_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

std::optional<Json> probe_instance(int port) {
  auto answer = request(base_url(port) + "/api/state", 3000, nullptr, "");
  if (!answer || answer->first >= 400) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value, which is tested next.
  Json state = Json::parse(answer->second, nullptr, false);
  if (state.is_discarded())
    throw std::runtime_error("The program answering on port " + std::to_string(port) +
                             " did not answer with JSON");
  return state;
}

void ask_instance_to_quit(int port, const std::string& token) {
  const std::string body = "{}";
  request(base_url(port) + "/api/quit", 5000, &body, token);
}

}  // namespace reelwright::app
