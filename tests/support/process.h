#pragma once
// The real run_tarnova executable in a child process, and plain HTTP/1.0
// requests to it over the loopback, for tests that start, stop and kill it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnova::test_support {

namespace fs = std::filesystem;

inline fs::path executable() {
  const char* dir = std::getenv("TARNOVA_TEST_BINARY_DIR");
  return fs::path(dir ? dir : "build/debug") / "src" / "run_tarnova" / "run_tarnova";
}

// A file that does not exist reads as "", so output can be polled before the child has created it.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port for a service that a test starts. Taken below the kernel's ephemeral
// range (32768 and up): there the client side of some other test's
// connection could take the port between this check and the service's bind,
// and the test would then talk to a service that is not its own. Each test
// process walks its own sequence, so two processes running at once rarely
// try the same port, and a port something holds is passed over.
inline int free_port() {
  constexpr int kBase = 20000, kSpan = 12000;
  static int next = static_cast<int>((static_cast<long>(::getpid()) * 7919L) % kSpan);
  for (int tries = 0; tries < kSpan; ++tries) {
    const int port = kBase + (next++ % kSpan);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    if (!taken) return port;
  }
  return 0;
}

// One HTTP/1.0 request; the whole answer, or "" when nothing listens.
// HTTP/1.0 by default; "HTTP/1.1" asks for the answer a current client gets
// (chunked when streamed), on a connection closed after it.
inline std::string http(int port, const std::string& method, const std::string& path, const std::string& body = "",
                        const std::string& protocol = "HTTP/1.0") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  std::string req = method + " " + path + " " + protocol +
                    "\r\nHost: localhost\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The text of a member of a JSON answer ("workflow_id" -> "workflow_..."), or "".
inline std::string member(const std::string& answer, const std::string& name) {
  // Matches string members written without a space after the colon, at any depth, first occurrence
  // first. The value ends at the next quote, so it must not contain an escaped one.
  const std::string key = "\"" + name + "\":\"";
  auto at = answer.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return answer.substr(at, answer.find('"', at) - at);
}

// An answer as soon as the service listens. The wait is generous: a
// sanitizer build starting beside other tests that load both cores (the
// model-family tests do) can take well over ten seconds to listen.
inline std::string when_ready(int port) {
  std::string ready;
  // 2400 pauses of 25 ms make about 60 seconds. Any answer ends the wait, whatever its status; ""
  // means that none came.
  for (int i = 0; i < 2400 && ready.empty(); ++i) {
    ready = http(port, "GET", "/ready");
    if (ready.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return ready;
}

class Process {
 public:
  // `max_files` > 0 limits the process's open file descriptors.
  Process(std::vector<std::string> args, std::vector<std::string> env, fs::path cwd, rlim_t max_files = 0)
      : dir_(cwd) {
    out_ = dir_ / "stdout.txt";
    err_ = dir_ / "stderr.txt";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::chdir(cwd.c_str());
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (max_files > 0) {
        rlimit limit{max_files, max_files};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      for (const char* v : {"TARNOVA_HOST", "TARNOVA_PORT", "TARNOVA_LOG_LEVEL", "TARNOVA_WORKERS",
                            "TARNOVA_ACCESS_LOG", "LOG_LEVEL", "LOG_FORMAT", "LOG_FILE", "DATABASE_URL",
                            "TARNOVA_DATA_DIR", "CORS_ORIGINS"})
        ::unsetenv(v);
      for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
      std::vector<char*> argv;
      std::string exe = executable().string();
      argv.push_back(exe.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Exit status, or -1 on time-out.
  int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  bool wait_for_output(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  fs::path dir_, out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// A fresh directory per test, named after it.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run side by side apart. Leftovers under the same
    // name are removed before the directory is made.
    dir = fs::temp_directory_path() /
          ("tarnova_proc_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

}  // namespace tarnova::test_support
