// The multi-objective search on problems whose fronts are known, its sorting
// and crowding by hand, and the exact hypervolume against counted unit cells.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "hypervolume.h"
#include "nsga2.h"

using namespace tarnova::moo;

namespace {

Matrix rows(std::initializer_list<std::initializer_list<double>> values) {
  Matrix m(static_cast<Eigen::Index>(values.size()), static_cast<Eigen::Index>(values.begin()->size()));
  Eigen::Index r = 0;
  for (const auto& row : values) {
    Eigen::Index c = 0;
    for (double v : row) m(r, c++) = v;
    ++r;
  }
  return m;
}

// ZDT1 in n variables: front f2 = 1 - sqrt(f1) at x2..xn = 0.
Problem zdt1(std::size_t n) {
  Problem p;
  p.lower.assign(n, 0.0);
  p.upper.assign(n, 1.0);
  p.n_objectives = 2;
  p.evaluate = [](const Matrix& X, Matrix& F, Matrix&) {
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
      const double g = 1.0 + 9.0 * X.row(r).tail(X.cols() - 1).sum() / static_cast<double>(X.cols() - 1);
      F(r, 0) = X(r, 0);
      F(r, 1) = g * (1.0 - std::sqrt(X(r, 0) / g));
    }
  };
  return p;
}

Matrix front_of(const Result& r) {
  Matrix F(static_cast<Eigen::Index>(r.front.size()), r.final_population.F.cols());
  for (std::size_t i = 0; i < r.front.size(); ++i)
    F.row(static_cast<Eigen::Index>(i)) = r.final_population.F.row(static_cast<Eigen::Index>(r.front[i]));
  return F;
}

}  // namespace

