// The sparse Gaussian process on training sets beyond the exact model's
// reach: Borehole (8 inputs, noise-free) at 10,000, 20,000 and 50,000 seeded
// uniform designs and Hartmann-6 (6 inputs) with 20,000 designs and Gaussian
// noise of standard deviation 0.05, beside an exact Gaussian process on the
// first 3,000 of them. 2,000 seeded test designs each. Prints one row per
// training: fit time, peak resident memory during the fit (the high-water
// mark, reset before each row), test R² (against the noise-free response),
// the share of test designs within two standard deviations (latent ones
// against the noise-free response; with the noise added against noisy
// observations where the data are noisy) and the prediction time per design
// with its standard deviation (a batch of 2,000, shared with a second
// thread as every large batch is, and one of 256 on the calling thread).
//
//   bench_sparse_gp [--threads T] [--inducing M] [--evaluations E] [--fitc] [--greedy] [--no-exact] [Row ...]
//   (Row: Borehole:10000, Borehole:20000, Borehole:50000, Hartmann-6:20000; default all of them)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "gp_model.h"
#include "sparse_gp.h"
#include "surrogate_test_functions.h"

using namespace tarnova;
using namespace tarnova::bench_functions;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The high-water mark of the resident set, in MiB, since the last reset.
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return NAN;
}

double current_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return NAN;
}

void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

double r2(const Eigen::VectorXd& actual, const Eigen::VectorXd& predicted) {
  return 1.0 - (actual - predicted).squaredNorm() / (actual.array() - actual.mean()).square().sum();
}

double coverage(const Eigen::VectorXd& actual, const Eigen::VectorXd& mean, const Eigen::VectorXd& sd, double extra) {
  int within = 0;
  for (Eigen::Index i = 0; i < actual.size(); ++i)
    within += std::abs(actual(i) - mean(i)) <= 2.0 * std::sqrt(sd(i) * sd(i) + extra * extra);
  return within / static_cast<double>(actual.size());
}

template <class F>
double time_per_call(F&& f) {
  double best = INFINITY;
  for (int round = 0; round < 5; ++round) {
    int calls = 0;
    const auto t0 = Clock::now();
    do {
      f();
      ++calls;
    } while (seconds_since(t0) < 0.1);
    best = std::min(best, seconds_since(t0) / calls);
  }
  return best;
}

struct Row {
  std::string function;
  int n;
  double noise;
};

}  // namespace

