// The design application's client against a scripted stand-in on loopback.
#include "zalvek_tarnova/integrations/zalvek_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_design_app.h"
#include "zalvek_tarnova/platform/async/flow.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/http/client.h"

namespace tarnova::integrations {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::test_support::FakeDesignApp;
using ::test_support::FakeReply;
using ::test_support::run_on_loop;
using ::test_support::ScopedEnv;
using Clock = std::chrono::steady_clock;

// A pool of one variable, one evaluation and one design. The design carries one value for each,
// and the 2.5 is what the first test reads back.
constexpr const char* kPoolJson = R"({"constraints": [], "design_variables": [
  {"active": true, "dbid": 1, "lower_bound": 0, "name": "a", "upper_bound": 1}],
  "evaluations": [{"dbid": 2, "name": "f", "objective": 1}],
  "designs": [{"constraints": [], "dbid": 5, "design_variables": [0.5], "evaluations": [2.5],
               "name": "d", "runid": 4, "state": "ok"}]})";

// The count given as `retries` is the total number of attempts, not the repeats after a first one:
// the tests below see two requests for 2, no wait for 1 and no request at all for 0. The key and
// the CA file keep their member defaults, so a test that needs them sets them on the returned
// value.
ZalvekConfig config_for(const std::string& base_url, std::int64_t retries = 3, double timeout = 2.0) {
  return {.base_url = base_url, .timeout = timeout, .max_retries = retries};
}

// The client's calls are coroutines, so the lambda makes the awaitable and run_on_loop drives it
// to its result or rethrows its error. The lambda may capture by reference because the result is
// returned by value, after the coroutine has ended.
DesignsOfRun read_pool(ZalvekClient& client, std::int64_t runid = 4) {
  return run_on_loop<DesignsOfRun>([&]() { return client.get_design_pool_data(runid); });
}
DesignRuns read_runs(ZalvekClient& client) {
  return run_on_loop<DesignRuns>([&]() { return client.get_design_pools(); });
}

// Runs `call` and returns the client error it raised.
ZalvekAPIError error_of(const std::function<void()>& call) {
  // Just this one error type is caught. Another exception leaves the function and fails the test
  // that called it, so a wrong error type cannot pass for the expected one.
  try {
    call();
  } catch (const ZalvekAPIError& e) {
    return e;
  }
  // A fatal assertion needs a function that returns void, so the failure is recorded without
  // stopping. The placeholder error below then lets the caller's comparisons run on.
  ADD_FAILURE() << "no ZalvekAPIError";
  return ZalvekAPIError("none");
}

TEST(ZalvekClient, SendsToTheBaseOriginAndReusesItsConnection) {
  FakeDesignApp app;
  // The reply is chosen by the request's target, so one application serves both the list of runs
  // and a single pool. The run id is written as 3.0 on purpose: ids may arrive as floating-point
  // numbers.
  app.script([](const test_support::SeenRequest& r) {
    if (r.target == "/experimental/designpool/") return FakeReply{.body = R"({"runs": [{"name": "r", "runid": 3.0}]})"};
    return FakeReply{.body = kPoolJson};
  });
  // The path and query given here must not reach the application; the targets checked below start
  // at /experimental.
  ZalvekConfig config = config_for(app.base_url() + "/some/path/?q=1");
  config.api_key = "s3cret";
  ZalvekClient client(config);
  // Construction opens nothing. The first request connects by itself, without a call to connect().
  EXPECT_FALSE(client.connected());
  const DesignRuns runs = read_runs(client);
  EXPECT_TRUE(client.connected());
  ASSERT_EQ(runs.runs.size(), 1u);
  EXPECT_EQ(truncate_id(runs.runs[0].runid), 3);
  const DesignsOfRun pool = read_pool(client, 4);
  EXPECT_EQ(pool.designs.at(0).evaluations.at(0), 2.5);

  // This check is fatal because the lines below index the first two requests.
  ASSERT_EQ(app.requests().size(), 2u);
  EXPECT_EQ(app.requests()[0].target, "/experimental/designpool/");
  EXPECT_EQ(app.requests()[1].target, "/experimental/designpool/4");
  EXPECT_EQ(app.requests()[0].headers.at("authorization"), "Bearer s3cret");
  EXPECT_EQ(app.connections(), 1);  // kept alive between the two

  // The second close finds nothing open and must do no harm. A closed client is not finished
  // either: the next request opens a second connection, which takes the count from 1 to 2.
  client.close();
  client.close();
  EXPECT_FALSE(client.connected());
  read_runs(client);  // connects anew
  EXPECT_EQ(app.connections(), 2);
}

