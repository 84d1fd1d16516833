// The workflow API over loopback: wrk on GET /workflows/{id} (10 nodes) and
// POST /workflows/; reading the outputs of a node whose output is a
// 100,000 x 20 data set; 500 event streams receiving a burst of 100 events.
// The server runs in this process on its own thread; wrk must be installed.
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/support/loopback.h"
#include "zalvek_tarnova/api/main.h"
#include "zalvek_tarnova/events/manager.h"
#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/platform/logging.h"

using namespace tarnova;
using Clock = std::chrono::steady_clock;
using test_support::RunningServer;
using test_support::Socket;

namespace {

// Runs the API server inside this process and measures it through loopback sockets, in turn: wrk
// load on a read and on a create request, repeated reads of one large node output, and the
// delivery of an event burst to 500 open streams. main first registers a node type that makes its
// own data and adds a route that publishes events, then creates workflows, nodes and connections
// by HTTP requests as a client would. The workflow of the first read test also carries the event
// streams. The server has to stay up until the last section is done.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The defaults are the large case: a node created with only a name yields 100,000 x 20 values,
// while the chain in main sets `rows` to 10.
struct BigConfig : ConfigRecord<BigConfig> {
  std::int64_t rows = 100000;
  std::int64_t cols = 20;
  static const records::RecordDef<BigConfig>& record_def() {
    static const auto def = records::RecordDef<BigConfig>("BigConfig")
                                .base<NodeConfig>()
                                .field("rows", &BigConfig::rows)
                                .field("cols", &BigConfig::cols);
    return def;
  }
};

// A data set of rows x cols pseudo-random values (column 0: design ids).
class BigNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;
  // The input is optional, so a node can stand alone or come first in the chain, yet still accept
  // a connection from the node before it.
  PortSchema get_input_schema() const override { return {{"dataset", PortType::optional(port::DataSet())}}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  // Ignores its inputs and builds the data set from the configuration alone. `ids` is filled in
  // column order, so entry j describes matrix column j, with 0 in front for the design ids.
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override {
    const auto& c = config_as<BigConfig>();
    auto reg = std::make_shared<ParameterRegistry>();
    std::vector<std::int64_t> ids{0};
    for (std::int64_t j = 1; j < c.cols; ++j)
      ids.push_back(reg->add_parameter("p" + std::to_string(j), j < c.cols / 2 ? ParameterType::DESIGN_VARIABLE
                                                                                 : ParameterType::EVALUATION));
    DataMatrix m(c.rows, c.cols);
    // A fixed start value makes each execution produce the same data. It must not be zero, since
    // the shifts and XORs below would then yield zero forever.
    std::uint64_t s = 88172645463325252ull;
    for (Eigen::Index i = 0; i < c.rows; ++i) {
      m(i, 0) = static_cast<double>(i + 1);
      for (Eigen::Index j = 1; j < c.cols; ++j) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        // Gives values from 0 to about 1003, most of them with long fractions, so the numbers are
        // not short when written as text.
        m(i, j) = static_cast<double>(s % 1000000) / 997.0;
      }
    }
    NodeOutputs out;
    out["output"] = NodeOutput{.data = std::make_shared<const DataSet>("big", std::move(m), ids, reg)};
    co_return out;
  }
};

