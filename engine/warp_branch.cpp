#include "engine/warp_branch.h"

#include <cpl_error.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/band_math_slices.h"
#include "engine/cuda_check.h"
#include "engine/globals.h"
#include "engine/launch_slices.h"
#include "engine/memory_refusal.h"
#include "engine/output_step.h"
#include "engine/remote_window.h"
#include "engine/run_plan.h"
#include "engine/run_resources.h"
#include "engine/run_team.h"
#include "engine/stream_context.h"
#include "kernels/launchers.h"

namespace {

constexpr int kLatticeSide = 32;
constexpr int kLatticePoints = kLatticeSide * kLatticeSide;
static_assert(kLatticePoints * sizeof(float) == kControlGridBytes);
// Valid positions stay within this magnitude, so that mixed with a failed
// point's value they can never cancel into a position inside a window.
constexpr double kLargestPosition = 1.0e20;
// Source pixels added on each side of the positions' bounding box.
constexpr double kWindowMargin = 2.0;

void apply_geotransform(const double* g, double x, double y, double& gx, double& gy) {
  gx = g[0] + x * g[1] + y * g[2];
  gy = g[3] + x * g[4] + y * g[5];
}

// Source pixel positions of n georeferenced output positions (xs, ys) in
// place; ok[e] is false for a point that did not transform or is not finite.
void to_source_pixels(const WarpTransform& transform, int n, double* xs, double* ys, int* ok) {
  std::fill(ok, ok + n, 0);
  {
    // Points that do not transform are expected (beyond a projection's
    // domain) and handled below: they are not the user's errors.
    CPLErrorStateBackuper keep_last_error;
    CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
    transform.target_to_source->Transform(n, xs, ys, nullptr, ok);
  }
  for (int e = 0; e < n; ++e) {
    double px, py;
    apply_geotransform(transform.src_inv_gt, xs[e], ys[e], px, py);
    xs[e] = px;
    ys[e] = py;
    ok[e] = ok[e] && std::isfinite(px) && std::isfinite(py);
  }
}

// Whether two valid corners of lattice cell (i, j) lie more than half a
// period apart in x.
template <class T, class Valid>
bool corners_apart(const T* xs, int i, int j, double half_period, Valid valid) {
  const int e = j * kLatticeSide + i;
  const int corners[4] = {e, e + 1, e + kLatticeSide, e + kLatticeSide + 1};
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (int c : corners) {
    if (!valid(c)) continue;
    lo = std::min(lo, double(xs[c]));
    hi = std::max(hi, double(xs[c]));
  }
  return hi - lo > half_period;
}

// The pixels [lo, hi] of one axis of n pixels that the kernel places in
// lattice cell c: lattice coordinate c .. c + 1, the last cell including 31.
void cell_pixels(int c, int32_t n, int32_t& lo, int32_t& hi) {
  const int64_t span = int64_t(n) - 1, cells = kLatticeSide - 1;
  lo = static_cast<int32_t>((c * span + cells - 1) / cells);
  hi = c == cells - 1 ? n - 1 : static_cast<int32_t>(((c + 1) * span + cells - 1) / cells) - 1;
}

struct WarpRun {
  const std::string& path;
  const ExecutionPlan& plan;
  const RasterInfo& src;
  const RasterInfo& out;
  WarpPlan sizes;
  int32_t n_bands = 1;
  float nodata = 0.0f;
  Instruction* dev_program = nullptr;
  RemoteSource* remote = nullptr;  // set for S3 sources
  // One per worker, for the lattices of parts of chunks (when the plan
  // warps parts).
  std::vector<WarpTransform> transforms;
};

// The branch's one read of source pixels: the window of every band slot into
// the context's window planes, rows packed w floats apart.
void read_window(const WarpRun& run, DatasetPool& pool, StreamContext& ctx, int t,
                 const SourceWindow& win) {
  check_cancelled();
  if (run.remote) {
    read_remote_window(*run.remote, run.path, run.plan.bands, win.x0, win.y0, win.w, win.h,
                       ctx.window_planes.data(), t);
    return;
  }
  for (int i = 0; i < run.n_bands; ++i)
    read_band_window(pool.band_handles[t][i], run.path, win.x0, win.y0, win.w, win.h,
                     ctx.window_planes[i]);
}

void copy_to_array(cudaArray_t array, int32_t column, int32_t row, const float* from,
                   size_t pitch, size_t width_bytes, int32_t rows, cudaStream_t stream) {
  check_cuda(cudaMemcpy2DToArrayAsync(array, size_t(column) * sizeof(float), size_t(row), from,
                                      pitch, width_bytes, size_t(rows), cudaMemcpyHostToDevice,
                                      stream));
}

// Uploads the window into the top-left corner of every band's array. A linear
// fetch within half a pixel of the window's right or bottom edge also reads
// the texel beyond it, so that column and row repeat the edge, as the clamp
// does at the array's own border.
void upload_window(const WarpRun& run, StreamContext& ctx, const SourceWindow& win) {
  const size_t pitch = size_t(win.w) * sizeof(float);
  const bool right = win.w < run.sizes.win_w;
  const bool below = win.h < run.sizes.win_h;
  for (int i = 0; i < run.n_bands; ++i) {
    const float* plane = ctx.window_planes[i];
    const float* last_row = plane + size_t(win.h - 1) * win.w;
    cudaArray_t array = ctx.arrays[i];
    copy_to_array(array, 0, 0, plane, pitch, pitch, win.h, ctx.stream);
    if (right) copy_to_array(array, win.w, 0, plane + win.w - 1, pitch, sizeof(float), win.h, ctx.stream);
    if (below) copy_to_array(array, 0, win.h, last_row, pitch, pitch, 1, ctx.stream);
    if (right && below)
      copy_to_array(array, win.w, win.h, last_row + win.w - 1, pitch, sizeof(float), 1, ctx.stream);
  }
}

// What a worker's stream holds while it warps the rectangles of one chunk.
struct RectState {
  bool queued = false;        // copies from the host grids or window planes not yet done
  bool has_resident = false;  // the arrays hold `resident`
  SourceWindow resident;
};

bool contains(const SourceWindow& outer, const SourceWindow& inner) {
  return inner.x0 >= outer.x0 && inner.y0 >= outer.y0 && inner.x0 + inner.w <= outer.x0 + outer.w &&
         inner.y0 + inner.h <= outer.y0 + outer.h;
}

void warp_rect(const WarpRun& run, DatasetPool& pool, StreamContext& ctx, int t,
               int32_t chunk_y0, const OutputRect& rect, RectState& state);

// Warps `rect` of the chunk whose first output row is chunk_y0 into the
// warped planes, its lattice mapped into `win` and the grids. A rectangle
// whose window exceeds the capacity is warped in two halves; the cells of
// its lattice that straddle the source's antimeridian are warped again, each
// with a lattice of its own, down to single pixels, which take their exact
// source position. With `resident` set the arrays already hold the window.
void warp_mapped(const WarpRun& run, DatasetPool& pool, StreamContext& ctx, int t,
                 int32_t chunk_y0, const OutputRect& rect, const SourceWindow& win,
                 const float* grid_x, const float* grid_y, bool resident, RectState& state) {
  if ((win.too_wide || win.too_tall) && (rect.width > 1 || rect.rows > 1)) {
    // Halve the axis whose window overflows, or the other one when it is a
    // single pixel.
    const bool split_columns = rect.rows == 1 || (rect.width > 1 && win.too_wide);
    OutputRect first = rect, second = rect;
    if (split_columns) {
      first.width = rect.width / 2;
      second.x0 = rect.x0 + first.width;
      second.width = rect.width - first.width;
    } else {
      first.rows = rect.rows / 2;
      second.y0 = rect.y0 + first.rows;
      second.rows = rect.rows - first.rows;
    }
    warp_rect(run, pool, ctx, t, chunk_y0, first, state);
    warp_rect(run, pool, ctx, t, chunk_y0, second, state);
    return;
  }
  const std::vector<OutputRect> cells =
      win.straddles ? straddling_cells(grid_x, rect, run.transforms[t].period_columns)
                    : std::vector<OutputRect>();
  // A rectangle that sees no source pixel skips the read and the upload:
  // every grid value is a failed point, so the warp writes nodata everywhere.
  if (!win.empty && !resident) {
    read_window(run, pool, ctx, t, win);
    upload_window(run, ctx, win);
    state.has_resident = true;
    state.resident = win;
  }
  check_cuda(cudaMemcpyAsync(ctx.dev_grid_x, grid_x, kControlGridBytes, cudaMemcpyHostToDevice, ctx.stream));
  check_cuda(cudaMemcpyAsync(ctx.dev_grid_y, grid_y, kControlGridBytes, cudaMemcpyHostToDevice, ctx.stream));
  state.queued = true;

  const size_t pitch = size_t(run.out.width);
  const int32_t per_slice =
      rows_per_slice(rect.width, warp_ticks(run.n_bands), run.sizes.workers, kWarpBlockRows);
  queue_slices(ctx.stream, uint64_t(rect.rows), uint64_t(per_slice),
               [&](uint64_t first, uint64_t count, uint64_t) {
                 clear_last_error();
                 launch_warp_kernel_rows(
                     ctx.dev_grid_x, ctx.dev_grid_y,
                     reinterpret_cast<const unsigned long long*>(ctx.dev_textures),
                     ctx.dev_warped + size_t(rect.y0 - chunk_y0) * pitch + size_t(rect.x0), win.w,
                     win.h, rect.width, rect.rows, run.n_bands, run.nodata, ctx.warped_plane_pixels,
                     pitch, int(first), int(count), ctx.stream);
                 check_launch();
               });
  for (const OutputRect& cell : cells) warp_rect(run, pool, ctx, t, chunk_y0, cell, state);
}

// Maps the lattice of a part of a chunk with the worker's own transformation
// and warps it; a window that the arrays already hold is sampled there.
void warp_rect(const WarpRun& run, DatasetPool& pool, StreamContext& ctx, int t,
               int32_t chunk_y0, const OutputRect& rect, RectState& state) {
  // The grids and the window planes are host buffers that queued copies
  // still read.
  if (state.queued) wait_for_stream(ctx.stream);
  state.queued = false;
  std::vector<float> grids(2 * kLatticePoints);
  float* grid_x = grids.data();
  float* grid_y = grid_x + kLatticePoints;
  SourceWindow win = map_lattice(run.transforms[t], run.src, run.out, rect, run.sizes.win_w,
                                 run.sizes.win_h, grid_x, grid_y);
  const bool resident = !win.empty && state.has_resident && contains(state.resident, win);
  if (resident) {
    const float dx = float(win.x0 - state.resident.x0), dy = float(win.y0 - state.resident.y0);
    for (int e = 0; e < kLatticePoints; ++e) {
      if (grid_x[e] == kFailedLatticePoint) continue;
      grid_x[e] += dx;
      grid_y[e] += dy;
    }
    const bool straddles = win.straddles;
    win = state.resident;
    win.straddles = straddles;
  }
  warp_mapped(run, pool, ctx, t, chunk_y0, rect, win, grid_x, grid_y, resident, state);
}

void warp_chunk_worker(const WarpRun& run, DatasetPool& pool, StreamContext& ctx, int t, int k,
                       RunProgress& progress) {
  const int y0 = k * run.sizes.chunk_rows;
  const int rows = std::min(run.sizes.chunk_rows, run.out.height - y0);
  const int width = run.out.width;
  const bool masked = run.plan.has_clip && ctx.host_spans;
  if (masked) stage_spans(run.plan, ctx, y0, rows);
  // The chunk's lattice was mapped while the run was planned.
  const float* grid_x = run.sizes.grids.data() + size_t(k) * 2 * kLatticePoints;
  RectState state;
  warp_mapped(run, pool, ctx, t, y0, OutputRect{0, y0, width, rows}, run.sizes.windows[size_t(k)],
              grid_x, grid_x + kLatticePoints, false, state);

  BandMathSlices band_math{run.dev_program, static_cast<int>(run.plan.program.size()),
                           ctx.dev_warped_table, size_t(run.n_bands), ctx.table_slice_pixels,
                           ctx.dev_out, masked ? ctx.dev_spans : nullptr, run.sizes.workers};
  queue_band_math(band_math, width, rows, ctx.stream);
  wait_for_stream(ctx.stream);
  check_cancelled();
  deliver_chunk(run.plan, width, rows, y0, ctx.host_out, progress);
}

}  // namespace

