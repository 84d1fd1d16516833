// The real run_tarnova executable: command line, configuration sources,
// signals and the shutdown endpoint.
#include <gtest/gtest.h>

#include "support/process.h"

using namespace tarnova::test_support;
namespace fs = std::filesystem;

TEST_F(ProcessTest, HelpVersionAndUsageErrors) {
  {
    Process p({"--help"}, {}, dir);
    EXPECT_EQ(p.wait(), 0);
    auto out = p.out();
    EXPECT_EQ(out.rfind("usage: run_tarnova", 0), 0u);
    EXPECT_NE(out.find("ZALVEK Tarnova - Production Server"), std::string::npos);
    EXPECT_NE(out.find("\nEnvironment Variables:\n"
                       "  TARNOVA_HOST         Server host (default: 127.0.0.1)\n"
                       "  TARNOVA_PORT         Server port (default: 8000)\n"
                       "  TARNOVA_LOG_LEVEL    Log level (default: info)\n"
                       "  TARNOVA_WORKERS      Number of workers (default: 1)\n"
                       "  TARNOVA_ACCESS_LOG   Enable access logging (default: true)\n\nExamples:\n"
                       "  # Start with default configuration\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  # Bind to all interfaces for Docker deployment\n  run_tarnova --host 0.0.0.0\n"),
              std::string::npos);
  }
  {
    Process p({"--version"}, {}, dir);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.out(), "ZALVEK Tarnova v1.0.0\n");
  }
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--log-level", "DEBUG"}, "argument --log-level: invalid choice: 'DEBUG'"},
      {{"--port", "abc"}, "argument --port: invalid int value: 'abc'"},
      {{"--workers=x"}, "argument --workers: invalid int value: 'x'"},
      {{"--bogus"}, "unrecognized arguments: --bogus"},
      {{"--port"}, "argument --port: expected one argument"},
  };
  for (const auto& c : cases) {
    Process p(c.args, {}, dir);
    EXPECT_EQ(p.wait(), 2);
    EXPECT_EQ(p.err().rfind("usage: run_tarnova", 0), 0u);
    EXPECT_NE(p.err().find(std::string("run_tarnova: error: ") + c.error), std::string::npos) << p.err();
  }
  Process bad({}, {"TARNOVA_PORT=80x"}, dir);
  EXPECT_EQ(bad.wait(), 1);
  EXPECT_NE(bad.err().find("'80x'"), std::string::npos);
  EXPECT_EQ(bad.out().find("===="), std::string::npos) << "no banner before the error";
  // A body limit that is not a number is refused, not silently replaced by the default.
  for (const char* limit : {"64MB", "0", "-5", "1e9"}) {
    Process body({}, {std::string("TARNOVA_MAX_BODY_BYTES=") + limit}, dir);
    EXPECT_EQ(body.wait(), 1) << limit;
    EXPECT_NE(body.err().find("TARNOVA_MAX_BODY_BYTES must be a positive whole number of bytes, got '" +
                              std::string(limit) + "'"),
              std::string::npos)
        << body.err();
    EXPECT_EQ(body.out().find("===="), std::string::npos);
  }
}

