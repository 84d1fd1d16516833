// Accuracy and speed of the Gaussian process and radial basis function
// surrogates on Branin, Hartmann-6 and the borehole function: seeded uniform
// training designs of three sizes each, 1,000 seeded test designs. Prints one
// table row per (function, size): test R² and RMSE, fit time, prediction time
// per design (the Gaussian process with its standard deviation), beside the
// figures the scikit-learn Gaussian process regressor and the SciPy RBF
// interpolator reached on the same problems where known.
//
//   bench_surrogates [--quick] [Function:n ...]
//   (--quick: the smallest size of each function; Function:n, e.g. Borehole:400, only those rows)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gp_loo.h"
#include "gp_model.h"
#include "rbf_model.h"
#include "surrogate_test_functions.h"

using namespace tarnova;
using namespace tarnova::bench_functions;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Quality {
  double r2, rmse;
};

Quality quality(const Eigen::VectorXd& actual, const Eigen::VectorXd& predicted) {
  const Eigen::ArrayXd r = actual.array() - predicted.array();
  const double ss_tot = (actual.array() - actual.mean()).square().sum();
  return {1.0 - r.square().sum() / ss_tot, std::sqrt(r.square().mean())};
}

// Seconds per call of `f`: the best of five rounds of at least 0.06 s each,
// so that other work on the machine inflates the figure as little as possible.
template <class F>
double time_per_call(F&& f) {
  double best = INFINITY;
  for (int round = 0; round < 5; ++round) {
    int calls = 0;
    const auto t0 = Clock::now();
    do {
      f();
      ++calls;
    } while (seconds_since(t0) < 0.06);
    best = std::min(best, seconds_since(t0) / calls);
  }
  return best;
}

struct Reference {
  double gp_r2, gp_fit_s, gp_predict_us, rbf_r2;
};

// The Python stack's figures on the same problems (constant x Matérn 5/2 ARD +
// white noise, one default and five random starts; thin-plate RBF, degree 1).
const std::map<std::pair<std::string, int>, Reference> kReference = {
    {{"Branin", 40}, {0.9998, 0.263, 1.6, 0.975}},     {{"Branin", 100}, {0.9999, 0.757, 5.1, 0.988}},
    {{"Hartmann-6", 120}, {0.633, 0.797, 7.1, 0.600}}, {{"Hartmann-6", 300}, {0.744, 7.6, 45, 0.718}},
    {{"Borehole", 160}, {1.0000, 1.83, 12, 0.994}},    {{"Borehole", 400}, {1.0000, 13.9, 43, 0.998}},
};

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0)
      quick = true;
    else
      only.emplace_back(argv[i]);
  }
  const std::map<std::string, std::vector<int>> sizes = {
      {"Branin", {20, 40, 100}}, {"Hartmann-6", {60, 120, 300}}, {"Borehole", {80, 160, 400}}};
  const std::atomic<bool> never{false};
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  std::printf(
      "Gaussian process: Matérn 5/2, one length scale per input, constant mean, 1 default + 5 random starts, "
      "%d threads. RBF: thin-plate spline, degree-1 tail, no smoothing.\n\n",
      threads);
  std::printf(
      "| function | n | GP R² | GP RMSE | GP fit (likelihood evaluations) | GP predict+std | RBF R² | RBF RMSE | RBF "
      "fit | RBF predict "
      "| ref GP R² | ref GP fit | ref GP predict | ref RBF R² |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  // The Gaussian process's leave-one-out (closed form) against its test figures.
  std::vector<std::string> cv_rows;
  for (const TestFunction& fn : test_functions()) {
    const auto [X_test, y_test] = uniform_designs(fn, 1000, 1000003);
    for (int n : sizes.at(fn.name)) {
      if (quick && n != sizes.at(fn.name).front()) continue;
      if (!only.empty() && std::find(only.begin(), only.end(), fn.name + ":" + std::to_string(n)) == only.end())
        continue;
      const auto [X, y] = uniform_designs(fn, n, static_cast<std::uint64_t>(n) * 7919);

      gp::FitOptions options;
      options.threads = threads;
      auto t0 = Clock::now();
      const gp::FitResult fit = gp::fit_gp(X, y, options, {&never, {}});
      const double gp_fit = seconds_since(t0);
      int evaluations = 0;
      for (const auto& st : fit.starts) evaluations += st.evaluations;
      Eigen::VectorXd mean, sd;
      fit.model.predict(X_test, mean, &sd);
      const Quality gq = quality(y_test, mean);
      const double gp_predict = time_per_call([&] { fit.model.predict(X_test, mean, &sd); }) / 1000.0;
      {
        Eigen::VectorXd loo_mean, loo_sd;
        gp::leave_one_out(fit.model, loo_mean, loo_sd);
        const Quality lq = quality(y, loo_mean);
        int within = 0, test_within = 0;
        for (Eigen::Index i = 0; i < y.size(); ++i) within += std::abs(y(i) - loo_mean(i)) <= 1.96 * loo_sd(i);
        // Test coverage with the observation noise added, as the held-out deviations carry it.
        const double noise = (fit.model.hyper.noise_variance + fit.model.jitter) * fit.model.y_scale * fit.model.y_scale;
        for (Eigen::Index i = 0; i < y_test.size(); ++i)
          test_within += std::abs(y_test(i) - mean(i)) <= 1.96 * std::sqrt(sd(i) * sd(i) + noise);
        char row[256];
        std::snprintf(row, sizeof row, "| %s | %d | %.4f | %.4f | %+.4f | %.3f | %.3f |\n", fn.name.c_str(), n, lq.r2,
                      gq.r2, lq.r2 - gq.r2, static_cast<double>(within) / static_cast<double>(y.size()),
                      static_cast<double>(test_within) / static_cast<double>(y_test.size()));
        cv_rows.emplace_back(row);
      }

      t0 = Clock::now();
      const rbf::RbfModel rm = rbf::fit_rbf(X, y, rbf::Kernel::thin_plate_spline, 1.0, 1, 0.0, never);
      const double rbf_fit = seconds_since(t0);
      Eigen::VectorXd rp = rm.predict(X_test);
      const Quality rq = quality(y_test, rp);
      const double rbf_predict = time_per_call([&] { rp = rm.predict(X_test); }) / 1000.0;

      std::printf("| %s | %d | %.4f | %.4g | %.0f ms (%d) | %.2f µs | %.4f | %.4g | %.1f ms | %.2f µs |",
                  fn.name.c_str(), n, gq.r2, gq.rmse, gp_fit * 1e3, evaluations, gp_predict * 1e6, rq.r2, rq.rmse,
                  rbf_fit * 1e3, rbf_predict * 1e6);
      if (auto it = kReference.find({fn.name, n}); it != kReference.end())
        std::printf(" %.4f | %.0f ms | %.1f µs | %.3f |\n", it->second.gp_r2, it->second.gp_fit_s * 1e3,
                    it->second.gp_predict_us, it->second.rbf_r2);
      else
        std::printf(" | | | |\n");
      std::fflush(stdout);
    }
  }
  std::printf("\nGaussian process, leave-one-out in closed form against 1,000 test designs:\n\n");
  std::printf("| function | n | LOO R² | test R² | difference | LOO coverage_95 | test coverage_95 |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const auto& r : cv_rows) std::fputs(r.c_str(), stdout);
}
