/*
 * Carries out a run's shared steps: one read-only GDAL dataset per worker with its band handles,
 * the device copy of the program, staged clip spans, and drained streams. Chunks run on the team,
 * and the streams are waited for once the team stops, whether it failed or not.
 */
#include "engine/run_resources.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "engine/cuda_check.h"
#include "engine/run_team.h"
#include "pipeline/expression.h"
#include "pipeline/gdal_handles.h"
#include "pipeline/raster_io.h"

void open_dataset_pool(DatasetPool& pool, const std::string& path,
                       const std::vector<int32_t>& bands, int32_t count,
                       const std::string& open_failure, const std::string& missing_band) {
  // Slots start null, so a failure partway leaves the destructor closing only the datasets already
  // opened.
  pool.datasets.assign(count, nullptr);
  pool.band_handles.assign(count, {});
  // Checked once for the pool: the check reads a VRT's text and its sources'.
  const std::string gdal_path = gdal_source_path(path);
  for (int t = 0; t < count; ++t) {
    // Resetting the thread's error state keeps gdal_reason from reporting an error left by an
    // earlier call.
    CPLErrorReset();
    pool.datasets[t] = open_dataset_readonly(gdal_path.c_str()).release();
    if (!pool.datasets[t]) throw std::runtime_error(open_failure + path + gdal_reason(path));
    for (int32_t b : bands) {
      CPLErrorReset();
      // Slots are 0-based, while GDAL numbers its bands from 1.
      GDALRasterBand* band = pool.datasets[t]->GetRasterBand(b + 1);
      if (!band && !missing_band.empty())
        throw std::runtime_error(missing_band + path + gdal_reason(path));
      // With no missing_band text, the message names the band and the source's band count.
      if (!band)
        throw std::runtime_error("Band B" + std::to_string(b + 1) + " is out of range: " +
                                 source_band_count(pool.datasets[t]->GetRasterCount()));
      pool.band_handles[t].push_back(band);
    }
  }
}

void upload_program(DeviceProgram& program, const std::vector<Instruction>& instructions) {
  if (instructions.empty()) return;
  const size_t bytes = instructions.size() * sizeof(Instruction);
  void* p = nullptr;
  check_cuda(cudaMalloc(&p, bytes));
  // The pointer is stored before the copy, so a failed copy still leaves the memory for
  // DeviceProgram's destructor to free.
  program.ptr = static_cast<Instruction*>(p);
  check_cuda(cudaMemcpy(program.ptr, instructions.data(), bytes, cudaMemcpyHostToDevice));
}

void stage_spans(const ExecutionPlan& plan, StreamContext& ctx, int y0, int rows) {
  plan.clip_spans.expand(y0, rows, ctx.host_spans);
}

void finish_queued_work(const StreamContext& ctx) {
  drain_stream(ctx.stream);
  drain_stream(ctx.stream_odd);
}

void run_streamed_chunks(int32_t workers, int32_t n_chunks, bool verbose,
                         const std::function<void()>& finish, const StreamedChunk& chunk) {
  RunProgress progress;
  progress.chunk_count = n_chunks;
  progress.verbose = verbose;
  if (verbose) draw_progress(progress, 0.0);
  try {
    run_chunks(workers, n_chunks, [&](int32_t k, int32_t t) { chunk(k, t, progress); });
  } catch (...) {
    // Streams are drained before the rethrow, so holders unwinding afterwards never release
    // buffers the GPU still uses.
    finish();
    if (verbose) {  // what follows a failed run starts on a line of its own
      std::fputs("\n", stdout);
      std::fflush(stdout);
    }
    throw;
  }
  finish();
  if (verbose) draw_progress(progress, 1.0);
}

void run_streamed_chunks(std::vector<StreamContext>& contexts, int32_t workers, int32_t n_chunks,
                         bool verbose, const StreamedChunk& chunk) {
  run_streamed_chunks(
      workers, n_chunks, verbose,
      [&contexts] {
        // Every context is drained, not only those of workers that took a chunk.
        for (const StreamContext& ctx : contexts) finish_queued_work(ctx);
      },
      chunk);
}
