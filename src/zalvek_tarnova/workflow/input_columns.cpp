// What each input of a node will carry, read from the sources' outputs.
#include "zalvek_tarnova/workflow/input_columns.h"

#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/models/surrogate.h"

namespace tarnova {

const records::RecordDef<InputColumn>& InputColumn::record_def() {
  using C = InputColumn;
  // The two omit_when tests leave out domain and levels when they hold nothing, which is how a
  // continuous column is recognized by its reader.
  static const auto def =
      records::RecordDef<C>("InputColumn", "A parameter that an input will carry.")
          .field("param_id", &C::param_id, {.required = true, .description = "The parameter's id in the data"})
          .field("name", &C::name, {.required = true})
          .field("role", &C::role,
                 {.required = true, .description = "design_variable, objective, constraint, evaluation or flag"})
          .field("unit", &C::unit)
          .field("lower_bound", &C::lower_bound)
          .field("upper_bound", &C::upper_bound)
          .field("domain", &C::domain,
                 {.description = "integer or categorical for a variable of that domain; absent: continuous",
                  .omit_when = [](const auto& d) { return !d; }})
          .field("levels", &C::levels,
                 {.description = "A categorical variable's level names, by code",
                  .omit_when = [](const auto& l) { return !l; }});
  return def;
}

const records::RecordDef<OutputPreview>& OutputPreview::record_def() {
  using C = OutputPreview;
  // The number of designs is optional because a value that is not a data set has none.
  static const auto def =
      records::RecordDef<C>("OutputPreview", "What one output of a node holds, at a glance.")
          .field("node_id", &C::node_id, {.required = true})
          .field("output_key", &C::output_key, {.required = true})
          .field("state", &C::state,
                 {.required = true,
                  .description = "available: the node holds the output; not_run: it holds none yet; no_columns: "
                                 "the output carries no parameters"})
          .field("message", &C::message, {.required = true, .description = "What the state means, for the user"})
          .field("value_type", &C::value_type, {.required = true, .description = "The kind of value, once there is one"})
          .field("n_designs", &C::n_designs, {.description = "A data set's number of designs"})
          .field("columns", &C::columns, {.required = true, .description = "The parameters, in column order"})
          .field("rows", &C::rows,
                 {.required = true,
                  .description = "A data set's first rows: the design id, then a value per column (null: missing)"});
  return def;
}

const records::RecordDef<InputColumnsSource>& InputColumnsSource::record_def() {
  using C = InputColumnsSource;
  // The three source members are optional because an input with nothing connected has no source to
  // name.
  static const auto def =
      records::RecordDef<C>("InputColumnsSource", "One input of a node and what one source connected to it holds.")
          .field("input_key", &C::input_key, {.required = true})
          .field("port_type", &C::port_type, {.required = true, .description = "The input's declared port type"})
          .field("source_node_id", &C::source_node_id)
          .field("source_node_name", &C::source_node_name)
          .field("source_output_key", &C::source_output_key)
          .field("state", &C::state,
                 {.required = true,
                  .description = "available: the columns are listed; not_run: the source holds no output yet; "
                                 "not_connected; no_columns: the source's output carries no parameters"})
          .field("message", &C::message, {.required = true, .description = "What the state means, for the user"})
          .field("columns", &C::columns, {.required = true, .description = "The parameters, in column order"});
  return def;
}

const records::RecordDef<InputColumnsResponse>& InputColumnsResponse::record_def() {
  using C = InputColumnsResponse;
  static const auto def = records::RecordDef<C>("InputColumnsResponse", "The columns a node's inputs will carry.")
                              .field("node_id", &C::node_id, {.required = true})
                              .field("inputs", &C::inputs, {.required = true});
  return def;
}

namespace {

// The objective and constraint marks are read only for an evaluation; a design variable or flag
// keeps its role whatever its marks say. An evaluation marked as both is shown as an objective,
// because that test comes first.
ParameterRole role_of(const Parameter& p) {
  switch (p.type) {
    case ParameterType::DESIGN_VARIABLE:
      return ParameterRole::DESIGN_VARIABLE;
    case ParameterType::FLAG:
      return ParameterRole::FLAG;
    case ParameterType::EVALUATION:
      break;
  }
  if (p.is_objective) return ParameterRole::OBJECTIVE;
  if (p.is_constraint) return ParameterRole::CONSTRAINT;
  return ParameterRole::EVALUATION;
}

// Leaves the column untouched for a continuous variable. Levels are filled only for a categorical
// one, so an integer column has a domain but no levels.
void set_domain(InputColumn& c, const VariableDomain& d) {
  if (d.is_continuous()) return;
  c.domain = d.kind;
  if (d.kind == DomainKind::categorical) c.levels = d.levels;
}

// The plain members are filled before the domain is read, so a ValueError from the domain still
// leaves a usable column with name, role, unit and bounds. Other exceptions pass through to the
// caller.
InputColumn column_of(std::int64_t id, const Parameter& p) {
  InputColumn c{id, p.name, role_of(p), p.unit, p.lower_bound, p.upper_bound};
  try {
    set_domain(c, domain_of(p));
  } catch (const ValueError&) {
    // Metadata that is no domain: shown as a plain column.
  }
  return c;
}

// Keeps the order of the data set's column ids. An id that the registry does not know is skipped,
// so the list can be shorter than the matrix is wide even beyond the design id.
std::vector<InputColumn> columns_of_dataset(const DataSet& ds) {
  std::vector<InputColumn> out;
  const auto& registry = *ds.registry();
  for (const std::int64_t id : ds.column_ids()) {
    if (id == 0) continue;  // the design id
    if (const Parameter* p = registry.get_parameter(id)) out.push_back(column_of(id, *p));
  }
  return out;
}

// What a trained surrogate takes and predicts: its inputs, then the
// evaluations it has models for, with the roles they had in its training data.
std::vector<InputColumn> columns_of_surrogate(const Surrogate& s) {
  std::vector<InputColumn> out;
  for (const auto& v : s.variables) {
    InputColumn c{v.param_id, v.name, ParameterRole::DESIGN_VARIABLE, std::nullopt, v.lower_bound, v.upper_bound};
    // The unit is taken from the registry and stays empty when the parameter is not registered
    // there; name and bounds come from the surrogate's own variable.
    if (const Parameter* p = s.registry->get_parameter(v.param_id)) c.unit = p->unit;
    set_domain(c, v.variable_domain());
    out.push_back(std::move(c));
  }
  for (const std::int64_t id : s.evaluation_param_ids) {
    // The registry's parameter is preferred because it also gives unit, bounds and domain.
    // Otherwise the surrogate's own evaluation records supply just name and role, with an
    // objective again placed before a constraint. An id found in neither place adds no column.
    if (const Parameter* p = s.registry->get_parameter(id)) {
      out.push_back(column_of(id, *p));
      continue;
    }
    for (const auto& e : s.evaluations) {
      if (e.param_id != id) continue;
      out.push_back(InputColumn{id, e.name,
                                e.is_objective    ? ParameterRole::OBJECTIVE
                                : e.is_constraint ? ParameterRole::CONSTRAINT
                                                  : ParameterRole::EVALUATION});
    }
  }
  return out;
}

// Expects an entry whose input key and port type are already set and fills in the rest. Each way
// out sets both state and message, and the source id and output key are set first, so even a
// source that cannot be found is identified in the answer.
void describe_source(const WorkflowGraph& graph, const NodeInput& input, InputColumnsSource& entry) {
  entry.source_node_id = input.source_node_id;
  entry.source_output_key = input.output_key;
  // This shared pointer keeps the node alive while the output found below is read, since that
  // output is a pointer into the node.
  const NodePtr source = graph.get_node(input.source_node_id);
  if (!source) {
    entry.state = InputSourceState::NOT_CONNECTED;
    entry.message = "The connected node is no longer in the workflow";
    return;
  }
  entry.source_node_name = source->config->name;
  const NodeOutput* out = source->outputs.find(input.output_key);
  // An output entry whose data is null is treated like a missing one: in both cases the user has
  // to run the source first.
  if (!out || out->data.is_null()) {
    entry.state = InputSourceState::NOT_RUN;
    entry.message = "'" + source->config->name + "' has not run yet: run it to list its columns";
    return;
  }
  // The kind of value decides here, not the number of columns: a data set or surrogate is
  // available even when its list turns out empty, and the message then says 0 columns.
  if (out->data.as_dataset() || out->data.as_surrogate()) {
    entry.columns = columns_of(out->data);
  } else {
    entry.state = InputSourceState::NO_COLUMNS;
    entry.message = "The output '" + input.output_key + "' of '" + source->config->name + "' carries no parameters";
    return;
  }
  entry.state = InputSourceState::AVAILABLE;
  entry.message = std::to_string(entry.columns.size()) + " columns from '" + source->config->name + "'";
}

}  // namespace

// Shared by the input listing and the output preview, so both describe the same value with the
// same columns. The empty list for other kinds is a normal answer, not an error.
std::vector<InputColumn> columns_of(const NodeValue& value) {
  if (auto ds = value.as_dataset()) return columns_of_dataset(*ds);
  if (auto s = value.as_surrogate()) return columns_of_surrogate(*s);
  return {};
}

OutputPreview output_preview(const WorkflowNode& node, const std::string& output_key, std::int64_t rows) {
  OutputPreview p;
  p.node_id = node.node_id;
  p.output_key = output_key;
  const NodeOutput* out = node.outputs.find(output_key);
  // Node id and output key are already set at this point, so a preview without a value still says
  // which output it is about; its value type stays empty.
  if (!out || out->data.is_null()) {
    p.state = InputSourceState::NOT_RUN;
    p.message = "Not run yet";
    return p;
  }
  p.value_type = out->data.type_name();
  p.columns = columns_of(out->data);
  // Here the list itself decides: a value of any kind that yields no columns gets the no_columns
  // state.
  p.state = p.columns.empty() ? InputSourceState::NO_COLUMNS : InputSourceState::AVAILABLE;
  if (auto ds = out->data.as_dataset()) {
    p.n_designs = ds->n_designs();
    const auto& m = ds->data();
    // The requested count is first brought into 0 to kMaxPreviewRows, then limited by the rows
    // there are. With 30 rows in the data, a request for 200 becomes 50 and then 30; a request for
    // -1 shows none.
    const Eigen::Index shown = std::min<Eigen::Index>(m.rows(), std::clamp<std::int64_t>(rows, 0, kMaxPreviewRows));
    for (Eigen::Index r = 0; r < shown; ++r) {
      std::vector<std::optional<double>> row;
      // A row takes every matrix column, including the design id that the column list leaves out.
      // With the design id first and all other ids registered, the value for columns[i] is
      // therefore at row[i + 1]. NaN and infinity become null, as JSON has no number for them.
      for (Eigen::Index c = 0; c < m.cols(); ++c)
        row.push_back(std::isfinite(m(r, c)) ? std::optional<double>(m(r, c)) : std::nullopt);
      p.rows.push_back(std::move(row));
    }
    // The message counts all designs, not just the rows shown, so it can say 120 designs above 50
    // rows.
    p.message = std::to_string(ds->n_designs()) + " designs, " + std::to_string(p.columns.size()) + " columns";
  } else {
    // For a surrogate with five columns this gives "Surrogate, 5 parameters"; a value without
    // columns is described by its type name alone.
    p.message = p.value_type + (p.columns.empty() ? "" : ", " + std::to_string(p.columns.size()) + " parameters");
  }
  return p;
}

InputColumnsResponse input_columns_of(const WorkflowGraph& graph, const WorkflowNode& node) {
  InputColumnsResponse answer;
  answer.node_id = node.node_id;
  // The declared schema drives the loop, not the connections, so unconnected inputs appear too and
  // the order stays that of the declaration. A connection to a key outside the schema would not be
  // listed.
  for (const auto& [key, type] : node.get_input_schema()) {
    const auto* sources = node.inputs.find(key);
    // A key that is absent and a key with an empty source list mean the same: nothing is
    // connected.
    if (!sources || sources->empty()) {
      answer.inputs.push_back(InputColumnsSource{.input_key = key,
                                                 .port_type = type.text(),
                                                 .state = InputSourceState::NOT_CONNECTED,
                                                 .message = "Nothing is connected to '" + key + "'"});
      continue;
    }
    // Each source gets its own entry with the same input key and port type, so one source that has
    // not run does not hide the columns of another.
    for (const NodeInput& input : *sources) {
      InputColumnsSource entry{.input_key = key, .port_type = type.text()};
      describe_source(graph, input, entry);
      answer.inputs.push_back(std::move(entry));
    }
  }
  return answer;
}

}  // namespace tarnova
