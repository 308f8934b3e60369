#include "engine/neighborhood_engine.h"

#include <cpl_error.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/cuda_check.h"
#include "engine/forked_process.h"
#include "engine/globals.h"
#include "engine/launch_slices.h"
#include "engine/memory_refusal.h"
#include "engine/output_step.h"
#include "engine/run_plan.h"
#include "engine/run_resources.h"
#include "engine/run_team.h"
#include "engine/stream_context.h"
#include "engine/value_range.h"
#include "kernels/launchers.h"
#include "pipeline/raster_io.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int32_t kGlcmPlanes = 18;
constexpr int kGlcmDirections = 4;
// Grid y is at most 65535 blocks, and plane strides and pixel counts reach
// the launchers as 32-bit ints.
constexpr int64_t kMaxGridRows = 65535;
constexpr int64_t kMaxPlanePixels = 2147483647;

struct Direction {
  int dx, dy;
};
constexpr Direction kAveragedDirections[kGlcmDirections] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}};
constexpr Direction kSingleDirection = {1, 0};

struct NeighborhoodRun {
  const std::string& path;
  const ExecutionPlan& plan;
  int32_t width = 0;
  int32_t height = 0;
  int32_t block_y = 1;
  int32_t source_band = 1;
  NeighborhoodSizes sizes;
  float vmin = 0.0f;
  float vmax = 0.0f;
  int32_t unit_code = UNIT_DEGREES;
  float azimuth = 0.0f;
  float altitude = 0.0f;
};

float decibels(float v) { return v > 0.0f ? 10.0f * std::log10(v) : -100.0f; }

// The texture's quantisation range: as given, or the band's exact minimum and
// maximum over its finite values. Finite stored statistics are trusted;
// otherwise the range is computed without writing anything beside the source.
void texture_range(NeighborhoodRun& run, GDALRasterBand* band) {
  const TextureParams& t = run.plan.texture;
  if (!(t.val_min == 0.0f && t.val_max == 0.0f)) {
    run.vmin = t.val_min;
    run.vmax = t.val_max;
    return;
  }
  int has_min = 0, has_max = 0;
  double lo = band->GetMinimum(&has_min);
  double hi = band->GetMaximum(&has_max);
  const bool stored = has_min && has_max && std::isfinite(lo) && std::isfinite(hi);
  if (!stored && !finite_value_range(band, run.path, lo, hi))
    throw std::runtime_error("texture: cannot compute the value range of: " + run.path);
  run.vmin = static_cast<float>(lo);
  run.vmax = static_cast<float>(hi);
  // The kernel quantises decibels, so the range it gets is in decibels too.
  if (t.log_scale) {
    run.vmin = decibels(run.vmin);
    run.vmax = decibels(run.vmax);
  }
}

// Fills the tile of chunk rows [y0, y0 + rows): halo rows above, extra_below
// + halo below; rows beyond the raster repeat its nearest edge row. The rows
// read are split on block-row boundaries over the worker's readers, each a
// dataset of its own, read at once.
void fill_tile(const NeighborhoodRun& run, const std::vector<GDALRasterBand*>& readers,
               float* tile, int y0, int rows) {
  const int width = run.width;
  // Rows derived from the halo are 64-bit: a large radius passes 32 bits.
  const int64_t halo = run.sizes.halo;
  const int64_t tile_rows = rows + 2 * halo + run.sizes.extra_below;
  const size_t row_floats = size_t(width);
  // Every tile row is written below (read, or copied from the nearest edge
  // row), so the tile needs no clearing first.
  const int read_start = int(std::max<int64_t>(0, y0 - halo));
  const int read_end = int(std::min<int64_t>(run.height, y0 + rows + halo + run.sizes.extra_below));
  const int n = read_end - read_start;
  const int64_t top = halo - (y0 - read_start);
  const int by = std::max(1, run.block_y);
  const int first_block = read_start / by;
  const int block_rows = (read_end + by - 1) / by - first_block;
  const int parts = std::max(1, std::min<int>(int(readers.size()), block_rows));
  check_cancelled();
  run_parts(parts, [&](int32_t p) {
    const int begin = p == 0 ? read_start : (first_block + block_rows * p / parts) * by;
    const int end = p == parts - 1 ? read_end : (first_block + block_rows * (p + 1) / parts) * by;
    if (end <= begin) return;
    read_band_window(readers[p], run.path, 0, begin, width, end - begin,
                     tile + size_t(top + begin - read_start) * row_floats);
  });
  for (int64_t j = 0; j < top; ++j)
    std::memcpy(tile + size_t(j) * row_floats, tile + size_t(top) * row_floats,
                row_floats * sizeof(float));
  for (int64_t j = top + n; j < tile_rows; ++j)
    std::memcpy(tile + size_t(j) * row_floats, tile + size_t(j - 1) * row_floats,
                row_floats * sizeof(float));
}

