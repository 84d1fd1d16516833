#pragma once
// The HTTP/1.1 server: accepts connections on the process's event loop and
// hands every request to the application. It owns the lifespan: start-up
// before serving, graceful stop on SIGINT/SIGTERM or stop(), shutdown after.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/http/app.h"

namespace tarnova::http {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8000;
  std::size_t max_body_bytes = 64u * 1024 * 1024;  // 413 above
  std::size_t max_header_bytes = 64u * 1024;        // 431 above
  std::chrono::milliseconds keep_alive_timeout{5000};  // idle time between requests
  std::chrono::milliseconds request_timeout{30000};    // a slow client must deliver a request in this time
  std::chrono::milliseconds graceful_timeout{10000};   // in-flight requests may finish within this
  bool access_log = true;
  bool handle_signals = true;
  // Host names accepted besides the loopback ones when bound to a loopback
  // address (TARNOVA_ALLOWED_HOSTS, comma-separated; "*" accepts any).
  std::vector<std::string> allowed_hosts;

  // Reads TARNOVA_MAX_BODY_BYTES for the body limit when set (ValueError when
  // it is not a positive whole number) and TARNOVA_ALLOWED_HOSTS.
  static ServerOptions from_environment();
};

enum class StopReason { None, Interrupt, Terminate, Requested, StartupFailed };

class Server {
 public:
  Server(Application& app, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket; throws std::system_error when it cannot.
  void bind();
  std::uint16_t port() const;

  // Runs the start-up sequence, serves until a signal or stop(), then stops
  // gracefully and runs the shutdown sequence. Blocks, running the event loop.
  StopReason run();

  // Asks a running server to stop gracefully (callable from the loop's thread
  // or from a signal-safe context through the loop).
  void stop();

  // Whether a second stop signal asked to stop at once.
  bool forced() const;

  // After a run that ended with StartupFailed: the text of the error that
  // ended the start-up sequence.
  const std::string& startup_error() const;

  // A callback that runs once serving has begun (tests use it to learn the port).
  std::function<void()> on_serving;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnova::http
