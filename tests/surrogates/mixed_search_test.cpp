// Searching and sampling design spaces with integer and categorical inputs:
// NSGA-II's operators keep every design valid and find a mixed front; the
// optimiser's searches (NSGA-II, and NLopt by enumerating the categorical
// levels or by relaxation) emit only valid designs over many seeds and carry
// the inputs' domains to their output; infill proposals are valid designs;
// Sobol' indices sample a categorical input's levels and an integer input's
// whole numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <stdexcept>

#include "hypervolume.h"
#include "nsga2.h"
#include "surrogate_fixtures.h"

using namespace tarnova;
using namespace tarnova::surrogate_test;
using builtin_test::column;

namespace {

using moo::VariableKind;

// ---- NSGA-II on plain numbers ------------------------------------------------

// c categorical of 3 levels, n integer in [-3, 12], x real in [0, 1], and a
// variable of one value of each discrete kind; two objectives, one constraint.
moo::Problem mixed_problem() {
  moo::Problem p;
  p.lower = {0, -3, 0, 0, 5};
  p.upper = {2, 12, 1, 0, 5};
  p.kinds = {VariableKind::categorical, VariableKind::integer, VariableKind::real, VariableKind::categorical,
             VariableKind::integer};
  p.n_objectives = 2;
  p.n_constraints = 1;
  p.evaluate = [](const moo::Matrix& X, moo::Matrix& F, moo::Matrix& G) {
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
      const double c = X(r, 0), n = X(r, 1), x = X(r, 2);
      F(r, 0) = x + 0.1 * std::abs(n - 2 * c) + c;
      F(r, 1) = 1 - x + 0.1 * std::abs(n - 4) + (2 - c) * 0.5;
      G(r, 0) = 1 - n;  // n >= 1
    }
  };
  return p;
}

// Every row of X valid for `p`: in bounds, whole where discrete.
testing::AssertionResult all_valid(const moo::Problem& p, const moo::Matrix& X) {
  for (Eigen::Index r = 0; r < X.rows(); ++r)
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
      const double v = X(r, j);
      const auto k = static_cast<std::size_t>(j);
      if (!(v >= p.lower[k] && v <= p.upper[k]) || (p.kinds[k] != VariableKind::real && std::round(v) != v))
        return testing::AssertionFailure() << "row " << r << " variable " << j << " = " << v;
    }
  return testing::AssertionSuccess();
}

}  // namespace

TEST(Nsga2Mixed, EveryDesignEvaluatedIsValidOverSeededRuns) {
  const moo::Problem p = mixed_problem();
  for (std::uint64_t seed = 0; seed < 100; ++seed) {
    moo::Problem checked = p;
    std::size_t bad = 0;
    checked.evaluate = [&](const moo::Matrix& X, moo::Matrix& F, moo::Matrix& G) {
      if (!all_valid(p, X)) ++bad;
      p.evaluate(X, F, G);
    };
    moo::Options o;
    o.population = 12;
    o.generations = 8;
    o.seed = seed;
    o.mutation_probability = seed % 2 ? 0.5 : 0.0;  // the default 1 / variables, and a lot more
    // Initial designs off the grid and out of bounds are rounded and clipped.
    o.initial = moo::Matrix(2, 5);
    o.initial << 1.6, 4.4, 0.5, 0.3, 7.9, -3.0, 40.0, 2.0, 1.0, -1.0;
    const moo::Result r = moo::nsga2(checked, o);
    EXPECT_EQ(bad, 0u) << "seed " << seed;
    ASSERT_TRUE(all_valid(p, r.final_population.X)) << "seed " << seed;
  }
}

