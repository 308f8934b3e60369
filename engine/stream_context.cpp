/*
 * Allocates and frees the page-locked and device buffers of engine worker contexts, adding each
 * allocation's size to the context's host_bytes or device_bytes. It also defines the five
 * process-wide caches that keep these buffers between runs. Host memory is mostly allocated
 * mapped, and kernels reach it through a device alias of the same bytes, so aliases are only
 * nulled on release, never freed. Before a run builds buffers, make_room uses a non-blocking lock
 * on each cache's busy mutex to find the caches that no run is using, and releases them when free
 * memory falls short.
 */
#include "engine/stream_context.h"

#include <cstring>

#include "engine/cuda_check.h"
#include "engine/globals.h"
#include "engine/host_fill.h"
#include "engine/launch_slices.h"
#include "pipeline/types.h"

// One cache per engine. Each is guarded by its own busy mutex, which for_each_idle_cache only
// tries and never waits on.
ContextCache<PixelCacheKey> pixel_contexts;
ContextCache<WarpCacheKey> warp_contexts;
ContextCache<NeighborhoodCacheKey> neighborhood_contexts;

BufferCache<ZonalCacheKey, ZonalBuffers> zonal_context;
BufferCache<TemporalCacheKey, TemporalBuffers> temporal_context;

namespace {

// Page-locked memory, added to `held` once allocated.
template <class T>
T* host_alloc(uint64_t bytes, unsigned int flags, uint64_t& held) {
  void* p = nullptr;
  check_cuda(cudaHostAlloc(&p, bytes, flags));
  held += bytes;
  return static_cast<T*>(p);
}

// Gives the device address of mapped page-locked memory, so no bytes are counted. The host pointer
// must come from a cudaHostAllocMapped allocation, or the CUDA call reports an error.
template <class T>
T* device_alias(T* host) {
  void* d = nullptr;
  check_cuda(cudaHostGetDevicePointer(&d, host, 0));
  return static_cast<T*>(d);
}

// Device memory, added to `held` once allocated.
template <class T>
T* device_alloc(uint64_t bytes, uint64_t& held) {
  void* p = nullptr;
  check_cuda(cudaMalloc(&p, bytes));
  held += bytes;
  return static_cast<T*>(p);
}

// The tables are device memory, so callers pass device_bytes as `held`.
float** slice_tables(const std::vector<float*>& planes, uint64_t capacity, uint64_t per_slice,
                     uint64_t& held) {
  float** tables = build_slice_tables(planes, capacity, per_slice);
  held += slice_table_bytes(planes.size(), capacity, per_slice);
  return tables;
}

// Write-combined memory is for buffers the host only writes and the device reads. host_out, which
// the host reads back, is mapped without it, since host reads of write-combined memory are slow.
constexpr unsigned int kMapped = cudaHostAllocMapped;
constexpr unsigned int kMappedWriteCombined = cudaHostAllocMapped | cudaHostAllocWriteCombined;

// Nulling the pointer lets release() run more than once without freeing anything twice.
template <class T>
void free_host(T*& p) {
  if (p) cudaFreeHost(p);
  p = nullptr;
}

template <class T>
void free_device(T*& p) {
  if (p) cudaFree(p);
  p = nullptr;
}

}  // namespace

void StreamContext::init_base(uint64_t bytes) { init_pixel(bytes, 1, 0); }

// Zero planes, so only host_out, dev_out and the stream are built, with no spans.
void StreamContext::init_output(uint64_t bytes) { init_pixel(bytes, 0, 0); }

// Example: plane_bytes 4096 and n_planes 3 give a 12288-byte host_in, and plane i starts 1024
// floats after plane i-1.
void StreamContext::init_pixel(uint64_t plane_bytes, int32_t n_planes, int32_t span_rows) {
  host_planes.assign(n_planes, nullptr);
  dev_planes.assign(n_planes, nullptr);
  // Set even when there are no input planes, because init_warp and TemporalBuffers::init build
  // their tables with this step afterwards.
  table_slice_pixels = slice_table_step();
  if (n_planes > 0) {
    host_in = host_alloc<float>(plane_bytes * n_planes, kMappedWriteCombined, host_bytes);
    zero_host_memory(host_in, plane_bytes * n_planes);
    for (int32_t i = 0; i < n_planes; ++i) {
      host_planes[i] = host_in + i * (plane_bytes / sizeof(float));
      dev_planes[i] = device_alias(host_planes[i]);
    }
    dev_plane_table =
        slice_tables(dev_planes, plane_bytes / sizeof(float), table_slice_pixels, device_bytes);
  }
  // The output plane is built in every case, including n_planes 0.
  host_out = host_alloc<float>(plane_bytes, kMapped, host_bytes);
  dev_out = device_alias(host_out);
  // When span_rows is 0, host_spans and dev_spans stay null.
  if (span_rows > 0) {
    const uint64_t span_bytes = uint64_t(span_rows) * sizeof(GpuSpanRow);
    host_spans = host_alloc<GpuSpanRow>(span_bytes, kMapped, host_bytes);
    zero_host_memory(host_spans, span_bytes);
    dev_spans = device_alias(host_spans);
  }
  check_cuda(cudaStreamCreate(&stream));
}

