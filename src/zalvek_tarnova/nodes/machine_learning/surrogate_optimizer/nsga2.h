#pragma once
// A small NSGA-II: fast non-dominated sorting, crowding distance, binary
// tournaments, simulated binary crossover and polynomial mutation within the
// bounds, and Deb's constraint domination (a feasible design beats an
// infeasible one; of two infeasible designs the smaller total violation
// wins). Every objective is minimised; a constraint value <= 0 is satisfied.
// Plain numbers in and out, so that it can be tested on known problems.
//
// Variables may be discrete. An integer variable is crossed and mutated as a
// real one over its bounds widened by half a step, so that every whole number
// has the same share, and rounded; a mutation that rounds back to the parent
// moves one step instead, or it would rarely change a variable of few values.
// A categorical variable (codes 0..k-1 of its levels) has no order to cross
// over: children take each parent's level with equal chance, and a mutation
// draws one of the other levels uniformly. In a discrete space children often
// repeat their parents, so a repeated design survives only when the distinct
// ones do not fill the population. Every design evaluated and returned is
// valid: whole numbers within the bounds, codes of existing levels.
#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tarnova::moo {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

enum class VariableKind { real, integer, categorical };

struct Problem {
  std::vector<double> lower, upper;  // one entry per variable, lower <= upper, finite
  // Per variable; empty: every variable real. Integer bounds are whole
  // numbers; a categorical variable of k levels has bounds 0 and k - 1.
  std::vector<VariableKind> kinds;
  std::size_t n_objectives = 1;
  std::size_t n_constraints = 0;
  // A whole population at once: X (designs × variables) gives F (designs ×
  // objectives, minimised) and G (designs × constraints, satisfied <= 0).
  // NaN in F or G counts as infinitely bad.
  std::function<void(const Matrix& X, Matrix& F, Matrix& G)> evaluate;
};

struct Options {
  std::size_t population = 100;  // rounded up to an even number, at least 4
  std::size_t generations = 100;
  std::uint64_t seed = 42;
  double crossover_probability = 0.9;
  double crossover_eta = 15.0;
  double mutation_eta = 20.0;
  // Per variable; 0 means 1 / number of variables.
  double mutation_probability = 0.0;
  // Designs that join the initial population (clipped to the bounds and
  // rounded where discrete); the rest is a Latin hypercube.
  Matrix initial;
  // Called after each generation with the generations done so far; may throw
  // to stop the run (cancellation).
  std::function<void(std::size_t generation)> on_generation;
};

struct Population {
  Matrix X, F, G;
  std::vector<double> violation;  // sum of the positive constraint values (NaN counts as infinite)
  std::vector<std::size_t> rank;  // 0 for the first front
  std::vector<double> crowding;
};

struct Result {
  Population final_population;
  std::vector<std::size_t> front;  // rows of the final population's first front, in row order
  std::size_t generations_run = 0;
  std::size_t evaluations = 0;
};

Result nsga2(const Problem& problem, const Options& options);

// ---- The building blocks, exposed for their tests --------------------------

// The valid value nearest to `v` for a variable of `kind` within [lo, hi]:
// clipped, and rounded to a whole number (a level's code) where discrete.
double snap(VariableKind kind, double v, double lo, double hi);
// Whether every row of X is valid for the problem's variables.
bool valid_designs(const Problem& problem, const Matrix& X);

// Total constraint violation of each row of G.
std::vector<double> violations(const Matrix& G);
// Whether design a constraint-dominates design b.
bool constrained_dominates(const Matrix& F, const std::vector<double>& violation, std::size_t a, std::size_t b);
// Fronts of the rows of F under constraint domination, best first; each
// front's rows in ascending order.
std::vector<std::vector<std::size_t>> non_dominated_sort(const Matrix& F, const std::vector<double>& violation);
// Crowding distance of each row of `front` (same order); the extremes of each
// objective get infinity.
std::vector<double> crowding_distance(const Matrix& F, const std::vector<std::size_t>& front);

}  // namespace tarnova::moo
