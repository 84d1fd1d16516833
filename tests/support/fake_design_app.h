/*
 * Accepts loopback connections and answers HTTP requests from coroutines on the shared event loop,
 * so nothing is served unless something drives that loop. An accept loop starts one session per
 * connection, and each session records a request, asks the current script for a reply and sends it
 * in the form the reply describes. The coroutines hold the shared state themselves, so it outlives
 * the owning object for as long as they need it. The helpers at the end restore environment
 * variables and drive a coroutine to its result from ordinary code.
 */
#pragma once
// A scripted stand-in for the design application on a loopback port, served
// on the process's event loop: each test says what to answer (any status and
// body, a delay, a dropped connection, a reply trickled byte by byte) and
// reads back the requests it received.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/platform/http/test_client.h"

namespace test_support {

struct FakeReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before answering
  bool drop = false;                   // close without answering
  bool trickle = false;                // the headers, then one body byte every 50 ms
  std::vector<std::pair<std::string, std::string>> headers{};  // sent besides the content type and length
};

struct SeenRequest {
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
};

class FakeDesignApp {
 public:
  using Script = std::function<FakeReply(const SeenRequest&)>;

  FakeDesignApp() : state_(std::make_shared<State>()) {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    state_->acceptor.open(tcp::v4());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the kernel pick a free port, which is read back below once the socket is bound.
    state_->acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    asio::co_spawn(tarnova::async::loop(), accept_loop(state_), asio::detached);
  }
  // Closing the acceptor ends the accept loop with an error, and closing each live socket fails
  // its pending read or write. The loop must then run briefly, because the coroutines only notice
  // this when resumed.
  ~FakeDesignApp() {
    state_->acceptor.close();
    for (auto& weak : state_->sockets)
      if (auto s = weak.lock()) s->close();
    // Lets the sessions see their closed sockets and end.
    tarnova::http::TestClient::run_for(std::chrono::milliseconds(20));
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  unsigned short port() const { return port_; }
  void script(Script s) { state_->script = std::move(s); }
  // Every request gets this reply.
  void answer(FakeReply r) {
    // The reply is captured by value and copied for each request, so it stays the same until the
    // script is replaced.
    state_->script = [r](const SeenRequest&) { return r; };
  }
  const std::vector<SeenRequest>& requests() const { return state_->requests; }
  // Counts accepted connections, not requests: two requests over one kept-alive connection give 1
  // here and 2 entries in requests().
  int connections() const { return state_->connections; }

 private:
  struct State {
    boost::asio::ip::tcp::acceptor acceptor{tarnova::async::loop()};
    Script script = [](const SeenRequest&) { return FakeReply{}; };
    std::vector<SeenRequest> requests;
    // Weak, so that a session alone owns its socket and the connection closes when the session
    // returns.
    std::vector<std::weak_ptr<boost::asio::ip::tcp::socket>> sockets;
    int connections = 0;
  };

  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<State> st) {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++st->connections;
      auto shared = std::make_shared<asio::ip::tcp::socket>(std::move(sock));
      st->sockets.push_back(shared);
      asio::co_spawn(tarnova::async::loop(), session(st, shared), asio::detached);
    }
  }

  static boost::asio::awaitable<void> session(std::shared_ptr<State> st,
                                              std::shared_ptr<boost::asio::ip::tcp::socket> sock) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    // Lives outside the loop because a read may take in bytes of the next request, which the
    // following read needs.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::empty_body> req;
      auto [ec, n] = co_await http::async_read(*sock, buffer, req, tuple);
      if (ec) co_return;
      SeenRequest seen{std::string(req.target()), {}};
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // A repeated header keeps its last value; "X-Key" is stored under "x-key".
        seen.headers[name] = std::string(f.value());
      }
      // Recorded before any delay or drop, so requests that never get an answer are listed too.
      st->requests.push_back(seen);
      const FakeReply reply = st->script(seen);
      if (reply.delay.count() > 0) {
        asio::steady_timer t(tarnova::async::loop(), reply.delay);
        co_await t.async_wait(tuple);
      }
      // The socket may have been closed by the destructor during the delay.
      if (reply.drop || !sock->is_open()) {
        sock->close();
        co_return;
      }
      if (reply.trickle) {
        // The head is fixed, so status, content type and extra headers of the reply play no part
        // here. Content-Length announces the whole body at once, which keeps the client waiting:
        // 40 bytes take about 2 seconds.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(reply.body.size()) + "\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(head), tuple);
        for (std::size_t i = 0; !wec && i < reply.body.size(); ++i) {
          asio::steady_timer t(tarnova::async::loop(), std::chrono::milliseconds(50));
          co_await t.async_wait(tuple);
          auto [bec, bn] = co_await asio::async_write(*sock, asio::buffer(&reply.body[i], 1), tuple);
          if (bec) co_return;
        }
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      res.set(http::field::content_type, reply.content_type);
      // set() replaces, so a content type listed here overrides the one above.
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      // Derives Content-Length from the body, so it must follow the body's assignment.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(*sock, res, tuple);
      if (wec || !req.keep_alive()) co_return;
    }
  }

  std::shared_ptr<State> state_;
  unsigned short port_ = 0;
};

// Sets (or, with null, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied, since the pointer from getenv may not survive the change below. An empty optional
    // means the variable was unset, as distinct from set to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
 private:
  // Only the pointer is kept, so the name must outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// Runs `work` on the event loop until it ends (or `limit` passes) and returns its result.
template <class T>
T run_on_loop(std::function<boost::asio::awaitable<T>()> work, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  // Optional, so T needs no default constructor; it stays empty when the work throws.
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(
      tarnova::async::loop(), [&]() -> boost::asio::awaitable<void> { result.emplace(co_await work()); },
      [&](std::exception_ptr e) {
        error = e;
        done = true;
      });
  if (!tarnova::http::TestClient::run_until([&] { return done; }, limit)) throw std::runtime_error("work did not end");
  // Checked before the result is read, so an exception from the work reaches the caller with its
  // own type.
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace test_support
