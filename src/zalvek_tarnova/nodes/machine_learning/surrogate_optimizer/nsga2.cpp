/*
 * Evolves a population of designs inside a box of real, integer and categorical variables towards
 * low objectives and no constraint violation. The entry point checks the problem, builds and
 * evaluates a starting population and then, per generation, breeds as many children as parents,
 * evaluates them in one batch and keeps the best half of both together. A population must be
 * evaluated before it is ranked and ranked before it breeds, since the tournaments read rank and
 * crowding by row. One random generator is handed through sampling, selection and variation, so
 * adding or reordering a draw changes what a seed gives.
 */
#include "nsga2.h"

#include "zalvek_tarnova/nodes/builtin_common.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>

namespace tarnova::moo {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

using builtin::Random;

// Fills F, G and violation from X. NaN has to leave F before any sorting: comparisons with NaN are
// false, so a design with NaN as its one objective could not be dominated and would land in the
// first front. G keeps its NaN, which violations() turns into an infinite total.
void evaluate(const Problem& problem, Population& p) {
  const auto n = p.X.rows();
  p.F.resize(n, static_cast<Eigen::Index>(problem.n_objectives));
  p.G.resize(n, static_cast<Eigen::Index>(problem.n_constraints));
  problem.evaluate(p.X, p.F, p.G);
  // The callback receives F and G by reference and can resize them, while the sorting and copying
  // below index them by the rows of X.
  if (p.F.rows() != n || p.F.cols() != static_cast<Eigen::Index>(problem.n_objectives) || p.G.rows() != n ||
      p.G.cols() != static_cast<Eigen::Index>(problem.n_constraints))
    throw std::logic_error("The evaluation gave results of the wrong shape");
  // A design the model cannot predict is as bad as can be.
  p.F = p.F.unaryExpr([](double v) { return std::isnan(v) ? kInf : v; });
  p.violation = violations(p.G);
}

// Deb's simulated binary crossover of one variable within [lo, hi].
std::pair<double, double> sbx(double p1, double p2, double lo, double hi, double eta, Random& rng) {
  // Equal parents would divide by zero in y2 - y1, so they pass through unchanged and without
  // using a draw.
  if (std::abs(p1 - p2) <= 1e-14 || hi <= lo) return {p1, p2};
  const double y1 = std::min(p1, p2), y2 = std::max(p1, p2);
  const double u = rng.uniform();
  // Spread of a child around the parents' midpoint; beta is the spread at which it would touch the
  // bound, and alpha cuts the distribution off there. At u = 1 the result is beta itself, so c1
  // lands on lo; near u = 0.5, with the bound far away, it is about 1 and the child repeats its
  // parent.
  auto betaq = [&](double beta) {
    const double alpha = 2.0 - std::pow(beta, -(eta + 1.0));
    return u <= 1.0 / alpha ? std::pow(u * alpha, 1.0 / (eta + 1.0))
                            : std::pow(1.0 / (2.0 - u * alpha), 1.0 / (eta + 1.0));
  };
  double c1 = 0.5 * ((y1 + y2) - betaq(1.0 + 2.0 * (y1 - lo) / (y2 - y1)) * (y2 - y1));
  double c2 = 0.5 * ((y1 + y2) + betaq(1.0 + 2.0 * (hi - y2) / (y2 - y1)) * (y2 - y1));
  // For parents within the bounds the cut-off already keeps the children inside; the clamp takes
  // away what rounding may add.
  c1 = std::clamp(c1, lo, hi);
  c2 = std::clamp(c2, lo, hi);
  // c1 comes from the lower parent and c2 from the upper one. Without the swap the first child
  // would get the lower value in each real variable crossed.
  if (rng.uniform() <= 0.5) std::swap(c1, c2);
  return {c1, c2};
}

// Deb's polynomial mutation of one variable within [lo, hi].
double mutate(double y, double lo, double hi, double eta, Random& rng) {
  if (hi <= lo) return y;
  const double d1 = (y - lo) / (hi - lo), d2 = (hi - y) / (hi - lo);
  const double u = rng.uniform();
  const double power = 1.0 / (eta + 1.0);
  double dq;
  // The step dq is a fraction of the range, scaled to the room on each side. With bounds 0 and 10
  // and y = 3, u = 0 gives dq = -0.3 and lands on 0, u = 0.5 gives no step, and u near 1
  // approaches dq = 0.7 and lands near 10.
  if (u < 0.5) {
    const double v = 2.0 * u + (1.0 - 2.0 * u) * std::pow(1.0 - d1, eta + 1.0);
    dq = std::pow(v, power) - 1.0;
  } else {
    const double v = 2.0 * (1.0 - u) + 2.0 * (u - 0.5) * std::pow(1.0 - d2, eta + 1.0);
    dq = 1.0 - std::pow(v, power);
  }
  return std::clamp(y + dq * (hi - lo), lo, hi);
}

// The better of two designs by rank, then crowding; the first on a tie.
std::size_t tournament(const Population& p, Random& rng) {
  // Needs rank and crowding filled by rank_population. Both draws may hit the same row, which then
  // wins; two infinite crowdings also count as a tie.
  const auto n = static_cast<std::size_t>(p.X.rows());
  const auto a = static_cast<std::size_t>(rng.below(n)), b = static_cast<std::size_t>(rng.below(n));
  if (p.rank[a] != p.rank[b]) return p.rank[a] < p.rank[b] ? a : b;
  return p.crowding[b] > p.crowding[a] ? b : a;
}

VariableKind kind_of(const Problem& problem, std::size_t j) {
  return problem.kinds.empty() ? VariableKind::real : problem.kinds[j];
}

// False for an empty list and for one that names just real variables; survivors() then skips its
// search for repeats.
bool discrete(const Problem& problem) {
  return std::any_of(problem.kinds.begin(), problem.kinds.end(), [](VariableKind k) { return k != VariableKind::real; });
}

// One variable of two children, crossed over by its kind.
std::pair<double, double> cross(VariableKind kind, double c1, double c2, double lo, double hi, double eta, Random& rng) {
  switch (kind) {
    case VariableKind::real:
      return sbx(c1, c2, lo, hi, eta, rng);
    case VariableKind::integer: {
      // With bounds 0 to 2 the crossover works on -0.5 to 2.5, and snap clips before it rounds, so
      // 2.5 becomes 2 and not 3. An integer fixed by lo == hi still has width here, but its
      // parents are equal and sbx returns them as they are.
      const auto [a, b] = sbx(c1, c2, lo - 0.5, hi + 0.5, eta, rng);
      return {snap(kind, a, lo, hi), snap(kind, b, lo, hi)};
    }
    case VariableKind::categorical:
      if (rng.uniform() < 0.5) std::swap(c1, c2);
      return {c1, c2};
  }
  return {c1, c2};
}

// One variable mutated by its kind.
double mutate_variable(VariableKind kind, double y, double lo, double hi, double eta, Random& rng) {
  // Must come before the kinds are told apart: an integer with lo == hi would otherwise be stepped
  // to y + 1, outside its bounds, and a categorical variable of one level would ask for a draw
  // below 0.
  if (hi <= lo) return y;
  switch (kind) {
    case VariableKind::real:
      return mutate(y, lo, hi, eta, rng);
    case VariableKind::integer: {
      const double m = snap(kind, mutate(y, lo - 0.5, hi + 0.5, eta, rng), lo, hi);
      // The step stays valid because hi > lo and both are whole: at a bound it goes inwards,
      // elsewhere either way with equal chance.
      if (m != y) return m;
      if (y <= lo) return y + 1;
      if (y >= hi) return y - 1;
      return rng.uniform() < 0.5 ? y - 1 : y + 1;
    }
    case VariableKind::categorical: {
      // One of the other k - 1 levels, each as likely.
      const auto k = static_cast<std::uint64_t>(hi) + 1;
      // Draws among k - 1 numbers and skips over the present level. With k = 4 and y = 1, the
      // draws 0, 1, 2 become the levels 0, 2, 3.
      const auto drawn = static_cast<double>(rng.below(k - 1));
      return drawn >= y ? drawn + 1 : drawn;
    }
  }
  return y;
}

// Returns children with X alone; the caller evaluates them before anything reads their other
// members. Rows are written in pairs, so the parent count must be even or the last row would stay
// unset.
Population offspring_of(const Problem& problem, const Options& options, const Population& parents, Random& rng) {
  const auto n = parents.X.rows();
  const auto nv = parents.X.cols();
  // The default changes one variable per child on average.
  const double pm = options.mutation_probability > 0 ? options.mutation_probability : 1.0 / static_cast<double>(nv);
  Population children;
  children.X.resize(n, nv);
  for (Eigen::Index k = 0; k + 1 < n; k += 2) {
    const std::size_t a = tournament(parents, rng), b = tournament(parents, rng);
    // Drawn once per pair, then each variable is crossed with chance one half: at a probability of
    // 0.9, a variable is crossed in about 45% of pairs.
    const bool crossing = rng.uniform() <= options.crossover_probability;
    for (Eigen::Index j = 0; j < nv; ++j) {
      const auto v = static_cast<std::size_t>(j);
      const double lo = problem.lower[v], hi = problem.upper[v];
      double c1 = parents.X(static_cast<Eigen::Index>(a), j), c2 = parents.X(static_cast<Eigen::Index>(b), j);
      if (crossing && rng.uniform() <= 0.5)
        std::tie(c1, c2) = cross(kind_of(problem, v), c1, c2, lo, hi, options.crossover_eta, rng);
      children.X(k, j) = c1;
      children.X(k + 1, j) = c2;
    }
  }
  for (Eigen::Index k = 0; k < n; ++k)
    for (Eigen::Index j = 0; j < nv; ++j)
      if (rng.uniform() < pm) {
        const auto v = static_cast<std::size_t>(j);
        children.X(k, j) = mutate_variable(kind_of(problem, v), children.X(k, j), problem.lower[v], problem.upper[v],
                                           options.mutation_eta, rng);
      }
  return children;
}

// Ranks and crowding of every row, by the fronts of the whole population.
void rank_population(Population& p) {
  const auto n = static_cast<std::size_t>(p.X.rows());
  p.rank.assign(n, 0);
  p.crowding.assign(n, 0.0);
  const auto fronts = non_dominated_sort(p.F, p.violation);
  for (std::size_t f = 0; f < fronts.size(); ++f) {
    const auto distance = crowding_distance(p.F, fronts[f]);
    for (std::size_t i = 0; i < fronts[f].size(); ++i) {
      // Distances come in the front's order, so position i is mapped back to its population row.
      p.rank[fronts[f][i]] = f;
      p.crowding[fronts[f][i]] = distance[i];
    }
  }
}

// Copies rows in the given order and leaves rank and crowding empty, since both depend on which
// other rows are present; rank_population has to set them again.
Population rows_of(const Population& p, const std::vector<std::size_t>& rows) {
  Population out;
  const auto n = static_cast<Eigen::Index>(rows.size());
  out.X.resize(n, p.X.cols());
  out.F.resize(n, p.F.cols());
  out.G.resize(n, p.G.cols());
  for (Eigen::Index i = 0; i < n; ++i) {
    const auto r = static_cast<Eigen::Index>(rows[static_cast<std::size_t>(i)]);
    out.X.row(i) = p.X.row(r);
    out.F.row(i) = p.F.row(r);
    out.G.row(i) = p.G.row(r);
    out.violation.push_back(p.violation[static_cast<std::size_t>(r)]);
  }
  return out;
}

// The best `n` rows of `all`: whole fronts while they fit, then the least
// crowded of the next front.
std::vector<std::size_t> best_rows(const Population& all, std::size_t n) {
  std::vector<std::size_t> chosen;
  for (const auto& front : non_dominated_sort(all.F, all.violation)) {
    if (chosen.size() + front.size() <= n) {
      chosen.insert(chosen.end(), front.begin(), front.end());
      if (chosen.size() == n) break;
      continue;
    }
    // The first front that does not fit is cut. With n = 100 and fronts of 60 and 70 rows, the 60
    // are kept and the 40 of the next with the largest distance join them. The stable sort settles
    // equal distances by row order, which keeps a run repeatable.
    const auto distance = crowding_distance(all.F, front);
    std::vector<std::size_t> order(front.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return distance[a] > distance[b]; });
    for (std::size_t i = 0; chosen.size() < n; ++i) chosen.push_back(front[order[i]]);
    break;
  }
  return chosen;
}

