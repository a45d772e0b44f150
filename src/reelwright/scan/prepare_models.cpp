/*
 * Starts the local model server as a child process, or finds one already answering, and downloads
 * models through its HTTP interface. ensure_server first ends a server left over from an earlier
 * run, then branches on the runtime, starts the program and polls it until it answers. For Ollama,
 * a record file links one run to the next: it is written right after the start, read at the next
 * start and removed once the server has ended. pull needs an answering server at local_ai::URL(),
 * and turns its stream of JSON lines into callbacks and printed progress.
 */
#include "reelwright/scan/prepare_models.hpp"

#include <signal.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "reelwright/base/errors.hpp"
#include "reelwright/base/http_client.hpp"
#include "reelwright/scan/local_ai.hpp"
#include "reelwright/base/paths.hpp"
#include "reelwright/scan/setup_runtime.hpp"

namespace reelwright::prepare_models {

namespace fs = std::filesystem;

namespace {

// Any status but 200 counts as no answer, and so does a transport failure such as a refused
// connection or a timeout. Other exceptions reach the caller.
bool server_answers(std::chrono::milliseconds timeout) {
  http::Request request;
  request.url = local_ai::URL() + "/api/tags";
  request.total_timeout = timeout;
  try {
    return http::perform(request).status == 200;
  } catch (const http::TransportError&) {
    return false;
  }
}

// The start time of process `pid` in clock ticks since boot (field 22 of /proc/<pid>/stat),
// which together with the pid names one process: a pid is reused, the pair is not.
std::optional<std::string> start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Field 2 is the program's name in parentheses and may itself hold spaces or ')', so counting
  // starts after the last ')'. A process that is gone gives an empty text and so no start time.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // The first word after the name is field 3, so the 20th word read is field 22.
  for (int index = 3; index <= 22 && fields >> field; ++index)
    if (index == 22) return field;
  return std::nullopt;
}

fs::path record_path(const Place& place) { return place.data / "ollama.pid"; }

void write_record(const Place& place, pid_t pid) {
  auto started = start_time(pid);
  // Without a start time the pid could later match an unrelated process, so no record is written
  // at all.
  if (!started) return;
  Json record = {{"pid", pid}, {"start", *started}, {"executable", place.executable.string()}};
  auto path = record_path(place);
  auto temporary = path;
  // Written beside the record and renamed over it once the stream is closed, so a reader finds the
  // old record or the whole new one, never half of one.
  temporary += ".partial";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << dump_compact(record);
    if (!out.flush()) return;  // without a record an orphan is only ended by its death signal
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
}

}  // namespace

