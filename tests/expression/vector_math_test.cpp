/*
 * Runs the vector math kernels at each level that supported_levels() reports and compares every
 * output element with a scalar reference. Elementary functions are measured against the C library
 * with ulps(), while truth operations, comparisons and clamp must match the small *_def functions
 * bit for bit. Other checks compare a kernel with itself, so that length, stride and writing in
 * place cannot change an answer. Each test builds its own inputs and loops over the levels, with
 * SCOPED_TRACE naming the level in a failure.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "expression/test_dataset.h"
#include "zalvek_tarnova/lib/expression_calculator/vector_math.h"

namespace vm = tarnova::expression_calculator::vector_math;
using tarnova::testing::kInf;

namespace {

// Its exact bits matter below: clamp_def returns this value, and the clamp results are compared by
// bit pattern.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Distance in units in the last place between two doubles of the same sign,
// by their position in the ordered sequence of doubles. NaN matches only NaN;
// an infinity or a zero must match exactly, sign included (a result of the
// wrong sign or kind is not "one ulp off").
double ulps(double got, double want) {
  // Sign and payload of a NaN are ignored here, so -kNaN against kNaN is distance 0, while NaN
  // against a number is infinitely far and fails any limit.
  if (std::isnan(got) || std::isnan(want)) return std::isnan(got) && std::isnan(want) ? 0 : kInf;
  // Without this branch DBL_MAX and infinity would count as one step apart, since their bit
  // patterns are neighbours. Comparing the bits also separates 0.0 from -0.0, which == would treat
  // as equal.
  if (std::isinf(got) || std::isinf(want) || got == 0.0 || want == 0.0) {
    return std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want) ? 0 : kInf;
  }
  // The subtraction below works on magnitudes, so without this test -1.0 against 1.0 would come
  // out as distance 0.
  if (std::signbit(got) != std::signbit(want)) return kInf;
  // Clearing the sign makes the pattern a non-negative integer that fits int64_t, and neighbouring
  // doubles have neighbouring integers, even across a power of two. For example, 1.0 and
  // nextafter(1.0, 2.0) differ by 1.
  const auto a = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(std::fabs(got)));
  const auto b = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(std::fabs(want)));
  return static_cast<double>(a > b ? a - b : b - a);
}

// Arguments every function meets: the special values, subnormals, the edges
// of the domains, huge arguments (trigonometric reduction), and random
// values spread over every binade and over the usual ranges.
std::vector<double> arguments() {
  // Several values come in pairs around a threshold: exp is finite at 709.78 and overflows at
  // 709.79, and is still subnormal at -745.1 but zero at -745.2. The neighbours of 1.0 lie just
  // inside and outside the domain of asin and acos, and 2.5, -2.5 and 3.5 are rounding ties.
  std::vector<double> v = {kNaN, -kNaN, kInf, -kInf, 0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.0, 10.0, 1e-300,
                           DBL_MIN, -DBL_MIN, DBL_TRUE_MIN, -DBL_TRUE_MIN, 2.2250738585072e-309, DBL_MAX, -DBL_MAX,
                           1e300, -1e300, 1e22, 1e15, 3.0e9, std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0),
                           -std::nextafter(1.0, 2.0), std::numbers::pi, std::numbers::pi / 2, -std::numbers::pi,
                           709.78, 709.79, -745.1, -745.2, 1024.0, -1075.0, 0.49999999999999994, 2.5, -2.5, 3.5};
  // The fixed seed makes the generator repeat its sequence, so a failing argument turns up again
  // on the next run.
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> wide(-20.0, 20.0);
  std::uniform_real_distribution<double> exponent(-1074.0, 1023.0);
  for (int i = 0; i < 3000; ++i) {
    v.push_back(unit(rng));
    v.push_back(wide(rng));
    // Drawing the exponent uniformly gives small and large magnitudes equal weight, from
    // subnormals near 2^-1074 up to 2^1023. A uniform draw over the values themselves would yield
    // almost only huge numbers.
    v.push_back((rng() & 1 ? 1.0 : -1.0) * std::exp2(exponent(rng)));
  }
  return v;
}

// Ties a kernel selector to its scalar reference and to the largest ulps() distance accepted. The
// references are captureless lambdas, which convert to the plain function pointer held here.
struct Fn1Case {
  vm::Fn1 f;
  const char* name;
  double (*reference)(double);
  double allowed_ulps;
};

// The table is built once, on the first call, and lives until the program ends, so the returned
// reference stays valid.
const std::vector<Fn1Case>& fn1_cases() {
  // The limit is 0 where the result is exact or correctly rounded: sqrt, floor, ceil and round.
  // Round is held to nearbyint, which in the default rounding mode sends ties to even, so 2.5
  // gives 2 and 3.5 gives 4; std::round would give 3 for the first.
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

// Each function gets the whole argument list in one call, and the misses are then counted, so a
// failure yields one summary per function and level instead of thousands of lines.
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
        // The order of the two conditions matters: over is incremented only for a real miss, and
        // only the first miss writes its text.
        if (d > c.allowed_ulps && over++ == 0) {
          // Seventeen significant digits are enough to recover the exact double from the message.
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
  // a and b are parallel: element i of both forms one call. The 24 specials give 576 pairs before
  // the random ones.
  std::vector<double> a, b;
  for (double x : specials)
    for (double y : specials) a.push_back(x), b.push_back(y);
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> base(0.0, 50.0), expo(-30.0, 30.0), any(-1e3, 1e3);
  for (int i = 0; i < 5000; ++i) {
    // A non-negative base with a moderate exponent mostly gives finite powers. The second pair,
    // with both signs in both operands, reaches all quadrants of atan2 and the NaN that pow
    // returns for a negative base with a fractional exponent.
    a.push_back(base(rng)), b.push_back(expo(rng));
    a.push_back(any(rng)), b.push_back(any(rng));
  }
  struct Case {
    vm::Fn2 f;
    const char* name;
    double (*reference)(double, double);
  };
  // The first array is y for atan2 but the base for pow, and the references take their parameters
  // in that same order.
  const Case cases[] = {{vm::Fn2::Atan2, "atan2", [](double y, double x) { return std::atan2(y, x); }},
                        {vm::Fn2::Pow, "pow", [](double x, double y) { return std::pow(x, y); }}};
  for (vm::Level level : vm::supported_levels()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(vm::level_name(level)) + " " + c.name);
      std::vector<double> out(a.size());
      vm::apply(c.f, a.data(), 1, b.data(), 1, out.data(), a.size(), level);
      for (std::size_t i = 0; i < a.size(); ++i) {
        const double want = c.reference(a[i], b[i]);
        // ulps() returns infinity for a wrong sign, zero, infinity or NaN, so the allowance of 1
        // applies only to ordinary finite results. The first miss ends the whole test, including
        // the remaining levels.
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
  // The values run from -5.0 to 8.32. The first 14 are negative, so log2 and the power 1.5 give
  // NaN there, and those NaNs must agree in their bits too.
  for (int i = 0; i < 37; ++i) x.push_back(0.37 * i - 5.0);
  for (vm::Level level : vm::supported_levels()) {
    SCOPED_TRACE(vm::level_name(level));
    std::vector<double> whole(x.size());
    vm::apply(vm::Fn1::Log2, x.data(), whole.data(), x.size(), level);
    // An element near the end of a prefix may be handled as part of a tail, yet it must equal the
    // result from the full-length run. Length 0 must leave the array as it was.
    for (std::size_t n = 0; n <= x.size(); ++n) {
      // A fresh copy is needed each time because the call overwrites its own input.
      std::vector<double> part = x;
      vm::apply(vm::Fn1::Log2, part.data(), part.data(), n, level);
      for (std::size_t i = 0; i < x.size(); ++i) {
        const double want = i < n ? whole[i] : x[i];  // nothing past n is touched
        ASSERT_EQ(std::bit_cast<std::uint64_t>(part[i]), std::bit_cast<std::uint64_t>(want)) << n << " " << i;
      }
    }
    const double exponent = 1.5;
    std::vector<double> expanded(x.size(), exponent), broadcast(x.size()), spread(x.size());
    // Stride 0 rereads the single exponent for every element; the next call reads the same value
    // from a full array, and both must agree to the bit.
    vm::apply(vm::Fn2::Pow, x.data(), 1, &exponent, 0, broadcast.data(), x.size(), level);
    vm::apply(vm::Fn2::Pow, x.data(), 1, expanded.data(), 1, spread.data(), x.size(), level);
    for (std::size_t i = 0; i < x.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(broadcast[i]), std::bit_cast<std::uint64_t>(spread[i])) << i;
    }
  }
}

// The calculator's definitions, written out once more: truth is "not zero"
// (NaN true, -0.0 false), truth values are +1.0 and +0.0, and clamp gives the
// quiet NaN (whatever NaN came in) or its two selections.
double not_def(double a) { return a == 0.0 ? 1.0 : 0.0; }
// Anything other than And and Or is taken as exclusive or. NaN xor 2.0 is 0.0, because both
// operands count as true.
double logic_def(vm::Logic op, double a, double b) {
  const bool x = a != 0.0, y = b != 0.0;
  const bool r = op == vm::Logic::And ? x && y : op == vm::Logic::Or ? x || y : x != y;
  return r ? 1.0 : 0.0;
}
// With a NaN operand every comparison is false except Ne, so NaN < 1 gives 0.0 and NaN != NaN
// gives 1.0. Zeros of either sign are equal.
double compare_def(vm::Compare op, double a, double b) {
  switch (op) {
    case vm::Compare::Lt: return a < b ? 1.0 : 0.0;
    case vm::Compare::Le: return a <= b ? 1.0 : 0.0;
    case vm::Compare::Gt: return a > b ? 1.0 : 0.0;
    case vm::Compare::Ge: return a >= b ? 1.0 : 0.0;
    case vm::Compare::Eq: return a == b ? 1.0 : 0.0;
    case vm::Compare::Ne: return a != b ? 1.0 : 0.0;
  }
  // Reached only for a value outside the six listed; NaN equals neither truth value.
  return kNaN;
}
double clamp_def(double v, double lo, double hi) {
  if (v != v || lo != lo || hi != hi) return kNaN;
  const double m = v < lo ? lo : v;
  return hi < m ? hi : m;
}
// Plain == would accept 0.0 for -0.0 and reject a NaN equal to itself; comparing patterns avoids
// both.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

TEST(VectorMath, ComparisonsTruthOperationsAndClampAreTheirDefinitionsBitForBit) {
  // Every pair and triple of the special values (NaN of either sign and with
  // a payload, infinities, zeros of both signs, equal values, the extremes):
  // as arrays, with each operand in turn one value repeated (stride 0), and
  // read in place from the rows of a row-major matrix (stride 3), over a
  // length that leaves a short tail at every width.
  const double payload_nan = std::bit_cast<double>(std::uint64_t{0xfff4000000000123});
  // The three NaNs differ in sign or payload, so a clamp that handed an incoming NaN through
  // instead of producing kNaN would be noticed.
  const std::vector<double> specials = {kNaN, -kNaN, payload_nan, kInf, -kInf, 0.0, -0.0, 1.0, -1.0,
                                        0.5,  2.0,   DBL_TRUE_MIN, -DBL_MAX};
  std::vector<double> a, b, c, rows;
  for (double x : specials)
    for (double y : specials)
      for (double z : specials) a.push_back(x), b.push_back(y), c.push_back(z);
  a.push_back(3.0), b.push_back(-0.0), c.push_back(0.0);  // 13^3 + 1: not a multiple of 2, 4 or 8
  const std::size_t n = a.size();
  // Row i holds a[i], b[i], c[i], so column k starts at rows.data() + k and advances by 3.
  for (std::size_t i = 0; i < n; ++i) rows.insert(rows.end(), {a[i], b[i], c[i]});
  using Run2 = std::function<void(const double*, std::size_t, const double*, std::size_t, double*, std::size_t,
                                  vm::Level)>;
  // Gives logical and compare one call shape, with the operator already bound, so a single loop
  // can drive them all.
  struct Case2 {
    const char* name;
    Run2 run;
    std::function<double(double, double)> def;
  };
  std::vector<Case2> two;
  const std::pair<vm::Logic, const char*> logic[] = {
      {vm::Logic::And, "and"}, {vm::Logic::Or, "or"}, {vm::Logic::Xor, "xor"}};
  for (auto [op, name] : logic) {
    // op is captured by value because the loop variable is gone by the time the stored function
    // runs.
    two.push_back({name, [op](auto... args) { vm::logical(op, args...); },
                   [op](double x, double y) { return logic_def(op, x, y); }});
  }
  const std::pair<vm::Compare, const char*> comparisons[] = {{vm::Compare::Lt, "<"},  {vm::Compare::Le, "<="},
                                                             {vm::Compare::Gt, ">"},  {vm::Compare::Ge, ">="},
                                                             {vm::Compare::Eq, "=="}, {vm::Compare::Ne, "!="}};
  for (auto [op, name] : comparisons) {
    two.push_back({name, [op](auto... args) { vm::compare(op, args...); },
                   [op](double x, double y) { return compare_def(op, x, y); }});
  }
  for (vm::Level level : vm::supported_levels()) {
    SCOPED_TRACE(vm::level_name(level));
    // One buffer serves all calls of a level, so each check must follow its call before the next
    // one overwrites the results.
    std::vector<double> out(n);
    // Every design of `out` against the definition, bit for bit.
    auto check = [&](const std::string& what, auto want) {
      for (std::size_t i = 0; i < n; ++i) {
        // A failed assertion returns from this lambda only, so each check reports at most one
        // mismatch and the later checks still run.
        ASSERT_EQ(bits(out[i]), bits(want(i))) << what << " at " << i << ": " << a[i] << ", " << b[i] << ", " << c[i];
      }
    };
    vm::logical_not(a.data(), 1, out.data(), n, level);
    check("not", [&](std::size_t i) { return not_def(a[i]); });
    vm::logical_not(rows.data() + 1, 3, out.data(), n, level);
    check("not, strided", [&](std::size_t i) { return not_def(b[i]); });
    for (const Case2& k : two) {
      k.run(a.data(), 1, b.data(), 1, out.data(), n, level);
      check(k.name, [&](std::size_t i) { return k.def(a[i], b[i]); });
      // The left operand is column c and the right is column a, a different pairing from the array
      // call above, so a wrong offset or swapped operands would show.
      k.run(rows.data() + 2, 3, rows.data(), 3, out.data(), n, level);
      check(std::string(k.name) + ", strided", [&](std::size_t i) { return k.def(c[i], a[i]); });
      for (double s : specials) {
        k.run(&s, 0, b.data(), 1, out.data(), n, level);
        check(std::string(k.name) + ", scalar left", [&](std::size_t i) { return k.def(s, b[i]); });
        k.run(a.data(), 1, &s, 0, out.data(), n, level);
        check(std::string(k.name) + ", scalar right", [&](std::size_t i) { return k.def(a[i], s); });
      }
    }
    vm::clamp(a.data(), 1, b.data(), 1, c.data(), 1, out.data(), n, level);
    check("clamp", [&](std::size_t i) { return clamp_def(a[i], b[i], c[i]); });
    const double lo = 2.0;
    // The value is column b and the upper bound column c, with 2.0 repeated as the lower bound.
    // Where c is below 2.0 the bounds cross: b = 1.0 and c = 0.5 must give 0.5.
    vm::clamp(rows.data() + 1, 3, &lo, 0, rows.data() + 2, 3, out.data(), n, level);
    check("clamp, strided", [&](std::size_t i) { return clamp_def(b[i], 2.0, c[i]); });
    for (double s : specials) {  // each operand in turn a scalar
      const double* p[3] = {a.data(), b.data(), c.data()};
      for (std::size_t which = 0; which < 3; ++which) {
        std::size_t st[3] = {1, 1, 1};
        const double* q[3] = {p[0], p[1], p[2]};
        // Only the chosen operand is replaced, and its stride must become 0 with it, since &s
        // points at a single double. For which = 1 the strides are 1, 0, 1 and s is the lower
        // bound.
        q[which] = &s;
        st[which] = 0;
        vm::clamp(q[0], st[0], q[1], st[1], q[2], st[2], out.data(), n, level);
        check("clamp, scalar operand " + std::to_string(which), [&](std::size_t i) {
          return clamp_def(which == 0 ? s : a[i], which == 1 ? s : b[i], which == 2 ? s : c[i]);
        });
      }
    }
  }
}

TEST(VectorMath, TruthOperationsAndClampTouchOnlyTheirLengthAndMayWriteInPlace) {
  std::vector<double> x, y, z;
  for (int i = 0; i < 21; ++i) {
    // Multiples of 3 are zero, then 5, 10 and 20 are NaN, and the rest are i - 10. With y and z
    // this also crosses the clamp bounds: at i = 2, x = -8, lo = 1 and hi = -4, so the answer is
    // -4.
    x.push_back(i % 3 == 0 ? 0.0 : (i % 5 == 0 ? kNaN : i - 10.0));
    y.push_back(i % 4 == 0 ? -0.0 : 3.0 - i);
    z.push_back(i % 2 ? 4.0 : -4.0);
  }
  for (vm::Level level : vm::supported_levels()) {
    SCOPED_TRACE(vm::level_name(level));
    for (std::size_t n = 0; n <= x.size(); ++n) {
      std::vector<double> in_place = x;
      vm::logical_not(in_place.data(), 1, in_place.data(), n, level);
      for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(bits(in_place[i]), bits(i < n ? not_def(x[i]) : x[i])) << "not, length " << n << " at " << i;
      }
      in_place = y;
      // The output replaces the right operand, so elements from n on must still hold y. At i = 4,
      // -6.0 xor -0.0 gives 1.0.
      vm::logical(vm::Logic::Xor, x.data(), 1, in_place.data(), 1, in_place.data(), n, level);
      for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(bits(in_place[i]), bits(i < n ? logic_def(vm::Logic::Xor, x[i], y[i]) : y[i])) << "xor, length " << n;
      }
      in_place = x;
      // Here the output replaces the value being clamped, while the bounds stay in separate
      // arrays; elements from n on must still hold x.
      vm::clamp(in_place.data(), 1, y.data(), 1, z.data(), 1, in_place.data(), n, level);
      for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(bits(in_place[i]), bits(i < n ? clamp_def(x[i], y[i], z[i]) : x[i])) << "clamp, length " << n;
      }
    }
  }
}

}  // namespace
