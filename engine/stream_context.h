#pragma once
// The GPU resources of one engine worker and the caches that keep them
// between runs. Contexts are released explicitly (release()); the destructor
// frees host-side storage only and makes no CUDA call.
#include <cuda_runtime.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/worker_need.h"
#include "pipeline/span_row.h"

struct StreamContext {
  // Base group.
  float* host_in = nullptr;   // mapped, write-combined: input planes back to back
  std::vector<float*> host_planes;
  std::vector<float*> dev_planes;
  float* host_out = nullptr;  // mapped: one output plane
  float* dev_out = nullptr;
  float** dev_plane_table = nullptr;  // a table of dev_planes per step of table_slice_pixels
  uint64_t table_slice_pixels = 0;     // the pixel step of every table of this context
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
  float** dev_warped_table = nullptr;  // per kernel slice
  uint64_t warped_plane_pixels = 0;

  // Neighbourhood group: even chunks use the tile and the base stream, odd
  // chunks the second tile (mapped, write-combined) and the second stream.
  float* host_tile = nullptr;
  float* dev_tile = nullptr;
  float* host_tile_odd = nullptr;
  float* dev_tile_odd = nullptr;
  cudaStream_t stream_odd = nullptr;
  float* dev_result = nullptr;

  // Zonal group.
  uint16_t* host_zone_ids = nullptr;
  uint16_t* dev_zone_ids = nullptr;
  unsigned long long* dev_counts = nullptr;  // 64-bit counts and double sums: exact
  double* dev_sums = nullptr;                 // far beyond the 2^24 where float
  double* dev_sums_sq = nullptr;              // sums stop growing
  float* dev_mins = nullptr;
  float* dev_maxs = nullptr;
  int32_t zone_capacity = 0;

  // Temporal group.
  float* dev_stack = nullptr;
  float** dev_layer_table = nullptr;  // per kernel slice
  int32_t stack_layers = 0;
  uint64_t stack_pixels = 0;

  // Page-locked and device bytes the context holds, counted against later
  // runs' budgets.
  uint64_t host_bytes = 0;
  uint64_t device_bytes = 0;

  // One plane of `bytes` in and out.
  void init_base(uint64_t bytes);
  // Only the output plane of `bytes` and the stream: for an engine whose
  // input is not a plane (tiles, scene stacks).
  void init_output(uint64_t bytes);
  // n_planes input planes of plane_bytes each (a multiple of 16, so every
  // plane starts on a 16-byte boundary; none for 0), the output plane, and
  // span_rows clip rows when > 0.
  void init_pixel(uint64_t plane_bytes, int32_t n_planes, int32_t span_rows);
  // The reprojection group, on a context whose output plane is built (its
  // input is the window, not planes of the base group): n_bands
  // source windows of win_w x win_h floats (page-locked, with a CUDA array and
  // a texture each: linear filtering for BILINEAR, point otherwise), the two
  // control grids and n_bands warped planes of out_pixels floats (a multiple
  // of 4, so every plane starts on a 16-byte boundary).
  void init_warp(int32_t win_w, int32_t win_h, uint64_t out_pixels, int32_t n_bands,
                 int32_t resampling);
  // The neighbourhood engine's context: the base group of plane_pixels floats,
  // both tiles of tile_bytes (zeroed), result_planes device planes and the
  // second stream.
  void init_neighborhood(uint64_t tile_bytes, uint64_t plane_pixels, int32_t result_planes);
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
// `host_bytes` and `device_bytes` are what its contexts hold page-locked and
// on the device, read by other runs without the lock when they plan.
template <class Key>
struct ContextCache {
  std::mutex busy;
  bool valid = false;
  Key key;
  std::vector<StreamContext> contexts;
  std::atomic<uint64_t> host_bytes{0};
  std::atomic<uint64_t> device_bytes{0};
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

// Key of the neighbourhood engine's cache.
struct NeighborhoodCacheKey {
  uint64_t tile_bytes = 0;
  int32_t bands = 0;
  int32_t workers = 0;
  uint64_t plane_pixels = 0;
  int32_t halo = 0;
  bool operator==(const NeighborhoodCacheKey& o) const {
    return tile_bytes == o.tile_bytes && bands == o.bands && workers == o.workers &&
           plane_pixels == o.plane_pixels && halo == o.halo;
  }
};

extern ContextCache<NeighborhoodCacheKey> neighborhood_contexts;

// ---- The zonal and temporal engines run on the calling thread with one
// context each, plus the buffers kept beside it.

// Key of the zonal and of the temporal cache: the zone or scene count the
// buffers were built for, the chunk rows and the width.
struct ReductionCacheKey {
  int32_t count = 0;
  int32_t chunk_rows = 0;
  int32_t width = 0;
  bool operator==(const ReductionCacheKey& o) const {
    return count == o.count && chunk_rows == o.chunk_rows && width == o.width;
  }
};
using ZonalCacheKey = ReductionCacheKey;
using TemporalCacheKey = ReductionCacheKey;

// The zonal engine's two buffer sets: set A is `context` (its input plane,
// its stream, the zone ids A and the per-zone accumulators), set B sits beside it.
struct ZonalBuffers {
  StreamContext context;
  cudaStream_t stream_b = nullptr;
  float* host_in_b = nullptr;  // mapped, not write-combined
  float* dev_in_b = nullptr;
  uint16_t* host_zone_ids_b = nullptr;  // mapped
  uint16_t* dev_zone_ids_b = nullptr;