void WarpTransform::init(const RasterInfo& src, const RasterInfo& out) {
  OgrSpatialReferencePtr source = make_gis_order_srs();
  OgrSpatialReferencePtr target = make_gis_order_srs();
  source->importFromWkt(src.wkt.c_str());
  target->importFromWkt(out.wkt.c_str());
  target_to_source.reset(OGRCreateCoordinateTransformation(target.get(), source.get()));
  if (!target_to_source)
    throw std::runtime_error("Cannot create coordinate transformation for warp.");
  double gt[6];
  std::memcpy(gt, src.geotransform, sizeof gt);
  // Plans refuse a source geotransform that cannot be inverted.
  const bool inverted = GDALInvGeoTransform(gt, src_inv_gt) != 0;
  (void)inverted;
  std::memcpy(dst_gt, out.geotransform, sizeof dst_gt);
  period_columns = 0.0;
  if (source->IsGeographic() && gt[2] == 0.0 && gt[4] == 0.0 && gt[1] != 0.0) {
    const double degrees_per_unit = source->GetAngularUnits(nullptr) * 180.0 / M_PI;
    period_columns = 360.0 / (std::fabs(gt[1]) * degrees_per_unit);
  }
}

SourceWindow map_lattice(const WarpTransform& transform, const RasterInfo& src,
                         const RasterInfo& out, const OutputRect& rect, int32_t win_w,
                         int32_t win_h, float* grid_x, float* grid_y) {
  double xs[kLatticePoints], ys[kLatticePoints];
  int ok[kLatticePoints];
  // Lattice points sit on output pixel centres: the first and last lattice
  // columns and rows on the rectangle's first and last pixel columns and rows.
  for (int j = 0; j < kLatticeSide; ++j) {
    for (int i = 0; i < kLatticeSide; ++i) {
      const double x = rect.x0 + double(rect.width - 1) * i / (kLatticeSide - 1) + 0.5;
      const double y = rect.y0 + double(rect.rows - 1) * j / (kLatticeSide - 1) + 0.5;
      apply_geotransform(transform.dst_gt, x, y, xs[j * kLatticeSide + i], ys[j * kLatticeSide + i]);
    }
  }
  to_source_pixels(transform, kLatticePoints, xs, ys, ok);

  double minx = std::numeric_limits<double>::infinity(), maxx = -minx;
  double miny = minx, maxy = -minx;
  for (int e = 0; e < kLatticePoints; ++e) {
    if (!ok[e]) continue;
    xs[e] = std::clamp(xs[e], -kLargestPosition, kLargestPosition);
    ys[e] = std::clamp(ys[e], -kLargestPosition, kLargestPosition);
    minx = std::min(minx, xs[e]);
    maxx = std::max(maxx, xs[e]);
    miny = std::min(miny, ys[e]);
    maxy = std::max(maxy, ys[e]);
  }
  SourceWindow win;
  if (transform.period_columns > 0.0) {
    const double half = transform.period_columns / 2;
    const auto valid = [&](int e) { return ok[e] != 0; };
    for (int j = 0; j + 1 < kLatticeSide && !win.straddles; ++j)
      for (int i = 0; i + 1 < kLatticeSide && !win.straddles; ++i)
        win.straddles = corners_apart(xs, i, j, half, valid);
  }
  // The parts of a straddling rectangle may land anywhere along the
  // source's longitudes.
  if (win.straddles) {
    minx = std::min(minx, 0.0);
    maxx = std::max(maxx, double(src.width));
  }
  // Compared in double: far positions must not wrap when made int32.
  const double x0 = std::max(0.0, std::floor(minx) - kWindowMargin);
  const double y0w = std::max(0.0, std::floor(miny) - kWindowMargin);
  const double x_last = std::min(std::ceil(maxx) + kWindowMargin, double(src.width) - 1.0);
  const double y_last = std::min(std::ceil(maxy) + kWindowMargin, double(src.height) - 1.0);
  win.empty = !(minx <= maxx) || x0 > x_last || y0w > y_last;  // no valid point: minx is inf
  if (win.empty) {
    win.straddles = false;
  } else {
    win.x0 = static_cast<int32_t>(x0);
    win.y0 = static_cast<int32_t>(y0w);
    const int32_t w = static_cast<int32_t>(x_last) - win.x0 + 1;
    const int32_t h = static_cast<int32_t>(y_last) - win.y0 + 1;
    win.too_wide = w > win_w;
    win.too_tall = h > win_h;
    win.w = std::min(w, win_w);
    win.h = std::min(h, win_h);
  }
  if (grid_x && grid_y) {
    for (int e = 0; e < kLatticePoints; ++e) {
      const bool valid = ok[e] && !win.empty;
      grid_x[e] = valid ? static_cast<float>(xs[e] - win.x0) : kFailedLatticePoint;
      grid_y[e] = valid ? static_cast<float>(ys[e] - win.y0) : kFailedLatticePoint;
    }
  }
  return win;
}

