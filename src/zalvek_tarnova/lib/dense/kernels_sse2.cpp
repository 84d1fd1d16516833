// The dense kernels for sse2; see kernels.inc.
#define TARNOVA_DENSE_LEVEL sse2
#define Eigen tarnova_eigen_sse2
#include "zalvek_tarnova/lib/dense/kernels.inc"
