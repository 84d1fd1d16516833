#pragma once
// Radial basis function interpolation: f(x) = sum_i w_i phi(|x - x_i|) + a
// polynomial tail of degree -1 (none), 0 (a constant) or 1 (linear), over
// inputs mapped to the unit box of the training designs. The weights solve the
// saddle-point system [A + s I, P; P^T, 0] [w; c] = [y; 0]: by a Cholesky
// factorisation on the null space of P^T where the kernel is positive definite
// there, otherwise by LU with partial pivoting, whose solution is checked by
// its residual, so that a singular system (duplicate designs without
// smoothing) is reported rather than returned. A smoothing s > 0 trades
// exactness at the designs for a smoother surface.
#include <Eigen/Core>
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnova::dense {
class Team;
}

namespace tarnova::rbf {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

enum class Kernel : std::uint8_t {
  thin_plate_spline = 0,
  cubic = 1,
  quintic = 2,
  multiquadric = 3,
  inverse_multiquadric = 4,
  gaussian = 5,
};
inline constexpr Kernel kAllKernels[] = {
    Kernel::thin_plate_spline,    Kernel::cubic,   Kernel::quintic, Kernel::multiquadric,
    Kernel::inverse_multiquadric, Kernel::gaussian};

std::string_view kernel_name(Kernel k);
// Whether the kernel uses the shape parameter epsilon.
bool uses_epsilon(Kernel k);

struct RbfModel {
  Kernel kernel = Kernel::thin_plate_spline;
  double epsilon = 1.0;
  int degree = 1;
  double smoothing = 0.0;
  int n_inputs = 0;
  std::vector<double> x_offset, x_scale;  // x_unit = (x - offset) / scale
  Matrix X;                               // training designs in the unit box
  Eigen::VectorXd weights;                // one per training design
  Eigen::VectorXd tail;                   // polynomial coefficients: 1, x_1 .. x_d
  // Derived: the designs one per column, for vectorised distances.
  Eigen::MatrixXd X_columns;

  // One prediction per row; each row is computed alone in a fixed order, so a
  // design predicts the same alone or in a batch.
  Eigen::VectorXd predict(const Matrix& Xq) const;
};

// Fits on the rows of X and y (no NaN), on the team's threads if one is given.
// ValueError when the system is singular or the result not finite;
// CancelledException when `cancelled` turns true. `groups` (empty, or one
// entry per input: -1, or the categorical input whose indicator columns it
// belongs to) keeps a group's columns, which sum to one, from making the
// linear tail singular: the first of them that varies is left out of it.
RbfModel fit_rbf(const Matrix& X, const Eigen::VectorXd& y, Kernel kernel, double epsilon, int degree, double smoothing,
                 const std::atomic<bool>& cancelled, dense::Team* team = nullptr, std::span<const int> groups = {});

std::vector<std::uint8_t> to_bytes(const RbfModel& model);
RbfModel from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace tarnova::rbf

// The names configurations, answers and stored hyperparameters write: declared
// once, here, for the records and for the model code alike.
namespace tarnova::records {
template <class E>
struct EnumTraits;
}  // namespace tarnova::records

template <>
struct tarnova::records::EnumTraits<tarnova::rbf::Kernel> {
  using K = tarnova::rbf::Kernel;
  static constexpr std::string_view name = "RbfKernel";
  static constexpr std::array values = {
      std::pair{K::thin_plate_spline, std::string_view("thin_plate_spline")},
      std::pair{K::cubic, std::string_view("cubic")},
      std::pair{K::quintic, std::string_view("quintic")},
      std::pair{K::multiquadric, std::string_view("multiquadric")},
      std::pair{K::inverse_multiquadric, std::string_view("inverse_multiquadric")},
      std::pair{K::gaussian, std::string_view("gaussian")},
  };
};
