/*
 * Runs real shell children through run_process and ChildProcess and checks their output, their
 * exit results, the errors of a failed start and which processes are left afterwards. Several
 * scripts start a grandchild and pass its id on through a file or the output, so that a test can
 * follow a process it did not start itself. The helpers poll for at most 10 s, so a process that
 * stays ends in a failed check and not in a hang.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/footage.hpp"
#include "reelwright/base/errors.hpp"

namespace reelwright::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

// The word after the script becomes $0, here "sh", so args start at $1 and need no quoting inside
// the script.
std::vector<std::string> sh(const std::string& script, std::vector<std::string> args = {}) {
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// True once the process no longer runs (gone, or a zombie nobody has reaped yet).
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold spaces or a ")", so the search runs
  // from the end. In "42 (a) b) Z 1" the last ")" is the one after b, and the state letter follows
  // two places on.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// A signal sent to a grandchild takes effect a little later, so a single look at /proc could come
// too early.
bool eventually_gone(pid_t pid) {
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The shell creates the file before echo fills it, so a missing or empty file means trying again
// with a fresh stream. Gives 0 if no id turns up in time.
pid_t read_pid(const std::filesystem::path& file) {
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

TEST(RunProcess, CapturesBothStreamsAndExitCode) {
  auto r = run_process(sh("printf out; printf err >&2; exit 7"), 10s);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.succeeded());

  // $$ is the shell itself, so it dies by the signal. The exit code follows the shell's custom:
  // 128 + 15 = 143.
  auto signalled = run_process(sh("kill -TERM $$"), 10s);
  EXPECT_EQ(signalled.term_signal, SIGTERM);
  EXPECT_EQ(signalled.exit_code, 128 + SIGTERM);
}

TEST(RunProcess, ChattyChildOnBothPipesDoesNotBlock) {
  // Far more than a pipe buffer on each stream, written one after the other: a runner that
  // drained the streams in turn would deadlock here.
  auto r = run_process(sh("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero"), 60s);
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.err.size(), 3000000u);
  EXPECT_EQ(r.out.size(), 2000000u);
}

TEST(RunProcess, ArgumentsReachTheChildVerbatim) {
  std::vector<std::string> args = {"two words", "-leading-dash", "it's \"quoted\"", "$(touch x); `id`",
                                   "*", "日本語 ファイル", std::string("bad\xff\xfe" "bytes"), ""};
  // Each argument is followed by a NUL, the one byte an argument cannot hold, so splitting gives
  // back the exact list. The empty last argument still shows up as a NUL of its own.
  auto r = run_process(sh("for a in \"$@\"; do printf '%s\\0' \"$a\"; done", args), 10s);
  std::vector<std::string> got;
  std::stringstream in(r.out);
  for (std::string part; std::getline(in, part, '\0');) got.push_back(part);
  EXPECT_EQ(got, args);
}

TEST(RunProcess, WorkingFolderAndEnvironmentChanges) {
  TempFolder dir;
  // Set in the parent first, so that the nullopt entry below has something to remove.
  setenv("REELWRIGHT_TEST_REMOVED", "present", 1);
  ProcessOptions options;
  options.working_folder = dir.path();
  options.environment = {{"REELWRIGHT_TEST_ADDED", "added value"}, {"REELWRIGHT_TEST_REMOVED", std::nullopt}};
  // "${NAME-unset}" prints "unset" only for a variable that does not exist. One that was merely
  // emptied would give a blank line.
  auto r = run_process(sh("pwd; echo \"$REELWRIGHT_TEST_ADDED\"; echo \"${REELWRIGHT_TEST_REMOVED-unset}\""),
                       10s, options);
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\nadded value\nunset\n");
}

TEST(RunProcess, ProgramIsLookedUpInTheChildsPath) {
  TempFolder dir;
  testing::write_script(dir.path() / "stand-in-tool", "#!/bin/sh\necho stand-in \"$@\"\n");
  ProcessOptions options;
  // The folder is on the child's PATH alone, so a search along the parent's would not find the
  // tool.
  options.environment = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}};
  auto r = run_process({"stand-in-tool", "arg"}, 10s, options);
  EXPECT_EQ(r.out, "stand-in arg\n");
}

TEST(RunProcess, StartFailuresAreOsErrors) {
  TempFolder dir;
  // A file made by a stream has no execute bit, which is what this case needs.
  std::ofstream(dir.path() / "not-executable") << "#!/bin/sh\n";
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> folder;
    OsError::Kind kind;
  };
  // /bin/true does exist, so in the last case NotFound has to come from the working folder.
  const Case cases[] = {
      {{(dir.path() / "missing-tool").string()}, std::nullopt, OsError::Kind::NotFound},
      {{"reelwright-no-such-tool-anywhere"}, std::nullopt, OsError::Kind::NotFound},
      {{(dir.path() / "not-executable").string()}, std::nullopt, OsError::Kind::PermissionDenied},
      {{"/bin/true"}, dir.path() / "no-such-folder", OsError::Kind::NotFound},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.working_folder = c.folder;
    try {
      run_process(c.argv, 10s, options);
      ADD_FAILURE() << c.argv[0] << " started";
    } catch (const OsError& e) {
      EXPECT_EQ(e.kind, c.kind) << e.what();
      EXPECT_TRUE(std::string(e.what()).starts_with("Could not start ")) << e.what();
    }
  }
}

TEST(RunProcess, TimeoutKillsTheWholeGroup) {
  TempFolder dir;
  auto pidfile = dir.path() / "grandchild.pid";
  // The second sleep keeps the shell busy far beyond the limit. Killing the shell alone would
  // leave the first one running.
  auto r = run_process(sh("sleep 120 & echo $! > \"$1\"; sleep 120", {pidfile.string()}), 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.succeeded());
  pid_t grandchild = read_pid(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually_gone(grandchild));
}

TEST(RunProcess, DescendantsLeftBehindByAFinishedChildAreEnded) {
  // The background sleep holds the output pipe open; the call must still return with the
  // child's own result instead of waiting for the sleep or reporting a time-out.
  auto r = run_process(sh("sleep 120 & echo $!"), 60s);
  EXPECT_TRUE(r.succeeded());
  pid_t left_behind = std::stoi(r.out);
  EXPECT_TRUE(eventually_gone(left_behind));
}

TEST(ChildProcess, TerminateEndsTheGroup) {
  TempFolder dir;
  auto pidfile = dir.path() / "grandchild.pid";
  auto log = dir.path() / "out.log";
  // exec turns the shell into the second sleep under the same id, so child.pid() is that sleep and
  // the first one is its child.
  auto child = ChildProcess::start(sh("sleep 120 & echo $! > \"$1\"; echo started; exec sleep 120",
                                      {pidfile.string()}),
                                   {}, {log, std::nullopt});
  pid_t grandchild = read_pid(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(child.running());
  EXPECT_FALSE(child.wait(10ms));
  pid_t leader = child.pid();
  child.terminate(2s);
  EXPECT_EQ(child.pid(), 0);
  // The leader must be gone at once, as terminate() gives its exit result. The grandchild may take
  // a moment longer.
  EXPECT_TRUE(gone(leader));
  EXPECT_TRUE(eventually_gone(grandchild));
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "started");
}

TEST(ChildProcess, ChildThatIgnoresTermIsKilledAfterGrace) {
  TempFolder dir;
  auto ready = dir.path() / "ready";
  auto child = ChildProcess::start(sh("trap '' TERM; echo 1 > \"$1\"; while :; do sleep 1; done", {ready.string()}));
  // The file is written after the trap is set, so TERM cannot arrive while it would still work.
  // The expected code is then 128 + 9 = 137.
  ASSERT_GT(read_pid(ready), 0);
  pid_t leader = child.pid();
  EXPECT_EQ(child.terminate(100ms), 128 + SIGKILL);
  EXPECT_TRUE(gone(leader));
}

TEST(ChildProcess, ExitCodeAndReleasedChildIsReaped) {
  auto quick = ChildProcess::start(sh("exit 5"));
  EXPECT_EQ(quick.wait(10s), 5);
  EXPECT_FALSE(quick.running());

  auto released = ChildProcess::start(sh("read line < /dev/null; exit 0"));
  pid_t pid = released.pid();
  released.release();
  EXPECT_EQ(released.pid(), 0);
  // A zombie would stay in /proc; the reaper thread must collect it.
  auto deadline = Clock::now() + 10s;
  // gone() would not do here, as it counts a zombie as gone. The /proc folder disappears only when
  // the child has been reaped.
  while (std::filesystem::exists("/proc/" + std::to_string(pid)) && Clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

}  // namespace
}  // namespace reelwright::platform
