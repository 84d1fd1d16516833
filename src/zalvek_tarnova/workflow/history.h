#pragma once
// A workflow's history: every change of its document (configuration, nodes,
// connections, name, description, tags) is a version with a number, a time,
// a one-line summary and the workflow document without data. Two documents
// compare node by node and connection by connection; the summary of a change
// is read from that comparison, so it says what changed whatever made it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/platform/time.h"
#include "zalvek_tarnova/workflow/document.h"

namespace tarnova {

struct WorkflowVersion {
  std::int64_t version = 0;
  TimePoint created_at{};
  std::string summary;
  // The workflow document's text, without data.
  std::string document;
};

using VersionPtr = std::shared_ptr<const WorkflowVersion>;

// Where the engine keeps the versions. The storage layer's implementation
// keeps them in memory and, with persistence on, in a table of its own.
class VersionStore {
 public:
  virtual ~VersionStore() = default;
  // Oldest first.
  virtual awaitable<std::vector<VersionPtr>> versions(const std::string& workflow_id) = 0;
  // Appends the version under the next number (one more than the last; its
  // own number is ignored) and forgets the oldest beyond `keep`; answers the
  // number. The number is taken before anything waits, so two changes
  // recorded at once get two numbers. UnavailableError when it cannot be
  // saved (then it is not kept either).
  virtual awaitable<std::int64_t> add_version(const std::string& workflow_id, WorkflowVersion version,
                                              std::size_t keep) = 0;
  virtual awaitable<void> delete_versions(const std::string& workflow_id) = 0;
};

// How many versions a workflow keeps: TARNOVA_MAX_WORKFLOW_VERSIONS, default
// 500, read on every call; ValueError when it is not a positive decimal integer.
std::size_t max_workflow_versions();

// ---- Differences ------------------------------------------------------------------

struct FieldChange {
  std::string field;
  json::value old_value = nullptr;
  json::value new_value = nullptr;
  static const records::RecordDef<FieldChange>& record_def();
};

struct NodeChange {
  std::string node_id;
  std::string name;
  std::string change;  // "added", "removed", "changed"
  std::string node_type;
  // For a changed node: its changed members ("type", configuration members by name).
  std::vector<FieldChange> fields;
  static const records::RecordDef<NodeChange>& record_def();
};

struct ConnectionChange {
  std::string change;  // "added", "removed"
  DocumentConnection connection;
  static const records::RecordDef<ConnectionChange>& record_def();
};

struct WorkflowDiff {
  std::vector<FieldChange> workflow;  // name, description, tags
  std::vector<NodeChange> nodes;
  std::vector<ConnectionChange> connections;
  bool empty() const { return workflow.empty() && nodes.empty() && connections.empty(); }
  static const records::RecordDef<WorkflowDiff>& record_def();
};

// What changed from `from` to `to`; nodes in id order (added, removed and
// changed mixed), connections removed first, then added.
WorkflowDiff diff_documents(const WorkflowDocument& from, const WorkflowDocument& to);

// One line: "changed DOE Sampler: n_samples 100 → 500; connected A → B".
std::string summary_of(const WorkflowDiff& diff, const WorkflowDocument& from, const WorkflowDocument& to);

}  // namespace tarnova
