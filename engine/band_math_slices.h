#pragma once
// The band-math kernel and the clip mask after it, queued slice by slice
// (engine/launch_slices.h): the pixel engine and the reprojection branch
// run the same steps over their own input planes.
#include <cuda_runtime.h>

#include <cstdint>

#include "pipeline/instruction.h"
#include "pipeline/span_row.h"

struct BandMathSlices {
  const Instruction* program = nullptr;
  int program_length = 0;
  float** plane_tables = nullptr;  // build_slice_tables of the input planes
  size_t n_planes = 0;
  uint64_t table_step = 0;  // the pixel step the tables were built for
  float* output = nullptr;
  const GpuSpanRow* spans = nullptr;  // null: no clip
  int32_t workers = 1;  // of the run, each queueing slices of its own
};

// Queues the band math over `rows` full rows of `width` pixels in slices
// sized by the program's length, then masks each row once every pixel of it
// has been computed.
void queue_band_math(const BandMathSlices& work, int32_t width, int32_t rows, cudaStream_t stream);
