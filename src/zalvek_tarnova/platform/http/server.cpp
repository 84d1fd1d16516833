/*
 * Serves an Application over HTTP/1 with Boost.Beast coroutines on the process's shared loop. bind
 * opens the listening socket and must come before run, which starts the application, accepts
 * connections and gives each a session that reads requests one after another. A session chooses
 * the body limit from the head, checks the Host header, calls the application and writes the
 * answer whole or as a stream. Stopping closes the acceptor, lets busy requests finish until a
 * deadline, cancels streams, runs the shutdown hook and stops the loop. Sessions and the stopping
 * flow share the set of connections, the stop flags and a count of running flows.
 */
#include "zalvek_tarnova/platform/http/server.h"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <set>

#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/platform/environment.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/logging.h"

namespace tarnova::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// With this token an awaited operation gives its error code back as a value instead of throwing,
// so each caller must look at the code or drop it knowingly.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Shared by the session, the set of connections and any stream sink. The flags tell the stopping
// flow what it may do: an idle connection is closed at once, a streaming one is cancelled, and one
// busy with a request is left alone until the deadline.
struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  std::string peer;
  bool idle = true;
  bool streaming = false;
  bool closed = false;
  asio::cancellation_signal stream_cancel;

  // May be called repeatedly, by the stopping flow and by the session's completion. Errors are
  // dropped, since the client may have closed first.
  void close() {
    if (closed) return;
    closed = true;
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
};

// Writes chunks of a streamed answer (or, to an HTTP/1.0 client, which knows
// no chunks, the bare bytes of a body that ends with the connection);
// notices a client that went away.
class ChunkSink : public StreamSink {
 public:
  ChunkSink(std::shared_ptr<Connection> c, bool chunked) : conn_(std::move(c)), chunked_(chunked) {}
  awaitable<bool> write(std::string_view chunk) override {
    // An empty chunk is not sent: in chunked coding a chunk of size zero ends the body. The answer
    // still tells the producer whether the client is there.
    if (gone_ || chunk.empty()) co_return !gone_;
    // The deadline is renewed for each chunk, so a long stream may run on while a client that
    // stops reading fails the write after 30 seconds.
    conn_->stream.expires_after(std::chrono::seconds(30));
    beast::error_code ec;
    if (chunked_) {
      auto [e, n] = co_await asio::async_write(conn_->stream, bhttp::make_chunk(asio::buffer(chunk.data(), chunk.size())), tuple_awaitable);
      ec = e;
    } else {
      auto [e, n] = co_await asio::async_write(conn_->stream, asio::buffer(chunk.data(), chunk.size()), tuple_awaitable);
      ec = e;
    }
    if (ec) gone_ = true;
    co_return !gone_;
  }
  bool closed() const override { return gone_; }
  // Lets the read watcher of stream_response report a lost client without waiting for a write to
  // fail.
  void mark_gone() { gone_ = true; }

 private:
  std::shared_ptr<Connection> conn_;
  bool chunked_;
  bool gone_ = false;
};

}  // namespace

// An unset variable leaves the default in place.
ServerOptions ServerOptions::from_environment() {
  ServerOptions o;
  if (auto n = byte_count_from_env("TARNOVA_MAX_BODY_BYTES")) o.max_body_bytes = *n;
  if (const char* v = std::getenv("TARNOVA_ALLOWED_HOSTS")) o.allowed_hosts = comma_list(v);
  return o;
}

struct Server::Impl {
  Impl(Application& a, ServerOptions o)
      : app(a),
        opt(std::move(o)),
        hosts(HostPolicy::for_listen_address(opt.host, opt.allowed_hosts)),
        ioc(async::loop()),
        acceptor(ioc),
        signals(ioc),
        access(logging::get_logger(logging::kServerAccessLogger)),
        error_log(logging::get_logger(logging::kServerErrorLogger)) {}

  Application& app;
  // Must stay declared ahead of `hosts`: members are initialised in declaration order, and the
  // host policy is built from these options.
  ServerOptions opt;
  HostPolicy hosts;
  asio::io_context& ioc;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  // Entries are added by the accept loop and removed by a session's completion handler, not by
  // close(), so loops over the set may close connections as they go.
  std::set<std::shared_ptr<Connection>> conns;
  bool stopping = false;
  bool stopped = false;
  bool forced = false;
  bool out_of_descriptors = false;
  StopReason reason = StopReason::None;
  std::string startup_error;
  logging::Logger& access;
  logging::Logger& error_log;
  std::function<void()> on_serving;
  // Server flows still running (accept loop, sessions): the loop is shared, so
  // the server may not stop it while any of them could still touch this object.
  int flows = 0;

