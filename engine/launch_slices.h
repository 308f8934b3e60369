#pragma once
// The slices in which every engine launches a chunk's kernel work: a fixed
// number of device threads per slice, for kernels with one thread per pixel
// a few hundred full-width rows of a large raster, enough to fill a GPU many
// times over (the GLCM kernel, a warp of 32 threads per pixel, gets a 32nd). Between slices the run waits on the
// GPU in a way that can be cancelled, so no single launch outlasts the
// run's tests for cancellation and interrupts by more than one slice.
#include <cuda_runtime.h>

#include <cstdint>
#include <functional>
#include <vector>

constexpr uint64_t kDefaultSlicePixels = uint64_t(1) << 20;

// Pixels per slice of a kernel with one thread per pixel
// (kDefaultSlicePixels unless a test set another count).
uint64_t slice_pixels();
// For tests: a new count, rounded up to a multiple of 4. Every engine cache is marked invalid,
// so the next run builds its contexts, and their slice tables, for it.
void set_slice_pixels(uint64_t pixels);

// Full-width rows per slice for rows of `width` pixels of a kernel with
// `threads_per_pixel` device threads per output pixel: at least one.
int32_t slice_rows(int32_t width, int32_t threads_per_pixel = 1);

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
