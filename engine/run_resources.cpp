#include "engine/run_resources.h"

#include <cstring>
#include <stdexcept>

#include "engine/cuda_check.h"
#include "engine/run_team.h"
#include "pipeline/gdal_handles.h"
#include "pipeline/raster_io.h"

void open_dataset_pool(DatasetPool& pool, const std::string& path,
                       const std::vector<int32_t>& bands, int32_t source_band_count,
                       int32_t workers) {
  pool.datasets.assign(workers, nullptr);
  pool.band_handles.assign(workers, {});
  for (int t = 0; t < workers; ++t) {
    CPLErrorReset();
    pool.datasets[t] = open_dataset_readonly(gdal_source_path(path).c_str()).release();
    if (!pool.datasets[t]) throw std::runtime_error("Open failed: " + path + gdal_reason());
    for (int32_t b : bands) {
      GDALRasterBand* band = pool.datasets[t]->GetRasterBand(b + 1);
      if (!band)
        throw std::runtime_error("Band B" + std::to_string(b + 1) +
                                 " is out of range: the source has " +
                                 std::to_string(source_band_count) + " bands.");
      pool.band_handles[t].push_back(band);
    }
  }
}

void upload_program(DeviceProgram& program, const std::vector<Instruction>& instructions) {
  if (instructions.empty()) return;
  const size_t bytes = instructions.size() * sizeof(Instruction);
  void* p = nullptr;
  check_cuda(cudaMalloc(&p, bytes));
  program.ptr = static_cast<Instruction*>(p);
  check_cuda(cudaMemcpy(program.ptr, instructions.data(), bytes, cudaMemcpyHostToDevice));
}

void stage_spans(const ExecutionPlan& plan, StreamContext& ctx, int y0, int rows) {
  std::memset(ctx.host_spans, 0, size_t(rows) * sizeof(GpuSpanRow));
  for (int y = y0; y < y0 + rows; ++y) {
    auto it = plan.clip_spans.find(y);
    if (it != plan.clip_spans.end() && !it->second.empty())
      std::memcpy(&ctx.host_spans[y - y0], &it->second.front(), sizeof(GpuSpanRow));
  }
}

namespace {

void drain_streams(std::vector<StreamContext>& contexts) {
  for (StreamContext& ctx : contexts)
    if (ctx.stream) cudaStreamSynchronize(ctx.stream);
}

}  // namespace

void run_streamed_chunks(std::vector<StreamContext>& contexts, int32_t workers, int32_t n_chunks,
                         bool verbose,
                         const std::function<void(int32_t k, int32_t t, RunProgress& progress)>& chunk) {
  RunProgress progress;
  progress.chunk_count = n_chunks;
  progress.verbose = verbose;
  if (verbose) GDALTermProgress(0.0, nullptr, nullptr);
  try {
    run_chunks(workers, n_chunks, [&](int32_t k, int32_t t) { chunk(k, t, progress); });
  } catch (...) {
    drain_streams(contexts);
    throw;
  }
  drain_streams(contexts);
  if (verbose) GDALTermProgress(1.0, nullptr, nullptr);
}
