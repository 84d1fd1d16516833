#pragma once
// The widest vector instructions this processor runs, for the units that are
// compiled once per level and choose at run time (the expression language's
// vector math, the dense matrix kernels). One decision for all of them, so
// that they never disagree about what a machine can do.
#include <string_view>
#include <vector>

namespace tarnova {

enum class InstructionLevel {
  sse2,    // every x86-64 processor: two doubles per instruction
  avx2,    // AVX2 with fused multiply-add: four
  avx512,  // AVX-512 F, DQ, BW and VL: eight
};

InstructionLevel best_instruction_level();
// The levels this processor runs, lowest first.
std::vector<InstructionLevel> supported_instruction_levels();
std::string_view instruction_level_name(InstructionLevel level);

}  // namespace tarnova
