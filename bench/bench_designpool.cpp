// The design-pool proxy's path for one large pool (10,000 designs x 30 values
// by default), split into its stages: the two calls to the application (an
// in-process stand-in on a loopback port, answering from memory), reading the
// reply JSON, validating it into the wire records, converting it to a data set,
// and writing the answer. Then the whole route through the service's
// middleware chain. Usage: bench_designpool [DESIGNS] [REPETITIONS]
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zalvek_tarnova/api/designpool.h"
#include "zalvek_tarnova/api/main.h"
#include "zalvek_tarnova/api/workflow_dependencies.h"
#include "zalvek_tarnova/integrations/zalvek_bridge.h"
#include "zalvek_tarnova/integrations/zalvek_client.h"
#include "zalvek_tarnova/platform/http/client.h"
#include "zalvek_tarnova/platform/json.h"

using namespace tarnova;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kVariables = 10;
constexpr int kEvaluations = 19;  // besides the constraint, which is listed among them too
constexpr int kConstraints = 1;   // 10 + 19 + 1 = 30 values per design

// A pool shaped like the application's replies, with full-precision reals.
std::string make_pool(int designs) {
  // The fixed seed gives the same pool text on each run of a build, so timings of different runs
  // compare like with like.
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(-10.0, 10.0);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("design_variables");
  w.begin_array();
  for (int i = 0; i < kVariables; ++i) {
    w.begin_object();
    w.key("active"), w.boolean(true);
    w.key("dbid"), w.integer(1 + i);
    w.key("lower_bound"), w.number(-10.0);
    w.key("name"), w.string("x" + std::to_string(i + 1));
    w.key("upper_bound"), w.number(10.0);
    w.end_object();
  }
  w.end_array();
  w.key("evaluations");
  w.begin_array();
  // Runs to kEvaluations inclusive: f1..f19 get dbids 100..118, and the last entry, "c" with dbid
  // 119, is the constraint's value listed as an evaluation. The constraint entry below repeats
  // that dbid and name.
  for (int i = 0; i <= kEvaluations; ++i) {
    w.begin_object();
    w.key("dbid"), w.integer(100 + i);
    w.key("name"), w.string(i == kEvaluations ? std::string("c") : "f" + std::to_string(i + 1));
    w.key("objective"), w.integer(i < 2 ? 1 : 0);
    w.end_object();
  }
  w.end_array();
  w.key("constraints");
  w.begin_array();
  w.begin_object();
  w.key("comperator"), w.string("<=");
  w.key("considered"), w.boolean(true);
  w.key("dbid"), w.integer(100 + kEvaluations);
  w.key("name"), w.string("c");
  w.end_object();
  w.end_array();
  w.key("designs");
  w.begin_array();
  // A design's values carry no names; their position ties them to the lists above. The ten
  // variables and the twenty evaluations must therefore be written in the same order as their
  // descriptions.
  for (int d = 0; d < designs; ++d) {
    w.begin_object();
    w.key("dbid"), w.integer(1000 + d);
    w.key("name"), w.string("Design_" + std::to_string(1000 + d));
    w.key("runid"), w.integer(1);
    w.key("state"), w.string("completed");
    w.key("design_variables");
    w.begin_array();
    for (int i = 0; i < kVariables; ++i) w.number(u(rng));
    w.end_array();
    // Drawn once and used twice, as the last evaluation and as the constraint's monitor value, so
    // the two places agree. The state follows from the same number and the limit 1.0: 0.5 is
    // "satisfied", 3.2 is "violated".
    const double c = u(rng);
    w.key("evaluations");
    w.begin_array();
    for (int i = 0; i < kEvaluations; ++i) w.number(u(rng) * 1000.0);
    w.number(c);
    w.end_array();
    w.key("constraints");
    w.begin_array();
    w.begin_object();
    w.key("limit"), w.number(1.0);
    w.key("monitor"), w.number(c);
    w.key("state"), w.string(c <= 1.0 ? "satisfied" : "violated");
    w.end_object();
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// The stand-in application: answers the listing and pool 1 from memory, keep-alive.
struct StandIn {
  asio::ip::tcp::acceptor acceptor{async::loop()};
  std::string runs = R"({"runs": [{"name": "Benchmark study", "runid": 1}]})";
  std::string pool;

  // Binding to port 0 lets the system choose a free port, which is read back from the acceptor for
  // the client to use. The spawned coroutines use this object's members, so it must outlive them.
  unsigned short start() {
    acceptor.open(asio::ip::tcp::v4());
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    asio::co_spawn(async::loop(), accept_loop(), asio::detached);
    return acceptor.local_endpoint().port();
  }
  // One coroutine per connection, so an open keep-alive connection does not hold up the next
  // accept. An accept error ends the loop quietly.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Without it the reply's last partial segment waits for the client's delayed acknowledgement.
      sock.set_option(asio::ip::tcp::no_delay(true));
      asio::co_spawn(async::loop(), session(std::move(sock)), asio::detached);
    }
  }
  // Owns the socket through its by-value parameter, so the connection closes when the coroutine
  // ends. The buffer lives outside the loop because a read may take in bytes of the next request,
  // which must be kept for the next turn.
  asio::awaitable<void> session(asio::ip::tcp::socket sock) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::empty_body> req;
      auto [ec, n] = co_await bhttp::async_read(sock, buffer, req, tuple);
      if (ec) co_return;
      // Each target other than the listing gets the pool. The body is bound by reference, so the
      // large text is sent from the member without a copy.
      const std::string& body = req.target() == "/experimental/designpool/" ? runs : pool;
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n";
      // Header and body go out as one gathered write. The buffers only point at the strings, and
      // both strings stay alive across the await: head in this frame, the body in the object.
      std::vector<asio::const_buffer> out{asio::buffer(head), asio::buffer(body)};
      auto [wec, wn] = co_await asio::async_write(sock, out, tuple);
      if (wec) co_return;
    }
  }
};