std::vector<OutputRect> straddling_cells(const float* grid_x, const OutputRect& rect,
                                         double period_columns) {
  std::vector<OutputRect> cells;
  if (!(period_columns > 0.0)) return cells;
  const auto valid = [&](int e) { return grid_x[e] != kFailedLatticePoint; };
  for (int j = 0; j + 1 < kLatticeSide; ++j) {
    int32_t row_lo, row_hi;
    cell_pixels(j, rect.rows, row_lo, row_hi);
    if (row_lo > row_hi) continue;
    for (int i = 0; i + 1 < kLatticeSide; ++i) {
      int32_t col_lo, col_hi;
      cell_pixels(i, rect.width, col_lo, col_hi);
      if (col_lo > col_hi || !corners_apart(grid_x, i, j, period_columns / 2, valid)) continue;
      cells.push_back(OutputRect{rect.x0 + col_lo, rect.y0 + row_lo, col_hi - col_lo + 1,
                                 row_hi - row_lo + 1});
    }
  }
  return cells;
}

int32_t warp_workers(int32_t win_w, int32_t win_h, int32_t n_bands, uint64_t out_bytes,
                     uint64_t gpu_budget, uint64_t host_budget, int32_t worker_limit,
                     int32_t span_rows) {
  const MemoryNeed need =
      warp_worker_need(out_bytes / sizeof(float), win_w, win_h, n_bands, span_rows);
  return workers_within(worker_limit, need, host_budget, gpu_budget);
}

