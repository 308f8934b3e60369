#include "engine/output_step.h"

#include <gdal_priv.h>

#include <algorithm>
#include <stdexcept>
#include <string>

void deliver_chunk(const ExecutionPlan& plan, int width, int rows, int y0, float* data,
                   RunProgress& progress) {
  if (plan.out_band) {
    CPLErr status;
#pragma omp critical(gdal_write)
    status = plan.out_band->RasterIO(GF_Write, 0, y0, width, rows, data, width, rows,
                                     GDT_Float32, 0, 0, nullptr);
    if (status != CE_None) {
      GDALDataset* ds = plan.out_band->GetDataset();
      throw std::runtime_error(std::string("Write failed: ") + (ds ? ds->GetDescription() : ""));
    }
  }
  if (plan.queue_sink) plan.queue_sink(width, rows, data, y0);
  if (plan.result_sink) plan.result_sink(width, rows, data, y0);
  if (progress.verbose) {
    const int32_t k = progress.chunks_done.fetch_add(1) + 1;
#pragma omp critical
    GDALTermProgress(static_cast<double>(k) / progress.chunk_count, nullptr, nullptr);
  }
}

ChunkSink make_result_sink(RasterResult* result) {
  return [result](int width, int rows, float* data, int y_offset) {
    // A sink never writes outside its result.
    if (width != result->width || y_offset < 0 || rows < 0 || y_offset + rows > result->height)
      throw std::runtime_error("Chunk does not fit the in-memory result.");
    std::copy(data, data + size_t(rows) * width, result->data.begin() + size_t(y_offset) * width);
  };
}
