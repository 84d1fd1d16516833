#pragma once
// Elementary functions over arrays of doubles, several designs per
// instruction. Each agrees with the C library's function to within one unit
// in the last place, and exactly on NaN, infinities, signed zeros and the
// domain edges (checked against the library by the tests), so an expression
// selects and counts the same designs whichever path computes it.
//
// The widest instruction set the processor offers is picked once at run time:
// the build itself assumes only the x86-64 baseline.
#include <cstddef>
#include <vector>

namespace tarnova::expression_calculator::vector_math {

enum class Fn1 { Sin, Cos, Tan, Asin, Acos, Atan, Exp, Log, Log10, Log2, Sqrt, Floor, Ceil, Round };
enum class Fn2 { Atan2, Pow };

// Library: a loop over the C library's functions (the reference); Sse2: two
// doubles per instruction, any x86-64 processor; Avx2: four, with AVX2 and
// FMA; Avx512: eight.
enum class Level { Library, Sse2, Avx2, Avx512 };

// The level used when none is given: the best this processor runs.
Level best_level();
// The levels this processor runs, the reference first.
std::vector<Level> supported_levels();
const char* level_name(Level level);

// out[i] = f(a[i]) for i < n. `out` may be `a` itself.
void apply(Fn1 f, const double* a, double* out, std::size_t n, Level level = best_level());

// out[i] = f(a[i], b[i]); a stride of 0 reads the same value for every i,
// 1 reads consecutive values. `out` may be `a` or `b` where that stride is 1.
void apply(Fn2 f, const double* a, std::size_t a_stride, const double* b, std::size_t b_stride, double* out,
           std::size_t n, Level level = best_level());

// Comparisons, truth values and selections. Nothing here rounds, so every
// level gives the reference's answer bit for bit. A value is true when it is
// not zero: NaN and the infinities are true, -0.0 is false; a truth value is
// 1.0 or 0.0. An operand's stride may be any: 0 and 1 as above, a larger one
// reads every stride-th value (a column of a row-major matrix, read in
// place). `out` may be an operand read with stride 1.
enum class Compare { Lt, Le, Gt, Ge, Eq, Ne };
enum class Logic { And, Or, Xor };

// out[i] = a[i] op b[i] ? 1.0 : 0.0 with C's comparisons: a NaN on either
// side makes every one false except Ne.
void compare(Compare op, const double* a, std::size_t a_stride, const double* b, std::size_t b_stride, double* out,
             std::size_t n, Level level = best_level());

// out[i] = a[i] == 0.0 ? 1.0 : 0.0 (NaN gives 0.0).
void logical_not(const double* a, std::size_t a_stride, double* out, std::size_t n, Level level = best_level());

// out[i] = truth(a[i]) op truth(b[i]) ? 1.0 : 0.0.
void logical(Logic op, const double* a, std::size_t a_stride, const double* b, std::size_t b_stride, double* out,
             std::size_t n, Level level = best_level());

// out[i] = the quiet NaN when any of v[i], lo[i], hi[i] is NaN, else the
// selections m = v < lo ? lo : v, then hi < m ? hi : m (so lo wins over a
// smaller hi, and of equal values, zeros of either sign among them, v stays).
void clamp(const double* v, std::size_t v_stride, const double* lo, std::size_t lo_stride, const double* hi,
           std::size_t hi_stride, double* out, std::size_t n, Level level = best_level());

}  // namespace tarnova::expression_calculator::vector_math
