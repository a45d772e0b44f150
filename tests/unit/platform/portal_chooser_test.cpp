// The desktop portal's file chooser over a real session bus (dbus-daemon of the test's own)
// with a stand-in portal service that records each OpenFile request and answers with a
// Response signal on the request object, as xdg-desktop-portal does.

#include "platform/linux/portal_chooser.hpp"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "error_of.hpp"
#include "harness.hpp"
#include "platform/folder_picker.hpp"
#include "platform/process.hpp"
#include "scoped_env.hpp"

namespace reelwright::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using linux_desktop::path_of_file_uri;
using linux_desktop::portal_choose;
using rwtest::error_of;
using rwtest::ScopedEnv;

// How the stand-in answers OpenFile.
struct Behaviour {
  // Respond answers the call and then sends the signal, Silent answers the call but sends no
  // signal, and NoReply leaves the call itself open.
  enum Mode { Respond, Silent, NoReply } mode = Respond;
  unsigned code = 0;
  // Left empty, the signal carries no "uris" entry at all, not an empty list.
  std::vector<std::string> uris;
  bool forged_first = false;  // another connection sends a Response to the request first
};

// What the latest OpenFile call carried. A new request replaces the whole record, which also sets
// closed back to false.
struct Recorded {
  std::string parent, title;
  std::map<std::string, std::string> options;  // booleans as "true"/"false", bytes raw
  bool closed = false;
};

