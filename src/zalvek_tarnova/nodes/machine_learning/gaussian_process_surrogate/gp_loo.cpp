/*
 * Accumulates the diagonal of K^-1 from the stored factor, then combines it with alpha, so nothing
 * is factorised again.
 */
#include "gp_loo.h"

#include <cmath>

namespace tarnova::gp {

void leave_one_out(const GpModel& m, Eigen::VectorXd& mean, Eigen::VectorXd& std) {
  const Eigen::Index n = m.n_train();
  // [K^-1]_ii = sum over k >= i of (L^-1)_ki^2, L^-1 packed by rows.
  Eigen::VectorXd inv_diag = Eigen::VectorXd::Zero(n);
  // `at` follows the packed rows: k = 2, i = 1 reads entry 4.
  for (Eigen::Index k = 0, at = 0; k < n; ++k)
    for (Eigen::Index i = 0; i <= k; ++i, ++at) {
      const double v = m.l_inverse[static_cast<std::size_t>(at)];
      inv_diag(i) += v * v;
    }
  mean.resize(n);
  std.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    mean(i) = m.y_mean + m.y_scale * (m.y(i) - m.alpha(i) / inv_diag(i));
    // A spread takes the target scale but not the offset.
    std(i) = m.y_scale * std::sqrt(1.0 / inv_diag(i));
  }
}

}  // namespace tarnova::gp
