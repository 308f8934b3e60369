// The entry points that run a chain into a local GeoTIFF or memory
// (engine/save_s3.cpp uploads one).
#include <gdal_priv.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/execute.h"
#include "engine/forked_process.h"
#include "engine/globals.h"
#include "engine/local_output.h"
#include "engine/memory_refusal.h"
#include "engine/run_team.h"
#include "pipeline/chain.h"
#include "pipeline/raster_io.h"
#include "pipeline/remote_store.h"

namespace {

// A run's reads and writes go through GDAL's block cache and buffers on
// every worker's thread; once the run is over, the heap they freed goes back
// to the system instead of staying resident for the rest of the process.
struct ReturnFreedHeap {
  ReturnFreedHeap() = default;
  ReturnFreedHeap(const ReturnFreedHeap&) = delete;
  ReturnFreedHeap& operator=(const ReturnFreedHeap&) = delete;
  ~ReturnFreedHeap() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  }
};

bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

void Chain::save_local(const std::string& out_path, bool verbose) const {
  const ReturnFreedHeap after_the_run;
  RemoteStoreScope store(path);
  check_remote_path(out_path);  // an S3 output is written under the same store
  const RasterInfo info = output_info();
  // Refuse what cannot run before the output is created or truncated.
  ExecutionPlan plan = compile_runnable_plan(path, ops);
  if (same_file(out_path, path))
    throw std::runtime_error("save_local: output path is the source: " + out_path);
  LocalOutputTarget target(out_path);
  try {
    GDALDataset* dataset =
        create_output(target.write_path(), info, output_compression_threads(max_workers));
    try {
      run_plan(path, std::move(plan), dataset->GetRasterBand(1), nullptr, nullptr, verbose);
    } catch (...) {
      // The close still writes what the run left cached: its complaints about
      // a full disk belong to the run, whose own message says it already.
      FirstGdalFailure closing;
      GDALClose(dataset);
      throw;
    }
    close_written(dataset, target.write_path());
    target.commit();
  } catch (...) {
    target.rethrow_named();  // messages name the caller's path, never the sibling's
  }
}

std::shared_ptr<RasterResult> Chain::to_memory(bool verbose) const {
  const ReturnFreedHeap after_the_run;
  RemoteStoreScope store(path);
  const RasterInfo info = output_info();
  const uint64_t need = uint64_t(uint32_t(info.width)) * uint64_t(uint32_t(info.height)) * 4;
  refuse_result_beyond_memory(need, " Use iter_begin() to stream chunks instead.");
  auto result = std::make_shared<RasterResult>();
  result->width = info.width;
  result->height = info.height;
  result->info = info;
  result->proj = info.wkt;
  for (int i = 0; i < 6; ++i) result->geotransform[i] = info.geotransform[i];
  result->data.assign(size_t(need / 4), 0.0f);
  execute(nullptr, result.get(), nullptr, verbose);
  return result;
}
