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

#include "engine/cuda_check.h"
#include "engine/globals.h"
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
constexpr size_t kGridBytes = kLatticePoints * sizeof(float);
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

int32_t capacity_term(int32_t limit, double value) {
  return static_cast<int32_t>(std::min(static_cast<double>(limit), std::trunc(value)));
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
  CPLErrorReset();
  GDALRasterIOExtraArg extra = cancellable_read_arg();
  for (int i = 0; i < run.n_bands; ++i) {
    const CPLErr status =
        pool.band_handles[t][i]->RasterIO(GF_Read, win.x0, win.y0, win.w, win.h,
                                          ctx.window_planes[i], win.w, win.h, GDT_Float32, 0, 0,
                                          &extra);
    if (status != CE_None) {
      check_cancelled();  // a read stopped by cancellation reports the cancellation
      throw std::runtime_error("Read failed: " + run.path + gdal_reason());
    }
  }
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

void warp_chunk_worker(const WarpRun& run, DatasetPool& pool, StreamContext& ctx, int t, int k,
                       RunProgress& progress) {
  const int y0 = k * run.sizes.chunk_rows;
  const int rows = std::min(run.sizes.chunk_rows, run.out.height - y0);
  const int width = run.out.width;
  const float* grid_x = run.sizes.grids.data() + size_t(k) * 2 * kLatticePoints;
  const float* grid_y = grid_x + kLatticePoints;
  const SourceWindow& win = run.sizes.windows[size_t(k)];
  // A chunk that sees no source pixel skips the read and the upload: every
  // grid value is a failed point, so the warp writes nodata everywhere.
  if (!win.empty) read_window(run, pool, ctx, t, win);
  const bool masked = run.plan.has_clip && ctx.host_spans;
  if (masked) stage_spans(run.plan, ctx, y0, rows);

  check_cuda(cudaMemcpyAsync(ctx.dev_grid_x, grid_x, kGridBytes, cudaMemcpyHostToDevice, ctx.stream));
  check_cuda(cudaMemcpyAsync(ctx.dev_grid_y, grid_y, kGridBytes, cudaMemcpyHostToDevice, ctx.stream));
  if (!win.empty) upload_window(run, ctx, win);

  const unsigned long pixels = static_cast<unsigned long>(width) * rows;
  clear_last_error();
  launch_warp_kernel(ctx.dev_grid_x, ctx.dev_grid_y,
                     reinterpret_cast<const unsigned long long*>(ctx.dev_textures), ctx.dev_warped, win.w,
                     win.h, width, rows, run.n_bands, run.nodata, ctx.warped_plane_pixels,
                     ctx.stream);
  check_launch();
  launch_raster_algebra(run.dev_program, static_cast<int>(run.plan.program.size()),
                        ctx.dev_warped_table, ctx.dev_out, pixels, ctx.stream);
  check_launch();
  if (masked) {
    launch_apply_mask(ctx.dev_out, pixels, width, ctx.dev_spans, ctx.stream);
    check_launch();
  }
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
}

SourceWindow map_chunk_lattice(const WarpTransform& transform, const RasterInfo& src,
                               const RasterInfo& out, int32_t y0, int32_t rows, int32_t win_w,
                               int32_t win_h, float* grid_x, float* grid_y) {
  double xs[kLatticePoints], ys[kLatticePoints];
  int ok[kLatticePoints];
  // Lattice points sit on output pixel centres: the first and last lattice
  // columns and rows on the chunk's first and last pixel columns and rows.
  for (int j = 0; j < kLatticeSide; ++j) {
    for (int i = 0; i < kLatticeSide; ++i) {
      const double x = double(out.width - 1) * i / (kLatticeSide - 1) + 0.5;
      const double y = y0 + double(rows - 1) * j / (kLatticeSide - 1) + 0.5;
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
  // Compared in double: far positions must not wrap when made int32.
  const double x0 = std::max(0.0, std::floor(minx) - kWindowMargin);
  const double y0w = std::max(0.0, std::floor(miny) - kWindowMargin);
  const double x_last = std::min(std::ceil(maxx) + kWindowMargin, double(src.width) - 1.0);
  const double y_last = std::min(std::ceil(maxy) + kWindowMargin, double(src.height) - 1.0);
  win.empty = !(minx <= maxx) || x0 > x_last || y0w > y_last;  // no valid point: minx is inf
  if (!win.empty) {
    win.x0 = static_cast<int32_t>(x0);
    win.y0 = static_cast<int32_t>(y0w);
    win.w = std::min(static_cast<int32_t>(x_last) - win.x0 + 1, win_w);
    win.h = std::min(static_cast<int32_t>(y_last) - win.y0 + 1, win_h);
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

WarpScale probe_warp_scale(const WarpTransform& transform, const RasterInfo& out) {
  const double cx = out.width * 0.5, cy = out.height * 0.5;
  const double probe[3][2] = {{cx, cy}, {cx + 100.0, cy}, {cx, cy + 100.0}};
  double xs[3], ys[3];
  int ok[3];
  for (int p = 0; p < 3; ++p) apply_geotransform(transform.dst_gt, probe[p][0], probe[p][1], xs[p], ys[p]);
  to_source_pixels(transform, 3, xs, ys, ok);
  auto measured = [&](int p) {
    if (!ok[0] || !ok[p]) return 1.0;
    const double s = std::hypot(xs[p] - xs[0], ys[p] - ys[0]) / 100.0;
    return s > 0.0 && s < 1000.0 ? s : 1.0;  // NaN falls back too
  };
  return WarpScale{measured(1), measured(2)};
}

void scaled_window_capacity(const RasterInfo& src, int32_t out_width, int32_t chunk_rows,
                            WarpScale scale, int32_t& win_w, int32_t& win_h) {
  win_w = capacity_term(src.width, double(out_width) * scale.x * 1.5 + 2.0 * src.block_x + 128.0);
  win_h = capacity_term(src.height, double(chunk_rows) * scale.y * 1.5 + 2.0 * src.block_y + 128.0);
}

int32_t warp_workers(int32_t win_w, int32_t win_h, int32_t n_bands, uint64_t out_bytes,
                     uint64_t gpu_budget, uint64_t host_budget, int32_t worker_limit) {
  uint64_t workers = uint64_t(std::max(1, worker_limit));
  const uint64_t window_bytes = uint64_t(win_w) * uint64_t(win_h) * uint64_t(n_bands) * 4;
  const uint64_t planes_bytes = uint64_t(n_bands) * out_bytes;
  // On the device: the window's arrays and the warped planes.
  const uint64_t device_need = window_bytes + planes_bytes;
  if (device_need != 0) workers = std::min(workers, std::max<uint64_t>(1, gpu_budget / device_need));
  const uint64_t host_need = planes_bytes + window_bytes;
  if (host_need != 0) workers = std::min(workers, std::max<uint64_t>(1, host_budget / host_need));
  return static_cast<int32_t>(workers);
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
  p.scale = probe_warp_scale(probe, out);
  scaled_window_capacity(src, out.width, p.chunk_rows, p.scale, p.win_w, p.win_h);
  // Grow the capacity until every chunk's window fits: a footprint wider
  // than the scale suggests (rotated, sheared, curved) is read whole.
  constexpr int32_t kUnbounded = std::numeric_limits<int32_t>::max();
  p.windows.resize(size_t(std::max(0, p.n_chunks)));
  p.grids.resize(p.windows.size() * 2 * kLatticePoints);
  for (int32_t k = 0; k < p.n_chunks; ++k) {
    const int32_t y0 = k * p.chunk_rows;
    const int32_t rows = std::min(p.chunk_rows, out.height - y0);
    float* grid_x = p.grids.data() + size_t(k) * 2 * kLatticePoints;
    const SourceWindow win = map_chunk_lattice(probe, src, out, y0, rows, kUnbounded, kUnbounded,
                                               grid_x, grid_x + kLatticePoints);
    p.windows[size_t(k)] = win;
    if (win.empty) continue;
    p.win_w = std::max(p.win_w, win.w);
    p.win_h = std::max(p.win_h, win.h);
  }
  p.win_w = std::max(1, std::min(src.width, p.win_w));
  p.win_h = std::max(1, std::min(src.height, p.win_h));
  return p;
}

void size_warp_team(WarpPlan& p, int32_t n_bands, uint64_t free_device_bytes,
                    uint64_t host_budget, int32_t worker_limit) {
  p.gpu_budget = static_cast<uint64_t>(static_cast<double>(free_device_bytes) * 0.9);
  p.workers = warp_workers(p.win_w, p.win_h, n_bands, p.out_bytes, p.gpu_budget, host_budget,
                           std::min(worker_limit, std::max(1, p.n_chunks)));
}

void run_warp_branch(const std::string& path, const ExecutionPlan& plan, const RasterInfo& src,
                     bool verbose, RemoteSource* remote) {
  WarpRun run{path, plan, src, plan.out_info};
  run.remote = remote;
  run.n_bands = static_cast<int32_t>(plan.bands.size());
  run.nodata = static_cast<float>(plan.reproject.nodata);
  run.sizes = plan_warp(src, plan);
  size_t free_bytes = 0, total_bytes = 0;
  check_cuda(cudaMemGetInfo(&free_bytes, &total_bytes));
  size_warp_team(run.sizes, run.n_bands, free_bytes, run_host_budget(warp_contexts.host_bytes),
                 max_workers);
  const WarpPlan& sizes = run.sizes;
  const int32_t workers = sizes.workers;
  if (verbose) {
    std::printf("[Reproject] Using %d threads within %zu MB VRAM budget.\n", workers,
                static_cast<size_t>(sizes.gpu_budget >> 20));
    std::fflush(stdout);
  }

  RunContexts contexts;
  const WarpCacheKey key{sizes.out_bytes, run.n_bands, workers,     plan.has_clip,
                         sizes.win_w,     sizes.win_h, sizes.out_pixels, plan.reproject.resampling};
  const int32_t span_rows = plan.has_clip ? std::max(1, std::min(sizes.chunk_rows, run.out.height)) : 0;
  acquire_contexts(contexts, warp_contexts, key, workers, [&](StreamContext& ctx) {
    ctx.init_pixel(sizes.out_bytes, run.n_bands, span_rows);
    ctx.init_warp(sizes.win_w, sizes.win_h, sizes.out_pixels, run.n_bands,
                  plan.reproject.resampling);
  });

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
