#pragma once
// A workflow as a file of its own: a versioned JSON document that holds the
// workflow's name, description and tags, every node (type, configuration,
// place on the canvas, notes) and every connection, optionally with the
// outputs of the nodes that ran. The same bytes come out for the same
// workflow: members in declared order, nodes sorted by id, connections by
// their four keys, one node or connection a line, so that a document kept in
// a version-control system diffs node by node.
//
// Reading a document checks all of it before anything is made: every node
// type against the registry, every configuration against its type's record,
// every connection against the nodes and the port types; every problem is
// one finding of one ValidationError, located in the document.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/models/surrogate.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/workflow/graph.h"

namespace tarnova {

inline constexpr std::string_view kDocumentFormat = "tarnova-workflow";
// The newest format this service writes and reads; every older one is read too.
inline constexpr std::int64_t kDocumentFormatVersion = 1;

// A data set carried in a document in its JSON form: written straight from
// its array, read straight from the text into one.
struct EmbeddedDataSet {
  std::shared_ptr<const DataSet> dataset;
};

struct DocumentPosition {
  double x = 0;
  double y = 0;
  bool operator==(const DocumentPosition&) const = default;
  static const records::RecordDef<DocumentPosition>& record_def();
};

// One output of a node that ran: a data set, a surrogate or a plain JSON value.
struct DocumentOutput {
  std::string type;  // "dataset", "surrogate" or "json"
  EmbeddedDataSet dataset;  // no data set when absent
  std::optional<Surrogate> surrogate;
  std::optional<json::value> value;
  std::optional<std::string> metadata_class;
  json::value metadata = nullptr;
  TimePoint created_at{};
  static const records::RecordDef<DocumentOutput>& record_def();
};

// A node's outputs by output key, in the node's order.
struct DocumentOutputs {
  records::OrderedMap<DocumentOutput> items;
};

struct DocumentNode {
  std::string id;
  std::string type;
  std::optional<std::string> version;
  json::object config;
  std::optional<DocumentPosition> position;
  std::optional<std::string> notes;
  DocumentOutputs outputs;  // empty when the document carries none
  static const records::RecordDef<DocumentNode>& record_def();
};

struct DocumentConnection {
  std::string source_node_id;
  std::string source_output_key = "output";
  std::string target_node_id;
  std::string target_input_key = "dataset";
  bool operator==(const DocumentConnection&) const = default;
  auto operator<=>(const DocumentConnection&) const = default;
  static const records::RecordDef<DocumentConnection>& record_def();
};

struct DocumentWorkflow {
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  static const records::RecordDef<DocumentWorkflow>& record_def();
};

// Lists written one element a line.
struct DocumentNodes {
  std::vector<DocumentNode> items;
};
struct DocumentConnections {
  std::vector<DocumentConnection> items;
};

struct WorkflowDocument {
  std::string format = std::string(kDocumentFormat);
  std::int64_t format_version = kDocumentFormatVersion;
  DocumentWorkflow workflow;
  DocumentNodes nodes;
  DocumentConnections connections;

  // Published as WorkflowDocument.
  static const records::RecordDef<WorkflowDocument>& record_def();
  // The text, as it is exported (without data it is small and written whole).
  std::string to_text() const;
  // From text: the data sets' arrays are read straight from it. A
  // ValidationError lists every finding, located under `loc`.
  static WorkflowDocument parse_text(std::string_view text, json::array loc = {});

  const DocumentNode* find_node(std::string_view id) const;
};

// Where the canvas shows a node and the user's notes on it (kept by the front
// end in its UI store, outside the workflow).
struct NodePlacement {
  std::optional<DocumentPosition> position;
  std::optional<std::string> notes;
};
using DocumentLayout = std::map<std::string, NodePlacement>;

// The document of a workflow. With `include_data`, the current outputs of
// every completed (or cached) node whose outputs all have a JSON form.
WorkflowDocument document_of(WorkflowGraph& workflow, const DocumentLayout& layout = {}, bool include_data = false);

// A graph built from a document under fresh workflow and node ids, its nodes
// bound to `services`; nothing is stored. `node_ids` maps the document's
// node ids to the new ones. Every problem of the document is a finding of
// one ValidationError, located under `loc` (["body", "nodes", 2, "config",
// "n_samples"]), its message naming the node.
struct BuiltWorkflow {
  WorkflowPtr graph;
  std::map<std::string, std::string> node_ids;
};
awaitable<BuiltWorkflow> build_workflow(const WorkflowDocument& document, const std::string& workflow_id,
                                        std::shared_ptr<const NodeServices> services, json::array loc = {});

// Installs the outputs a document carries on the nodes of a graph built from
// it (status completed), and caches them under the keys an execution would
// compute from the new ids, so a later execution takes them from the cache.
awaitable<void> restore_document_outputs(WorkflowGraph& graph, const WorkflowDocument& document,
                                         const std::map<std::string, std::string>& node_ids);

}  // namespace tarnova

template <>
struct tarnova::records::Codec<tarnova::EmbeddedDataSet> {
  static bool parse(const json::value& v, EmbeddedDataSet& out, Context& cx);
  static bool parse_text(json::TextCursor& c, EmbeddedDataSet& out, Context& cx);
  static void write(json::Writer& w, const EmbeddedDataSet& d);
  static json::object schema(SchemaContext& sc);
};

template <>
struct tarnova::records::Codec<tarnova::DocumentOutputs> {
  static bool parse(const json::value& v, DocumentOutputs& out, Context& cx);
  static bool parse_text(json::TextCursor& c, DocumentOutputs& out, Context& cx);
  static void write(json::Writer& w, const DocumentOutputs& o);
  static json::object schema(SchemaContext& sc);
};

template <>
struct tarnova::records::Codec<tarnova::DocumentNodes> {
  static bool parse(const json::value& v, DocumentNodes& out, Context& cx);
  static bool parse_text(json::TextCursor& c, DocumentNodes& out, Context& cx);
  static void write(json::Writer& w, const DocumentNodes& n);
  static json::object schema(SchemaContext& sc);
};

template <>
struct tarnova::records::Codec<tarnova::DocumentConnections> {
  static bool parse(const json::value& v, DocumentConnections& out, Context& cx);
  static void write(json::Writer& w, const DocumentConnections& c);
  static json::object schema(SchemaContext& sc);
};