// The best `n` of parents and children; in a discrete space the distinct
// designs first and repeats only to fill up.
Population survivors(const Problem& problem, const Population& parents, const Population& children, std::size_t n) {
  Population all;
  const auto rows = parents.X.rows() + children.X.rows();
  all.X.resize(rows, parents.X.cols());
  // Parents come first and children after them in X, F, G and violation alike; a row index must
  // mean the same design in all four.
  all.X << parents.X, children.X;
  all.F.resize(rows, parents.F.cols());
  all.F << parents.F, children.F;
  all.G.resize(rows, parents.G.cols());
  if (parents.G.cols() > 0) all.G << parents.G, children.G;
  all.violation = parents.violation;
  all.violation.insert(all.violation.end(), children.violation.begin(), children.violation.end());

  std::vector<std::size_t> chosen;
  if (!discrete(problem)) {
    chosen = best_rows(all, n);
  } else {
    // The first occurrence in row order counts as distinct, so a parent is kept ahead of an
    // identical child. Real variables of a mixed design must match exactly too.
    std::vector<std::size_t> distinct, repeated;
    std::set<std::vector<double>> seen;
    for (Eigen::Index r = 0; r < rows; ++r) {
      const auto x = all.X.row(r);
      (seen.insert(std::vector<double>(x.begin(), x.end())).second ? distinct : repeated)
          .push_back(static_cast<std::size_t>(r));
    }
    if (distinct.size() > n) {
      // best_rows answers with positions in the reduced population, which distinct maps back to
      // rows of all.
      for (std::size_t i : best_rows(rows_of(all, distinct), n)) chosen.push_back(distinct[i]);
    } else {
      // Here each distinct design survives whatever its rank. The repeats suffice to fill up,
      // because both lists together hold the 2n rows of parents and children.
      chosen = distinct;
      for (std::size_t i = 0; chosen.size() < n; ++i) chosen.push_back(repeated[i]);
    }
  }
  Population out = rows_of(all, chosen);
  // Ranked afresh among the survivors: crowding changes once neighbours have been dropped.
  rank_population(out);
  return out;
}

}  // namespace

