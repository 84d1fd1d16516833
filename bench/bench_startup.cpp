// Start-up time of the real executable: from exec to the first 200 answer on
// /ready, with 50 plug-in node types in the custom plug-in directory (each a
// separate copy of one plug-in library, so every one is really opened).
// Median and spread of 10 starts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The status code of GET /ready, or 0 when nothing answers yet.
int ready_status(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  // The connection is refused until the service listens, which leaves status at 0 and tells the
  // caller to try again.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char req[] = "GET /ready HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1)) {
      char buf[64] = {};
      // One byte is left unread in the zeroed buffer, so the text is always terminated for atoi.
      ssize_t n = read(fd, buf, sizeof buf - 1);
      // The code starts after the nine characters of "HTTP/1.1 ", as in "HTTP/1.1 200 OK". More
      // than 12 bytes means that all three digits have arrived.
      if (n > 12) status = std::atoi(buf + 9);
    }
  }
  close(fd);
  return status;
}

}  // namespace

int main() {
  const fs::path plugin = fs::path(TARNOVA_BENCH_PLUGIN_DIR) / "node.so";
  std::string tmpl = (fs::temp_directory_path() / "tarnova-startup-XXXXXX").string();
  // mkdtemp fills in the X characters of tmpl itself and creates the directory.
  const fs::path root = mkdtemp(tmpl.data());
  const fs::path nodes = root / "nodes";
  for (int i = 0; i < 50; ++i) {
    fs::path dir = nodes / ("category" + std::to_string(i % 5)) / ("node" + std::to_string(i));
    fs::create_directories(dir);
    fs::copy_file(plugin, dir / "node.so");
    std::ofstream(dir / "metadata.json") << R"({"node_type": "bench_)" << i
                                         << R"(", "name": "Bench", "description": "D", "group": "Utilities"})";
  }
  // Derived from the process id so that parallel runs seldom collide: id 12345 gives port 18345.
  // All ten starts use the same port.
  const int port = 18000 + static_cast<int>(getpid() % 1000);
  std::vector<double> times;
  for (int rep = 0; rep < 10; ++rep) {
    // Taken before the fork, so the fork and the child's set-up are part of the measured time.
    const auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      // The child works in the temporary tree, so files it creates by relative path are removed
      // with it at the end.
      if (chdir(root.c_str()) != 0) _exit(127);
      setenv("TARNOVA_NODES_DIR", nodes.c_str(), 1);
      setenv("LOG_LEVEL", "WARNING", 1);
      const std::string p = std::to_string(port);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      execl(TARNOVA_RUN_TARNOVA, TARNOVA_RUN_TARNOVA, "--port", p.c_str(), "--log-level", "warning",
            static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit ends the child without flushing stdio buffers copied
      // from the parent.
      _exit(127);
    }
    int status = 0;
    while ((status = ready_status(port)) != 200) {
      // With WNOHANG, waitpid returns 0 while the child runs and its id once it has ended; without
      // this test a failed start would be polled forever.
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        std::fprintf(stderr, "the service ended before it was ready\n");
        return 1;
      }
      // The pause limits the load of polling, at the price of detecting readiness up to about half
      // a millisecond late.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count() * 1e3);
    kill(pid, SIGTERM);
    // Waits for the process to end before the next start needs the same port.
    waitpid(pid, nullptr, 0);
  }
  std::sort(times.begin(), times.end());
  std::printf("start-up, exec to first 200 on /ready, 50 plug-in node types, 10 starts\n");
  // Ten sorted samples have two middle ones, at indices 4 and 5, and the median is their mean.
  std::printf("  median %.1f ms   min %.1f ms   max %.1f ms\n", (times[4] + times[5]) / 2, times.front(), times.back());
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