  awaitable<void> accept_loop() {
    while (!stopping) {
      auto [ec, sock] = co_await acceptor.async_accept(tuple_awaitable);
      if (ec) {
        // Closing the acceptor in graceful_stop ends the pending accept with operation_aborted,
        // which is how this loop learns of the stop.
        if (stopping || ec == asio::error::operation_aborted) break;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec.value() == ENFILE || ec.value() == ENOMEM) {
          // Out of file descriptors: accepting again at once would spin. Wait
          // for one to free up, saying so once per burst.
          if (!out_of_descriptors)
            error_log.warning("Cannot accept connections: " + ec.message() + "; waiting for connections to close");
          out_of_descriptors = true;
          asio::steady_timer t(ioc, std::chrono::milliseconds(50));
          co_await t.async_wait(tuple_awaitable);
        }
        // Other accept errors concern a single connection attempt, so the loop goes on to the
        // next.
        continue;
      }
      if (out_of_descriptors) {
        error_log.info("Accepting connections again");
        out_of_descriptors = false;
      }
      sock.set_option(tcp::no_delay(true), ec);
      auto conn = std::make_shared<Connection>(std::move(sock));
      // Fails when the client has already left; the peer text then stays empty and the request
      // gets no client host.
      auto ep = conn->stream.socket().remote_endpoint(ec);
      if (!ec) conn->peer = ep.address().to_string() + ":" + std::to_string(ep.port());
      conns.insert(conn);
      ++flows;
      // Runs whether the session returned or threw, so closing, removal from the set and the count
      // are settled in this one place.
      asio::co_spawn(ioc, session(conn), [this, conn](std::exception_ptr e) {
        if (e) error_log.log(logging::Level::Error, "Connection error", {}, logging::exception_trace(e));
        conn->close();
        conns.erase(conn);
        --flows;
      });
    }
  }

  // The client went away or took too long: there is nobody to answer.
  static bool gone(const beast::error_code& ec) {
    // A timeout counts as gone too, so a client that is too slow is dropped without an answer.
    return ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
           ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::bad_descriptor;
  }

  awaitable<void> write_simple(std::shared_ptr<Connection> conn, int status, std::string_view detail,
                               unsigned version) {
    // For refusals made before the application is asked. The answer announces that the connection
    // closes, and callers must return afterwards: unread request bytes may remain and would be
    // taken for the next request.
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
    res.set(bhttp::field::content_type, "application/json");
    Response r = Response::detail(status, detail);
    res.body() = std::move(r.body);
    res.keep_alive(false);
    res.prepare_payload();
    conn->stream.expires_after(opt.request_timeout);
    co_await bhttp::async_write(conn->stream, res, tuple_awaitable);
  }

  awaitable<void> session(std::shared_ptr<Connection> conn) {
    // Lives as long as the connection, because a read may take in bytes of the next request; a
    // fresh buffer per request would lose them.
    beast::flat_buffer buffer;
    bool first = true;
    while (!stopping) {
      // A Beast parser reads one message, so each round needs a new one.
      bhttp::request_parser<bhttp::string_body> parser;
      // The limit depends on the route, known once the head has arrived; the
      // parser would check a declared length against it already then.
      parser.body_limit(boost::none);
      parser.header_limit(static_cast<std::uint32_t>(opt.max_header_bytes));
      conn->idle = true;
      // The first request gets the request timeout, later ones the keep-alive timeout. The
      // deadline covers both the wait and the reading of the head.
      conn->stream.expires_after(first ? opt.request_timeout : opt.keep_alive_timeout);
      auto [ec, n] = co_await bhttp::async_read_header(conn->stream, buffer, parser, tuple_awaitable);
      conn->idle = false;
      first = false;
      if (ec == bhttp::error::header_limit) {
        // The head could not be read, so the client's version is unknown and 11, meaning HTTP/1.1,
        // is used.
        co_await write_simple(conn, 431, "Request header fields too large", 11);
        co_return;
      }
      if (ec == bhttp::error::body_limit) {
        co_await write_simple(conn, 413, "Request body too large", 11);
        co_return;
      }
      if (gone(ec)) co_return;
      if (ec) {
        co_await write_simple(conn, 400, "Invalid HTTP request", 11);
        co_return;
      }
      auto& head = parser.get();
      {
        const std::string_view target = head.target();
        // Cut at the question mark and decoded, since the routes are matched against decoded
        // paths.
        const std::string path = percent_decode(std::string(target.substr(0, target.find('?'))));
        const std::size_t limit = app.body_limit(head.method_string(), path).value_or(opt.max_body_bytes);
        // Covers bodies without a declared length: a chunked body that grows past the limit fails
        // while it is read. A declared length is refused just below, before 100 Continue invites
        // the client to send it.
        parser.body_limit(limit);
        if (const auto length = parser.content_length(); length && *length > limit) {
          co_await write_simple(conn, 413, "Request body too large", head.version());
          co_return;
        }
      }
      if (auto it = head.find(bhttp::field::expect); it != head.end() && beast::iequals(it->value(), "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
        // A failed write is not checked here; the body read that follows meets the same broken
        // connection.
        co_await bhttp::async_write(conn->stream, cont, tuple_awaitable);
      }
      // A request without a body is complete after its head, and reading again would wait for
      // nothing.
      if (!parser.is_done()) {
        conn->stream.expires_after(opt.request_timeout);
        auto [ec2, n2] = co_await bhttp::async_read(conn->stream, buffer, parser, tuple_awaitable);
        if (ec2 == bhttp::error::body_limit) {
          co_await write_simple(conn, 413, "Request body too large", head.version());
          co_return;
        }
        if (ec2 && !gone(ec2)) co_await write_simple(conn, 400, "Invalid HTTP request body", head.version());
        if (ec2) co_return;
      }
      // The handler may take as long as it needs; the deadlines guard just the network steps.
      conn->stream.expires_never();

      auto breq = parser.release();
      Request req;
      req.method = std::string(breq.method_string());
      // A view into breq, used again by the access log, so breq must live that long. Moving its
      // body out leaves the target intact.
      std::string_view target = breq.target();
      auto q = target.find('?');
      // Split before decoding, so an encoded question mark stays in the path: "/a%3Fb?x=1" gives
      // the path "/a?b" and the query "x=1".
      req.raw_path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) req.query_string = std::string(target.substr(q + 1));
      req.path = percent_decode(req.raw_path);
      req.query = parse_query(req.query_string);
      for (const auto& f : breq) req.headers.add(std::string(f.name_string()), std::string(f.value()));
      req.body = std::move(breq.body());
      // The port follows the last colon, so an IPv6 peer such as "::1:5000" gives "::1".
      if (!conn->peer.empty()) req.client_host = conn->peer.substr(0, conn->peer.rfind(':'));
      const bool keep_alive = breq.keep_alive();
      const unsigned version = breq.version();
      const bool head_only = req.method == "HEAD";

      // Checked before routing: a page that rebinds its own name to this
      // machine reaches the socket with a Host header of its own.
      Response resp;
      if (hosts.allows(req.header("host")))
        resp = co_await app.handle(req);
      else
        resp = Response::detail(403, "Host not allowed");

      if (opt.access_log && access.enabled_for(logging::Level::Info))
        access.info(conn->peer + " - \"" + req.method + " " + std::string(target) + " HTTP/" +
                    std::to_string(version / 10) + "." + std::to_string(version % 10) + "\" " +
                    std::to_string(resp.status));

      // A stream that ends by itself can leave the connection open for the next request. An
      // open-ended one, below, uses up the connection; a HEAD request for it falls through to the
      // plain answer.
      if (resp.stream && resp.stream_ends) {
        const bool keep = co_await body_stream_response(conn, resp, version, keep_alive && !stopping, head_only);
        if (!keep) co_return;
        continue;
      }
      if (resp.stream && !head_only) {
        co_await stream_response(conn, resp, version);
        co_return;
      }

      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(resp.status), version};
      // insert adds a field beside one of the same name where set would replace it, so repeated
      // headers such as Set-Cookie all go out.
      for (const auto& [k, v] : resp.headers) res.insert(k, v);
      const bool close_after = !keep_alive || stopping;
      res.keep_alive(!close_after);
      // HTTP allows no body with these statuses, so text in resp.body is left out.
      if (resp.status == 204 || resp.status == 304 || resp.status < 200) {
        res.prepare_payload();
      } else {
        // Taken before the body is moved. HEAD then announces the length GET would send, while its
        // body is cleared.
        std::size_t len = resp.body.size();
        res.body() = std::move(resp.body);
        res.prepare_payload();
        if (head_only) {
          res.body().clear();
          res.content_length(len);
        }
      }
      conn->stream.expires_after(opt.request_timeout);
      beast::error_code wec;
      if (head_only) {
        // Writes the header alone: an ordinary write would go on to the body part of the message.
        bhttp::response_serializer<bhttp::string_body> sr{res};
        auto [e, w] = co_await bhttp::async_write_header(conn->stream, sr, tuple_awaitable);
        wec = e;
      } else {
        auto [e, w] = co_await bhttp::async_write(conn->stream, res, tuple_awaitable);
        wec = e;
      }
      if (wec || close_after) co_return;
    }
  }

  // A large answer written as it is produced. Nothing reads from the client
  // meanwhile (its next request waits in the socket); a client that went away
  // shows as a failed write, which ends the producer. Returns whether the
  // connection serves another request.
  awaitable<bool> body_stream_response(std::shared_ptr<Connection> conn, Response& resp, unsigned version,
                                       bool keep_alive, bool head_only) {
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(resp.status), version};
    for (const auto& [k, v] : resp.headers) res.insert(k, v);
    // HTTP/1.0 has no chunks: the body ends where the connection does.
    const bool chunked = version >= 11;
    if (chunked) res.chunked(true);
    // Without chunks the end of the connection marks the end of the body, so the connection cannot
    // be kept.
    res.keep_alive(chunked && keep_alive);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    conn->stream.expires_after(opt.request_timeout);
    auto [ec, n] = co_await bhttp::async_write_header(conn->stream, sr, tuple_awaitable);
    if (ec) co_return false;
    if (head_only) {
      if (chunked) {
        auto [e, w] = co_await asio::async_write(conn->stream, bhttp::make_chunk_last(), tuple_awaitable);
        if (e) co_return false;
      }
      co_return chunked && keep_alive;
    }
    // From here the sink sets a deadline for each chunk; time the producer spends between chunks
    // is not limited.
    conn->stream.expires_never();
    // Tells graceful_stop to cancel the producer instead of waiting for it.
    conn->streaming = true;
    auto sink = std::make_shared<ChunkSink>(conn, chunked);
    auto produce = [producer = resp.stream, sink]() -> awaitable<void> { co_await producer(*sink); };
    // Ties the producer to the connection's signal, so emitting the signal cancels whatever it is
    // awaiting.
    auto bound = asio::bind_cancellation_slot(conn->stream_cancel.slot(), tuple_awaitable);
    auto [pe] = co_await asio::co_spawn(ioc, std::move(produce), bound);
    conn->streaming = false;
    if (pe) {
      // The answer is cut short: the client must not take it for a whole one.
      try {
        std::rethrow_exception(pe);
      } catch (const std::exception& e) {
        // A lost client is no news and is not logged; a producer that failed by itself is. Either
        // way the closing chunk is left out, which shows the client that the body is incomplete.
        if (!sink->closed()) error_log.warning(std::string("Streamed answer ended early: ") + e.what());
      } catch (...) {
      }
      co_return false;
    }
    // A producer may also return normally after seeing the sink closed, so a clean return alone
    // does not prove delivery.
    if (sink->closed() || !chunked) co_return false;
    conn->stream.expires_after(opt.request_timeout);
    auto [e, w] = co_await asio::async_write(conn->stream, bhttp::make_chunk_last(), tuple_awaitable);
    // `stopping` is looked at again because a stop may have begun while the body was being
    // written.
    co_return !e && keep_alive && !stopping;
  }

  awaitable<void> stream_response(std::shared_ptr<Connection> conn, Response& resp, unsigned version) {
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(resp.status), version};
    for (const auto& [k, v] : resp.headers) res.insert(k, v);
    // The stream's own Connection header goes out as the handler set it; the
    // connection is closed once the stream ends all the same.
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    conn->stream.expires_after(opt.request_timeout);
    auto [ec, n] = co_await bhttp::async_write_header(conn->stream, sr, tuple_awaitable);
    if (ec) co_return;
    conn->stream.expires_never();
    conn->streaming = true;

    // Shared by the watcher and the producer, which may end in either order.
    auto sink = std::make_shared<ChunkSink>(conn, true);
    // A read that ends means the client went away (it sends nothing more).
    auto watch_done = std::make_shared<bool>(false);
    asio::co_spawn(
        ioc,
        [conn, sink, watch_done]() -> awaitable<void> {
          char scratch[512];
          while (true) {
            // Reads from the socket beneath the stream, so the chunk deadlines do not end this
            // wait. Bytes that do arrive are thrown away, as the connection serves no further
            // request.
            auto [rec, rn] = co_await conn->stream.socket().async_read_some(asio::buffer(scratch), tuple_awaitable);
            if (rec) break;
          }
          *watch_done = true;
          // Must come before the cancellation: once the producer ends, the code below asks the
          // sink whether the closing chunk can still be sent.
          sink->mark_gone();
          conn->stream_cancel.emit(asio::cancellation_type::terminal);
        },
        asio::detached);

    // GCC 12 may destroy closure temporaries of a co_await expression twice:
    // the producer flow is built as a named object first.
    auto produce = [producer = resp.stream, sink]() -> awaitable<void> { co_await producer(*sink); };
    auto bound = asio::bind_cancellation_slot(conn->stream_cancel.slot(), tuple_awaitable);
    auto [pe] = co_await asio::co_spawn(ioc, std::move(produce), bound);
    (void)pe;  // a producer ends by returning, by cancellation, or by an error: all end the stream
    conn->streaming = false;
    // The client is still there, so the body is ended properly, with five seconds at most for it.
    if (!sink->closed()) {
      conn->stream.expires_after(std::chrono::seconds(5));
      co_await asio::async_write(conn->stream, bhttp::make_chunk_last(), tuple_awaitable);
    }
    // Also ends the watcher's pending read, which lets that flow finish and release the
    // connection.
    conn->close();
  }

  // Runs on the loop, from a signal handler or a posted call. The first call starts the graceful
  // stop and its reason is kept; a second one closes the connections at once; calls after the stop
  // is complete do nothing.
  void begin_stop(StopReason why) {
    if (stopped) return;
    if (stopping) {
      // A second signal: stop at once.
      forced = true;
      for (auto& c : conns) c->close();
      return;
    }
    stopping = true;
    if (reason == StopReason::None) reason = why;
    asio::co_spawn(ioc, graceful_stop(), asio::detached);
  }

  awaitable<void> graceful_stop() {
    beast::error_code ec;
    acceptor.close(ec);
    // A signal wait fires once, so it is set again here; without it a second signal during the
    // stop would not force the end.
    signals.async_wait([this](const beast::error_code& e, int) {
      if (!e) begin_stop(reason);
    });
    auto deadline = std::chrono::steady_clock::now() + opt.graceful_timeout;
    // Repeated every 10 ms because connections change state: a busy one may finish its request and
    // turn idle, or begin to stream, after the first pass.
    while (!conns.empty() && std::chrono::steady_clock::now() < deadline) {
      for (auto& c : conns) {
        if (c->streaming) c->stream_cancel.emit(asio::cancellation_type::terminal);
        else if (c->idle) c->close();
      }
      asio::steady_timer t(ioc, std::chrono::milliseconds(10));
      co_await t.async_wait(tuple_awaitable);
    }
    // Whatever outlasted the deadline is cut off here.
    for (auto& c : conns) c->close();
    // Closed connections still need loop time for their coroutines to end. This waits up to about
    // a second, 500 rounds of 2 ms, before going on regardless.
    for (int i = 0; i < 500 && flows > 0; ++i) {
      asio::steady_timer t(ioc, std::chrono::milliseconds(2));
      co_await t.async_wait(tuple_awaitable);
    }
    try {
      // Comes after the connections are closed, so requests normally no longer need what the hook
      // takes down. A failing hook is logged and does not hold up the stop.
      if (app.on_shutdown) co_await app.on_shutdown();
    } catch (...) {
      error_log.log(logging::Level::Error, "Error in shutdown sequence", {}, logging::current_exception_trace());
    }
    stopped = true;
    logging::flush();
    // Makes the call in run return. It comes last because nothing on the loop proceeds afterwards,
    // this flow included.
    ioc.stop();
  }

  // The startup hook must finish before the first connection is accepted. Clients that connect
  // earlier wait in the listen queue that bind opened.
  awaitable<void> start_and_serve() {
    try {
      if (app.on_startup) co_await app.on_startup();
    } catch (...) {
      error_log.log(logging::Level::Error, "Application startup failed. Exiting.", {},
                    logging::current_exception_trace());
      reason = StopReason::StartupFailed;
      try {
        // Throws the current exception again just to read its text, which works for standard
        // exceptions; others get a fixed text.
        throw;
      } catch (const std::exception& e) {
        startup_error = e.what();
      } catch (...) {
        startup_error = "unknown error";
      }
      stopped = true;
      logging::flush();
      ioc.stop();
      co_return;
    }
    // A stop may have been asked for during startup; the acceptor may then be closed, and serving
    // must not be announced.
    if (stopping) co_return;
    if (on_serving) on_serving();
    co_await accept_loop();
  }

  // Keeps the count right even when the flow throws: the exception is swallowed and the count
  // still goes down, so graceful_stop does not wait for a flow that has ended.
  awaitable<void> counted(awaitable<void> flow) {
    ++flows;
    try {
      co_await std::move(flow);
    } catch (...) {
    }
    --flows;
  }
};

