#pragma once
// A plain client socket and a server running on its own thread, for tests
// that need the real wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "zalvek_tarnova/platform/http/server.h"

namespace test_support {

using namespace tarnova::http;

class Socket {
 public:
  explicit Socket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Socket() { close(); }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      auto n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // Reads until `until` appears in what was read, or the peer closes.
  std::string read_until(const std::string& until) {
    // Only the newly read part (and the few bytes before it) is searched, so
    // that reading a large answer stays linear.
    std::size_t from = 0;
    auto pos = buf_.find(until);
    while (pos == std::string::npos) {
      char tmp[65536];
      auto n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      from = buf_.size() > until.size() ? buf_.size() - until.size() : 0;
      buf_.append(tmp, static_cast<std::size_t>(n));
      pos = buf_.find(until, from);
    }
    std::string out = pos == std::string::npos ? buf_ : buf_.substr(0, pos + until.size());
    buf_.erase(0, out.size());
    return out;
  }
  std::string read_all() { return read_until(std::string(1, '\0') + "never"); }

 private:
  int fd_ = -1;
  std::string buf_;
};

// Runs a server on its own thread for the duration of a test.
class RunningServer {
 public:
  RunningServer(Application& app, ServerOptions opt) : server_(app, [&] {
                                                          opt.port = 0;
                                                          opt.handle_signals = false;
                                                          return opt;
                                                        }()) {
    server_.bind();
    port_ = server_.port();
    std::promise<void> serving;
    auto fut = serving.get_future();
    server_.on_serving = [&serving] { serving.set_value(); };
    thread_ = std::thread([this] { reason_ = server_.run(); });
    fut.wait();
  }
  ~RunningServer() { stop(); }
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  StopReason reason_ = StopReason::None;
};

}  // namespace test_support