int main(int argc, char** argv) {
  int threads = 2, inducing = 512, evaluations = 60;  // the node's defaults
  bool fitc = false, greedy = false, exact = true;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--inducing") == 0 && i + 1 < argc)
      inducing = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--evaluations") == 0 && i + 1 < argc)
      evaluations = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--fitc") == 0)
      fitc = true;
    else if (std::strcmp(argv[i], "--greedy") == 0)
      greedy = true;
    else if (std::strcmp(argv[i], "--no-exact") == 0)
      exact = false;
    else
      only.emplace_back(argv[i]);
  }
  const std::vector<Row> rows = {
      {"Borehole", 10000, 0.0}, {"Borehole", 20000, 0.0}, {"Borehole", 50000, 0.0}, {"Hartmann-6", 20000, 0.05}};
  std::printf(
      "Sparse Gaussian process: Matérn 5/2, ARD, constant mean, %d inducing points (%s), %s, 1 default + 5 scored "
      "random starts, at most %d likelihood evaluations, %d threads.\n\n",
      inducing, greedy ? "greedy variance" : "k-means++", fitc ? "FITC" : "VFE", evaluations, threads);
  std::printf(
      "| function | n | method | fit | evaluations | peak RSS | test R² | within ±2σ (latent, vs truth) | within ±2σ "
      "(with noise, vs observed) | predict+std per design: 2,000 at once (256 on one thread) |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  const std::atomic<bool> never{false};
  for (const Row& row : rows) {
    const std::string key = row.function + ":" + std::to_string(row.n);
    if (!only.empty() && std::find(only.begin(), only.end(), key) == only.end()) continue;
    TestFunction fn;
    for (const TestFunction& f : test_functions())
      if (f.name == row.function) fn = f;
    auto [X, truth] = uniform_designs(fn, row.n, static_cast<std::uint64_t>(row.n) * 7919);
    const auto [X_test, truth_test] = uniform_designs(fn, 2000, 1000003);
    // Noise relative to nothing: σ in the response's own units, as stated.
    Eigen::VectorXd y = truth, y_test = truth_test;
    std::mt19937_64 rng(17);
    std::normal_distribution<double> e(0.0, 1.0);
    if (row.noise > 0) {
      for (Eigen::Index i = 0; i < y.size(); ++i) y(i) += row.noise * e(rng);
      for (Eigen::Index i = 0; i < y_test.size(); ++i) y_test(i) += row.noise * e(rng);
    }

    reset_peak_rss();
    const double rss_before = current_rss_mib();
    sgp::SparseFitOptions o;
    o.n_inducing = inducing;
    o.approximation = fitc ? sgp::Approximation::fitc : sgp::Approximation::vfe;
    o.selection = greedy ? sgp::InducingSelection::greedy_variance : sgp::InducingSelection::kmeans_pp;
    o.max_evaluations = evaluations;
    o.threads = threads;
    auto t0 = Clock::now();
    const sgp::SparseFitResult fit = sgp::fit_sparse_gp(X, y, o, {&never, {}});
    const double fit_s = seconds_since(t0);
    const double peak = peak_rss_mib();
    int evals = 0;
    for (const auto& s : fit.starts) evals += s.evaluations;
    Eigen::VectorXd mean, sd;
    fit.model.predict(X_test, mean, &sd);
    const double predict_us = time_per_call([&] { fit.model.predict(X_test, mean, &sd); }) / 2000.0 * 1e6;
    // Below 512 designs a batch stays on the calling thread.
    const gp::Matrix X_small = X_test.topRows(256);
    Eigen::VectorXd small_mean, small_sd;
    const double predict_one_thread_us =
        time_per_call([&] { fit.model.predict(X_small, small_mean, &small_sd); }) / 256.0 * 1e6;
    const double noise_sd = fit.model.noise_std();
    const double estimate =
        sgp::sparse_fit_memory_bytes(row.n, static_cast<int>(X.cols()), inducing, o.selection, threads) / 1048576.0;
    std::printf("| %s | %d | sparse | %.1f s | %d | %.0f MiB (%.0f before, estimate %.0f) | %.5f | %.3f | %s | %.2f µs (%.2f µs) |\n",
                row.function.c_str(), row.n, fit_s, evals, peak, rss_before, estimate, r2(truth_test, mean),
                coverage(truth_test, mean, sd, 0.0),
                row.noise > 0
                    ? (std::to_string(coverage(y_test, mean, sd, noise_sd)).substr(0, 5) + " (σ_noise " +
                       std::to_string(noise_sd).substr(0, 6) + ")")
                          .c_str()
                    : "–",
                predict_us, predict_one_thread_us);
    std::fflush(stdout);

    if (exact && row.noise > 0) {
      // The exact model on the first 3,000 designs, for comparison.
      const Eigen::Index n3 = std::min<Eigen::Index>(3000, X.rows());
      const gp::Matrix X3 = X.topRows(n3);
      const Eigen::VectorXd y3 = y.head(n3);
      reset_peak_rss();
      const double before = current_rss_mib();
      gp::FitOptions eo;
      eo.threads = threads;
      eo.n_restarts = 1;
      t0 = Clock::now();
      const gp::FitResult ef = gp::fit_gp(X3, y3, eo, {&never, {}});
      const double efit = seconds_since(t0);
      const double epeak = peak_rss_mib();
      int ee = 0;
      for (const auto& s : ef.starts) ee += s.evaluations;
      Eigen::VectorXd em, es;
      ef.model.predict(X_test, em, &es);
      const double enoise = ef.model.y_scale * std::sqrt(ef.model.hyper.noise_variance);
      const double ep = time_per_call([&] { ef.model.predict(X_test, em, &es); }) / 2000.0 * 1e6;
      std::printf("| %s | %d | exact (first 3000, 1 default + 1 random start) | %.1f s | %d | %.0f MiB (%.0f before) | %.5f | %.3f | %.3f | %.2f µs |\n",
                  row.function.c_str(), static_cast<int>(n3), efit, ee, epeak, before, r2(truth_test, em),
                  coverage(truth_test, em, es, 0.0), coverage(y_test, em, es, enoise), ep);
      std::fflush(stdout);
    }
  }
}
