#pragma once
// Dense symmetric linear algebra for the surrogate families: the Cholesky
// factor, the inverse of a triangular factor and the Gram matrix of that
// inverse (the kernel matrix's inverse), at the processor's vector width and
// on the threads of a team.
//
// Each kernel is compiled three times, for SSE2, for AVX2 with FMA and for
// AVX-512, and the widest the processor runs is chosen at run time. The work
// is cut into fixed blocks; a block is computed the same way whichever thread
// takes it, so a result does not depend on the number of threads and is the
// same bit for bit on every run on one machine. Across instruction levels the
// sums are grouped differently and fused multiply-adds round once, so the same
// inputs give results that differ in the last bits: on well-conditioned
// matrices a relative 1e-12 or less, which the tests hold every level to.
#include <Eigen/Core>
#include <atomic>
#include <optional>

#include "zalvek_tarnova/lib/dense/parallel.h"
#include "zalvek_tarnova/platform/instruction_level.h"

namespace tarnova::dense {

inline View view(Eigen::MatrixXd& m) { return {m.data(), m.rows(), m.cols(), m.outerStride()}; }

struct Options {
  Team* team = nullptr;                          // none: the calling thread alone
  // Looked at between blocks: a computation that finds it set stops and
  // answers Outcome::cancelled, its output then undefined.
  const std::atomic<bool>* cancelled = nullptr;
  std::optional<InstructionLevel> level;         // none: the processor's widest
};

// The lower Cholesky factor of the symmetric positive definite matrix whose
// lower triangle `a` holds, in place (the strict upper triangle is not
// touched). not_positive_definite when the matrix is not numerically positive
// definite; `a` then holds no factor.
[[nodiscard]] Outcome cholesky(View a, const Options& options = {});

// The inverse of the lower triangular `l` (square, nonzero diagonal) into
// `out` (same size, another matrix), its strict upper triangle zero. Reads
// only the lower triangle of `l`.
[[nodiscard]] Outcome invert_lower(View l, View out, const Options& options = {});

// The lower triangle of w^T w into `out` (another matrix), for a lower
// triangular `w` whose strict upper triangle is zero, as invert_lower leaves
// it: with w = L^-1 that is the inverse of L L^T. The strict upper triangle of
// `out` is left as it was.
[[nodiscard]] Outcome lower_gram(View w, View out, const Options& options = {});

// The level a call with these options runs at: the one asked for if the
// processor has it, otherwise the widest it has.
InstructionLevel level_for(const Options& options);

}  // namespace tarnova::dense
