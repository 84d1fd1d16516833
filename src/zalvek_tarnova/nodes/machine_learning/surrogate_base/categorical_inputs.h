#pragma once
// Categorical inputs as the built-in model families see them. A model takes
// and predicts from raw values, a categorical input's cell holding its
// level's code 0..k-1; how the levels enter the model is the family's own
// concern. The polynomial and radial basis function families expand each
// categorical input into indicator columns (one-hot), the Gaussian process
// keeps the codes and correlates levels through its kernel.
//
// A model whose inputs are all numeric keeps the byte form its family always
// wrote; one with categorical inputs is wrapped as
//   "TCAT", u32 version, u32 n_inputs, u32 levels per input (0: numeric),
//   then the inner model's bytes (over the encoded inputs) to the end,
// so that every older stored model still reads as it did.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/models/domain.h"

namespace tarnova::surrogate_base {

struct TrainingData;

struct CategoricalInputs {
  // Per input in input order: the number of levels of a categorical input,
  // 0 for a continuous or integer one (which stay numbers).
  std::vector<std::uint32_t> levels;

  // The domains recorded in the training data set's registry; an input the
  // registry does not know, or knows without a domain, is numeric.
  static CategoricalInputs of(const TrainingData& data);
  static CategoricalInputs of(const std::vector<VariableDomain>& domains);

  bool any() const;
  std::size_t n_inputs() const { return levels.size(); }

  // ValueError naming the input (by its position) when a categorical value
  // is not a level's code; NaN passes, as it does for a numeric input.
  void check_codes(const DataMatrix& X) const;

  // Each categorical input replaced by indicator columns, one per level
  // (or per level after the first with `drop_first`, the first level being
  // the reference a model's intercept stands for); numeric inputs copied.
  // A NaN code gives NaN indicators. Checks the codes first.
  DataMatrix one_hot(const DataMatrix& X, bool drop_first) const;
  // For each encoded column, the input it comes from when that input is
  // categorical, else -1.
  std::vector<int> encoded_groups(bool drop_first) const;

  // The wrapped byte form, and back: `inner` is empty and levels all numeric
  // for bytes that are not wrapped.
  std::vector<std::uint8_t> wrap(std::span<const std::uint8_t> inner) const;
  static std::pair<CategoricalInputs, std::span<const std::uint8_t>> unwrap(std::span<const std::uint8_t> bytes,
                                                                            const char* family);
  static bool is_wrapped(std::span<const std::uint8_t> bytes);
};

}  // namespace tarnova::surrogate_base
