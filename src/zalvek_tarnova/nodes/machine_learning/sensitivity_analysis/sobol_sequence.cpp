/*
 * Generates the points of a Sobol' sequence, shifted by seeded random words. The constructor does
 * the costly part once, filling 32 direction numbers per dimension from the table or from
 * primitive polynomials it searches for. After that, next() updates one running word per dimension
 * with a single XOR and scales it to a coordinate. The seed touches only the shift, so the
 * underlying sequence is the same for every seed.
 */
#include "sobol_sequence.h"

#include <array>
#include <random>
#include <stdexcept>

namespace tarnova::sensitivity {

namespace {

// One dimension's polynomial and its initial numbers. Entries of m past the degree are zero, which
// the constructor reads as not given.
struct Row {
  int degree;
  std::uint32_t inner;
  std::array<std::uint32_t, 8> m;
};

// Joe and Kuo's first rows (dimensions 2 to 21).
constexpr std::array<Row, 20> kTable = {{
    {1, 0, {1}},
    {2, 1, {1, 3}},
    {3, 1, {1, 3, 1}},
    {3, 2, {1, 1, 1}},
    {4, 1, {1, 1, 3, 3}},
    {4, 4, {1, 3, 5, 13}},
    {5, 2, {1, 1, 5, 5, 17}},
    {5, 4, {1, 1, 5, 5, 5}},
    {5, 7, {1, 1, 7, 11, 19}},
    {5, 11, {1, 1, 5, 1, 1}},
    {5, 13, {1, 1, 1, 3, 11}},
    {5, 14, {1, 3, 5, 5, 31}},
    {6, 1, {1, 3, 3, 9, 7, 49}},
    {6, 13, {1, 1, 1, 15, 21, 21}},
    {6, 16, {1, 3, 1, 13, 27, 49}},
    {6, 19, {1, 1, 1, 15, 7, 5}},
    {6, 22, {1, 3, 1, 15, 13, 25}},
    {6, 25, {1, 1, 5, 5, 19, 61}},
    {7, 1, {1, 3, 7, 11, 23, 15, 103}},
    {7, 4, {1, 3, 7, 13, 13, 15, 69}},
}};

}  // namespace

// Multiplies by x modulo the polynomial until the result returns to 1; it is primitive if that
// first happens after 2^degree - 1 steps. For degree 2, inner 1 runs 2, 3, 1 and passes at step 3,
// while inner 0 is back at 1 after step 2 and fails.
bool is_primitive(int degree, std::uint32_t inner) {
  // The polynomial as a bit mask: bit `degree` and bit 0 set, the inner
  // coefficients between them.
  const std::uint64_t poly = (std::uint64_t{1} << degree) | (std::uint64_t{inner} << 1) | 1u;
  const std::uint64_t order = (std::uint64_t{1} << degree) - 1;
  std::uint64_t x = 1;
  for (std::uint64_t k = 1; k <= order; ++k) {
    x <<= 1;
    if (x & (std::uint64_t{1} << degree)) x ^= poly;
    if (x == 1) return k == order;
  }
  return false;
}

SobolSequence::SobolSequence(int dimensions, std::uint64_t seed) : dimensions_(dimensions) {
  if (dimensions < 1 || dimensions > 1000) throw std::invalid_argument("Sobol sequence dimensions must be 1 to 1000");
  direction_.assign(static_cast<std::size_t>(dimensions) * kBits, 0);
  for (int k = 0; k < kBits; ++k) direction_[static_cast<std::size_t>(k)] = std::uint32_t{1} << (kBits - 1 - k);

  // Draws are used up in dimension order, so a longer sequence keeps the direction numbers of a
  // shorter one.
  std::mt19937_64 numbers(0x5eb0c0de);  // fixed: the sequence itself never changes
  int degree = kTable.back().degree;
  std::uint32_t inner = kTable.back().inner;
  for (int d = 1; d < dimensions; ++d) {
    Row row{};
    if (static_cast<std::size_t>(d - 1) < kTable.size()) {
      row = kTable[static_cast<std::size_t>(d - 1)];
    } else {
      // The next primitive polynomial after the last one used.
      do {
        // When the inner bits of this degree run out, the search goes on with the next degree.
        if (++inner >= (std::uint32_t{1} << (degree - 1))) ++degree, inner = 0;
      } while (!is_primitive(degree, inner));
      row.degree = degree;
      row.inner = inner;
    }
    const int s = row.degree;
    std::vector<std::uint32_t> m(kBits);
    // Number k must be odd and below 2^(k+1); for k = 2 a draw becomes 1, 3, 5 or 7. Oddness gives
    // each direction number its own lowest set bit.
    for (int k = 0; k < s; ++k)
      m[static_cast<std::size_t>(k)] =
          static_cast<std::size_t>(k) < row.m.size() && row.m[static_cast<std::size_t>(k)] != 0
              ? row.m[static_cast<std::size_t>(k)]
              : static_cast<std::uint32_t>((numbers() % (std::uint64_t{1} << (k + 1))) | 1u);
    // Extends the initial numbers by the polynomial's recurrence. Degree 2, inner 1 and {1, 3}
    // give 1 ^ 4 ^ 6 = 3 next.
    for (int k = s; k < kBits; ++k) {
      std::uint32_t v = m[static_cast<std::size_t>(k - s)] ^ (m[static_cast<std::size_t>(k - s)] << s);
      for (int j = 1; j < s; ++j)
        if ((row.inner >> (s - 1 - j)) & 1u) v ^= m[static_cast<std::size_t>(k - j)] << j;
      m[static_cast<std::size_t>(k)] = v;
    }
    // Left-aligns number k, which has at most k + 1 bits, in the 32-bit word.
    for (int k = 0; k < kBits; ++k)
      direction_[static_cast<std::size_t>(d) * kBits + static_cast<std::size_t>(k)] =
          m[static_cast<std::size_t>(k)] << (kBits - 1 - k);
  }
  state_.assign(static_cast<std::size_t>(dimensions), 0);
  std::mt19937_64 shifts(seed);
  shift_.resize(static_cast<std::size_t>(dimensions));
  for (auto& s : shift_) s = static_cast<std::uint32_t>(shifts() >> 32);
}

void SobolSequence::next(double* point) {
  // Gray-code order: the index's lowest zero bit picks the direction number.
  int c = 0;
  // Indices 0, 1, 2, 3 pick directions 0, 1, 0, 2.
  for (std::uint64_t i = index_; i & 1u; i >>= 1) ++c;
  ++index_;
  // Reached when index_ was 2^32 - 1; going on would read past the dimension's directions.
  if (c >= kBits) throw std::out_of_range("Sobol sequence exhausted");
  for (int d = 0; d < dimensions_; ++d) {
    auto& x = state_[static_cast<std::size_t>(d)];
    x ^= direction_[static_cast<std::size_t>(d) * kBits + static_cast<std::size_t>(c)];
    // The midpoint of the point's cell, never 0 or 1.
    point[d] = (static_cast<double>(x ^ shift_[static_cast<std::size_t>(d)]) + 0.5) * 0x1.0p-32;
  }
}

}  // namespace tarnova::sensitivity
