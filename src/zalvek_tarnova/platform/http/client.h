#pragma once
// A small HTTP client on the process's event loop, for the outside
// applications the service reads from. Keep-alive connections to one origin
// are kept and reused; every exchange runs against one deadline that covers
// taking or opening a connection (the TLS handshake included), sending and
// reading the whole reply.
#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "zalvek_tarnova/platform/http/http.h"

namespace tarnova::http {

struct ClientOptions {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  // A longer reply is refused (ClientReplyTooLarge) instead of being held in memory.
  std::size_t max_reply_bytes = std::size_t{256} * 1024 * 1024;
  // Sent with every request.
  Headers headers;
  // Idle connections kept for reuse; more are closed after their reply.
  std::size_t max_idle_connections = 16;
  // https: a PEM file of the certificate authorities to trust instead of the
  // system's. The server's certificate and host name are always verified.
  std::string ca_file;
};

struct ClientReply {
  int status = 0;
  Headers headers;
  std::string body;
};

// The exchange did not end before its deadline.
class ClientTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Resolving, connecting, the TLS handshake (a certificate that does not verify),
// sending or reading failed (refused, reset, closed, malformed reply).
class ClientTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The reply is larger than ClientOptions::max_reply_bytes.
class ClientReplyTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Connections to one origin, keyed by scheme, host and port ("http" or
// "https"). Used from the event loop only. A cancellation of the awaiting flow
// ends an exchange with operation_aborted. Dropping the pool closes its idle
// TLS connections cleanly (close_notify) once the loop runs.
class ConnectionPool {
 public:
  // ValueError for a scheme other than "http" or "https", and for a CA file
  // that cannot be read.
  ConnectionPool(std::string scheme, std::string host, std::string port, ClientOptions options);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // GET `target` (path and query). Raises ClientTimeout, ClientTransportError or ClientReplyTooLarge.
  awaitable<ClientReply> get(std::string target);
  std::size_t idle_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnova::http