  void init(const ZonalCacheKey& key);
  void release();
  uint64_t host_bytes() const;
  uint64_t device_bytes() const;
};

// The temporal engine's buffers: `context` holds host_out (mapped: the kernel
// writes the result there), the stream, the device stack and its plane
// table; two sets of page-locked staging planes, one plane per scene each,
// so that one set is read from the sources while the other is uploaded.
struct TemporalBuffers {
  StreamContext context;
  std::vector<float*> staging[2];
  uint64_t staging_bytes = 0;

  void init(const TemporalCacheKey& key);
  void release();
  uint64_t host_bytes() const;
  uint64_t device_bytes() const;
};

// A process-wide cache of one engine's buffers, with the rule of ContextCache.
template <class Key, class Buffers>
struct BufferCache {
  std::mutex busy;
  bool valid = false;
  Key key;
  Buffers buffers;
  std::atomic<uint64_t> host_bytes{0};
  std::atomic<uint64_t> device_bytes{0};
};

extern BufferCache<ZonalCacheKey, ZonalBuffers> zonal_context;
extern BufferCache<TemporalCacheKey, TemporalBuffers> temporal_context;

// Releases every context of the vector and empties it.
void release_contexts(std::vector<StreamContext>& contexts);

// Page-locked bytes of every context of the vector.
uint64_t host_bytes_of(const std::vector<StreamContext>& contexts);

// Device bytes of every context of the vector.
uint64_t device_bytes_of(const std::vector<StreamContext>& contexts);

// Page-locked bytes that the five caches hold now.
uint64_t cached_host_bytes();

// Page-locked and device bytes held by the caches other than `own` that no
// run is using now: a run may release them (make_room) when it needs more.
MemoryNeed idle_cache_bytes(const void* own);

// Before a run builds buffers of `need` (all its workers'): when the free
// device or physical memory is short of it, releases every cache other than
// `own` that no run is using, so that what they kept for earlier runs
// gives way to the run at hand.
void make_room(const MemoryNeed& need, const void* own);

// Builds a cache's buffers with build() and sets the held bytes to count()
// after it, also when it throws: a partly built cache still holds what it
// allocated.
template <class Build, class Count>
void build_counted(std::atomic<uint64_t>& held_host, std::atomic<uint64_t>& held_device,
                   const Build& build, const Count& count) {
  const auto store = [&] {
    const MemoryNeed held = count();
    held_host = held.host;
    held_device = held.device;
  };
  held_host = 0;
  held_device = 0;
  try {
    build();
  } catch (...) {
    store();
    throw;
  }
  store();
}

// The buffers one run works with: the cache's when it is free (rebuilt when
// its key differs; marked invalid until the rebuild has finished), else
// private ones released when the run ends. The cache is claimed when the
// object is made, before the run sizes itself: what a claimed cache holds is
// the run's to reuse or release.
template <class Key, class Buffers>
struct RunBuffers {
  BufferCache<Key, Buffers>& cache;
  std::unique_lock<std::mutex> cache_lock;
  Buffers private_buffers;
  Buffers* buffers = nullptr;

  explicit RunBuffers(BufferCache<Key, Buffers>& c)
      : cache(c), cache_lock(c.busy, std::try_to_lock) {}
  RunBuffers(const RunBuffers&) = delete;
  RunBuffers& operator=(const RunBuffers&) = delete;
  ~RunBuffers() { private_buffers.release(); }

  // What the claimed cache holds; nothing when another run has it.
  MemoryNeed claimed() const {
    if (!cache_lock.owns_lock()) return {};
    return {cache.host_bytes.load(), cache.device_bytes.load()};
  }

  // Reuses or rebuilds the claimed cache for `key`, else builds private
  // buffers; before building, makes room for `need`.
  void acquire(const Key& key, const MemoryNeed& need) {
    if (!cache_lock.owns_lock()) {
      make_room(need, &cache);
      try {
        private_buffers.init(key);
      } catch (...) {
        private_buffers.release();
        throw;
      }
      buffers = &private_buffers;
      return;
    }
    if (!(cache.valid && cache.key == key)) {
      cache.valid = false;
      cache.buffers.release();
      cache.host_bytes = 0;
      cache.device_bytes = 0;
      make_room(need, &cache);
      build_counted(
          cache.host_bytes, cache.device_bytes, [&] { cache.buffers.init(key); },
          [&] {
            return MemoryNeed{cache.buffers.host_bytes(), cache.buffers.device_bytes()};
          });
      cache.key = key;
      cache.valid = true;
    }
    buffers = &cache.buffers;
  }
};
