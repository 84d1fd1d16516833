#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "expression/test_dataset.h"
#include "zalvek_tarnova/lib/expression_calculator/vector_math.h"

namespace vm = tarnova::expression_calculator::vector_math;
using tarnova::testing::kInf;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Distance in units in the last place between two doubles of the same sign,
// by their position in the ordered sequence of doubles. NaN matches only NaN;
// an infinity or a zero must match exactly, sign included (a result of the
// wrong sign or kind is not "one ulp off").
double ulps(double got, double want) {
  if (std::isnan(got) || std::isnan(want)) return std::isnan(got) && std::isnan(want) ? 0 : kInf;
  if (std::isinf(got) || std::isinf(want) || got == 0.0 || want == 0.0) {
    return std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want) ? 0 : kInf;
  }
  if (std::signbit(got) != std::signbit(want)) return kInf;
  const auto a = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(std::fabs(got)));
  const auto b = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(std::fabs(want)));
  return static_cast<double>(a > b ? a - b : b - a);
}

// Arguments every function meets: the special values, subnormals, the edges
// of the domains, huge arguments (trigonometric reduction), and random
// values spread over every binade and over the usual ranges.
std::vector<double> arguments() {
  std::vector<double> v = {kNaN, -kNaN, kInf, -kInf, 0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.0, 10.0, 1e-300,
                           DBL_MIN, -DBL_MIN, DBL_TRUE_MIN, -DBL_TRUE_MIN, 2.2250738585072e-309, DBL_MAX, -DBL_MAX,
                           1e300, -1e300, 1e22, 1e15, 3.0e9, std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0),
                           -std::nextafter(1.0, 2.0), std::numbers::pi, std::numbers::pi / 2, -std::numbers::pi,
                           709.78, 709.79, -745.1, -745.2, 1024.0, -1075.0, 0.49999999999999994, 2.5, -2.5, 3.5};
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> wide(-20.0, 20.0);
  std::uniform_real_distribution<double> exponent(-1074.0, 1023.0);
  for (int i = 0; i < 3000; ++i) {
    v.push_back(unit(rng));
    v.push_back(wide(rng));
    v.push_back((rng() & 1 ? 1.0 : -1.0) * std::exp2(exponent(rng)));
  }
  return v;
}

struct Fn1Case {
  vm::Fn1 f;
  const char* name;
  double (*reference)(double);
  double allowed_ulps;
};

const std::vector<Fn1Case>& fn1_cases() {
  static const std::vector<Fn1Case> cases = {
      {vm::Fn1::Sin, "sin", [](double x) { return std::sin(x); }, 1},
      {vm::Fn1::Cos, "cos", [](double x) { return std::cos(x); }, 1},
      {vm::Fn1::Tan, "tan", [](double x) { return std::tan(x); }, 1},
      {vm::Fn1::Asin, "asin", [](double x) { return std::asin(x); }, 1},
      {vm::Fn1::Acos, "acos", [](double x) { return std::acos(x); }, 1},
      {vm::Fn1::Atan, "atan", [](double x) { return std::atan(x); }, 1},
      {vm::Fn1::Exp, "exp", [](double x) { return std::exp(x); }, 1},
      {vm::Fn1::Log, "log", [](double x) { return std::log(x); }, 1},
      {vm::Fn1::Log10, "log10", [](double x) { return std::log10(x); }, 1},
      {vm::Fn1::Log2, "log2", [](double x) { return std::log2(x); }, 1},
      {vm::Fn1::Sqrt, "sqrt", [](double x) { return std::sqrt(x); }, 0},
      {vm::Fn1::Floor, "floor", [](double x) { return std::floor(x); }, 0},
      {vm::Fn1::Ceil, "ceil", [](double x) { return std::ceil(x); }, 0},
      {vm::Fn1::Round, "round", [](double x) { return std::nearbyint(x); }, 0},
  };
  return cases;
}