double snap(VariableKind kind, double v, double lo, double hi) {
  // std::clamp would let NaN through, so it becomes the lower bound first.
  if (std::isnan(v)) v = lo;
  v = std::clamp(v, lo, hi);
  // With whole bounds rounding stays inside; the outer clamp matters for fractional ones, where
  // 2.6 would round to 3 above a bound of 2.6.
  return kind == VariableKind::real ? v : std::clamp(std::round(v), lo, hi);
}

bool valid_designs(const Problem& problem, const Matrix& X) {
  for (Eigen::Index r = 0; r < X.rows(); ++r)
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
      const auto v = static_cast<std::size_t>(j);
      const double x = X(r, j);
      // Written as a negation so that NaN, which fails both comparisons, is rejected.
      if (!(x >= problem.lower[v] && x <= problem.upper[v])) return false;
      if (kind_of(problem, v) != VariableKind::real && std::round(x) != x) return false;
    }
  return true;
}

std::vector<double> violations(const Matrix& G) {
  std::vector<double> v(static_cast<std::size_t>(G.rows()), 0.0);
  for (Eigen::Index r = 0; r < G.rows(); ++r)
    for (Eigen::Index c = 0; c < G.cols(); ++c) {
      // Slack does not offset a violation: values of -5 and 2 total 2. Once a row is infinite,
      // later positive values leave it so, and without constraint columns each total is 0, meaning
      // feasible.
      const double g = G(r, c);
      if (std::isnan(g))
        v[static_cast<std::size_t>(r)] = kInf;
      else if (g > 0)
        v[static_cast<std::size_t>(r)] += g;
    }
  return v;
}

