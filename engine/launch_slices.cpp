#include "engine/launch_slices.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "engine/cuda_check.h"
#include "engine/stream_context.h"
#include "engine/stream_wait.h"
#include "pipeline/types.h"

namespace {

std::atomic<uint64_t> light_slice_pixels{kDefaultSlicePixels};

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

uint64_t slice_pixels() { return light_slice_pixels.load(); }

void set_slice_pixels(uint64_t pixels) {
  // A multiple of four keeps every slice of a plane on a 16-byte boundary,
  // where the band-math kernel's vector accesses need it.
  light_slice_pixels.store(std::max<uint64_t>(4, (pixels + 3) / 4 * 4));
  invalidate(pixel_contexts);
  invalidate(warp_contexts);
  invalidate(neighborhood_contexts);
  invalidate(zonal_context);
  invalidate(temporal_context);
}

// Ticks of each kernel, measured on the host backend (a tick is about 0.2 ns
// there with every core busy); the kernels' relative costs on a GPU are alike.
namespace {
constexpr uint64_t kFocalCellTicks = 7;      // one window cell of a focal statistic
constexpr uint64_t kMedianHistogramTicks = 768;  // the 256 bins of the histogram median
constexpr uint64_t kGlcmPixelTicks = 6000;   // a pixel's features, whatever the window
constexpr uint64_t kGlcmPairTicks = 38;      // one pair of the window
constexpr uint64_t kGlcmLevelPairTicks = 30;  // one cell of the co-occurrence matrix
constexpr uint64_t kTableStep = 4096;

uint64_t square(int64_t v) { return uint64_t(v) * uint64_t(v); }
}  // namespace

uint64_t band_math_ticks(int32_t program_length) {
  return uint64_t(std::max(0, program_length)) + 4;
}

uint64_t focal_ticks(int32_t radius, int32_t stat) {
  const uint64_t cells = square(2 * int64_t(std::max(0, radius)) + 1);
  // Radius 1 takes its median from the nine cells without a histogram.
  const bool histogram = stat == FOCAL_MEDIAN && radius != 1;
  return cells * kFocalCellTicks + (histogram ? kMedianHistogramTicks : 0);
}

uint64_t terrain_ticks() { return 64; }

uint64_t texture_ticks(int32_t window, int32_t levels) {
  return kGlcmPixelTicks + square(std::max(0, window)) * kGlcmPairTicks +
         square(std::max(0, levels)) * kGlcmLevelPairTicks;
}

uint64_t warp_ticks(int32_t band_count) { return 32 + 16 * uint64_t(std::max(1, band_count)); }

uint64_t zonal_ticks() { return 16; }

uint64_t temporal_ticks(int32_t layer_count) {
  return 16 + 12 * uint64_t(std::max(1, layer_count));
}

uint64_t light_ticks() { return 8; }

uint64_t slice_table_step() { return std::min(kTableStep, slice_pixels()); }

uint64_t pixels_per_slice(uint64_t ticks, int32_t workers, uint64_t step) {
  step = std::max<uint64_t>(1, step);
  const uint64_t share = kTicksInFlight / (2 * uint64_t(std::max(1, workers)));
  const uint64_t most = std::max(step, slice_pixels() / step * step);
  const uint64_t fit = share / std::max<uint64_t>(1, ticks) / step * step;
  return std::clamp(fit, step, most);
}

int32_t rows_per_slice(int32_t width, uint64_t ticks, int32_t workers, int32_t row_step) {
  uint64_t rows = pixels_per_slice(ticks, workers) / uint64_t(std::max(1, width));
  const uint64_t step = uint64_t(std::max(1, row_step));
  if (rows > step) rows = rows / step * step;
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
