/*
 * Opens the desktop's file dialog over the session bus and waits for its outcome on the calling
 * thread. portal_choose subscribes to the Response signal of a request path it works out in
 * advance, sends OpenFile, then pumps the bus until on_response has filled the shared Waiting
 * record or the deadline passes. The callback runs inside sd_bus_process, so that record needs no
 * lock. Small wrappers release the sd-bus handles on return or throw, and path_of_file_uri turns
 * the returned URI into a path.
 */
#include "platform/linux/portal_chooser.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <random>
#include <vector>

#include "reelwright/base/errors.hpp"

namespace reelwright::platform::linux_desktop {

namespace {

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* CHOOSER = "org.freedesktop.portal.FileChooser";
constexpr const char* REQUEST = "org.freedesktop.portal.Request";

// Errors that mean "no file chooser portal here": try the next chooser.
bool portal_absent(const sd_bus_error& error) {
  for (const char* name : {SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_UNKNOWN_METHOD,
                           SD_BUS_ERROR_UNKNOWN_OBJECT, SD_BUS_ERROR_UNKNOWN_INTERFACE, "org.freedesktop.DBus.Error.Spawn.ServiceNotFound",
                           "org.freedesktop.DBus.Error.Spawn.ExecFailed", "org.freedesktop.DBus.Error.Spawn.ChildExited"})
    if (sd_bus_error_has_name(&error, name)) return true;
  return false;
}

// Bus, Message and Slot start null and are filled through the pointer's address; their release
// functions accept null. Keep them as uncopied locals, since a copy would release the same handle
// twice.
struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() { sd_bus_flush_close_unref(bus); }
};
struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};
struct Error {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~Error() { sd_bus_error_free(&e); }
};
struct Slot {
  sd_bus_slot* slot = nullptr;
  ~Slot() { sd_bus_slot_unref(slot); }
};

// Filled by on_response and read by portal_choose once `answered` is set. A body that cannot be
// read only sets `malformed`; the exception follows after the loop, outside the library's
// callback.
struct Waiting {
  std::string portal;  // unique name of the portal that took the request
  bool answered = false;
  unsigned code = 2;
  std::vector<std::string> uris;
  bool malformed = false;
};

// results a{sv}: only "uris" (as) matters.
int read_results(sd_bus_message* m, Waiting& w) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  // Entering returns 0 at the end of the array, which ends the loop. Whatever is entered has to be
  // left again before the reader can move on.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    if (std::strcmp(key, "uris") == 0) {
      if ((r = sd_bus_message_enter_container(m, 'v', "as")) < 0) return r;
      char** list = nullptr;
      if ((r = sd_bus_message_read_strv(m, &list)) < 0) return r;
      // The strings and the array are allocated for the caller, so each string is freed once
      // copied and the array after them.
      for (char** p = list; p && *p; ++p) {
        w.uris.emplace_back(*p);
        std::free(*p);
      }
      std::free(list);
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int on_response(sd_bus_message* m, void* data, sd_bus_error*) {
  auto& w = *static_cast<Waiting*>(data);
  // Anyone on the bus may send a signal to this path; only the portal's answer counts.
  const char* sender = sd_bus_message_get_sender(m);
  // `portal` stays empty until the reply to OpenFile names the sender, so nothing is accepted
  // before that; after the first answer later ones are ignored.
  if (w.answered || w.portal.empty() || !sender || w.portal != sender) return 0;
  w.answered = true;
  if (sd_bus_message_read(m, "u", &w.code) < 0 || read_results(m, w) < 0) w.malformed = true;
  return 0;
}

// The request object path the portal will use: the caller's unique name without the ':'
// and with '.' as '_', then the token (the portal documents this so that clients can
// subscribe before calling).
std::string request_path(const char* unique, const std::string& token) {
  // For the unique name ":1.42" and token "t7" the result is
  // "/org/freedesktop/portal/desktop/request/1_42/t7".
  std::string sender(unique[0] == ':' ? unique + 1 : unique);
  for (char& c : sender)
    if (c == '.') c = '_';
  return std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
}

// The value travels through C variable arguments, where the type string alone says how it is read:
// "s" needs a const char*, hence the c_str() calls, and "b" an int.
int append_option(sd_bus_message* m, const char* key, const char* type, auto value) {
  return sd_bus_message_append(m, "{sv}", key, type, value);
}

int append_options(sd_bus_message* m, const PortalRequest& req, const std::string& token) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r >= 0) r = append_option(m, "handle_token", "s", token.c_str());
  if (r >= 0) r = append_option(m, "accept_label", "s", req.accept_label.c_str());
  if (r >= 0) r = append_option(m, "modal", "b", 1);
  if (r >= 0) r = append_option(m, "multiple", "b", 0);
  if (r >= 0) r = append_option(m, "directory", "b", req.folder ? 1 : 0);
  if (r >= 0 && !req.start.empty()) {
    // current_folder is a NUL-terminated byte string, not text: file names need not be UTF-8.
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "current_folder");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "ay");
    // The size includes the terminating NUL, so "/a" is sent as three bytes.
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', req.start.c_str(), req.start.size() + 1);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

