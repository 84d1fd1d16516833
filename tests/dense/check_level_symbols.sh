#!/bin/bash
# The dense kernels compiled for AVX2 and AVX-512 must define no symbol that
# another unit may also define: the linker keeps one copy of such a symbol,
# and the copy it keeps could be one with instructions the processor lacks.
# Every weak or unique symbol of those objects must lie in their own
# namespaces (their Eigen is renamed for that).
#   check_level_symbols.sh OBJECT...
status=0
for object in "$@"; do
  case "$object" in *kernels_*) ;; *) continue ;; esac
  shared=$(nm -C --defined-only "$object" | awk '$2 ~ /^[WVuwv]$/' |
    grep -v -E 'tarnova_eigen_(sse2|avx2|avx512)|tarnova::dense::(sse2|avx2|avx512)::|DW\.ref\.__gxx_personality_v0')
  if [ -n "$shared" ]; then
    echo "$object defines symbols other units may define too:" >&2
    echo "$shared" >&2
    status=1
  fi
done
exit $status
