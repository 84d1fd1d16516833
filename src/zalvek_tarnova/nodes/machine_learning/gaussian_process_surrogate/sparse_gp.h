#pragma once
// Sparse Gaussian process regression on inducing points, for training sets
// too large for the dense kernel matrix: the same kernels, input box and
// target scaling as the exact model (gp_model.h), with m inducing inputs in
// the unit box standing in for the n designs.
//
// Two approximations of the marginal likelihood: the variational free energy
// (a lower bound on the exact one, with the trace term that penalises what the
// inducing points miss) and FITC (the exact likelihood of a model whose prior
// covariance is the Nyström one with its diagonal corrected). Both are
// maximised by L-BFGS with analytic gradients over the log hyperparameters and
// the inducing inputs together. One evaluation costs O(n m^2) and streams the
// designs in row chunks whose count depends on n only, so the figures do not
// depend on how many threads share the chunks; the n x m kernel block is never
// held whole.
#include <Eigen/Core>
#include <atomic>
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gp_model.h"

namespace tarnova::sgp {

using gp::Hyperparameters;
using gp::Kernel;
using gp::Matrix;
using gp::Mean;

enum class Approximation : std::uint8_t { vfe = 0, fitc = 1 };
enum class InducingSelection : std::uint8_t { kmeans_pp = 0, greedy_variance = 1 };

std::string_view approximation_name(Approximation a);
std::string_view inducing_selection_name(InducingSelection s);

struct SparseFitOptions {
  Kernel kernel = Kernel::matern52;
  bool ard = true;
  Mean mean = Mean::constant;
  Approximation approximation = Approximation::vfe;
  InducingSelection selection = InducingSelection::kmeans_pp;
  int n_inducing = 512;
  // Random starts besides the default one (the exact fit's draws); each is
  // scored by one evaluation of the objective and the best one is searched.
  int n_restarts = 5;
  std::uint64_t seed = 0;
  double length_scale_min = 0.01, length_scale_max = 100.0;
  double signal_variance_min = 1e-4, signal_variance_max = 1e4;
  double noise_variance_min = 1e-10, noise_variance_max = 1.0;
  int max_evaluations = 60;  // of the searched start
  int threads = 1;
};

// What a prediction needs, in the unit box and the scaled targets.
struct SparseGpModel {
  Kernel kernel = Kernel::matern52;
  bool ard = true;
  Mean mean = Mean::constant;
  Approximation approximation = Approximation::vfe;
  int n_inputs = 0;
  std::int64_t n_train = 0;  // designs it was fitted on, for the record
  std::vector<double> x_offset, x_scale;
  double y_mean = 0.0, y_scale = 1.0;
  Hyperparameters hyper;
  double jitter = 0.0;  // relative to the signal variance, on the inducing kernel matrix's diagonal
  Matrix Z;             // inducing inputs in the unit box, one per row
  Eigen::VectorXd beta;  // mean weights: mean(x) = k(x, Z) . beta
  // Rows of T, packed lower triangle, with |T k|^2 = k^T (Kuu^-1 - P^-1) k
  // (P = Kuu + Kuf D^-1 Kfu, D the noise or FITC's diagonal): the latent
  // variance is signal_variance - |T k(x, Z)|^2.
  std::vector<double> t_factor;
  double log_marginal_likelihood = 0.0;  // the approximation's objective at the optimum
  // Derived on construction or reading, never stored.
  Matrix Z_by_length;  // Z / l, one input per row, padded to whole vectors of four

  Eigen::Index n_inducing() const { return Z.rows(); }
  // Means and, when `std` is non-null, the latent standard deviations in the
  // targets' units, as the exact model gives them. Each row alone in a fixed
  // order: a design predicts the same alone or in a batch.
  void predict(const Matrix& Xq, Eigen::VectorXd& mean, Eigen::VectorXd* std) const;
  // The noise's standard deviation in the targets' units: combined with the
  // latent one it gives the deviation of a new observation.
  double noise_std() const;
};

// Builds Z_by_length; ValueError on inconsistent fields.
void prepare(SparseGpModel& m);

// One start of the search as the exact fit records it: the random starts are
// only scored ("scored", one evaluation), the best one is searched.
using gp::StartRecord;

struct SparseFitResult {
  SparseGpModel model;
  std::size_t best_start = 0;
  std::vector<StartRecord> starts;
  std::vector<std::pair<int, double>> loss_history;
};

// The cancel flag is checked between chunks of rows (well under a second
// apart at any size); `progress` is told each finished evaluation of the
// search (done, allowed).
struct SparseFitCallbacks {
  const std::atomic<bool>* cancelled = nullptr;
  std::function<void(int done, int allowed)> progress;
};

SparseFitResult fit_sparse_gp(const Matrix& X, const Eigen::VectorXd& y, const SparseFitOptions& options,
                              const SparseFitCallbacks& callbacks);

// The posterior for given hyperparameters and inducing inputs, with `m`'s
// other fields (scaling, kernel, approximation) set; X and y in the unit box
// and scaled. For tests and for the fit's last step.
void build_sparse_posterior(SparseGpModel& m, const Matrix& X_unit, const Eigen::VectorXd& y_unit, int threads,
                            const std::atomic<bool>* cancelled);

// The search's objective (the approximation's negative log marginal
// likelihood) at `m`'s hyperparameters and inducing inputs, and when `grad`
// is non-null its gradient in the search's order: log length scales, log
// signal variance, log noise variance, the inducing inputs row by row. NaN
// when the matrices do not factorise.
double negative_objective(const SparseGpModel& m, const Matrix& X_unit, const Eigen::VectorXd& y_unit,
                          std::vector<double>* grad, int threads = 1);

// Bytes of the memory the fit will take at most, for the check before training.
double sparse_fit_memory_bytes(std::int64_t n, int d, int m, InducingSelection selection, int threads);

// Versioned little-endian bytes under their own magic, so that a stored
// model says which kind it is; from_bytes raises ValueError on anything it
// cannot read and rebuilds a model that predicts bit for bit as the original.
std::vector<std::uint8_t> to_bytes(const SparseGpModel& model);
SparseGpModel from_bytes(std::span<const std::uint8_t> bytes);
// Whether the bytes are a sparse model's (by their magic).
bool is_sparse_bytes(std::span<const std::uint8_t> bytes);

}  // namespace tarnova::sgp

namespace tarnova::records {
template <class E>
struct EnumTraits;
}  // namespace tarnova::records

template <>
struct tarnova::records::EnumTraits<tarnova::sgp::Approximation> {
  using A = tarnova::sgp::Approximation;
  static constexpr std::string_view name = "SparseGaussianProcessApproximation";
  static constexpr std::array values = {
      std::pair{A::vfe, std::string_view("vfe")},
      std::pair{A::fitc, std::string_view("fitc")},
  };
};

template <>
struct tarnova::records::EnumTraits<tarnova::sgp::InducingSelection> {
  using S = tarnova::sgp::InducingSelection;
  static constexpr std::string_view name = "InducingPointSelection";
  static constexpr std::array values = {
      std::pair{S::kmeans_pp, std::string_view("kmeans++")},
      std::pair{S::greedy_variance, std::string_view("greedy_variance")},
  };
};
