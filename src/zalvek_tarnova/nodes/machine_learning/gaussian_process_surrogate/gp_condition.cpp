// What the Gaussian process family adds for design exploration, at its
// fitted hyperparameters: the model conditioned on further designs (the
// training designs and targets grow by the given rows and the posterior is
// built again, no new fit), which batches of infill proposals use to believe
// their earlier proposals' predictions; and its leave-one-out predictions in
// closed form, its cross-validation.
#include "gaussian_process_family.h"
#include "gp_loo.h"

namespace tarnova::builtin::gaussian_process_surrogate {

SurrogateModelPtr GaussianProcessFamily::condition(const SurrogateModel& model, const DataMatrix& X,
                                                   const Eigen::VectorXd& y) const {
  // A sparse model keeps its posterior, not its designs: it cannot grow.
  if (dynamic_cast<const SparseGaussianProcessSurrogateModel*>(&model)) return nullptr;
  gp::GpModel m = model_as<GaussianProcessSurrogateModel>(model).model;
  if (X.cols() != m.n_inputs || X.rows() != y.size())
    throw ValueError("Designs to condition on must have " + std::to_string(m.n_inputs) + " inputs and one target each");
  const Eigen::Index n = m.X.rows(), extra = X.rows();
  gp::Matrix grown(n + extra, m.n_inputs);
  grown.topRows(n) = m.X;
  Eigen::VectorXd targets(n + extra);
  targets.head(n) = m.y;
  for (Eigen::Index r = 0; r < extra; ++r) {
    for (int j = 0; j < m.n_inputs; ++j) {
      const auto sj = static_cast<std::size_t>(j);
      grown(n + r, j) = (X(r, j) - m.x_offset[sj]) / m.x_scale[sj];
    }
    targets(n + r) = (y(r) - m.y_mean) / m.y_scale;
  }
  m.X = std::move(grown);
  m.y = std::move(targets);
  gp::build_posterior(m);
  return std::make_shared<const GaussianProcessSurrogateModel>(std::move(m));
}

std::optional<ComparisonPrediction> GaussianProcessFamily::leave_one_out(const SurrogateModel& model) const {
  if (dynamic_cast<const SparseGaussianProcessSurrogateModel*>(&model)) return std::nullopt;
  ComparisonPrediction out;
  Eigen::VectorXd sd;
  gp::leave_one_out(model_as<GaussianProcessSurrogateModel>(model).model, out.mean, sd);
  out.std = std::move(sd);
  return out;
}

bool GaussianProcessFamily::cross_validates_by_refitting(const SurrogateModel& model) const {
  return !dynamic_cast<const SparseGaussianProcessSurrogateModel*>(&model);
}

}  // namespace tarnova::builtin::gaussian_process_surrogate