Server::Server(Application& app, ServerOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {}
Server::~Server() = default;

// Throws runtime_error at the first step that fails, so a taken port is reported before the
// application starts.
void Server::bind() {
  auto& a = impl_->acceptor;
  const std::string where = impl_->opt.host + ":" + std::to_string(impl_->opt.port);
  beast::error_code ec;
  const auto address = asio::ip::make_address(impl_->opt.host, ec);
  if (ec) throw std::runtime_error("cannot listen on " + where + ": '" + impl_->opt.host + "' is not an IP address");
  tcp::endpoint ep(address, impl_->opt.port);
  // Each step names the address: the library's own texts do not.
  auto check = [&](const char* step) {
    // Reads the shared error code, so it must be called right after each step, before the next one
    // overwrites it.
    if (!ec) return;
    std::string reason = ec.message();
    if (ec == asio::error::address_in_use) reason += " (another program, or another service, listens there)";
    throw std::runtime_error(std::string("cannot ") + step + " " + where + ": " + reason);
  };
  a.open(ep.protocol(), ec);
  check("open a socket for");
  // On POSIX systems this lets a restarted server listen again while old connections on the port
  // are still winding down.
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  check("set up a socket for");
  a.bind(ep, ec);
  check("listen on");
  a.listen(asio::socket_base::max_listen_connections, ec);
  check("listen on");
}

// Asks the socket, not the options: with port 0 the system picks one and this reports it. Gives 0
// when the socket has no address, as before bind.
std::uint16_t Server::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

StopReason Server::run() {
  auto& im = *impl_;
  // Copied at this point, so a callback set after run has begun is not called.
  im.on_serving = on_serving;
  if (im.opt.handle_signals) {
    im.signals.add(SIGINT);
    im.signals.add(SIGTERM);
    // One wait serves both signals, and the first one decides the reason. A cancelled wait arrives
    // with an error and is ignored.
    im.signals.async_wait([&im](const beast::error_code& e, int sig) {
      if (!e) im.begin_stop(sig == SIGINT ? StopReason::Interrupt : StopReason::Terminate);
    });
  }
  // Lets the logger hand its flushing to the loop. Taken back once the loop has ended, because
  // posted work would then no longer run.
  logging::set_deferred_flush([](std::function<void()> fn) { asio::post(async::loop(), std::move(fn)); });
  asio::co_spawn(im.ioc, im.counted(im.start_and_serve()), asio::detached);
  // The loop is shared and may have been stopped by an earlier run; without the restart, run would
  // return at once.
  im.ioc.restart();
  im.ioc.run();
  logging::set_deferred_flush(nullptr);
  logging::flush();
  beast::error_code ec;
  // Drops the signal waits still pending once serving is over.
  im.signals.cancel(ec);
  return im.reason;
}

bool Server::forced() const { return impl_->forced; }
const std::string& Server::startup_error() const { return impl_->startup_error; }

void Server::stop() {
  // Posted, not called directly, so another thread may ask for the stop while the state is touched
  // on the loop alone. The server must live until the posted call has run.
  asio::post(impl_->ioc, [this] { impl_->begin_stop(StopReason::Requested); });
}

}  // namespace tarnova::http
