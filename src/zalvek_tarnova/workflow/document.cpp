/*
 * Turns a workflow graph into a document that can be stored as text, and such a document back into
 * a graph. On export, document_of copies metadata, nodes, connections and, on request, outputs
 * into plain records and sorts them. On import, build_workflow makes a graph under new node ids,
 * gathers its findings into one ValidationError, and returns the map from document ids to new ids.
 * restore_document_outputs needs that map, so it can run only after a successful build. The record
 * definitions name and check the JSON members, while the codecs at the end read and write the
 * members that need a form of their own.
 */
#include "zalvek_tarnova/workflow/document.h"

#include <algorithm>
#include <set>

#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/platform/ids.h"
#include "zalvek_tarnova/platform/logging.h"
#include "zalvek_tarnova/workflow/schema_analyzer.h"

namespace tarnova {

namespace {

logging::Logger& document_log() { return get_logger("zalvek_tarnova.workflow.document"); }

void check_format(const std::string& format) {
  if (format != kDocumentFormat)
    throw ValueError("Not a workflow document: format must be '" + std::string(kDocumentFormat) + "', got '" +
                     format + "'");
}

// Accepts 1 up to and including kDocumentFormatVersion. A newer version gets its own message,
// since updating the service helps there, while 0 or a negative number is simply wrong. The rule
// sits on the format_version field of the document's record.
void check_format_version(const std::int64_t& version) {
  if (version > kDocumentFormatVersion)
    throw ValueError("Document format version " + std::to_string(version) +
                     " is newer than this service reads (at most " + std::to_string(kDocumentFormatVersion) +
                     "): update the service to import it");
  if (version < 1) throw ValueError("Document format version must be at least 1, got " + std::to_string(version));
}

// The same three words are written by document_output and compared again in build_workflow, so a
// new kind of output has to be added in all three places and in node_output. This rule looks at
// the word alone; whether the matching member is filled is checked in build_workflow.
void check_output_type(const std::string& type) {
  if (type != "dataset" && type != "surrogate" && type != "json")
    throw ValueError("Output type must be 'dataset', 'surrogate' or 'json', got '" + type + "'");
}

// The qualified name under which a metadata record is rebuilt.
std::string metadata_class_of(const NodeMetadataBase& metadata) {
  // Falls back on the record type's own name when metadata_type_name gives none, so metadata_class
  // is filled whenever there is metadata. On import node_output looks the type up by this string.
  if (auto name = metadata_type_name(metadata)) return *name;
  return metadata.record_type().name();
}

// The output of a node in its document form, or nullopt when it has none.
std::optional<DocumentOutput> document_output(const NodeOutput& output) {
  // The value is tried as a data set, then as a surrogate, and last as plain JSON; the first that
  // succeeds decides `type` and the one member that is filled.
  DocumentOutput o;
  if (auto ds = output.data.as_dataset()) {
    o.type = "dataset";
    o.dataset.dataset = std::move(ds);
  } else if (auto s = output.data.as_surrogate()) {
    o.type = "surrogate";
    o.surrogate = *s;
  } else if (auto plain = output.data.to_plain_json()) {
    o.type = "json";
    o.value = std::move(*plain);
  } else {
    // The value has none of the three forms. document_of takes this as a reason to leave out all
    // outputs of the node.
    return std::nullopt;
  }
  if (output.metadata) {
    o.metadata_class = metadata_class_of(*output.metadata);
    o.metadata = output.metadata->to_json();
  }
  o.created_at = output.created_at;
  return o;
}

// The reverse of document_output. It goes by which member is filled, not by `type`: the data set
// first, then the surrogate, then the value. With none of them filled the output holds JSON null.
// The data set is handed over by its shared pointer, whereas the surrogate is copied into a new
// object.
NodeOutput node_output(const DocumentOutput& o) {
  NodeOutput out;
  if (o.dataset.dataset)
    out.data = NodeValue(o.dataset.dataset);
  else if (o.surrogate)
    out.data = NodeValue(std::make_shared<const Surrogate>(*o.surrogate));
  else
    out.data = NodeValue::from_json(o.value.value_or(json::value(nullptr)));
  // Metadata is restored only when both its class name and its record are present.
  if (o.metadata_class && !o.metadata.is_null()) {
    try {
      auto factory = find_metadata_type(*o.metadata_class);
      if (!factory) throw ValueError("Unknown metadata type '" + *o.metadata_class + "'");
      out.metadata = factory(o.metadata);
    } catch (const std::exception& e) {
      // An unknown class or a record its factory refuses costs only the metadata: the output
      // itself is kept and the import goes on.
      document_log().warning(std::string("Failed to reconstruct output metadata: ") + e.what());
    }
  }
  out.created_at = o.created_at;
  return out;
}

// The inputs a node's execution would be given, from its sources' current
// outputs; nullopt when a source has none.
std::optional<NodeInputs> current_inputs(const WorkflowGraph& graph, const WorkflowNode& node) {
  // The schema tells list inputs from single ones. That matters for the result: one source on a
  // list input gives a list of one value, the same source on a single input gives the bare value.
  // A key the schema doesn't declare is treated as a single input.
  const PortSchema schema = node.get_input_schema();
  const auto& analyzer = get_schema_analyzer();
  NodeInputs input_data;
  for (const auto& [key, list] : node.inputs) {
    const PortType* declared = schema.find(key);
    const bool is_list = declared && analyzer.is_list_type(*declared);
    NodeList values;
    for (const auto& in : list) {
      NodePtr source = graph.get_node(in.source_node_id);
      // A source that isn't in the graph and a source without this output are handled alike: the
      // inputs are incomplete, so there is no result at all rather than a partial one.
      const NodeOutput* out = source ? source->outputs.find(in.output_key) : nullptr;
      if (!out) return std::nullopt;
      values.push_back(out->data);
    }
    if (is_list)
      input_data[key] = NodeValue(std::move(values));
    else if (values.size() == 1)
      input_data[key] = std::move(values.front());
    else
      return std::nullopt;
  }
  return input_data;
}

// Extends a copy, so one `where` can serve several findings. With loc ["body"], adding "nodes" and
// 2 gives ["body", "nodes", 2], and adding "id" to that gives ["body", "nodes", 2, "id"].
json::array located(const json::array& loc, std::initializer_list<json::value> more) {
  json::array out = loc;
  for (const auto& v : more) out.push_back(v);
  return out;
}

}  // namespace

// ---- Records -------------------------------------------------------------------

const records::RecordDef<DocumentPosition>& DocumentPosition::record_def() {
  using P = DocumentPosition;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid; C++ makes the initialisation of a local static happen once even with several threads.
  // The other record definitions here work the same way.
  static const auto def = records::RecordDef<P>("DocumentPosition", "Where the canvas shows a node.")
                              .field("x", &P::x, {.required = true, .description = "Horizontal place"})
                              .field("y", &P::y, {.required = true, .description = "Vertical place"});
  return def;
}

const records::RecordDef<DocumentOutput>& DocumentOutput::record_def() {
  using O = DocumentOutput;
  // The omit_when conditions keep empty members out of the file, so a surrogate output isn't
  // written with a null data set and a null value beside it. Only type and created_at are
  // required, because which of the value members must be there depends on `type`, a rule across
  // fields that build_workflow checks.
  static const auto def =
      records::RecordDef<O>("DocumentOutput",
                            "One output of a node that ran: a data set, a surrogate or a plain JSON value, with its "
                            "metadata.")
          .field("type", &O::type,
                 {.required = true,
                  .description = "'dataset', 'surrogate' or 'json': which of the next three members holds the value",
                  .rules = {check_output_type}})
          .field("dataset", &O::dataset,
                 {.description = "The data set in its JSON form",
                  .omit_when = [](const EmbeddedDataSet& d) { return !d.dataset; }})
          .field("surrogate", &O::surrogate,
                 {.description = "The surrogate in its JSON form", .omit_when = records::is_absent<std::optional<Surrogate>>})
          .field("value", &O::value,
                 {.description = "The plain JSON value", .omit_when = records::is_absent<std::optional<json::value>>})
          .field("metadata_class", &O::metadata_class,
                 {.description = "Qualified name of the output's metadata record",
                  .omit_when = records::is_absent<std::optional<std::string>>})
          .field("metadata", &O::metadata,
                 {.description = "The output's metadata record", .omit_when = [](const json::value& m) { return m.is_null(); }})
          .field("created_at", &O::created_at, {.required = true, .description = "When the output was made"});
  return def;
}

const records::RecordDef<DocumentNode>& DocumentNode::record_def() {
  using N = DocumentNode;
  // Members without content are left out rather than written as null or empty: a document exported
  // without data has no "outputs" member on its nodes.
  static const auto def =
      records::RecordDef<N>("DocumentNode", "A node of a workflow document.")
          .field("id", &N::id,
                 {.required = true, .description = "The node's id in the document; import gives the node a new one"})
          .field("type", &N::type, {.required = true, .description = "Registered node type"})
          .field("version", &N::version, {.description = "Version of the node type that wrote the configuration"})
          .field("config", &N::config, {.required = true, .description = "The node's configuration"})
          .field("position", &N::position,
                 {.description = "Where the canvas shows the node",
                  .omit_when = records::is_absent<std::optional<DocumentPosition>>})
          .field("notes", &N::notes,
                 {.description = "The user's notes on the node", .omit_when = records::is_absent<std::optional<std::string>>})
          .field("outputs", &N::outputs,
                 {.description = "The node's outputs by output key (exported with data only)",
                  .omit_when = [](const DocumentOutputs& o) { return o.items.empty(); }});
  return def;
}

const records::RecordDef<DocumentConnection>& DocumentConnection::record_def() {
  using C = DocumentConnection;
  // Both ends refer to ids inside the document, not to ids of a live graph. That such a node
  // exists can't be judged from one connection, so build_workflow checks it against the whole
  // document.
  static const auto def =
      records::RecordDef<C>("DocumentConnection", "A connection of a workflow document, by document node ids.")
          .field("source_node_id", &C::source_node_id, {.required = true, .description = "Source node id"})
          .field("source_output_key", &C::source_output_key, {.description = "Source output key"})
          .field("target_node_id", &C::target_node_id, {.required = true, .description = "Target node id"})
          .field("target_input_key", &C::target_input_key, {.description = "Target input key"});
  return def;
}

const records::RecordDef<DocumentWorkflow>& DocumentWorkflow::record_def() {
  using W = DocumentWorkflow;
  // The limits on the name are checked as the document is read, before build_workflow passes the
  // name on to the graph's metadata.
  static const auto def =
      records::RecordDef<W>("DocumentWorkflow", "The workflow's own members.")
          .field("name", &W::name,
                 {.required = true, .description = "Workflow name",
                  .rules = {records::no_slash, records::max_chars(records::kStoredNameChars)}})
          .field("description", &W::description, {.description = "Workflow description"})
          .field("tags", &W::tags, {.description = "Workflow tags"});
  return def;
}

const records::RecordDef<WorkflowDocument>& WorkflowDocument::record_def() {
  using D = WorkflowDocument;
  static const auto def =
      records::RecordDef<D>("WorkflowDocument",
                            "A workflow as a file: name, description, tags, nodes and connections, optionally with "
                            "the nodes' outputs. The same workflow always gives the same bytes.")
          .field("format", &D::format,
                 {.required = true, .description = "Always 'tarnova-workflow'", .rules = {check_format}})
          .field("format_version", &D::format_version,
                 {.required = true,
                  .description = "Version of the document format; older versions are read, newer ones refused",
                  .rules = {check_format_version}})
          .field("workflow", &D::workflow, {.required = true, .description = "Name, description and tags"})
          .field("nodes", &D::nodes, {.required = true, .description = "The nodes, sorted by id"})
          .field("connections", &D::connections,
                 {.description = "The connections, sorted by source, source key, target and target key"});
  return def;
}

std::string WorkflowDocument::to_text() const { return record_def().to_text(*this); }

// `loc` is the path at which the document sits in a larger input; it is passed on so that findings
// can be placed relative to that input.
WorkflowDocument WorkflowDocument::parse_text(std::string_view text, json::array loc) {
  return record_def().parse_text(text, std::move(loc));
}

// A linear search that returns the first node with this id, or null. The pointer leads into
// nodes.items and is valid only while that list is left unchanged.
const DocumentNode* WorkflowDocument::find_node(std::string_view id) const {
  for (const auto& n : nodes.items)
    if (n.id == id) return &n;
  return nullptr;
}

// ---- Making a document -----------------------------------------------------------

WorkflowDocument document_of(WorkflowGraph& workflow, const DocumentLayout& layout, bool include_data) {
  WorkflowDocument d;
  d.workflow.name = workflow.metadata.name;
  d.workflow.description = workflow.metadata.description;
  d.workflow.tags = workflow.metadata.tags;
  const auto& registry = get_node_registry();
  d.nodes.items.reserve(workflow.nodes.size());
  for (const auto& [id, node] : workflow.nodes) {
    DocumentNode n;
    n.id = id;
    n.type = registry.type_of(*node);
    // The version is looked up only for a type the registry contains; a node of another type is
    // still exported, with the default version.
    if (registry.contains(n.type)) n.version = registry.get_node_info(n.type).metadata.version;
    json::value config = node->config->to_json();
    if (config.is_object()) n.config = std::move(config.get_object());
    // Position and notes come from the layout, not from the graph. A node without an entry there
    // is exported without them.
    if (auto it = layout.find(id); it != layout.end()) {
      n.position = it->second.position;
      n.notes = it->second.notes;
    }
    // Outputs are taken only from a node whose status says they are the result of a finished run.
    // Import marks such a node COMPLETED, so outputs left on a node in another state, for instance
    // a failed one, must not get into the document.
    const bool ran = node->status == NodeStatus::COMPLETED || node->status == NodeStatus::CACHED;
    if (include_data && ran && !node->outputs.empty()) {
      DocumentOutputs outs;
      bool whole = true;
      for (const auto& [key, output] : node->outputs) {
        auto o = document_output(output);
        if (!o) {
          // Outputs go whole or not at all: an import must not show part of them.
          document_log().warning("Node '" + id + "': output '" + key + "' holds a " + output.data.type_name() +
                                 ", which has no JSON form; the node's outputs are left out of the document");
          whole = false;
          break;
        }
        // Collected in `outs` first and moved to the node only when the loop reached the end. If
        // the second of two outputs has no JSON form, the first, already converted, is dropped
        // with it.
        outs.items[key] = std::move(*o);
      }
      if (whole) n.outputs = std::move(outs);
    }
    d.nodes.items.push_back(std::move(n));
  }
  // The sort by id, like the one of the connections below, makes the order independent of how the
  // graph stores or received its parts; equal workflows would otherwise give different text.
  std::sort(d.nodes.items.begin(), d.nodes.items.end(),
            [](const DocumentNode& a, const DocumentNode& b) { return a.id < b.id; });
  d.connections.items.reserve(workflow.connections.size());
  for (const auto& c : workflow.connections)
    d.connections.items.push_back({c.source_node_id, c.source_output_key, c.target_node_id, c.target_input_key});
  std::sort(d.connections.items.begin(), d.connections.items.end());
  return d;
}

// ---- Reading a document into a graph ----------------------------------------------

awaitable<BuiltWorkflow> build_workflow(const WorkflowDocument& document, const std::string& workflow_id,
                                        std::shared_ptr<const NodeServices> services, json::array loc) {
  // Findings are collected here and thrown together at the end, so one import attempt reports the
  // faults of many nodes and connections. `document` is held by reference across the co_awaits
  // below, so the caller has to keep it alive until the result is there.
  std::vector<records::Issue> issues;
  auto problem = [&issues](json::array where, std::string type, std::string msg, json::value input = nullptr) {
    issues.push_back({std::move(type), std::move(where), std::move(msg), records::bounded_copy(input)});
  };

  WorkflowMetadata metadata;
  metadata.name = document.workflow.name;
  metadata.description = document.workflow.description;
  metadata.tags = document.workflow.tags;
  auto graph = std::make_shared<WorkflowGraph>(workflow_id, std::move(metadata));
  BuiltWorkflow built{graph, {}};

  const auto& registry = get_node_registry();
  std::set<std::string> seen;
  std::set<std::string> refused;  // document ids of nodes that could not be made
  for (std::size_t i = 0; i < document.nodes.items.size(); ++i) {
    const DocumentNode& dn = document.nodes.items[i];
    // The path uses the index in the document, not the id, because an id may be repeated. The
    // label for people uses the configured name if it is a string, else the id: "Node 2
    // ('Clean')".
    const json::array where = located(loc, {"nodes", static_cast<std::int64_t>(i)});
    const json::value* name_member = dn.config.if_contains("name");
    const std::string shown = name_member && name_member->is_string() ? std::string(name_member->get_string()) : dn.id;
    const std::string label = "Node " + std::to_string(i) + " ('" + shown + "')";
    // The first node with an id keeps it. A second one is reported at its own index and skipped,
    // so it can't replace the first one's entry in node_ids.
    if (!seen.insert(dn.id).second) {
      problem(located(where, {"id"}), "value_error", label + ": node id '" + dn.id + "' is used twice",
              json::value(json::string(dn.id)));
      continue;
    }
    if (!registry.contains(dn.type)) {
      problem(located(where, {"type"}), "value_error", label + ": Unknown node type: " + dn.type,
              json::value(json::string(dn.type)));
      refused.insert(dn.id);
      continue;
    }
    {
      // Each output must carry what its type promises. A "json" output must come without data set
      // and surrogate, as node_output would take either of them before the value. A missing value
      // is accepted there and becomes null. A mismatch doesn't skip the node, so its configuration
      // is still checked and reported in the same pass.
      for (const auto& [key, o] : dn.outputs.items) {
        const bool has_dataset = o.dataset.dataset != nullptr;
        const bool fits = (o.type == "dataset" && has_dataset) || (o.type == "surrogate" && o.surrogate) ||
                          (o.type == "json" && !has_dataset && !o.surrogate);
        if (!fits)
          problem(located(where, {"outputs", json::string(key)}), "value_error",
                  label + ": output '" + key + "' of type '" + o.type + "' does not carry a " + o.type);
      }
    }
    // The node gets a new id, and the document's id lives on only as a key of built.node_ids.
    const std::string node_id = short_id("node_");
    json::object config = dn.config;
    // A node without a name is called after its type, followed by its new id. The config is a
    // copy, so the document stays as it was.
    if (!config.contains("name")) config["name"] = registry.get_node_info(dn.type).metadata.name + " " + node_id;
    // Uniqueness is judged against the nodes already in the graph, which is why each node is added
    // before the next one is named. A name that isn't a string is left as it is for create_node to
    // judge.
    if (config["name"].is_string())
      config["name"] = graph->make_node_name_unique(std::string(config["name"].as_string()));
    try {
      NodePtr node = registry.create_node(dn.type, node_id, json::value(std::move(config)));
      if (services) node->bind_services(services);
      // Checked before add_node: when this throws, the node is neither in the graph nor in
      // node_ids, and the connection loop passes over its connections.
      node->check_configuration();
      graph->add_node(node);
      built.node_ids[dn.id] = node_id;
    } catch (const records::ValidationError& e) {
      // Each finding about the configuration stays separate and gets its full path: ["depth"] in
      // node 2 becomes [..., "nodes", 2, "config", "depth"]. The handler below has only a message
      // to go on and points at "config" as a whole.
      for (const auto& issue : e.issues()) {
        json::array at = located(where, {"config"});
        for (const auto& part : issue.loc) at.push_back(part);
        issues.push_back({issue.type, std::move(at), label + ": " + issue.msg, issue.input});
      }
      refused.insert(dn.id);
    } catch (const std::exception& e) {
      problem(located(where, {"config"}), "value_error", label + ": " + e.what());
      refused.insert(dn.id);
    }
  }

  for (std::size_t j = 0; j < document.connections.items.size(); ++j) {
    const DocumentConnection& dc = document.connections.items[j];
    const json::array where = located(loc, {"connections", static_cast<std::int64_t>(j)});
    auto source = built.node_ids.find(dc.source_node_id);
    auto target = built.node_ids.find(dc.target_node_id);
    bool known = true;
    // The addresses of the two ids tell which end is meant, so the right member is named even when
    // both hold the same unknown id; both ends are then reported.
    for (const auto* end : {&dc.source_node_id, &dc.target_node_id}) {
      if (!document.find_node(*end)) {
        const char* member = end == &dc.source_node_id ? "source_node_id" : "target_node_id";
        problem(located(where, {member}), "value_error",
                "Connection " + std::to_string(j) + ": no node of the document has the id '" + *end + "'",
                json::value(json::string(*end)));
        known = false;
      }
    }
    // A connection of a node that was refused is not checked: the node's own finding says it.
    if (!known || source == built.node_ids.end() || target == built.node_ids.end()) continue;
    // NodeConnection takes the two node ids first and then the two keys, while DocumentConnection
    // has source, source key, target, target key. All four are strings, so a mix-up would still
    // compile.
    NodeConnection c{source->second, target->second, dc.source_output_key, dc.target_input_key};
    try {
      co_await graph->add_connection(c, true, false);
    } catch (const std::exception& e) {
      // A refused connection becomes a finding for its whole entry, and the loop goes on with the
      // next one.
      problem(where, "value_error",
              "Connection " + std::to_string(j) + " (" + dc.source_node_id + "." + dc.source_output_key + " -> " +
                  dc.target_node_id + "." + dc.target_input_key + "): " + e.what());
    }
  }
  // With even one finding no graph is returned; what was built so far goes away with the local
  // pointers.
  if (!issues.empty()) throw records::ValidationError(std::move(issues));
  // Adding nodes and connections moved it; the document's workflow is new as a whole.
  graph->metadata.updated_at = graph->metadata.created_at;
  co_return built;
}

// Meant for the graph build_workflow returned, with its node_ids. A node with outputs becomes
// COMPLETED and its cache is filled as if it had just run. Graph, document and map are references
// used across co_await, so they must outlive the call.
awaitable<void> restore_document_outputs(WorkflowGraph& graph, const WorkflowDocument& document,
                                         const std::map<std::string, std::string>& node_ids) {
  // Turns the lookup around, from new id to document node, because the execution order below
  // speaks of new ids. Nodes without outputs are left out and keep the state they have.
  std::map<std::string, const DocumentNode*> by_new_id;
  for (const auto& dn : document.nodes.items)
    if (auto it = node_ids.find(dn.id); it != node_ids.end() && !dn.outputs.items.empty()) by_new_id[it->second] = &dn;
  if (by_new_id.empty()) co_return;
  // Sources first: a node's cache key hashes the outputs of its sources.
  const std::vector<std::string> order = graph.get_execution_order();
  for (const auto& id : order) {
    auto found = by_new_id.find(id);
    NodePtr node = graph.get_node(id);
    if (found == by_new_id.end() || !node) continue;
    NodeOutputs outputs;
    for (const auto& [key, o] : found->second->outputs.items) outputs[key] = node_output(o);
    // Copied, not moved, since the cache below takes the same outputs. They must be on the node
    // before the loop goes on: current_inputs of a later node reads them from here.
    node->outputs = outputs;
    node->status = NodeStatus::COMPLETED;
    // Without complete inputs there is no cache key. This happens, for example, when a source was
    // exported without its outputs because one had no JSON form. The node still shows its own
    // outputs as COMPLETED; only the cache entry is missing.
    if (auto inputs = current_inputs(graph, *node)) {
      try {
        co_await node->set_cached_output(node->get_cache_key(*inputs), std::move(outputs));
      } catch (const std::exception& e) {
        // A failure to cache is only logged, because outputs and status are already set and don't
        // depend on it.
        document_log().warning("Node '" + id + "': imported outputs not cached: " + e.what());
      }
    }
  }
}

}  // namespace tarnova