TEST_F(ProcessTest, PrecedenceBannerAndInterrupt) {
  int port = free_port();
  std::ofstream(dir / ".env") << "# settings\n\nexport TARNOVA_HOST=127.0.0.1\nTARNOVA_PORT=1\n"
                              << "TARNOVA_LOG_LEVEL='warning'\nTARNOVA_WORKERS=\"3\" # inline comment\n";
  // Environment beats the file; the command line beats both; a missing --config falls back to ./.env.
  Process p({"--port", std::to_string(port), "--config", "/nonexistent.env"},
            {"TARNOVA_PORT=8001", "TARNOVA_LOG_LEVEL=verbose"}, dir);
  ASSERT_TRUE(p.wait_for_output("Press Ctrl+C to stop the server")) << p.out() << p.err();
  auto out = p.out();
  const std::string rule(60, '=');
  EXPECT_NE(out.find(rule + "\nZALVEK Tarnova - Production Server\n" + rule + "\nHost: 127.0.0.1\nPort: " +
                     std::to_string(port) + "\nLog Level: verbose\nWorkers: 3\n\nAPI Documentation:\n"
                     "  - Swagger UI: http://127.0.0.1:" + std::to_string(port) + "/docs\n"),
            std::string::npos)
      << out;
  std::string health;
  for (int i = 0; i < 200 && health.empty(); ++i) {
    health = tarnova::test_support::http(port, "GET", "/ready");
    if (health.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The built-in node types make the service ready.
  EXPECT_NE(health.find("200 OK"), std::string::npos) << health;
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  out = p.out();
  EXPECT_NE(out.find("ZALVEK Tarnova API shutting down..."), std::string::npos);
  EXPECT_NE(out.find("\nShutting down ZALVEK Tarnova...\n"), std::string::npos);
  EXPECT_NE(p.err().find("workers"), std::string::npos) << "the worker-count warning";
}

TEST_F(ProcessTest, TerminateSignalAndShutdownEndpoint) {
  for (bool via_endpoint : {false, true}) {
    int port = free_port();
    Process p({}, {"TARNOVA_PORT=" + std::to_string(port), "LOG_FORMAT=json"}, dir);
    std::string ready;
    for (int i = 0; i < 400 && ready.empty(); ++i) {
      ready = tarnova::test_support::http(port, "GET", "/ready");
      if (ready.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_FALSE(ready.empty()) << p.err();
    // An open event stream must not hold up the stop.
    std::string created = tarnova::test_support::http(port, "POST", "/workflows/", R"({"name": "w"})");
    const std::string key = "\"workflow_id\":\"";
    auto at = created.find(key);
    ASSERT_NE(at, std::string::npos) << created;
    const std::string wf = created.substr(at + key.size(), 21);
    int stream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(stream, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string sreq = "GET /workflows/" + wf + "/events HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ::send(stream, sreq.data(), sreq.size(), MSG_NOSIGNAL);
    std::string seen;
    char sbuf[1024];
    while (seen.find(": connected") == std::string::npos) {
      ssize_t n = ::recv(stream, sbuf, sizeof sbuf, 0);
      if (n <= 0) break;
      seen.append(sbuf, static_cast<size_t>(n));
    }
    ASSERT_NE(seen.find(": connected"), std::string::npos) << seen;
    if (via_endpoint) {
      auto r = tarnova::test_support::http(port, "POST", "/shutdown");
      EXPECT_NE(r.find("202 Accepted"), std::string::npos);
      EXPECT_NE(r.find(R"({"message":"Shutdown cleanup initiated"})"), std::string::npos);
    } else {
      p.signal(SIGTERM);
    }
    EXPECT_EQ(p.wait(std::chrono::seconds(20)), 0);
    ::close(stream);
    auto out = p.out();
    EXPECT_NE(out.find("\"message\": \"ZALVEK Tarnova API shutting down...\""), std::string::npos) << out;
    if (via_endpoint) {
      auto cleanup = out.find("Shutdown requested via API - performing cleanup");
      ASSERT_NE(cleanup, std::string::npos);
      EXPECT_NE(out.find("No database persistence enabled, nothing to clean up", cleanup), std::string::npos);
      EXPECT_NE(out.find("Cleanup complete - shutdown", cleanup), std::string::npos);
    }
    EXPECT_EQ(out.find("Shutting down ZALVEK Tarnova..."), std::string::npos);
  }
}

// A computation that ignores its cancel flag (a read that never ends) holds
// a compute thread: /health says so, and a stop does not wait for it for
// ever. The process ends after a bounded wait, naming what still ran.
TEST_F(ProcessTest, StuckComputationIsReportedAndDoesNotHoldTheStop) {
  for (bool twice : {false, true}) {
    SCOPED_TRACE(twice);
    const int port = free_port();
    Process p({}, {"TARNOVA_PORT=" + std::to_string(port), std::string("TARNOVA_NODES_DIR=") + TARNOVA_PROCESS_PLUGIN_ROOT,
                   "TARNOVA_COMPUTE_STUCK_SECONDS=1"},
              dir);
    ASSERT_FALSE(when_ready(port).empty()) << p.err();
    const std::string wf =
        member(tarnova::test_support::http(port, "POST", "/workflows/", R"({"name": "stuck"})"), "workflow_id");
    ASSERT_FALSE(wf.empty());
    // More computations than the pool has threads (it has at most 8).
    for (int i = 0; i < 8; ++i) {
      const std::string node =
          member(tarnova::test_support::http(port, "POST", "/workflows/" + wf + "/nodes",
                                             R"({"node_type": "stubborn", "config": {"seconds": 600}})"),
                 "node_id");
      ASSERT_FALSE(node.empty());
      EXPECT_NE(tarnova::test_support::http(port, "POST", "/workflows/" + wf + "/nodes/" + node + "/execute-async")
                    .find("200 OK"),
                std::string::npos);
    }
    std::string health;
    for (int i = 0; i < 200 && health.find("\"degraded\"") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      health = tarnova::test_support::http(port, "GET", "/health");
    }
    EXPECT_NE(health.find("200 OK"), std::string::npos) << health;
    EXPECT_NE(health.find("compute threads busy for more than 1 s"), std::string::npos) << health;

    p.signal(SIGTERM);
    if (twice) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      p.signal(SIGTERM);
    }
    // Well before the computations would end. A second signal may find the
    // server already gone and end the process at once, as a signal does.
    const int status = p.wait(std::chrono::seconds(120));
    if (twice && status == 128 + SIGTERM) continue;
    EXPECT_EQ(status, 0);
    const std::string out = p.out();
    EXPECT_NE(out.find("Exiting with a computation still running: task "), std::string::npos) << out;
    EXPECT_NE(out.find("node_execution of workflow " + wf), std::string::npos) << out;
  }
}

// Out of file descriptors, the service waits for one to free up instead of
// spinning on accept, says so once, and serves again afterwards.
TEST_F(ProcessTest, RunningOutOfFileDescriptors) {
  const int port = free_port();
  Process p({}, {"TARNOVA_PORT=" + std::to_string(port)}, dir, 64);
  ASSERT_FALSE(when_ready(port).empty()) << p.err();
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      idle.push_back(fd);
    else
      ::close(fd);
  }
  const auto warned = [&] { return p.out().find("Cannot accept connections") != std::string::npos; };
  for (int i = 0; i < 100 && !warned(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(warned()) << p.out();
  for (int fd : idle) ::close(fd);
  std::string again;
  for (int i = 0; i < 200 && again.find("200 OK") == std::string::npos; ++i) {
    again = tarnova::test_support::http(port, "GET", "/ready");
    if (again.find("200 OK") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_NE(again.find("200 OK"), std::string::npos);
  const std::string out = p.out();
  const auto first = out.find("Cannot accept connections");
  EXPECT_EQ(out.find("Cannot accept connections", first + 1), std::string::npos) << "one warning per burst";
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

// A database that cannot be used ends the start-up: the service never serves,
// says why on standard output and exits non-zero; no password appears anywhere.
TEST_F(ProcessTest, ADatabaseThatCannotBeOpenedEndsStartUp) {
  const fs::path blocked = dir / "blocked";
  std::ofstream(blocked) << "a plain file";
  struct Case {
    std::string env, in_error;
  };
  const Case cases[] = {
      {"DATABASE_URL=mysql://app:hunter2-pw@127.0.0.1:1/tarnova?connect_timeout=2", "mysql://app:****@127.0.0.1:1/tarnova"},
      {"DATABASE_URL=nosuchdb://app:hunter2-pw@host/db", "Unsupported database URL"},
      {"TARNOVA_DATA_DIR=" + (blocked / "data").string(), (blocked / "data").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    const int port = free_port();
    Process p({"--port", std::to_string(port)}, {c.env}, dir);
    const int status = p.wait(std::chrono::seconds(30));
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1) << "still running";
    const std::string out = p.out() + p.err();
    EXPECT_NE(out.find("Error starting server: "), std::string::npos) << out;
    EXPECT_NE(out.find(c.in_error), std::string::npos) << out;
    EXPECT_EQ(out.find("hunter2-pw"), std::string::npos) << out;
    EXPECT_EQ(out.find("Node registry initialized"), std::string::npos) << "start-up went on";
  }
}

// A port another program listens on ends start-up with one line naming the
// address, before any banner.
TEST_F(ProcessTest, APortInUseIsNamedBeforeAnyBanner) {
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  Process p({"--port", port}, {}, dir);
  EXPECT_EQ(p.wait(std::chrono::seconds(30)), 1);
  ::close(taken);
  EXPECT_NE(p.out().find("Error starting server: cannot listen on 127.0.0.1:" + port + ": Address already in use"),
            std::string::npos)
      << p.out();
  EXPECT_EQ(p.out().find("Production Server"), std::string::npos) << "a banner before the failure";
}

// With a data directory the service creates its database at start-up and
// closes it at shutdown.
TEST_F(ProcessTest, ADataDirectoryGivesAnSqliteDatabase) {
  const int port = free_port();
  const fs::path data = dir / "state" / "nested";
  Process p({"--port", std::to_string(port)}, {"TARNOVA_DATA_DIR=" + data.string()}, dir);
  ASSERT_NE(when_ready(port), "") << p.out() << p.err();
  EXPECT_TRUE(fs::exists(data / "tarnova.db"));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  const std::string out = p.out();
  for (const char* line : {"Database persistence enabled - will save and restore state", "Initializing database...",
                           "Creating database tables...",
                           "Database tables created successfully: 8 tables initialized",
                           "Database initialized successfully", "Closing database connections...",
                           "Database connections closed successfully"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_NE(out.find("Using default SQLite database: " + (data / "tarnova.db").string()), std::string::npos) << out;
}
