/*
 * Runs per-pixel band math over a raster in row chunks, with one stream context per worker.
 * run_engine_pixel reads the source's info (through a native remote reader for S3 paths) and hands
 * reprojecting plans to the warp branch. It then sizes chunks from the host budget, refuses runs
 * that do not fit, claims contexts, opens one dataset per worker and uploads the program; after
 * that, run_streamed_chunks calls pixel_chunk_worker for each chunk. A worker fills its context's
 * staging planes, stages clip spans, queues the band math on its stream, waits for it and passes
 * the rows to deliver_chunk. PixelRun holds the state every worker reads.
 */
#include "engine/pixel_engine.h"

#include <gdal_priv.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "engine/band_math_slices.h"
#include "engine/cuda_check.h"
#include "engine/execute.h"
#include "engine/forked_process.h"
#include "engine/globals.h"
#include "engine/memory_refusal.h"
#include "engine/output_step.h"
#include "engine/remote_window.h"
#include "engine/run_plan.h"
#include "engine/run_resources.h"
#include "engine/run_team.h"
#include "engine/stream_context.h"
#include "engine/warp_branch.h"
#include "kernels/launchers.h"
#include "pipeline/raster_io.h"
#include "remote/s3_location.h"

namespace {

// Filled by run_engine_pixel before any chunk starts and only read by workers; path and plan are
// references, so it lives no longer than that call.
struct PixelRun {
  const std::string& path;
  const ExecutionPlan& plan;
  RasterInfo src;
  int32_t n_bands = 1;
  bool pixel_interleaved = false;
  int32_t chunk_rows = 0;
  int32_t n_chunks = 0;
  int32_t workers = 1;
  uint64_t plane_bytes = 0;  // stride of the staging planes
  // One-based GDAL band numbers (plan.bands plus one) in slot order; read_chunk passes them to
  // AdviseRead and to the interleaved RasterIO.
  std::vector<int> band_numbers;
  // Device copy owned by the DeviceProgram in run_engine_pixel, valid only during that call.
  Instruction* dev_program = nullptr;
  // Not owned: the shared_ptr in run_engine_pixel keeps the source alive.
  RemoteSource* remote = nullptr;  // set for S3 sources
};

// Reads the chunk's rows of every slot's band straight into its staging
// plane. A pixel-interleaved source is read in one dataset call whose band
// spacing is the plane stride, so GDAL deinterleaves into the planes and no
// scratch copy of the chunk exists beside the staging.
void read_chunk(const PixelRun& run, DatasetPool& pool, StreamContext& ctx, int t, int y0,
                int rows) {
  const int width = run.src.width;
  GDALDataset* ds = pool.datasets[t];
  check_cancelled();
  // The hint names the bands the plan reads; GDAL takes no band list as bands 1 .. n.
  ds->AdviseRead(0, y0, width, rows, width, rows, GDT_Float32, run.n_bands,
                 const_cast<int*>(run.band_numbers.data()), nullptr);
  // Clears GDAL's error state so that a failure seen after this read comes from it.
  CPLErrorReset();
  GDALRasterIOExtraArg extra = cancellable_read_arg();
  CPLErr status = CE_None;
  if (run.pixel_interleaved) {
    // The planes of a context lie back to back, plane_bytes apart.
    const GSpacing pixel_space = sizeof(float);
    // Example: width 1000 gives a line spacing of 4000 bytes, and band slot i lands at
    // host_planes[0] plus i times plane_bytes.
    status = ds->RasterIO(GF_Read, 0, y0, width, rows, ctx.host_planes[0], width, rows, GDT_Float32,
                          run.n_bands, const_cast<int*>(run.band_numbers.data()), pixel_space,
                          pixel_space * width, GSpacing(run.plane_bytes), &extra);
  } else {
    // Bands are read one by one through the worker's own handles; the loop stops at the first
    // failed read.
    for (int i = 0; i < run.n_bands && status == CE_None; ++i)
      status = pool.band_handles[t][i]->RasterIO(GF_Read, 0, y0, width, rows, ctx.host_planes[i],
                                                 width, rows, GDT_Float32, 0, 0, &extra);
  }
  if (status != CE_None) {
    check_cancelled();  // a read stopped by cancellation reports the cancellation
    throw std::runtime_error("Read failed: " + run.path + gdal_reason(run.path));
  }
}

void pixel_chunk_worker(const PixelRun& run, DatasetPool& pool, StreamContext& ctx, int t,
                        int k, RunProgress& progress) {
  // Chunk k starts at k times chunk_rows and the last chunk is shorter: height 1000 with 256-row
  // chunks gives chunk 3 rows 768 to 999, which is 232 rows.
  const int y0 = k * run.chunk_rows;
  const int rows = std::min(run.chunk_rows, run.src.height - y0);
  if (run.remote) {
    check_cancelled();
    // The remote reader takes the plan's zero-based bands and uses worker t's session and scratch.
    read_remote_window(*run.remote, run.path, run.plan.bands, 0, y0, run.src.width, rows,
                       ctx.host_planes.data(), t);
  } else {
    read_chunk(run, pool, ctx, t, y0, rows);
  }
  // Masking needs both a clip and span buffers in the context, and init_pixel is given span rows
  // only for clipped runs.
  const bool masked = run.plan.has_clip && ctx.host_spans;
  if (masked) stage_spans(run.plan, ctx, y0, rows);
  BandMathSlices band_math{run.dev_program, static_cast<int>(run.plan.program.size()),
                           ctx.dev_plane_table, ctx.dev_planes.size(), ctx.table_slice_pixels,
                           ctx.dev_out, masked ? ctx.dev_spans : nullptr, run.workers};
  queue_band_math(band_math, run.src.width, rows, ctx.stream);
  // The wait makes the band math finish before host_out is delivered; the cancellation check after
  // it keeps a cancelled run from writing.
  wait_for_stream(ctx.stream);
  check_cancelled();
  deliver_chunk(run.plan, run.src.width, rows, y0, ctx.host_out, progress);
}

}  // namespace