// Both bus connections are opened, used and closed on thread_, since an sd_bus connection must not
// be used from several threads at once. The test thread meets the service through lock_, the two
// atomics and the start-up promise.
class StandInPortal {
 public:
  // Blocks until serve() has asked for the bus name and registered the chooser object, so a pick
  // made right after construction finds the portal there.
  StandInPortal(std::string address, Behaviour behaviour) : address_(std::move(address)), behaviour_(std::move(behaviour)) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { serve(ready); });
    started.get();
  }
  // serve() looks at the flag between waits, so the join can take up to about 50 ms on an idle
  // bus.
  ~StandInPortal() {
    stop_ = true;
    thread_.join();
  }
  Recorded recorded() {
    std::lock_guard g(lock_);
    return recorded_;
  }
  int requests() const { return requests_; }

 private:
  // Runs on the bus thread, from sd_bus_process in serve(). The lock is held to the end, so
  // recorded() called after the signal has arrived waits until this handler is done. Returning 1
  // marks the message as handled.
  static int open_file(sd_bus_message* m, void* data, sd_bus_error*) {
    auto& self = *static_cast<StandInPortal*>(data);
    std::lock_guard g(self.lock_);
    ++self.requests_;
    Recorded rec;
    const char *parent = nullptr, *title = nullptr;
    EXPECT_GE(sd_bus_message_read(m, "ss", &parent, &title), 0);
    rec.parent = parent;
    rec.title = title;
    // The options are an array of dictionary entries, each a key and a variant. Entering a
    // container at the end of the array gives 0, which ends the loop.
    EXPECT_GE(sd_bus_message_enter_container(m, 'a', "{sv}"), 0);
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      const char* contents = nullptr;
      // A variant can be entered only with the type it holds, so that type is read ahead here and
      // then decides which branch reads the value.
      sd_bus_message_peek_type(m, nullptr, &contents);
      sd_bus_message_enter_container(m, 'v', contents);
      if (std::strcmp(contents, "s") == 0) {
        const char* text = nullptr;
        sd_bus_message_read(m, "s", &text);
        rec.options[key] = text;
      } else if (std::strcmp(contents, "b") == 0) {
        int flag = 0;
        sd_bus_message_read(m, "b", &flag);
        rec.options[key] = flag ? "true" : "false";
      } else if (std::strcmp(contents, "ay") == 0) {
        const void* bytes = nullptr;
        size_t size = 0;
        sd_bus_message_read_array(m, 'y', &bytes, &size);
        // Built with the size, so a trailing NUL stays part of the value and the tests can ask for
        // it.
        rec.options[key] = std::string(static_cast<const char*>(bytes), size);
      } else {
        // An unexpected type is stepped over and leaves a marker text under its key, so comparing
        // the options shows it as a difference instead of losing it.
        sd_bus_message_skip(m, contents);
        rec.options[key] = std::string("type ") + contents;
      }
      // Leaves the variant, then the dictionary entry, so that the next round starts at the
      // following element.
      sd_bus_message_exit_container(m);
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    self.recorded_ = rec;

    // The request object the portal documents: sender without ':' and with '.' as '_'.
    std::string sender = sd_bus_message_get_sender(m) + 1;
    // The colon is already cut off, so a sender ":1.42" ends up as "1_42" in the path.
    for (char& c : sender)
      if (c == '.') c = '_';
    // The last part is the token the client chose, so a client can work out this path and listen
    // for the signal before its call returns.
    std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + rec.options["handle_token"];
    sd_bus* bus = sd_bus_message_get_bus(m);
    // Registered before the reply goes out, so a Close sent as soon as the client has the handle
    // finds an object to answer it.
    sd_bus_add_object_vtable(bus, nullptr, handle.c_str(), "org.freedesktop.portal.Request", REQUEST_VTABLE, &self);
    const Behaviour& b = self.behaviour_;
    // Still 1, as with 0 sd-bus would go on looking for a handler and answer with an error, and
    // the client would not have to run into its own time limit.
    if (b.mode == Behaviour::NoReply) return 1;  // the call is never answered
    sd_bus_reply_method_return(m, "o", handle.c_str());
    if (b.mode == Behaviour::Silent) return 1;
    // The forged signal has the right path, interface and name, a success code and another folder.
    // A client that does not check the sender would return /etc.
    if (b.forged_first) respond(self.forger_, handle, 0, {"file:///etc"});
    respond(bus, handle, b.code, b.uris);
    return 1;
  }

  // Only notes the call for the test to read. The empty reply lets a client that waits for the
  // result of Close go on.
  static int close_request(sd_bus_message* m, void* data, sd_bus_error*) {
    auto& self = *static_cast<StandInPortal*>(data);
    {
      std::lock_guard g(self.lock_);
      self.recorded_.closed = true;
    }
    return sd_bus_reply_method_return(m, "");
  }

  // Builds a signal of type "ua{sv}", the code followed by the results. It has no destination, so
  // the bus hands it to the connections whose match rules fit.
  static void respond(sd_bus* bus, const std::string& handle, unsigned code, const std::vector<std::string>& uris) {
    sd_bus_message* signal = nullptr;
    sd_bus_message_new_signal(bus, &signal, handle.c_str(), "org.freedesktop.portal.Request", "Response");
    sd_bus_message_append(signal, "u", code);
    sd_bus_message_open_container(signal, 'a', "{sv}");
    // A result the client does not use comes first, as the real portal sends "choices".
    sd_bus_message_append(signal, "{sv}", "writable", "b", 1);
    if (!uris.empty()) {
      std::vector<char*> list;
      for (const std::string& u : uris) list.push_back(const_cast<char*>(u.c_str()));
      // sd_bus_message_append_strv finds the end of the list by a null pointer.
      list.push_back(nullptr);
      sd_bus_message_open_container(signal, 'e', "sv");
      sd_bus_message_append(signal, "s", "uris");
      sd_bus_message_open_container(signal, 'v', "as");
      sd_bus_message_append_strv(signal, list.data());
      sd_bus_message_close_container(signal);
      sd_bus_message_close_container(signal);
    }
    sd_bus_message_close_container(signal);
    EXPECT_GE(sd_bus_send(bus, signal, nullptr), 0);
    // Nothing else drives forger_, so a signal left in its queue would stay there until the
    // connection is closed.
    sd_bus_flush(bus);
    sd_bus_message_unref(signal);
  }

  // Being a bus client makes the connection greet the daemon and receive a unique name. Without
  // that it would be treated as a direct link between two peers.
  static sd_bus* connect(const std::string& address) {
    sd_bus* bus = nullptr;
    EXPECT_GE(sd_bus_new(&bus), 0);
    sd_bus_set_address(bus, address.c_str());
    sd_bus_set_bus_client(bus, 1);
    EXPECT_GE(sd_bus_start(bus), 0);
    return bus;
  }

  // The promise is kept only after the name and the object are set up, as the constructor waits
  // for it. The loop then handles one message per sd_bus_process call until none is left, and
  // sleeps.
  void serve(std::promise<void>& ready) {
    sd_bus* bus = connect(address_);
    forger_ = connect(address_);
    EXPECT_GE(sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0), 0);
    EXPECT_GE(sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/portal/desktop",
                                       "org.freedesktop.portal.FileChooser", CHOOSER_VTABLE, this),
              0);
    ready.set_value();
    while (!stop_) {
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      // The limit is in microseconds: 50000 is 50 ms, the longest an idle loop goes without
      // looking at stop_.
      sd_bus_wait(bus, 50000);
    }
    sd_bus_flush_close_unref(forger_);
    sd_bus_flush_close_unref(bus);
  }

  // Static members, so that their initialisers after the class may name the private handlers.
  static const sd_bus_vtable CHOOSER_VTABLE[];
  static const sd_bus_vtable REQUEST_VTABLE[];

  std::string address_;
  Behaviour behaviour_;
  std::mutex lock_;
  Recorded recorded_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  sd_bus* forger_ = nullptr;
  std::thread thread_;
};

