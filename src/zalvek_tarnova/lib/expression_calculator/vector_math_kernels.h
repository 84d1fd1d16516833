#pragma once
// The four-wide (AVX2 and FMA) and eight-wide (AVX-512) kernels, each in a
// unit of its own compiled for those instructions: nothing else may be
// compiled that way, or code that also runs on older processors could pick
// them up. Called only after the processor has been checked.
#include <cstddef>

#include "zalvek_tarnova/lib/expression_calculator/vector_math.h"

namespace tarnova::expression_calculator::vector_math::detail {

void apply_avx2(Fn1 f, const double* a, double* out, std::size_t n);
void apply_avx2(Fn2 f, const double* a, std::size_t a_stride, const double* b, std::size_t b_stride, double* out,
                std::size_t n);
void apply_avx512(Fn1 f, const double* a, double* out, std::size_t n);
void apply_avx512(Fn2 f, const double* a, std::size_t a_stride, const double* b, std::size_t b_stride, double* out,
                  std::size_t n);

void compare_avx2(Compare op, const double* a, std::size_t a_stride, const double* b, std::size_t b_stride,
                  double* out, std::size_t n);
void logical_not_avx2(const double* a, std::size_t a_stride, double* out, std::size_t n);
void logical_avx2(Logic op, const double* a, std::size_t a_stride, const double* b, std::size_t b_stride,
                  double* out, std::size_t n);
void clamp_avx2(const double* v, std::size_t vs, const double* lo, std::size_t ls, const double* hi, std::size_t hs,
                double* out, std::size_t n);
void compare_avx512(Compare op, const double* a, std::size_t a_stride, const double* b, std::size_t b_stride,
                    double* out, std::size_t n);
void logical_not_avx512(const double* a, std::size_t a_stride, double* out, std::size_t n);
void logical_avx512(Logic op, const double* a, std::size_t a_stride, const double* b, std::size_t b_stride,
                    double* out, std::size_t n);
void clamp_avx512(const double* v, std::size_t vs, const double* lo, std::size_t ls, const double* hi,
                  std::size_t hs, double* out, std::size_t n);

}  // namespace tarnova::expression_calculator::vector_math::detail
