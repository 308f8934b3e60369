/*
 * Queues the band-math kernel over full rows, slice by slice, and applies the clip mask to each
 * row once the slice holding its last pixel is queued. Slices are multiples of the table step, so
 * each slice picks its plane table with first / step.
 */
#include "engine/band_math_slices.h"

#include "engine/cuda_check.h"
#include "engine/launch_slices.h"
#include "kernels/launchers.h"

void queue_band_math(const BandMathSlices& work, int32_t width, int32_t rows, cudaStream_t stream) {
  const uint64_t w = uint64_t(width);
  const uint64_t pixels = w * uint64_t(rows);
  uint64_t masked_rows = 0;
  const uint64_t step = work.table_step;
  const uint64_t ticks = band_math_ticks(work.program_length) + (work.spans ? light_ticks() : 0);
  const uint64_t per_slice = pixels_per_slice(ticks, work.workers, step);
  queue_slices(stream, pixels, per_slice, [&](uint64_t first, uint64_t count, uint64_t) {
    clear_last_error();
    launch_raster_algebra(work.program, work.program_length,
                          slice_table(work.plane_tables, work.n_planes, first / step),
                          work.output + first, count, stream);
    check_launch();
    if (!work.spans) return;
    // Rows whose last pixel this slice computed.
    const uint64_t done_rows = first + count == pixels ? uint64_t(rows) : (first + count) / w;
    // With width 100, a slice ending at pixel 250 gives 2 done rows; the next, ending at 500,
    // gives 5, so rows 2 to 4 are masked then.
    if (done_rows <= masked_rows) return;
    launch_apply_mask(work.output + masked_rows * w, (done_rows - masked_rows) * w, width,
                      work.spans + masked_rows, stream);
    check_launch();
    masked_rows = done_rows;
  });
}
