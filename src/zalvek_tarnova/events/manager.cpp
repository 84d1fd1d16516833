/*
 * Delivers workflow events to the open streams of the same workflow, in the server-sent events
 * format. The typed publish helpers build a payload and a timestamp and pass them to `publish`,
 * which renders the text once and pushes it to each queue that `subscribe` handed out. A stream
 * must give the same queue back to `unsubscribe` when it ends, because the map shares ownership
 * and would otherwise keep it. Events are not stored, so a subscriber sees only what is published
 * after it joined.
 */
#include "zalvek_tarnova/events/manager.h"

#include <algorithm>

#include "zalvek_tarnova/platform/time.h"

namespace tarnova {

// The subscriber map is touched only by operations that never wait, so on the
// one event loop each of them is atomic without a lock object.

std::string WorkflowEvent::to_sse_message() const {
  // The type is written twice, as the stream's event name and inside the JSON, so a client that
  // reads only the data still learns it.
  std::string out = "event: ";
  out += records::to_text(event_type);
  out += "\ndata: ";
  json::Writer w(out, json::Style::Service);
  w.begin_object();
  w.key("event_type");
  w.string(records::to_text(event_type));
  w.key("workflow_id");
  w.string(workflow_id);
  w.key("timestamp");
  w.string(timestamp);
  w.key("data");
  w.value(json::value(data));
  w.end_object();
  // The empty line ends the event; without it a client would take the next event's lines as part
  // of this one.
  out += "\n\n";
  return out;
}

std::shared_ptr<EventQueue> EventManager::subscribe(const std::string& workflow_id) {
  auto q = std::make_shared<EventQueue>(kQueueCapacity);
  subscribers_[workflow_id].push_back(q);
  return q;
}

// Queues are matched by pointer, not by content. An unknown workflow or an already removed queue
// changes nothing, so a repeated call is harmless.
void EventManager::unsubscribe(const std::string& workflow_id, const std::shared_ptr<EventQueue>& queue) {
  auto it = subscribers_.find(workflow_id);
  if (it == subscribers_.end()) return;
  auto& qs = it->second;
  qs.erase(std::remove(qs.begin(), qs.end(), queue), qs.end());
  // Dropping the empty entry lets `publish` return before it renders any text. `qs` and `it` are
  // dangling after this.
  if (qs.empty()) subscribers_.erase(it);
}

void EventManager::publish(const WorkflowEvent& event) {
  auto it = subscribers_.find(event.workflow_id);
  if (it == subscribers_.end()) return;
  // The copy holds its own references, so the loop stays valid and the queues alive even if the
  // subscriber list changes during the pushes.
  auto snapshot = it->second;
  // One wire text shared by every subscriber.
  auto message = std::make_shared<const std::string>(event.to_sse_message());
  for (auto& q : snapshot) q->push(message);
}

void EventManager::publish_node_status_change(const std::string& workflow_id, const std::string& node_id,
                                              const std::string& status, std::optional<std::string> error_message,
                                              std::optional<double> execution_time) {
  json::object data;
  data["node_id"] = node_id;
  data["status"] = status;
  // Both optional keys are written even without a value, as null, so clients find the same set of
  // keys in each status event.
  data["error_message"] = error_message ? json::value(*error_message) : json::value(nullptr);
  data["execution_time"] = execution_time ? json::value(*execution_time) : json::value(nullptr);
  publish({EventType::NODE_STATUS_CHANGED, workflow_id, format_local_iso(now()), std::move(data)});
}

void EventManager::publish_workflow_started(const std::string& workflow_id) {
  publish({EventType::WORKFLOW_STARTED, workflow_id, format_local_iso(now()), {}});
}

void EventManager::publish_workflow_completed(const std::string& workflow_id, double total_execution_time) {
  json::object data;
  data["total_execution_time"] = total_execution_time;
  publish({EventType::WORKFLOW_COMPLETED, workflow_id, format_local_iso(now()), std::move(data)});
}

void EventManager::publish_workflow_failed(const std::string& workflow_id, const std::string& error_message) {
  json::object data;
  data["error_message"] = error_message;
  publish({EventType::WORKFLOW_FAILED, workflow_id, format_local_iso(now()), std::move(data)});
}

void EventManager::publish_workflow_save_failed(const std::string& workflow_id, const std::string& error_message) {
  json::object data;
  data["error_message"] = error_message;
  publish({EventType::WORKFLOW_SAVE_FAILED, workflow_id, format_local_iso(now()), std::move(data)});
}

void EventManager::publish_workflow_saved(const std::string& workflow_id) {
  publish({EventType::WORKFLOW_SAVED, workflow_id, format_local_iso(now()), json::object()});
}

// Looks up with `find`, so asking about an unknown workflow gives 0 and adds no empty entry.
std::size_t EventManager::get_subscriber_count(const std::string& workflow_id) const {
  auto it = subscribers_.find(workflow_id);
  return it == subscribers_.end() ? 0 : it->second.size();
}

// The manager is built on the first call and shared by the whole process; the language guards only
// its construction, not later calls on it.
EventManager& get_event_manager() {
  static EventManager manager;
  return manager;
}

}  // namespace tarnova
