#pragma once
// The bytes one worker's buffers take, per engine, for a run of a given size,
// and the shares of memory the engines plan within. Every engine sizes its
// chunks, refuses a run and makes room for its buffers with its function
// here, and the contexts it builds (engine/stream_context.h) hold exactly
// these bytes: page-locked host memory and device memory.
#include <cstddef>
#include <cstdint>

struct MemoryNeed {
  uint64_t host = 0;    // page-locked, or heap where a function says so
  uint64_t device = 0;  // cudaMalloc and CUDA arrays
};

inline MemoryNeed operator*(const MemoryNeed& need, uint64_t workers) {
  return {need.host * workers, need.device * workers};
}
inline MemoryNeed operator+(const MemoryNeed& a, const MemoryNeed& b) {
  return {a.host + b.host, a.device + b.device};
}
inline bool operator==(const MemoryNeed& a, const MemoryNeed& b) {
  return a.host == b.host && a.device == b.device;
}

// ---- Shares of memory, each with the reason for it.

// Of the free physical memory at import: the rest is left to GDAL's block
// cache, Python and the process's other work.
constexpr double kHostBudgetShare = 0.55;
// An in-memory result (to_memory, temporal) is held whole on the heap: it
// may take most, not all, of the free memory, since the run's own buffers
// come on top of it.
constexpr double kResultShare = 0.75;
// Neighbourhood chunks: room beside the tiles and planes for GDAL's block
// cache of the halo rows, which every chunk reads twice.
constexpr double kNeighborhoodHostShare = 0.8;
// Neighbourhood result planes: the launches' own device memory comes on top.
constexpr double kNeighborhoodDeviceShare = 0.8;
// Reprojection: a worker's arrays and warped planes are most of what it
// uses on the device; the rest is the runtime's own.
constexpr double kWarpDeviceShare = 0.9;
// Temporal chunks: the rest of the host budget is GDAL's, which caches the
// blocks of every scene.
constexpr double kTemporalHostShare = 0.6;
// Temporal scene stack: the launches' own device memory comes on top.
constexpr double kTemporalDeviceShare = 0.85;
// Zonal chunks: two thirds of the host budget (16 page-locked bytes per
// chunk pixel planned as 24), the rest left to GDAL's block cache and the
// rasteriser's crossings. A ratio of integers, so that budgets of whole
// planned pixels stay whole.
constexpr uint64_t kZonalHostShareNumerator = 2;
constexpr uint64_t kZonalHostShareDenominator = 3;

// `share` of `bytes`, truncated.
uint64_t share_of(uint64_t bytes, double share);

// At most `limit` workers (at least one) whose buffers of `per_worker` each
// fit `host_budget` and `device_budget`; one worker when even one does not.
int32_t workers_within(int32_t limit, const MemoryNeed& per_worker, uint64_t host_budget,
                       uint64_t device_budget);

// ---- What a run needs once, beside its workers' buffers.

// The device copy of a band-math program of `instructions` instructions.
MemoryNeed program_need(size_t instructions);

// ---- One worker of each engine.

// Bytes of one staging plane of the pixel engine: rows x width floats,
// rounded up to 16 bytes so that every plane starts on a 16-byte boundary.
uint64_t padded_plane_bytes(int32_t chunk_rows, int32_t width);

// Every clipped chunk row stages a span record of the kernel's fixed layout
// (8196 bytes, however narrow the row): a clipped pixel run's chunks stay
// within this many rows (unless a source block is taller), so that the
// staging (4 MiB a worker) follows the work rather than the budget.
constexpr int32_t kMostClippedChunkRows = 512;

// Pixel engine: n_bands input planes and the output plane of `rows` rows,
// a span row per chunk row when the run clips; the plane tables on the
// device. A remote run also holds, on the heap, the blocks it fetched for a
// chunk until they are decoded: at most as many bytes as its input planes.
MemoryNeed pixel_worker_need(int32_t rows, int32_t width, int32_t n_bands, bool clip, bool remote);

// One of the reprojection's two control grids (source x, source y): 32 x 32
// floats, a chunk's lattice.
constexpr uint64_t kControlGridBytes = 32 * 32 * sizeof(float);

// Reprojection branch: the output plane of out_pixels floats, a span row per
// chunk row when span_rows > 0 and the source window of n_bands planes on
// the host; on the device the window's arrays, the texture table, the two
// control grids and the warped planes with their tables.
MemoryNeed warp_worker_need(uint64_t out_pixels, int32_t win_w, int32_t win_h, int32_t n_bands,
                            int32_t span_rows);

// Bytes of a neighbourhood tile: `rows` chunk rows with halo rows above and
// below and extra_below more, of `width` floats.
uint64_t neighborhood_tile_bytes(int32_t width, int32_t rows, int32_t halo, int32_t extra_below);

// Neighbourhood engine: the output plane and two tiles on the host, `bands`
// result planes on the device.
MemoryNeed neighborhood_worker_need(uint64_t tile_bytes, uint64_t plane_pixels, int32_t bands);

// Zonal engine (one worker): two sets of a chunk's values and zone ids and
// the output plane on the host; the plane table and the per-zone
// accumulators on the device.
MemoryNeed zonal_need(int32_t zones, int32_t rows, int32_t width);

// Temporal engine (one worker): two staging sets of one plane per scene and
// the output plane on the host; the scene stack and its tables on the device.
MemoryNeed temporal_need(int32_t scenes, int32_t rows, int32_t width);
