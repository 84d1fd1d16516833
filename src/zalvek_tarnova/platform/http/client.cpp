#include "zalvek_tarnova/platform/http/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <vector>

#include "zalvek_tarnova/platform/errors.h"

namespace tarnova::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::experimental::awaitable_operators::operator||;

struct ConnectionPool::Impl {
  std::string host;
  std::string port;
  ClientOptions options;
  std::vector<std::unique_ptr<beast::tcp_stream>> idle;
};

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The awaiting flow was cancelled: its wait ends as every cancelled wait does.
[[noreturn]] void raise_failure(const boost::system::error_code& ec, const std::string& what) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec == beast::error::timeout) throw ClientTimeout(what + ": timed out");
  if (ec == bhttp::error::body_limit) throw ClientReplyTooLarge("reply body larger than the limit");
  if (ec == bhttp::error::header_limit) throw ClientReplyTooLarge("reply header larger than the limit");
  throw ClientTransportError(what + ": " + ec.message());
}

awaitable<std::unique_ptr<beast::tcp_stream>> open(ConnectionPool::Impl& impl, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, deadline);
  // Resolution has no deadline of its own: it races the attempt's timer.
  auto resolving = resolver.async_resolve(impl.host, impl.port, kTuple);
  auto waiting = timer.async_wait(kTuple);
  auto race = std::move(resolving) || std::move(waiting);
  auto raced = co_await std::move(race);
  if (raced.index() == 1) {
    auto [ec] = std::get<1>(raced);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    throw ClientTimeout("resolve " + impl.host + ": timed out");
  }
  auto [rec, results] = std::get<0>(std::move(raced));
  if (rec) raise_failure(rec, "resolve " + impl.host);
  auto stream = std::make_unique<beast::tcp_stream>(ex);
  stream->expires_at(deadline);
  auto [cec, endpoint] = co_await stream->async_connect(results, kTuple);
  if (cec) raise_failure(cec, "connect to " + impl.host + ":" + impl.port);
  co_return stream;
}

// A kept connection that the other side closed while it was idle fails at once,
// before any reply byte: such an exchange is repeated once on a new connection.
bool is_stale_connection(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

}  // namespace

ConnectionPool::ConnectionPool(std::string scheme, std::string host, std::string port, ClientOptions options)
    : impl_(std::make_shared<Impl>()) {
  if (scheme != "http") throw ValueError("Unsupported URL scheme '" + scheme + "'");
  if (host.empty()) throw ValueError("URL without a host");
  impl_->host = std::move(host);
  impl_->port = std::move(port);
  impl_->options = std::move(options);
}

ConnectionPool::~ConnectionPool() = default;

std::size_t ConnectionPool::idle_connections() const { return impl_->idle.size(); }

awaitable<ClientReply> ConnectionPool::get(std::string target) {
  // The pool may be dropped while this exchange waits; its state lives on until the end.
  std::shared_ptr<Impl> impl = impl_;
  const Clock::time_point deadline = Clock::now() + impl->options.timeout;

  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  const bool default_port = impl->port == "80";
  req.set(bhttp::field::host, default_port ? impl->host : impl->host + ":" + impl->port);
  req.set(bhttp::field::user_agent, "tarnova");
  req.set(bhttp::field::accept, "application/json");
  for (const auto& [name, value] : impl->options.headers) req.set(name, value);
  req.keep_alive(true);

  for (;;) {
    std::unique_ptr<beast::tcp_stream> stream;
    bool reused = false;
    if (!impl->idle.empty()) {
      stream = std::move(impl->idle.back());
      impl->idle.pop_back();
      reused = true;
    } else {
      stream = co_await open(*impl, deadline);
    }
    stream->expires_at(deadline);
    auto [wec, written] = co_await bhttp::async_write(*stream, req, kTuple);
    if (wec) {
      if (reused && is_stale_connection(wec)) continue;
      raise_failure(wec, "send");
    }
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(impl->options.max_reply_bytes);
    parser.header_limit(64 * 1024);
    auto [rec, read] = co_await bhttp::async_read(*stream, buffer, parser, kTuple);
    if (rec) {
      if (reused && !parser.got_some() && is_stale_connection(rec)) continue;
      raise_failure(rec, "read reply");
    }
    auto& res = parser.get();
    ClientReply reply;
    reply.status = static_cast<int>(res.result_int());
    for (const auto& f : res) reply.headers.add(std::string(f.name_string()), std::string(f.value()));
    const bool keep = res.keep_alive() && impl->idle.size() < impl->options.max_idle_connections;
    reply.body = std::move(res.body());
    if (keep) {
      stream->expires_never();
      impl->idle.push_back(std::move(stream));
    }
    co_return reply;
  }
}

}  // namespace tarnova::http
