#pragma once
// One step of a band-math program. The layout is shared byte for byte between
// the host compiler and the device kernels: keep it free of host-only headers.
#include <cstdint>

enum AlgebraOpcode : int32_t {
  ADD = 0, SUB = 1, MUL = 2, DIV = 3, LOAD_BAND = 4, PUSH_CONST = 5,
  GT = 6, LT = 7, GE = 8, LE = 9, EQ = 10, NE = 11,
  AND = 12, OR = 13, NOT = 14, SELECT = 15, BETWEEN = 16, CLAMP = 17,
  MIN = 18, MAX = 19
};

struct Instruction {
  int32_t opcode;     // AlgebraOpcode
  float value;        // read by PUSH_CONST
  int32_t band_slot;  // read by LOAD_BAND; -1 otherwise
};
static_assert(sizeof(Instruction) == 12, "Instruction is 12 bytes on host and device");

// The evaluation stack of the band-math kernel holds this many entries.
constexpr int kAlgebraStackDepth = 24;