struct Stages {
  double listing = 0, pool = 0, parse = 0, records = 0, convert = 0, write = 0;
  std::size_t reply_bytes = 0, answer_bytes = 0;
};

// Returns the time since t and moves t up to now, so successive calls cut a pass into adjoining
// stages with no gap. With t at 10 ms and the clock at 14 ms it returns 4 and leaves t at 14.
double ms_since(Clock::time_point& t) {
  const auto now = Clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - t).count();
  t = now;
  return ms;
}

// One connection pool serves both calls, one after the other. Each ms_since closes the stage of
// the lines just above it, so moving a statement across such a call moves its cost to another
// stage.
async::awaitable<Stages> one_pass(http::ConnectionPool& pool) {
  Stages s;
  auto t = Clock::now();
  http::ClientReply listing = co_await pool.get("/experimental/designpool/");
  s.listing = ms_since(t);
  http::ClientReply reply = co_await pool.get("/experimental/designpool/1");
  s.pool = ms_since(t);
  s.reply_bytes = reply.body.size();
  const json::value doc = json::parse(reply.body);
  s.parse = ms_since(t);
  // The listing's text is parsed here, so that small cost counts as validation and not as the
  // parse stage.
  const auto runs = records::parse<integrations::DesignRuns>(json::parse(listing.body));
  const auto designs = records::parse<integrations::DesignsOfRun>(doc);
  s.records = ms_since(t);
  const DataSet ds = integrations::zalvek_to_dataset(designs, runs.runs.at(0).name, "Benchmark pool");
  s.convert = ms_since(t);
  const std::string answer = records::to_text(api::DataSetResponse::of(ds));
  s.write = ms_since(t);
  s.answer_bytes = answer.size();
  co_return s;
}

