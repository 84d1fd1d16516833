#include "zalvek_tarnova/platform/http/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <vector>

#include "zalvek_tarnova/platform/errors.h"

namespace tarnova::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::experimental::awaitable_operators::operator||;

namespace {

// One open connection: plain, or TLS over TCP. The TLS settings are shared
// with the pool and live as long as any of its connections.
struct PooledConnection {
  std::shared_ptr<ssl::context> tls_context;  // first, so that it outlives the stream
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;

  beast::tcp_stream& tcp() { return plain ? *plain : tls->next_layer(); }
};

}  // namespace

struct ConnectionPool::Impl {
  std::string host;
  std::string port;
  std::string host_header;
  ClientOptions options;
  std::shared_ptr<ssl::context> tls;  // null for plain HTTP
  bool host_is_address = false;
  std::vector<std::unique_ptr<PooledConnection>> idle;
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

// The certificate check as OpenSSL's own, plus the host name (or address) of
// the origin on the server's own certificate. A mismatch is recorded as such,
// so that the failure names it rather than a bare "certificate verify failed".
class VerifyHost {
 public:
  VerifyHost(std::string host, bool is_address) : check_(host), is_address_(is_address) {}
  bool operator()(bool preverified, ssl::verify_context& ctx) const {
    if (!preverified) return false;
    if (check_(preverified, ctx)) return true;
    X509_STORE_CTX_set_error(ctx.native_handle(),
                             is_address_ ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
    return false;
  }

 private:
  ssl::host_name_verification check_;
  bool is_address_;
};

awaitable<void> handshake(ConnectionPool::Impl& impl, beast::ssl_stream<beast::tcp_stream>& stream) {
  SSL* native = stream.native_handle();
  // Servers that host several names pick the certificate by SNI; an address is never sent as a name.
  if (!impl.host_is_address && SSL_set_tlsext_host_name(native, impl.host.c_str()) != 1)
    throw ClientTransportError("TLS with " + impl.host + ": the host name cannot be sent");
  stream.set_verify_callback(VerifyHost(impl.host, impl.host_is_address));
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (!ec) co_return;
  const std::string what = "TLS handshake with " + impl.host + ":" + impl.port;
  const long verified = SSL_get_verify_result(native);
  if (ec.category() == asio::error::get_ssl_category() && verified != X509_V_OK)
    throw ClientTransportError(what + ": certificate verify failed: " + X509_verify_cert_error_string(verified));
  raise_failure(ec, what);
}

awaitable<std::unique_ptr<PooledConnection>> open(ConnectionPool::Impl& impl, Clock::time_point deadline) {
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
  auto conn = std::make_unique<PooledConnection>();
  if (impl.tls) {
    conn->tls_context = impl.tls;
    conn->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ex, *impl.tls);
  } else {
    conn->plain = std::make_unique<beast::tcp_stream>(ex);
  }
  // The same deadline covers connecting and the handshake.
  conn->tcp().expires_at(deadline);
  auto [cec, endpoint] = co_await conn->tcp().async_connect(results, kTuple);
  if (cec) raise_failure(cec, "connect to " + impl.host + ":" + impl.port);
  if (conn->tls) co_await handshake(impl, *conn->tls);
  co_return conn;
}

// A kept connection that the other side closed while it was idle fails at once,
// before any reply byte: such an exchange is repeated once on a new connection.
bool is_stale_connection(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

// Sends close_notify and waits briefly for the peer's; the socket closes either way.
awaitable<void> close_tls(std::unique_ptr<PooledConnection> conn) {
  conn->tcp().expires_after(std::chrono::seconds(2));
  co_await conn->tls->async_shutdown(kTuple);
}

// A connection that is not kept: a TLS one is closed cleanly in the background.
void retire(std::unique_ptr<PooledConnection> conn) {
  if (!conn->tls) return;
  auto ex = conn->tcp().get_executor();
  asio::co_spawn(ex, close_tls(std::move(conn)), asio::detached);
}

struct Sent {
  boost::system::error_code ec;
  bool wrote = false;  // the request left completely
  bool got_some = false;  // some reply bytes arrived
};

template <class Stream>
awaitable<Sent> exchange(Stream& stream, const bhttp::request<bhttp::empty_body>& req,
                         bhttp::response_parser<bhttp::string_body>& parser) {
  Sent sent;
  auto [wec, written] = co_await bhttp::async_write(stream, req, kTuple);
  if (wec) {
    sent.ec = wec;
    co_return sent;
  }
  sent.wrote = true;
  // The parser moves body bytes out of the buffer as they arrive, so the
  // buffer never grows by itself: left at its first size, a large reply would
  // be read 512 bytes per call.
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  auto [rec, read] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
  sent.ec = rec;
  sent.got_some = parser.got_some();
  co_return sent;
}

}  // namespace

ConnectionPool::ConnectionPool(std::string scheme, std::string host, std::string port, ClientOptions options)
    : impl_(std::make_shared<Impl>()) {
  if (scheme != "http" && scheme != "https") throw ValueError("Unsupported URL scheme '" + scheme + "'");
  if (host.empty()) throw ValueError("URL without a host");
  boost::system::error_code not_address;
  const auto address = asio::ip::make_address(host, not_address);
  impl_->host_is_address = !not_address;
  const bool default_port = port == (scheme == "https" ? "443" : "80");
  const std::string host_part = impl_->host_is_address && address.is_v6() ? "[" + host + "]" : host;
  impl_->host_header = default_port ? host_part : host_part + ":" + port;
  if (scheme == "https") {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    if (options.ca_file.empty())
      ctx->set_default_verify_paths(ec);
    else
      ctx->load_verify_file(options.ca_file, ec);
    if (ec) {
      const std::string source = options.ca_file.empty() ? "the system" : "'" + options.ca_file + "'";
      throw ValueError("Cannot read the trusted certificates of " + source + ": " + ec.message());
    }
    impl_->tls = std::move(ctx);
  }
  impl_->host = std::move(host);
  impl_->port = std::move(port);
  impl_->options = std::move(options);
}

ConnectionPool::~ConnectionPool() {
  // Exchanges still running keep the state alive; the idle connections end here.
  auto idle = std::move(impl_->idle);
  impl_->idle.clear();
  for (auto& conn : idle) retire(std::move(conn));
}

std::size_t ConnectionPool::idle_connections() const { return impl_->idle.size(); }

awaitable<ClientReply> ConnectionPool::get(std::string target) {
  // The pool may be dropped while this exchange waits; its state lives on until the end.
  std::shared_ptr<Impl> impl = impl_;
  const Clock::time_point deadline = Clock::now() + impl->options.timeout;

  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
  req.set(bhttp::field::host, impl->host_header);
  req.set(bhttp::field::user_agent, "tarnova");
  req.set(bhttp::field::accept, "application/json");
  for (const auto& [name, value] : impl->options.headers) req.set(name, value);
  req.keep_alive(true);

  for (;;) {
    std::unique_ptr<PooledConnection> conn;
    bool reused = false;
    if (!impl->idle.empty()) {
      conn = std::move(impl->idle.back());
      impl->idle.pop_back();
      reused = true;
    } else {
      conn = co_await open(*impl, deadline);
    }
    conn->tcp().expires_at(deadline);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(impl->options.max_reply_bytes);
    parser.header_limit(64 * 1024);
    Sent sent;
    if (conn->tls)
      sent = co_await exchange(*conn->tls, req, parser);
    else
      sent = co_await exchange(*conn->plain, req, parser);
    if (sent.ec) {
      if (reused && !sent.got_some && is_stale_connection(sent.ec)) continue;
      raise_failure(sent.ec, sent.wrote ? "read reply" : "send");
    }
    auto& res = parser.get();
    ClientReply reply;
    reply.status = static_cast<int>(res.result_int());
    for (const auto& f : res) reply.headers.add(std::string(f.name_string()), std::string(f.value()));
    const bool keep = res.keep_alive() && impl->idle.size() < impl->options.max_idle_connections;
    reply.body = std::move(res.body());
    if (keep) {
      conn->tcp().expires_never();
      impl->idle.push_back(std::move(conn));
    } else if (res.keep_alive()) {
      retire(std::move(conn));
    }
    co_return reply;
  }
}

}  // namespace tarnova::http
