#pragma once
// The slices in which every engine launches a chunk's kernel work, and the one
// rule that sizes them. A slice holds about the same work whatever the kernel:
// a kernel's work per output pixel is counted in ticks (about one band-math
// instruction on one pixel), and a slice holds as many pixels as a fixed share
// of kTicksInFlight allows, never more than slice_pixels() (2^20 unless a test
// set another count), which a light kernel (one with few ticks per pixel)
// keeps. Between slices the run waits on the GPU in a way that can be
// cancelled; each worker has at most two slices queued, so a cancelled run
// finishes at most kTicksInFlight ticks of queued work, however heavy each
// pixel is, before its waits end.
#include <cuda_runtime.h>

#include <cstdint>
#include <functional>
#include <vector>

constexpr uint64_t kDefaultSlicePixels = uint64_t(1) << 20;

// The work that a run's workers may have queued at once, two slices each: on
// the host backend with 8 cores, a few hundred milliseconds.
constexpr uint64_t kTicksInFlight = uint64_t(1500) << 20;

// Pixels per slice of a light kernel (kDefaultSlicePixels unless a test set
// another count): the most that any slice holds.
uint64_t slice_pixels();
// For tests: a new count, rounded up to a multiple of 4. Every engine cache is marked invalid,
// so the next run builds its contexts, and their slice tables, for it.
void set_slice_pixels(uint64_t pixels);

// Ticks per output pixel of each kernel (per direction for the GLCM kernel).
uint64_t band_math_ticks(int32_t program_length);
uint64_t focal_ticks(int32_t radius, int32_t stat);
uint64_t terrain_ticks();
uint64_t texture_ticks(int32_t window, int32_t levels);
uint64_t warp_ticks(int32_t band_count);
uint64_t zonal_ticks();
uint64_t temporal_ticks(int32_t layer_count);
// What is left of an output pixel after its kernel: clip masks, averages.
uint64_t light_ticks();

// The pixel step of the slice tables that contexts build now
// (build_slice_tables): a multiple of 4, at most slice_pixels(). Every slice
// of a tabled kernel starts at a multiple of it.
uint64_t slice_table_step();

// Pixels per slice for a kernel of `ticks` per pixel launched by `workers`
// workers at once: a multiple of `step` (at least one step), at most
// slice_pixels() rounded down to a step.
uint64_t pixels_per_slice(uint64_t ticks, int32_t workers, uint64_t step = 1);
// Full-width rows of `width` pixels per slice for the same kernel: at least
// one; above `row_step` rows (the kernel's block height) a multiple of it, so
// that no slice starts blocks that are mostly empty.
int32_t rows_per_slice(int32_t width, uint64_t ticks, int32_t workers, int32_t row_step = 1);

// A device table of `planes` for each slice of planes of `capacity` pixels cut
// into slices of `per_slice` pixels: slice i's table is entries
// [i * planes.size(), (i + 1) * planes.size()), each plane advanced by
// i * per_slice pixels. Built with a worker's context, never per chunk.
float** build_slice_tables(const std::vector<float*>& planes, uint64_t capacity,
                           uint64_t per_slice);
// Device bytes of the tables build_slice_tables makes for `n_planes` planes.
uint64_t slice_table_bytes(size_t n_planes, uint64_t capacity, uint64_t per_slice);
inline float* const* slice_table(float** tables, size_t n_planes, uint64_t slice) {
  return tables + slice * n_planes;
}

// Queues unit(i) for i in [0, n_units) on `stream` in order, with at most two
// units queued at a time: before unit i is queued, unit i - 2 has finished.
// The waits between units test the run's cancellation (wait_for_event); when one
// throws, what is already queued still runs and the caller drains the stream.
void queue_in_turn(cudaStream_t stream, int64_t n_units, const std::function<void(int64_t i)>& unit);

// queue_in_turn over the slices of [0, total) items, `per_slice` at a time:
// launch(first, count, slice index).
void queue_slices(cudaStream_t stream, uint64_t total, uint64_t per_slice,
                  const std::function<void(uint64_t first, uint64_t count, uint64_t slice)>& launch);
