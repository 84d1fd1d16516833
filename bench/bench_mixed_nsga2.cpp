// NSGA-II over a mixed space whose front is known: a material (categorical,
// three levels) and two whole numbers n1 in [0, 200] and n2 in [0, 100].
//
//   u = n1 / 200, w = |n2 - t_c| / 50 with t = (10, 50, 90) by level c,
//   f1 = u + 0.2 w,  f2 = 1 - u + (u - m_c)^2 + 0.2 w with m = (1/6, 1/2, 5/6).
//
// Every level's curve touches the line f2 = 1 - f1 at its own m_c, so the
// front is the lower envelope of three scallops, each level owning a third of
// it, at n2 = t_c. The space has 3 x 201 x 101 = 60903 designs; the true
// front (201 points, twice what the population holds) is found by
// enumerating them. Prints, over a number of seeds, the hypervolume of the
// found front against the true one, overall and in each level's slice of f1
// (from the level's first point on the true front to the next level's), the
// true front points found, and the designs evaluated that were not valid.
// Exits non-zero when a run misses the goal: the hypervolume within 2 % of
// the true one overall and in every level's slice, and every design valid.
// For comparison, the same search with real operators over the bounds
// widened by half a step, the designs rounded before they are evaluated.
//
//   bench_mixed_nsga2 [runs] [population] [generations]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <vector>

#include "nsga2.h"

using namespace tarnova::moo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kCentre[3] = {1.0 / 6, 0.5, 5.0 / 6};
constexpr double kTarget[3] = {10, 50, 90};
constexpr int kN1 = 200, kN2 = 100;

void objectives(double c, double n1, double n2, double& f1, double& f2) {
  const auto level = static_cast<int>(c);
  const double u = n1 / kN1, w = std::abs(n2 - kTarget[level]) / (kN2 / 2.0);
  f1 = u + 0.2 * w;
  f2 = 1.0 - u + (u - kCentre[level]) * (u - kCentre[level]) + 0.2 * w;
}

Problem problem() {
  Problem p;
  p.lower = {0, 0, 0};
  p.upper = {2, kN1, kN2};
  p.kinds = {VariableKind::categorical, VariableKind::integer, VariableKind::integer};
  p.n_objectives = 2;
  p.evaluate = [](const Matrix& X, Matrix& F, Matrix&) {
    for (Eigen::Index r = 0; r < X.rows(); ++r) objectives(X(r, 0), X(r, 1), X(r, 2), F(r, 0), F(r, 1));
  };
  return p;
}

struct Point {
  double c, n1, n2, f1, f2;
};

// The non-dominated points among `points`: by f1 (then f2), each point that
// lowers the least f2 seen so far.
std::vector<Point> front_of(std::vector<Point> points) {
  std::sort(points.begin(), points.end(),
            [](const Point& a, const Point& b) { return a.f1 < b.f1 || (a.f1 == b.f1 && a.f2 < b.f2); });
  std::vector<Point> front;
  double least = std::numeric_limits<double>::infinity();
  for (const auto& p : points)
    if (p.f2 < least) {
      front.push_back(p);
      least = p.f2;
    }
  return front;
}