// Each slice of output rows reads the tile from its own first row: the tile
// rows it is given run to the tile's end, so rows near the bottom are
// clamped as in a launch over the whole chunk.
void launch_texture(const NeighborhoodRun& run, const float* tile, float* result, int tile_rows,
                    int rows, cudaStream_t stream) {
  const TextureParams& t = run.plan.texture;
  const NeighborhoodSizes& s = run.sizes;
  check_cuda(cudaMemsetAsync(result, 0, size_t(s.bands) * s.plane_pixels * sizeof(float), stream));
  const Direction* directions = t.average ? kAveragedDirections : &kSingleDirection;
  const int n_directions = t.average ? kGlcmDirections : 1;
  const size_t w = size_t(run.width);
  const int workers = run.sizes.workers;
  const int per_slice = rows_per_slice(run.width, texture_ticks(t.window, t.levels), workers);
  const int64_t n_slices = (rows + per_slice - 1) / per_slice;
  // One direction of one slice at a time, so the run is tested between them.
  queue_in_turn(stream, n_slices * n_directions, [&](int64_t unit) {
    const int first = int(unit / n_directions) * per_slice;
    const int count = std::min(per_slice, rows - first);
    const Direction& d = directions[unit % n_directions];
    clear_last_error();
    launch_glcm_kernel(tile + first * w, result + first * w, run.width, tile_rows - first, run.width,
                       count, t.window, t.levels, run.vmin, run.vmax, d.dx, d.dy, kGlcmPlanes,
                       s.plane_pixels, t.log_scale, stream);
    check_launch();
  });
  if (!t.average) return;
  // The planes lie plane_pixels apart: each plane's slice is divided on its own.
  const int divide_rows = rows_per_slice(run.width, kGlcmPlanes * light_ticks(), workers);
  queue_slices(stream, uint64_t(rows), uint64_t(divide_rows),
               [&](uint64_t first, uint64_t count, uint64_t) {
                 for (int32_t b = 0; b < kGlcmPlanes; ++b) {
                   clear_last_error();
                   launch_glcm_avg_divide(result + b * s.plane_pixels + first * w,
                                          static_cast<int>(count * w), 1, kGlcmDirections, stream);
                   check_launch();
                 }
               });
}