TEST(VectorMath, OneArgumentFunctionsAgreeWithTheCLibrary) {
  const std::vector<double> args = arguments();
  for (vm::Level level : vm::supported_levels()) {
    for (const Fn1Case& c : fn1_cases()) {
      SCOPED_TRACE(std::string(vm::level_name(level)) + " " + c.name);
      std::vector<double> out(args.size());
      vm::apply(c.f, args.data(), out.data(), args.size(), level);
      double worst = 0;
      std::size_t over = 0;
      std::ostringstream first;
      for (std::size_t i = 0; i < args.size(); ++i) {
        const double want = c.reference(args[i]);
        const double d = ulps(out[i], want);
        worst = std::max(worst, d);
        if (d > c.allowed_ulps && over++ == 0) {
          first.precision(17);
          first << c.name << "(" << args[i] << ") = " << out[i] << ", library " << want;
        }
      }
      EXPECT_EQ(over, 0u) << "worst " << worst << " ulps; first: " << first.str();
    }
  }
}

TEST(VectorMath, TwoArgumentFunctionsAgreeWithTheCLibrary) {
  // Every pair of the special and edge values, then random pairs; pow's
  // C rules for negative bases, zeros, infinities and NaN included.
  std::vector<double> specials = {kNaN, kInf, -kInf, 0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.0, -2.0, 3.0, -3.0,
                                  1.0 / 3.0, -8.0, 1e300, -1e300, DBL_TRUE_MIN, -DBL_TRUE_MIN, 1024.0, -1075.0,
                                  std::nextafter(1.0, 2.0), 0.1, 1e-10};
  std::vector<double> a, b;
  for (double x : specials)
    for (double y : specials) a.push_back(x), b.push_back(y);
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> base(0.0, 50.0), expo(-30.0, 30.0), any(-1e3, 1e3);
  for (int i = 0; i < 5000; ++i) {
    a.push_back(base(rng)), b.push_back(expo(rng));
    a.push_back(any(rng)), b.push_back(any(rng));
  }
  struct Case {
    vm::Fn2 f;
    const char* name;
    double (*reference)(double, double);
  };
  const Case cases[] = {{vm::Fn2::Atan2, "atan2", [](double y, double x) { return std::atan2(y, x); }},
                        {vm::Fn2::Pow, "pow", [](double x, double y) { return std::pow(x, y); }}};
  for (vm::Level level : vm::supported_levels()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(vm::level_name(level)) + " " + c.name);
      std::vector<double> out(a.size());
      vm::apply(c.f, a.data(), 1, b.data(), 1, out.data(), a.size(), level);
      for (std::size_t i = 0; i < a.size(); ++i) {
        const double want = c.reference(a[i], b[i]);
        ASSERT_LE(ulps(out[i], want), 1.0) << c.name << "(" << a[i] << ", " << b[i] << ") = " << out[i]
                                           << ", library " << want;
      }
    }
  }
}

TEST(VectorMath, EveryLengthInPlaceAndBroadcastGiveTheSameAnswers) {
  // Lengths around the vector widths take the short-tail path; a stride of 0
  // repeats one operand; writing over the input is allowed.
  std::vector<double> x;
  for (int i = 0; i < 37; ++i) x.push_back(0.37 * i - 5.0);
  for (vm::Level level : vm::supported_levels()) {
    SCOPED_TRACE(vm::level_name(level));
    std::vector<double> whole(x.size());
    vm::apply(vm::Fn1::Log2, x.data(), whole.data(), x.size(), level);
    for (std::size_t n = 0; n <= x.size(); ++n) {
      std::vector<double> part = x;
      vm::apply(vm::Fn1::Log2, part.data(), part.data(), n, level);
      for (std::size_t i = 0; i < x.size(); ++i) {
        const double want = i < n ? whole[i] : x[i];  // nothing past n is touched
        ASSERT_EQ(std::bit_cast<std::uint64_t>(part[i]), std::bit_cast<std::uint64_t>(want)) << n << " " << i;
      }
    }
    const double exponent = 1.5;
    std::vector<double> expanded(x.size(), exponent), broadcast(x.size()), spread(x.size());
    vm::apply(vm::Fn2::Pow, x.data(), 1, &exponent, 0, broadcast.data(), x.size(), level);
    vm::apply(vm::Fn2::Pow, x.data(), 1, expanded.data(), 1, spread.data(), x.size(), level);
    for (std::size_t i = 0; i < x.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(broadcast[i]), std::bit_cast<std::uint64_t>(spread[i])) << i;
    }
  }
}

}  // namespace