void close_request(sd_bus* bus, const std::string& handle) {
  // The dialog must not stay on the screen once nobody waits for it; errors do not matter.
  sd_bus_call_method(bus, PORTAL, handle.c_str(), REQUEST, "Close", nullptr, nullptr, nullptr);
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> path_of_file_uri(const std::string& uri) {
  std::string rest;
  if (uri.rfind("file:///", 0) == 0)
    rest = uri.substr(7);
  else if (uri.rfind("file://localhost/", 0) == 0)
    rest = uri.substr(16);
  else
    return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%') {
      // In "/a%20b" the escape starts at i = 2: hi is 2 and lo is 0, which gives 2 * 16 + 0 = 32,
      // a space, and i ends on the last digit for the loop to step past. An escape cut off by the
      // end of the string refuses the whole URI.
      int hi = i + 2 < rest.size() ? hex(rest[i + 1]) : -1, lo = hi >= 0 ? hex(rest[i + 2]) : -1;
      if (lo < 0) return std::nullopt;
      path += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (rest[i] == '?' || rest[i] == '#') {
      return std::nullopt;
    } else {
      path += rest[i];
    }
  }
  if (path.find('\0') != std::string::npos || path.find('\n') != std::string::npos) return std::nullopt;
  return path;
}

PortalAnswer portal_choose(const PortalRequest& req, const char* failed, const PortalLimits& limits) {
  Bus b;
  if (sd_bus_open_user(&b.bus) < 0) return {};
  const char* unique = nullptr;
  if (sd_bus_get_unique_name(b.bus, &unique) < 0) return {};

  std::random_device random;
  std::string token = "reelwright" + std::to_string(random()) + std::to_string(random());
  std::string handle = request_path(unique, token);
  // Declared before `match` so that it is destroyed after the subscription that points to it.
  Waiting waiting;
  // Subscribe before calling, or a quick answer could arrive before anyone listens.
  Slot match;
  if (sd_bus_match_signal(b.bus, &match.slot, nullptr, handle.c_str(), REQUEST, "Response", on_response, &waiting) < 0)
    return {};

  Message call;
  if (sd_bus_message_new_method_call(b.bus, &call.m, PORTAL, PORTAL_PATH, CHOOSER, "OpenFile") < 0 ||
      sd_bus_message_append(call.m, "ss", "", req.title.c_str()) < 0 || append_options(call.m, req, token) < 0)
    throw RuntimeFailure(failed);
  Message reply;
  Error error;
  int r = sd_bus_call(b.bus, call.m, std::chrono::microseconds(limits.call).count(), &error.e, &reply.m);
  if (r < 0) {
    if (portal_absent(error.e)) return {};
    throw RuntimeFailure(failed);
  }
  const char* returned = nullptr;
  // The call was addressed to the well-known name, but signals carry the sender's unique name; the
  // reply supplies it for on_response to compare. Both pointers belong to `reply`, so the strings
  // are copied.
  const char* portal = sd_bus_message_get_sender(reply.m);
  if (sd_bus_message_read(reply.m, "o", &returned) < 0 || !portal) throw RuntimeFailure(failed);
  waiting.portal = portal;
  if (handle != returned) {
    // Older portals choose the path themselves; listen there instead.
    handle = returned;
    Slot other;
    if (sd_bus_match_signal(b.bus, &other.slot, nullptr, handle.c_str(), REQUEST, "Response", on_response, &waiting) < 0)
      throw RuntimeFailure(failed);
    // The swap leaves the old subscription in `other`, which drops it at the end of this block.
    std::swap(match.slot, other.slot);
  }

  auto deadline = std::chrono::steady_clock::now() + limits.answer;
  while (!waiting.answered) {
    // A positive result means something was handled and more may be queued, so the wait below is
    // reached only when nothing is left to do. An answer that came while OpenFile was pending is
    // dispatched here.
    r = sd_bus_process(b.bus, nullptr);
    if (r < 0) throw RuntimeFailure(failed);  // the bus went away
    if (r > 0) continue;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      close_request(b.bus, handle);
      throw RuntimeFailure(failed);
    }
    if (sd_bus_wait(b.bus, std::chrono::duration_cast<std::chrono::microseconds>(left).count()) < 0)
      throw RuntimeFailure(failed);
  }
  if (waiting.malformed) throw RuntimeFailure(failed);
  // 0: chosen; 1: cancelled by the user; 2: the dialog ended another way (closed).
  if (waiting.code != 0) return {true, std::nullopt};
  if (waiting.uris.size() != 1) throw RuntimeFailure(failed);
  auto path = path_of_file_uri(waiting.uris.front());
  if (!path || path->empty() || path->front() != '/') throw RuntimeFailure(failed);
  return {true, std::move(*path)};
}

}  // namespace reelwright::platform::linux_desktop
