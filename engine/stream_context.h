#pragma once
// The GPU resources of one engine worker and the caches that keep them
// between runs. Contexts are released explicitly (release()); the destructor
// frees host-side storage only and makes no CUDA call.
#include <cuda_runtime.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "pipeline/span_row.h"

struct StreamContext {
  // Base group.
  float* host_in = nullptr;   // mapped, write-combined: input planes back to back
  std::vector<float*> host_planes;
  std::vector<float*> dev_planes;
  float* host_out = nullptr;  // mapped: one output plane
  float* dev_out = nullptr;
  float** dev_plane_table = nullptr;
  GpuSpanRow* host_spans = nullptr;  // mapped; null when the run does not clip
  GpuSpanRow* dev_spans = nullptr;
  cudaStream_t stream = nullptr;

  // Reprojection group.
  float* host_window = nullptr;
  std::vector<float*> window_planes;
  std::vector<cudaArray_t> arrays;
  std::vector<cudaTextureObject_t> texture_objects;
  uint64_t* dev_textures = nullptr;
  float* dev_grid_x = nullptr;
  float* dev_grid_y = nullptr;
  float* dev_warped = nullptr;
  float** dev_warped_table = nullptr;
  uint64_t warped_plane_pixels = 0;

  // Neighbourhood group.
  float* host_tile = nullptr;
  float* dev_tile = nullptr;
  float* dev_result = nullptr;

  // Zonal group.
  uint16_t* host_zone_ids = nullptr;
  uint16_t* dev_zone_ids = nullptr;
  int* dev_counts = nullptr;
  float* dev_sums = nullptr;
  float* dev_sums_sq = nullptr;
  float* dev_mins = nullptr;
  float* dev_maxs = nullptr;
  int32_t zone_capacity = 0;

  // Temporal group.
  float* dev_stack = nullptr;
  float** dev_layer_table = nullptr;
  int32_t stack_layers = 0;
  uint64_t stack_pixels = 0;

  // One plane of `bytes` in and out.
  void init_base(uint64_t bytes);
  // n_planes input planes of plane_bytes each (a multiple of 16, so every
  // plane starts on a 16-byte boundary), and span_rows clip rows when > 0.
  void init_pixel(uint64_t plane_bytes, int32_t n_planes, int32_t span_rows);
  // The reprojection group, on a context whose base group is built: n_bands
  // source windows of win_w x win_h floats (page-locked, with a CUDA array and
  // a texture each: linear filtering for BILINEAR, point otherwise), the two
  // control grids and n_bands warped planes of out_pixels floats (a multiple
  // of 4, so every plane starts on a 16-byte boundary).
  void init_warp(int32_t win_w, int32_t win_h, uint64_t out_pixels, int32_t n_bands,
                 int32_t resampling);
  // Frees every CUDA resource and returns the members to their defaults.
  void release();
};

// Key of the pixel engine's cache: every size its contexts depend on.
struct PixelCacheKey {
  uint64_t plane_bytes = 0;
  int32_t band_count = 0;
  int32_t workers = 0;
  bool has_clip = false;
  int32_t chunk_rows = 0;  // the span buffer holds one GpuSpanRow per chunk row
  bool operator==(const PixelCacheKey& o) const {
    return plane_bytes == o.plane_bytes && band_count == o.band_count && workers == o.workers &&
           has_clip == o.has_clip && chunk_rows == o.chunk_rows;
  }
};

// A process-wide cache of worker contexts. It serves one run at a time: a run
// that finds it busy works with private contexts instead of waiting.
template <class Key>
struct ContextCache {
  std::mutex busy;
  bool valid = false;
  Key key;
  std::vector<StreamContext> contexts;
};

extern ContextCache<PixelCacheKey> pixel_contexts;

// Key of the reprojection branch's cache.
struct WarpCacheKey {
  uint64_t out_bytes = 0;  // one output plane: chunk rows x output width x 4
  int32_t band_count = 0;
  int32_t workers = 0;
  bool has_clip = false;
  int32_t win_w = 0;
  int32_t win_h = 0;
  uint64_t out_pixels = 0;
  int32_t resampling = 0;
  bool operator==(const WarpCacheKey& o) const {
    return out_bytes == o.out_bytes && band_count == o.band_count && workers == o.workers &&
           has_clip == o.has_clip && win_w == o.win_w && win_h == o.win_h &&
           out_pixels == o.out_pixels && resampling == o.resampling;
  }
};

extern ContextCache<WarpCacheKey> warp_contexts;

// Releases every context of the vector and empties it.
void release_contexts(std::vector<StreamContext>& contexts);
