#pragma once
// The program's one way to start other programs. Every child gets an argument vector (never
// a shell), its own process group (so a time-out or a quit can end the child together with
// everything it started), standard input from /dev/null and no descriptors of ours beyond
// the three standard ones.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace reelwright::platform {

using Clock = std::chrono::steady_clock;

// One change to the inherited environment: `value` set replaces or adds the variable,
// `value` empty removes it.
struct EnvironmentChange {
  std::string name;
  std::optional<std::string> value;
};

struct ProcessOptions {
  std::optional<std::filesystem::path> working_folder;  // none: the program's own
  std::vector<EnvironmentChange> environment;           // applied in order
  // ChildProcess only: the child gets SIGTERM when this program ends, however it ends (a
  // server the program started must not outlive it).
  bool die_with_program = false;
};

struct ProcessResult {
  int exit_code = 0;     // the child's exit status; 128 + signal number when a signal ended it
  int term_signal = 0;   // the signal that ended the child, 0 when it exited by itself
  bool timed_out = false;
  std::string out;       // everything the child wrote to standard output
  std::string err;       // everything the child wrote to standard error
  Clock::duration elapsed{};

  bool succeeded() const { return !timed_out && exit_code == 0; }
};

// Runs `argv` to its end and returns its output. argv[0] is the program: a path when it
// contains "/", else looked up in PATH of the child's environment. Both output streams are
// read concurrently, so a child that fills one pipe never blocks. When `timeout` passes, the
// whole process group is killed and the child reaped; the result then has `timed_out` set
// and whatever output had arrived. Members of the group still running when the child itself
// ends are killed too, so nothing started through here outlives its call.
// Throws OsError when the program or the working folder cannot be found or the program
// cannot be started (message: "Could not start <program>: <system error>.").
ProcessResult run_process(const std::vector<std::string>& argv, Clock::duration timeout,
                          const ProcessOptions& options = {});

// Where a long-running child's output goes.
struct ChildOutput {
  std::optional<std::filesystem::path> stdout_file;  // appended to; none: /dev/null
  std::optional<std::filesystem::path> stderr_file;  // appended to; none: /dev/null
};

// A long-running child in a process group of its own (a model server, a browser window).
// The owner ends the whole group with `terminate`; destroying an owning object terminates
// it too, so a server cannot be left behind by an early return. `release` gives up
// ownership for children that must outlive the program's interest in them (a browser).
class ChildProcess {
 public:
  // Starts `argv` like run_process does and returns at once. Throws OsError as run_process.
  static ChildProcess start(const std::vector<std::string>& argv, const ProcessOptions& options = {},
                            const ChildOutput& output = {});

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The child's process id, which is also its process group id; 0 when there is none.
  pid_t pid() const { return pid_; }

  // True while the child itself has not exited. Reaps it when it has.
  bool running();

  // Waits up to `timeout` for the child to exit; returns its exit code (128 + signal when a
  // signal ended it), or nothing when it still runs.
  std::optional<int> wait(Clock::duration timeout);

  // Ends the whole process group: SIGTERM, then SIGKILL for what is left after `grace`.
  // Reaps the child and returns its exit code (128 + signal when a signal ended it); nothing
  // when there was no child.
  std::optional<int> terminate(Clock::duration grace = std::chrono::seconds(3));

  // Stops owning the child: it keeps running, and a background thread reaps it when it
  // exits so that it never lingers as a zombie.
  void release();

 private:
  void reset() noexcept;
  pid_t pid_ = 0;
  int pidfd_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace reelwright::platform
