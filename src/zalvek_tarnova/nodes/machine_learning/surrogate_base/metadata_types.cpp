/*
 * Describes three records to the records layer by tying each field name to a struct member, with
 * its required flag and, for some, a description. The metadata record nests the other two:
 * training_metrics holds one metrics record per evaluation id, and available_evaluations lists
 * evaluation records. It also takes in the fields of NodeMetadataBase, so a concrete node type's
 * record can build on the whole set. Each definition is built on first use and then shared.
 */
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/metadata_types.h"

namespace tarnova::surrogate_base {

const records::RecordDef<SurrogateEvaluationInfo>& SurrogateEvaluationInfo::record_def() {
  using E = SurrogateEvaluationInfo;
  // A function-local static is initialised once, even when several threads make the first call,
  // and lives until the program ends, so callers may keep the reference.
  static const auto def =
      records::RecordDef<E>("SurrogateEvaluationInfo", "An evaluation that the training data set offers.")
          .field("param_id", &E::param_id, {.required = true})
          .field("name", &E::name, {.required = true})
          .field("is_objective", &E::is_objective, {.required = true})
          .field("is_constraint", &E::is_constraint, {.required = true});
  return def;
}

const records::RecordDef<SurrogateTrainingMetrics>& SurrogateTrainingMetrics::record_def() {
  using M = SurrogateTrainingMetrics;
  // metric_name is the one field not marked required, as its member starts as "MSE". The two
  // metric values have no such fallback and must be given.
  static const auto def =
      records::RecordDef<M>("SurrogateTrainingMetrics", "The training result of one evaluation's model.")
          .field("param_id", &M::param_id, {.required = true})
          .field("n_training_samples", &M::n_training_samples, {.required = true})
          .field("n_validation_samples", &M::n_validation_samples, {.required = true})
          .field("train_metric", &M::train_metric,
                 {.required = true, .description = "A metric on the training designs (such as MSE or RMSE)"})
          .field("val_metric", &M::val_metric,
                 {.required = true, .description = "The same metric on the validation designs"})
          .field("metric_name", &M::metric_name);
  return def;
}

const records::RecordDef<SurrogateMetadataBase>& SurrogateMetadataBase::record_def() {
  using S = SurrogateMetadataBase;
  // evaluation_param_ids and evaluation_names run in parallel: with ids 7 and 9, the second name
  // belongs to 9, and its metrics sit under the key "9". A change to one list must be made to the
  // other. n_test_designs is left optional because a node may have no test data set, which is not
  // the same as one holding zero designs.
  static const auto def =
      records::RecordDef<S>("SurrogateMetadataBase", "Output metadata of a surrogate training.")
          .base<NodeMetadataBase>()
          .field("n_training_designs", &S::n_training_designs,
                 {.required = true, .description = "Designs used for training"})
          .field("n_validation_designs", &S::n_validation_designs,
                 {.required = true, .description = "Designs used for validation"})
          .field("n_variables", &S::n_variables, {.required = true, .description = "Number of input variables"})
          .field("variable_names", &S::variable_names,
                 {.required = true, .description = "Input variable names, in input order"})
          .field("variables", &S::variables, {.required = true, .description = "The input variables"})
          .field("n_models_trained", &S::n_models_trained,
                 {.required = true, .description = "Number of models trained"})
          .field("evaluation_param_ids", &S::evaluation_param_ids,
                 {.required = true, .description = "The evaluations trained"})
          .field("evaluation_names", &S::evaluation_names,
                 {.required = true, .description = "Their names, in the same order"})
          .field("training_metrics", &S::training_metrics,
                 {.required = true, .description = "Metrics per evaluation, keyed by the evaluation id"})
          .field("available_evaluations", &S::available_evaluations,
                 {.required = true, .description = "Every evaluation that the training data set offers"})
          .field("n_test_designs", &S::n_test_designs,
                 {.description = "Designs in the test data set; null when there is none"})
          .extra(records::Extra::Forbid);
  return def;
}

}  // namespace tarnova::surrogate_base