void neighborhood_chunk(const NeighborhoodRun& run, const std::vector<GDALRasterBand*>& readers,
                        StreamContext& ctx, int k, RunProgress& progress) {
  const NeighborhoodSizes& s = run.sizes;
  const int y0 = k * s.chunk_rows;
  const int rows = std::min(s.chunk_rows, run.height - y0);
  // Fits: plan_neighborhood bounds the tile rows of a full chunk.
  const int tile_rows = int(rows + 2 * int64_t(s.halo) + s.extra_below);
  const bool even = k % 2 == 0;
  float* host_tile = even ? ctx.host_tile : ctx.host_tile_odd;
  const float* dev_tile = even ? ctx.dev_tile : ctx.dev_tile_odd;
  cudaStream_t stream = even ? ctx.stream : ctx.stream_odd;
  cudaStream_t other = even ? ctx.stream_odd : ctx.stream;

  fill_tile(run, readers, host_tile, y0, rows);
  wait_for_stream(other);

  const ExecutionPlan& plan = run.plan;
  const size_t w = size_t(run.width);
  if (plan.has_focal) {
    const int per_slice = rows_per_slice(run.width, focal_ticks(plan.focal.radius, plan.focal.stat),
                                         s.workers, kFocalBlockRows);
    queue_slices(stream, uint64_t(rows), uint64_t(per_slice),
                 [&](uint64_t first, uint64_t count, uint64_t) {
                   clear_last_error();
                   launch_focal_kernel(dev_tile + first * w, ctx.dev_result + first * w, run.width,
                                       tile_rows - int(first), run.width, int(count),
                                       plan.focal.radius, plan.focal.stat,
                                       plan.focal.shape == SHAPE_CIRCLE ? 1 : 0, stream);
                   check_launch();
                 });
  } else if (plan.has_terrain) {
    const TerrainParams& tp = plan.terrain;
    const int per_slice = rows_per_slice(run.width, terrain_ticks(), s.workers, kTerrainBlockRows);
    queue_slices(stream, uint64_t(rows), uint64_t(per_slice),
                 [&](uint64_t first, uint64_t count, uint64_t) {
                   clear_last_error();
                   launch_terrain_kernel(dev_tile + first * w, ctx.dev_result + first * w,
                                         run.width, tile_rows - int(first), run.width, int(count),
                                         tp.metric_flags, tp.cell_size_x, tp.cell_size_y,
                                         run.azimuth, run.altitude, tp.method == "zevenbergen",
                                         run.unit_code, s.plane_pixels, stream);
                   check_launch();
                 });
  } else {
    launch_texture(run, dev_tile, ctx.dev_result, tile_rows, rows, stream);
  }
  check_cuda(cudaMemcpyAsync(ctx.dev_out, ctx.dev_result, size_t(rows) * run.width * sizeof(float),
                             cudaMemcpyDeviceToDevice, stream));
  wait_for_stream(stream);
  check_cancelled();
  deliver_chunk(plan, run.width, rows, y0, ctx.host_out, progress);
}

}  // namespace

int32_t neighborhood_chunk_rows(int32_t width, int32_t height, int32_t block_y, int32_t halo,
                                int32_t bands, int32_t planned_workers, uint64_t host_limit,
                                uint64_t vram_limit, int32_t extra_below) {
  const uint64_t w = uint64_t(std::max(1, width));
  const uint64_t n = uint64_t(std::max(1, planned_workers));
  const int64_t by = std::max(1, block_y);
  int64_t rows;
  if (height < 2 * by) {
    rows = std::min<int64_t>(by, std::max(1, height));
  } else {
    const auto fits = [&](int64_t r) {
      const uint64_t tile = neighborhood_tile_bytes(int32_t(w), int32_t(r), halo, extra_below);
      const MemoryNeed need = neighborhood_worker_need(tile, w * uint64_t(r), bands) * n;
      return need.host <= host_limit && need.device <= vram_limit;
    };
    rows = by;
    for (int64_t r = by; r <= height; r += by) {
      if (!fits(r)) break;
      rows = r;
    }
  }
  const int64_t cap = std::min<int64_t>(kMaxGridRows, std::max<int64_t>(1, kMaxPlanePixels / w));
  if (rows > cap) rows = by <= cap ? (cap / by) * by : cap;
  return static_cast<int32_t>(rows);
}

NeighborhoodSizes plan_neighborhood(const ExecutionPlan& plan, int32_t width, int32_t height,
                                    int32_t block_y, uint64_t host_limit, uint64_t vram_limit,
                                    bool writing) {
  NeighborhoodSizes s;
  if (plan.has_focal) {
    s.halo = plan.focal.radius;
  } else if (plan.has_terrain) {
    s.halo = 1;
  } else {
    s.halo = plan.texture.window / 2;
    s.extra_below = 1;
  }
  s.bands = std::max(1, plan.n_out_bands);
  const int32_t searched = neighborhood_chunk_rows(
      width, height, block_y, s.halo, s.bands, max_workers, host_limit, vram_limit, s.extra_below);
  const ChunkPlan chunks = plan_chunks(searched, height, block_y, max_workers, writing);
  s.chunk_rows = chunks.chunk_rows;
  s.n_chunks = chunks.n_chunks;
  // The buffers hold the largest chunk the run has.
  const int32_t buffer_rows = std::max(1, std::min(s.chunk_rows, height));
  s.plane_pixels = uint64_t(width) * uint64_t(buffer_rows);
  const uint64_t tile_rows =
      uint64_t(buffer_rows) + 2 * uint64_t(std::max(0, s.halo)) + uint64_t(s.extra_below);
  // The kernels take the tile's rows as a 32-bit int; the builders' bounds on
  // radius and window keep every tile far below it.
  if (tile_rows > uint64_t(std::numeric_limits<int32_t>::max()))
    throw std::runtime_error("Neighbourhood halo of " + std::to_string(s.halo) +
                             " rows is too large.");
  s.tile_bytes = neighborhood_tile_bytes(width, buffer_rows, s.halo, s.extra_below);
  const MemoryNeed per_worker = neighborhood_worker_need(s.tile_bytes, s.plane_pixels, s.bands);
  s.workers = workers_within(chunks.workers, per_worker, host_limit, vram_limit);
  return s;
}