// Relies on table_slice_pixels already being set by init_pixel (through init_output). Example: a
// 256 x 256 window with 3 bands takes 786432 bytes of page-locked memory, plus the same amount
// counted for the three arrays.
void StreamContext::init_warp(int32_t win_w, int32_t win_h, uint64_t out_pixels, int32_t n_bands,
                              int32_t resampling) {
  const uint64_t window_floats = uint64_t(win_w) * uint64_t(win_h);
  host_window = host_alloc<float>(window_floats * n_bands * sizeof(float), 0, host_bytes);
  window_planes.assign(n_bands, nullptr);
  for (int32_t b = 0; b < n_bands; ++b) window_planes[b] = host_window + b * window_floats;

  // One 32-bit float channel per array.
  const cudaChannelFormatDesc format = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
  arrays.assign(n_bands, nullptr);
  texture_objects.assign(n_bands, 0);
  for (int32_t b = 0; b < n_bands; ++b) {
    check_cuda(cudaMallocArray(&arrays[b], &format, win_w, win_h, 0));
    device_bytes += window_floats * sizeof(float);
    cudaResourceDesc resource;
    std::memset(&resource, 0, sizeof resource);
    resource.resType = cudaResourceTypeArray;
    resource.res.array.array = arrays[b];
    cudaTextureDesc texture;
    std::memset(&texture, 0, sizeof texture);
    // Clamped addressing and unnormalized coordinates: a lookup outside the window returns the
    // edge texel, and coordinates are in pixels.
    texture.addressMode[0] = cudaAddressModeClamp;
    texture.addressMode[1] = cudaAddressModeClamp;
    texture.filterMode = resampling == BILINEAR ? cudaFilterModeLinear : cudaFilterModePoint;
    texture.readMode = cudaReadModeElementType;
    texture.normalizedCoords = 0;
    check_cuda(cudaCreateTextureObject(&texture_objects[b], &resource, &texture, nullptr));
  }
  // The handles are copied to device memory so that a kernel can index the texture of each band.
  dev_textures = device_alloc<uint64_t>(sizeof(uint64_t) * n_bands, device_bytes);
  static_assert(sizeof(cudaTextureObject_t) == sizeof(uint64_t), "texture handles are 64-bit");
  check_cuda(cudaMemcpy(dev_textures, texture_objects.data(), sizeof(uint64_t) * n_bands,
                        cudaMemcpyHostToDevice));
  dev_grid_x = device_alloc<float>(kControlGridBytes, device_bytes);
  dev_grid_y = device_alloc<float>(kControlGridBytes, device_bytes);

  warped_plane_pixels = out_pixels;
  dev_warped = device_alloc<float>(out_pixels * n_bands * sizeof(float), device_bytes);
  std::vector<float*> warped(n_bands);
  for (int32_t b = 0; b < n_bands; ++b) warped[b] = dev_warped + b * out_pixels;
  // n_bands planes of out_pixels floats, back to back in one allocation.
  dev_warped_table = slice_tables(warped, out_pixels, table_slice_pixels, device_bytes);
}

// The reprojection group is freed only when host_window is set. Textures are destroyed before the
// arrays they read. Device aliases are only nulled, because their memory goes with the host
// buffer.
void StreamContext::release() {
  if (host_window) {
    free_host(host_window);
    for (cudaTextureObject_t t : texture_objects)
      if (t) cudaDestroyTextureObject(t);
    for (cudaArray_t a : arrays)
      if (a) cudaFreeArray(a);
    texture_objects.clear();
    arrays.clear();
    free_device(dev_textures);
    free_device(dev_grid_x);
    free_device(dev_grid_y);
    free_device(dev_warped);
    free_device(dev_warped_table);
    warped_plane_pixels = 0;
  }
  free_host(host_tile);
  dev_tile = nullptr;
  free_host(host_tile_odd);
  dev_tile_odd = nullptr;
  if (stream_odd) cudaStreamDestroy(stream_odd);
  stream_odd = nullptr;
  free_device(dev_result);
  free_host(host_zone_ids);
  dev_zone_ids = nullptr;
  free_device(dev_counts);
  free_device(dev_sums);
  free_device(dev_sums_sq);
  free_device(dev_mins);
  free_device(dev_maxs);
  zone_capacity = 0;
  free_device(dev_stack);
  free_device(dev_layer_table);
  stack_layers = 0;
  stack_pixels = 0;
  free_host(host_in);
  free_host(host_out);
  dev_out = nullptr;
  free_device(dev_plane_table);
  table_slice_pixels = 0;
  free_host(host_spans);
  dev_spans = nullptr;
  if (stream) cudaStreamDestroy(stream);
  stream = nullptr;
  // The counters return to zero because everything they counted has been freed.
  host_bytes = 0;
  device_bytes = 0;
}

