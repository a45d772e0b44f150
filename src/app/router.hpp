#pragma once
// Routes of the JSON API: exact paths and whole-path patterns with typed placeholders.
// Each feature registers its routes from its own routes file (see routes.hpp).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "reelwright/base/json.hpp"

namespace reelwright::app {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string path;                           // as sent, not percent-decoded
  std::map<std::string, std::string> query;   // decoded; see parse_query
  std::vector<std::string> params;            // placeholder values, in pattern order
  Json body = Json::object();                 // POST: the JSON object sent
  const HeaderList* headers = nullptr;

  // A query parameter, or the empty text when missing.
  std::string arg(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  }
  // A request header (names compared case-insensitively), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// What a route answers: a JSON value, a file (with byte ranges), or ready bytes.
struct Response {
  enum class Kind { Json, File, Bytes, JsonText };
  Kind kind = Kind::Json;
  int status = 200;
  reelwright::Json value;
  std::filesystem::path file;
  std::string content_type;
  std::string bytes;
  HeaderList headers;  // sent after the fixed set, in this order

  static Response json(reelwright::Json value, int status = 200) {
    Response r;
    r.value = std::move(value);
    r.status = status;
    return r;
  }
  static Response ok() { return json(reelwright::Json{{"ok", true}}); }
  static Response file_at(std::filesystem::path path) {
    Response r;
    r.kind = Kind::File;
    r.file = std::move(path);
    return r;
  }
  // JSON already written as compact UTF-8 text, for answers too large to build as values.
  static Response json_text(std::string text, int status = 200) {
    Response r;
    r.kind = Kind::JsonText;
    r.bytes = std::move(text);
    r.status = status;
    return r;
  }
  static Response data(std::string content_type, std::string bytes, HeaderList headers = {}) {
    Response r;
    r.kind = Kind::Bytes;
    r.content_type = std::move(content_type);
    r.bytes = std::move(bytes);
    r.headers = std::move(headers);
    return r;
  }
};

using RouteHandler = std::function<Response(Request&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // `pattern` is an exact path, or a path with placeholders that must match it whole:
  // <id> a clip id (20 lower-case hex), <list> and <note> 32 lower-case hex, <n> a digit 0-4,
  // <name> a cache file name. Registering the same method and pattern twice is a bug.
  void get(const std::string& pattern, RouteHandler handler);
  void post(const std::string& pattern, RouteHandler handler);

  // The handler for a method and path, with the placeholder values stored in `params`.
  const RouteHandler* find(const std::string& method, const std::string& path,
                           std::vector<std::string>& params) const;

 private:
  struct Pattern;
  void add(const std::string& method, const std::string& pattern, RouteHandler handler);
  std::map<std::pair<std::string, std::string>, RouteHandler> exact_;
  std::vector<std::unique_ptr<Pattern>> patterns_;
};

}  // namespace reelwright::app