TEST(Nsga2Mixed, MutationMovesEveryDiscreteVariable) {
  // Every parent at level 0 and n = 5; with every variable mutated and no
  // crossover, each child takes another level, each of the others about as
  // often, and another whole number.
  moo::Problem p;
  p.lower = {0, 0};
  p.upper = {3, 10};
  p.kinds = {VariableKind::categorical, VariableKind::integer};
  p.n_objectives = 1;
  std::vector<moo::Matrix> batches;
  p.evaluate = [&](const moo::Matrix& X, moo::Matrix& F, moo::Matrix&) {
    batches.push_back(X);
    F.setZero();
  };
  moo::Options o;
  o.population = 600;
  o.generations = 1;
  o.crossover_probability = 0.0;
  o.mutation_probability = 1.0;
  o.initial = moo::Matrix::Zero(600, 2);
  o.initial.col(1).setConstant(5.0);
  moo::nsga2(p, o);
  ASSERT_EQ(batches.size(), 2u);
  const moo::Matrix& children = batches[1];
  int per_level[4] = {0, 0, 0, 0};
  for (Eigen::Index r = 0; r < children.rows(); ++r) {
    ++per_level[static_cast<int>(children(r, 0))];
    EXPECT_NE(children(r, 1), 5.0);
    EXPECT_EQ(std::round(children(r, 1)), children(r, 1));
  }
  EXPECT_EQ(per_level[0], 0);
  for (int level = 1; level < 4; ++level) EXPECT_NEAR(per_level[level], 200, 45) << level;
}

TEST(Nsga2Mixed, FindsEveryLevelsPartOfAKnownFront) {
  // Level c of the categorical input has its best n2 at t_c and touches the
  // line f2 = 1 - f1 at m_c: the front is the lower envelope of three
  // scallops, a third of it for each level, at n2 = t_c.
  const double m[3] = {1.0 / 6, 0.5, 5.0 / 6}, t[3] = {2, 10, 18};
  auto f = [&](double c, double n1, double n2, double& f1, double& f2) {
    const auto l = static_cast<int>(c);
    const double u = n1 / 30, w = std::abs(n2 - t[l]) / 10;
    f1 = u + 0.2 * w;
    f2 = 1 - u + (u - m[l]) * (u - m[l]) + 0.2 * w;
  };
  moo::Problem p;
  p.lower = {0, 0, 0};
  p.upper = {2, 30, 20};
  p.kinds = {VariableKind::categorical, VariableKind::integer, VariableKind::integer};
  p.n_objectives = 2;
  p.evaluate = [&](const moo::Matrix& X, moo::Matrix& F, moo::Matrix&) {
    for (Eigen::Index r = 0; r < X.rows(); ++r) f(X(r, 0), X(r, 1), X(r, 2), F(r, 0), F(r, 1));
  };
  // The true front by enumeration: for each n1 the best level, at its t_c.
  moo::Matrix truth(31, 2);
  std::set<int> true_level;
  for (int n1 = 0; n1 <= 30; ++n1) {
    int best = 0;
    double b1 = 0, b2 = 1e9;
    for (int c = 0; c < 3; ++c) {
      double f1, f2;
      f(c, n1, t[c], f1, f2);
      if (f2 < b2) best = c, b1 = f1, b2 = f2;
    }
    truth(n1, 0) = b1, truth(n1, 1) = b2;
    true_level.insert(best);
  }
  ASSERT_EQ(true_level.size(), 3u);
  const std::vector<double> reference = {1.1, 1.1};
  const double true_hv = *moo::hypervolume(truth, reference);
  moo::Options o;
  o.population = 48;
  o.generations = 60;
  for (std::uint64_t seed : {1, 2, 3}) {
    o.seed = seed;
    const moo::Result r = moo::nsga2(p, o);
    moo::Matrix front(static_cast<Eigen::Index>(r.front.size()), 2);
    std::set<int> levels;
    for (std::size_t i = 0; i < r.front.size(); ++i) {
      front.row(static_cast<Eigen::Index>(i)) = r.final_population.F.row(static_cast<Eigen::Index>(r.front[i]));
      levels.insert(static_cast<int>(r.final_population.X(static_cast<Eigen::Index>(r.front[i]), 0)));
    }
    EXPECT_EQ(levels.size(), 3u) << "seed " << seed;
    EXPECT_GT(*moo::hypervolume(front, reference), 0.99 * true_hv) << "seed " << seed;
  }
}

