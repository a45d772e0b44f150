#pragma once
// The desktop portal's file chooser (org.freedesktop.portal.FileChooser on the session bus),
// which every current desktop provides and which shows the desktop's own dialog. The answer
// comes as a Response signal on a request object, not as the call's reply.

#include <chrono>
#include <optional>
#include <string>

namespace reelwright::platform::linux_desktop {

struct PortalRequest {
  bool folder = true;
  std::string title;
  std::string accept_label;
  std::string start;  // absolute folder to open at, or empty for the portal's default
};

struct PortalLimits {
  // The OpenFile call itself, which may start the portal service first.
  std::chrono::milliseconds call = std::chrono::seconds(30);
  // The user's answer; a dialog still open then is closed.
  std::chrono::milliseconds answer = std::chrono::hours(4);
};

struct PortalAnswer {
  bool available = false;            // false: no session bus or no file chooser portal on it
  std::optional<std::string> path;   // the chosen path; none when the user cancelled
};

// Ask the portal on the session bus (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus).
// Answers `available` false when there is nothing to ask, so that another chooser can be
// tried. Throws RuntimeFailure with `failed` when the portal is there but fails, answers
// something that is not a local path, or gives no answer within the limits.
PortalAnswer portal_choose(const PortalRequest& request, const char* failed, const PortalLimits& limits = {});

// The local path of a file: URI ("file:///media/card%20one" gives "/media/card one"), or
// nothing for another scheme, a remote host or an encoded NUL or slash-less path.
std::optional<std::string> path_of_file_uri(const std::string& uri);

}  // namespace reelwright::platform::linux_desktop
