#include "engine/zonal_engine.h"

#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/cuda_check.h"
#include "engine/forked_process.h"
#include "engine/globals.h"
#include "engine/launch_slices.h"
#include "engine/memory_refusal.h"
#include "engine/run_plan.h"
#include "engine/run_resources.h"
#include "engine/run_team.h"
#include "engine/stream_context.h"
#include "kernels/launchers.h"
#include "pipeline/chain.h"
#include "pipeline/expression.h"
#include "pipeline/raster_io.h"
#include "pipeline/remote_store.h"
#include "pipeline/rasterize.h"

namespace {

constexpr float kLargestFloat = std::numeric_limits<float>::max();

// One of the two alternating buffer sets: the chunk's values and zone ids
// (host side for reading and rasterising, device side for the kernel) and
// the stream its kernel runs on.
struct ZonalSet {
  float* host_values;
  const float* dev_values;
  uint16_t* host_ids;
  const uint16_t* dev_ids;
  cudaStream_t stream;
};

struct ZonalRun {
  const std::string& path;
  const ZonalParams& params;
  RasterInfo src;
  ParsedZones zones;  // the document, parsed once for every chunk
  GDALRasterBand* band = nullptr;
  int32_t chunk_rows = 0;
  int32_t n_chunks = 0;
  int32_t zone_count = 0;
};

void reset_accumulators(const StreamContext& ctx, int32_t zone_count) {
  const size_t entries = size_t(zone_count) + 1;
  check_cuda(cudaMemset(ctx.dev_counts, 0, entries * sizeof(unsigned long long)));
  check_cuda(cudaMemset(ctx.dev_sums, 0, entries * sizeof(double)));
  check_cuda(cudaMemset(ctx.dev_sums_sq, 0, entries * sizeof(double)));
  std::vector<float> start(entries, kLargestFloat);
  check_cuda(cudaMemcpy(ctx.dev_mins, start.data(), entries * sizeof(float), cudaMemcpyHostToDevice));
  std::fill(start.begin(), start.end(), -kLargestFloat);
  check_cuda(cudaMemcpy(ctx.dev_maxs, start.data(), entries * sizeof(float), cudaMemcpyHostToDevice));
}

// Reads rows [y0, y0 + rows) of the band into a set and rasterises their zone ids.
void prepare_chunk(const ZonalRun& run, const ZonalSet& set, int32_t y0, int32_t rows) {
  read_band_window(run.band, run.path, 0, y0, run.src.width, rows, set.host_values);
  rasterize_zones(run.zones, run.src, y0, rows, set.host_ids);
}

template <class T>
std::vector<T> copy_back(const T* device, size_t entries) {
  std::vector<T> host(entries);
  check_cuda(cudaMemcpy(host.data(), device, entries * sizeof(T), cudaMemcpyDeviceToHost));
  return host;
}

std::vector<ZoneResult> zone_statistics(const StreamContext& ctx, int32_t zone_count) {
  const size_t entries = size_t(zone_count) + 1;
  const std::vector<unsigned long long> counts = copy_back(ctx.dev_counts, entries);
  const std::vector<double> sums = copy_back(ctx.dev_sums, entries);
  const std::vector<double> sums_sq = copy_back(ctx.dev_sums_sq, entries);
  const std::vector<float> mins = copy_back(ctx.dev_mins, entries);
  const std::vector<float> maxs = copy_back(ctx.dev_maxs, entries);
  std::vector<ZoneResult> results;
  results.reserve(size_t(zone_count));
  for (int32_t i = 1; i <= zone_count; ++i) {
    ZoneResult zone;
    zone.zone_id = i;
    zone.count = static_cast<int64_t>(counts[i]);
    zone.sum = sums[i];
    zone.min = mins[i];
    zone.max = maxs[i];
    if (zone.count > 0) {
      zone.mean = zone.sum / double(zone.count);
      const double variance = sums_sq[i] / double(zone.count) - zone.mean * zone.mean;
      // Cancellation may leave a uniform zone slightly negative; a NaN or
      // infinite pixel leaves the variance undefined, and so the deviation.
      if (std::isnan(variance))
        zone.std_dev = std::numeric_limits<double>::quiet_NaN();
      else
        zone.std_dev = variance > 0.0 ? std::sqrt(variance) : 0.0;
    }
    results.push_back(zone);
  }
  return results;
}

void stream_zones(ZonalRun& run, ZonalBuffers& buffers, ExecutionPlan& plan, bool verbose) {
  const int32_t width = run.src.width, height = run.src.height;
  StreamContext& ctx = buffers.context;
  reset_accumulators(ctx, run.zone_count);

  DatasetPool pool;
  const int32_t band_number = std::clamp(plan.zonal.band, 1, run.src.band_count);
  open_dataset_pool(pool, run.path, {band_number - 1}, 1, "run_engine_zonal: cannot open ");
  run.band = pool.band_handles[0][0];

  const ZonalSet sets[2] = {
      {ctx.host_planes[0], ctx.dev_planes[0], ctx.host_zone_ids, ctx.dev_zone_ids, ctx.stream},
      {buffers.host_in_b, buffers.dev_in_b, buffers.host_zone_ids_b, buffers.dev_zone_ids_b,
       buffers.stream_b}};
  const int32_t chunk_rows = run.chunk_rows;
  const int32_t n_chunks = run.n_chunks;
  // A team of one: while the device reduces chunk k from one set, the host
  // fills the other with chunk k + 1; a set is rewritten only after its
  // kernel has finished, so the accumulators never see two kernels at once.
  const auto finish = [&] {
    for (const ZonalSet& set : sets) drain_stream(set.stream);
  };
  run_streamed_chunks(1, n_chunks, verbose, finish, [&](int32_t k, int32_t, RunProgress& progress) {
    const ZonalSet& set = sets[k % 2];
    const int32_t y0 = k * chunk_rows;
    const int32_t rows = std::min(height - y0, chunk_rows);
    if (k == 0) prepare_chunk(run, set, 0, rows);
    queue_slices(set.stream, uint64_t(width) * uint64_t(rows), pixels_per_slice(zonal_ticks(), 1),
                 [&](uint64_t first, uint64_t count, uint64_t) {
                   clear_last_error();
                   launch_zonal_reduction(set.dev_values + first, set.dev_ids + first, count,
                                          ctx.dev_counts, ctx.dev_sums, ctx.dev_sums_sq,
                                          ctx.dev_mins, ctx.dev_maxs, run.zone_count, set.stream);
                   check_launch();
                 });
    if (k + 1 < n_chunks)
      prepare_chunk(run, sets[(k + 1) % 2], y0 + chunk_rows,
                    std::min(height - y0 - chunk_rows, chunk_rows));
    wait_for_stream(set.stream);
    if (verbose) draw_progress(progress, double(k + 1) / n_chunks);
  });
  plan.zone_results = zone_statistics(ctx, run.zone_count);
}

}  // namespace