bool constrained_dominates(const Matrix& F, const std::vector<double>& violation, std::size_t a, std::size_t b) {
  const double va = violation[a], vb = violation[b];
  // As soon as one of the two is infeasible the objectives no longer count. Equal violations, two
  // infinite ones included, leave neither dominating.
  if (va > 0 || vb > 0) {
    if (va == 0) return true;
    if (vb == 0) return false;
    return va < vb;
  }
  // One worse objective settles it, and at least one must be strictly better: (1, 2) dominates (1,
  // 3), while (1, 3) and (2, 1) do not dominate each other. Identical designs therefore share a
  // front.
  bool better = false;
  for (Eigen::Index j = 0; j < F.cols(); ++j) {
    const double fa = F(static_cast<Eigen::Index>(a), j), fb = F(static_cast<Eigen::Index>(b), j);
    if (fa > fb) return false;
    better = better || fa < fb;
  }
  return better;
}

std::vector<std::vector<std::size_t>> non_dominated_sort(const Matrix& F, const std::vector<double>& violation) {
  const auto n = static_cast<std::size_t>(F.rows());
  // dominated[p] lists the rows p beats and count[q] says how many rows beat q. Each pair is
  // visited once, so time grows with the square of n, and the lists can too.
  std::vector<std::vector<std::size_t>> dominated(n);
  std::vector<std::size_t> count(n, 0);
  std::vector<std::vector<std::size_t>> fronts(1);
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t q = p + 1; q < n; ++q) {
      if (constrained_dominates(F, violation, p, q)) {
        dominated[p].push_back(q);
        ++count[q];
      } else if (constrained_dominates(F, violation, q, p)) {
        dominated[q].push_back(p);
        ++count[p];
      }
    }
  }
  for (std::size_t p = 0; p < n; ++p)
    if (count[p] == 0) fronts[0].push_back(p);
  // Removing a front lowers the counts of the rows it beats; those reaching 0 form the next. For
  // (1,1), (2,2), (3,3) the counts 0, 1, 2 give three fronts of one row.
  for (std::size_t f = 0; !fronts[f].empty(); ++f) {
    // Collected apart because push_back on fronts may move the front being read.
    std::vector<std::size_t> next;
    for (std::size_t p : fronts[f])
      for (std::size_t q : dominated[p])
        if (--count[q] == 0) next.push_back(q);
    std::sort(next.begin(), next.end());
    fronts.push_back(std::move(next));
  }
  // The loop stops at an empty front, which is dropped here; for no rows at all this leaves no
  // fronts.
  fronts.pop_back();
  return fronts;
}

