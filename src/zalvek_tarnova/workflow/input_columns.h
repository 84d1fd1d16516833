#pragma once
// The columns a node's inputs will carry, so that a form can offer the
// upstream data's parameters by name instead of asking for their ids. Read
// from what each connected source holds (its last outputs, restored from the
// cache after a restart); a source that holds nothing yet is said to be so,
// with the name the user gave it, never guessed at.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/models/domain.h"
#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/workflow/graph.h"

namespace tarnova {

// A parameter's role as a picker shows it: an evaluation marked as objective
// or constraint is named so, since that is what the user picks it for.
enum class ParameterRole { DESIGN_VARIABLE, OBJECTIVE, CONSTRAINT, EVALUATION, FLAG };

enum class InputSourceState {
  AVAILABLE,      // the source holds its output: the columns are listed
  NOT_RUN,        // the source has not run (or its output was cleared)
  NOT_CONNECTED,  // nothing is connected to the input
  NO_COLUMNS,     // the source's output carries no parameters (not a data set or surrogate)
};

}  // namespace tarnova

template <>
struct tarnova::records::EnumTraits<tarnova::ParameterRole> {
  static constexpr std::string_view name = "ParameterRole";
  static constexpr std::array values = {
      std::pair{tarnova::ParameterRole::DESIGN_VARIABLE, std::string_view("design_variable")},
      std::pair{tarnova::ParameterRole::OBJECTIVE, std::string_view("objective")},
      std::pair{tarnova::ParameterRole::CONSTRAINT, std::string_view("constraint")},
      std::pair{tarnova::ParameterRole::EVALUATION, std::string_view("evaluation")},
      std::pair{tarnova::ParameterRole::FLAG, std::string_view("flag")},
  };
};

template <>
struct tarnova::records::EnumTraits<tarnova::InputSourceState> {
  static constexpr std::string_view name = "InputSourceState";
  static constexpr std::array values = {
      std::pair{tarnova::InputSourceState::AVAILABLE, std::string_view("available")},
      std::pair{tarnova::InputSourceState::NOT_RUN, std::string_view("not_run")},
      std::pair{tarnova::InputSourceState::NOT_CONNECTED, std::string_view("not_connected")},
      std::pair{tarnova::InputSourceState::NO_COLUMNS, std::string_view("no_columns")},
  };
};

namespace tarnova {

struct InputColumn {
  std::int64_t param_id = 0;
  std::string name;
  ParameterRole role = ParameterRole::DESIGN_VARIABLE;
  std::optional<std::string> unit;
  std::optional<double> lower_bound;
  std::optional<double> upper_bound;
  // An integer or categorical variable's domain (none: continuous).
  std::optional<DomainKind> domain{};
  std::optional<std::vector<std::string>> levels{};
  static const records::RecordDef<InputColumn>& record_def();
};

// One input of the node and one source connected to it (an input fed by two
// sources has two entries; an unconnected one has one without a source).
struct InputColumnsSource {
  std::string input_key;
  std::string port_type;
  std::optional<std::string> source_node_id;
  std::optional<std::string> source_node_name;
  std::optional<std::string> source_output_key;
  InputSourceState state = InputSourceState::NOT_CONNECTED;
  std::string message;
  std::vector<InputColumn> columns;
  static const records::RecordDef<InputColumnsSource>& record_def();
};

struct InputColumnsResponse {
  std::string node_id;
  std::vector<InputColumnsSource> inputs;
  static const records::RecordDef<InputColumnsResponse>& record_def();
};

// Every input of `node` in its declared order, with the columns its sources
// hold now. A surrogate source lists the inputs and evaluations it was
// trained for.
InputColumnsResponse input_columns_of(const WorkflowGraph& graph, const WorkflowNode& node);

// The parameters an output value carries, in column order: a data set's
// columns, a surrogate's inputs and evaluations; none for any other value.
std::vector<InputColumn> columns_of(const NodeValue& value);

// The most rows an output preview shows.
inline constexpr std::int64_t kMaxPreviewRows = 50;

// What one output of a node holds, at a glance: whether it is there, how
// many designs and which columns, and its first rows (a data set's).
struct OutputPreview {
  std::string node_id;
  std::string output_key;
  InputSourceState state = InputSourceState::NOT_RUN;
  std::string message;
  std::string value_type;  // "DataSet", "Surrogate", ... once there is a value
  std::optional<std::int64_t> n_designs{};
  std::vector<InputColumn> columns;
  std::vector<std::vector<std::optional<double>>> rows;  // design id, then the columns; null for a missing value
  static const records::RecordDef<OutputPreview>& record_def();
};

// The preview of `node`'s output `output_key` with at most `rows` rows.
OutputPreview output_preview(const WorkflowNode& node, const std::string& output_key, std::int64_t rows);

}  // namespace tarnova
