#pragma once
// Fixtures for storage tests: a fake system (mountinfo text, sysfs tree, dev links, udev
// database) and real loop, FUSE and sshfs mounts that are always taken down again.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/volumes.hpp"

namespace storage_test {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const std::string& tag) {
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() /
                 (tag + "-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "rw-storage") : path_(make_temp_dir(tag)) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs a program with an argument list (no shell). Returns its exit status, -1 when it could
// not run; standard output is captured when `output` is given, standard error is dropped.
inline int run_program(const std::vector<std::string>& argv, std::string* output = nullptr) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(output ? pipe_fds[1] : null_fd, 1);
    dup2(null_fd, 2);
    // A program that daemonizes (FUSE mounts) must not keep the pipe open.
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(null_fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  std::string captured;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) captured.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = captured;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool have_program(const std::string& name) {
  return run_program({"sh", "-c", "command -v " + name}) == 0;
}

// A fake system: proc/self/mountinfo, sys, dev and run under one temporary folder, and real
// folders under fs/ that the fixture mount table names as mount points.
class FakeSystem {
 public:
  FakeSystem() : dir_("rw-fakesys") {}

  const fs::path& root() const { return dir_.path(); }

  reelwright::platform::SystemRoots roots() const {
    reelwright::platform::SystemRoots r;
    r.proc = root() / "proc";
    r.sys = root() / "sys";
    r.dev = root() / "dev";
    r.run = root() / "run";
    r.mount_id_of = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    return r;
  }

  // A real folder below fs/.
  fs::path folder(const std::string& relative) const {
    fs::path p = root() / "fs" / relative;
    fs::create_directories(p);
    return p;
  }
  std::string fs_root() const { return (root() / "fs").string(); }

  // Mountinfo text; "{fs}" stands for the fixture's fs/ folder. Written by rename, as the
  // kernel's table changes as a whole.
  void mountinfo(std::string text) const {
    for (std::size_t at; (at = text.find("{fs}")) != std::string::npos;)
      text.replace(at, 4, fs_root());
    fs::path target = root() / "proc" / "self" / "mountinfo";
    write_file(target.string() + ".new", text);
    fs::rename(target.string() + ".new", target);
  }

  // A block device in sysfs: `device_path` is its folder below sys/devices (the last
  // component is the kernel name). A partition's parent folder is its disk.
  void block(const std::string& device_path, unsigned major, unsigned minor, bool partition = false,
             const std::string& removable = "0") const {
    fs::path dir = root() / "sys" / "devices" / device_path;
    std::string name = dir.filename().string();
    std::string number = std::to_string(major) + ":" + std::to_string(minor);
    write_file(dir / "dev", number + "\n");
    write_file(dir / "uevent", "MAJOR=" + std::to_string(major) +
                                   "\nMINOR=" + std::to_string(minor) + "\nDEVNAME=" + name + "\n");
    if (partition) {
      write_file(dir / "partition", "1\n");
      write_file(dir.parent_path() / "removable", removable + "\n");
    } else {
      write_file(dir / "removable", removable + "\n");
    }
    link(root() / "sys" / "dev" / "block" / number, "../../devices/" + device_path);
    link(root() / "sys" / "class" / "block" / name, "../../devices/" + device_path);
  }

  // The device's size in sysfs, in 512-byte sectors.
  void size(const std::string& device_path, std::uint64_t sectors) const {
    write_file(root() / "sys" / "devices" / device_path / "size", std::to_string(sectors) + "\n");
  }

  // Marks `mapped` (e.g. dm-0) as built on `under` (e.g. sdc1).
  void slave(const std::string& mapped_path, const std::string& under_path) const {
    fs::path dir = root() / "sys" / "devices" / mapped_path / "slaves";
    fs::create_directories(dir);
    std::string name = fs::path(under_path).filename().string();
    fs::path target = fs::relative(root() / "sys" / "devices" / under_path, dir);
    link(dir / name, target.string());
  }

  void udev(unsigned major, unsigned minor, const std::vector<std::string>& properties) const {
    std::string text = "I:1\n";
    for (const auto& p : properties) text += "E:" + p + "\n";
    write_file(root() / "run" / "udev" / "data" /
                   ("b" + std::to_string(major) + ":" + std::to_string(minor)),
               text);
  }

  void by_uuid(const std::string& uuid, const std::string& name) const {
    link(root() / "dev" / "disk" / "by-uuid" / uuid, "../../" + name);
  }

  // A device node: here a plain file (an image) that libblkid can probe.
  fs::path node(const std::string& name) const {
    fs::create_directories(root() / "dev");
    return root() / "dev" / name;
  }

 private:
  static void link(const fs::path& at, const std::string& target) {
    fs::create_directories(at.parent_path());
    std::error_code ec;
    fs::remove(at, ec);
    fs::create_symlink(target, at);
  }
  TempDir dir_;
};

// Waits for a condition with a deadline, polling; true when it held in time.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace storage_test

namespace storage_test {

inline bool running_as_root() { return geteuid() == 0; }

// A loop device on an image file, detached again at the end.
class LoopDevice {
 public:
  explicit LoopDevice(const fs::path& image) {
    std::string out;
    if (run_program({"losetup", "-f", "--show", image.string()}, &out) == 0) {
      while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
      device_ = out;
    }
  }
  ~LoopDevice() {
    if (!device_.empty()) run_program({"losetup", "-d", device_});
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  bool ok() const { return !device_.empty(); }
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

// A mount made by `command` (its last argument is the mount point), taken down at the end;
// a lazy unmount as the last resort so that a busy mount never outlives the test.
class Mounted {
 public:
  Mounted(std::vector<std::string> command, fs::path mount_point)
      : mount_point_(std::move(mount_point)) {
    fs::create_directories(mount_point_);
    ok_ = run_program(command) == 0;
  }
  ~Mounted() { unmount(); }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  bool ok() const { return ok_; }
  void unmount() {
    if (!ok_) return;
    ok_ = false;
    if (run_program({"umount", mount_point_.string()}) != 0 &&
        run_program({"fusermount3", "-u", mount_point_.string()}) != 0)
      run_program({"umount", "-l", mount_point_.string()});
  }

 private:
  fs::path mount_point_;
  bool ok_ = false;
};

// A background program (a server for a test), killed at the end.
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);  // its own group, so that its children can be signalled with it
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Background() {
    if (pid_ > 0) {
      signal_group(SIGCONT);
      signal_group(SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Signals the program and every process it started.
  void signal_group(int signal) const {
    if (pid_ > 0) kill(-pid_, signal);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace storage_test

namespace storage_test {

// An ext4 image with a fixed UUID and label on a loop device; `why_not` says why it could not
// be set up here (not root, no loop devices).
class Ext4Image {
 public:
  Ext4Image(const fs::path& folder, const std::string& uuid, const std::string& label,
            const std::string& size = "32M")
      : image_(folder / (label + ".img")) {
    if (!running_as_root()) {
      why_not_ = "loop devices need root";
      return;
    }
    if (run_program({"truncate", "-s", size, image_.string()}) != 0 ||
        run_program({"mkfs.ext4", "-q", "-F", "-U", uuid, "-L", label, image_.string()}) != 0) {
      why_not_ = "mkfs.ext4 (e2fsprogs) could not make the image";
      return;
    }
    loop_.emplace(image_);
    if (!loop_->ok()) why_not_ = "no loop device could be set up on this machine";
  }
  const std::string& why_not() const { return why_not_; }
  const std::string& device() const { return loop_->device(); }

 private:
  fs::path image_;
  std::optional<LoopDevice> loop_;
  std::string why_not_;
};

}  // namespace storage_test

namespace storage_test {

// An SFTP server on a loopback port (socat serving OpenSSH's sftp-server, one per
// connection) that sshfs mounts as a real network share; freezing it makes the share hang
// as a server that stopped answering does.
class SftpServer {
 public:
  static constexpr const char* SFTP = "/usr/lib/openssh/sftp-server";
  static bool available() { return have_program("sshfs") && have_program("socat") && fs::exists(SFTP); }

  SftpServer()
      : port_(free_port()),
        server_({"socat", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,fork",
                 std::string("EXEC:") + SFTP}) {
    ok_ = eventually([&] { return accepting(); });
  }
  ~SftpServer() { thaw(); }
  bool ok() const { return ok_; }
  // The folder `share` of this machine, mounted at `mount_point` over SFTP. Nothing is
  // cached, so that every look at a path after a freeze waits for the server.
  Mounted mount(const fs::path& share, const fs::path& mount_point) const {
    return Mounted({"sshfs", "-o",
                    "directport=" + std::to_string(port_) +
                        ",dir_cache=no,entry_timeout=0,attr_timeout=0,negative_timeout=0",
                    "127.0.0.1:" + share.string(), mount_point.string()},
                   mount_point);
  }
  void freeze() const { server_.signal_group(SIGSTOP); }
  void thaw() const { server_.signal_group(SIGCONT); }

 private:
  static int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    close(fd);
    return ntohs(addr.sin_port);
  }
  bool accepting() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }
  int port_;
  Background server_;
  bool ok_ = false;
};

}  // namespace storage_test
