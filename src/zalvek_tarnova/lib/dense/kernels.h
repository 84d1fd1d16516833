/*
 * Declares the same three functions in one namespace per instruction level through a single macro,
 * which keeps their signatures identical, as the dispatch in dense.cpp needs to make the same call
 * on any of them.
 */
#pragma once
// The kernels of one instruction level; dense.cpp chooses between them.
#include "zalvek_tarnova/lib/dense/parallel.h"

#define TARNOVA_DENSE_DECLARE_LEVEL(level)                                              \
  namespace tarnova::dense::level {                                                     \
  Outcome cholesky(View a, Team* team, const std::atomic<bool>* cancelled);             \
  Outcome invert_lower(View l, View out, Team* team, const std::atomic<bool>* cancelled); \
  Outcome lower_gram(View w, View out, Team* team, const std::atomic<bool>* cancelled);  \
  }

TARNOVA_DENSE_DECLARE_LEVEL(sse2)
TARNOVA_DENSE_DECLARE_LEVEL(avx2)
TARNOVA_DENSE_DECLARE_LEVEL(avx512)

#undef TARNOVA_DENSE_DECLARE_LEVEL
