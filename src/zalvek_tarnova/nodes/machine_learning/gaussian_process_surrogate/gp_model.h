#pragma once
// Gaussian process regression: a stationary kernel (Matérn 5/2, Matérn 3/2 or
// squared exponential) with one length scale per input or one for all, a
// signal variance and a white-noise variance, over inputs mapped to the unit
// box of the training designs and targets centred (constant mean) and scaled.
//
// Categorical inputs (cells holding a level's code) take no part in the
// distance: the kernel is the stationary one over the numeric (continuous
// and integer) inputs times, per categorical input c, an exchangeable
// correlation over its levels, 1 for the same level and exp(-decay_c) for
// any two different ones (one hyperparameter per categorical input, learned
// with the others). With level scales, each level a of c also scales the
// response by its own s_ca (the first level's fixed at 1, the signal
// variance standing for it): the factor becomes s_ca s_cb times the
// correlation, so that levels whose responses differ in amplitude still
// share their shape.
//
// The hyperparameters maximise the log marginal likelihood: L-BFGS with
// analytic gradients in log space within bounds, from a default start and
// from seeded random starts, the starts run in parallel. The posterior keeps
// the Cholesky factor's inverse so that a prediction costs one kernel vector
// and one triangular product per design, and never refactorises.
#include <Eigen/Core>
#include <atomic>
#include <array>
#include <cstdint>
#include <string_view>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tarnova::dense {
class Team;
}

namespace tarnova::gp {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

enum class Kernel : std::uint8_t { matern52 = 0, matern32 = 1, squared_exponential = 2 };
enum class Mean : std::uint8_t { zero = 0, constant = 1 };

std::string_view kernel_name(Kernel k);
std::string_view mean_name(Mean m);

// Hyperparameters in their natural units (the unit box, scaled targets).
struct Hyperparameters {
  std::vector<double> length_scales;  // one per numeric input, or one for all
  double signal_variance = 1.0;
  double noise_variance = 1e-6;
  // One per categorical input, in input order: two different levels
  // correlate exp(-decay).
  std::vector<double> category_decays{};
  // Per categorical input, one scale per level (all 1 without level scales).
  std::vector<std::vector<double>> level_scales{};
};

struct FitOptions {
  Kernel kernel = Kernel::matern52;
  bool ard = true;
  Mean mean = Mean::constant;
  int n_restarts = 5;  // random starts besides the default one
  std::uint64_t seed = 0;
  double length_scale_min = 0.01, length_scale_max = 100.0;
  double signal_variance_min = 1e-4, signal_variance_max = 1e4;
  double noise_variance_min = 1e-10, noise_variance_max = 1.0;
  int max_evaluations = 400;  // per start
  // Threads for the search (at least 1): as many starts run at once as there
  // are threads, and the threads left over share the matrix work of a start.
  // The result does not depend on the number.
  int threads = 1;
  // Starts that may run at once, for the memory each takes (at least 1).
  int max_parallel_starts = 1 << 20;
  // Per input, the level count of a categorical input and 0 for a numeric
  // one; empty when every input is numeric.
  std::vector<std::uint32_t> input_levels{};
  // The box of each categorical input's decay: a correlation between two
  // levels from exp(-20) (unrelated) to exp(-0.001) (alike).
  double category_decay_min = 1e-3, category_decay_max = 20.0;
  // Whether each level past the first has a scale of its own, searched
  // within [1/level_scale_range, level_scale_range].
  bool level_scales = false;
  double level_scale_range = 10.0;
};

// The inputs a kernel measures distances over and those it correlates by
// level, from a model's level counts (empty: every input numeric).
struct InputKinds {
  std::vector<int> numeric, categorical;
  static InputKinds of(const std::vector<std::uint32_t>& levels, int n_inputs);
};

// The posterior given hyperparameters: what a prediction needs.
struct GpModel {
  Kernel kernel = Kernel::matern52;
  bool ard = true;
  Mean mean = Mean::constant;
  int n_inputs = 0;
  // Per input, as FitOptions::input_levels; a categorical input keeps its
  // codes (offset 0, scale 1).
  std::vector<std::uint32_t> input_levels;
  std::vector<double> x_offset, x_scale;  // x_unit = (x - offset) / scale
  double y_mean = 0.0, y_scale = 1.0;     // y = y_mean + y_scale * y_unit
  Hyperparameters hyper;
  Matrix X;             // training designs in the unit box, one per row
  Eigen::VectorXd y;    // scaled training targets
  double jitter = 0.0;  // added to the diagonal beyond the noise
  // Derived by build_posterior, never stored.
  Eigen::VectorXd alpha;          // (K + s2 I)^-1 y
  std::vector<double> l_inverse;  // rows of L^-1, packed lower triangle
  Matrix X_by_length;             // X / l, one numeric input per row
  InputKinds kinds;
  Eigen::MatrixXd codes;          // the categorical inputs' codes, one input per column
  double log_marginal_likelihood = 0.0;

  bool has_categorical() const { return !kinds.categorical.empty(); }
  // kinds and codes from input_levels and X; ValueError when a categorical
  // cell of X is not one of its input's codes.
  void derive_inputs();
  // Multiplies the correlations k (one per training design) of a design
  // with inputs xq by its categorical correlations with the training designs.
  // Returns the design's own categorical factor (its prior variance over
  // the signal variance); NaN when one of its codes is NaN.
  double apply_query_categories(const Eigen::Ref<const Eigen::RowVectorXd>& xq, double* k) const;