void end_orphaned_server(const Place& place) {
  auto path = record_path(place);
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  Json record = Json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                            nullptr, false);
  in.close();
  std::error_code ec;
  // Text that is not JSON parses to a discarded value, which is no object. The object check comes
  // first because looking up a key in another type throws; a missing key reads as null and fails
  // its type check.
  if (record.is_object() && record["pid"].is_number_integer() && record["start"].is_string() &&
      record["executable"].is_string() && record["executable"] == place.executable.string()) {
    // The signals below go to the group -pid, so the pid must be above 1: 0 would name this
    // program's own group, and -1 every process it may signal.
    auto pid = static_cast<pid_t>(record["pid"].get<long>());
    // Only the very process that was recorded: a reused pid has another start time.
    if (pid > 1 && start_time(pid) == record["start"].get<std::string>()) {
      std::cerr << "Ending the local model server (process " << pid << ") left behind by an earlier run" << std::endl;
      ::kill(-pid, SIGTERM);
      // Waits at most 30 times 100 ms, about 3 seconds, and stops early once the pid no longer has
      // the recorded start time. The SIGKILL then reaches members of the group that outlived
      // SIGTERM.
      for (int i = 0; i < 30 && start_time(pid) == record["start"].get<std::string>(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::kill(-pid, SIGKILL);
    }
  }
  // The record goes even when nothing matched, so a stale or damaged one is not looked at again.
  fs::remove(path, ec);
}

void forget_server(const Place& place) {
  std::error_code ec;
  fs::remove(record_path(place), ec);
}


Place Place::current() {
  Place place{paths::folders().data, setup_runtime::ollama_executable()};
  place.runtime = setup_runtime::installed_runtime().value_or(local_ai::Runtime::Ollama);
  // Filled in whenever a lite record exists, whichever runtime was chosen above; otherwise both
  // paths stay empty.
  if (Json lite = setup_runtime::lite_record(); !lite.is_null()) {
    place.node = lite["node"].get<std::string>();
    place.lite_program = lite["program"].get<std::string>();
  }
  return place;
}

// Profile and models live under place.data, and the server listens on loopback only. Two parallel
// requests are allowed from 12000 MB of GPU memory: 11999 still gives "1".
std::vector<platform::EnvironmentChange> server_environment(const Place& place) {
  return {
      {"HOME", (place.data / "ollama-profile").string()},
      {"OLLAMA_HOST", "127.0.0.1:" + std::to_string(local_ai::port())},
      {"OLLAMA_MODELS", (place.data / "models").string()},
      {"OLLAMA_NUM_PARALLEL", local_ai::gpu_memory_mb() >= 12000 ? "2" : "1"},
      {"OLLAMA_MAX_LOADED_MODELS", "2"},
      {"OLLAMA_NO_CLOUD", "1"},
  };
}

namespace {

std::unique_ptr<platform::ChildProcess> ensure_lite_server(const Place& place) {
  const bool named = local_ai::port_named();
  // Only a named port can be probed before the start; otherwise the port is known only once the
  // child has written its port file.
  if (named && server_answers(std::chrono::seconds(2))) return nullptr;
  fs::create_directories(place.data);
  const fs::path port_file = place.data / "lite-models.port";
  std::error_code ec;
  // A port file from an earlier run must go first, or the loop below could read its old port
  // before the new server writes its own.
  fs::remove(port_file, ec);
  const fs::path log = place.data / "lite-models.log";
  auto process = std::make_unique<platform::ChildProcess>(platform::ChildProcess::start(
      {place.node.string(), place.lite_program.string(), "serve", "--host", "127.0.0.1", "--port",
       named ? std::to_string(local_ai::port()) : "0", "--port-file", port_file.string()},
      {}, {log, log}));
  // Loading the models takes a few seconds on a small machine.
  for (int attempt = 0; attempt < 60; ++attempt) {
    std::ifstream in(port_file);
    int port = 0;
    // A file that is missing, empty or without a positive number means not ready yet; it is opened
    // afresh at each attempt.
    if (in >> port && port > 0) {
      // Must precede the probe, which takes its address from local_ai.
      if (!named) local_ai::set_port(port);
      if (server_answers(std::chrono::seconds(1))) return process;
    }
    if (!process->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  process->terminate();
  throw RuntimeFailure("Local model server did not start. See data/lite-models.log");
}

}  // namespace

std::unique_ptr<platform::ChildProcess> ensure_server(const Place& place) {
  // A server this workspace started in a run that never reached its quit sequence would
  // otherwise pass for one that somebody else runs, and live on for ever.
  end_orphaned_server(place);
  // The orphan check above runs for this runtime too, since the workspace may have used Ollama in
  // its last run. The lite server itself gets no record.
  if (place.runtime == local_ai::Runtime::Lite) return ensure_lite_server(place);
  if (server_answers(std::chrono::seconds(2))) return nullptr;
  fs::create_directories(place.data / "ollama-profile");
  platform::ProcessOptions options;
  options.environment = server_environment(place);
  options.die_with_program = true;
  const fs::path log = place.data / "ollama.log";
  auto process = std::make_unique<platform::ChildProcess>(
      platform::ChildProcess::start({place.executable.string(), "serve"}, options, {log, log}));
  // Recorded before the server answers, so that a program that dies during the wait below still
  // leaves the next run a trace of it.
  write_record(place, process->pid());
  // The pauses add up to 30 seconds; with probes that each use their full second, the wait can
  // reach about 90.
  for (int attempt = 0; attempt < 60; ++attempt) {
    if (server_answers(std::chrono::seconds(1))) return process;
    if (!process->running()) break;  // it has ended: waiting longer cannot help
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Ended first, forgotten second: if the program stops between the two, the record is still there
  // for the next run.
  process->terminate();
  forget_server(place);
  throw RuntimeFailure("Local model server did not start. See data/ollama.log");
}

std::optional<std::string> progress_line(const std::string& model, const Json& event, int& last_tens) {
  auto number = [&](const char* key) -> double {
    // A missing or non-numeric value reads as 0, so an event without a total falls through to its
    // status text.
    return event.contains(key) && event[key].is_number() ? event[key].get<double>() : 0.0;
  };
  double total = number("total");
  if (total != 0) {
    int percent = static_cast<int>(100 * number("completed") / total);
    // Starting from -1, 5% prints (tens 0), 9% is skipped and 12% prints (tens 1). The comparison
    // is for difference, not growth, so a fall from 100% to 3% prints again.
    if (percent / 10 == last_tens) return std::nullopt;
    last_tens = percent / 10;
    return model + ": " + std::to_string(percent) + "%";
  }
  std::string status = event.contains("status") && event["status"].is_string() ? event["status"].get<std::string>() : "";
  return model + ": " + status;
}

void pull(const std::string& model, const Progress& progress) {
  http::Request request;
  request.method = "POST";
  request.url = local_ai::URL() + "/api/pull";
  request.headers = {"Content-Type: application/json"};
  request.body = dump_compact(Json{{"model", model}});
  request.connect_timeout = std::chrono::seconds(120);
  // Limits are set for connecting and reading only; a total_timeout, as server_answers uses, would
  // cut off a long download.
  request.read_timeout = std::chrono::seconds(120);

  std::string pending;
  int last_tens = -1;
  auto handle_line = [&](const std::string& line) {
    // Also covers the final call below, where nothing is pending if the stream ended with a
    // newline.
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    Json event = Json::parse(line, nullptr, false);
    if (event.is_discarded()) throw RuntimeFailure("The model server sent an unreadable progress line.");
    if (event.contains("error")) {
      throw RuntimeFailure(event["error"].is_string() ? event["error"].get<std::string>() : dump_compact(event["error"]));
    }
    // The callback gets each event that is not an error, including those whose printed line is
    // held back.
    if (progress) progress(model, event);
    if (auto text = progress_line(model, event, last_tens)) std::cout << *text << std::endl;
  };
  http::Response res;
  try {
    res = http::perform(request, [&](const http::Response& head, std::string_view chunk) {
      if (head.status >= 400) {  // the error answer is read whole below
        pending.append(chunk);
        return;
      }
      // A chunk can end in the middle of a line. Complete lines are taken off the front, and the
      // rest waits for the next chunk: '{"a":' followed by '1}' and a newline is handled once, as
      // one event.
      pending.append(chunk);
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        handle_line(line);
      }
    });
  } catch (const http::TransportError& e) {
    throw OsError(e.timed_out ? OsError::Kind::TimedOut : OsError::Kind::Other,
                  "Could not download " + model + ": " + e.what() + ".");
  }
  if (res.status >= 400) {
    // An error body that is not JSON, or has no error text, falls back to the message with the
    // status number.
    Json answer = Json::parse(pending, nullptr, false);
    if (answer.is_object() && answer.contains("error") && answer["error"].is_string())
      throw RuntimeFailure(answer["error"].get<std::string>());
    throw RuntimeFailure("Could not download " + model + ": the model server answered " + std::to_string(res.status) + ".");
  }
  // The last line may come without a newline. This has to follow the status check, because after
  // an error answer pending holds the error body, not an event.
  handle_line(pending);
}

}  // namespace reelwright::prepare_models
