/*
 * Reduces band 1 of a stack of scenes pixel by pixel over time on the GPU and returns the result
 * as a chain. StackChain::temporal checks the op and its scene indices, centres the trend's times,
 * and builds a plan whose sink fills an in-memory RasterResult. It then runs run_engine_temporal
 * on the calling thread as a team of one, writes the result as a GeoTIFF under a fresh /vsimem
 * name and reads it back through algebra("B1"). run_engine_temporal sizes row chunks with
 * temporal_chunk_rows and alternates two host staging sets, so that reading chunk k + 1 overlaps
 * the GPU work on chunk k.
 */
#include "engine/temporal_engine.h"

#include <gdal_priv.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "engine/cuda_check.h"
#include "engine/forked_process.h"
#include "engine/globals.h"
#include "engine/launch_slices.h"
#include "engine/memory_refusal.h"
#include "engine/output_step.h"
#include "engine/run_plan.h"
#include "engine/run_resources.h"
#include "engine/run_team.h"
#include "engine/stream_context.h"
#include "kernels/launchers.h"
#include "pipeline/chain.h"
#include "pipeline/gdal_handles.h"
#include "pipeline/raster_io.h"
#include "pipeline/remote_store.h"
#include "pipeline/temporal_op.h"

namespace {

// A device buffer of floats owned by one run.
struct DeviceFloats {
  float* ptr = nullptr;
  // At least one float is allocated, so a count of zero still gives cudaMalloc a nonzero size; a
  // failed allocation throws from check_cuda with ptr still null.
  explicit DeviceFloats(size_t count) {
    void* p = nullptr;
    check_cuda(cudaMalloc(&p, std::max<size_t>(count, 1) * sizeof(float)));
    ptr = static_cast<float*>(p);
  }
  // Copies are refused so that the destructor's cudaFree runs once per allocation.
  DeviceFloats(const DeviceFloats&) = delete;
  DeviceFloats& operator=(const DeviceFloats&) = delete;
  ~DeviceFloats() { cudaFree(ptr); }
};

// An op name missing from this table is refused by StackChain::temporal before any file is read.
const std::unordered_map<std::string, int32_t>& temporal_op_table() {
  static const std::unordered_map<std::string, int32_t> table = {
      {"diff", TEMPORAL_DIFF},   {"ratio", TEMPORAL_RATIO},
      {"anomaly_mean", TEMPORAL_ANOMALY_MEAN}, {"anomaly_baseline", TEMPORAL_ANOMALY_BASELINE},
      {"trend", TEMPORAL_TREND}, {"mean", TEMPORAL_MEAN},
      {"std", TEMPORAL_STD},     {"min", TEMPORAL_MIN},
      {"max", TEMPORAL_MAX}};
  return table;
}

// Decides only whether check_temporal_arguments tests t0.
bool reads_t0(int32_t op) {
  return op == TEMPORAL_DIFF || op == TEMPORAL_RATIO || op == TEMPORAL_ANOMALY_MEAN ||
         op == TEMPORAL_ANOMALY_BASELINE;
}
// Only an upper bound is tested for t1, because StackChain::temporal has already replaced a
// negative t1 by n - 1.
bool reads_t1(int32_t op) {
  return op == TEMPORAL_DIFF || op == TEMPORAL_RATIO || op == TEMPORAL_ANOMALY_BASELINE;
}

// Refuses scene indices and time lists that do not fit a stack of n scenes.
void check_temporal_arguments(const TemporalParams& params, int32_t n) {
  // With n = 5 a bad t0 of 7 reads "t0 7 is outside scenes 0 to 4".
  const std::string scenes = " is outside scenes 0 to " + std::to_string(n - 1);
  if (reads_t0(params.op) && (params.t0 < 0 || params.t0 > n - 1))
    throw std::runtime_error("StackChain::temporal: t0 " + std::to_string(params.t0) + scenes);
  if (reads_t1(params.op) && params.t1 > n - 1)
    throw std::runtime_error("StackChain::temporal: t1 " + std::to_string(params.t1) + scenes);
  const size_t k = params.time_values.size();
  // An empty list is allowed: prepare_trend then uses the scene indices 0 to n - 1 as times.
  if (k != 0 && k != size_t(n))
    throw std::runtime_error("StackChain::temporal: time_values has " + std::to_string(k) +
                             " values; the stack has " + std::to_string(n) + " scenes");
  // One NaN or infinite time makes every pixel's trend NaN.
  for (size_t i = 0; i < k; ++i) {
    const float value = params.time_values[i];
    if (!std::isfinite(value))
      throw std::runtime_error("StackChain::temporal: time_values[" + std::to_string(i) + "] is " +
                               (std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf") +
                               "; times must be finite");
  }
}

// The least-squares slope over times such as calendar years or epoch seconds
// cancels badly in float32; centring the times first (in double) leaves the
// slope unchanged and keeps the kernel's float sums small.
void prepare_trend(TemporalParams& params, int32_t n) {
  // Example: times 2020, 2021 and 2022 give a mean of 2021 and centred times -1, 0 and 1, so s1 =
  // 0, s2 = 2 and d = 3 * 2 - 0 = 6; without times the indices 0, 1 and 2 centre to the same
  // values.
  std::vector<double> times(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i)
    times[i] = params.time_values.empty() ? double(i) : double(params.time_values[i]);
  const double mean = std::accumulate(times.begin(), times.end(), 0.0) / n;
  double s1 = 0.0, s2 = 0.0;
  params.time_values.assign(size_t(n), 0.0f);
  for (int32_t i = 0; i < n; ++i) {
    const double centred = times[i] - mean;
    s1 += centred;
    s2 += centred * centred;
    params.time_values[i] = static_cast<float>(centred);
  }
  // d is n times the sum of squares minus the squared sum; after centring s1 is near zero. With
  // one scene or equal times s2 is 0, so the stored denominator falls back to 1 and is never zero.
  const double d = n * s2 - s1 * s1;
  params.trend_denominator = std::fabs(d) >= 1e-10 ? static_cast<float>(d) : 1.0f;
}

// The atomic counter gives every call a distinct name within the process, even from concurrent
// runs; numbering starts at 1.
std::string next_memory_name() {
  static std::atomic<uint64_t> counter{0};
  return "/vsimem/gridvane_temporal_" + std::to_string(++counter) + ".tif";
}

}  // namespace

int32_t temporal_chunk_rows(const RasterInfo& scene0, int32_t scene_count, uint64_t budget,
                            uint64_t free_device_bytes) {
  // Each size is raised to at least 1, so an empty or blockless raster still yields a positive row
  // count.
  const int64_t height = std::max(1, scene0.height);
  const int64_t block = std::max(1, scene0.block_y);
  const int32_t width = std::max(1, scene0.width);
  const int32_t scenes = std::max(1, scene_count);
  const uint64_t host_share = share_of(budget, kTemporalHostShare);
  const uint64_t device_share = share_of(free_device_bytes, kTemporalDeviceShare);
  const auto need = [&](int64_t rows) { return temporal_need(scenes, int32_t(rows), width); };
  const int64_t host_rows =
      most_rows_that_fit(height, [&](int64_t rows) { return need(rows).host <= host_share; });
  // Rounds down to whole blocks but keeps at least one, capped at the height. Example: height
  // 1000, block 256 and 700 fitting host rows give 2 blocks, that is 512 rows.
  int64_t rows = std::min(block * std::max<int64_t>(1, host_rows / block), height);
  // The device search starts below the host-sized chunk: if only 300 rows fit the device share,
  // 300 / 256 gives one block of 256 rows. One block is kept even when it does not fit; the
  // refusal in run_engine_temporal then judges it.
  if (need(rows).device > device_share) {
    const int64_t device_rows =
        most_rows_that_fit(rows, [&](int64_t r) { return need(r).device <= device_share; });
    rows = block * std::max<int64_t>(1, device_rows / block);
  }
  return static_cast<int32_t>(rows);
}

void run_engine_temporal(const ExecutionPlan& plan) {
  begin_engine_run();
  GDALAllRegister();
  init_host_budget();
  const TemporalParams& params = plan.temporal;
  const int32_t n = plan.n_scenes;
  RemoteStoreScope store(plan.scene_paths.at(0));  // every thread of the run reads its store
  const RasterInfo src = read_raster_info(plan.scene_paths.at(0));
  const int32_t width = src.width, height = src.height;
  RunBuffers<TemporalCacheKey, TemporalBuffers> held(temporal_context);
  const RunMemory memory = measure_run_memory(&temporal_context, held.claimed());
  const ChunkPlan chunks =
      plan_chunks(temporal_chunk_rows(src, n, run_host_budget(memory.claimed.host),
                                      sizing_device_bytes(memory)),
                  height, src.block_y, 1, false);
  const int32_t chunk_rows = chunks.chunk_rows;
  const int32_t n_chunks = chunks.n_chunks;
  // The trend's times are on the device for the run.
  const MemoryNeed times{0, params.op == TEMPORAL_TREND ? uint64_t(n) * sizeof(float) : 0};
  const MemoryNeed need = temporal_need(n, chunk_rows, width);
  refuse_beyond_memory(need + times, memory);
  held.acquire(TemporalCacheKey{n, chunk_rows, width}, need + times);
  TemporalBuffers& buffers = *held.buffers;
  StreamContext& ctx = buffers.context;
  // The stride between scenes in dev_stack is sized for a full chunk, also when the last chunk is
  // shorter.
  const size_t plane = size_t(chunk_rows) * size_t(width);

  std::vector<std::unique_ptr<DatasetPool>> scenes;
  // Each scene gets its own pool holding band index 0 with one handle, since only band 1 is
  // reduced.
  for (const std::string& path : plan.scene_paths) {
    RemoteStoreScope scene_store(path);  // a scene in a bucket of its own
    scenes.push_back(std::make_unique<DatasetPool>());
    open_dataset_pool(*scenes.back(), path, {0}, 1, "Cannot open scene: ", "Read failed: ");
  }

  std::unique_ptr<DeviceFloats> dev_times;
  if (params.op == TEMPORAL_TREND) {
    dev_times = std::make_unique<DeviceFloats>(size_t(n));
    check_cuda(cudaMemcpy(dev_times->ptr, params.time_values.data(), size_t(n) * sizeof(float),
                          cudaMemcpyHostToDevice));
  }

  // A team of one with two staging sets: while chunk k is uploaded from one
  // set and reduced, the host reads chunk k + 1 into the other. The kernel
  // writes the mapped output plane, which the output step reads once the
  // stream has finished.
  const auto read_chunk = [&](int32_t y0, int32_t rows, const std::vector<float*>& set) {
    // The same window of every scene goes into that scene's buffer of the staging set.
    for (int32_t s = 0; s < n; ++s)
      read_band_window(scenes[size_t(s)]->band_handles[0][0], plan.scene_paths[s], 0, y0, width,
                       rows, set[size_t(s)]);
  };
  run_streamed_chunks(
      1, n_chunks, false, [&] { finish_queued_work(ctx); },
      [&](int32_t k, int32_t, RunProgress& progress) {
        // Chunk 0 uses set 0, chunk 1 set 1, chunk 2 set 0 again. A set is refilled only during
        // the next chunk, after wait_for_stream at the end of this one has finished the uploads
        // that read it.
        const std::vector<float*>& set = buffers.staging[k % 2];
        const int32_t y0 = k * chunk_rows;
        // The last chunk may be shorter: with height 1000 and 256 chunk rows, chunk 3 starts at
        // row 768 and has 232 rows.
        const int32_t rows = std::min(height - y0, chunk_rows);
        const size_t pixels = size_t(rows) * size_t(width);
        // Only chunk 0 is read here; each later chunk was read by the chunk before it.
        if (k == 0) read_chunk(0, rows, set);
        for (int32_t s = 0; s < n; ++s)
          check_cuda(cudaMemcpyAsync(ctx.dev_stack + size_t(s) * plane, set[size_t(s)],
                                     pixels * sizeof(float), cudaMemcpyHostToDevice, ctx.stream));
        const uint64_t step = ctx.table_slice_pixels;
        queue_slices(ctx.stream, pixels, pixels_per_slice(temporal_ticks(n), 1, step),
                     [&](uint64_t first, uint64_t count, uint64_t) {
                       clear_last_error();
                       launch_temporal_kernel(slice_table(ctx.dev_layer_table, size_t(n), first / step),
                                              ctx.dev_out + first, count, n, params.op, params.t0,
                                              params.t1, dev_times ? dev_times->ptr : nullptr,
                                              params.trend_denominator, ctx.stream);
                       check_launch();
                     });
        // The next chunk is read after this chunk's copies and kernels are queued, so the host
        // read overlaps the GPU's work.
        if (k + 1 < n_chunks)
          read_chunk(y0 + chunk_rows, std::min(height - y0 - chunk_rows, chunk_rows),
                     buffers.staging[(k + 1) % 2]);
        // Cancellation is tested after the stream has finished, so no chunk is delivered from a
        // cancelled run.
        wait_for_stream(ctx.stream);
        check_cancelled();
        deliver_chunk(plan, width, rows, y0, ctx.host_out, progress);
      });
}

void write_result_geotiff(const RasterResult& result, const std::string& name) {
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (!driver) throw std::runtime_error("Cannot create output: " + name);
  // Testing before Create means a cancelled run leaves nothing under `name`.
  check_cancelled();
  GDALDataset* dataset = driver->Create(name.c_str(), result.width, result.height, 1, GDT_Float32,
                                        nullptr);
  if (!dataset) {
    VSIUnlink(name.c_str());
    throw std::runtime_error("Cannot create output: " + name);
  }
  double geotransform[6];
  // result is const, so its geotransform is copied into a mutable array for SetGeoTransform.
  std::memcpy(geotransform, result.geotransform, sizeof geotransform);
  dataset->SetProjection(result.proj.c_str());
  dataset->SetGeoTransform(geotransform);
  // One write covers the whole raster; result.data must hold width times height floats. GF_Write
  // only reads the buffer, which is why casting away const is harmless here.
  const CPLErr status = dataset->GetRasterBand(1)->RasterIO(
      GF_Write, 0, 0, result.width, result.height, const_cast<float*>(result.data.data()),
      result.width, result.height, GDT_Float32, 0, 0, nullptr);
  try {
    if (status != CE_None) {
      // The dataset is closed before the throw, so the catch below unlinks a file that is no
      // longer open.
      GDALClose(dataset);
      throw std::runtime_error("Write failed: " + name);
    }
    close_written(dataset, name);
  } catch (...) {
    // A failure in close_written lands here too, so a failed write never leaves a partial file.
    VSIUnlink(name.c_str());
    throw;
  }
}

std::shared_ptr<Chain> StackChain::temporal(const std::string& op, int t0, int t1,
                                            const std::string& /*baseline: not read*/,
                                            const std::vector<float>& time_values) const {
  const auto found = temporal_op_table().find(op);
  if (found == temporal_op_table().end())
    throw std::runtime_error("StackChain::temporal: unknown op '" + op + "'");
  const int32_t n = static_cast<int32_t>(files.size());
  TemporalParams params;
  params.op = found->second;
  params.t0 = t0;
  // A negative t1 selects the last scene: with 6 files, t1 = -1 becomes 5.
  params.t1 = t1 < 0 ? n - 1 : t1;
  params.time_values = time_values;
  params.trend_denominator = 1.0f;
  check_temporal_arguments(params, n);
  // Prepared only after the checks, so time_values is either empty or holds exactly n finite
  // values.
  if (params.op == TEMPORAL_TREND) prepare_trend(params, n);

  const RasterInfo info = read_raster_info(files.at(0));
  // The reduction is held in memory twice: as floats, then as the GeoTIFF
  // the returned chain reads.
  refuse_result_beyond_memory(2 * uint64_t(uint32_t(info.width)) * uint64_t(uint32_t(info.height)) *
                                  sizeof(float),
                              "");
  auto result = std::make_shared<RasterResult>();
  result->width = info.width;
  result->height = info.height;
  result->info = info;
  result->proj = info.wkt;
  std::memcpy(result->geotransform, info.geotransform, sizeof result->geotransform);
  // Zero-filled, so any pixel the sink never writes reads as 0.
  result->data.assign(size_t(info.width) * size_t(info.height), 0.0f);

  ExecutionPlan plan;
  plan.has_temporal = true;
  plan.temporal = params;
  plan.n_scenes = n;
  plan.scene_paths = files;
  // The sink holds a raw pointer into result, which this function keeps alive until the run has
  // ended.
  plan.result_sink = make_result_sink(result.get());

  std::shared_ptr<const MemoryFile> file;
  // A team of one, the calling thread: cancellation, interrupts and GDAL's
  // error handling apply to this run and its write as to every other run.
  run_chunks(1, 1, [&](int32_t, int32_t) {
    run_engine_temporal(plan);
    auto written = std::make_shared<const MemoryFile>(next_memory_name());
    write_result_geotiff(*result, written->name);
    // file is set only after a successful write, so a throw leaves it empty and the chain below is
    // never built.
    file = std::move(written);
  });
  Chain source;
  source.path = file->name;
  // The chain keeps the MemoryFile, and with it the in-memory GeoTIFF, for as long as it lives.
  source.source_file = file;
  return source.algebra("B1");
}