WarpPlan plan_warp(const RasterInfo& src, const ExecutionPlan& plan) {
  const RasterInfo& out = plan.out_info;
  WarpPlan p;
  p.chunk_rows = std::max(1, out.block_y);
  p.n_chunks = out.height <= 0 ? 0 : (out.height + p.chunk_rows - 1) / p.chunk_rows;
  // A multiple of 4 floats, so every warped plane starts on 16 bytes.
  const int32_t largest_chunk = std::max(1, std::min(p.chunk_rows, out.height));
  p.out_pixels = (uint64_t(out.width) * uint64_t(largest_chunk) + 3) & ~uint64_t(3);
  p.out_bytes = p.out_pixels * sizeof(float);

  WarpTransform probe;
  probe.init(src, out);
  // The capacity holds every chunk's window, up to the largest CUDA array.
  constexpr int32_t kUnbounded = std::numeric_limits<int32_t>::max();
  p.win_w = p.win_h = 1;
  p.windows.resize(size_t(std::max(0, p.n_chunks)));
  p.grids.resize(p.windows.size() * 2 * kLatticePoints);
  for (int32_t k = 0; k < p.n_chunks; ++k) {
    const int32_t y0 = k * p.chunk_rows;
    const int32_t rows = std::min(p.chunk_rows, out.height - y0);
    float* grid_x = p.grids.data() + size_t(k) * 2 * kLatticePoints;
    const SourceWindow win = map_lattice(probe, src, out, OutputRect{0, y0, out.width, rows},
                                         kUnbounded, kUnbounded, grid_x, grid_x + kLatticePoints);
    p.windows[size_t(k)] = win;
    if (win.empty) continue;
    p.win_w = std::max(p.win_w, win.w);
    p.win_h = std::max(p.win_h, win.h);
  }
  p.win_w = std::max(1, std::min({src.width, p.win_w, kMaxWindowWidth}));
  p.win_h = std::max(1, std::min({src.height, p.win_h, kMaxWindowHeight}));
  // A chunk beyond the largest array is warped in parts, as one that
  // straddles the antimeridian is in places: workers then map lattices too.
  for (SourceWindow& win : p.windows) {
    win.too_wide = win.w > p.win_w;
    win.too_tall = win.h > p.win_h;
    win.w = std::min(win.w, p.win_w);
    win.h = std::min(win.h, p.win_h);
    p.warps_parts = p.warps_parts || win.too_wide || win.too_tall || win.straddles;
  }
  return p;
}