std::vector<double> crowding_distance(const Matrix& F, const std::vector<std::size_t>& front) {
  const std::size_t n = front.size();
  std::vector<double> d(n, 0.0);
  if (n <= 2) {
    std::fill(d.begin(), d.end(), kInf);
    return d;
  }
  std::vector<std::size_t> order(n);
  for (Eigen::Index j = 0; j < F.cols(); ++j) {
    std::iota(order.begin(), order.end(), 0);
    // order holds positions within the front, not population rows, so values are looked up through
    // front[i].
    auto value = [&](std::size_t i) { return F(static_cast<Eigen::Index>(front[i]), j); };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return value(a) < value(b); });
    d[order.front()] = kInf;
    d[order.back()] = kInf;
    const double range = value(order.back()) - value(order.front());
    // Equal values give a range of 0, and infinite ones an infinite or NaN range; dividing by it
    // would spoil the sums. The two ends have their infinity by then.
    if (!(range > 0) || !std::isfinite(range)) continue;
    // Adds the gap between both neighbours as a share of the range. Sorted values 0, 1, 4, 10 give
    // the second row (4 - 0) / 10 = 0.4 and the third (10 - 1) / 10 = 0.9.
    for (std::size_t k = 1; k + 1 < n; ++k) d[order[k]] += (value(order[k + 1]) - value(order[k - 1])) / range;
  }
  return d;
}

