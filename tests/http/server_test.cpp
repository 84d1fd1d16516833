// The server over real loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "zalvek_tarnova/platform/async/async.h"
#include "support/loopback.h"
#include "zalvek_tarnova/platform/http/server.h"
#include "zalvek_tarnova/platform/http/static_files.h"

using namespace tarnova;
using namespace tarnova::http;
using ::test_support::RunningServer;
using ::test_support::Socket;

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

// A large answer in pieces: a matrix of rows of six numbers (about 120 bytes
// of text a row) between two short texts. The answer keeps the values alive
// while it is written.
struct LargeAnswer {
  std::size_t rows;
  std::shared_ptr<std::vector<double>> values;
  explicit LargeAnswer(std::size_t r = 20000) : rows(r), values(std::make_shared<std::vector<double>>(r * 6)) {
    for (std::size_t i = 0; i < values->size(); ++i) (*values)[i] = static_cast<double>(i) / 3.0;
  }
  json::Pieces pieces() const {
    json::Pieces p;
    p.parts.push_back({R"({"data":)",
                       std::make_shared<json::MatrixText>(values->data(), rows, 6, json::Style::Compact, values)});
    p.parts.push_back({"}", nullptr});
    return p;
  }
  std::string text() const { return pieces().join(); }
};

// The body of a chunked answer: the chunks' data, and whether the last chunk came.
std::pair<std::string, bool> dechunk(Socket& s) {
  std::string body;
  for (;;) {
    const std::string size_line = s.read_until("\r\n");
    if (size_line.size() < 3) return {body, false};
    const std::size_t n = std::stoul(size_line, nullptr, 16);
    if (n == 0) return {body, s.read_until("\r\n") == "\r\n"};
    std::string data = s.read_until("\r\n");
    while (data.size() < n + 2) {
      const std::string more = s.read_until("\r\n");
      if (more.empty()) return {body, false};
      data += more;
    }
    body += data.substr(0, n);
  }
}

}  // namespace

// An answer that carries a large value goes out as it is written: chunked to
// an HTTP/1.1 client (the connection then serves the next request), as bare
// bytes ending with the connection to an HTTP/1.0 client; a small one keeps
// its length. The bytes are those of the whole text.
TEST(Server, LargeAnswersStreamAsTheyAreWritten) {
  Application app;
  add_routes(app);
  const LargeAnswer large;
  app.router().add("GET", "/large", {}, {}, [&large](Request&) -> awaitable<Response> {
    co_return Response::json_pieces(200, large.pieces());
  });
  app.router().add("GET", "/small", {}, {}, [&large](Request&) -> awaitable<Response> {
    json::Pieces p;
    p.parts.push_back({"[", std::make_shared<json::MatrixText>(large.values->data(), 2, 2, json::Style::Compact)});
    p.parts.push_back({"]", nullptr});
    co_return Response::json_pieces(200, std::move(p));
  });
  RunningServer srv(app, {});
  const std::string expected = large.text();

  Socket s(srv.port());
  for (int round = 0; round < 2; ++round) {
    s.send("GET /large HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string head = s.read_until("\r\n\r\n");
    EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    auto [body, complete] = dechunk(s);
    EXPECT_TRUE(complete);
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected);
  }
  s.send("GET /small HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string small = s.read_until("]]]");
  EXPECT_NE(small.find("Content-Length: 53"), std::string::npos) << small;
  EXPECT_NE(small.find("\r\n\r\n[[[0.0,0.3333333333333333],[0.6666666666666666,1.0]]]"), std::string::npos) << small;

  Socket old(srv.port());
  old.send("GET /large HTTP/1.0\r\n\r\n");
  const std::string answer = old.read_all();
  const auto end = answer.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(answer.substr(0, end).find("chunked"), std::string::npos) << answer.substr(0, end);
  EXPECT_TRUE(answer.substr(end + 4) == expected);
}

