#pragma once
// A Sobol' low-discrepancy sequence in any number of dimensions, randomised
// by a seeded digital shift (each coordinate's bits XORed with a random word),
// so that the points stay a (t, s)-sequence and estimates made from them are
// unbiased and differ from seed to seed.
//
// The first dimension is the van der Corput sequence; the next ones use the
// primitive polynomials and initial direction numbers of Joe and Kuo's table
// as far as it is written here, and beyond it the following primitive
// polynomials (found by their multiplicative order) with odd initial numbers
// drawn from a fixed generator: every dimension is still a (0, 1)-sequence,
// only the two-dimensional projections are less tuned.
#include <cstdint>
#include <vector>

namespace tarnova::sensitivity {

class SobolSequence {
 public:
  static constexpr int kBits = 32;

  SobolSequence(int dimensions, std::uint64_t seed);

  int dimensions() const { return dimensions_; }
  // The next point, each coordinate in (0, 1). The unshifted sequence's
  // first point (the origin) is skipped.
  void next(double* point);

 private:
  int dimensions_;
  std::vector<std::uint32_t> direction_;  // kBits per dimension
  std::vector<std::uint32_t> state_, shift_;
  std::uint64_t index_ = 0;
};

// Whether the polynomial over GF(2) of `degree` whose middle coefficients are
// the bits of `inner` (x^degree + a_1 x^(degree-1) + ... + 1, a_1 the highest
// bit) is primitive. Exposed for its test.
bool is_primitive(int degree, std::uint32_t inner);

}  // namespace tarnova::sensitivity
