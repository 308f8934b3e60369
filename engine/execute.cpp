#include "engine/execute.h"

#include <memory>
#include <stdexcept>

#include "engine/chunk_queue.h"
#include "engine/forked_process.h"
#include "engine/neighborhood_engine.h"
#include "engine/output_step.h"
#include "engine/pixel_engine.h"
#include "engine/remote_window.h"
#include "engine/zonal_engine.h"
#include "pipeline/chain.h"
#include "pipeline/gdal_handles.h"
#include "pipeline/raster_io.h"
#include "pipeline/remote_store.h"

ExecutionPlan compile_runnable_plan(const std::string& path, const std::vector<Op>& ops) {
  refuse_run_in_forked_child();
  if (!is_s3_path(path)) return compile_plan(ops, read_raster_info(path), path);
  // A remote source is opened once for the call: its metadata, and for the
  // pixel engine, which reads it natively, its checks and tables.
  GDALAllRegister();
  RemoteStoreScope store(path);
  GdalDatasetPtr ds = open_dataset_readonly(gdal_source_path(path).c_str());
  if (!ds) throw std::runtime_error("Cannot open: " + path + store.reason_suffix());
  const RasterInfo source = raster_info_of(*ds);
  ExecutionPlan plan = compile_plan(ops, source, path);
  const bool pixel_engine =
      !plan.has_zonal && !plan.has_focal && !plan.has_terrain && !plan.has_texture;
  if (pixel_engine) plan.remote = prepare_remote_source(path, *ds, source);
  return plan;
}

void run_plan(const std::string& path, ExecutionPlan plan, GDALRasterBand* band,
              RasterResult* result, std::shared_ptr<ChunkQueue> queue, bool verbose) {
  RemoteStoreScope store(path);  // every thread of the run reads the one store
  if (band) plan.out_band = band;
  if (result) plan.result_sink = make_result_sink(result);
  if (queue) {
    plan.queue_sink = [queue](int width, int rows, float* data, int y_offset) {
      Chunk chunk;
      chunk.data.assign(data, data + size_t(rows) * width);
      chunk.width = width;
      chunk.height = rows;
      chunk.y_offset = y_offset;
      queue->push(std::move(chunk));
    };
  }
  // A neighbourhood operation takes the run whatever else the chain holds.
  if (plan.has_focal || plan.has_terrain || plan.has_texture)
    run_engine_neighborhood(path, plan, verbose);
  else if (plan.has_zonal)
    run_engine_zonal(path, plan, verbose);  // counts zones; no rows reach the sinks
  else
    run_engine_pixel(path, plan, verbose);
}

void Chain::execute(GDALRasterBand* band, RasterResult* result, std::shared_ptr<ChunkQueue> queue,
                    bool verbose) const {
  RemoteStoreScope store(path);
  run_plan(path, compile_runnable_plan(path, ops), band, result, std::move(queue), verbose);
}