void release_contexts(std::vector<StreamContext>& contexts) {
  for (StreamContext& c : contexts) c.release();
  contexts.clear();
}

uint64_t host_bytes_of(const std::vector<StreamContext>& contexts) {
  uint64_t bytes = 0;
  for (const StreamContext& c : contexts) bytes += c.host_bytes;
  return bytes;
}

uint64_t device_bytes_of(const std::vector<StreamContext>& contexts) {
  uint64_t bytes = 0;
  for (const StreamContext& c : contexts) bytes += c.device_bytes;
  return bytes;
}

namespace {

// One overload per cache kind, so that the generic visitor in make_room can release any of them.
void release_held(ContextCache<PixelCacheKey>& c) { release_contexts(c.contexts); }
void release_held(ContextCache<WarpCacheKey>& c) { release_contexts(c.contexts); }
void release_held(ContextCache<NeighborhoodCacheKey>& c) { release_contexts(c.contexts); }
void release_held(BufferCache<ZonalCacheKey, ZonalBuffers>& c) { c.buffers.release(); }
void release_held(BufferCache<TemporalCacheKey, TemporalBuffers>& c) { c.buffers.release(); }

// visit(cache) for each of the five caches but `own`, while no run holds it.
template <class Visit>
void for_each_idle_cache(const void* own, const Visit& visit) {
  const auto idle = [&](auto& cache) {
    if (static_cast<const void*>(&cache) == own) return;
    std::unique_lock<std::mutex> lock(cache.busy, std::try_to_lock);
    if (lock.owns_lock()) visit(cache);
  };
  idle(pixel_contexts);
  idle(warp_contexts);
  idle(neighborhood_contexts);
  idle(zonal_context);
  idle(temporal_context);
}

}  // namespace

// Sums only the idle caches. A cache that another run is using, or `own`, adds nothing.
MemoryNeed idle_cache_bytes(const void* own) {
  MemoryNeed held;
  for_each_idle_cache(own, [&](auto& cache) {
    held.host += cache.host_bytes;
    held.device += cache.device_bytes;
  });
  return held;
}

// When cudaMemGetInfo fails, the device never counts as short. A free_physical_bytes of 0 is
// treated as unknown, so the host never counts as short. Example: need.device of 2 GiB with 1 GiB
// free releases every idle cache, not just enough to cover the gap.
void make_room(const MemoryNeed& need, const void* own) {
  size_t free_device = 0, total_device = 0;
  const bool device_known = cudaMemGetInfo(&free_device, &total_device) == cudaSuccess;
  const uint64_t free_host = free_physical_bytes();
  const bool device_short = device_known && need.device > free_device;
  const bool host_short = free_host != 0 && need.host > free_host;
  if (!device_short && !host_short) return;
  for_each_idle_cache(own, [](auto& cache) {
    // Invalid before anything is released, as in every rebuild.
    cache.valid = false;
    release_held(cache);
    // The counters are zeroed after the release so that later planning does not count freed
    // memory.
    cache.host_bytes = 0;
    cache.device_bytes = 0;
  });
}

// Reads the atomic counters without taking any cache's lock, so a value can be mid-rebuild.
uint64_t cached_host_bytes() {
  return pixel_contexts.host_bytes + warp_contexts.host_bytes + neighborhood_contexts.host_bytes +
         zonal_context.host_bytes + temporal_context.host_bytes;
}

// The even chunks use host_tile and the base stream, and the odd chunks use host_tile_odd and
// stream_odd. dev_result lives on the device only.
void StreamContext::init_neighborhood(uint64_t tile_bytes, uint64_t plane_pixels,
                                      int32_t result_planes) {
  init_output(plane_pixels * sizeof(float));
  host_tile = host_alloc<float>(tile_bytes, kMappedWriteCombined, host_bytes);
  zero_host_memory(host_tile, tile_bytes);
  dev_tile = device_alias(host_tile);
  dev_result =
      device_alloc<float>(uint64_t(result_planes) * plane_pixels * sizeof(float), device_bytes);
  host_tile_odd = host_alloc<float>(tile_bytes, kMappedWriteCombined, host_bytes);
  zero_host_memory(host_tile_odd, tile_bytes);
  dev_tile_odd = device_alias(host_tile_odd);
  check_cuda(cudaStreamCreate(&stream_odd));
}

