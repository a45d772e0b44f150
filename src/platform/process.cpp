/*
 * Starts child programs and follows them to their end. run_process collects both output streams
 * through pipes until the child exits or the deadline passes; ChildProcess keeps a handle on a
 * longer-running child whose output goes to files or /dev/null. Both prepare a Launch and start
 * the child as leader of its own process group, so a signal to -pid also reaches its descendants
 * in that group. wait_exited only observes an exit, while reap collects it and frees the pid, so
 * run_process and terminate signal the group before they reap.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "reelwright/base/errors.hpp"

extern char** environ;

namespace reelwright::platform {
namespace {

std::string system_message(int error) { return std::generic_category().message(error); }

[[noreturn]] void fail_start(const std::string& program, int error) {
  OsError::Kind kind = error == ENOENT   ? OsError::Kind::NotFound
                       : error == EACCES ? OsError::Kind::PermissionDenied
                                         : OsError::Kind::Other;
  throw OsError(kind, "Could not start " + program + ": " + system_message(error) + ".");
}

std::vector<std::string> child_environment(const std::vector<EnvironmentChange>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& change : changes) {
    // The '=' in the prefix makes the match exact: a change to PATH leaves PATH_INFO alone. A
    // change without a value just removes the variable, and for repeated names the last change
    // wins.
    std::string prefix = change.name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (change.value) env.push_back(prefix + *change.value);
  }
  return env;
}

// Resolves the program the way execvp would, but against the child's PATH rather than ours,
// and to an absolute path so that a working folder does not change what runs.
std::string resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) fail_start("an empty program name", ENOENT);
  // A name with a slash skips the search and is made absolute against this process's current
  // folder, before the child changes to its own.
  if (program.find('/') != std::string::npos) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(program, ec);
    return ec ? program : absolute.string();
  }
  std::string search = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env)
    if (entry.starts_with("PATH=")) search = entry.substr(5);
  int first_error = ENOENT;
  size_t start = 0;
  // The test is <= so that an empty last part still counts: "/a:" has size 3 and gives "/a", then
  // at start = 3 an empty part, which is searched as ".".
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    start = end + 1;
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (access(candidate.c_str(), X_OK) == 0) return resolve_program(candidate, env);
    // A file that is there but not executable turns the final error from not found into permission
    // denied, unless a later folder has a usable one.
    first_error = EACCES;
  }
  fail_start(program, first_error);
}

// Starts the child in a new process group with the given standard output and error.
// What a child is started with: the resolved program, its argument and environment arrays.
struct Launch {
  // `args` points into the caller's argv and `envp` into `env`, so both sources must stay alive
  // and unchanged until the child has started.
  std::vector<std::string> env;
  std::string program;
  std::vector<char*> args;
  std::vector<char*> envp;

  Launch(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) fail_start("an empty command", ENOENT);
    env = child_environment(options.environment);
    program = resolve_program(argv[0], env);
    if (options.working_folder) {
      // Checked here so that the error names the folder; a failed change of folder in the child
      // would come back as an error about the program.
      std::error_code ec;
      if (!std::filesystem::is_directory(*options.working_folder, ec))
        throw OsError(OsError::Kind::NotFound, "Could not start " + argv[0] + ": the working folder " +
                                                   options.working_folder->string() + " does not exist.");
    }
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
};

pid_t spawn(const std::vector<std::string>& argv, const ProcessOptions& options, int out_fd,
            int err_fd) {
  Launch launch(argv, options);
  const std::string& program = launch.program;
  auto& args = launch.args;
  auto& envp = launch.envp;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order in the child: both outputs are copied to 1 and 2 before
  // closefrom drops the originals along with everything else from 3 up.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (options.working_folder)
    posix_spawn_file_actions_addchdir_np(&actions, options.working_folder->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);  // undo SIG_IGN for SIGPIPE and the like
  // Group 0 means a new group whose id is the child's pid, which is what makes kill(-pid) work
  // later.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) fail_start(argv[0], rc);
  return pid;
}

// Runs `work` on one thread that lives as long as the process. A child's parent-death
// signal fires when the *thread* that forked it ends, so a child that must die with the
// program, and only then, is forked from here rather than from a short-lived task thread.
void on_lifetime_thread(const std::function<void()>& work) {
  struct Spawner {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::packaged_task<void()>> tasks;
    Spawner() {
      std::thread([this] {
        pthread_setname_np(pthread_self(), "child-spawner");
        while (true) {
          std::packaged_task<void()> task;
          {
            std::unique_lock guard(lock);
            ready.wait(guard, [&] { return !tasks.empty(); });
            task = std::move(tasks.front());
            tasks.pop_front();
          }
          task();
        }
      }).detach();
    }
  };
  static Spawner* spawner = new Spawner;  // never destroyed: its thread runs until the process ends
  std::packaged_task<void()> task(work);
  auto done = task.get_future();
  {
    std::lock_guard guard(spawner->lock);
    spawner->tasks.push_back(std::move(task));
  }
  spawner->ready.notify_one();
  // Blocks until the work has run, which lets it refer to the caller's local variables, and
  // rethrows what it threw.
  done.get();
}

// Like spawn, but the child gets SIGTERM when this process ends, however it ends.
pid_t spawn_tied(const std::vector<std::string>& argv, const ProcessOptions& options, int out_fd, int err_fd) {
  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  Launch launch(argv, options);
  const std::string& program = launch.program;
  auto& args = launch.args;
  auto& envp = launch.envp;
  const char* folder = options.working_folder ? options.working_folder->c_str() : nullptr;

  pid_t pid = 0;
  int failure = 0;
  on_lifetime_thread([&] {
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Both ends close on exec: a successful exec gives the parent end of file, while a failure
    // sends the errno first.
    int report[2];
    if (null_fd < 0 || pipe2(report, O_CLOEXEC) != 0) {
      failure = errno;
      if (null_fd >= 0) close(null_fd);
      return;
    }
    pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);  // the program ended before the signal was armed
      // Done before exec, and the parent waits for the exec, so the group exists by the time
      // spawn_tied returns a pid.
      setpgid(0, 0);
      struct sigaction plain {};
      plain.sa_handler = SIG_DFL;
      // Default actions come before the mask is cleared, so a signal held back until then cannot
      // run a handler copied from the parent.
      for (int signal_number = 1; signal_number < NSIG; ++signal_number) sigaction(signal_number, &plain, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      dup2(null_fd, 0);
      dup2(out_fd, 1);
      dup2(err_fd, 2);
      int error = 0;
      if (folder && chdir(folder) != 0) error = errno;
      if (!error) {
        // Every other descriptor closes at exec; the report pipe tells the parent why exec failed.
        if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
          for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
        execve(program.c_str(), args.data(), envp.data());
        error = errno;
      }
      [[maybe_unused]] auto n = write(report[1], &error, sizeof error);
      _exit(127);
    }
    if (pid < 0) failure = errno;
    // The parent's copy of the write end has to go first, or the read below would never see end of
    // file.
    close(report[1]);
    close(null_fd);
    if (pid > 0) {
      int error = 0;
      ssize_t got;
      while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
      }
      if (got == sizeof error) {
        failure = error;
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid = 0;
      }
    }
    close(report[0]);
  });
  if (failure) fail_start(argv[0], failure);
  return pid;
}

// Gives a descriptor that polls as readable once the process has exited, or -1 where the kernel
// lacks the call; its users then check by pid at short intervals.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// A death by signal becomes 128 plus its number, as shells report it: SIGKILL, 9, gives 137.
int decode_status(int status, int* term_signal) {
  if (WIFSIGNALED(status)) {
    if (term_signal) *term_signal = WTERMSIG(status);
    return 128 + WTERMSIG(status);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int reap(pid_t pid, int* term_signal = nullptr) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return decode_status(status, term_signal);
}

// True when the child has exited (it is then a zombie, not yet reaped), waiting at most
// `timeout`. Without a pidfd (old kernels) it polls.
bool wait_exited(pid_t pid, int pidfd, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) return false;
      continue;
    }
    siginfo_t info{};
    // WNOWAIT leaves the zombie for reap. With WNOHANG the call also succeeds when nothing has
    // exited, and si_pid stays 0 then, hence the second test.
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return true;
    if (left.count() <= 0) return false;
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
  }
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

Clock::time_point deadline_after(Clock::duration timeout) {
  auto now = Clock::now();
  // Compared by subtraction because now + timeout could overflow for a very long timeout, which
  // becomes the latest time the clock can express.
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, Clock::duration timeout,
                          const ProcessOptions& options) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) fail_start(argv.empty() ? "" : argv[0], errno);
  if (pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    close(out[0]);
    close(out[1]);
    fail_start(argv.empty() ? "" : argv[0], e);
  }
  auto started = Clock::now();
  pid_t pid = 0;
  try {
    pid = spawn(argv, options, out[1], err[1]);
  } catch (...) {
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    throw;
  }
  // While the parent held these write ends, the reads would never reach end of file.
  close(out[1]);
  close(err[1]);
  int pidfd = open_pidfd(pid);
  auto deadline = deadline_after(timeout);

  ProcessResult result;
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  bool leader_done = false;
  char buffer[65536];
  // Runs until both pipes have reached their end, marked by -1, and the child is reaped. Either
  // can come first: a child may close its output early, and descendants may keep the pipes open
  // after it.
  while (fds[0] >= 0 || fds[1] >= 0 || !leader_done) {
    auto now = Clock::now();
    if (now >= deadline) {
      if (!leader_done) {
        kill(-pid, SIGKILL);
        reap(pid);
        result.timed_out = true;
        result.exit_code = 128 + SIGKILL;
        result.term_signal = SIGKILL;
      }
      break;  // a finished child whose pipes a runaway descendant still holds
    }
    pollfd polled[3];
    int count = 0;
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) polled[count++] = {fds[i], POLLIN, 0};
    bool watch_leader = !leader_done && pidfd >= 0;
    if (watch_leader) polled[count++] = {pidfd, POLLIN, 0};
    // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning with a timeout of 0. Without
    // a pidfd the wait is cut to 10 ms, since only the check by pid below notices the exit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (!leader_done && pidfd < 0) left = std::min<long long>(left, 10);
    int n = poll(polled, count, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n < 0 && errno != EINTR) break;
    for (int k = 0; k < count && n > 0; ++k) {
      // A hang-up counts too: a pipe with no writers left reads 0 and is closed. The pidfd matches
      // neither pipe and is handled after this loop.
      if (!polled[k].revents) continue;
      for (int i = 0; i < 2; ++i) {
        if (polled[k].fd != fds[i]) continue;
        ssize_t got = read(fds[i], buffer, sizeof buffer);
        if (got > 0)
          sinks[i]->append(buffer, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR)
          close_fd(fds[i]);
      }
    }
    // The pidfd, when watched, was added last, so its result is at count - 1.
    bool exited = watch_leader ? (polled[count - 1].revents != 0)
                               : (!leader_done && pidfd < 0 && wait_exited(pid, -1, Clock::duration::zero()));
    if (exited) {
      // The child is a zombie now, so its pid cannot be reused yet: end what is left of
      // its group before reaping it.
      kill(-pid, SIGKILL);
      result.exit_code = reap(pid, &result.term_signal);
      // The loop goes on after this to collect output still held in the pipes.
      leader_done = true;
    }
  }
  close_fd(fds[0]);
  close_fd(fds[1]);
  if (pidfd >= 0) close(pidfd);
  result.elapsed = Clock::now() - started;
  return result;
}

ChildProcess ChildProcess::start(const std::vector<std::string>& argv, const ProcessOptions& options,
                                 const ChildOutput& output) {
  auto open_sink = [&](const std::optional<std::filesystem::path>& file) {
    int fd = file ? open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                  : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      throw OsError("Could not start " + (argv.empty() ? std::string() : argv[0]) +
                    ": cannot open " + (file ? file->string() : "/dev/null") + ": " + system_message(e) + ".");
    }
    return fd;
  };
  int out_fd = open_sink(output.stdout_file);
  int err_fd = -1;
  try {
    err_fd = open_sink(output.stderr_file);
  } catch (...) {
    close(out_fd);
    throw;
  }
  ChildProcess child;
  try {
    child.pid_ = options.die_with_program ? spawn_tied(argv, options, out_fd, err_fd)
                                          : spawn(argv, options, out_fd, err_fd);
  } catch (...) {
    close(out_fd);
    close(err_fd);
    throw;
  }
  close(out_fd);
  close(err_fd);
  child.pidfd_ = open_pidfd(child.pid_);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), exit_code_(other.exit_code_) {
  // A pid_ of 0 stands for no child, so the moved-from object's destructor does nothing.
  other.pid_ = 0;
  other.pidfd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    terminate();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    exit_code_ = other.exit_code_;
    other.pid_ = 0;
    other.pidfd_ = -1;
  }
  return *this;
}

// A child still held is ended with its group; call release() first to let it run on.
ChildProcess::~ChildProcess() { terminate(); }

// Not a plain query: through wait it reaps a child that has exited and stores its code.
bool ChildProcess::running() { return pid_ != 0 && !wait(Clock::duration::zero()); }

std::optional<int> ChildProcess::wait(Clock::duration timeout) {
  if (exit_code_) return exit_code_;
  if (pid_ == 0) return std::nullopt;
  if (!wait_exited(pid_, pidfd_, timeout)) return std::nullopt;
  // The code is kept because the child can be reaped only once; pid_ stays set so that terminate
  // can still signal the group.
  exit_code_ = reap(pid_);
  return exit_code_;
}

std::optional<int> ChildProcess::terminate(Clock::duration grace) {
  if (pid_ == 0) return std::nullopt;
  // Asks the whole group to stop, waits up to `grace` for the leader, then kills whatever remains
  // and collects the code.
  if (!exit_code_) {
    kill(-pid_, SIGTERM);
    wait_exited(pid_, pidfd_, grace);
    kill(-pid_, SIGKILL);  // the leader is at least a zombie here, so the group id is still ours
    exit_code_ = reap(pid_);
  } else {
    kill(-pid_, SIGKILL);  // descendants the child left behind
  }
  auto code = exit_code_;
  reset();
  return code;
}

void ChildProcess::release() {
  if (pid_ == 0) return;
  if (!exit_code_) {
    pid_t pid = pid_;
    // The child runs on; the detached thread only waits for it, so that it leaves no zombie while
    // this program lives.
    std::thread([pid] { reap(pid); }).detach();
  }
  reset();
}

void ChildProcess::reset() noexcept {
  if (pidfd_ >= 0) close(pidfd_);
  pidfd_ = -1;
  pid_ = 0;
  exit_code_.reset();
}

}  // namespace reelwright::platform