// Cuts at the first blank line, which ends the headers; later blank lines stay in the body. A
// response without one gives an empty string.
std::string body_of(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// Opens a new connection for each request and asks the server to close it, which is what lets
// read_all find the end of the response. An empty body, such as that of a 204, becomes a JSON null
// instead of going to the parser.
json::value call(std::uint16_t port, const std::string& method, const std::string& target,
                 const std::string& body = "") {
  Socket s(port);
  s.send(method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string body_text = body_of(s.read_all());
  return body_text.empty() ? json::value(nullptr) : json::parse(body_text);
}

std::string id_of(const json::value& v, const char* key) { return std::string(v.at(key).as_string()); }

void run_wrk(const std::string& what, const std::string& args) {
  if (std::getenv("TARNOVA_BENCH_SKIP_WRK")) return;  // profiling the other parts
  // Two threads, 50 connections and five seconds. The --latency option makes wrk print the
  // percentile lines that `field` looks up below.
  std::string cmd = "wrk -t2 -c50 -d5s --latency " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return;
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  // Returns the word after a label: "Requests/sec:  1234.56" gives "1234.56". A label that is
  // absent gives "?", so a run without usable wrk output still prints its row.
  auto field = [&](const std::string& label) {
    auto at = out.find(label);
    if (at == std::string::npos) return std::string("?");
    at += label.size();
    while (at < out.size() && out[at] == ' ') ++at;
    auto end = out.find_first_of(" \n", at);
    return out.substr(at, end - at);
  };
  std::printf("%-34s %10s req/s   p50 %8s   p99 %8s\n", what.c_str(), field("Requests/sec:").c_str(),
              field("50%").c_str(), field("99%").c_str());
}

}  // namespace

int main() {
  // Request logging at info would time the console, not the service.
  setenv("LOG_LEVEL", "WARNING", 1);
  logging::setup_console_logging("WARNING");
  auto& reg = get_node_registry();
  NodeMetadata md;
  md.node_type = "big";
  md.name = "Big";
  md.description = "A large data set";
  md.group = NodeGroup::DATA_SOURCE;
  // Registered before the requests below, which create nodes by the type name "big".
  reg.register_node("big", node_class<BigNode>("BigNode"), config_class<BigConfig>(), md);

  auto app = api::build_app(false);
  // A route that publishes a burst of events, to drive the streams.
  app->router().add("POST", "/bench/burst/{workflow_id}",
                    {{.name = "workflow_id", .in = http::ParamIn::Path, .required = true}}, {},
                    [](http::Request& req) -> awaitable<http::Response> {
                      const std::string id = req.param_text("workflow_id");
                      // The count has to agree with `events` in the stream section, where a stream
                      // is finished once it has received that many.
                      for (int i = 0; i < 100; ++i)
                        get_event_manager().publish_node_status_change(id, "node_" + std::to_string(i), "completed",
                                                                       std::nullopt, 0.5);
                      co_return http::Response::empty(204);
                    });
  http::ServerOptions opt;
  opt.access_log = false;
  RunningServer srv(*app, opt);
  const auto port = srv.port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  // A workflow of 10 nodes in a chain.
  const std::string wf = id_of(call(port, "POST", "/workflows/", R"({"name": "Bench"})"), "workflow_id");
  std::string prev;
  for (int i = 0; i < 10; ++i) {
    // The raw strings break off around the number, so i = 3 sends the name "n3". The rows are few
    // because this workflow is only read, never executed.
    auto n = call(port, "POST", "/workflows/" + wf + "/nodes",
                  R"({"node_type": "big", "config": {"name": "n)" + std::to_string(i) + R"(", "rows": 10}})");
    std::string id = id_of(n, "node_id");
    // The first node has no predecessor, so 10 nodes get 9 connections.
    if (!prev.empty())
      call(port, "POST", "/workflows/" + wf + "/connections",
           R"({"source_node_id": ")" + prev + R"(", "target_node_id": ")" + id + R"("})");
    prev = id;
  }
  run_wrk("GET /workflows/{id} (10 nodes)", base + "/workflows/" + wf);
  {
    // wrk takes the method and body of a POST from a script, so a small one is written here; each
    // run overwrites it.
    const char* lua = "/tmp/tarnova-bench-post.lua";
    if (FILE* f = std::fopen(lua, "w")) {
      std::fputs("wrk.method = \"POST\"\nwrk.body = '{\"name\": \"Load\"}'\n"
                 "wrk.headers[\"Content-Type\"] = \"application/json\"\n",
                 f);
      std::fclose(f);
    }
    run_wrk("POST /workflows/", "-s " + std::string(lua) + " " + base + "/workflows/");
  }

  // Outputs of a 100,000 x 20 data set.
  {
    const std::string w2 = id_of(call(port, "POST", "/workflows/", R"({"name": "Big"})"), "workflow_id");
    const std::string n = id_of(call(port, "POST", "/workflows/" + w2 + "/nodes",
                                     R"({"node_type": "big", "config": {"name": "big"}})"),
                                "node_id");
    // Executed ahead of the timed loop, because the reads below ask for the outputs of this run.
    call(port, "POST", "/workflows/" + w2 + "/nodes/" + n + "/execute");
    double best = 1e9, first_byte = 0;
    std::size_t bytes = 0;
    for (int rep = 0; rep < 5; ++rep) {
      // The clock starts before the socket is opened, so each figure includes the time to connect.
      const auto t0 = Clock::now();
      Socket s(port);
      s.send("GET /workflows/" + w2 + "/nodes/" + n + "/outputs HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
      std::string head = s.read_until("\r\n\r\n");
      const double t_head = seconds_since(t0);
      std::string all = s.read_all();
      const double t = seconds_since(t0);
      // The header time comes from the same repeat as the best total, so the two printed figures
      // belong together.
      if (t < best) best = t, first_byte = t_head;
      bytes = all.size();
    }
    std::printf("outputs of a 100,000 x 20 data set: %.1f MB in %.1f ms (best of 5; headers after %.1f ms): %.0f MB/s\n",
                bytes / 1e6, best * 1e3, first_byte * 1e3, bytes / 1e6 / best);
    // The same read by curl, as a client outside this program sees it.
    const std::string cmd = "curl -s -o /dev/null -w '%{time_starttransfer} %{time_total}' " + base + "/workflows/" +
                            w2 + "/nodes/" + n + "/outputs";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      double ttfb = 0, total = 0;
      // curl reports both times in seconds. If it is not installed there are no two numbers to
      // read, and the line is left out.
      if (std::fscanf(p, "%lf %lf", &ttfb, &total) == 2)
        std::printf("  curl: first byte %.1f ms, total %.1f ms: %.0f MB/s\n", ttfb * 1e3, total * 1e3,
                    bytes / 1e6 / total);
      pclose(p);
    }
  }

  // 500 streams, a burst of 100 events.
  {
    const int streams = 500, events = 100;
    std::vector<std::unique_ptr<Socket>> socks;
    std::vector<std::string> got(streams);
    for (int i = 0; i < streams; ++i) {
      socks.push_back(std::make_unique<Socket>(port));
      socks.back()->send("GET /workflows/" + wf + "/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
      // Waits for the greeting, so that each stream is open before the burst is published; events
      // sent earlier could miss it.
      socks.back()->read_until(": connected\n\n");
    }
    // Started before the burst request, so the result covers publishing as well as delivery.
    // Reading begins only after that request has returned.
    const auto t0 = Clock::now();
    call(port, "POST", "/bench/burst/" + wf);
    std::vector<int> count(streams, 0);
    int done = 0;
    std::vector<pollfd> fds(streams);
    // The limit of 30 s ends the loop when events are missing; the line printed below then shows a
    // total under 50,000. The one-second poll timeout lets the limit be checked even when nothing
    // arrives.
    while (done < streams && seconds_since(t0) < 30) {
      for (int i = 0; i < streams; ++i) fds[i] = {socks[i]->fd(), POLLIN, 0};
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      for (int i = 0; i < streams; ++i) {
        if (!(fds[i].revents & POLLIN) || count[i] >= events) continue;
        char buf[65536];
        auto r = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (r <= 0) continue;
        // Count only in what arrived now (plus a tail that may hold a split marker).
        const std::size_t from = got[i].size() > 6 ? got[i].size() - 6 : 0;
        got[i].append(buf, static_cast<std::size_t>(r));
        int c = count[i];
        for (std::size_t at = got[i].find("event: ", from); at != std::string::npos; at = got[i].find("event: ", at + 1))
          ++c;
        // Keeps the last 6 characters, one fewer than the 7 of "event: ". A marker split between
        // two reads, say "eve" and "nt: ", is completed by the next append, while a whole one
        // cannot remain and be counted twice.
        got[i].erase(0, got[i].size() > 6 ? got[i].size() - 6 : 0);
        // Counts a stream once, at the read that takes it from below 100 to 100 or more.
        if (c >= events && count[i] < events) ++done;
        count[i] = c;
      }
    }
    const double t = seconds_since(t0);
    long total = 0;
    for (int c : count) total += c;
    std::printf("%d streams x %d events: %ld of %d delivered in %.1f ms\n", streams, events, total, streams * events,
                t * 1e3);
  }
  srv.stop();
  return 0;
}
