// Library checks at scale:
//  1. the content-identity check over N clips against `sha256sum` over the same files (both
//     read the page cache: the files are sparse, so the figure is the cost of reading and
//     hashing, not of the disk);
//  2. the source-availability count over M clips of which half lie on a share that is frozen
//     (sshfs over loopback with its server stopped), which must finish and count the share's
//     clips as unavailable after one wait of the check's limit.
//
//   maintenance_bench [--files N] [--size MiB] [--clips M]
//
// Needs root, sshfs and socat for the second part; says so and leaves it out otherwise.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "../tests/support/storage_fixtures.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/storage/media.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using reelwright::Catalogue;
using reelwright::Json;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Json wait_check(Catalogue& cat) {
  while (cat.maintenance_worker_alive()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return cat.maintenance_record();
}

void insert_clip(reelwright::db::Connection& db, int n, const std::string& path, const std::string& root,
                 std::int64_t size, std::int64_t modified_ns, const std::string& key) {
  char id[21];
  std::snprintf(id, sizeof id, "%020d", n);
  db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, fingerprint, "
         "status, updated, source_key) VALUES(?, ?, ?, ?, ?, 'bench', ?, ?, ?, 'ready', 1, ?)",
         std::string(id), path, root, fs::path(path).filename().string(), fs::path(path).filename().string(), size,
         modified_ns, std::string(id), key);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  int files = 10000, clips = 100000;
  std::int64_t size_mib = 8;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--size") == 0) size_mib = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--clips") == 0) clips = std::atoi(argv[i + 1]);
  }
  storage_test::TempDir dir("rw-maintenance-bench");

  // ---- 1. Content identities against sha256sum ----
  if (files > 0) {
    fs::path root = dir.path() / "Footage";
    fs::create_directories(root);
    Catalogue cat(dir.path() / "data1");
    std::vector<std::string> paths;
    {
      auto db = cat.connect();
      for (int i = 0; i < files; ++i) {
        fs::path file = root / ("clip" + std::to_string(i) + ".mp4");
        {
          std::ofstream out(file, std::ios::binary);
          out << "clip " << i;  // a distinct start; the rest is a hole
        }
        fs::resize_file(file, static_cast<std::uintmax_t>(size_mib) * 1048576);
        auto [key, facts] = reelwright::media::fingerprint(file);
        insert_clip(db, i, file.string(), root.string(), static_cast<std::int64_t>(facts.size), facts.modified_ns, key);
        paths.push_back(file.string());
      }
    }
    auto start = Clock::now();
    cat.start_maintenance("identity");
    Json record = wait_check(cat);
    double ours = seconds_since(start);

    start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 1);
      std::vector<char*> args{const_cast<char*>("sha256sum")};
      for (auto& p : paths) args.push_back(p.data());
      args.push_back(nullptr);
      execvp("sha256sum", args.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double theirs = seconds_since(start);
    std::printf("identity check, %d clips of %lld MiB: %.2f s (%s, %lld errors)\n", files,
                static_cast<long long>(size_mib), ours, record.value("state", "").c_str(),
                static_cast<long long>(record.value("error_count", 0)));
    std::printf("sha256sum over the same files:      %.2f s (exit %d)\n", theirs, WEXITSTATUS(status));
    std::printf("ratio identity check / sha256sum:   %.3f\n", ours / theirs);
    fs::remove_all(root);
  }

  // ---- 2. Availability count with one share frozen ----
  if (!storage_test::running_as_root() || !storage_test::SftpServer::available()) {
    std::printf("availability count: left out (needs root, sshfs, socat and the sftp server)\n");
    return 0;
  }
  fs::path share = dir.path() / "share";
  fs::create_directories(share / "Clips");
  storage_test::SftpServer server;
  fs::path mount = dir.path() / "net";
  storage_test::Mounted mounted = server.mount(share, mount);
  if (!mounted.ok()) {
    std::printf("availability count: left out (sshfs could not mount)\n");
    return 0;
  }
  {
    Catalogue cat(dir.path() / "data2");
    fs::path local = dir.path() / "Local";
    fs::create_directories(local);
    {
      auto db = cat.connect();
      for (int i = 0; i < clips; ++i) {
        if (i < clips / 2) {  // as scanned: one folder after the other
          fs::path file = local / ("l" + std::to_string(i) + ".mp4");
          std::ofstream(file) << "x";
          auto [key, facts] = reelwright::media::fingerprint(file);
          insert_clip(db, i, file.string(), local.string(), 1, facts.modified_ns, key);
        } else {
          fs::path file = mount / "Clips" / ("n" + std::to_string(i) + ".mp4");
          insert_clip(db, i, file.string(), (mount / "Clips").string(), 1, 1, "0");
        }
      }
    }
    server.freeze();
    auto start = Clock::now();
    cat.start_maintenance("health");
    Json record = wait_check(cat);
    double took = seconds_since(start);
    server.thaw();
    std::printf("availability count, %d clips, half on a frozen share: %.2f s (%s) counts %s\n", clips, took,
                record.value("state", "").c_str(), record["source_counts"].dump().c_str());
  }
  return 0;
}
