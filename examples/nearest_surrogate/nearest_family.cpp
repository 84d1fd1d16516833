/*
 * Implements a surrogate whose model is simply its training set. Training stores the selected
 * inputs with one target vector per evaluation parameter, and prediction looks up the closest
 * stored row. The family itself keeps no state: what the methods share travels in NearestModel.
 * The serialize and deserialize methods mirror each other, so a change to the byte layout has to
 * be made in both.
 */
#include "nearest_family.h"

#include <cstring>

#include "zalvek_tarnova/platform/errors.h"

namespace nearest {

// Runs on the compute pool: a real family's long work checks for
// cancellation and reports progress like this.
TrainingResult NearestFamily::train(const TrainingData& data, const ComputeContext& context) const {
  const DataMatrix X = data.selected_X(*data.train);
  const std::vector<std::int64_t>& ids = data.evaluation_param_ids;
  TrainingResult result;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    context.check_cancellation();
    auto m = std::make_shared<NearestModel>();
    m->X = X;
    m->y = data.train->get_parameter_values(ids[k]);
    result.models.insert_or_assign(ids[k], std::move(m));
    // Counts finished parameters, so four ids report 25, 50, 75 and 100.
    context.update_progress(100.0 * static_cast<double>(k + 1) / static_cast<double>(ids.size()));
  }
  return result;
}

Eigen::VectorXd NearestFamily::predict(const SurrogateModel& model, const DataMatrix& X, std::int64_t) const {
  const auto& m = model_as<NearestModel>(model);
  Eigen::VectorXd out(X.rows());
  for (Eigen::Index r = 0; r < X.rows(); ++r) {
    // Squared distances order the rows as true distances do, so no square root is taken.
    Eigen::Index best = 0;
    (m.X.rowwise() - X.row(r)).rowwise().squaredNorm().minCoeff(&best);
    out(r) = m.y(best);
  }
  return out;
}

// Bytes: u32 rows, u32 columns, then the inputs row by row and the targets
// (native doubles; a production family would fix the byte order).
std::vector<std::uint8_t> NearestFamily::serialize(const SurrogateModel& model) const {
  const auto& m = model_as<NearestModel>(model);
  const std::uint32_t dims[2] = {static_cast<std::uint32_t>(m.X.rows()), static_cast<std::uint32_t>(m.X.cols())};
  // Three designs with two inputs take 8 + 8 * (6 + 3) = 80 bytes.
  std::vector<std::uint8_t> out(sizeof dims + sizeof(double) * static_cast<std::size_t>(m.X.size() + m.y.size()));
  std::memcpy(out.data(), dims, sizeof dims);
  std::memcpy(out.data() + sizeof dims, m.X.data(), sizeof(double) * static_cast<std::size_t>(m.X.size()));
  std::memcpy(out.data() + sizeof dims + sizeof(double) * static_cast<std::size_t>(m.X.size()), m.y.data(),
              sizeof(double) * static_cast<std::size_t>(m.y.size()));
  return out;
}

SurrogateModelPtr NearestFamily::deserialize(std::span<const std::uint8_t> data) const {
  std::uint32_t dims[2];
  if (data.size() < sizeof dims) throw ValueError("Nearest model bytes end early");
  std::memcpy(dims, data.data(), sizeof dims);
  // The extra column is the target. Widening before multiplying keeps the product from wrapping at
  // 32 bits.
  const std::size_t values = static_cast<std::size_t>(dims[0]) * (static_cast<std::size_t>(dims[1]) + 1);
  // The remainder matters too: 73 bytes after the header still divide to 9 values. Checking before
  // the resize keeps both copies below inside the data.
  if ((data.size() - sizeof dims) / sizeof(double) != values || (data.size() - sizeof dims) % sizeof(double))
    throw ValueError("Nearest model bytes do not match their dimensions");
  auto m = std::make_shared<NearestModel>();
  m->X.resize(dims[0], dims[1]);
  m->y.resize(dims[0]);
  std::memcpy(m->X.data(), data.data() + sizeof dims, sizeof(double) * static_cast<std::size_t>(m->X.size()));
  std::memcpy(m->y.data(), data.data() + sizeof dims + sizeof(double) * static_cast<std::size_t>(m->X.size()),
              sizeof(double) * dims[0]);
  return m;
}

}  // namespace nearest