void run_engine_neighborhood(const std::string& path, const ExecutionPlan& plan, bool verbose) {
  begin_engine_run();
  GDALAllRegister();
  init_host_budget();
  const RasterInfo src = read_raster_info(path);
  NeighborhoodRun run{path, plan};
  run.width = src.width;
  run.height = src.height;
  run.block_y = src.block_y;
  run.source_band = plan.bands.empty() ? 1 : plan.bands.front() + 1;

  RunContexts contexts;
  const RunMemory memory =
      measure_run_memory(&neighborhood_contexts, claim_contexts(contexts, neighborhood_contexts));
  const uint64_t vram_limit = share_of(sizing_device_bytes(memory), kNeighborhoodDeviceShare);
  const uint64_t host_limit =
      share_of(run_host_budget(memory.claimed.host), kNeighborhoodHostShare);
  run.sizes = plan_neighborhood(plan, src.width, src.height, src.block_y, host_limit, vram_limit,
                                plan.out_band != nullptr);
  const NeighborhoodSizes& s = run.sizes;
  const MemoryNeed need = neighborhood_worker_need(s.tile_bytes, s.plane_pixels, s.bands);
  refuse_beyond_memory(need, memory);

  acquire_contexts(contexts, neighborhood_contexts,
                   NeighborhoodCacheKey{s.tile_bytes, s.bands, s.workers, s.plane_pixels, s.halo},
                   s.workers, need, MemoryNeed{}, [&](StreamContext& ctx) {
                     ctx.init_neighborhood(s.tile_bytes, s.plane_pixels, s.bands);
                   });

  // A run with fewer chunks than cores reads each chunk on several threads,
  // each with a dataset of its own: worker t reads through datasets
  // t * readers_per_worker onwards.
  const int32_t readers_per_worker = std::max(1, max_workers / s.workers);
  DatasetPool pool;
  open_dataset_pool(pool, path, {run.source_band - 1}, s.workers * readers_per_worker,
                    "Cannot open: ");
  std::vector<std::vector<GDALRasterBand*>> readers(s.workers);
  for (int t = 0; t < s.workers; ++t)
    for (int p = 0; p < readers_per_worker; ++p)
      readers[t].push_back(pool.band_handles[size_t(t * readers_per_worker + p)][0]);
  if (plan.has_texture && !plan.has_focal && !plan.has_terrain) texture_range(run, readers[0][0]);
  if (plan.has_terrain) {
    run.unit_code = plan.terrain.unit == "radians"   ? UNIT_RADIANS
                    : plan.terrain.unit == "percent" ? UNIT_PERCENT
                                                     : UNIT_DEGREES;
    run.azimuth = static_cast<float>(plan.terrain.sun_azimuth * kPi / 180.0);
    run.altitude = static_cast<float>(plan.terrain.sun_altitude * kPi / 180.0);
  }

  std::vector<StreamContext>& ctxs = *contexts.contexts;
  run_streamed_chunks(ctxs, s.workers, s.n_chunks, verbose,
                      [&](int32_t k, int32_t t, RunProgress& progress) {
                        neighborhood_chunk(run, readers[t], ctxs[t], k, progress);
                      });
}
