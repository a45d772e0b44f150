// The entry point: settles folders, port and log streams, then runs the main routine, which
// reuses or stops a running instance, guards against a second one, opens the catalogue,
// serves and quits in order.

#include <curl/curl.h>
#include <csignal>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "app/probe.hpp"
#include "app/server.hpp"
#include "platform/desktop.hpp"
#include "platform/instance_guard.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/base/errors.hpp"
#include "reelwright/base/paths.hpp"
#include "reelwright/scan/setup_runtime.hpp"
#include "reelwright/store/sqlite_runtime.hpp"

namespace rw = reelwright;

// The build says whether this is the installed program (see CMakeLists.txt).
#ifndef REELWRIGHT_PACKAGED
#define REELWRIGHT_PACKAGED 0
#endif

namespace {

constexpr int DEFAULT_PORT = 48765;
constexpr const char* ALREADY_RUNNING =
    "ReelWright is already starting or quitting. Please try again shortly.";

struct Options {
  bool desktop = false;
  bool setup = false;
  bool quit = false;
  bool no_window = false;
  std::optional<std::string> runtime_report;
};

// The catalogue and server live until the process ends; request threads that are still
// running at exit may use them, so they are never destroyed.
rw::Catalogue* the_catalogue = nullptr;
// The terminal the installed program was started from, when its output goes to the log.
FILE* terminal = nullptr;
rw::app::Server* the_server = nullptr;

int read_port() {
  const char* text = std::getenv("REELWRIGHT_PORT");
  if (!text) return DEFAULT_PORT;
  std::string value = text;
  std::size_t used = 0;
  long port = 0;
  try {
    port = std::stol(value, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  while (used < value.size() && std::isspace(static_cast<unsigned char>(value[used]))) ++used;
  if (used == 0 || used != value.size())
    throw rw::InvalidValue("REELWRIGHT_PORT must be a decimal number, not \"" + value + "\"");
  return static_cast<int>(port);
}

void redirect_logs(const std::filesystem::path& data) {
  auto out = data / "server.log";
  auto err = data / "server-errors.log";
  if (std::freopen(out.c_str(), "a", stdout)) std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (std::freopen(err.c_str(), "a", stderr)) std::setvbuf(stderr, nullptr, _IOLBF, 0);
}

std::string desktop_url(int port, bool setup) {
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  if (setup) url += "/?setup=download";
  return url;
}

void open_desktop(int port, bool setup) {
  auto url = desktop_url(port, setup);
  auto profile = rw::paths::folders().data / "browser-profile";
  if (!rw::platform::open_app_window(url, profile))
    std::cout << "Open " << url << " in a browser to use ReelWright." << std::endl;
}

void write_runtime_report(const std::string& file) {
  rw::Json report = rw::sqlite_runtime::report();
  std::string text = report.dump(2, ' ', false);
  auto temp = file + ".partial";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Could not write " + file);
    out << text;
    if (!out.flush()) throw std::runtime_error("Could not write " + file);
  }
  std::filesystem::rename(temp, file);
}

// Ctrl+C or a termination request runs the same quit sequence as POST /api/quit; a second
// one ends the process at once (a started model server dies with it, see process.hpp).
void watch_interrupts(sigset_t signals) {
  std::thread([signals] {
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    the_server->request_quit();
    sigwait(&signals, &signal_number);
    std::_Exit(128 + signal_number);
  }).detach();
}

int main_routine(const Options& options, int port) {
  if (options.runtime_report) {
    write_runtime_report(*options.runtime_report);
    return 0;
  }
  const auto& folders = rw::paths::folders();
  if (options.desktop || options.quit || rw::paths::is_packaged()) {
    if (auto state = rw::app::probe_instance(port);
        state && state->is_object() && state->value("app", "") == "ReelWright") {
      if (options.quit) {
        rw::app::ask_instance_to_quit(port, state->value("token", ""));
      } else if (!options.no_window) {
        open_desktop(port, options.setup);
      }
      return 0;
    }
  }
  if (options.quit) return 0;

  rw::platform::InstanceGuard guard;
  if (!guard.acquire("ReelWright_" + std::to_string(port))) throw rw::RuntimeFailure(ALREADY_RUNNING);

  // Signals are taken by one watcher thread; every thread started from here inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  the_catalogue = new rw::Catalogue(folders.data);
  the_server = new rw::app::Server(*the_catalogue, port, folders.assets / "web", folders.workspace);
  watch_interrupts(signals);

  // An installed model runtime (Ollama or the lite models) is started in the background at
  // every start.
  if (rw::setup_runtime::installed_runtime()) {
    try {
      the_server->prepare(false);
    } catch (const std::exception& e) {
      std::cerr << "Could not start the local model server: " << e.what() << std::endl;
    }
  }

  std::cout << "ReelWright: http://127.0.0.1:" << the_server->port() << std::endl;
  if (terminal) {
    std::fprintf(terminal, "ReelWright: http://127.0.0.1:%d\n", the_server->port());
    std::fflush(terminal);
  }
  if (!options.no_window && (options.desktop || rw::paths::is_packaged()))
    open_desktop(the_server->port(), options.setup);

  the_server->serve();
  the_server->join_quit();
  // Let answers in flight (the quit answer among them) reach their clients.
  the_server->drain(std::chrono::seconds(3));
  the_server->end_threads(std::chrono::seconds(2));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  rw::paths::set_packaged(REELWRIGHT_PACKAGED != 0);
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  CLI::App cli("ReelWright: a footage catalogue.", "reelwright");
  cli.add_flag("--desktop", options.desktop,
               "Open the application window; also look for a running instance");
  cli.add_flag("--setup", options.setup, "Open setup and download required local components");
  cli.add_flag("--quit", options.quit, "Stop a running instance and exit");
  cli.add_flag("--no-window", options.no_window, "Never open a window");
  cli.add_option("--runtime-report", options.runtime_report,
                 "Write the SQLite runtime report to FILE and exit")
      ->type_name("FILE");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    cli.exit(e);
    return 2;
  }

  bool report_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--runtime-report" || arg.starts_with("--runtime-report=")) report_only = true;
  }

  int port = DEFAULT_PORT;
  try {
    rw::sqlite_runtime::ensure_runtime();
    rw::paths::set(rw::paths::resolve(rw::paths::current_environment()));
    port = read_port();
  } catch (const std::exception& e) {
    std::cerr << "ReelWright could not start: " << e.what() << std::endl;
    return 1;
  }
  const auto& folders = rw::paths::folders();
  try {
    if (!report_only) std::filesystem::create_directories(folders.data);
  } catch (const std::exception& e) {
    std::cerr << "ReelWright could not start: " << e.what() << std::endl;
    return 1;
  }
  if (rw::paths::is_packaged() && !report_only) {
    // The log takes standard output; a terminal that started the program still gets the address.
    if (isatty(STDOUT_FILENO)) terminal = fdopen(dup(STDOUT_FILENO), "w");
    redirect_logs(folders.data);
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  try {
    return main_routine(options, port);
  } catch (const std::exception& e) {
    std::cerr << "ReelWright could not start\n" << typeid(e).name() << ": " << e.what() << std::endl;
    if (rw::paths::is_packaged() && !report_only)
      rw::platform::show_start_failure("ReelWright could not start. See " +
                                       (folders.data / "server-errors.log").string());
    return 1;
  }
}
