#pragma once
// The four-wide kernels, in a unit of their own that is compiled for AVX2 and
// FMA: nothing else may be compiled that way, or code that also runs on older
// processors could pick up those instructions. Called only after the
// processor has been checked.
#include <cstddef>

#include "zalvek_tarnova/lib/expression_calculator/vector_math.h"

namespace tarnova::expression_calculator::vector_math::detail {

void apply_avx2(Fn1 f, const double* a, double* out, std::size_t n);
void apply_avx2(Fn2 f, const double* a, std::size_t a_stride, const double* b, std::size_t b_stride, double* out,
                std::size_t n);

}  // namespace tarnova::expression_calculator::vector_math::detail