TEST(ZalvekClient, SendsNoAuthorizationWithoutAKey) {
  // Each key gets an application and a client of its own, so the single request counted below
  // belongs to that key.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    FakeDesignApp app;
    app.answer({.body = R"({"runs": []})"});
    ZalvekConfig config = config_for(app.base_url());
    config.api_key = key;
    ZalvekClient client(config);
    {
      // The scope connects the client when it is made and closes it when the inner block ends. The
      // braces therefore decide when the check after them sees a closed client.
      ZalvekClient::Scope scope(client);
      EXPECT_TRUE(client.connected());
      read_runs(client);
    }
    EXPECT_FALSE(client.connected());
    ASSERT_EQ(app.requests().size(), 1u);
    EXPECT_EQ(app.requests()[0].headers.count("authorization"), 0u);
  }
}

TEST(ZalvekClient, ErrorRepliesFailAtOnceWithTheirDetail) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // A string under "detail" is quoted as it is, and any other value there is written out as
  // compact JSON, so {"why": "busy"} loses its space. A body with no such member, or one that is
  // no JSON object, is quoted whole.
  const std::vector<Case> cases = {
      {401, R"({"detail": "denied"})", "ZALVEK API error: 401 - denied"},
      {500, "plain failure", "ZALVEK API error: 500 - plain failure"},
      {404, R"({"message": "x"})", R"(ZALVEK API error: 404 - {"message": "x"})"},
      {422, R"([1, 2])", "ZALVEK API error: 422 - [1, 2]"},
      {503, R"({"detail": {"why": "busy"}})", R"(ZALVEK API error: 503 - {"why":"busy"})"},
  };
  for (const auto& c : cases) {
    FakeDesignApp app;
    app.answer({.status = c.status, .body = c.body});
    ZalvekClient client(config_for(app.base_url()));
    const ZalvekAPIError e = error_of([&] { read_pool(client); });
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_EQ(e.status_code, c.status);
    // config_for allows three attempts here, yet one request is seen even for 500 and 503: an
    // answer with an error status is final, and just failures to get an answer are tried again.
    EXPECT_EQ(app.requests().size(), 1u) << "not retried: " << c.status;
  }
}

// The application's texts are its own: an error message quotes at most 4 KiB
// of them, so a huge error body does not travel on into node listings, the
// database and proxy answers.
TEST(ZalvekClient, ErrorMessagesQuoteBoundedPiecesOfTheReply) {
  // The bound is in bytes and covers the whole message, prefix included, not just the quoted part.
  constexpr std::size_t kBound = 4096;
  const std::string huge(50u << 20, 'x');
  std::string wide;  // four bytes a character
  // This makes 2,000,000 bytes of text. A limit that counted characters would let 4096 of them
  // through, which is 16,384 bytes and over the bound.
  for (int i = 0; i < 500000; ++i) wide += "\xF0\x9F\x98\x80";
  struct Case {
    const char* what;
    FakeReply reply;
    std::string start;
  };
  const std::vector<Case> cases = {
      {"a plain 500 body of 50 MB", {.status = 500, .body = huge}, "ZALVEK API error: 500 - xxxx"},
      {"a huge detail", {.status = 503, .body = R"({"detail": ")" + std::string(3u << 20, 'y') + "\"}"},
       "ZALVEK API error: 503 - yyyy"},
      {"a huge detail of wide characters", {.status = 500, .body = wide}, "ZALVEK API error: 500 - \xF0\x9F\x98\x80"},
      // As long an address as the client reads in a header.
      {"a redirect to a long address", {.status = 302, .headers = {{"Location", "/" + std::string(6000, 'z')}}},
       "Failed to parse design pool response: the application answered 302, a redirect to /zzzz"},
  };
  for (const auto& c : cases) {
    FakeDesignApp app;
    app.answer(c.reply);
    ZalvekClient client(config_for(app.base_url()));
    // The text is copied into a string within this statement, since the error that owns it is a
    // temporary and is gone after it.
    const std::string message = error_of([&] { read_pool(client); }).what();
    EXPECT_THAT(message, StartsWith(c.start)) << c.what;
    EXPECT_LE(message.size(), kBound) << c.what;
    // The ellipsis tells a reader that the quotation was cut.
    EXPECT_THAT(message, HasSubstr("…")) << c.what;
  }
}

