// The dense kernels for avx512; see kernels.inc.
#define TARNOVA_DENSE_LEVEL avx512
#define Eigen tarnova_eigen_avx512
#include "zalvek_tarnova/lib/dense/kernels.inc"
