/*
 * Computes the host and device bytes one worker's buffers take in each engine, from rows, widths,
 * band counts and window sizes, and turns such a per-worker need into a team size within the host
 * and device budgets. Device needs include the slice tables from slice_table_bytes at the step
 * slice_table_step() gives. Negative counts are clamped to zero before they are multiplied.
 */
#include "engine/worker_need.h"

#include <algorithm>

#include "engine/launch_slices.h"
#include "pipeline/instruction.h"
#include "pipeline/span_row.h"

namespace {

constexpr uint64_t kFloat = sizeof(float);

// The slice tables a context builds: one per step of slice_table_step().
uint64_t tables(size_t planes, uint64_t capacity) {
  return slice_table_bytes(planes, capacity, slice_table_step());
}

}  // namespace

uint64_t share_of(uint64_t bytes, double share) {
  // Truncates toward zero: 1001 bytes at 0.55 is 550.55, giving 550.
  return static_cast<uint64_t>(static_cast<double>(bytes) * share);
}

int32_t workers_within(int32_t limit, const MemoryNeed& per_worker, uint64_t host_budget,
                       uint64_t device_budget) {
  // A zero need skips its budget, so there is no division by zero. Example: limit 8, 3 GiB a
  // worker, 10 GiB of device budget gives 3 workers, while a 2 GiB budget still gives 1.
  uint64_t workers = uint64_t(std::max(1, limit));
  if (per_worker.device != 0)
    workers = std::min(workers, std::max<uint64_t>(1, device_budget / per_worker.device));
  if (per_worker.host != 0)
    workers = std::min(workers, std::max<uint64_t>(1, host_budget / per_worker.host));
  return static_cast<int32_t>(workers);
}

MemoryNeed program_need(size_t instructions) {
  return {0, uint64_t(instructions) * sizeof(Instruction)};
}

uint64_t padded_plane_bytes(int32_t chunk_rows, int32_t width) {
  const uint64_t bytes = uint64_t(chunk_rows) * uint64_t(width) * kFloat;
  // Example: 3 rows of 5 floats are 60 bytes, rounded to 64.
  return (bytes + 15) & ~uint64_t(15);
}

MemoryNeed pixel_worker_need(int32_t rows, int32_t width, int32_t n_bands, bool clip, bool remote) {
  const uint64_t plane = padded_plane_bytes(rows, width);
  const uint64_t bands = uint64_t(std::max(0, n_bands));
  MemoryNeed need;
  // The band input planes and one output plane, plus a span record per row when the run clips.
  need.host = plane * (bands + 1) + (clip ? uint64_t(std::max(0, rows)) * sizeof(GpuSpanRow) : 0);
  if (remote) need.host += plane * bands;
  // Table capacity is the padded plane's float count; with no bands there are no tables.
  need.device = bands > 0 ? tables(bands, plane / kFloat) : 0;
  return need;
}

MemoryNeed warp_worker_need(uint64_t out_pixels, int32_t win_w, int32_t win_h, int32_t n_bands,
                            int32_t span_rows) {
  const uint64_t bands = uint64_t(std::max(0, n_bands));
  // The window is counted twice: staged on the host and held in arrays on the device.
  const uint64_t window = uint64_t(win_w) * uint64_t(win_h) * bands * kFloat;
  MemoryNeed need;
  need.host = out_pixels * kFloat + uint64_t(std::max(0, span_rows)) * sizeof(GpuSpanRow) + window;
  // One 8-byte texture entry per band, both control grids, then the warped planes and their
  // tables.
  need.device = window + bands * sizeof(uint64_t) + 2 * kControlGridBytes +
                bands * out_pixels * kFloat + tables(bands, out_pixels);
  return need;
}

uint64_t neighborhood_tile_bytes(int32_t width, int32_t rows, int32_t halo, int32_t extra_below) {
  const uint64_t tile_rows = uint64_t(std::max(0, rows)) + 2 * uint64_t(std::max(0, halo)) +
                             uint64_t(std::max(0, extra_below));
  return kFloat * uint64_t(std::max(0, width)) * tile_rows;
}

MemoryNeed neighborhood_worker_need(uint64_t tile_bytes, uint64_t plane_pixels, int32_t bands) {
  MemoryNeed need;
  need.host = plane_pixels * kFloat + 2 * tile_bytes;
  need.device = uint64_t(std::max(1, bands)) * plane_pixels * kFloat;
  return need;
}

MemoryNeed zonal_need(int32_t zones, int32_t rows, int32_t width) {
  const uint64_t pixels = uint64_t(std::max(0, rows)) * uint64_t(std::max(0, width));
  // One more entry than zones: index 0 is held beside zones 1 .. zones.
  const uint64_t entries = uint64_t(std::max(0, zones)) + 1;
  MemoryNeed need;
  // Values A and B, output, zone ids A and B.
  need.host = 3 * pixels * kFloat + 2 * pixels * sizeof(uint16_t);
  // Counts, sums and sums of squares in 64 bits, minima and maxima in 32.
  need.device = tables(1, pixels) + entries * (3 * 8 + 2 * kFloat);
  return need;
}

MemoryNeed temporal_need(int32_t scenes, int32_t rows, int32_t width) {
  const uint64_t pixels = uint64_t(std::max(0, rows)) * uint64_t(std::max(0, width));
  const uint64_t n = uint64_t(std::max(0, scenes));
  MemoryNeed need;
  // Two staging sets of one plane per scene, plus the output plane.
  need.host = pixels * kFloat + 2 * n * pixels * kFloat;
  need.device = n * pixels * kFloat + tables(size_t(n), pixels);
  return need;
}
