#include "engine/launch_slices.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "engine/cuda_check.h"
#include "engine/stream_context.h"
#include "engine/stream_wait.h"

namespace {

std::atomic<uint64_t> pixels_per_slice{kDefaultSlicePixels};

template <class Cache>
void invalidate(Cache& cache) {
  std::lock_guard<std::mutex> busy(cache.busy);
  cache.valid = false;
}

// Two events of the stream's last two units, let go with the call (the
// runtime keeps an event's work running after it is destroyed).
struct UnitEvents {
  cudaEvent_t events[2] = {nullptr, nullptr};
  UnitEvents() {
    for (cudaEvent_t& e : events) check_cuda(cudaEventCreateWithFlags(&e, cudaEventDisableTiming));
  }
  ~UnitEvents() {
    for (cudaEvent_t e : events)
      if (e) cudaEventDestroy(e);
  }
  UnitEvents(const UnitEvents&) = delete;
  UnitEvents& operator=(const UnitEvents&) = delete;
};

}  // namespace

uint64_t slice_pixels() { return pixels_per_slice.load(); }

void set_slice_pixels(uint64_t pixels) {
  // A multiple of four keeps every slice of a plane on a 16-byte boundary,
  // where the band-math kernel's vector accesses need it.
  pixels_per_slice.store(std::max<uint64_t>(4, (pixels + 3) / 4 * 4));
  invalidate(pixel_contexts);
  invalidate(warp_contexts);
  invalidate(neighborhood_contexts);
  invalidate(zonal_context);
  invalidate(temporal_context);
}

int32_t slice_rows(int32_t width, int32_t threads_per_pixel) {
  const uint64_t rows = slice_pixels() / uint64_t(std::max(1, threads_per_pixel)) /
                        uint64_t(std::max(1, width));
  return static_cast<int32_t>(std::clamp<uint64_t>(rows, 1, INT32_MAX));
}

uint64_t slice_table_bytes(size_t n_planes, uint64_t capacity, uint64_t per_slice) {
  const uint64_t slices = std::max<uint64_t>(1, (capacity + per_slice - 1) / per_slice);
  return std::max<uint64_t>(1, slices * n_planes) * sizeof(float*);
}

float** build_slice_tables(const std::vector<float*>& planes, uint64_t capacity,
                           uint64_t per_slice) {
  const uint64_t slices = std::max<uint64_t>(1, (capacity + per_slice - 1) / per_slice);
  std::vector<float*> tables(slices * planes.size());
  for (uint64_t i = 0; i < slices; ++i)
    for (size_t p = 0; p < planes.size(); ++p) tables[i * planes.size() + p] = planes[p] + i * per_slice;
  float** dev = nullptr;
  const size_t bytes = slice_table_bytes(planes.size(), capacity, per_slice);
  check_cuda(cudaMalloc(reinterpret_cast<void**>(&dev), bytes));
  const cudaError_t copied =
      cudaMemcpy(dev, tables.data(), tables.size() * sizeof(float*), cudaMemcpyHostToDevice);
  if (copied != cudaSuccess) {
    cudaFree(dev);
    check_cuda(copied);
  }
  return dev;
}

void queue_in_turn(cudaStream_t stream, int64_t n_units, const std::function<void(int64_t i)>& unit) {
  if (n_units <= 0) return;
  if (n_units == 1) {
    unit(0);
    return;
  }
  UnitEvents done;
  for (int64_t i = 0; i < n_units; ++i) {
    cudaEvent_t event = done.events[i % 2];
    if (i >= 2) wait_for_event(event);  // recorded after unit i - 2
    unit(i);
    check_cuda(cudaEventRecord(event, stream));
  }
}

void queue_slices(cudaStream_t stream, uint64_t total, uint64_t per_slice,
                  const std::function<void(uint64_t first, uint64_t count, uint64_t slice)>& launch) {
  per_slice = std::max<uint64_t>(1, per_slice);
  const int64_t n = int64_t((total + per_slice - 1) / per_slice);
  queue_in_turn(stream, n, [&](int64_t i) {
    const uint64_t first = uint64_t(i) * per_slice;
    launch(first, std::min(per_slice, total - first), uint64_t(i));
  });
}