// ---- Codecs -------------------------------------------------------------------------

namespace tarnova::records {

namespace {

// Reads the elements straight from the text into their records, without first building a JSON tree
// of the whole array. In [a, b, c] with a faulty b, the finding is placed under index 1, c is
// still read, `out` holds a and c, and the result is false.
template <class Item>
bool parse_text_array(json::TextCursor& c, std::vector<Item>& out, Context& cx) {
  c.skip_ws();
  // Anything but an array goes to the ordinary codec, so a wrong type is reported the same way in
  // both ways of reading.
  if (c.peek() != '[') return Codec<std::vector<Item>>::parse(c.read_value(), out, cx);
  c.advance(1);
  c.skip_ws();
  bool ok = true;
  std::int64_t i = 0;
  // The empty array is settled before the loop, which expects an element at each turn; after a
  // comma there must be another one.
  if (!c.eat(']')) {
    for (;;) {
      c.skip_ws();
      cx.push(i++);
      Item item{};
      if (Item::record_def().parse_text_into(item, c, cx))
        out.push_back(std::move(item));
      else
        ok = false;
      cx.pop();
      c.skip_ws();
      if (c.eat(',')) continue;
      if (c.eat(']')) break;
      c.fail("Expecting ',' delimiter");
    }
  }
  return ok;
}

// One element a line, so that a change shows as the lines of its node.
template <class Item>
void write_lines(json::Writer& w, const std::vector<Item>& items) {
  // The line breaks go directly into the output, between the tokens, where JSON ignores them. An
  // empty list gets none.
  w.begin_array();
  for (const auto& item : items) {
    w.out() += '\n';
    Codec<Item>::write(w, item);
  }
  if (!items.empty()) w.out() += '\n';
  w.end_array();
}

}  // namespace

// Null means no data set and is no error. Otherwise the record is parsed first and then turned
// into a DataSet; the second step can still throw on content that has the right form, and that
// becomes a finding instead of an exception.
bool Codec<EmbeddedDataSet>::parse(const json::value& v, EmbeddedDataSet& out, Context& cx) {
  if (v.is_null()) {
    out.dataset.reset();
    return true;
  }
  DataSetSchema schema;
  if (!DataSetSchema::record_def().parse_into(schema, v, cx)) return false;
  try {
    out.dataset = std::make_shared<const DataSet>(std::move(schema).to_dataset());
  } catch (const std::exception& e) {
    cx.fail("value_error", std::string("Value error, ") + e.what(), v);
    return false;
  }
  return true;
}

// Same rules as parse, but straight from the text. No JSON value exists here to show with a
// finding, so null is given as its input.
bool Codec<EmbeddedDataSet>::parse_text(json::TextCursor& c, EmbeddedDataSet& out, Context& cx) {
  c.skip_ws();
  if (c.eat_word("null")) {
    out.dataset.reset();
    return true;
  }
  DataSetSchema schema;
  if (!DataSetSchema::record_def().parse_text_into(schema, c, cx)) return false;
  try {
    out.dataset = std::make_shared<const DataSet>(std::move(schema).to_dataset());
  } catch (const std::exception& e) {
    cx.fail("value_error", std::string("Value error, ") + e.what(), nullptr);
    return false;
  }
  return true;
}

// Writes the data set itself, with no object around it, which is the form parse and parse_text
// accept.
void Codec<EmbeddedDataSet>::write(json::Writer& w, const EmbeddedDataSet& d) {
  if (d.dataset)
    d.dataset->write_json(w);
  else
    w.null();
}

json::object Codec<EmbeddedDataSet>::schema(SchemaContext& sc) { return Codec<DataSetSchema>::schema(sc); }

bool Codec<DocumentOutputs>::parse(const json::value& v, DocumentOutputs& out, Context& cx) {
  return Codec<OrderedMap<DocumentOutput>>::parse(v, out.items, cx);
}

// Reads the object member by member, so that large data sets inside the outputs don't pass through
// a JSON tree. Text that isn't an object goes to parse for the usual finding.
bool Codec<DocumentOutputs>::parse_text(json::TextCursor& c, DocumentOutputs& out, Context& cx) {
  c.skip_ws();
  if (c.peek() != '{') return parse(c.read_value(), out, cx);
  c.advance(1);
  c.skip_ws();
  bool ok = true;
  if (!c.eat('}')) {
    for (;;) {
      c.skip_ws();
      const std::string key = c.read_key();
      c.skip_ws();
      if (!c.eat(':')) c.fail("Expecting ':' delimiter");
      c.skip_ws();
      // The output key becomes part of the path for findings inside this output, and is taken off
      // again below whether or not the output could be read.
      cx.push(key);
      DocumentOutput item;
      if (DocumentOutput::record_def().parse_text_into(item, c, cx))
        out.items[key] = std::move(item);
      else
        ok = false;
      cx.pop();
      c.skip_ws();
      if (c.eat(',')) continue;
      if (c.eat('}')) break;
      c.fail("Expecting ',' delimiter");
    }
  }
  return ok;
}

void Codec<DocumentOutputs>::write(json::Writer& w, const DocumentOutputs& o) {
  Codec<OrderedMap<DocumentOutput>>::write(w, o.items);
}

json::object Codec<DocumentOutputs>::schema(SchemaContext& sc) {
  return Codec<OrderedMap<DocumentOutput>>::schema(sc);
}

// A tree that is already parsed needs no special handling and goes to the plain vector codec; the
// wrapper type exists here for reading from text and for the layout by lines.
bool Codec<DocumentNodes>::parse(const json::value& v, DocumentNodes& out, Context& cx) {
  return Codec<std::vector<DocumentNode>>::parse(v, out.items, cx);
}

bool Codec<DocumentNodes>::parse_text(json::TextCursor& c, DocumentNodes& out, Context& cx) {
  return parse_text_array(c, out.items, cx);
}

void Codec<DocumentNodes>::write(json::Writer& w, const DocumentNodes& n) { write_lines(w, n.items); }

json::object Codec<DocumentNodes>::schema(SchemaContext& sc) { return Codec<std::vector<DocumentNode>>::schema(sc); }

bool Codec<DocumentConnections>::parse(const json::value& v, DocumentConnections& out, Context& cx) {
  return Codec<std::vector<DocumentConnection>>::parse(v, out.items, cx);
}

// Together with the sorted order from document_of, one line per connection keeps an added
// connection from touching the lines of the others' content.
void Codec<DocumentConnections>::write(json::Writer& w, const DocumentConnections& c) { write_lines(w, c.items); }

json::object Codec<DocumentConnections>::schema(SchemaContext& sc) {
  return Codec<std::vector<DocumentConnection>>::schema(sc);
}

}  // namespace tarnova::records
