// The event stream of a workflow (server-sent events) and its subscriber count.
#include <chrono>

#include "zalvek_tarnova/api/answers.h"
#include "zalvek_tarnova/api/endpoint_groups.h"
#include "zalvek_tarnova/api/workflow_dependencies.h"
#include "zalvek_tarnova/events/manager.h"

namespace tarnova::api {

using http::Param;
using http::ParamIn;
using http::Request;
using http::Response;

namespace {

// Serves two routes: an endless event stream for one workflow and a count of its open streams. The
// stream route checks the workflow, subscribes a queue with the event manager, and answers with a
// function that moves messages from that queue to the client. A Subscription shared by that
// function keeps the queue registered until the function is destroyed, so closing the stream also
// lowers the count the second route reads. The constant is the longest wait for a message before a
// keepalive is written instead.
constexpr auto kKeepalive = std::chrono::seconds(30);

// Unsubscribes however the stream ends: client gone, server stopping, error.
struct Subscription {
  // A reference, so the manager must outlive every stream still holding a Subscription.
  EventManager& events;
  std::string workflow_id;
  // Must stay declared after events and workflow_id: members are initialised in declaration order,
  // and the subscribe call reads both. It passes workflow_id because id has already been moved
  // from.
  std::shared_ptr<EventQueue> queue;
  Subscription(EventManager& manager, std::string id)
      : events(manager), workflow_id(std::move(id)), queue(events.subscribe(workflow_id)) {}
  ~Subscription() { events.unsubscribe(workflow_id, queue); }
  // A copy would unsubscribe the same queue a second time when destroyed.
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
};

}  // namespace

const records::RecordDef<SubscriberCountResponse>& SubscriberCountResponse::record_def() {
  using S = SubscriberCountResponse;
  static const auto def =
      records::RecordDef<S>("SubscriberCountResponse", "The number of open event streams of a workflow.")
          .field("workflow_id", &S::workflow_id, {.required = true, .description = "Workflow ID"})
          .field("subscriber_count", &S::subscriber_count,
                 {.required = true, .description = "Number of event streams open now"});
  return def;
}

void register_workflow_event_routes(http::Router& r, const Context& ctx) {
  const std::vector<std::string> tags{"Workflow Events"};
  const Param workflow_id{.name = "workflow_id", .in = ParamIn::Path, .required = true};

  r.add("GET", "/workflows/{workflow_id}/events", {workflow_id},
        {.tags = tags,
         .summary = "Stream Workflow Events",
         .description = "Server-sent events of the workflow: node status changes and the start, completion or "
                        "failure of whole-workflow executions, as they happen. A comment \": keepalive\" follows "
                        "30 seconds of silence.",
         .errors = {{404, "Workflow not found"}},
         .response_content_type = "text/event-stream"},
        [ctx](Request& req) -> awaitable<Response> {
          // Awaited only for its check of the path; the workflow it returns is dropped, so the
          // stream does not hold on to it.
          co_await path_workflow(*ctx, req);
          const std::string id = req.param_text("workflow_id");
          // Subscribed now, before the answer goes out, so that nothing
          // published after the client got its headers is missed.
          auto sub = std::make_shared<Subscription>(ctx->events, id);
          Response resp;
          resp.status = 200;
          resp.headers.set("Content-Type", "text/event-stream; charset=utf-8");
          resp.headers.set("Cache-Control", "no-cache");
          resp.headers.set("Connection", "keep-alive");
          // Tells an nginx proxy not to buffer the answer, which would hold events back.
          resp.headers.set("X-Accel-Buffering", "no");
          resp.stream = [sub](http::StreamSink& sink) -> awaitable<void> {
            // Chunks are named objects: GCC 12 may destroy a temporary of a
            // co_await expression twice.
            std::string chunk = ": connected\n\n";
            if (!co_await sink.write(chunk)) co_return;
            for (;;) {
              // An empty result means 30 seconds passed without a message. The wait starts anew
              // after each write, so 95 silent seconds give keepalives at about 30, 60 and 90.
              auto message = co_await sub->queue->pop(kKeepalive);
              chunk = message ? *message : std::string(": keepalive\n\n");
              // Whatever else is already queued goes out in the same write.
              while (sub->queue->size() > 0) {
                auto more = co_await sub->queue->pop(std::chrono::seconds(0));
                if (more) chunk += *more;
              }
              // A false result from the sink is the only exit from this loop; returning lets the
              // Subscription go along with the stream function.
              if (!co_await sink.write(chunk)) co_return;
            }
          };
          co_return resp;
        });

  r.add("GET", "/workflows/{workflow_id}/events/subscribers", {workflow_id},
        {.tags = tags,
         .summary = "Get Subscriber Count",
         .description = "The number of open event streams of the workflow.",
         .response = &SubscriberCountResponse::record_def(),
         .errors = {{404, "Workflow not found"}}},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          const auto count = ctx->events.get_subscriber_count(g->workflow_id);
          co_return record_answer(200, SubscriberCountResponse{g->workflow_id, static_cast<std::int64_t>(count)});
        });
}

}  // namespace tarnova::api
