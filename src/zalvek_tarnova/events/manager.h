#pragma once
// The event hub: a publish/subscribe switch keyed by workflow identifier.
// Subscribers are the open event streams; each has a bounded queue, and a
// full queue drops new events for that subscriber only.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/async/flow.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/records.h"

namespace tarnova {

enum class EventType {
  NODE_STATUS_CHANGED,
  WORKFLOW_STARTED,
  WORKFLOW_COMPLETED,
  WORKFLOW_FAILED,
  // The workflow's changes could not be stored; the next successful save
  // after such a failure says so with WORKFLOW_SAVED.
  WORKFLOW_SAVE_FAILED,
  WORKFLOW_SAVED,
};

}  // namespace tarnova

template <>
struct tarnova::records::EnumTraits<tarnova::EventType> {
  static constexpr std::string_view name = "EventType";
  static constexpr std::array values = {
      std::pair{tarnova::EventType::NODE_STATUS_CHANGED, std::string_view("node_status_changed")},
      std::pair{tarnova::EventType::WORKFLOW_STARTED, std::string_view("workflow_started")},
      std::pair{tarnova::EventType::WORKFLOW_COMPLETED, std::string_view("workflow_completed")},
      std::pair{tarnova::EventType::WORKFLOW_FAILED, std::string_view("workflow_failed")},
      std::pair{tarnova::EventType::WORKFLOW_SAVE_FAILED, std::string_view("workflow_save_failed")},
      std::pair{tarnova::EventType::WORKFLOW_SAVED, std::string_view("workflow_saved")},
  };
};

namespace tarnova {

struct WorkflowEvent {
  EventType event_type;
  std::string workflow_id;
  std::string timestamp;  // local ISO 8601 text
  json::object data;

  // "event: {type}\ndata: {json}\n\n", the JSON in the service's own form.
  std::string to_sse_message() const;
};

using EventQueue = async::MessageQueue;

class EventManager {
 public:
  static constexpr std::size_t kQueueCapacity = 100;

  std::shared_ptr<EventQueue> subscribe(const std::string& workflow_id);
  void unsubscribe(const std::string& workflow_id, const std::shared_ptr<EventQueue>& queue);
  void publish(const WorkflowEvent& event);
  void publish_node_status_change(const std::string& workflow_id, const std::string& node_id,
                                  const std::string& status, std::optional<std::string> error_message = std::nullopt,
                                  std::optional<double> execution_time = std::nullopt);
  void publish_workflow_started(const std::string& workflow_id);
  void publish_workflow_completed(const std::string& workflow_id, double total_execution_time);
  void publish_workflow_failed(const std::string& workflow_id, const std::string& error_message);
  void publish_workflow_save_failed(const std::string& workflow_id, const std::string& error_message);
  void publish_workflow_saved(const std::string& workflow_id);
  std::size_t get_subscriber_count(const std::string& workflow_id) const;

 private:
  // Subscriber queues per workflow; an entry exists only while it has queues.
  std::map<std::string, std::vector<std::shared_ptr<EventQueue>>, std::less<>> subscribers_;
};

EventManager& get_event_manager();

}  // namespace tarnova
