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
  // Throws "Cannot create coordinate transformation for warp.".
  void init(const RasterInfo& src, const RasterInfo& out);
};

// Grid value of a lattice point that did not transform: an output pixel that
// draws on it with any weight lands far outside its window and gets nodata.
constexpr float kFailedLatticePoint = -1.0e30f;

// A chunk's source rectangle; `empty` when no lattice point lands on the source.
struct SourceWindow {
  int32_t x0 = 0;
  int32_t y0 = 0;
  int32_t w = 1;
  int32_t h = 1;
  bool empty = true;
};

// Maps the lattice of the `rows` output rows from y0 and returns the window
// that its valid points cover, widened by two source pixels on each side and
// clipped to the source and to win_w x win_h. When grid_x and grid_y are
// given they receive the 1024 window-relative source positions (row-major).
SourceWindow map_chunk_lattice(const WarpTransform& transform, const RasterInfo& src,
                               const RasterInfo& out, int32_t y0, int32_t rows, int32_t win_w,
                               int32_t win_h, float* grid_x, float* grid_y);

// Source pixels per output pixel along each axis, measured at the output's
// centre; 1.0 where it cannot be measured or is not in (0, 1000).
struct WarpScale {
  double x = 1.0;
  double y = 1.0;
};
WarpScale probe_warp_scale(const WarpTransform& transform, const RasterInfo& out);

// Sizes of one run of the branch, fixed before any context is built.
struct WarpPlan {
  int32_t chunk_rows = 0;
  int32_t n_chunks = 0;
  // Floats of one warped plane and of the output plane: the largest chunk's.
  uint64_t out_pixels = 0;
  uint64_t out_bytes = 0;
  WarpScale scale;
  int32_t win_w = 0;  // window capacity: every chunk's window fits
  int32_t win_h = 0;
  uint64_t gpu_budget = 0;
  int32_t workers = 0;
  // Per chunk, its window and its lattice's window-relative source positions
  // (1024 x values, then 1024 y values): mapped once, while the capacity is
  // sized, and used as they are by the chunk's worker.
  std::vector<SourceWindow> windows;
  std::vector<float> grids;
};

// The capacity that the scale alone gives (before it grows to fit every chunk).
void scaled_window_capacity(const RasterInfo& src, int32_t out_width, int32_t chunk_rows,
                            WarpScale scale, int32_t& win_w, int32_t& win_h);

// The team size: every worker's window and warped planes fit in gpu_budget,
// and its window and staging planes in host_budget.
int32_t warp_workers(int32_t win_w, int32_t win_h, int32_t n_bands, uint64_t out_bytes,
                     uint64_t gpu_budget, uint64_t host_budget, int32_t worker_limit);

// Chunks, scale and window capacity of a run over `src` onto the plan's
// output grid. Throws "Cannot create coordinate transformation for warp.".
WarpPlan plan_warp(const RasterInfo& src, const ExecutionPlan& plan);

// Sets the plan's gpu_budget (0.9 of free_device_bytes) and its team size,
// never above the plan's chunk count.
void size_warp_team(WarpPlan& plan, int32_t n_bands, uint64_t free_device_bytes,
                    uint64_t host_budget, int32_t worker_limit);

struct RemoteSource;

// Runs the plan's reprojection, band math and clip onto its output grid.
// With `remote` set, windows are read natively from the remote source (src
// then holds its tile or strip tables), else through GDAL.
void run_warp_branch(const std::string& path, const ExecutionPlan& plan, const RasterInfo& src,
                     bool verbose, RemoteSource* remote = nullptr);
