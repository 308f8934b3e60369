#pragma once
// The common tail of every engine worker that produces rows: its output
// band, sinks and progress bar.
#include <atomic>
#include <vector>

#include "pipeline/plan.h"

// Per-run progress of the output step.
struct RunProgress {
  std::atomic<int32_t> chunks_done{0};
  int32_t chunk_count = 0;
  bool verbose = false;
  // Ticks of the bar drawn so far (of 0 to 40); -1 before the first. The bar
  // is the run's own: GDALTermProgress keeps one for the process, which a
  // failed run would leave part-drawn for the next.
  int32_t ticks_drawn = -1;
  // Set inside gdal_write once a write to the output band has failed.
  bool write_failed = false;
  // Rows written so far into each block row of the output band; sized at the
  // first write and touched only inside the gdal_write section.
  std::vector<int32_t> block_row_fill;
};

// Delivers rows x width finished floats starting at output row y0 to the
// output band, the queue sink, the result sink and the progress bar, in that
// order. Each output block row is handed to GDAL as soon as its last rows are
// written. Throws "Write failed: " + the output's path when the band write
// fails.
void deliver_chunk(const ExecutionPlan& plan, int width, int rows, int y0, float* data,
                   RunProgress& progress);

// Draws the run's progress bar up to `fraction` (0 to 1) in GDALTermProgress's
// text: "0...10...20 ... 100 - done." on stdout. A bar never goes back. Call
// inside one critical section or from one thread.
void draw_progress(RunProgress& progress, double fraction);

// Installs the result sink (rows copied into result->data) and the queue sink.
ChunkSink make_result_sink(RasterResult* result);
