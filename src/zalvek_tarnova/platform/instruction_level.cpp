/*
 * Asks the processor which vector extensions it has and turns the answers into levels: the highest
 * one, or the full list in ascending order. Both queries rest on the same two cached tests, and
 * anything but x86-64 reports sse2 alone.
 */
#include "zalvek_tarnova/platform/instruction_level.h"

namespace tarnova {

namespace {

bool has_avx2_fma() {
#if defined(__x86_64__)
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
#else
  return false;
#endif
}

bool has_avx512() {
#if defined(__x86_64__)
  // Requiring AVX2 and FMA here means the list of levels never holds avx512 without avx2.
  static const bool yes = has_avx2_fma() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                          __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
  return yes;
#else
  return false;
#endif
}

}  // namespace

InstructionLevel best_instruction_level() {
  if (has_avx512()) return InstructionLevel::avx512;
  return has_avx2_fma() ? InstructionLevel::avx2 : InstructionLevel::sse2;
}

std::vector<InstructionLevel> supported_instruction_levels() {
  std::vector<InstructionLevel> out{InstructionLevel::sse2};
  if (has_avx2_fma()) out.push_back(InstructionLevel::avx2);
  if (has_avx512()) out.push_back(InstructionLevel::avx512);
  return out;
}

std::string_view instruction_level_name(InstructionLevel level) {
  switch (level) {
    case InstructionLevel::sse2:
      return "sse2";
    case InstructionLevel::avx2:
      return "avx2";
    case InstructionLevel::avx512:
      return "avx512";
  }
  // Reached for a value that none of the cases name.
  return "?";
}

}  // namespace tarnova