// A redirect is not followed (it could lead anywhere, with the key) and is
// named as what it is, not as an unreadable body.
TEST(ZalvekClient, RedirectsAreNamedAndNotFollowed) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {302, {{"Location", "http://127.0.0.1:9/login"}},
       "the application answered 302, a redirect to http://127.0.0.1:9/login, which is not followed"},
      {301, {{"Location", "/experimental/designpool/4/"}},
       "the application answered 301, a redirect to /experimental/designpool/4/, which is not followed"},
      {307, {}, "the application answered 307, a redirect without a Location, which is not followed"},
  };
  for (const auto& c : cases) {
    FakeDesignApp app;
    app.answer({.status = c.status, .body = "<html>moved</html>", .content_type = "text/html", .headers = c.headers});
    ZalvekClient client(config_for(app.base_url()));
    const ZalvekAPIError pool = error_of([&] { read_pool(client); });
    EXPECT_EQ(std::string(pool.what()), "Failed to parse design pool response: " + c.reason);
    // A redirect counts as a reply that could not be parsed, so the code 302 appears in the text
    // but not in status_code.
    EXPECT_FALSE(pool.status_code.has_value());
    const ZalvekAPIError runs = error_of([&] { read_runs(client); });
    EXPECT_EQ(std::string(runs.what()), "Failed to parse design pools response: " + c.reason);
    // Two calls were made, one for the pool and one for the runs, so two requests mean one for
    // each.
    EXPECT_EQ(app.requests().size(), 2u) << "neither followed nor retried: " << c.status;
  }
}

TEST(ZalvekClient, UnreadableRepliesAreParseErrorsAndNotRetried) {
  // A parser that calls itself for each bracket could run out of stack on this depth; the client
  // has to report it like any other bad body.
  std::string nested(100000, '[');
  // The bodies fail at different stages: text that is no JSON, a missing member, a null where a
  // number belongs, an array in place of the top object, and nesting 100,000 deep.
  const std::vector<std::string> bodies = {
      "not json",
      R"({"constraints": [], "design_variables": [], "designs": []})",  // no evaluations
      R"({"constraints": [], "design_variables": [], "evaluations": [], "designs": [
          {"dbid": 1, "name": "d", "runid": 1, "state": "s", "design_variables": [null],
           "evaluations": [], "constraints": []}]})",
      "[]",
      nested,
  };
  for (const auto& body : bodies) {
    FakeDesignApp app;
    app.answer({.body = body});
    ZalvekClient client(config_for(app.base_url()));
    const ZalvekAPIError e = error_of([&] { read_pool(client); });
    // Only the first 40 characters go into the failure text, as the nested body is 100,000 long.
    EXPECT_THAT(e.what(), StartsWith("Failed to parse design pool response: ")) << body.substr(0, 40);
    EXPECT_FALSE(e.status_code.has_value());
    EXPECT_EQ(app.requests().size(), 1u);
  }
  // The list of runs is parsed on its own path, with "pools" in its prefix. Here the entry lacks
  // its runid.
  FakeDesignApp app;
  app.answer({.body = R"({"runs": [{"name": "r"}]})"});
  ZalvekClient client(config_for(app.base_url()));
  EXPECT_THAT(error_of([&] { read_runs(client); }).what(), StartsWith("Failed to parse design pools response: "));
}

