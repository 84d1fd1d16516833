/*
 * Compares two workflow documents member by member and turns the result into one line of text for
 * the version history. The nodes of both documents are looked up by id and their connections are
 * put into sets, so the order in which either document lists them has no effect on the diff. The
 * summary is then written from the diff, with both documents at hand because connections hold only
 * node ids and the text needs names. The record definitions describe the diff types member by
 * member, and the version limit is read from the environment on its own.
 */
#include "zalvek_tarnova/workflow/history.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>

#include "zalvek_tarnova/platform/errors.h"

namespace tarnova {

namespace {

constexpr std::string_view kArrow = " \u2192 ";
// A summary stays one readable line; the diff has the rest.
constexpr std::size_t kSummaryChars = 300;
constexpr std::size_t kValueChars = 40;

// Strings appear in single quotes and other values as JSON text. The limit of 40 counts
// characters, not bytes, and includes the ellipsis: a string of 50 characters is 52 with its
// quotes, so it becomes the opening quote, 38 characters and the ellipsis, without a closing
// quote.
std::string shown_value(const json::value& v) {
  std::string text = v.is_string() ? "'" + std::string(v.get_string()) + "'" : json::serialize(v);
  if (records::char_count(text) > kValueChars) {
    // Cut on a character boundary.
    std::size_t cut = 0, chars = 0;
    // Each pass takes one lead byte and then its UTF-8 continuation bytes (top bits 10), so a
    // two-byte letter moves cut by 2 but chars by 1.
    while (cut < text.size() && chars < kValueChars - 1) {
      ++cut;
      while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
      ++chars;
    }
    text = text.substr(0, cut) + "\u2026";
  }
  return text;
}

// Falls back to the id when the configuration has no name or the name is not a string. An empty
// string counts as a name and is returned as it is.
std::string name_of(const DocumentNode& n) {
  const json::value* name = n.config.if_contains("name");
  return name && name->is_string() ? std::string(name->get_string()) : n.id;
}

json::value tags_value(const std::vector<std::string>& tags) {
  json::array a;
  for (const auto& t : tags) a.emplace_back(json::string(t));
  return a;
}

// A missing text becomes null rather than an empty string, so the diff can tell "no description"
// from an empty one.
json::value optional_text(const std::optional<std::string>& s) {
  return s ? json::value(json::string(*s)) : json::value(nullptr);
}

}  // namespace

// Only an unset variable gives the default; one that is set but blank throws like any other bad
// value. Surrounding white space is dropped first, so " 250 " gives 250.
std::size_t max_workflow_versions() {
  const char* raw = std::getenv("TARNOVA_MAX_WORKFLOW_VERSIONS");
  if (!raw) return 500;
  std::string_view s(raw);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first non-digit without reporting an error, so "12x" is refused only
  // by the comparison of end. A sign is not accepted for an unsigned type, and a number too large
  // for size_t sets ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n == 0)
    throw ValueError("TARNOVA_MAX_WORKFLOW_VERSIONS must be a positive decimal integer, got '" + std::string(raw) +
                     "'");
  return n;
}

const records::RecordDef<FieldChange>& FieldChange::record_def() {
  using F = FieldChange;
  // Built on the first call and shared by reference afterwards; C++ makes the initialization of a
  // local static thread-safe. The other definitions here work the same way.
  static const auto def = records::RecordDef<F>("FieldChange", "One changed member, with its old and new value.")
                              .field("field", &F::field, {.required = true, .description = "The member's name"})
                              .field("old", &F::old_value,
                                     {.required = true, .description = "Its value before; null when it had none"})
                              .field("new", &F::new_value,
                                     {.required = true, .description = "Its value after; null when it has none"});
  return def;
}

const records::RecordDef<NodeChange>& NodeChange::record_def() {
  using N = NodeChange;
  static const auto def =
      records::RecordDef<N>("NodeChange", "A node added, removed or changed between two versions.")
          .field("node_id", &N::node_id, {.required = true, .description = "Node ID"})
          .field("name", &N::name, {.required = true, .description = "Node name (the newer one when it changed)"})
          .field("change", &N::change, {.required = true, .description = "'added', 'removed' or 'changed'"})
          .field("node_type", &N::node_type, {.required = true, .description = "Node type"})
          .field("fields", &N::fields,
                 {.required = true, .description = "The changed members of a changed node: its type or configuration members"});
  return def;
}

const records::RecordDef<ConnectionChange>& ConnectionChange::record_def() {
  using C = ConnectionChange;
  static const auto def =
      records::RecordDef<C>("ConnectionChange", "A connection added or removed between two versions.")
          .field("change", &C::change, {.required = true, .description = "'added' or 'removed'"})
          .inline_fields(&C::connection);
  return def;
}

const records::RecordDef<WorkflowDiff>& WorkflowDiff::record_def() {
  using D = WorkflowDiff;
  static const auto def =
      records::RecordDef<D>("WorkflowDiff", "What changed between two documents of a workflow.")
          .field("workflow", &D::workflow,
                 {.required = true, .description = "Changes of the workflow's name, description and tags"})
          .field("nodes", &D::nodes, {.required = true, .description = "Nodes added, removed or changed, by node ID"})
          .field("connections", &D::connections,
                 {.required = true, .description = "Connections removed, then connections added"});
  return def;
}

WorkflowDiff diff_documents(const WorkflowDocument& from, const WorkflowDocument& to) {
  WorkflowDiff d;
  const DocumentWorkflow& a = from.workflow;
  const DocumentWorkflow& b = to.workflow;
  if (a.name != b.name) d.workflow.push_back({"name", json::string(a.name), json::string(b.name)});
  if (a.description != b.description)
    d.workflow.push_back({"description", optional_text(a.description), optional_text(b.description)});
  // The lists are compared in order, so the same tags in another order count as a change.
  if (a.tags != b.tags) d.workflow.push_back({"tags", tags_value(a.tags), tags_value(b.tags)});

  // The maps point into the two documents instead of copying nodes. If an id occurs twice in one
  // document, the last node with it is the one compared.
  std::map<std::string, const DocumentNode*> before, after;
  for (const auto& n : from.nodes.items) before[n.id] = &n;
  for (const auto& n : to.nodes.items) after[n.id] = &n;
  std::set<std::string> ids;
  for (const auto& [id, n] : before) ids.insert(id);
  for (const auto& [id, n] : after) ids.insert(id);
  for (const auto& id : ids) {
    auto old_it = before.find(id);
    auto new_it = after.find(id);
    // Every id comes from at least one of the maps, so when one lookup fails the other iterator
    // can be dereferenced.
    if (old_it == before.end()) {
      d.nodes.push_back({id, name_of(*new_it->second), "added", new_it->second->type, {}});
      continue;
    }
    if (new_it == after.end()) {
      d.nodes.push_back({id, name_of(*old_it->second), "removed", old_it->second->type, {}});
      continue;
    }
    const DocumentNode& o = *old_it->second;
    const DocumentNode& n = *new_it->second;
    NodeChange change{id, name_of(n), "changed", n.type, {}};
    if (o.type != n.type) change.fields.push_back({"type", json::string(o.type), json::string(n.type)});
    // Members in the newer configuration's order, then those it dropped.
    for (const auto& kv : n.config) {
      const json::value* old_value = o.config.if_contains(kv.key());
      // A member that is new counts as changed even if its value is null, since a missing key is
      // tested apart from an unequal value.
      if (!old_value || *old_value != kv.value())
        change.fields.push_back({std::string(kv.key()), old_value ? *old_value : json::value(nullptr), kv.value()});
    }
    for (const auto& kv : o.config)
      if (!n.config.contains(kv.key())) change.fields.push_back({std::string(kv.key()), kv.value(), nullptr});
    // Only the type and the configuration decide whether a node changed; without a difference
    // there the prepared entry is dropped.
    if (!change.fields.empty()) d.nodes.push_back(std::move(change));
  }

  // Equal connections collapse in the sets, so a repeated one is reported once at most.
  std::set<DocumentConnection> old_c(from.connections.items.begin(), from.connections.items.end());
  std::set<DocumentConnection> new_c(to.connections.items.begin(), to.connections.items.end());
  for (const auto& c : old_c)
    if (!new_c.contains(c)) d.connections.push_back({"removed", c});
  for (const auto& c : new_c)
    if (!old_c.contains(c)) d.connections.push_back({"added", c});
  return d;
}

std::string summary_of(const WorkflowDiff& diff, const WorkflowDocument& from, const WorkflowDocument& to) {
  std::vector<std::string> parts;
  for (const auto& f : diff.workflow) {
    // Only a rename shows its values; a new description or new tags are just named, which keeps
    // long texts out of the line.
    if (f.field == "name")
      parts.push_back("renamed workflow " + shown_value(f.old_value) + std::string(kArrow) + shown_value(f.new_value));
    else
      parts.push_back("changed " + f.field);
  }
  for (const auto& n : diff.nodes) {
    if (n.change == "added" || n.change == "removed") {
      parts.push_back(n.change + " " + n.name);
      continue;
    }
    std::string text = "changed " + n.name + ":";
    bool first = true;
    for (const auto& f : n.fields) {
      text += (first ? " " : ", ") + f.field + " " + shown_value(f.old_value) + std::string(kArrow) +
              shown_value(f.new_value);
      first = false;
    }
    parts.push_back(std::move(text));
  }
  // The newer document is asked first, so a renamed node appears under its current name. A removed
  // node is found only in the older one, and an id known to neither is shown itself.
  auto node_name = [&](const std::string& id) {
    if (const DocumentNode* n = to.find_node(id)) return name_of(*n);
    if (const DocumentNode* n = from.find_node(id)) return name_of(*n);
    return id;
  };
  for (const auto& c : diff.connections) {
    const std::string ends = node_name(c.connection.source_node_id) + std::string(kArrow) +
                             node_name(c.connection.target_node_id);
    parts.push_back((c.change == "added" ? "connected " : "disconnected ") + ends);
  }
  if (parts.empty()) return "no change";
  std::string line;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string next = (i ? "; " : "") + parts[i];
    // The first part goes in whatever its length, so the line is never only a count. The closing
    // count is added after the test and is not part of the 300: with five parts of which the third
    // no longer fits, i is 2 and the line ends in "; and 3 more".
    if (i > 0 && records::char_count(line) + records::char_count(next) > kSummaryChars) {
      line += "; and " + std::to_string(parts.size() - i) + " more";
      break;
    }
    line += next;
  }
  return line;
}

}  // namespace tarnova
