#pragma once
// Host launchers of the kernels, grouped by the device source that holds
// them. Each takes device pointers and sizes, the stream last, enqueues one
// kernel launch and returns nothing; none synchronises, allocates, copies or
// checks the launch.
#include <cuda_runtime.h>

#include "pipeline/instruction.h"
#include "pipeline/span_row.h"

// Block heights of the kernels launched in row slices: the engines cut their
// slices to whole blocks of these.
constexpr int kFocalBlockRows = 8;
constexpr int kTerrainBlockRows = 16;
constexpr int kWarpBlockRows = 16;

// Band math and clip mask (algebra_mask.cu).
void launch_raster_algebra(const Instruction* program, int program_length,
                           const float* const* band_planes, float* output,
                           unsigned long pixel_count, cudaStream_t stream);
void launch_apply_mask(float* data, unsigned long pixel_count, int width,
                       const GpuSpanRow* span_rows, cudaStream_t stream);

// Reprojection warp (warp.cu); output rows lie row_pitch floats apart.
void launch_warp_kernel(const float* src_x_grid, const float* src_y_grid,
                        const unsigned long long* textures, float* output, int src_width,
                        int src_height, int width, int rows, int band_count, float nodata,
                        unsigned long band_stride, unsigned long row_pitch, cudaStream_t stream);
// The rows [first_row, first_row + row_count) of the same warp, each computed
// as launch_warp_kernel computes it: for launching a chunk in slices.
void launch_warp_kernel_rows(const float* src_x_grid, const float* src_y_grid,
                             const unsigned long long* textures, float* output, int src_width,
                             int src_height, int width, int rows, int band_count, float nodata,
                             unsigned long band_stride, unsigned long row_pitch, int first_row,
                             int row_count, cudaStream_t stream);

// Focal statistics and terrain metrics (focal.cu).
void launch_focal_kernel(const float* input, float* output, int width, int tile_rows,
                         int out_width, int out_rows, int radius, int stat, int shape,
                         cudaStream_t stream);
void launch_terrain_kernel(const float* input, float* output, int width, int tile_rows,
                           int out_width, int out_rows, unsigned int metric_flags,
                           float cell_size_x, float cell_size_y, float sun_azimuth,
                           float sun_altitude, bool zevenbergen, int slope_unit,
                           unsigned long plane_stride, cudaStream_t stream);

// GLCM texture (glcm.cu).
void launch_glcm_kernel(const float* input, float* output, int width, int tile_rows,
                        int out_width, int out_rows, int window, int levels, float value_min,
                        float value_max, int dx, int dy, int band_count,
                        unsigned long plane_stride, bool log_scale, cudaStream_t stream);
void launch_glcm_avg_divide(float* data, int pixel_count, int band_count, int divisor,
                            cudaStream_t stream);

// Zonal and temporal reductions (reduce.cu).
void launch_zonal_reduction(const float* values, const unsigned short* zone_ids,
                            unsigned long pixel_count, unsigned long long* counts, double* sums,
                            double* sums_sq, float* mins, float* maxs, int zone_count,
                            cudaStream_t stream);
void launch_temporal_kernel(const float* const* layers, float* output, unsigned long pixel_count,
                            int layer_count, int op, int t0, int t1, const float* times,
                            float trend_denominator, cudaStream_t stream);