TEST(ZalvekClient, RetriesADeadApplicationWithGrowingWaits) {
  // An application is started just to obtain a port that was free a moment ago. Once it is
  // destroyed, connecting there fails.
  std::string dead_url;
  {
    FakeDesignApp gone;
    dead_url = gone.base_url();
  }  // nothing listens there any more
  ZalvekClient client(config_for(dead_url, 3));
  const auto start = Clock::now();
  const ZalvekAPIError e = error_of([&] { read_runs(client); });
  const auto elapsed = Clock::now() - start;
  EXPECT_THAT(e.what(), StartsWith("Request error: "));
  EXPECT_FALSE(e.status_code.has_value());
  // Three attempts have two waits between them, 1 + 2 = 3 s, and the bound leaves 100 ms for timer
  // slack. The upper bound is loose so that a busy machine does not fail the test.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900));  // waits of 1 s and 2 s
  EXPECT_LT(elapsed, std::chrono::seconds(15));

  ZalvekClient once(config_for(dead_url, 1));
  const auto start_once = Clock::now();
  EXPECT_THAT(error_of([&] { read_runs(once); }).what(), StartsWith("Request error: "));
  // The limit lies below the first wait of 1 s, so a client that waited after its last attempt
  // would fail here.
  EXPECT_LT(Clock::now() - start_once, std::chrono::milliseconds(900));  // no wait
}

TEST(ZalvekClient, NoAttemptWithoutRetries) {
  FakeDesignApp app;
  // Zero and a negative count act alike: the loop of attempts is never entered and the closing
  // error is raised. The application is shared by both clients, so the zero requests checked at
  // the end cover both.
  for (std::int64_t retries : {0, -2}) {
    ZalvekClient client(config_for(app.base_url(), retries));
    const ZalvekAPIError e = error_of([&] { read_runs(client); });
    EXPECT_EQ(std::string(e.what()), "Request failed after retries");
    EXPECT_FALSE(e.status_code.has_value());
  }
  EXPECT_EQ(app.requests().size(), 0u);
}

TEST(ZalvekClient, SlowOrBrokenRepliesTimeOutOrFailAndAreRetried) {
  struct Case {
    const char* what;
    FakeReply reply;
    const char* prefix;
  };
  // Each reply fails the 0.3 s limit or the connection in its own way. The trickled body is valid
  // JSON, with 200 leading spaces to make it long, so it fails for its slowness alone: bytes that
  // keep coming must not extend the time allowed.
  const std::vector<Case> cases = {
      {"no answer in time", {.body = R"({"runs": []})", .delay = std::chrono::milliseconds(1500)}, "Request timeout: "},
      {"trickled reply", {.body = std::string(200, ' ') + R"({"runs": []})", .trickle = true}, "Request timeout: "},
      {"dropped connection", {.drop = true}, "Request error: "},
  };
  for (const auto& c : cases) {
    FakeDesignApp app;
    app.answer(c.reply);
    // Two attempts of at most 0.3 s with one wait of 1 s between them take about 1.6 s. A dropped
    // connection fails sooner, so the lower bound below rests on the wait alone.
    ZalvekClient client(config_for(app.base_url(), 2, 0.3));
    const auto start = Clock::now();
    const ZalvekAPIError e = error_of([&] { read_runs(client); });
    EXPECT_THAT(e.what(), StartsWith(c.prefix)) << c.what << ": " << e.what();
    EXPECT_EQ(app.requests().size(), 2u) << c.what;
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(950)) << c.what;  // the 1 s wait
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << c.what;
  }
}

