#pragma once
// The reprojection branch of the pixel engine. Per output chunk a worker maps
// a 32 x 32 lattice of output pixel centres to source positions on the host,
// reads the source window they cover into textures, warps it onto the output
// rows on its stream, then runs the band math and the clip mask.
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/gdal_handles.h"
#include "pipeline/plan.h"

// One worker's mapping from output to source pixel positions. Integer pixel
// positions are pixel corners. Never shared between threads.
struct WarpTransform {
  OgrTransformationPtr target_to_source;
  double src_inv_gt[6] = {0, 0, 0, 0, 0, 0};
  double dst_gt[6] = {0, 0, 0, 0, 0, 0};
  // Source columns of 360 degrees of longitude for a north-up geographic
  // source, else 0: positions that far apart meet at its antimeridian.
  double period_columns = 0.0;
  // Throws "Cannot create coordinate transformation for warp.".
  void init(const RasterInfo& src, const RasterInfo& out);
};

// Grid value of a lattice point that did not transform: an output pixel that
// draws on it with any weight lands far outside its window and gets nodata.
constexpr float kFailedLatticePoint = -1.0e30f;

// The largest 2-D CUDA array: a window never exceeds it.
constexpr int32_t kMaxWindowWidth = 131072;
constexpr int32_t kMaxWindowHeight = 65536;

// A rectangle of output pixels: columns x0 .. x0 + width - 1 of the output
// rows y0 .. y0 + rows - 1.
struct OutputRect {
  int32_t x0 = 0;
  int32_t y0 = 0;
  int32_t width = 1;
  int32_t rows = 1;
};

// A rectangle's source window; `empty` when no lattice point lands on the
// source, too_wide (too_tall) when the capacity cut its columns (rows),
// `straddles` when a lattice cell
// has corners on both sides of the source's antimeridian (the window then
// spans the source's width).
struct SourceWindow {
  int32_t x0 = 0;
  int32_t y0 = 0;
  int32_t w = 1;
  int32_t h = 1;
  bool empty = true;
  bool too_wide = false;
  bool too_tall = false;
  bool straddles = false;
};

// Maps the 32 x 32 lattice over the rectangle's pixel centres and returns the
// window that its valid points cover, widened by two source pixels on each
// side and clipped to the source and to win_w x win_h. When grid_x and grid_y
// are given they receive the 1024 window-relative source positions
// (row-major).
SourceWindow map_lattice(const WarpTransform& transform, const RasterInfo& src,
                         const RasterInfo& out, const OutputRect& rect, int32_t win_w,
                         int32_t win_h, float* grid_x, float* grid_y);

// The pixels of every lattice cell of `rect` whose valid corners in grid_x lie
// more than half of period_columns apart: interpolating across the
// antimeridian would land them on the far side of the source.
std::vector<OutputRect> straddling_cells(const float* grid_x, const OutputRect& rect,
                                         double period_columns);

// Sizes of one run of the branch, fixed before any context is built.
struct WarpPlan {
  int32_t chunk_rows = 0;
  int32_t n_chunks = 0;
  // Floats of one warped plane and of the output plane: the largest chunk's.
  uint64_t out_pixels = 0;
  uint64_t out_bytes = 0;
  // Window capacity: every chunk's window fits, unless it exceeds the
  // largest CUDA array, where the chunk is warped in parts.
  int32_t win_w = 0;
  int32_t win_h = 0;
  uint64_t gpu_budget = 0;
  int32_t workers = 0;
  // Per chunk, its window and its lattice's window-relative source positions
  // (1024 x values, then 1024 y values): mapped once, while the capacity is
  // sized, and used as they are by the chunk's worker.
  std::vector<SourceWindow> windows;
  std::vector<float> grids;
  // Some chunk is warped in parts, each with a lattice of its own.
  bool warps_parts = false;
};

// The team size: every worker's buffers (warp_worker_need, with span_rows
// clip rows) fit in gpu_budget on the device and in host_budget on the host.
int32_t warp_workers(int32_t win_w, int32_t win_h, int32_t n_bands, uint64_t out_bytes,
                     uint64_t gpu_budget, uint64_t host_budget, int32_t worker_limit,
                     int32_t span_rows = 0);

// Chunks and window capacity of a run over `src` onto the plan's
// output grid. Throws "Cannot create coordinate transformation for warp.".
WarpPlan plan_warp(const RasterInfo& src, const ExecutionPlan& plan);

// Sets the plan's gpu_budget (kWarpDeviceShare of free_device_bytes) and its
// team size, never above the plan's chunk count.
void size_warp_team(WarpPlan& plan, int32_t n_bands, uint64_t free_device_bytes,
                    uint64_t host_budget, int32_t worker_limit, int32_t span_rows = 0);

struct RemoteSource;

// Runs the plan's reprojection, band math and clip onto its output grid.
// With `remote` set, windows are read natively from the remote source (src
// then holds its tile or strip tables), else through GDAL.
void run_warp_branch(const std::string& path, const ExecutionPlan& plan, const RasterInfo& src,
                     bool verbose, RemoteSource* remote = nullptr);