  Eigen::Index n_train() const { return X.rows(); }
  // Means, and when `std` is non-null the predictive standard deviations of
  // the latent function, in the targets' units. Each row is computed alone in a
  // fixed order, so a design predicts the same alone or in a batch.
  void predict(const Matrix& Xq, Eigen::VectorXd& mean, Eigen::VectorXd* std) const;
};

// Kernel matrix, Cholesky factor (with escalating jitter when the matrix is
// not numerically positive definite) and the derived fields of `m`, from its
// stored fields, on the team's threads if one is given. ValueError when no
// jitter makes the matrix factorable.
void build_posterior(GpModel& m, dense::Team* team = nullptr);

struct StartRecord {
  std::vector<double> start, result;  // log hyperparameters
  double negative_log_marginal_likelihood = 0.0;
  int evaluations = 0;
  bool failed = false;  // raised an error: no result
  std::string status;
};

struct FitResult {
  GpModel model;
  std::size_t best_start = 0;
  std::vector<StartRecord> starts;
  // The best start's search: (evaluation number, negative log marginal
  // likelihood) at each evaluation that lowered it.
  std::vector<std::pair<int, double>> loss_history;
};

// What the fit sees of its caller: the cancel flag (checked at every
// objective evaluation) and a report after each finished start.
struct FitCallbacks {
  const std::atomic<bool>* cancelled = nullptr;
  std::function<void(int finished, int total)> start_finished;
};

// Fits on the rows of X and y (no NaN). Throws CancelledException when
// cancelled, ValueError when no start gives a usable model.
FitResult fit_gp(const Matrix& X, const Eigen::VectorXd& y, const FitOptions& options, const FitCallbacks& callbacks);

// What both Gaussian process models fit on: the designs in the unit box of
// their ranges (a constant input keeps scale 1) and the targets centred (for
// a constant mean) and divided by their spread. ValueError for no design,
// values that are not finite, or targets too large to scale.
struct TrainingScaling {
  std::vector<double> x_offset, x_scale;  // x_unit = (x - offset) / scale
  double y_mean = 0.0, y_scale = 1.0;     // y = y_mean + y_scale * y_unit
  Matrix X;
  Eigen::VectorXd y;
};
TrainingScaling scale_training(const Matrix& X, const Eigen::VectorXd& y, Mean mean);

// The hyperparameter search's box in log space (the length scales, the
// signal variance, the noise variance) and its starts: the default (length
// scales of half the box, unit signal, little noise), then `n_restarts`
// seeded draws where good optima usually lie rather than over the whole box,
// drawn in one sequence so that a seed fixes all of them.
struct SearchStarts {
  std::vector<double> lower, upper;
  std::vector<std::vector<double>> starts;
};
SearchStarts search_starts(int n_length_scales, double length_scale_min, double length_scale_max,
                           double signal_variance_min, double signal_variance_max, double noise_variance_min,
                           double noise_variance_max, int n_restarts, std::uint64_t seed);
// The same from a fit's options (the exact or the sparse model's).
template <class Options>
SearchStarts search_starts(int n_length_scales, const Options& o) {
  return search_starts(n_length_scales, o.length_scale_min, o.length_scale_max, o.signal_variance_min,
                       o.signal_variance_max, o.noise_variance_min, o.noise_variance_max, o.n_restarts, o.seed);
}

// Names of the log hyperparameters in the optimiser's order: the length
// scales, the signal and noise variances, then with categorical inputs
// (`input_levels` as FitOptions') each one's decay followed, with level
// scales, by the scales of its levels past the first. A length scale and a
// decay are named by the position of their input.
std::vector<std::string> parameter_names(int n_inputs, bool ard, const std::vector<std::uint32_t>& input_levels = {},
                                         bool level_scales = false);

// Versioned little-endian bytes; from_bytes raises ValueError on anything it
// cannot read and rebuilds a model that predicts bit for bit as the original.
std::vector<std::uint8_t> to_bytes(const GpModel& model);
GpModel from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace tarnova::gp

// The names configurations, answers and stored hyperparameters write: declared
// once, here, for the records and for the model code alike.
namespace tarnova::records {
template <class E>
struct EnumTraits;
}  // namespace tarnova::records

template <>
struct tarnova::records::EnumTraits<tarnova::gp::Kernel> {
  using K = tarnova::gp::Kernel;
  static constexpr std::string_view name = "GaussianProcessKernel";
  static constexpr std::array values = {
      std::pair{K::matern52, std::string_view("matern52")},
      std::pair{K::matern32, std::string_view("matern32")},
      std::pair{K::squared_exponential, std::string_view("squared_exponential")},
  };
};

template <>
struct tarnova::records::EnumTraits<tarnova::gp::Mean> {
  using M = tarnova::gp::Mean;
  static constexpr std::string_view name = "GaussianProcessMean";
  static constexpr std::array values = {
      std::pair{M::constant, std::string_view("constant")},
      std::pair{M::zero, std::string_view("zero")},
  };
};