TEST(ZalvekClient, ACancelledRequestEndsAtOnce) {
  FakeDesignApp app;
  // The reply comes after 5 s and the client's own limit is 10 s. An end within 2 s can therefore
  // come from nothing but the cancellation.
  app.answer({.delay = std::chrono::seconds(5)});
  ZalvekClient client(config_for(app.base_url(), 3, 10.0));
  bool done = false;
  std::exception_ptr error;
  auto flow = async::spawn_flow(
      nullptr, [&]() -> async::awaitable<void> { co_await client.get_design_pools(); },
      [&](std::exception_ptr e) {
        error = e;
        done = true;
      });
  // The request must have reached the application first; otherwise the cancellation could hit a
  // flow that has not started its exchange.
  http::TestClient::run_until([&] { return app.requests().size() == 1; }, std::chrono::seconds(5));
  const auto start = Clock::now();
  flow.cancel();
  ASSERT_TRUE(http::TestClient::run_until([&] { return done; }, std::chrono::seconds(5)));
  EXPECT_TRUE(async::is_cancellation(error));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

// The pool is used directly here, since the limit is an option of the pool: 5000 bytes against
// 1000 must raise the error for size. The constructor also refuses a scheme it does not know
// before any request is made.
TEST(ConnectionPool, RefusesRepliesAboveTheLimit) {
  FakeDesignApp app;
  app.answer({.body = std::string(5000, 'x')});
  http::ClientOptions options;
  options.max_reply_bytes = 1000;
  http::ConnectionPool pool("http", "127.0.0.1", std::to_string(app.port()), options);
  EXPECT_THROW(run_on_loop<http::ClientReply>([&]() { return pool.get("/"); }), http::ClientReplyTooLarge);
  EXPECT_THROW(http::ConnectionPool("ftp", "h", "1", {}), ValueError);
}

TEST(ZalvekConfig, ReadsTheEnvironment) {
  {
    // Null removes the variable for the life of the object, so the defaults are checked whatever
    // the environment the tests are run in.
    ScopedEnv a("ZALVEK_BASE_URL", nullptr), b("ZALVEK_TIMEOUT", nullptr), c("ZALVEK_MAX_RETRIES", nullptr),
        d("ZALVEK_API_KEY", nullptr), e("ZALVEK_CA_FILE", "");
    const ZalvekConfig config = ZalvekConfig::from_environment();
    EXPECT_EQ(config.base_url, "http://localhost:12344");
    EXPECT_EQ(config.timeout, 30.0);
    EXPECT_EQ(config.max_retries, 3);
    EXPECT_FALSE(config.api_key.has_value());
    EXPECT_FALSE(config.ca_file.has_value());
  }
  {
    ScopedEnv a("ZALVEK_BASE_URL", "https://h:1"), b("ZALVEK_TIMEOUT", "2.5"), c("ZALVEK_MAX_RETRIES", "5"),
        d("ZALVEK_API_KEY", "k"), e("ZALVEK_CA_FILE", "/etc/ca.pem");
    const ZalvekConfig config = ZalvekConfig::from_environment();
    EXPECT_EQ(config.base_url, "https://h:1");
    EXPECT_EQ(config.timeout, 2.5);
    EXPECT_EQ(config.max_retries, 5);
    EXPECT_EQ(config.api_key, "k");
    EXPECT_EQ(config.ca_file, "/etc/ca.pem");
  }
  // One variable is spoilt at a time. The values "nan" and "-1" do read as numbers, but neither is
  // a usable timeout, so parsing alone is not enough.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"ZALVEK_MAX_RETRIES", "3.5"}, {"ZALVEK_MAX_RETRIES", "three"}, {"ZALVEK_MAX_RETRIES", ""},
      {"ZALVEK_TIMEOUT", "soon"},    {"ZALVEK_TIMEOUT", "nan"},       {"ZALVEK_TIMEOUT", "-1"},
  };
  for (const auto& [name, value] : bad) {
    ScopedEnv e(name, value);
    // The default constructor takes its configuration from the environment, so the declaration
    // itself is what throws.
    EXPECT_THROW(ZalvekClient client, ValueError) << name << "=" << value;
  }
}

TEST(ZalvekClient, SharedClientIsRetriedAfterAFailedCreation) {
  // The shared client belongs to the whole process. Closing it at the start and the end keeps this
  // test apart from others that use it.
  close_zalvek_client();
  {
    ScopedEnv e("ZALVEK_MAX_RETRIES", "3.5");
    // The failed creation must leave nothing behind: the next call reads the environment again and
    // succeeds with the value 2.
    EXPECT_THROW(get_zalvek_client(), ValueError);
  }
  ScopedEnv e("ZALVEK_MAX_RETRIES", "2");
  // The handle is kept across the close, so the old client can be seen disconnected and the next
  // call seen to return a different one.
  const auto first = get_zalvek_client();
  EXPECT_TRUE(first->connected());
  EXPECT_EQ(first->config().max_retries, 2);
  EXPECT_EQ(get_zalvek_client(), first);
  close_zalvek_client();
  EXPECT_FALSE(first->connected());
  EXPECT_NE(get_zalvek_client(), first);
  close_zalvek_client();
}

}  // namespace
}  // namespace tarnova::integrations