TEST(Nsga2Sorting, FrontsUnderConstraintDomination) {
  // Rows 0-2 feasible: 0 and 1 trade off, 2 is dominated by 0. Rows 3 and 4
  // violate by 0.5 and 2: behind every feasible design, 3 before 4, whatever
  // their objectives.
  const Matrix F = rows({{1, 2}, {2, 1}, {1.5, 2.5}, {0, 0}, {-1, -1}});
  const Matrix G = rows({{-1}, {0}, {-3}, {0.5}, {2}});
  const auto v = violations(G);
  EXPECT_EQ(v, (std::vector<double>{0, 0, 0, 0.5, 2}));
  const auto fronts = non_dominated_sort(F, v);
  ASSERT_EQ(fronts.size(), 4u);
  EXPECT_EQ(fronts[0], (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(fronts[1], (std::vector<std::size_t>{2}));
  EXPECT_EQ(fronts[2], (std::vector<std::size_t>{3}));
  EXPECT_EQ(fronts[3], (std::vector<std::size_t>{4}));
  // Equal designs do not dominate each other; NaN constraints are infinitely violated.
  EXPECT_FALSE(constrained_dominates(rows({{1, 1}, {1, 1}}), {0, 0}, 0, 1));
  EXPECT_EQ(violations(rows({{std::nan(""), -1}}))[0], std::numeric_limits<double>::infinity());
}

TEST(Nsga2Sorting, CrowdingDistanceByHand) {
  // Four points on a line from (0, 3) to (3, 0): the inner ones are
  // (2 - 0) / 3 apart in each objective, so 4/3 in all.
  const Matrix F = rows({{0, 3}, {1, 2}, {2, 1}, {3, 0}});
  const auto d = crowding_distance(F, {0, 1, 2, 3});
  EXPECT_TRUE(std::isinf(d[0]) && std::isinf(d[3]));
  EXPECT_NEAR(d[1], 4.0 / 3.0, 1e-15);
  EXPECT_NEAR(d[2], 4.0 / 3.0, 1e-15);
}

TEST(Hypervolume, SmallSetsByHand) {
  struct Case {
    const char* what;
    Matrix F;
    std::vector<double> reference;
    double expected;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {
      {"one point", rows({{1, 1}}), {2, 2}, 1.0},
      {"staircase", rows({{0, 2}, {1, 1}, {2, 0}}), {3, 3}, 6.0},
      {"dominated and duplicate points add nothing", rows({{0, 2}, {1, 1}, {2, 0}, {2, 2}, {1, 1}}), {3, 3}, 6.0},
      {"points beyond the reference add nothing", rows({{1, 1}, {3, 0}, {0, 2}, {nan, 0}}), {2, 2}, 1.0},
      {"3-D box", rows({{0, 0, 0}}), {1, 2, 3}, 6.0},
      {"3-D two boxes", rows({{0, 0, 1}, {1, 1, 0}}), {2, 2, 2}, 4.0 + 2.0 - 1.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(*hypervolume(c.F, c.reference), c.expected) << c.what;
  EXPECT_FALSE(hypervolume(rows({{1, 1, 1, 1}}), {2, 2, 2, 2}).has_value());
  EXPECT_FALSE(hypervolume(rows({{1, 1}}), {2, 2, 2}).has_value());
}

TEST(Hypervolume, ThreeObjectivesEqualCountedCells) {
  // Integer points in [0, 10)^3 with the reference at 10: the volume is the
  // number of unit cells whose lower corner some point dominates.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> u(0, 9);
  for (int trial = 0; trial < 20; ++trial) {
    Matrix F(12, 3);
    for (Eigen::Index r = 0; r < F.rows(); ++r)
      for (Eigen::Index c = 0; c < 3; ++c) F(r, c) = u(rng);
    int cells = 0;
    for (int x = 0; x < 10; ++x)
      for (int y = 0; y < 10; ++y)
        for (int z = 0; z < 10; ++z) {
          bool covered = false;
          for (Eigen::Index r = 0; r < F.rows() && !covered; ++r) covered = F(r, 0) <= x && F(r, 1) <= y && F(r, 2) <= z;
          cells += covered;
        }
    EXPECT_DOUBLE_EQ(*hypervolume(F, {10, 10, 10}), cells) << "trial " << trial;
  }
}

TEST(Nsga2Search, Zdt1FrontReachesTheTrueHypervolume) {
  Options o;
  o.population = 100;
  o.generations = 250;
  o.seed = 3;
  const Result r = nsga2(zdt1(10), o);
  EXPECT_EQ(r.generations_run, 250u);
  EXPECT_EQ(r.evaluations, 100u * 251u);
  // The true front's hypervolume up to (1.1, 1.1): 1.1 * 1.1 - (1 - 2/3).
  const double truth = 1.21 - 1.0 / 3.0;
  const double found = *hypervolume(front_of(r), {1.1, 1.1});
  EXPECT_GT(found, 0.98 * truth);
  EXPECT_LE(found, truth + 1e-12);
}

TEST(Nsga2Search, ConstraintCutsTheFrontAndSeedsRepeatRuns) {
  // min (x^2, (x - 2)^2) over [-5, 5]: the front is x in [0, 2]; x >= 1.5 cuts it to [1.5, 2].
  Problem p;
  p.lower = {-5};
  p.upper = {5};
  p.n_objectives = 2;
  p.n_constraints = 1;
  p.evaluate = [](const Matrix& X, Matrix& F, Matrix& G) {
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
      F(r, 0) = X(r, 0) * X(r, 0);
      F(r, 1) = (X(r, 0) - 2) * (X(r, 0) - 2);
      G(r, 0) = 1.5 - X(r, 0);
    }
  };
  Options o;
  o.population = 40;
  o.generations = 60;
  o.seed = 11;
  const Result a = nsga2(p, o);
  ASSERT_FALSE(a.front.empty());
  for (std::size_t i : a.front) {
    const double x = a.final_population.X(static_cast<Eigen::Index>(i), 0);
    EXPECT_GE(x, 1.5);
    EXPECT_LE(x, 2.0 + 1e-3);
    EXPECT_EQ(a.final_population.violation[i], 0.0);
  }
  const Result b = nsga2(p, o);
  EXPECT_EQ(a.final_population.X, b.final_population.X);
  EXPECT_EQ(a.front, b.front);
  o.seed = 12;
  EXPECT_NE(nsga2(p, o).final_population.X, a.final_population.X);
}

TEST(Nsga2Search, InitialDesignsJoinAndTheCallbackStopsTheRun) {
  Problem p;
  p.lower = {0, 0};
  p.upper = {1, 1};
  p.evaluate = [](const Matrix& X, Matrix& F, Matrix&) {
    F.col(0) = (X.col(0).array() - 0.3).square() + (X.col(1).array() - 0.7).square();
  };
  Options o;
  o.population = 8;
  o.generations = 0;
  o.initial = rows({{0.3, 0.7}, {2.0, -1.0}, {std::nan(""), 0.5}});
  const Result seeded = nsga2(p, o);
  // The exact optimum was given; the out-of-bounds design is clipped, the NaN one skipped.
  ASSERT_EQ(seeded.front.size(), 1u);
  EXPECT_EQ(seeded.final_population.X.row(static_cast<Eigen::Index>(seeded.front[0])), rows({{0.3, 0.7}}));
  EXPECT_EQ(seeded.final_population.X.row(1), rows({{1.0, 0.0}}));

  o.generations = 1000;
  std::size_t calls = 0;
  o.on_generation = [&](std::size_t g) {
    ++calls;
    if (g == 5) throw std::runtime_error("stop");
  };
  EXPECT_THROW(nsga2(p, o), std::runtime_error);
  EXPECT_EQ(calls, 5u);

  p.upper = {1, std::nan("")};
  EXPECT_THROW(nsga2(p, o), std::invalid_argument);
}
