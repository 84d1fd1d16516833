/*
 * Drives the HTTP layer through an in-process client, from raw targets, headers and bodies to the
 * exact status, body and log lines that come back. The router, middleware and cross-origin tests
 * each build a fresh Application and register the same small route table on it, so the expected
 * answers depend on how those routes are declared. Its plain handler echoes the converted
 * parameters, which lets a test see what the router made of a target. The static file tests serve
 * a temporary directory tree instead, and the streaming tests add a route of their own and watch
 * how writing the answer shares the loop with other work.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/log_capture.h"
#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/platform/http/app.h"
#include "zalvek_tarnova/platform/http/static_files.h"
#include "zalvek_tarnova/platform/http/test_client.h"
#include "zalvek_tarnova/platform/records.h"

using namespace tarnova;
using namespace tarnova::http;

namespace {

// Body type of POST /items/. Only `name` is required, and it refuses a slash; a body with just a
// name is written back with `note` as null and `tags` as an empty list.
struct ItemRequest {
  std::string name;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  static const records::RecordDef<ItemRequest>& record_def() {
    // A function-local static, so the definition is built once, on the first call, and the
    // returned reference stays valid afterwards.
    static const auto def = records::RecordDef<ItemRequest>("ItemRequest")
                                .field("name", &ItemRequest::name, {.required = true, .rules = {records::no_slash}})
                                .field("note", &ItemRequest::note)
                                .field("tags", &ItemRequest::tags);
    return def;
  }
};

// Echoes the parameters after conversion, so a test can tell the integer 42 from the text "42".
// The request is taken by reference and must outlive the coroutine.
awaitable<Response> ok_handler(Request& req) {
  json::object o;
  o["path_params"] = req.params;
  co_return Response::json(200, o);
}

// The expected texts in the tests follow from this table: changing a route's methods, parameters
// or trailing slash changes Allow headers, redirects and findings checked below.
void build(Application& app) {
  auto& r = app.router();
  // Registered only with the trailing slash; the redirect test relies on "/items" having no route
  // of its own.
  r.add("GET", "/items/", {}, {}, ok_handler);
  // The Integer kind turns "42" into a number for the handler and makes "abc" a 422 finding before
  // the handler runs.
  r.add("GET", "/items/{item_id}", {{.name = "item_id", .in = ParamIn::Path, .kind = ParamKind::Integer}}, {},
        ok_handler);
  // Same path as the GET above but added separately, so the Allow header of a 405 has to gather
  // methods from both entries.
  r.add("DELETE", "/items/{item_id}", {}, {}, ok_handler);
  // No `.in` is given here, and the findings place these parameters under "query". `need` is the
  // only required one, so every successful search target must carry it.
  r.add("GET", "/search",
        {{.name = "parallel", .kind = ParamKind::Boolean, .default_value = true},
         {.name = "tags", .repeated = true},
         {.name = "group", .enum_values = {"Data Source", "Filtering"}},
         {.name = "need", .required = true}},
        {}, ok_handler);
  r.add<ItemRequest>("POST", "/items/", {}, {.status = 201},
                     [](Request&, ItemRequest& body) -> awaitable<Response> {
                       co_return Response::json_text(201, records::to_text(body));
                     });
  r.add("GET", "/boom", {}, {}, [](Request&) -> awaitable<Response> {
    throw std::runtime_error("kaput");
    // Never reached, but it makes the lambda a coroutine. Without it the lambda would be an
    // ordinary function that throws when called, not when its result is awaited.
    co_return Response::empty(200);
  });
  // The `:path` form takes the rest of the target, slashes included: /ext/node_1/a/b/c gives
  // node_id "node_1" and path "a/b/c".
  r.add("GET", "/ext/{node_id}/{path:path}", {}, {}, ok_handler);
}

}  // namespace

TEST(Router, MatchesInOrderAndConvertsParameters) {
  Application app;
  build(app);
  TestClient c(app);
  auto r = c.get("/items/42");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json().at("path_params").at("item_id").as_int64(), 42);
  r = c.get("/ext/node_1/a/b/c");
  EXPECT_EQ(r.json().at("path_params").at("path").as_string(), "a/b/c");
  // One target covers several conversions: OFF is read as false despite its case and against a
  // default of true, the two `tags` are collected in order, and %20 is decoded before the value is
  // compared with the allowed names.
  r = c.get("/search?need=x&tags=a&tags=b&parallel=OFF&group=Data%20Source");
  ASSERT_EQ(r.status, 200) << r.body;
  auto p = r.json().at("path_params");
  EXPECT_EQ(p.at("parallel").as_bool(), false);
  EXPECT_EQ(json::serialize(p.at("tags")), R"(["a","b"])");
  EXPECT_EQ(p.at("group").as_string(), "Data Source");
  r = c.get("/search?need=x");
  EXPECT_EQ(r.json().at("path_params").at("parallel").as_bool(), true);
}

TEST(Router, RefusalsHaveTheFrameworkShapes) {
  Application app;
  build(app);
  TestClient c(app);
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // Bodies are compared as exact text, so member order and wording count. The search cases for
  // `parallel` and `group` supply need=x, which keeps a second finding for the missing parameter
  // out of the answer. In n%C3%28 the byte C3 opens a two-byte sequence that "(" cannot continue,
  // so only C3 is replaced and "(" stays; in %FF%E2%82%AC only FF is replaced, since the other
  // three bytes form a valid character. The /ext route declares no parameters, so the UTF-8 check
  // covers undeclared ones too.
  const Case cases[] = {
      {"GET", "/nothing", 404, R"({"detail":"Not Found"})"},
      {"POST", "/items/42", 405, R"({"detail":"Method Not Allowed"})"},
      {"GET", "/items/abc", 422,
       R"({"detail":[{"type":"int_parsing","loc":["path","item_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"}]})"},
      {"GET", "/search?need=x&parallel=maybe", 422,
       R"({"detail":[{"type":"bool_parsing","loc":["query","parallel"],"msg":"Input should be a valid boolean, unable to interpret input","input":"maybe"}]})"},
      {"GET", "/search", 422,
       R"({"detail":[{"type":"missing","loc":["query","need"],"msg":"Field required","input":null}]})"},
      {"GET", "/search?need=x&group=Other", 422,
       R"({"detail":[{"type":"enum","loc":["query","group"],"msg":"Input should be 'Data Source' or 'Filtering'","input":"Other"}]})"},
      // Bytes that are not UTF-8 never reach a handler, and the answer shows them replaced.
      {"GET", "/ext/n%C3%28/a", 422,
       "{\"detail\":[{\"type\":\"string_unicode\",\"loc\":[\"path\",\"node_id\"],\"msg\":\"Input should be a valid "
       "string, unable to parse raw data as a unicode string\",\"input\":\"n\xEF\xBF\xBD(\"}]}"},
      {"GET", "/search?need=%FF%E2%82%AC", 422,
       "{\"detail\":[{\"type\":\"string_unicode\",\"loc\":[\"query\",\"need\"],\"msg\":\"Input should be a valid "
       "string, unable to parse raw data as a unicode string\",\"input\":\"\xEF\xBF\xBD\xE2\x82\xAC\"}]}"},
  };
  for (const auto& cs : cases) {
    auto r = c.request(cs.method, cs.target);
    EXPECT_EQ(r.status, cs.status) << cs.target;
    EXPECT_EQ(r.body, cs.body) << cs.target;
  }
  auto r = c.request("POST", "/items/42");
  // GET and DELETE come from two separate registrations of the path; HEAD is offered along with
  // GET although build() never adds it.
  EXPECT_EQ(r.headers.get("allow").value_or(""), "GET, HEAD, DELETE");
  // The other spelling of a path redirects to the registered one.
  r = c.get("/items?x=1");
  // A 307 makes the client repeat the same method and body at the new address, and the query
  // string has to survive in the location.
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.headers.get("location").value_or(""), "http://testserver/items/?x=1");
}

TEST(Router, TypedBodies) {
  Application app;
  build(app);
  TestClient c(app);
  auto r = c.post("/items/", R"({"name": "ab"})");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"name":"ab","note":null,"tags":[]})");
  struct Case {
    const char* body;
    const char* detail;
  };
  // Findings are gathered, not cut off at the first: the body with name 5 and a number in `tags`
  // gives two, the second located by its list index 1. For the truncated body the location holds
  // the offset 9, which is the end of its nine characters, where a value was expected.
  const Case cases[] = {
      {R"({"name": "a/b"})",
       R"([{"type":"value_error","loc":["body","name"],"msg":"Value error, Name must not contain '/'","input":"a/b"}])"},
      {R"({"name": 5, "tags": ["x", 1]})",
       R"([{"type":"string_type","loc":["body","name"],"msg":"Input should be a valid string","input":5},{"type":"string_type","loc":["body","tags",1],"msg":"Input should be a valid string","input":1}])"},
      {R"({})", R"([{"type":"missing","loc":["body","name"],"msg":"Field required","input":{}}])"},
      {R"([1])",
       R"([{"type":"model_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[1]}])"},
      {R"({"name": )",
       R"([{"type":"json_invalid","loc":["body",9],"msg":"JSON decode error","input":{},"ctx":{"error":"Expecting value"}}])"},
      {"", R"([{"type":"missing","loc":["body"],"msg":"Field required","input":null}])"},
  };
  for (const auto& cs : cases) {
    r = c.post("/items/", cs.body);
    EXPECT_EQ(r.status, 422) << cs.body;
    // Only the list under "detail" is written out again for the comparison, so the cases leave out
    // the object around it.
    EXPECT_EQ(json::serialize(r.json().at("detail")), cs.detail) << cs.body;
  }
}

TEST(Middleware, RequestLogLinesAndHeader) {
  // Declared before the application and the client, so it is destroyed after them and is in place
  // for all they do.
  test_support::LogCapture logs;
  Application app;
  build(app);
  TestClient c(app);
  auto ok = c.get("/items/1?x=y", Headers{});
  auto missing = c.get("/nothing");
  ASSERT_TRUE(ok.headers.get("x-request-id"));
  ASSERT_TRUE(missing.headers.get("x-request-id"));
  EXPECT_EQ(ok.headers.get("x-request-id")->size(), 36u);

  auto incoming = logs.with_message_prefix("Incoming request: ");
  // An ASSERT, because the lines below index into the list and would read past its end if a record
  // were missing.
  ASSERT_EQ(incoming.size(), 2u);
  // The target was /items/1?x=y; the message shows the path without its query.
  EXPECT_EQ(incoming[0]->message, "Incoming request: GET /items/1");
  EXPECT_EQ(incoming[0]->logger, "zalvek_tarnova.api.logging_middleware");
  auto done = logs.with_message_prefix("Request completed: ");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]->level, logging::Level::Info);
  // The level follows the status: the 200 above is logged as Info, this 404 as Error.
  EXPECT_EQ(done[1]->level, logging::Level::Error);
  EXPECT_TRUE(done[1]->message.starts_with("Request completed: GET /nothing - Status: 404 - Duration: "));
  EXPECT_TRUE(done[1]->message.ends_with("ms"));
  // Takes the text after the last space, for example "0.12ms". Its fifth character from the end is
  // the point when exactly two decimals precede "ms".
  auto dur = done[1]->message.substr(done[1]->message.rfind(' ') + 1);
  EXPECT_EQ(dur[dur.size() - 5], '.') << dur;  // two decimals
  // The JSON line carries the four context fields but not the duration.
  auto line = json::parse(done[0]->json_line).as_object();
  // The id in the log line equals the one in the response header, which is what lets a caller's
  // answer be matched to its log records.
  EXPECT_EQ(line.at("request_id").as_string(), *ok.headers.get("x-request-id"));
  EXPECT_EQ(line.at("status_code").as_int64(), 200);
  EXPECT_EQ(line.at("endpoint").as_string(), "/items/1");
  EXPECT_EQ(line.at("method").as_string(), "GET");
  EXPECT_FALSE(line.contains("duration_ms"));
  // Only the 404 produces an error line, so the first match belongs to /nothing; no route matched,
  // hence the empty path parameters.
  EXPECT_EQ(logs.with_message_prefix("Error response for request_id=")[0]->message.find("path_params={}") !=
                std::string::npos,
            true);
}

TEST(Middleware, DebugDetailsMaskSecrets) {
  test_support::LogCapture logs;
  Application app;
  build(app);
  TestClient c(app);
  Headers h;
  h.add("Authorization", "Bearer secret-token");
  h.add("Cookie", "session=abc");
  h.add("X-Other", "visible");
  c.get("/items/7?q=1", h);
  auto details = logs.with_message_prefix("Request details: ");
  ASSERT_EQ(details.size(), 1u);
  const auto& m = details[0]->message;
  EXPECT_EQ(m.find("secret-token"), std::string::npos);
  EXPECT_EQ(m.find("session=abc"), std::string::npos);
  // Shows that masking is selective: an ordinary header keeps its value, and its name appears in
  // lower case although it was sent as X-Other.
  EXPECT_NE(m.find("'x-other': 'visible'"), std::string::npos);
  EXPECT_NE(m.find("query={'q': '1'}"), std::string::npos);
  // The request succeeded, so no error line may accompany the details.
  auto err = logs.with_message_prefix("Error response for request_id=");
  EXPECT_TRUE(err.empty());
}

TEST(Middleware, UncaughtErrorGives500AndTheFailureLine) {
  test_support::LogCapture logs;
  Application app;
  build(app);
  TestClient c(app);
  auto r = c.get("/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"detail":"Internal Server Error"})");
  // Unlike the 404 answer, which carries a request id, the answer to an uncaught exception has
  // none.
  EXPECT_FALSE(r.headers.get("x-request-id"));
  // The exception's text goes to the log only; the client sees the fixed body checked above.
  auto failed = logs.with_message_prefix("Request failed: GET /boom - Error: kaput - Duration: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->level, logging::Level::Error);
  EXPECT_NE(failed[0]->exception.find("kaput"), std::string::npos);
  auto line = json::parse(failed[0]->json_line).as_object();
  EXPECT_EQ(line.at("status_code").as_int64(), 500);
  EXPECT_TRUE(line.contains("exception"));
}

TEST(Cors, WildcardListsAndPreflight) {
  test_support::LogCapture logs;
  {
    Application app;
    build(app);
    app.set_cors(CorsPolicy::from_setting("*"));
    TestClient c(app);
    Headers h;
    h.add("Origin", "http://evil.example");
    auto r = c.get("/items/1", h);
    EXPECT_EQ(r.headers.get("access-control-allow-origin").value_or(""), "*");
  }
  Application app;
  build(app);
  app.set_cors(CorsPolicy::from_setting("http://a.example, http://b.example"));
  TestClient c(app);
  for (const char* origin : {"http://a.example", "http://b.example"}) {
    Headers h;
    h.add("Origin", origin);
    auto r = c.get("/items/1", h);
    // With a list, the answer names the one origin that asked, not the whole list.
    EXPECT_EQ(r.headers.get("access-control-allow-origin").value_or(""), origin);
    EXPECT_EQ(r.headers.get("access-control-allow-credentials").value_or(""), "true");
  }
  Headers other;
  other.add("Origin", "http://c.example");
  // The origin is refused by leaving the header out; a browser then withholds the answer from the
  // page.
  EXPECT_FALSE(c.get("/items/1", other).headers.get("access-control-allow-origin"));

  // Drops the records of the earlier requests, so the check for an empty log below concerns the
  // preflight alone.
  logs.records.clear();
  Headers pre;
  pre.add("Origin", "http://b.example");
  pre.add("Access-Control-Request-Method", "DELETE");
  pre.add("Access-Control-Request-Headers", "x-custom");
  // No route is registered for OPTIONS, so the 200 comes from the cross-origin policy and not from
  // a handler.
  auto r = c.request("OPTIONS", "/items/1", {}, pre);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("access-control-allow-origin").value_or(""), "http://b.example");
  EXPECT_EQ(r.headers.get("access-control-allow-headers").value_or(""), "x-custom");
  EXPECT_NE(r.headers.get("access-control-allow-methods").value_or("").find("DELETE"), std::string::npos);
  EXPECT_TRUE(logs.records.empty()) << "a preflight never reaches the request log";
  pre.set("Origin", "http://c.example");
  EXPECT_EQ(c.request("OPTIONS", "/items/1", {}, pre).status, 400);
}

// Without a setting only the service's own pages and pages of this machine may
// call it from a browser; any other page cannot change anything, because a
// browser sends a simple POST without asking first.
TEST(Cors, DefaultPolicyAllowsOnlyLoopbackAndOwnPages) {
  Application app;
  build(app);
  app.set_cors(CorsPolicy::from_setting(std::nullopt));
  TestClient c(app);
  // The refused origins include near misses: localhost.evil.example merely begins with an allowed
  // name, and "null" is what browsers send for pages with an opaque origin.
  const struct {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://localhost:5173", true},  {"http://127.0.0.1:8000", true}, {"http://[::1]:3000", true},
      {"https://localhost", true},      {"http://service.lan:8000", true},  // the Host header below: its own pages
      {"http://evil.example", false},   {"http://localhost.evil.example", false},
      {"null", false},                  {"file://", false},
  };
  for (const auto& c_ : cases) {
    Headers h;
    h.add("Origin", c_.origin);
    h.add("Host", "service.lan:8000");
    h.add("Content-Type", "application/json");
    // The body and its content type are valid, so a status other than 201 can only come from the
    // origin.
    auto post = c.post("/items/", R"({"name": "a"})", h);
    auto get = c.get("/items/1", h);
    if (c_.allowed) {
      EXPECT_EQ(post.status, 201) << c_.origin << post.body;
      EXPECT_EQ(get.headers.get("access-control-allow-origin").value_or(""), c_.origin);
      EXPECT_EQ(get.headers.get("access-control-allow-credentials").value_or(""), "true");
    } else {
      EXPECT_EQ(post.status, 403) << c_.origin;
      EXPECT_EQ(post.body, R"({"detail":"Origin not allowed"})");
      EXPECT_EQ(c.del("/items/1", h).status, 403);
      EXPECT_EQ(get.status, 200) << "reading is not refused; the browser keeps the answer from the page";
      EXPECT_FALSE(get.headers.get("access-control-allow-origin")) << c_.origin;
    }
  }
  // Requests without an Origin (curl, the parent application) are not cross-origin.
  EXPECT_EQ(c.post("/items/", R"({"name": "a"})").status, 201);

  // "*" set on purpose opens the service to any page, never with credentials.
  Application open;
  // A second application with the same routes, because the first one keeps its default policy.
  build(open);
  open.set_cors(CorsPolicy::from_setting("*"));
  TestClient o(open);
  Headers h;
  h.add("Origin", "http://evil.example");
  auto r = o.post("/items/", R"({"name": "a"})", h);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.headers.get("access-control-allow-origin").value_or(""), "*");
  EXPECT_FALSE(r.headers.get("access-control-allow-credentials"));
}

// A JSON body is read only when it says it is JSON: a page can send text and
// form bodies to any site without asking first.
TEST(Router, JsonBodiesOnlyWithAJsonContentType) {
  Application app;
  build(app);
  TestClient c(app);
  const struct {
    const char* type;  // "" for no header
    int status;
  } cases[] = {
      {"application/json", 201},          {"application/json; charset=utf-8", 201},
      {"Application/JSON", 201},          {"application/vnd.tarnova+json", 201},
      {"", 201},                          {"text/plain", 422},
      {"text/plain; charset=utf-8", 422}, {"application/x-www-form-urlencoded", 422},
      {"multipart/form-data", 422},       {"application/jsonx", 422},
  };
  for (const auto& c_ : cases) {
    Headers h;
    if (*c_.type) h.add("Content-Type", c_.type);
    auto r = c.request("POST", "/items/", R"({"name": "a"})", h);
    EXPECT_EQ(r.status, c_.status) << c_.type << " " << r.body;
    // The body is the same valid one in each case, so a 422 must stem from the content type. The
    // finding's type and the quoted header value confirm that the refusal was made for that
    // reason.
    if (c_.status == 422) {
      const auto issue = r.json().at("detail").at(0);
      EXPECT_EQ(issue.at("type"), "content_type");
      EXPECT_NE(std::string(issue.at("msg").as_string()).find(std::string("'") + c_.type + "'"), std::string::npos)
          << issue;
    }
  }
}

// Lays out a directory to serve with a file beside it that must stay out of reach. The tree is
// created afresh for each test and removed afterwards.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; the removal that follows
    // clears what an earlier run with the same id may have left.
    base = std::filesystem::temp_directory_path() / ("tarnova_static_" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    root = base / "site";
    std::filesystem::create_directories(root / "sub");
    write(root / "index.html", "<h1>home</h1>");
    write(root / "sub" / "index.html", "<h1>sub</h1>");
    write(root / "app.js", "console.log(1)");
    // Lies next to the served root, not in it, so any answer containing its text has left the
    // root.
    write(base / "secret.txt", "top secret");
    // The two links lead out of the root with no ".." in the request: leak.txt straight to the
    // file, `up` to the directory above.
    std::filesystem::create_symlink(base / "secret.txt", root / "leak.txt");
    std::filesystem::create_directory_symlink(base, root / "up");
    app.router().mount("/frontend", static_directory(root));
  }
  // remove_all deletes symbolic links themselves and does not follow them, so `up`, which points
  // back at `base`, causes no endless descent.
  void TearDown() override { std::filesystem::remove_all(base); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before anything reads it.
  static void write(const std::filesystem::path& p, const std::string& s) { std::ofstream(p) << s; }

  std::filesystem::path base, root;
  Application app;
};

TEST_F(StaticFiles, ServesFilesAndIndexPages) {
  TestClient c(app);
  auto r = c.get("/frontend/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<h1>home</h1>");
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/html; charset=utf-8");
  r = c.get("/frontend/app.js");
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "text/javascript; charset=utf-8");
  auto etag = std::string(r.headers.get("etag").value_or(""));
  // Stops here when there is no tag, since the conditional request below would then prove nothing.
  ASSERT_FALSE(etag.empty());
  EXPECT_TRUE(r.headers.get("last-modified"));
  Headers h;
  h.add("If-None-Match", etag);
  EXPECT_EQ(c.get("/frontend/app.js", h).status, 304);
  // A directory serves its index page only under the address with a trailing slash; without it the
  // client is redirected, also at the mount point itself.
  EXPECT_EQ(c.get("/frontend/sub/").body, "<h1>sub</h1>");
  EXPECT_EQ(c.get("/frontend/sub").status, 307);
  EXPECT_EQ(c.get("/frontend").status, 307);
}

TEST_F(StaticFiles, NothingOutsideTheRoot) {
  TestClient c(app);
  // Covers plain and percent-encoded dots, slashes and backslashes, and both links. For instance
  // /frontend/sub/../../secret.txt climbs from `sub` past the root to the directory holding the
  // file. The last target simply does not exist and gets the same 404.
  for (const char* target :
       {"/frontend/../secret.txt", "/frontend/sub/../../secret.txt", "/frontend/%2e%2e/secret.txt",
        "/frontend/..%2fsecret.txt", "/frontend/%2E%2E%2Fsecret.txt", "/frontend/leak.txt", "/frontend/up/secret.txt",
        "/frontend/..%5csecret.txt", "/frontend/missing.html"}) {
    auto r = c.get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << target;
  }
}

TEST(Streaming, ChunksAndDisconnect) {
  Application app;
  // Shared, because both the test and the producer's coroutine need the flag and neither has to
  // outlive the other.
  auto stopped = std::make_shared<bool>(false);
  app.router().add("GET", "/events", {}, {}, [stopped](Request&) -> awaitable<Response> {
    Response r;
    r.headers.add("content-type", "text/event-stream");
    r.stream = [stopped](StreamSink& sink) -> awaitable<void> {
      // Sets the flag from a destructor, so it is raised however the coroutine ends, by returning,
      // by an exception or by its frame being destroyed. It holds its own copy of the pointer and
      // does not depend on the lambda's captures at that moment.
      struct Flag {
        std::shared_ptr<bool> f;
        ~Flag() { *f = true; }
      } flag{stopped};
      co_await sink.write(": connected\n\n");
      for (int i = 0; i < 1000; ++i) {
        co_await async::sleep_for(std::chrono::milliseconds(1));
        // A false result means the reader is gone. Without this check the loop would go on through
        // all 1000 rounds.
        if (!co_await sink.write("data: " + std::to_string(i) + "\n\n")) co_return;
      }
    };
    co_return r;
  });
  TestClient c(app);
  // The client leaves once it has three chunks: the greeting and the first two data events.
  auto r = c.stream("/events", [](const auto& chunks) { return chunks.size() >= 3; }, std::chrono::seconds(5));
  EXPECT_EQ(r.status, 200);
  ASSERT_GE(r.chunks.size(), 3u);
  EXPECT_EQ(r.chunks[0], ": connected\n\n");
  EXPECT_EQ(r.chunks[1], "data: 0\n\n");
  EXPECT_TRUE(*stopped) << "the producer learns of the disconnect and ends";
}

// A large answer is written in pieces on the loop, and between two pieces the
// loop runs whatever else is ready: here a flow that counts its turns while
// the answer is being written. The in-process client reads the whole body.
TEST(Streaming, LargeAnswerLetsTheLoopRunBetweenPieces) {
  auto values = std::make_shared<std::vector<double>>(100000 * 4);
  // Multiples of a quarter are exact in binary; the last of the 400000 values is 99999.75.
  for (std::size_t i = 0; i < values->size(); ++i) (*values)[i] = static_cast<double>(i) * 0.25;
  // Builds a new set of pieces at each call, one for the answer and one for the expected text,
  // over the same values. The matrix is given a raw pointer into the vector, so the vector must
  // live as long as the pieces are in use.
  auto pieces = [values] {
    json::Pieces p;
    p.parts.push_back({"[", std::make_shared<json::MatrixText>(values->data(), 100000, 4, json::Style::Compact, values)});
    p.parts.push_back({"]", nullptr});
    return p;
  };
  Application app;
  app.router().add("GET", "/large", {}, {}, [pieces](Request&) -> awaitable<Response> {
    co_return Response::json_pieces(200, pieces());
  });
  auto answering = std::make_shared<bool>(true);
  auto turns = std::make_shared<int>(0);
  // The lambda itself is passed, not the result of calling it: its captures are read again after
  // each yield, and they live in the lambda object, not in the coroutine's frame.
  async::spawn([answering, turns]() -> awaitable<void> {
    while (*answering) {
      ++*turns;
      co_await async::yield();
    }
  });
  TestClient c(app);
  auto r = c.get("/large");
  *answering = false;
  // Gives the counting flow a turn in which it sees the cleared flag and ends, so that it does not
  // linger on the loop after the test.
  TestClient::run_for(std::chrono::milliseconds(5));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
  ASSERT_GT(r.chunks.size(), 4u);
  // A plain truth check, since an equality check would print both very long texts on a mismatch.
  EXPECT_TRUE(r.body == pieces().join());
  // N chunks have N - 1 gaps between them, and the other flow must have had at least one turn for
  // each: five chunks need at least four turns.
  EXPECT_GE(*turns, static_cast<int>(r.chunks.size()) - 1);
}