int32_t zonal_chunk_rows(const RasterInfo& src, uint64_t budget) {
  const int64_t height = std::max(1, src.height);
  const int64_t block = std::max(1, src.block_y);
  const uint64_t share =
      budget / kZonalHostShareDenominator * kZonalHostShareNumerator +
      budget % kZonalHostShareDenominator * kZonalHostShareNumerator / kZonalHostShareDenominator;
  const int32_t width = std::max(1, src.width);
  const int64_t limit = most_rows_that_fit(
      height, [&](int64_t rows) { return zonal_need(0, int32_t(rows), width).host <= share; });
  const int64_t rows = block * std::max<int64_t>(1, limit / block);
  return static_cast<int32_t>(std::min(rows, height));
}

void run_engine_zonal(const std::string& path, ExecutionPlan& plan, bool verbose) {
  begin_engine_run();
  // A team of one, the calling thread: cancellation, interrupts and GDAL's
  // error handling apply to this run as to every other.
  run_chunks(1, 1, [&](int32_t, int32_t) {
    GDALAllRegister();
    init_host_budget();
    ZonalRun run{path, plan.zonal};
    run.src = read_raster_info(path);
    if (run.src.band_count < 1)
      throw std::runtime_error("zonal_stats: the source has no raster band: " + path);
    run.zones = parse_zones(plan.zonal.geojson);
    const int64_t zones = run.zones.zone_count;
    plan.zone_results.clear();
    if (zones <= 0) return;  // nothing to count: the GPU is not touched
    // More than 65535 zones are refused by the rasteriser of the first chunk.
    run.zone_count = static_cast<int32_t>(std::min<int64_t>(zones, INT32_MAX - 1));
    RunBuffers<ZonalCacheKey, ZonalBuffers> held(zonal_context);
    const RunMemory memory = measure_run_memory(&zonal_context, held.claimed());
    const ChunkPlan chunks =
        plan_chunks(zonal_chunk_rows(run.src, run_host_budget(memory.claimed.host)), run.src.height,
                    run.src.block_y, 1, false);
    run.chunk_rows = chunks.chunk_rows;
    run.n_chunks = chunks.n_chunks;
    const MemoryNeed need = zonal_need(run.zone_count, run.chunk_rows, run.src.width);
    refuse_beyond_memory(need, memory);
    held.acquire(ZonalCacheKey{run.zone_count, run.chunk_rows, run.src.width}, need);
    stream_zones(run, *held.buffers, plan, verbose);
  });
}

std::vector<ZoneResult> Chain::zonal_stats(const std::string& geojson,
                                           const std::vector<std::string>& stats, int band,
                                           bool verbose) const {
  Chain temporary{path, ops};
  Op op;
  op.kind = ZONAL;
  op.zonal.geojson = geojson;
  op.zonal.stats = stats;
  op.zonal.band = band;
  temporary.ops.push_back(std::move(op));
  RemoteStoreScope store(path);
  const RasterInfo source = read_raster_info(path);
  // The chain's other steps are compiled, so their faults are raised, but
  // the statistics are taken from the band as stored.
  ExecutionPlan plan = compile_plan(temporary.ops, source, path);
  // A document or band that cannot give statistics is refused, not answered
  // with no zones or another band's statistics. A source without bands is
  // refused by the engine.
  check_zone_document(geojson);
  if (source.band_count >= 1 && (band < 1 || band > source.band_count))
    throw std::runtime_error("zonal_stats: band " + std::to_string(band) + " is out of range: " +
                             source_band_count(source.band_count));
  run_engine_zonal(path, plan, verbose);
  return std::move(plan.zone_results);
}
