/*
 * Holds the node types the program knows: registration checks a type and files it, creation turns
 * a type key and a config into a node, and the listing functions describe types to clients. Two
 * structures are kept in step, a table from key to classes and metadata, and per-group lists of
 * keys; registering, unregistering and clearing update both. Public descriptions are derived on
 * demand from the config's JSON schema and a temporary node, so one costs far more than a table
 * lookup.
 */
#include "zalvek_tarnova/nodes/registry.h"

#include <algorithm>

#include "zalvek_tarnova/nodes/operations.h"

namespace tarnova {

// The order here is the order of the group lists. A group left out of it has no list, so its node
// types could be created but would not show up when listing by group.
const std::vector<NodeGroup>& all_node_groups() {
  static const std::vector<NodeGroup> groups = {NodeGroup::DATA_SOURCE, NodeGroup::FILTERING,
                                                NodeGroup::PROCESSING,  NodeGroup::SURROGATE,
                                                NodeGroup::OPTIMIZATION, NodeGroup::OUTPUT,
                                                NodeGroup::UTILITIES};
  return groups;
}

const records::RecordDef<NodeMetadata>& NodeMetadata::record_def() {
  static const auto def =
      records::RecordDef<NodeMetadata>("NodeMetadata", "Metadata describing a node type.")
          .field("node_type", &NodeMetadata::node_type, {.required = true, .description = "Unique node type key"})
          .field("name", &NodeMetadata::name, {.required = true, .description = "Human-readable name"})
          .field("description", &NodeMetadata::description, {.required = true, .description = "Node description"})
          .field("group", &NodeMetadata::group, {.required = true, .description = "Node group/category"})
          .field("version", &NodeMetadata::version, {.description = "Node version"})
          .field("tags", &NodeMetadata::tags, {.description = "Tags for searching"})
          .field("dev_state", &NodeMetadata::dev_state, {.description = "Development state"});
  return def;
}

// Version and development state are required here although the metadata record leaves them
// optional, because a description is filled from metadata that already holds them.
const records::RecordDef<NodeRegistryInfo>& NodeRegistryInfo::record_def() {
  using R = NodeRegistryInfo;
  static const auto def =
      records::RecordDef<R>("NodeRegistryInfo", "Public information about a registered node type.")
          .field("node_type", &R::node_type, {.required = true, .description = "Unique identifier for the node type"})
          .field("name", &R::name, {.required = true, .description = "Human-readable name"})
          .field("description", &R::description, {.required = true, .description = "Node description"})
          .field("group", &R::group, {.required = true, .description = "Node group/category"})
          .field("version", &R::version, {.required = true, .description = "Node version"})
          .field("tags", &R::tags, {.description = "Tags for categorization"})
          .field("dev_state", &R::dev_state, {.required = true, .description = "Node development state"})
          .field("input_schema", &R::input_schema, {.required = true, .description = "Expected input types"})
          .field("output_schema", &R::output_schema, {.required = true, .description = "Expected output types"})
          .field("base_config_schema", &R::base_config_schema,
                 {.required = true, .description = "Base NodeConfig parameters"})
          .field("node_config_schema", &R::node_config_schema,
                 {.required = true, .description = "Node-specific configuration parameters"});
  return def;
}

// Every known group gets an entry, even an empty one, since register_node adds keys to existing
// entries and does not create them.
std::vector<std::pair<NodeGroup, std::vector<std::string>>> NodeRegistry::make_groups() {
  std::vector<std::pair<NodeGroup, std::vector<std::string>>> g;
  for (auto group : all_node_groups()) g.emplace_back(group, std::vector<std::string>{});
  return g;
}

// The checks come before the first change, so a refused registration leaves table and groups as
// they were. The table keeps pointers to the two class objects, which must therefore outlive the
// entry.
void NodeRegistry::register_node(const std::string& node_type, const NodeClass& node_class,
                                 const ConfigClass& config_class, NodeMetadata metadata) {
  if (table_.contains(node_type)) throw ValueError("Node type '" + node_type + "' is already registered");
  if (!node_class.is_workflow_node) throw TypeError("node_class must be a subclass of WorkflowNode");
  if (!config_class.is_node_config) throw TypeError("config_class must be a subclass of NodeConfig");
  // Every declared endpoint must name an operation the class offers, so that
  // a misspelt handler fails here rather than at its first request.
  if (node_class.custom_endpoints) {
    // Stands for a class that offers no operations, so its endpoints are checked against an empty
    // set instead of being skipped.
    static const NodeOperations none;
    check_endpoint_operations(node_type, node_class.custom_endpoints(),
                              node_class.operations ? node_class.operations() : none);
  }
  // Taken before the metadata is moved into the table on the next line.
  auto group = metadata.group;
  table_[node_type] = NodeInfo{&node_class, &config_class, std::move(metadata)};
  for (auto& [g, keys] : groups_)
    if (g == group) keys.push_back(node_type);
}

void NodeRegistry::unregister_node(const std::string& node_type) {
  const NodeInfo* info = table_.find(node_type);
  if (!info) throw ValueError("Node type '" + node_type + "' is not registered");
  // Copied out because info points into the table, and the entry goes away at the end. The key is
  // removed from its group first, then from the table.
  auto group = info->metadata.group;
  for (auto& [g, keys] : groups_)
    if (g == group) keys.erase(std::remove(keys.begin(), keys.end(), node_type), keys.end());
  table_.erase(node_type);
}

// The reference leads into the table, so it must not be kept across unregister_node or clear.
const NodeInfo& NodeRegistry::get_node_info(const std::string& node_type) const {
  const NodeInfo* info = table_.find(node_type);
  if (!info) throw ValueError("Unknown node type: " + node_type);
  return *info;
}

const NodeClass& NodeRegistry::get_node_class(const std::string& node_type) const {
  return *get_node_info(node_type).node_class;
}

const ConfigClass& NodeRegistry::get_config_class(const std::string& node_type) const {
  return *get_node_info(node_type).config_class;
}

bool NodeRegistry::contains(const std::string& node_type) const { return table_.contains(node_type); }

// The lookup throws ValueError for an unknown type before the config is touched. Otherwise the
// config class turns the JSON into a typed config, and the node class builds the node from it.
std::shared_ptr<WorkflowNode> NodeRegistry::create_node(const std::string& node_type, const std::string& node_id,
                                                        json::value config) const {
  const NodeClass& node_class = get_node_class(node_type);
  std::shared_ptr<const NodeConfig> cfg = get_config_class(node_type).create(std::move(config));
  std::shared_ptr<WorkflowNode> node = node_class.create(node_id, std::move(cfg), std::nullopt);
  // Stamps the key on the node so that type_of can answer without a search.
  node->node_type = node_type;
  return node;
}

// Uses the key stamped on the node if there is one, else asks the registered classes in table
// order whether the node is theirs. The first match wins, which matters when one node class
// derives from another. The answer is stored on the node, hence the non-const parameter; "unknown"
// is not stored, so a later registration can still be found.
std::string NodeRegistry::type_of(WorkflowNode& node) const {
  if (node.node_type) return *node.node_type;
  for (const auto& [key, info] : table_) {
    if (info.node_class && info.node_class->is_instance && info.node_class->is_instance(node)) {
      node.node_type = key;
      return key;
    }
  }
  return "unknown";
}

// With a group, the keys come in the order they were registered; without one, in the table's
// order.
std::vector<std::string> NodeRegistry::list_nodes(std::optional<NodeGroup> group) const {
  std::vector<std::string> out;
  if (!group) {
    for (const auto& [k, v] : table_) out.push_back(k);
    return out;
  }
  for (const auto& [g, keys] : groups_)
    if (g == *group) return keys;
  return out;
}

std::vector<std::pair<NodeGroup, std::vector<std::string>>> NodeRegistry::get_nodes_by_group() const {
  return groups_;
}

namespace {

// A missing key and a value that is not an object both give an empty object, so callers can go
// through the result without checks.
json::object schema_part(const json::object& schema, const char* key) {
  auto it = schema.find(key);
  if (it == schema.end()) return {};
  return it->value().is_object() ? it->value().get_object() : json::object{};
}

json::array required_of(const json::object& schema) {
  auto it = schema.find("required");
  if (it == schema.end() || !it->value().is_array()) return {};
  return it->value().get_array();
}

// Compares strings only; other entries are passed over.
bool contains_text(const json::array& a, std::string_view s) {
  for (const auto& v : a)
    if (v.is_string() && v.get_string() == s) return true;
  return false;
}

std::string lower(std::string_view s) {
  std::string r(s);
  // Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
  // negative values, which bytes above 127 can be where char is signed.
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Turns the port types into their public text, for example "list[DataSet]" for a list of data
// sets.
records::OrderedMap<std::string> port_texts(const PortSchema& schema) {
  records::OrderedMap<std::string> out;
  for (const auto& [k, t] : schema) out[k] = t.text();
  return out;
}

}  // namespace

// Built in three steps: port schemas from a temporary node, config schemas split into base and
// node-specific parts, then the metadata. The first two catch their own failures, so one broken
// part costs just that part. An unknown type throws before them.
NodeRegistryInfo NodeRegistry::get_public_node_info(const std::string& node_type) const {
  const NodeInfo& info = get_node_info(node_type);
  NodeRegistryInfo pub;

  // Port schemas, from a throwaway node built with placeholder values. A node
  // type whose code fails here still gets listed, with empty schemas.
  try {
    json::object full = info.config_class->json_schema();
    json::object props = schema_part(full, "properties");
    json::object placeholder;
    // Set first, so the loop below leaves it alone when the schema also requires a name.
    placeholder["name"] = "dummy";
    for (const auto& r : required_of(full)) {
      if (!r.is_string()) continue;
      std::string key(r.get_string());
      if (placeholder.contains(key)) continue;
      auto p = props.find(key);
      if (p == props.end()) continue;
      // The empty string serves string fields and also those whose schema states no type as text,
      // such as a bare reference. A required integer gets 0, an array an empty array.
      json::value v = "";
      if (p->value().is_object()) {
        const auto& po = p->value().get_object();
        auto t = po.find("type");
        if (t != po.end() && t->value().is_string()) {
          std::string_view type = t->value().get_string();
          if (type == "integer") v = 0;
          else if (type == "number") v = 0.0;
          else if (type == "boolean") v = false;
          else if (type == "array") v = json::array{};
          else if (type == "object") v = json::object{};
        }
      }
      placeholder[key] = std::move(v);
    }
    auto config = info.config_class->create(placeholder);
    auto node = info.node_class->create("dummy", std::move(config), std::nullopt);
    // Input and output are asked separately, so a failure in one does not lose the other.
    try {
      pub.input_schema = port_texts(node->get_input_schema());
    } catch (...) {
      pub.input_schema.clear();
    }
    try {
      pub.output_schema = port_texts(node->get_output_schema());
    } catch (...) {
      pub.output_schema.clear();
    }
  } catch (...) {
    pub.input_schema.clear();
    pub.output_schema.clear();
  }

  try {
    // The fields shared by all node configs, described on their own so that a client can show them
    // apart from the rest.
    json::object base = NodeConfig::record_def().json_schema();
    json::object base_props = schema_part(base, "properties");
    json::array base_required = required_of(base);
    json::object bc;
    bc["properties"] = base_props;
    bc["required"] = base_required;
    bc["type"] = "object";

    json::object full = info.config_class->json_schema();
    json::object props;
    // The full schema includes the base fields, so they are taken out here. If the base has name
    // and the node's config has name and method, just method remains.
    for (const auto& kv : schema_part(full, "properties"))
      if (!base_props.contains(kv.key())) props[kv.key()] = kv.value();
    // Cut down the same way, so that the list does not demand a property that was removed above.
    json::array required;
    for (const auto& r : required_of(full))
      if (r.is_string() && !contains_text(base_required, r.get_string())) required.push_back(r);
    json::object nc;
    nc["properties"] = std::move(props);
    nc["required"] = std::move(required);
    nc["type"] = "object";
    // Properties may point into "$defs" by reference, so the definitions go along whole; without
    // them such references would lead nowhere.
    if (auto d = full.find("$defs"); d != full.end()) nc["$defs"] = d->value();
    // Assigned once both parts are built, so a failure above cannot leave one part filled and the
    // other empty.
    pub.base_config_schema = std::move(bc);
    pub.node_config_schema = std::move(nc);
  } catch (...) {
    pub.base_config_schema = {};
    pub.node_config_schema = {};
  }

  const auto& m = info.metadata;
  pub.node_type = m.node_type;
  pub.name = m.name;
  pub.description = m.description;
  pub.group = m.group;
  pub.version = m.version;
  pub.tags = m.tags;
  pub.dev_state = m.dev_state;
  return pub;
}

// Creates a temporary node for each type listed.
std::vector<NodeRegistryInfo> NodeRegistry::list_public_nodes(std::optional<NodeGroup> group) const {
  std::vector<NodeRegistryInfo> out;
  for (const auto& key : list_nodes(group)) out.push_back(get_public_node_info(key));
  return out;
}

// Group, query and tags must all be met. The query is a substring looked for in name, description
// and type key without regard to case; of the tags, one exact match is enough.
std::vector<NodeRegistryInfo> NodeRegistry::search_nodes(std::optional<std::string> query,
                                                         std::optional<NodeGroup> group,
                                                         std::optional<std::vector<std::string>> tags) const {
  std::vector<NodeRegistryInfo> out;
  // A missing query and an empty one come to the same: no limit by text.
  std::string q = query ? lower(*query) : std::string();
  for (const auto& key : list_nodes(group)) {
    const auto& m = get_node_info(key).metadata;
    bool query_ok = q.empty() || lower(m.name).find(q) != std::string::npos ||
                    lower(m.description).find(q) != std::string::npos ||
                    lower(m.node_type).find(q) != std::string::npos;
    // No tags given, or an empty list, counts as met; otherwise the loop has to find a match.
    bool tags_ok = !tags || tags->empty();
    if (!tags_ok)
      for (const auto& t : *tags)
        if (std::find(m.tags.begin(), m.tags.end(), t) != m.tags.end()) tags_ok = true;
    // The costly description is built after the filters, so for matches alone.
    if (query_ok && tags_ok) out.push_back(get_public_node_info(key));
  }
  return out;
}

// A class without an endpoint function gives an empty list, while an unknown type throws
// ValueError from the lookup.
std::vector<NodeEndpointDefinition> NodeRegistry::get_custom_endpoints(const std::string& node_type) const {
  const auto& cls = get_node_class(node_type);
  return cls.custom_endpoints ? cls.custom_endpoints() : std::vector<NodeEndpointDefinition>{};
}

bool NodeRegistry::has_custom_endpoints(const std::string& node_type) const {
  return !get_custom_endpoints(node_type).empty();
}

std::vector<std::string> NodeRegistry::list_nodes_with_custom_endpoints() const {
  std::vector<std::string> out;
  for (const auto& [k, info] : table_) {
    // A class whose endpoint function throws is left out, and the others are still listed.
    try {
      if (info.node_class->custom_endpoints && !info.node_class->custom_endpoints().empty()) out.push_back(k);
    } catch (...) {
    }
  }
  return out;
}

void NodeRegistry::clear() {
  table_.clear();
  // Rebuilt, not just emptied: without the group entries, later registrations would have no list
  // to go into.
  groups_ = make_groups();
}

// Created on the first call, so code that registers nodes during static initialisation can already
// use it.
NodeRegistry& get_node_registry() {
  static NodeRegistry registry;
  return registry;
}

}  // namespace tarnova