// The hypervolume of `points` (f1, f2 minimised, up to `reference`) within
// the slice from < f1 <= to: the integral over f1 of the reference's f2 less
// the least f2 attained by points at or left of f1.
double slice_volume(std::vector<Point> points, double from, double to, const std::vector<double>& reference) {
  std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.f1 < b.f1; });
  double area = 0.0, attained = reference[1];
  for (std::size_t i = 0; i < points.size(); ++i) {
    attained = std::min(attained, points[i].f2);
    const double left = std::max(points[i].f1, from);
    const double right = std::min(i + 1 < points.size() ? points[i + 1].f1 : reference[0], to);
    if (right > left) area += (right - left) * (reference[1] - attained);
  }
  return area;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const int population = argc > 2 ? std::atoi(argv[2]) : 100;
  const int generations = argc > 3 ? std::atoi(argv[3]) : 100;
  const std::vector<double> reference = {1.1, 1.1};

  std::vector<Point> all;
  for (int c = 0; c < 3; ++c)
    for (int n1 = 0; n1 <= kN1; ++n1)
      for (int n2 = 0; n2 <= kN2; ++n2) {
        Point p{double(c), double(n1), double(n2), 0, 0};
        objectives(p.c, p.n1, p.n2, p.f1, p.f2);
        all.push_back(p);
      }
  const std::vector<Point> truth = front_of(all);
  std::set<std::vector<double>> true_designs;
  for (const auto& p : truth) true_designs.insert({p.c, p.n1, p.n2});
  // Each level's slice of f1: from its first point on the true front to the
  // next level's (the front runs through the levels in order).
  int per_level[3] = {0, 0, 0};
  double slice[4] = {0, 0, 0, reference[0]};
  for (const auto& p : truth) {
    const int c = static_cast<int>(p.c);
    if (per_level[c]++ == 0 && c > 0) slice[c] = p.f1;
  }
  double true_hv[4];
  true_hv[0] = slice_volume(truth, 0, reference[0], reference);
  for (int level = 0; level < 3; ++level) true_hv[level + 1] = slice_volume(truth, slice[level], slice[level + 1], reference);
  std::printf("mixed NSGA-II: 1 categorical (3 levels) + 2 integer inputs, %zu designs, true front %zu points "
              "(levels %d / %d / %d), true hypervolume %.6f (reference 1.1, 1.1)\n",
              all.size(), truth.size(), per_level[0], per_level[1], per_level[2], true_hv[0]);
  std::printf("population %d, generations %d, %d seeded runs\n", population, generations, runs);

  struct Figures {
    double mean_ratio = 0, worst_ratio = 1, worst_level_ratio = 1, seconds = 0, mean_found = 0;
    std::size_t fewest_found = 0, invalid = 0, evaluated = 0;
  };
  // `operators`: NSGA-II crossing and mutating by kind; otherwise real
  // operators over the bounds widened by half a step, the designs rounded
  // before they are evaluated.
  auto search = [&](bool operators) {
    const Problem p = problem();
    Figures fig;
    fig.fewest_found = truth.size();
    for (int run = 0; run < runs; ++run) {
      Options o;
      o.population = static_cast<std::size_t>(population);
      o.generations = static_cast<std::size_t>(generations);
      o.seed = static_cast<std::uint64_t>(1000 + run);
      Problem searched = p;
      if (!operators) {
        searched.kinds.clear();
        for (std::size_t j = 0; j < 3; ++j) searched.lower[j] -= 0.5, searched.upper[j] += 0.5;
      }
      // Every design evaluated is checked, not only the output.
      searched.evaluate = [&](const Matrix& X, Matrix& F, Matrix& G) {
        Matrix R = X;
        if (!operators)
          for (Eigen::Index r = 0; r < R.rows(); ++r)
            for (Eigen::Index j = 0; j < 3; ++j) R(r, j) = snap(VariableKind::integer, R(r, j), p.lower[j], p.upper[j]);
        for (Eigen::Index r = 0; r < R.rows(); ++r)
          if (!valid_designs(p, R.row(r))) ++fig.invalid;
        fig.evaluated += static_cast<std::size_t>(R.rows());
        p.evaluate(R, F, G);
      };
      const auto t0 = Clock::now();
      const Result r = nsga2(searched, o);
      fig.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      std::vector<Point> found;
      std::set<std::vector<double>> distinct;
      for (std::size_t i : r.front) {
        std::vector<double> x(3);
        for (Eigen::Index j = 0; j < 3; ++j)
          x[j] = snap(VariableKind::integer, r.final_population.X(static_cast<Eigen::Index>(i), j), p.lower[j], p.upper[j]);
        if (!distinct.insert(x).second) continue;
        Point q{x[0], x[1], x[2], 0, 0};
        objectives(q.c, q.n1, q.n2, q.f1, q.f2);
        found.push_back(q);
      }
      std::size_t on_front = 0;
      for (const auto& d : distinct) on_front += true_designs.count(d);
      const double ratio = slice_volume(found, 0, reference[0], reference) / true_hv[0];
      double level_ratio = 1.0;
      for (int level = 0; level < 3; ++level)
        level_ratio =
            std::min(level_ratio, slice_volume(found, slice[level], slice[level + 1], reference) / true_hv[level + 1]);
      fig.worst_ratio = std::min(fig.worst_ratio, ratio);
      fig.worst_level_ratio = std::min(fig.worst_level_ratio, level_ratio);
      fig.mean_ratio += ratio / runs;
      fig.fewest_found = std::min(fig.fewest_found, on_front);
      fig.mean_found += double(on_front) / runs;
    }
    return fig;
  };
  auto print = [&](const char* what, const Figures& f) {
    std::printf("%s:\n  hypervolume / true: mean %.5f, worst %.5f; worst level slice / its true slice %.5f\n", what,
                f.mean_ratio, f.worst_ratio, f.worst_level_ratio);
    std::printf("  true front points found: mean %.1f, fewest %zu of %zu\n", f.mean_found, f.fewest_found,
                truth.size());
    std::printf("  designs evaluated %zu, not valid %zu; %.3f s per run\n", f.evaluated, f.invalid, f.seconds / runs);
  };
  const Figures mixed = search(true);
  print("integer and categorical operators", mixed);
  print("real operators, designs rounded (for comparison)", search(false));
  const bool ok = mixed.worst_ratio >= 0.98 && mixed.worst_level_ratio >= 0.98 && mixed.invalid == 0;
  std::printf("goal (every run within 2%% overall and per level, every design valid): %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}