Result nsga2(const Problem& problem, const Options& options) {
  const std::size_t nv = problem.lower.size();
  if (nv == 0 || problem.upper.size() != nv) throw std::invalid_argument("The problem needs bounds for every variable");
  for (std::size_t j = 0; j < nv; ++j)
    if (!std::isfinite(problem.lower[j]) || !std::isfinite(problem.upper[j]) || problem.lower[j] > problem.upper[j])
      throw std::invalid_argument("Bounds of variable " + std::to_string(j) + " are not a finite interval");
  if (!problem.kinds.empty() && problem.kinds.size() != nv)
    throw std::invalid_argument("The problem needs a kind for every variable or for none");
  // Comes after the size check, because kind_of indexes kinds by variable.
  for (std::size_t j = 0; j < nv; ++j) {
    const VariableKind kind = kind_of(problem, j);
    if (kind == VariableKind::real) continue;
    if (std::round(problem.lower[j]) != problem.lower[j] || std::round(problem.upper[j]) != problem.upper[j])
      throw std::invalid_argument("Bounds of discrete variable " + std::to_string(j) + " are not whole numbers");
    // mutate_variable takes the number of levels as hi + 1, which holds just for codes counted
    // from 0.
    if (kind == VariableKind::categorical && problem.lower[j] != 0)
      throw std::invalid_argument("Categorical variable " + std::to_string(j) + " does not count its levels from 0");
  }
  if (problem.n_objectives == 0) throw std::invalid_argument("The problem needs at least one objective");
  // Even, since children are bred in pairs: 5 becomes 6, and 1 becomes 4. This n, not
  // options.population, is what the evaluation count adds up.
  const std::size_t n = std::max<std::size_t>(4, options.population + options.population % 2);
  Random rng(static_cast<std::int64_t>(options.seed));

  // The initial population: the given designs first, a Latin hypercube for the rest.
  Population parents;
  parents.X.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(nv));
  Eigen::Index filled = 0;
  for (Eigen::Index r = 0; r < options.initial.rows() && filled < static_cast<Eigen::Index>(n); ++r) {
    // Designs with NaN or another number of columns are passed over without leaving a gap, since
    // filled moves apart from r. Infinite values stay and are clipped to a bound; designs beyond n
    // are ignored.
    if (options.initial.cols() != static_cast<Eigen::Index>(nv) || options.initial.row(r).array().isNaN().any()) continue;
    for (std::size_t j = 0; j < nv; ++j)
      parents.X(filled, static_cast<Eigen::Index>(j)) =
          snap(kind_of(problem, j), options.initial(r, static_cast<Eigen::Index>(j)), problem.lower[j], problem.upper[j]);
    ++filled;
  }
  const auto rest = static_cast<std::size_t>(static_cast<Eigen::Index>(n) - filled);
  std::vector<std::size_t> strata(rest);
  // The test on rest also protects rest - 1 below, which would wrap around at 0.
  for (std::size_t j = 0; j < nv && rest > 0; ++j) {
    std::iota(strata.begin(), strata.end(), 0);
    for (std::size_t i = rest - 1; i > 0; --i) std::swap(strata[i], strata[static_cast<std::size_t>(rng.below(i + 1))]);
    for (std::size_t i = 0; i < rest; ++i) {
      // A fresh shuffle per variable puts one design in each of rest equal slices. With rest = 4,
      // slice 2 and a draw of 0.5, u = 2.5 / 4 = 0.625.
      const double u = (static_cast<double>(strata[i]) + rng.uniform()) / static_cast<double>(rest);
      // For whole bounds 0 to 2, u = 0.625 gives floor(1.875) = 1. The min covers a u that rounds
      // up to 1, which would give hi + 1.
      const double lo = problem.lower[j], hi = problem.upper[j];
      // A discrete variable: the whole numbers of the bounds in equal shares.
      const double x = kind_of(problem, j) == VariableKind::real
                           ? lo + u * (hi - lo)
                           : std::min(lo + std::floor(u * (hi - lo + 1)), hi);
      parents.X(filled + static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = x;
    }
  }
  evaluate(problem, parents);
  rank_population(parents);

  Result result;
  result.evaluations = n;
  for (std::size_t g = 0; g < options.generations; ++g) {
    Population children = offspring_of(problem, options, parents, rng);
    evaluate(problem, children);
    result.evaluations += n;
    // Parents compete with their children, so a good design is not lost to a poor generation. The
    // result is a new, already ranked population, ready for the next tournaments.
    parents = survivors(problem, parents, children, n);
    result.generations_run = g + 1;
    if (options.on_generation) options.on_generation(g + 1);
  }
  // Rank 0 does not imply feasible: when no design meets the constraints, it holds those with the
  // least violation. The ranks are read before the population is moved out.
  for (std::size_t i = 0; i < n; ++i)
    if (parents.rank[i] == 0) result.front.push_back(i);
  result.final_population = std::move(parents);
  return result;
}

}  // namespace tarnova::moo
