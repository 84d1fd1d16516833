// The event stream over real loopback sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api_nodes.h"
#include "support/loopback.h"
#include "zalvek_tarnova/api/main.h"
#include "zalvek_tarnova/api/workflow_dependencies.h"
#include "zalvek_tarnova/storage/workflows.h"

using namespace tarnova;
using ::test_support::RunningServer;
using ::test_support::Socket;
using namespace std::chrono_literals;

namespace {

// One request on its own connection; the JSON body of the answer.
json::value call(std::uint16_t port, const std::string& method, const std::string& target,
                 const std::string& body = "") {
  // Each call opens a fresh connection and asks for it to be closed, because read_all takes
  // everything until the server hangs up; on a kept-alive connection it would go on waiting.
  Socket s(port);
  s.send(method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string all = s.read_all();
  // The body starts four characters after the blank line's position. The status line is not looked
  // at, so a refused request shows up later, when the caller asks for a key its answer lacks.
  auto at = all.find("\r\n\r\n");
  return json::parse(all.substr(at + 4));
}

std::int64_t subscribers(std::uint16_t port, const std::string& wf) {
  return call(port, "GET", "/workflows/" + wf + "/events/subscribers").at("subscriber_count").as_int64();
}

}  // namespace

TEST(EventStream, StreamsOverTheWire) {
  // The node registry is shared by the whole process, so it is emptied before and after to keep
  // node types from leaking between tests.
  get_node_registry().clear();
  api_nodes::register_all(get_node_registry());
  auto app = api::build_app(false);
  RunningServer srv(*app, {});
  const auto port = srv.port();

  const std::string wf = std::string(call(port, "POST", "/workflows/", R"({"name": "Live"})").at("workflow_id").as_string());
  const std::string a = std::string(
      call(port, "POST", "/workflows/" + wf + "/nodes", R"({"node_type": "source", "config": {"name": "A"}})")
          .at("node_id")
          .as_string());
  const std::string b = std::string(
      call(port, "POST", "/workflows/" + wf + "/nodes",
           R"({"node_type": "wait", "config": {"name": "B", "delay_ms": 30}})")
          .at("node_id")
          .as_string());
  // Connecting A to B fixes the order of events: B cannot start until A has completed, so the
  // sequence below can be compared exactly.
  call(port, "POST", "/workflows/" + wf + "/connections",
       R"({"source_node_id": ")" + a + R"(", "target_node_id": ")" + b + R"("})");

  // An unknown workflow is refused before any subscription.
  {
    Socket s(port);
    s.send("GET /workflows/nope/events HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_NE(s.read_all().find("404 Not Found"), std::string::npos);
  }

  // These requests do not ask for the connection to be closed, since both streams must stay open
  // through the run.
  Socket one(port), two(port);
  for (Socket* s : {&one, &two}) {
    s->send("GET /workflows/" + wf + "/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string head = s->read_until(": connected\n\n");
    EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
    EXPECT_NE(head.find("text/event-stream"), std::string::npos);
    EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);
    EXPECT_NE(head.find("X-Accel-Buffering: no"), std::string::npos);
    // The header the stream promises is what reaches the client.
    EXPECT_NE(head.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("close"), std::string::npos) << head;
  }
  // Both streams must be counted before the run starts, so that neither can miss the first event.
  EXPECT_EQ(subscribers(port, wf), 2);

  call(port, "POST", "/tasks/workflows/" + wf + "/execute-background", "");
  for (Socket* s : {&one, &two}) {
    // The event's name comes before its data line, so a second read up to the blank line is needed
    // to take in the last event whole.
    std::string events = s->read_until("event: workflow_completed\n");
    events += s->read_until("\n\n");
    std::vector<std::string> seen;
    // The search cannot stop at the "data" key inside the JSON, where a quote stands before the
    // colon. Skipping six characters drops "data: " and keeps the brace: with at = 10 and end =
    // 50, the 34 characters from 16 are parsed.
    for (std::size_t at = events.find("data: {"); at != std::string::npos; at = events.find("data: {", at + 1)) {
      auto end = events.find('\n', at);
      auto ev = json::parse(events.substr(at + 6, end - at - 6));
      std::string label(ev.at("event_type").as_string());
      if (ev.at("data").as_object().contains("status"))
        label += ":" + std::string(ev.at("data").at("status").as_string());
      seen.push_back(label);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"workflow_started", "node_status_changed:running",
                                              "node_status_changed:completed", "node_status_changed:running",
                                              "node_status_changed:completed", "workflow_completed"}));
    // The wire form: blanks after separators, data of a node event in order.
    EXPECT_NE(events.find(R"("data": {"node_id": ")" + a + R"(", "status": "running", "error_message": null, )"
                          R"("execution_time": null}})"),
              std::string::npos)
        << events;
    EXPECT_NE(events.find(R"("data": {}})"), std::string::npos);
  }

  one.close();
  two.close();
  bool dropped = false;
  // The server may notice a closed socket only after a while, so the count is polled, with up to
  // 200 pauses of 10 ms, about two seconds.
  for (int i = 0; i < 200 && !dropped; ++i) {
    dropped = subscribers(port, wf) == 0;
    if (!dropped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(dropped);
  // The server stops first, so that no request can meet an emptied registry.
  srv.stop();
  get_node_registry().clear();
}