// OpenFile takes the parent window, the title and the options, and gives back the path of the
// request object.
const sd_bus_vtable StandInPortal::CHOOSER_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", StandInPortal::open_file, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};
const sd_bus_vtable StandInPortal::REQUEST_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", StandInPortal::close_request, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// A session bus of the test's own, with no service directories: nothing is started on demand.
class Portal : public ::testing::Test {
 protected:
  void SetUp() override {
    rwtest::write_file(dir_.path() / "bus.conf", "<busconfig><type>session</type><listen>unix:path=" +
                                                     (dir_.path() / "bus").string() +
                                                     "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                                     "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    // With --nofork the daemon stays the very process started here, so daemon_ holds the right
    // one.
    daemon_ = ChildProcess::start({"dbus-daemon", "--config-file=" + (dir_.path() / "bus.conf").string(), "--nofork", "--nopidfile"});
    // Waits up to 200 times 10 ms, about 2 s, for the socket to appear.
    for (int i = 0; i < 200 && !fs::exists(dir_.path() / "bus"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(dir_.path() / "bus")) << "dbus-daemon did not start";
    // A zenity that answers too, to show which chooser was used.
    fs::create_directories(dir_.path() / "bin");
    rwtest::write_file(dir_.path() / "bin" / "zenity", "#!/bin/sh\necho /from/zenity\n");
    // Without the execute bit a search along PATH would pass over this file and could find a real
    // zenity.
    fs::permissions(dir_.path() / "bin" / "zenity", fs::perms::owner_all);
  }

  std::string address() const { return "unix:path=" + (dir_.path() / "bus").string(); }

  // First on purpose: address() and path_ use the folder in their initialisers, and as members are
  // destroyed in reverse order, the folder outlasts the daemon.
  rwtest::TempDir dir_;
  ChildProcess daemon_;
  ScopedEnv display_{"DISPLAY", ":0"};
  // Unset, so that a test which takes DISPLAY away has no display left.
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", address()};
  ScopedEnv path_{"PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"};
};

TEST_F(Portal, TheChoiceComesFromTheResponseSignal) {
  struct Case {
    const char* what;
    bool folder;
    std::string initial;
    Behaviour behaviour;
    std::optional<std::string> result;
    std::map<std::string, std::string> options;  // handle_token aside
  };
  const std::map<std::string, std::string> folder_options{
      {"accept_label", "Select folder"}, {"modal", "true"}, {"multiple", "false"}, {"directory", "true"}};
  // The added character is a real NUL, so "/media/card one" with its 15 characters becomes 16
  // bytes. Adding the literal "\0" would add nothing.
  auto with_start = [](auto options, const std::string& start) {
    options["current_folder"] = std::string(start) + '\0';
    return options;
  };
  // The padded start is expected without its outer spaces, and the relative one is expected to
  // leave current_folder out. In the results %20, %23 and %25 have become a space, "#" and "%".
  const Case cases[] = {
      {"a folder, its start as a NUL-terminated byte string", true, "  /media/card one  ",
       {.uris = {"file:///media/card%20one/DCIM"}}, "/media/card one/DCIM", with_start(folder_options, "/media/card one")},
      {"a file from the default place", false, "relative/start", {.uris = {"file:///srv/A%23%25.MP4"}}, "/srv/A#%.MP4",
       {{"accept_label", "Select file"}, {"modal", "true"}, {"multiple", "false"}, {"directory", "false"}}},
      {"cancelled by the user", true, "", {.code = 1}, std::nullopt, folder_options},
      {"ended another way", true, "", {.code = 2}, std::nullopt, folder_options},
      {"a forged answer from another connection is ignored", true, "", {.uris = {"file:///media/x"}, .forged_first = true},
       "/media/x", folder_options},
  };
  for (const Case& c : cases) {
    StandInPortal portal(address(), c.behaviour);
    auto got = c.folder ? choose_folder(c.initial) : choose_file(c.initial);
    EXPECT_EQ(got, c.result) << c.what;
    Recorded rec = portal.recorded();
    EXPECT_EQ(rec.parent, "") << c.what;
    EXPECT_EQ(rec.title, c.folder ? "Choose footage or drive - ReelWright" : "Choose replacement footage - ReelWright");
    // The token is the client's own choice, so its presence is checked and it is then taken out,
    // which lets the rest be compared exactly.
    EXPECT_FALSE(rec.options["handle_token"].empty()) << c.what;
    rec.options.erase("handle_token");
    EXPECT_EQ(rec.options, c.options) << c.what;
    EXPECT_FALSE(rec.closed) << c.what;
  }
}

// The signal reports success in these cases, so the failure has to come from its contents: no
// path, two paths, a web address, another host, an escaped NUL and an escape cut short.
TEST_F(Portal, AnswersThatAreNotOneLocalPathFail) {
  const std::vector<std::vector<std::string>> answers{
      {}, {"file:///a", "file:///b"}, {"https://example.com/clip.mp4"}, {"file://nas/share"}, {"file:///a%00b"}, {"file:///a%2"}};
  for (const auto& uris : answers) {
    StandInPortal portal(address(), {.uris = uris});
    EXPECT_EQ(error_of([] { choose_folder(); }), PICKER_FAILED) << (uris.empty() ? "" : uris.front());
  }
  // The picker lock was given back each time.
  StandInPortal portal(address(), {.uris = {"file:///ok"}});
  EXPECT_EQ(choose_folder(), "/ok");
}

TEST_F(Portal, WithoutAPortalTheNextChooserIsUsed) {
  // A bus without the portal, then no bus at all.
  EXPECT_EQ(choose_folder(), "/from/zenity");
  ScopedEnv none("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "missing").string());
  EXPECT_EQ(choose_file(), "/from/zenity");
  // Without a display nothing is asked, the portal included.
  StandInPortal portal(address(), {.uris = {"file:///media"}});
  // The working bus is back, so the missing display is the one reason left for the request count
  // to stay 0.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address());
  ScopedEnv display("DISPLAY", std::nullopt);
  EXPECT_EQ(error_of([] { choose_folder(); }), PICKER_UNAVAILABLE);
  EXPECT_EQ(portal.requests(), 0);
}

TEST_F(Portal, APortalThatNeverAnswersIsGivenUpWithinItsLimits) {
  linux_desktop::PortalRequest request{.folder = true, .title = "t", .accept_label = "Select folder"};
  {
    // The dialog is up but the answer never comes: the request is closed, so no dialog stays.
    StandInPortal portal(address(), {.mode = Behaviour::Silent});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { portal_choose(request, "gave up", {.call = 5s, .answer = 300ms}); }), "gave up");
    // 3 s lies between the two limits, so the check fails if the wait for the signal used the 5 s
    // meant for the call.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // Read right after the exception, so the Close must have reached the portal before
    // portal_choose gave up.
    EXPECT_TRUE(portal.recorded().closed);
  }
  {
    // The call itself is never answered.
    StandInPortal portal(address(), {.mode = Behaviour::NoReply});
    auto started = std::chrono::steady_clock::now();
    // The limits are swapped here, so the short one now has to cover the call.
    EXPECT_EQ(error_of([&] { portal_choose(request, "gave up", {.call = 300ms, .answer = 5s}); }), "gave up");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
}

TEST(FileUri, LocalPathsOnly) {
  // The host may be empty or localhost. Escapes count in either letter case, as %e2%82%ac gives
  // the three bytes of the euro sign. An escaped line break, a broken escape and a bare "?" give
  // no path.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"file:///media/card%20one", "/media/card one"},
      {"file://localhost/srv/x", "/srv/x"},
      {"file:///caf%C3%A9/%e2%82%ac", "/café/€"},
      {"file:///", "/"},
      {"file://nas/share", std::nullopt},
      {"smb://nas/share", std::nullopt},
      {"file:///a%0Ab", std::nullopt},
      {"file:///a%zz", std::nullopt},
      {"file:///a?b", std::nullopt},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(path_of_file_uri(uri), path) << uri;
}

}  // namespace
}  // namespace reelwright::platform
