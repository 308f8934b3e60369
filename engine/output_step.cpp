#include "engine/output_step.h"

#include <gdal_priv.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "pipeline/raster_io.h"

namespace {

// Writes rows [y0, y0 + rows) and flushes every block row they complete. GDAL
// compresses a block only when it leaves the block cache, and the default
// cache holds most outputs whole: without the flush every block would be
// compressed at the close, after the run, instead of on GDAL's threads while
// the workers read. Blocks of a row still incomplete stay cached: a flushed
// block written again is read back and stored a second time. Called inside
// gdal_write.
CPLErr write_rows(GDALRasterBand& band, int width, int rows, int y0, float* data,
                  std::vector<int32_t>& block_row_fill) {
  const CPLErr status =
      band.RasterIO(GF_Write, 0, y0, width, rows, data, width, rows, GDT_Float32, 0, 0, nullptr);
  int block_x = 0, block_y = 0;
  band.GetBlockSize(&block_x, &block_y);
  if (status != CE_None || rows <= 0 || block_x <= 0 || block_y <= 0) return status;
  const int height = band.GetYSize();
  if (block_row_fill.empty()) block_row_fill.assign((height + block_y - 1) / block_y, 0);
  const int block_columns = (band.GetXSize() + block_x - 1) / block_x;
  // The write succeeded, so its rows lie inside the band.
  const int last = (y0 + rows - 1) / block_y;
  for (int by = y0 / block_y; by <= last; ++by) {
    const int top = by * block_y;
    const int bottom = std::min(top + block_y, height);
    block_row_fill[by] += std::min(bottom, y0 + rows) - std::max(top, y0);
    if (block_row_fill[by] != bottom - top) continue;
    for (int bx = 0; bx < block_columns; ++bx)
      if (band.FlushBlock(bx, by) != CE_None) return CE_Failure;
  }
  return CE_None;
}

}  // namespace

void deliver_chunk(const ExecutionPlan& plan, int width, int rows, int y0, float* data,
                   RunProgress& progress) {
  if (plan.out_band) {
    // With compression threads a failed block write returns no failure
    // status: GDAL's messages on this thread tell it. Once the output has
    // failed, the chunks still running do not write to it again. Nothing may
    // leave the critical section by an exception (that ends the process):
    // what the write throws, its message included, is thrown after it.
    std::exception_ptr failure;
#pragma omp critical(gdal_write)
    if (!progress.write_failed) {
      try {
        FirstGdalFailure gdal;
        const CPLErr status =
            write_rows(*plan.out_band, width, rows, y0, data, progress.block_row_fill);
        if (status != CE_None || gdal.failed()) {
          GDALDataset* ds = plan.out_band->GetDataset();
          const std::string path = ds ? ds->GetDescription() : "";
          throw std::runtime_error("Write failed: " + path + gdal.reason_after(path));
        }
      } catch (...) {
        progress.write_failed = true;
        failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }
  if (plan.queue_sink) plan.queue_sink(width, rows, data, y0);
  if (plan.result_sink) plan.result_sink(width, rows, data, y0);
  if (progress.verbose) {
    // The count is taken where the bar is drawn: the bar only ever grows, so
    // GDAL never starts it again.
#pragma omp critical
    {
      const int32_t k = progress.chunks_done.fetch_add(1) + 1;
      draw_progress(progress, static_cast<double>(k) / progress.chunk_count);
    }
  }
}

void draw_progress(RunProgress& progress, double fraction) {
  const int32_t ticks = std::min(40, std::max(0, static_cast<int32_t>(fraction * 40.0)));
  if (ticks <= progress.ticks_drawn) return;
  while (progress.ticks_drawn < ticks) {
    ++progress.ticks_drawn;
    if (progress.ticks_drawn % 4 == 0)
      std::fprintf(stdout, "%d", progress.ticks_drawn / 4 * 10);
    else
      std::fputs(".", stdout);
  }
  if (ticks == 40) std::fputs(" - done.\n", stdout);
  std::fflush(stdout);
}

ChunkSink make_result_sink(RasterResult* result) {
  return [result](int width, int rows, float* data, int y_offset) {
    // A sink never writes outside its result.
    if (width != result->width || y_offset < 0 || rows < 0 || y_offset + rows > result->height)
      throw std::runtime_error("Chunk does not fit the in-memory result.");
    std::copy(data, data + size_t(rows) * width, result->data.begin() + size_t(y_offset) * width);
  };
}