// Example: chunk_rows 256 and width 1000 give 256000 pixels, a 1024000-byte input plane and 512000
// bytes of zone ids per set. A count of 10 gives 11 entries per accumulator.
void ZonalBuffers::init(const ZonalCacheKey& key) {
  const uint64_t pixels = uint64_t(key.chunk_rows) * uint64_t(key.width);
  const uint64_t entries = uint64_t(key.count) + 1;
  context.init_base(pixels * sizeof(float));
  context.host_zone_ids =
      host_alloc<uint16_t>(pixels * sizeof(uint16_t), kMapped, context.host_bytes);
  zero_host_memory(context.host_zone_ids, pixels * sizeof(uint16_t));
  context.dev_zone_ids = device_alias(context.host_zone_ids);
  uint64_t& device = context.device_bytes;
  context.dev_counts =
      device_alloc<unsigned long long>(entries * sizeof(unsigned long long), device);
  context.dev_sums = device_alloc<double>(entries * sizeof(double), device);
  context.dev_sums_sq = device_alloc<double>(entries * sizeof(double), device);
  context.dev_mins = device_alloc<float>(entries * sizeof(float), device);
  context.dev_maxs = device_alloc<float>(entries * sizeof(float), device);
  context.zone_capacity = key.count;
  // Set B is counted in context.host_bytes, so host_bytes() covers both sets without a separate
  // counter.
  host_zone_ids_b = host_alloc<uint16_t>(pixels * sizeof(uint16_t), kMapped, context.host_bytes);
  zero_host_memory(host_zone_ids_b, pixels * sizeof(uint16_t));
  dev_zone_ids_b = device_alias(host_zone_ids_b);
  host_in_b = host_alloc<float>(pixels * sizeof(float), kMapped, context.host_bytes);
  zero_host_memory(host_in_b, pixels * sizeof(float));
  dev_in_b = device_alias(host_in_b);
  check_cuda(cudaStreamCreate(&stream_b));
}

uint64_t ZonalBuffers::host_bytes() const { return context.host_bytes; }

uint64_t ZonalBuffers::device_bytes() const { return context.device_bytes; }

// context.release() zeroes the counters before set B is freed, which is correct because set B's
// bytes were counted in the context.
void ZonalBuffers::release() {
  context.release();
  free_host(host_zone_ids_b);
  dev_zone_ids_b = nullptr;
  free_host(host_in_b);
  dev_in_b = nullptr;
  if (stream_b) cudaStreamDestroy(stream_b);
  stream_b = nullptr;
}

// Example: 5 scenes of 256000 pixels make a 5120000-byte device stack. The layer table uses the
// step that init_output set.
void TemporalBuffers::init(const TemporalCacheKey& key) {
  const uint64_t pixels = uint64_t(key.chunk_rows) * uint64_t(key.width);
  const uint64_t scenes = uint64_t(key.count);
  context.init_output(pixels * sizeof(float));
  context.dev_stack = device_alloc<float>(scenes * pixels * sizeof(float), context.device_bytes);
  std::vector<float*> planes(scenes);
  for (uint64_t s = 0; s < scenes; ++s) planes[s] = context.dev_stack + s * pixels;
  context.dev_layer_table =
      slice_tables(planes, pixels, context.table_slice_pixels, context.device_bytes);
  context.stack_layers = key.count;
  context.stack_pixels = pixels;
  // The staging planes are plain page-locked memory (flags 0), not mapped. Their bytes go to
  // staging_bytes, not to the context's counter.
  for (std::vector<float*>& set : staging) {
    set.reserve(scenes);
    for (uint64_t s = 0; s < scenes; ++s)
      set.push_back(host_alloc<float>(pixels * sizeof(float), 0, staging_bytes));
  }
}

// Staging is freed after the context, and each set is emptied so that a later init starts from
// empty vectors.
void TemporalBuffers::release() {
  context.release();
  for (std::vector<float*>& set : staging) {
    for (float*& plane : set) free_host(plane);
    set.clear();
  }
  staging_bytes = 0;
}

// Adds staging_bytes because the context's counter leaves out the staging planes.
uint64_t TemporalBuffers::host_bytes() const { return context.host_bytes + staging_bytes; }

uint64_t TemporalBuffers::device_bytes() const { return context.device_bytes; }
