#pragma once
// What the endpoints every surrogate node type offers answer, over a trained
// surrogate and the data sets the node finds upstream: the evaluations and
// inputs a training data set offers, the inputs and outputs of a trained
// surrogate, evaluation of new designs and the predicted-versus-actual
// diagnostic. The node checks its status and connections and hands over what
// it holds; nothing here changes a node or a surrogate.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/trained_surrogate.h"
#include "zalvek_tarnova/platform/records.h"

namespace tarnova::surrogate_base {

// ---------------------------------------------------------------------------
// Records

struct EvaluationChoiceResponse {
  std::int64_t param_id = 0;
  std::string name;
  bool is_objective = false;
  bool is_constraint = false;
  static const records::RecordDef<EvaluationChoiceResponse>& record_def();
};

struct EvaluationChoicesResponse {
  std::vector<EvaluationChoiceResponse> evaluations;
  std::int64_t n_evaluations = 0;
  static const records::RecordDef<EvaluationChoicesResponse>& record_def();
};

struct InputChoiceResponse {
  std::int64_t param_id = 0;
  std::string name;
  std::optional<double> lower_bound;
  std::optional<double> upper_bound;
  std::optional<std::int64_t> dbid;
  // Written for an integer or categorical variable only.
  std::optional<DomainKind> domain;
  std::optional<std::vector<std::string>> levels;
  static const records::RecordDef<InputChoiceResponse>& record_def();
  void set_domain(const VariableDomain& d);
};

struct InputChoicesResponse {
  std::vector<InputChoiceResponse> variables;
  std::int64_t n_variables = 0;
  static const records::RecordDef<InputChoicesResponse>& record_def();
};

struct OutputVariableResponse {
  std::int64_t param_id = 0;
  std::string name;
  std::optional<std::int64_t> dbid;
  static const records::RecordDef<OutputVariableResponse>& record_def();
};

struct OutputVariablesResponse {
  std::vector<OutputVariableResponse> variables;
  std::int64_t n_variables = 0;
  static const records::RecordDef<OutputVariablesResponse>& record_def();
};

// Values keyed by parameter id, for one design or for a batch of designs.
// In JSON one object (`{"3": 0.5}`) or an array of such objects, the ids
// written as decimal text.
struct DesignValues {
  std::vector<IdMap<double>> designs;
  bool is_batch = false;
};

// The inputs of designs to evaluate: as DesignValues, and a categorical
// input may be given by its level's name (a JSON string) instead of its index.
struct DesignInputs {
  std::vector<IdMap<double>> designs;
  // Per design (absent at the end: none), the inputs given by a level's name;
  // the design holds no number for them.
  std::vector<IdMap<std::string>> level_names;
  bool is_batch = false;
};

struct EvaluationRequest {
  DesignInputs variables;
  // Given as the query parameter of EvaluateQuery, which joins the body.
  bool include_std = false;
  static const records::RecordDef<EvaluationRequest>& record_def();
};

// The query parameters of `evaluate`.
struct EvaluateQuery {
  bool include_std = false;
  static const records::RecordDef<EvaluateQuery>& record_def();
};

struct EvaluationResponse {
  DesignValues predictions;
  bool is_batch = false;
  // With include_std, for the evaluations whose family gives a deviation.
  std::optional<DesignValues> std;
  static const records::RecordDef<EvaluationResponse>& record_def();
};

struct PredictedVsActualEntry {
  double actual = 0.0;
  double predicted = 0.0;
  std::optional<double> std;
  std::string split;  // "train", "val" or "test"
  static const records::RecordDef<PredictedVsActualEntry>& record_def();
};

struct PredictedVsActualParam {
  std::int64_t eval_param_id = 0;
  std::string eval_param_name;
  std::vector<PredictedVsActualEntry> entries;
  std::optional<double> r2;
  std::optional<double> rmse;
  static const records::RecordDef<PredictedVsActualParam>& record_def();
};

struct PredictedVsActualResponse {
  std::vector<PredictedVsActualParam> params;
  std::int64_t n_train = 0;
  std::int64_t n_val = 0;
  std::int64_t n_test = 0;
  static const records::RecordDef<PredictedVsActualResponse>& record_def();
};

// ---------------------------------------------------------------------------
// Answers
//
// `trained` may be null (a node that holds no trained surrogate): it has no
// inputs and no models. `eval_param_ids` are the evaluations the node is
// configured for, in order.

namespace endpoints {

// Designs a batch is predicted in: a block's answers equal those of its
// designs alone, and a large batch's normalised copy stays small.
inline constexpr std::size_t kEvaluateBlockRows = 16384;

// Every evaluation column of the training data set (objectives and
// constraints included); ValueError when it has none.
EvaluationChoicesResponse evaluation_choices(const DataSet& training);
// Every design-variable column of the training data set; ValueError when it has none.
InputChoicesResponse input_choices(const DataSet& training);

// The configured evaluations with their recorded names and database ids;
// ValueError when none is configured.
OutputVariablesResponse output_variables(const TrainedSurrogate* trained, const std::vector<std::int64_t>& eval_param_ids);
// The trained inputs in input order; ValueError when there are none.
InputChoicesResponse input_variables(const TrainedSurrogate* trained);

// Predictions of every configured evaluation for every design, in the user's
// units. A design must hold every input (ValueError naming the first it
// lacks; other values are ignored); an evaluation without a model fails with
// its id (KeyError). A categorical input takes a level's name or its index
// (0 to k-1), an integer input a whole number; anything else is a ValueError
// naming the variable (and a categorical one's levels). Safe on a compute
// thread.
EvaluationResponse evaluate(const TrainedSurrogate* trained, const std::vector<std::int64_t>& eval_param_ids,
                            const EvaluationRequest& request);

// Known against predicted values of every configured evaluation that has a
// model, over the complete designs of the training, validation and (where it
// holds the evaluation) test data sets, with R² and RMSE over all of them.
PredictedVsActualResponse predicted_vs_actual(const TrainedSurrogate* trained,
                                              const std::vector<std::int64_t>& eval_param_ids, const DataSet& train,
                                              const DataSet& val, const DataSet* test);

}  // namespace endpoints

}  // namespace tarnova::surrogate_base

template <>
struct tarnova::records::Codec<tarnova::surrogate_base::DesignInputs> {
  static bool parse(const json::value& v, surrogate_base::DesignInputs& out, Context& cx);
  static void write(json::Writer& w, const surrogate_base::DesignInputs& d);
  static json::object schema(SchemaContext& sc);
};

template <>
struct tarnova::records::Codec<tarnova::surrogate_base::DesignValues> {
  static bool parse(const json::value& v, surrogate_base::DesignValues& out, Context& cx);
  static void write(json::Writer& w, const surrogate_base::DesignValues& d);
  static json::object schema(SchemaContext& sc);
};
