// The exact Gaussian process and the RBF family on the borehole function
// beside scikit-learn's Gaussian process regressor and SciPy's RBF
// interpolator, in one run: the same seeded uniform training designs and 1,000
// test designs go to both sides (as CSV files for bench/surrogate_peer.py,
// run by the Python stack's interpreter on one BLAS thread).
//
// The Gaussian process: Matérn 5/2, one length scale per input, constant
// mean, one start of the hyperparameter search (no random restarts) on
// `--threads` threads; the RBF: thin-plate spline, degree-1 tail. Fit times
// are the best of three for the RBF and one fit for the Gaussian process;
// prediction with the standard deviation per design, 1,000 designs in one call.
//
//   bench_gp_scale [--threads T] [--no-peer] [--peer-max N] [n ...]
//   (default: 2 threads, n = 400 1000 2000 3000, the peer's GP up to n = 2000;
//    TARNOVA_PEER_PYTHON names the interpreter, default ../shared/tools/peer-python)
#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "gp_model.h"
#include "rbf_model.h"
#include "surrogate_test_functions.h"
#include "zalvek_tarnova/lib/dense/dense.h"

using namespace tarnova;
using namespace tarnova::bench_functions;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double r2(const Eigen::VectorXd& y, const Eigen::VectorXd& p) {
  return 1.0 - (y - p).squaredNorm() / (y.array() - y.mean()).square().sum();
}

void write_csv(const std::filesystem::path& path, const Matrix& X, const Eigen::VectorXd& y) {
  std::ofstream out(path);
  char buf[64];
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    for (Eigen::Index k = 0; k < X.cols(); ++k) {
      std::snprintf(buf, sizeof buf, "%.17g,", X(i, k));
      out << buf;
    }
    std::snprintf(buf, sizeof buf, "%.17g\n", y(i));
    out << buf;
  }
}

struct Ours {
  double gp_fit = 0, gp_r2 = 0, gp_predict_us = 0, rbf_fit = 0, rbf_r2 = 0;
  int evaluations = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int threads = 2, peer_max = 2000;
  bool peer = true;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--peer-max") && i + 1 < argc)
      peer_max = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--no-peer"))
      peer = false;
    else
      sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty()) sizes = {400, 1000, 2000, 3000};
  const TestFunction fn = test_functions()[2];
  const auto [X_test, y_test] = uniform_designs(fn, 1000, 1000003);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tarnova-bench-gp-scale";
  std::filesystem::create_directories(dir);
  const std::atomic<bool> never{false};
  std::map<int, Ours> ours;
  std::vector<std::string> peer_names;
  std::printf("Borehole, %d threads, dense kernels at %s\n", threads,
              std::string(instruction_level_name(best_instruction_level())).c_str());
  for (const int n : sizes) {
    const auto [X, y] = uniform_designs(fn, n, static_cast<std::uint64_t>(n) * 7919);
    Ours& o = ours[n];
    gp::FitOptions options;
    options.n_restarts = 0;
    options.threads = threads;
    auto t0 = Clock::now();
    const gp::FitResult fit = gp::fit_gp(X, y, options, {&never, {}});
    o.gp_fit = seconds_since(t0);
    o.evaluations = fit.starts.front().evaluations;
    Eigen::VectorXd mean, sd;
    fit.model.predict(X_test, mean, &sd);
    o.gp_r2 = r2(y_test, mean);
    double best = INFINITY;
    for (int r = 0; r < 5; ++r) {
      t0 = Clock::now();
      fit.model.predict(X_test, mean, &sd);
      best = std::min(best, seconds_since(t0));
    }
    o.gp_predict_us = best / static_cast<double>(X_test.rows()) * 1e6;
    dense::Team team(threads);
    best = INFINITY;
    rbf::RbfModel rm;
    for (int r = 0; r < 3; ++r) {
      t0 = Clock::now();
      rm = rbf::fit_rbf(X, y, rbf::Kernel::thin_plate_spline, 1.0, 1, 0.0, never, &team);
      best = std::min(best, seconds_since(t0));
    }
    o.rbf_fit = best;
    o.rbf_r2 = r2(y_test, rm.predict(X_test));
    std::printf("n = %d: GP %.2f s (%d evaluations, R² %.5f), predict+std %.2f µs; RBF %.1f ms (R² %.5f)\n", n,
                o.gp_fit, o.evaluations, o.gp_r2, o.gp_predict_us, o.rbf_fit * 1e3, o.rbf_r2);
    std::fflush(stdout);
    if (peer) {
      const std::string name = std::string(n <= peer_max ? "gp-rbf-" : "rbf-") + std::to_string(n);
      write_csv(dir / (name + ".train.csv"), X, y);
      write_csv(dir / (name + ".test.csv"), X_test, y_test);
      peer_names.push_back(name);
    }
  }
  std::map<int, boost::json::object> theirs;
  if (peer && !peer_names.empty()) {
    const char* env = std::getenv("TARNOVA_PEER_PYTHON");
    const std::string python = env ? env : std::string(TARNOVA_SOURCE_DIR) + "/../shared/tools/peer-python";
    std::string command = "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 '" + python + "' '" TARNOVA_SOURCE_DIR
                          "/bench/surrogate_peer.py' '" + dir.string() + "'";
    for (const auto& name : peer_names) command += " " + name;
    std::printf("peer: %s\n", command.c_str());
    std::fflush(stdout);
    if (FILE* p = popen(command.c_str(), "r")) {
      char line[4096];
      while (std::fgets(line, sizeof line, p)) {
        boost::system::error_code ec;
        const boost::json::value v = boost::json::parse(line, ec);
        if (!ec && v.is_object()) theirs[static_cast<int>(v.at("n").to_number<double>())] = v.as_object();
      }
      pclose(p);
    }
  }
  auto num = [](const boost::json::object& o, const char* key) {
    const auto* v = o.if_contains(key);
    return v ? v->to_number<double>() : NAN;
  };
  std::printf(
      "\n| n | GP fit | evaluations | GP R² | peer GP fit | peer GP R² | GP speed vs peer | predict+std per design | peer "
      "predict+std | RBF fit | peer RBF fit | RBF speed vs peer | RBF R² | peer RBF R² |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& [n, o] : ours) {
    const boost::json::object t = theirs.count(n) ? theirs[n] : boost::json::object{};
    std::printf("| %d | %.2f s | %d | %.5f | %.2f s | %.5f | %.1f× | %.2f µs | %.1f µs | %.1f ms | %.1f ms | %.2f× | %.5f | %.5f |\n",
                n, o.gp_fit, o.evaluations, o.gp_r2, num(t, "gp_fit_s"), num(t, "gp_r2"), num(t, "gp_fit_s") / o.gp_fit,
                o.gp_predict_us, num(t, "gp_predict_us"), o.rbf_fit * 1e3, num(t, "rbf_fit_s") * 1e3,
                num(t, "rbf_fit_s") / o.rbf_fit, o.rbf_r2, num(t, "rbf_r2"));
  }
}