void size_warp_team(WarpPlan& p, int32_t n_bands, uint64_t free_device_bytes, uint64_t host_budget,
                    int32_t worker_limit, int32_t span_rows) {
  p.gpu_budget = share_of(free_device_bytes, kWarpDeviceShare);
  p.workers = warp_workers(p.win_w, p.win_h, n_bands, p.out_bytes, p.gpu_budget, host_budget,
                           std::min(worker_limit, std::max(1, p.n_chunks)), span_rows);
}

void run_warp_branch(const std::string& path, const ExecutionPlan& plan, const RasterInfo& src,
                     bool verbose, RemoteSource* remote) {
  WarpRun run{path, plan, src, plan.out_info};
  run.remote = remote;
  run.n_bands = static_cast<int32_t>(plan.bands.size());
  run.nodata = static_cast<float>(plan.reproject.nodata);
  run.sizes = plan_warp(src, plan);
  RunContexts contexts;
  const RunMemory memory =
      measure_run_memory(&warp_contexts, claim_contexts(contexts, warp_contexts));
  const int32_t span_rows =
      plan.has_clip ? std::max(1, std::min(run.sizes.chunk_rows, run.out.height)) : 0;
  size_warp_team(run.sizes, run.n_bands, sizing_device_bytes(memory),
                 run_host_budget(memory.claimed.host, plan.clip_spans.host_bytes()), max_workers,
                 span_rows);
  const WarpPlan& sizes = run.sizes;
  const int32_t workers = sizes.workers;
  const MemoryNeed need =
      warp_worker_need(sizes.out_pixels, sizes.win_w, sizes.win_h, run.n_bands, span_rows);
  const MemoryNeed shared = program_need(plan.program.size());
  refuse_beyond_memory(need + shared, memory);
  if (verbose) {
    std::printf("[Reproject] Using %d threads within %zu MB VRAM budget.\n", workers,
                static_cast<size_t>(sizes.gpu_budget >> 20));
    std::fflush(stdout);
  }

  const WarpCacheKey key{sizes.out_bytes, run.n_bands, workers,     plan.has_clip,
                         sizes.win_w,     sizes.win_h, sizes.out_pixels, plan.reproject.resampling};
  acquire_contexts(contexts, warp_contexts, key, workers, need, shared, [&](StreamContext& ctx) {
    ctx.init_pixel(sizes.out_bytes, 0, span_rows);
    ctx.init_warp(sizes.win_w, sizes.win_h, sizes.out_pixels, run.n_bands,
                  plan.reproject.resampling);
  });

  if (sizes.warps_parts) {
    run.transforms.resize(workers);
    for (WarpTransform& transform : run.transforms) transform.init(src, run.out);
  }
  DatasetPool pool;
  if (remote)
    prepare_remote_workers(*remote, workers);
  else
    open_dataset_pool(pool, path, plan.bands, workers, "Open failed: ");
  DeviceProgram program;
  upload_program(program, plan.program);
  run.dev_program = program.ptr;

  std::vector<StreamContext>& ctxs = *contexts.contexts;
  run_streamed_chunks(ctxs, workers, sizes.n_chunks, verbose,
                      [&](int32_t k, int32_t t, RunProgress& progress) {
                        warp_chunk_worker(run, pool, ctxs[t], t, k, progress);
                      });
}