// Runs `work` on the loop until it ends (the stand-in's accept loop keeps the loop busy).
template <class T>
T run(async::awaitable<T> work) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  // The handler writes to this function's locals by reference, which holds because run() does not
  // return before done is set. An exception is kept here and rethrown to the caller afterwards, so
  // it does not escape from run_one.
  asio::co_spawn(async::loop(), std::move(work), [&](std::exception_ptr e, T v) {
    if (e)
      error = e;
    else
      result = std::move(v);
    done = true;
  });
  // Clears the stopped state that an io_context enters when it runs out of work. Without this,
  // run_one could return at once each time and the wait would spin without progress.
  async::loop().restart();
  while (!done) async::loop().run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// For an even count this is the upper of the two middle values: four samples give v[2], the third
// smallest. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int designs = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 15;

  StandIn app;
  app.pool = make_pool(designs);
  const unsigned short port = app.start();
  http::ClientOptions options;
  http::ConnectionPool pool("http", "127.0.0.1", std::to_string(port), options);

  std::vector<Stages> runs;
  // Runs one pass more than asked for: 15 repetitions make 16 passes, of which 15 are kept.
  for (int i = 0; i <= repetitions; ++i) {
    Stages s = run(one_pass(pool));
    if (i > 0) runs.push_back(s);  // the first pass warms the allocator and the connection
  }
  // Takes a pointer to a Stages field and gives the median of that field over the kept passes.
  // Each stage has its own median, so the printed sum need not equal the total of any single pass.
  auto med = [&](double Stages::*m) {
    std::vector<double> v;
    for (const auto& s : runs) v.push_back(s.*m);
    return median(v);
  };
  const double mb = static_cast<double>(runs[0].reply_bytes) / 1e6;
  std::printf("design pool: %d designs x %d values, reply %.2f MB, answer %.2f MB; median of %d passes\n", designs,
              kVariables + kEvaluations + kConstraints, mb, static_cast<double>(runs[0].answer_bytes) / 1e6,
              repetitions);
  const double listing = med(&Stages::listing), call = med(&Stages::pool), parse = med(&Stages::parse),
               recs = med(&Stages::records), convert = med(&Stages::convert), write = med(&Stages::write);
  std::printf("  call 1, listing            %9.2f ms\n", listing);
  std::printf("  call 2, pool               %9.2f ms   (%.0f MB/s)\n", call, mb / (call / 1e3));
  std::printf("  parse JSON text            %9.2f ms   (%.0f MB/s)\n", parse, mb / (parse / 1e3));
  std::printf("  validate into records      %9.2f ms\n", recs);
  std::printf("  convert to a data set      %9.2f ms\n", convert);
  std::printf("  write the answer           %9.2f ms\n", write);
  const double pc = parse + recs + convert;
  std::printf("  parsing + conversion       %9.2f ms   (%.0f MB/s of reply JSON; aim >= 100)\n", pc, mb / (pc / 1e3));
  std::printf("  sum of stages              %9.2f ms\n", listing + call + pc + write);

  // The whole route, through the middleware chain and the shared client.
  ::setenv("ZALVEK_BASE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ::setenv("LOG_LEVEL", "WARNING", 1);
  auto application = api::build_app(false);
  std::vector<double> whole;
  for (int i = 0; i <= repetitions; ++i) {
    http::Request req;
    req.method = "GET";
    req.path = req.raw_path = "/zalvekproxy/designpool/1";
    req.headers.add("host", "bench");
    req.client_host = "bench";
    const auto t0 = Clock::now();
    // The lambda captures by reference and is called on the spot. Its closure lives until the end
    // of this statement, and run() finishes the coroutine within it, so req and application stay
    // reachable throughout.
    http::Response res = run([&]() -> async::awaitable<http::Response> {
      co_return co_await application->handle(req);
    }());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // An error answer can skip most of the work, so its time would say nothing about the route;
    // the program stops instead of counting it.
    if (res.status != 200) {
      std::fprintf(stderr, "route answered %d: %s\n", res.status, res.body.substr(0, 200).c_str());
      return 1;
    }
    if (i > 0) whole.push_back(ms);
  }
  std::printf("  whole route in process     %9.2f ms   (%.1f requests/s on one loop)\n", median(whole),
              1e3 / median(whole));
  integrations::close_zalvek_client();
  return 0;
}
