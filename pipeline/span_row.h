#pragma once
// Clip spans of one output row, shared byte for byte with the mask kernel.
#include <cstdint>

constexpr int kMaxSpansPerRow = 1024;

struct GpuSpanRow {
  int32_t span_count;                // 0 .. kMaxSpansPerRow
  int32_t spans[kMaxSpansPerRow][2];  // first and last column, both inclusive
};
static_assert(sizeof(GpuSpanRow) == 8196, "GpuSpanRow is 8196 bytes on host and device");