TEST(Nsga2Mixed, DiscreteBoundsMustBeWholeAndLevelsCountFromZero) {
  moo::Problem p = mixed_problem();
  p.upper[1] = 12.5;
  EXPECT_THROW(moo::nsga2(p, {}), std::invalid_argument);
  p = mixed_problem();
  p.lower[0] = 1;
  EXPECT_THROW(moo::nsga2(p, {}), std::invalid_argument);
  p = mixed_problem();
  p.kinds.pop_back();
  EXPECT_THROW(moo::nsga2(p, {}), std::invalid_argument);
}

// ---- The node types on a surrogate over a mixed space ------------------------

namespace {

const std::vector<std::string> kSearchMaterials = {"steel", "aluminium", "composite"};
const std::vector<std::string> kProfiles = {"I", "H", "T", "L", "U", "Z"};

json::object domain_metadata(const std::string& kind, const std::vector<std::string>& levels = {}) {
  VariableDomain d;
  d.kind = *records::from_text<DomainKind>(kind);
  d.levels = levels;
  json::object o;
  d.write_to(o);
  return o;
}

// Inputs material (categorical, 3 levels, id 1), profile (categorical, 6
// levels, id 2), n (integer in [0, 10], id 3), x (continuous in [0, 1], id 4);
// f1 (objective, id 5), f2 (objective, id 6), g (constraint, id 7) follow
// `fn`(material, profile, n, x) -> {f1, f2, g}.
template <class Fn>
std::shared_ptr<const DataSet> mixed_set(int designs, std::uint64_t seed, Fn fn) {
  auto reg = std::make_shared<ParameterRegistry>();
  auto variable = [&](const std::string& name, double lo, double hi, json::object metadata) {
    ParameterArgs a;
    a.lower_bound = lo;
    a.upper_bound = hi;
    a.metadata = std::move(metadata);
    return reg->add_parameter(name, ParameterType::DESIGN_VARIABLE, a);
  };
  std::vector<std::int64_t> ids{0};
  ids.push_back(variable("material", 0, 2, domain_metadata("categorical", kSearchMaterials)));
  ids.push_back(variable("profile", 0, 5, domain_metadata("categorical", kProfiles)));
  ids.push_back(variable("n", 0, 10, domain_metadata("integer")));
  ids.push_back(variable("x", 0, 1, {}));
  for (const char* name : {"f1", "f2", "g"}) {
    ParameterArgs a;
    a.is_objective = name[0] == 'f';
    a.is_constraint = name[0] == 'g';
    ids.push_back(reg->add_parameter(name, ParameterType::EVALUATION, a));
  }
  std::mt19937_64 rng(seed);
  DataMatrix m(designs, 8);
  for (int r = 0; r < designs; ++r) {
    const double c = static_cast<double>(rng() % 3), p = static_cast<double>(rng() % 6),
                 n = static_cast<double>(rng() % 11), x = static_cast<double>(rng() >> 11) * 0x1.0p-53;
    const std::array<double, 3> y = fn(c, p, n, x);
    m.row(r) << r + 1, c, p, n, x, y[0], y[1], y[2];
  }
  return std::make_shared<const DataSet>("mixed", std::move(m), ids, reg);
}

// The scallops of bench_mixed_nsga2 in a polynomial form a quadratic model
// fits exactly: material c (3 levels), n1 in [0, 30], n2 in [0, 20];
// u = n1 / 30, w = (n2 - 2 - 8c) / 10,
// f1 = u + 0.2 w^2, f2 = 1 - u + (u - 1/6 - c/3)^2 + 0.2 w^2.
// Each level owns a third of the front, at n2 = 2 + 8c.
void scallops(double c, double n1, double n2, double& f1, double& f2) {
  const double u = n1 / 30, w = (n2 - 2 - 8 * c) / 10, m = 1.0 / 6 + c / 3;
  f1 = u + 0.2 * w * w;
  f2 = 1 - u + (u - m) * (u - m) + 0.2 * w * w;
}

std::shared_ptr<const DataSet> scallop_set(int designs, std::uint64_t seed) {
  auto reg = std::make_shared<ParameterRegistry>();
  std::vector<std::int64_t> ids{0};
  auto variable = [&](const std::string& name, double hi, json::object metadata) {
    ParameterArgs a;
    a.lower_bound = 0;
    a.upper_bound = hi;
    a.metadata = std::move(metadata);
    ids.push_back(reg->add_parameter(name, ParameterType::DESIGN_VARIABLE, a));
  };
  variable("material", 2, domain_metadata("categorical", kSearchMaterials));
  variable("n1", 30, domain_metadata("integer"));
  variable("n2", 20, domain_metadata("integer"));
  for (const char* name : {"f1", "f2"}) {
    ParameterArgs a;
    a.is_objective = true;
    ids.push_back(reg->add_parameter(name, ParameterType::EVALUATION, a));
  }
  std::mt19937_64 rng(seed);
  DataMatrix m(designs, 6);
  for (int r = 0; r < designs; ++r) {
    const double c = static_cast<double>(rng() % 3), n1 = static_cast<double>(rng() % 31),
                 n2 = static_cast<double>(rng() % 21);
    double f1, f2;
    scallops(c, n1, n2, f1, f2);
    m.row(r) << r + 1, c, n1, n2, f1, f2;
  }
  return std::make_shared<const DataSet>("scallops", std::move(m), ids, reg);
}

// f1: least at aluminium (code 1), n = 4, x = 0.3; f2 pulls the other way; g <= 0 needs n <= 8.
std::array<double, 3> mixed_objectives(double c, double p, double n, double x) {
  const double offset = c == 1 ? 0.0 : c == 0 ? 0.5 : 1.0;
  return {(x - 0.3) * (x - 0.3) + 0.1 * (n - 4) * (n - 4) + offset + 0.01 * p,
          (x - 0.8) * (x - 0.8) + 0.1 * (n - 7) * (n - 7) + 1.0 - offset - 0.01 * p, n - 8};
}

// A flow with the mixed train and validation sets, surrogates of `family` on
// every input ("s": 18 level combinations) and without profile ("e": 3).
struct MixedStudy {
  explicit MixedStudy(const std::string& family, const std::string& config = "") {
    registry_with(family);
    registry_with("surrogate_optimizer");
    flow.fixed("train", mixed_set(80, 1, mixed_objectives)).fixed("val", mixed_set(30, 2, mixed_objectives));
    const std::string common = R"("evaluation_param_ids": [5, 6, 7])" + config;
    flow.node("s", family, "{" + common + "}").node("e", family, R"({"input_param_ids": [1, 3, 4], )" + common + "}");
    for (const char* s : {"s", "e"})
      flow.connect("train", s, "output", "train_dataset").connect("val", s, "output", "val_dataset");
    testing::internal::CaptureStdout();
    flow.execute("s");
    flow.execute("e");
    testing::internal::GetCapturedStdout();
  }
  std::shared_ptr<const DataSet> run(const std::string& id, const std::string& type, const std::string& config,
                                     const std::string& surrogate = "s", const std::string& dataset = "") {
    flow.node(id, type, config).connect(surrogate, id, "output", "surrogate");
    if (!dataset.empty()) flow.connect(dataset, id, "output", "dataset");
    flow.execute(id);
    return flow.dataset(id);
  }
  json::object metadata(const std::string& id) {
    return flow.graph->get_node(id)->outputs.find("output")->metadata->to_json().as_object();
  }
  builtin_test::Flow flow;
};

// Every design of `out` valid for the mixed inputs it holds (the columns of
// ids 1 to 4 that it has), within the bounds the test searched.
testing::AssertionResult valid_mixed_designs(const DataSet& out, double n_lo = 0, double n_hi = 10) {
  const auto& ids = out.column_ids();
  for (std::size_t c = 1; c < ids.size(); ++c) {
    if (ids[c] < 1 || ids[c] > 4) continue;
    for (Eigen::Index r = 0; r < out.n_designs(); ++r) {
      const double v = out.data()(r, static_cast<Eigen::Index>(c));
      const bool ok = ids[c] == 1   ? (v == 0 || v == 1 || v == 2)
                      : ids[c] == 2 ? (std::round(v) == v && v >= 0 && v <= 5)
                      : ids[c] == 3 ? (std::round(v) == v && v >= n_lo && v <= n_hi)
                                    : (v >= 0 && v <= 1);
      if (!ok) return testing::AssertionFailure() << "design " << r << ", input " << ids[c] << " = " << v;
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace

TEST(MixedSearch, OptimizerDesignsAreValidOverSeededRuns) {
  MixedStudy study("polynomial_surrogate");
  const char* algorithms[] = {"isres", "esch", "crs", "direct", "nsga2"};
  std::map<std::string, int> methods;
  for (int seed = 0; seed < 100; ++seed) {
    const std::string tail = R"(, "population_size": 8, "generations": 4, "seed": )" + std::to_string(seed) + "}";
    // Two objectives by NSGA-II on every input.
    const std::string many = "m" + std::to_string(seed);
    auto front = study.run(many, "surrogate_optimizer", "{" + std::string(R"("constraints": [])") + tail);
    ASSERT_GT(front->n_designs(), 0);
    ASSERT_TRUE(valid_mixed_designs(*front)) << many;
    ++methods[study.metadata(many).at("discrete_method").as_string().c_str()];
    // One objective by each search, with and without the polish, over 18
    // level combinations (relaxed) and over 3 (enumerated).
    const std::string one = "o" + std::to_string(seed);
    const std::string config = std::string(R"({"objectives": [{"eval_param_id": 5}], "algorithm": ")") +
                               algorithms[seed % 5] + R"(", "local_polish": )" + (seed % 2 ? "true" : "false") + tail;
    auto best = study.run(one, "surrogate_optimizer", config, seed % 3 ? "s" : "e");
    ASSERT_EQ(best->n_designs(), 1);
    ASSERT_TRUE(valid_mixed_designs(*best)) << one << " " << config;
    ++methods[study.metadata(one).at("discrete_method").as_string().c_str()];
  }
  // NSGA-II by its operators (also for one objective), NLopt by enumeration on
  // "e" and by relaxation on "s".
  EXPECT_EQ(methods["nsga2_operators"], 120);
  EXPECT_EQ(methods["enumeration"], 27);
  EXPECT_EQ(methods["relaxation"], 53);
}

TEST(MixedSearch, Nsga2FindsEveryLevelsPartOfTheFrontThroughTheNode) {
  registry_with("polynomial_surrogate");
  registry_with("surrogate_optimizer");
  builtin_test::Flow flow;
  flow.fixed("train", scallop_set(120, 5)).fixed("val", scallop_set(30, 6));
  flow.node("s", "polynomial_surrogate", R"({"evaluation_param_ids": [4, 5]})");
  flow.connect("train", "s", "output", "train_dataset").connect("val", "s", "output", "val_dataset");
  testing::internal::CaptureStdout();
  flow.execute("s");
  testing::internal::GetCapturedStdout();
  // The true front by enumeration: for each n1 the best level, at its best n2.
  moo::Matrix truth(31, 2);
  for (int n1 = 0; n1 <= 30; ++n1) {
    truth(n1, 1) = 1e9;
    for (int c = 0; c < 3; ++c) {
      double f1, f2;
      scallops(c, n1, 2 + 8 * c, f1, f2);
      if (f2 < truth(n1, 1)) truth(n1, 0) = f1, truth(n1, 1) = f2;
    }
  }
  const std::vector<double> reference = {1.1, 1.1};
  const double true_hv = *moo::hypervolume(truth, reference);
  flow.node("o", "surrogate_optimizer", R"({"population_size": 48, "generations": 60, "seed": 3})")
      .connect("s", "o", "output", "surrogate");
  flow.execute("o");
  auto out = flow.dataset("o");
  const auto c = column(*out, "material"), n1 = column(*out, "n1"), n2 = column(*out, "n2");
  // The designs judged by the true function, not by the surrogate.
  moo::Matrix found(out->n_designs(), 2);
  std::set<double> levels;
  for (Eigen::Index r = 0; r < out->n_designs(); ++r) {
    const auto i = static_cast<std::size_t>(r);
    scallops(c[i], n1[i], n2[i], found(r, 0), found(r, 1));
    levels.insert(c[i]);
  }
  EXPECT_EQ(levels, (std::set<double>{0, 1, 2}));
  EXPECT_GT(*moo::hypervolume(found, reference), 0.98 * true_hv);
}

TEST(MixedSearch, OneObjectiveFindsTheMixedOptimumBothWays) {
  // f1's least is at aluminium, n = 4, x = 0.3 (profile I); g (n <= 8) holds there.
  MixedStudy study("polynomial_surrogate");
  int k = 0;
  for (const char* surrogate : {"e", "s"})
    for (const char* algorithm : {"isres", "esch", "crs", "direct"}) {
      const std::string id = "b" + std::to_string(k++);
      auto out = study.run(id, "surrogate_optimizer",
                           std::string(R"({"objectives": [{"eval_param_id": 5}], "algorithm": ")") + algorithm +
                               R"(", "population_size": 20, "generations": 50})",
                           surrogate);
      EXPECT_EQ(column(*out, "material")[0], 1.0) << id << " " << algorithm;
      EXPECT_EQ(column(*out, "n")[0], 4.0) << id << " " << algorithm;
      // Without the profile among its inputs, "e" takes f1's 0.01 * profile
      // for noise, which moves its fitted optimum in x by up to a few hundredths.
      EXPECT_NEAR(column(*out, "x")[0], 0.3, std::string(surrogate) == "e" ? 3e-2 : 1e-2) << id << " " << algorithm;
      if (std::string(surrogate) == "s") {
        EXPECT_EQ(column(*out, "profile")[0], 0.0) << id << " " << algorithm;
      }
      const auto meta = study.metadata(id);
      EXPECT_EQ(meta.at("discrete_method"), std::string(surrogate) == "e" ? "enumeration" : "relaxation");
      EXPECT_EQ(meta.at("categorical_combinations"), std::string(surrogate) == "e" ? 3 : 18);
    }
}

TEST(MixedSearch, OutputsCarryTheInputsDomains) {
  MixedStudy study("polynomial_surrogate");
  auto out = study.run("o", "surrogate_optimizer",
                       R"({"population_size": 12, "generations": 5, "variable_bounds": {"n": {"lower_bound": 2.5, "upper_bound": 7.2}}})");
  ASSERT_TRUE(valid_mixed_designs(*out, 3, 7));
  const ParameterRegistry& reg = *out->registry();
  EXPECT_EQ(domain_of(*reg.get_parameter(1)), VariableDomain::from_metadata(domain_metadata("categorical", kSearchMaterials), "m"));
  EXPECT_EQ(domain_of(*reg.get_parameter(2)).levels, kProfiles);
  EXPECT_EQ(domain_of(*reg.get_parameter(3)).kind, DomainKind::integer);
  EXPECT_TRUE(domain_of(*reg.get_parameter(4)).is_continuous());
  // An integer's bounds drawn in to whole numbers; a categorical input's are its codes.
  EXPECT_EQ(reg.get_parameter(3)->lower_bound, 3.0);
  EXPECT_EQ(reg.get_parameter(3)->upper_bound, 7.0);
  EXPECT_EQ(reg.get_parameter(2)->upper_bound, 5.0);
  // The level names reach the data set's JSON form (what the front end reads).
  const json::value form = json::parse(out->to_json());
  const auto& first = form.at("registry").at("parameters").as_array()[0].as_object();
  EXPECT_EQ(first.at("name"), "material");
  EXPECT_EQ(first.at("metadata").at("levels"), json::parse(R"(["steel", "aluminium", "composite"])"));

  study.flow.node("bad", "surrogate_optimizer", R"({"variable_bounds": {"material": {"upper_bound": 1}}})")
      .connect("s", "bad", "output", "surrogate");
  EXPECT_EQ(study.flow.failure("bad"), "Variable 'material' is categorical: it takes its levels, not bounds");
  study.flow.node("empty", "surrogate_optimizer", R"({"variable_bounds": {"n": {"lower_bound": 2.2, "upper_bound": 2.8}}})")
      .connect("s", "empty", "output", "surrogate");
  EXPECT_EQ(study.flow.failure("empty"), "Bounds of integer variable 'n': no whole number between 2.2 and 2.8");
}

TEST(MixedSearch, InfillProposesValidDesigns) {
  MixedStudy study("gaussian_process_surrogate", R"(, "n_restarts": 0)");
  registry_with("surrogate_infill");
  std::set<std::vector<double>> known;
  for (int seed = 0; seed < 10; ++seed) {
    const std::string id = "i" + std::to_string(seed);
    auto out = study.run(id, "surrogate_infill",
                         R"({"objectives": [{"eval_param_id": 5}], "n_points": 3, "n_candidates": 300, "n_starts": 2, "seed": )" +
                             std::to_string(seed) + "}",
                         "e", "train");
    ASSERT_EQ(out->n_designs(), 3);
    ASSERT_TRUE(valid_mixed_designs(*out)) << id;
    // A batch never proposes the same design twice.
    std::set<std::vector<double>> batch;
    for (Eigen::Index r = 0; r < 3; ++r)
      batch.insert({column(*out, "material")[r], column(*out, "n")[r], column(*out, "x")[r]});
    EXPECT_EQ(batch.size(), 3u) << id;
    EXPECT_EQ(domain_of(*out->registry()->get_parameter(1)).levels, kSearchMaterials);
  }
  // Pure exploration: valid designs too.
  auto filled = study.run("fill", "surrogate_infill", R"({"criterion": "max_std", "n_points": 5, "n_candidates": 200})",
                          "e");
  ASSERT_TRUE(valid_mixed_designs(*filled));
}

TEST(MixedSearch, SobolSamplesLevelsAndWholeNumbers) {
  // y = 3 material + n + x (profile does not matter): with the levels and the
  // whole numbers sampled uniformly, Var y = 9 * 2/3 + 10 + 1/12; sampled as
  // real intervals it would be 9 * 1/3 + 100/12 + 1/12.
  auto linear = [](double c, double, double n, double x) { return std::array<double, 3>{3 * c + n + x, 0.0, 0.0}; };
  registry_with("polynomial_surrogate");
  registry_with("sensitivity_analysis");
  builtin_test::Flow flow;
  flow.fixed("train", mixed_set(80, 3, linear)).fixed("val", mixed_set(30, 4, linear));
  flow.node("s", "polynomial_surrogate", R"({"evaluation_param_ids": [5], "degree": 1})");
  flow.connect("train", "s", "output", "train_dataset").connect("val", "s", "output", "val_dataset");
  testing::internal::CaptureStdout();
  flow.execute("s");
  testing::internal::GetCapturedStdout();
  flow.node("sa", "sensitivity_analysis", R"({"n_samples": 4096, "bootstrap": 0})").connect("s", "sa", "output", "surrogate");
  flow.execute("sa");
  const json::object meta = flow.graph->get_node("sa")->outputs.find("output")->metadata->to_json().as_object();
  const double variance = 6.0 + 10.0 + 1.0 / 12;
  EXPECT_NEAR(meta.at("variance").at("f1").as_double(), variance, 0.03 * variance);
  auto s1 = [&](const char* input) { return meta.at("indices").at(input).at("f1").at("S1").as_double(); };
  EXPECT_NEAR(s1("material"), 6.0 / variance, 0.03);
  EXPECT_NEAR(s1("n"), 10.0 / variance, 0.03);
  EXPECT_NEAR(s1("profile"), 0.0, 0.02);
  EXPECT_EQ(meta.at("domains"), json::parse(R"({"material": "categorical", "profile": "categorical", "n": "integer", "x": "continuous"})"));

  // Morris's grid (4 levels, step 2/3) at the nearest values: material's
  // codes 0 -> 1 and 1 -> 2, n's whole numbers 0 -> 7 and 3 -> 10, so every
  // effect is 3 / (2/3) and 7 / (2/3) (as real intervals: 6 and 10).
  flow.node("mo", "sensitivity_analysis", R"({"method": "morris", "trajectories": 30, "bootstrap": 0})")
      .connect("s", "mo", "output", "surrogate");
  flow.execute("mo");
  const json::object morris = flow.graph->get_node("mo")->outputs.find("output")->metadata->to_json().as_object();
  auto mu_star = [&](const char* input) { return morris.at("indices").at(input).at("f1").at("mu_star").as_double(); };
  EXPECT_NEAR(mu_star("material"), 4.5, 1e-3);
  EXPECT_NEAR(mu_star("n"), 10.5, 1e-3);
  EXPECT_NEAR(mu_star("x"), 1.0, 1e-3);
}
