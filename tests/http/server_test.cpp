// The server over real loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/platform/http/server.h"
#include "support/loopback.h"

using namespace tarnova;
using namespace tarnova::http;
using test_support::RunningServer;
using test_support::Socket;

namespace {

void add_routes(Application& app) {
  app.router().add("GET", "/hello", {}, {}, [](Request&) -> awaitable<Response> {
    co_return Response::json_text(200, R"({"hello":"world"})");
  });
  app.router().add("POST", "/echo", {}, {}, [](Request& r) -> awaitable<Response> {
    co_return Response::text(200, std::to_string(r.body.size()));
  });
  app.router().add("GET", "/slow", {}, {}, [](Request&) -> awaitable<Response> {
    co_await async::sleep_for(std::chrono::milliseconds(300));
    co_return Response::text(200, "slow done");
  });
  app.router().add("GET", "/stream", {}, {}, [](Request&) -> awaitable<Response> {
    Response r;
    r.headers.add("content-type", "text/event-stream");
    r.stream = [](StreamSink& sink) -> awaitable<void> {
      co_await sink.write(": connected\n\n");
      for (int i = 0;; ++i) {
        co_await async::sleep_for(std::chrono::milliseconds(20));
        if (!co_await sink.write("data: " + std::to_string(i) + "\n\n")) co_return;
      }
    };
    co_return r;
  });
}

}  // namespace

TEST(Server, KeepAliveHeadAndLimits) {
  Application app;
  add_routes(app);
  ServerOptions opt;
  opt.max_body_bytes = 1000;
  opt.max_header_bytes = 2048;
  RunningServer srv(app, opt);

  Socket s(srv.port());
  for (int i = 0; i < 2; ++i) {
    s.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    auto resp = s.read_until("{\"hello\":\"world\"}");
    EXPECT_NE(resp.find("HTTP/1.1 200 OK"), std::string::npos) << resp;
    EXPECT_NE(resp.find("Content-Length: 17"), std::string::npos) << resp;
  }
  s.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = s.read_until("\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 17"), std::string::npos) << head;
  s.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_NE(s.read_until("\r\n\r\n5").find("200 OK"), std::string::npos);

  Socket big(srv.port());
  big.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a'));
  auto r413 = big.read_all();
  EXPECT_NE(r413.find("413"), std::string::npos) << r413;
  EXPECT_NE(r413.find(R"({"detail":"Request body too large"})"), std::string::npos);

  Socket hdr(srv.port());
  hdr.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'b') + "\r\n\r\n");
  auto r431 = hdr.read_all();
  EXPECT_NE(r431.find("431"), std::string::npos) << r431;

  Socket junk(srv.port());
  junk.send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_NE(junk.read_all().find("400"), std::string::npos);
}

TEST(Server, StreamsChunksAndNoticesDisconnect) {
  Application app;
  add_routes(app);
  RunningServer srv(app, {});
  {
    Socket s(srv.port());
    s.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    auto head = s.read_until("\r\n\r\n");
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_NE(s.read_until(": connected\n\n").find(": connected"), std::string::npos);
    EXPECT_NE(s.read_until("data: 1\n\n").find("data: 0\n\n"), std::string::npos);
  }
  // The server keeps serving after the client went away mid-stream.
  Socket s2(srv.port());
  s2.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(s2.read_until("world\"}").find("200 OK"), std::string::npos);
}

TEST(Server, GracefulStopLetsInFlightFinishAndEndsStreams) {
  Application app;
  add_routes(app);
  std::atomic<int> started{0}, shut{0};
  app.on_startup = [&]() -> awaitable<void> {
    started++;
    co_return;
  };
  app.on_shutdown = [&]() -> awaitable<void> {
    shut++;
    co_return;
  };
  auto srv = std::make_unique<RunningServer>(app, ServerOptions{});
  EXPECT_EQ(started.load(), 1);
  Socket stream(srv->port());
  stream.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  stream.read_until(": connected\n\n");
  Socket slow(srv->port());
  slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  srv->stop();
  EXPECT_NE(slow.read_all().find("slow done"), std::string::npos);
  stream.read_all();  // ends instead of hanging
  EXPECT_EQ(shut.load(), 1);
}
