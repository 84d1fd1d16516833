/*
 * Describes which model inputs are categorical, checks and one-hot encodes their columns, and
 * stores that description in front of a model's bytes. Everything rests on `levels`, one entry per
 * input in column order: 0 for a numeric input, otherwise the number of levels. The of() functions
 * fill it from variable domains, and unwrap() restores it from what wrap() wrote. Encoded columns
 * follow input order, and encoded_groups() and one_hot() must agree on that layout.
 */
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/categorical_inputs.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "zalvek_tarnova/models/parameter.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/model_bytes.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/model_family.h"
#include "zalvek_tarnova/platform/errors.h"

namespace tarnova::surrogate_base {

namespace {

constexpr std::string_view kMagic = "TCAT";
constexpr std::uint32_t kVersion = 1;
// Far more levels than a design variable has; a larger count is corrupt.
constexpr std::uint32_t kMaxLevels = 100000;

}  // namespace

CategoricalInputs CategoricalInputs::of(const std::vector<VariableDomain>& domains) {
  CategoricalInputs out;
  for (const VariableDomain& d : domains)
    out.levels.push_back(d.kind == DomainKind::categorical ? static_cast<std::uint32_t>(d.levels.size()) : 0);
  return out;
}

// A missing table, registry or parameter yields a default domain instead of being skipped, so
// entry j still belongs to variable j.
CategoricalInputs CategoricalInputs::of(const TrainingData& data) {
  std::vector<VariableDomain> domains;
  const ParameterRegistry* registry = data.train ? data.train->registry().get() : nullptr;
  for (std::int64_t id : data.variable_param_ids) {
    const Parameter* p = registry ? registry->get_parameter(id) : nullptr;
    domains.push_back(p ? domain_of(*p) : VariableDomain{});
  }
  return of(domains);
}

bool CategoricalInputs::any() const {
  for (std::uint32_t k : levels)
    if (k > 0) return true;
  return false;
}

// Throws ValueError on a wrong column count or an invalid code. NaN passes as a missing value, and
// numeric columns are not examined.
void CategoricalInputs::check_codes(const DataMatrix& X) const {
  if (static_cast<std::size_t>(X.cols()) != levels.size())
    throw ValueError("The model takes " + std::to_string(levels.size()) + " inputs, got " +
                     std::to_string(X.cols()));
  for (std::size_t j = 0; j < levels.size(); ++j) {
    const std::uint32_t k = levels[j];
    if (k == 0) continue;
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
      const double v = X(r, static_cast<Eigen::Index>(j));
      if (std::isnan(v)) continue;
      // With 3 levels, 0, 1 and 2 pass, while -1, 1.5, 3 and infinity are rejected.
      if (!(v >= 0 && v < k && std::trunc(v) == v))
        throw ValueError("Input " + std::to_string(j + 1) + " is categorical with " + std::to_string(k) +
                         " levels: its value must be a level's code 0 to " + std::to_string(k - 1) + ", got " +
                         std::to_string(v));
    }
  }
}

// Gives the source input of each encoded column, or -1 for a numeric one. Levels {0, 3} give {-1,
// 1, 1, 1}, or {-1, 1, 1} with drop_first.
std::vector<int> CategoricalInputs::encoded_groups(bool drop_first) const {
  std::vector<int> out;
  for (std::size_t j = 0; j < levels.size(); ++j) {
    if (levels[j] == 0) {
      out.push_back(-1);
      continue;
    }
    for (std::uint32_t c = drop_first ? 1 : 0; c < levels[j]; ++c) out.push_back(static_cast<int>(j));
  }
  return out;
}

DataMatrix CategoricalInputs::one_hot(const DataMatrix& X, bool drop_first) const {
  // Must come first: the codes become column offsets below, and an invalid one would write outside
  // its input's block.
  check_codes(X);
  const auto width = static_cast<Eigen::Index>(encoded_groups(drop_first).size());
  DataMatrix out = DataMatrix::Zero(X.rows(), width);
  Eigen::Index at = 0;
  for (std::size_t j = 0; j < levels.size(); ++j) {
    const auto src = static_cast<Eigen::Index>(j);
    if (levels[j] == 0) {
      out.col(at++) = X.col(src);
      continue;
    }
    const Eigen::Index first = drop_first ? 1 : 0;
    const Eigen::Index cols = static_cast<Eigen::Index>(levels[j]) - first;
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
      const double v = X(r, src);
      if (std::isnan(v)) {
        // A missing value makes its whole block NaN. Zeros would look like level 0 when the first
        // column is dropped.
        out.row(r).segment(at, cols).setConstant(std::numeric_limits<double>::quiet_NaN());
        continue;
      }
      const auto code = static_cast<Eigen::Index>(v);
      // With drop_first, code 0 leaves the block all zero and code 2 sets its second column.
      if (code >= first) out(r, at + code - first) = 1.0;
    }
    at += cols;
  }
  return out;
}

// Writes the header, the input count and one level count per input, then appends the inner model's
// bytes unchanged.
std::vector<std::uint8_t> CategoricalInputs::wrap(std::span<const std::uint8_t> inner) const {
  ModelBytesWriter out(kMagic, kVersion);
  out.put(static_cast<std::uint32_t>(levels.size()));
  for (std::uint32_t k : levels) out.put(k);
  std::vector<std::uint8_t> bytes = out.take();
  bytes.insert(bytes.end(), inner.begin(), inner.end());
  return bytes;
}

// Looks only at the leading tag, so a true result does not mean that the rest can be read.
bool CategoricalInputs::is_wrapped(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kMagic.size() && std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) == 0;
}

// The returned span is a view into `bytes`, not a copy, so the caller must keep that buffer alive
// while using it.
std::pair<CategoricalInputs, std::span<const std::uint8_t>> CategoricalInputs::unwrap(
    std::span<const std::uint8_t> bytes, const char* family) {
  ModelBytesReader in(bytes, kMagic, kVersion, family);
  CategoricalInputs out;
  const auto n = in.get<std::uint32_t>();
  // Each level count takes four bytes, so the count is checked against the bytes left before
  // resize() allocates for it.
  if (n == 0 || n > in.remaining() / 4) in.corrupt("the input count");
  out.levels.resize(n);
  for (std::uint32_t& k : out.levels) {
    k = in.get<std::uint32_t>();
    if (k > kMaxLevels) in.corrupt("a categorical input's level count");
  }
  // What the reader has not consumed is the inner model, so the view starts just after the last
  // level count.
  return {std::move(out), bytes.subspan(bytes.size() - in.remaining())};
}

}  // namespace tarnova::surrogate_base