// A client that leaves in the middle of a large answer ends its producer; the
// data it held is let go and the server goes on serving.
TEST(Server, ClientLeavingMidAnswerEndsTheProducer) {
  Application app;
  add_routes(app);
  std::weak_ptr<std::vector<double>> held;
  app.router().add("GET", "/large", {}, {}, [&held](Request&) -> awaitable<Response> {
    // More than the sockets' buffers hold: the server is still writing when the client leaves.
    LargeAnswer large(400000);
    held = large.values;
    co_return Response::json_pieces(200, large.pieces());
  });
  RunningServer srv(app, {});
  for (int i = 0; i < 3; ++i) {
    Socket s(srv.port());
    s.send("GET /large HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_NE(s.read_until("[[").find("chunked"), std::string::npos);
    s.read_until("],[");
  }
  for (int i = 0; i < 500 && !held.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(held.expired());
  Socket s(srv.port());
  s.send("GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(s.read_until("world\"}").find("200 OK"), std::string::npos);
}

TEST(Server, KeepAliveHeadAndLimits) {
  Application app;
  add_routes(app);
  ServerOptions opt;
  opt.max_body_bytes = 1000;
  opt.max_header_bytes = 2048;
  RunningServer srv(app, opt);

  Socket s(srv.port());
  for (int i = 0; i < 2; ++i) {
    s.send("GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto resp = s.read_until("{\"hello\":\"world\"}");
    EXPECT_NE(resp.find("HTTP/1.1 200 OK"), std::string::npos) << resp;
    EXPECT_NE(resp.find("Content-Length: 17"), std::string::npos) << resp;
  }
  s.send("HEAD /hello HTTP/1.1\r\nHost: localhost\r\n\r\n");
  auto head = s.read_until("\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 17"), std::string::npos) << head;
  s.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_NE(s.read_until("\r\n\r\n5").find("200 OK"), std::string::npos);

  Socket big(srv.port());
  big.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a'));
  auto r413 = big.read_all();
  EXPECT_NE(r413.find("413"), std::string::npos) << r413;
  EXPECT_NE(r413.find(R"({"detail":"Request body too large"})"), std::string::npos);

  Socket hdr(srv.port());
  hdr.send("GET /hello HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(4000, 'b') + "\r\n\r\n");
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
    s.send("GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto head = s.read_until("\r\n\r\n");
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_NE(s.read_until(": connected\n\n").find(": connected"), std::string::npos);
    EXPECT_NE(s.read_until("data: 1\n\n").find("data: 0\n\n"), std::string::npos);
  }
  // The server keeps serving after the client went away mid-stream.
  Socket s2(srv.port());
  s2.send("GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n");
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
  stream.send("GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
  stream.read_until(": connected\n\n");
  Socket slow(srv->port());
  slow.send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  srv->stop();
  EXPECT_NE(slow.read_all().find("slow done"), std::string::npos);
  stream.read_all();  // ends instead of hanging
  EXPECT_EQ(shut.load(), 1);
}

// Bound to a loopback address, the server answers only requests that name the
// machine by a loopback name or address (any port) or by a name allowed by
// setting: a web page that rebinds its own name to 127.0.0.1 is refused
// before any route runs.
TEST(Server, LoopbackServerRefusesForeignHostNames) {
  Application app;
  add_routes(app);
  ServerOptions opt;
  opt.allowed_hosts = {"studio.lan"};
  // One server at a time: they share the process's loop.
  auto srv = std::make_unique<RunningServer>(app, opt);
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"localhost", true},          {"localhost:8000", true},      {"127.0.0.1:1", true},
      {"127.4.5.6", true},          {"[::1]:8000", true},          {"app.localhost:3000", true},
      {"studio.lan", true},         {"STUDIO.LAN:9000", true},     {"evil.example", false},
      {"evil.example:8000", false}, {"127.0.0.1.nip.io", false},   {"localhost.evil.example", false},
      {"[::2]:8000", false},        {"1270.0.0.1", false},
  };
  for (const auto& c : cases) {
    Socket s(srv->port());
    s.send(std::string("GET /hello HTTP/1.1\r\nHost: ") + c.host + "\r\nConnection: close\r\n\r\n");
    const std::string answer = s.read_all();
    if (c.allowed) {
      EXPECT_NE(answer.find("200 OK"), std::string::npos) << c.host << "\n" << answer;
    } else {
      EXPECT_NE(answer.find("403 Forbidden"), std::string::npos) << c.host << "\n" << answer;
      EXPECT_NE(answer.find(R"({"detail":"Host not allowed"})"), std::string::npos) << answer;
    }
  }
  srv.reset();
  // Bound to every address the machine has, the owner opened it on purpose.
  ServerOptions open;
  open.host = "0.0.0.0";
  RunningServer wide(app, open);
  Socket s(wide.port());
  s.send("GET /hello HTTP/1.1\r\nHost: studio.example\r\nConnection: close\r\n\r\n");
  EXPECT_NE(s.read_all().find("200 OK"), std::string::npos);
}

// Malformed requests get a clear 4xx (or the connection closed) and never
// harm the server: it answers the next client normally. Paths that try to
// leave a static directory find nothing.
TEST(Server, MalformedRequestsAndTraversalAttempts) {
  const auto base = std::filesystem::temp_directory_path() / ("tarnova_wire_" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base / "site");
  std::ofstream(base / "site" / "index.html") << "home";
  std::ofstream(base / "secret.txt") << "top secret";
  Application app;
  add_routes(app);
  app.router().mount("/frontend", static_directory(base / "site"));
  ServerOptions opt;
  opt.max_body_bytes = 1000;
  RunningServer srv(app, opt);

  const struct {
    const char* what;
    std::string request;
    const char* expect;  // a status that must appear; "" when the connection may simply close
  } cases[] = {
      {"no version", "GET /hello\r\n\r\n", "400"},
      {"bad version", "GET /hello HTTP/9.9\r\nHost: localhost\r\n\r\n", "400"},
      {"header without colon", "GET /hello HTTP/1.1\r\nHost localhost\r\n\r\n", "400"},
      {"negative length", "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: -5\r\n\r\n", "400"},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "400"},
      {"length and chunked",
       "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400"},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n",
       "400"},
      {"huge chunk", "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nffffffffff\r\n",
       "413"},
      {"NUL in the target", std::string("GET /hel\0lo HTTP/1.1\r\nHost: localhost\r\n\r\n", 41), "400"},
      {"unknown method", "BREW /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "405"},
      {"parent directory", "GET /frontend/../secret.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "404"},
      {"encoded parent", "GET /frontend/%2e%2e/secret.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "404"},
      {"encoded slash", "GET /frontend/..%2fsecret.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "404"},
      {"backslash", "GET /frontend/..\\secret.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "404"},
      {"absolute path inside", "GET /frontend//etc/passwd HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "404"},
      {"encoded NUL", "GET /frontend/index.html%00.png HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "404"},
  };
  for (const auto& c : cases) {
    Socket s(srv.port());
    s.send(c.request);
    const std::string answer = s.read_all();
    EXPECT_EQ(answer.find("top secret"), std::string::npos) << c.what;
    if (*c.expect) EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.expect, 0), 0u) << c.what << "\n" << answer;
    Socket next(srv.port());
    next.send("GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_NE(next.read_all().find("200 OK"), std::string::npos) << "after " << c.what;
  }
  std::filesystem::remove_all(base);
}