// Worked example for a local source: height 10000, block 256 and 8 workers give 1250 rows per
// worker, rounded up to 1280; if only 900 rows fit the budget, the cap is 768. A remote source
// with room for fewer than two blocks still gets one block. The result is never below one block,
// so it can exceed a short raster's height.
int32_t pixel_chunk_rows(const RasterInfo& src, int32_t workers, int32_t n_bands, bool is_s3,
                         uint64_t budget, bool has_clip) {
  const int64_t h = src.height;
  const int64_t by = std::max<int64_t>(1, src.block_y);
  const int64_t w = std::max<int64_t>(1, workers);
  const int32_t width = std::max(1, src.width);
  // Every worker's buffers for a chunk of `rows` stay within the budget.
  const int64_t rows_fit = most_rows_that_fit(std::max<int64_t>(h, 2 * by), [&](int64_t rows) {
    return pixel_worker_need(int32_t(rows), width, n_bands, has_clip, is_s3).host * uint64_t(w) <=
           budget;
  });
  int64_t b;
  if (is_s3) {
    b = rows_fit < 2 * by ? by : (rows_fit / by) * by;
  } else {
    const int64_t per_worker = (h + w - 1) / w;
    b = by * ((per_worker + by - 1) / by);
    b = std::min(b, std::max(by, (rows_fit / by) * by));
  }
  if (has_clip) b = std::min(b, std::max(by, kMostClippedChunkRows / by * by));
  return static_cast<int32_t>(std::max(by, std::min(b, h)));
}

void run_engine_pixel(const std::string& path, const ExecutionPlan& plan, bool verbose) {
  begin_engine_run();
  GDALAllRegister();
  init_host_budget();
  PixelRun run{path, plan};
  const bool is_s3 = is_s3_path(path);
  // A remote source is read natively, prepared once for the call (by the
  // plan when it was compiled for this run).
  std::shared_ptr<RemoteSource> remote = plan.remote;
  if (is_s3 && !remote) remote = prepare_remote_source(path);
  run.src = remote ? remote->src : read_raster_info(path);
  run.remote = remote.get();
  run.pixel_interleaved = run.src.interleave == "PIXEL";
  if (plan.has_reproject) {
    run_warp_branch(path, plan, run.src, verbose, run.remote);
    return;
  }

  run.n_bands = static_cast<int32_t>(plan.bands.size());
  RunContexts contexts;
  // Contexts are claimed before memory is measured, and the host bytes they already hold enter the
  // budget for the search.
  const RunMemory memory =
      measure_run_memory(&pixel_contexts, claim_contexts(contexts, pixel_contexts));
  const int32_t searched =
      pixel_chunk_rows(run.src, max_workers, run.n_bands, is_s3,
                       run_host_budget(memory.claimed.host, plan.clip_spans.host_bytes()),
                       plan.has_clip);
  // plan_chunks may lower both the chunk rows and the worker count found with max_workers; its
  // writing flag is set when the plan has an output band.
  const ChunkPlan chunks = plan_chunks(searched, run.src.height, run.src.block_y, max_workers,
                                       plan.out_band != nullptr);
  const int32_t workers = chunks.workers;
  run.workers = workers;
  run.chunk_rows = chunks.chunk_rows;
  run.n_chunks = chunks.n_chunks;
  // Each worker gets its own fetch session and scratch before chunks start.
  if (remote) prepare_remote_workers(*remote, workers);
  // The planes hold the largest chunk the run has.
  const int32_t buffer_rows = std::max(1, std::min(run.chunk_rows, run.src.height));
  const uint64_t plane_bytes = padded_plane_bytes(buffer_rows, run.src.width);
  run.plane_bytes = plane_bytes;
  const MemoryNeed need =
      pixel_worker_need(buffer_rows, run.src.width, run.n_bands, plan.has_clip, is_s3);
  const MemoryNeed shared = program_need(plan.program.size());
  // The run is refused before any context, dataset or program is allocated.
  refuse_beyond_memory(need + shared, memory);

  const PixelCacheKey key{plane_bytes, run.n_bands, workers, plan.has_clip, buffer_rows};
  acquire_contexts(contexts, pixel_contexts, key, workers, need, shared, [&](StreamContext& ctx) {
    // Span rows are 0 when the plan has no clip.
    ctx.init_pixel(plane_bytes, run.n_bands, plan.has_clip ? buffer_rows : 0);
  });

  DatasetPool pool;
  // S3 sources read through remote sessions, so only local ones get a dataset per worker.
  if (!is_s3) open_dataset_pool(pool, path, plan.bands, workers, "Open failed: ");

  DeviceProgram program;
  upload_program(program, plan.program);
  run.dev_program = program.ptr;
  for (int32_t b : plan.bands) run.band_numbers.push_back(b + 1);

  std::vector<StreamContext>& ctxs = *contexts.contexts;
  // Worker t always uses ctxs[t], pool slot t and remote session t.
  run_streamed_chunks(ctxs, workers, run.n_chunks, verbose,
                      [&](int32_t k, int32_t t, RunProgress& progress) {
                        pixel_chunk_worker(run, pool, ctxs[t], t, k, progress);
                      });
}
