// Reprojection warp. The host maps a 32 x 32 lattice of output pixel centres
// to source positions (the control grids); the kernel interpolates every
// output pixel's source position from that lattice and samples each band's
// texture there.
#include "kernels/device.h"
#include "kernels/launchers.h"

namespace {

// 16 x 16 threads: 256 threads copy the two 1024-float grids in four steps.
constexpr int kWarpBlock = kWarpBlockRows;
constexpr int kGridSide = 32;
constexpr int kGridPoints = kGridSide * kGridSide;
constexpr int kWarpThreads = kWarpBlock * kWarpBlock;
// Both control grids live in the block's dynamic shared memory, x grid first.
constexpr unsigned int kGridSharedBytes = 2 * kGridPoints * sizeof(float);

}  // namespace

// Grid values are source pixel positions in the window's coordinates with the
// geotransform's corner convention: pixel k spans [k, k + 1). A position
// outside [0, src_width) x [0, src_height) gets nodata. The output rectangle
// of width x rows pixels lies in planes whose rows are row_pitch floats apart,
// so a part of a chunk can be warped with a lattice and a window of its own.
// A launch computes the rows [first_row, end_row) of the rectangle, each as a
// launch over all its rows would: the lattice spans all of them.
__global__ void kernel_warp(const float* src_x_grid, const float* src_y_grid,
                            const unsigned long long* textures, float* output, int src_width,
                            int src_height, int width, int rows, int band_count, float nodata,
                            unsigned long band_stride, unsigned long row_pitch, int first_row,
                            int end_row) {
  GV_DYNAMIC_SHARED(float, grids);
  float* grid_x = grids;
  float* grid_y = grids + kGridPoints;
  // Launched with kWarpBlock x kWarpBlock threads (the launcher below).
  const int tx = threadIdx.x, ty = threadIdx.y;
  const int x = blockIdx.x * kWarpBlock + tx;
  const int y = first_row + static_cast<int>(blockIdx.y) * kWarpBlock + ty;
  for (int e = ty * kWarpBlock + tx; e < kGridPoints; e += kWarpThreads) {
    grid_x[e] = __ldg(src_x_grid + e);
    grid_y[e] = __ldg(src_y_grid + e);
  }
  __syncthreads();

  if (x >= width || y >= end_row || y >= rows) return;

  // Lattice column i sits on output column (width - 1) * i / 31.
  const float gx = width >= 2 ? __fdividef(static_cast<float>(x), static_cast<float>(width - 1)) * 31.0f
                              : 0.0f;
  const float gy = rows >= 2 ? __fdividef(static_cast<float>(y), static_cast<float>(rows - 1)) * 31.0f
                             : 0.0f;
  const int ix = min(static_cast<int>(gx), kGridSide - 2);
  const int iy = min(static_cast<int>(gy), kGridSide - 2);
  const float fx = gx - static_cast<float>(ix);
  const float fy = gy - static_cast<float>(iy);
  const float w00 = (1.0f - fx) * (1.0f - fy);
  const float w10 = fx * (1.0f - fy);
  const float w01 = (1.0f - fx) * fy;
  const float w11 = fx * fy;

  const int e00 = iy * kGridSide + ix;
  const int e01 = e00 + kGridSide;
  float sx = grid_x[e00 + 1] * w10;
  sx = fmaf(grid_x[e00], w00, sx);
  sx = fmaf(grid_x[e01], w01, sx);
  sx = fmaf(grid_x[e01 + 1], w11, sx);
  float sy = grid_y[e00 + 1] * w10;
  sy = fmaf(grid_y[e00], w00, sy);
  sy = fmaf(grid_y[e01], w01, sy);
  sy = fmaf(grid_y[e01 + 1], w11, sy);

  const bool outside = sx < 0.0f || sy < 0.0f || sx >= static_cast<float>(src_width) ||
                       sy >= static_cast<float>(src_height);
  const unsigned long pixel = static_cast<unsigned long>(y) * row_pitch + static_cast<unsigned long>(x);
  for (int b = 0; b < band_count; ++b) {
    // Unnormalised coordinates: a point fetch returns the texel holding the
    // position, a linear one blends the texel centres (k + 0.5) around it.
    const float value = outside ? nodata : tex2D<float>(textures[b], sx, sy);
    output[static_cast<unsigned long>(b) * band_stride + pixel] = value;
  }
}

void launch_warp_kernel_rows(const float* src_x_grid, const float* src_y_grid,
                             const unsigned long long* textures, float* output, int src_width,
                             int src_height, int width, int rows, int band_count, float nodata,
                             unsigned long band_stride, unsigned long row_pitch, int first_row,
                             int row_count, cudaStream_t stream) {
  if (width <= 0 || row_count <= 0) return;
  const dim3 block(kWarpBlock, kWarpBlock);
  const dim3 grid((width + kWarpBlock - 1) / kWarpBlock, (row_count + kWarpBlock - 1) / kWarpBlock);
  GV_LAUNCH(grid, block, kGridSharedBytes, stream, GV_SYNCS_THREADS, kernel_warp)
  (src_x_grid, src_y_grid, textures, output, src_width, src_height, width, rows, band_count,
   nodata, band_stride, row_pitch, first_row, first_row + row_count);
}

void launch_warp_kernel(const float* src_x_grid, const float* src_y_grid,
                        const unsigned long long* textures, float* output, int src_width,
                        int src_height, int width, int rows, int band_count, float nodata,
                        unsigned long band_stride, unsigned long row_pitch, cudaStream_t stream) {
  launch_warp_kernel_rows(src_x_grid, src_y_grid, textures, output, src_width, src_height, width,
                          rows, band_count, nodata, band_stride, row_pitch, 0, rows, stream);
}
