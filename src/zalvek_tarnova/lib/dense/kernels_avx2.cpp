// The dense kernels for avx2; see kernels.inc.
#define TARNOVA_DENSE_LEVEL avx2
#define Eigen tarnova_eigen_avx2
#include "zalvek_tarnova/lib/dense/kernels.inc"
