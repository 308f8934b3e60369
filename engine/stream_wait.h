#pragma once
// Waits of a run for its GPU work. A wait asks the runtime whether the work
// has finished (never blocks in it), backing off to at most 1 ms between
// asks, so that a run can be cancelled or interrupted while a kernel runs and
// a GPU loses nothing to the waiting.
#include <cuda_runtime.h>

// Waits for the work queued on `stream` so far. Between asks it tests the
// run's cancellation (and, on the run's caller thread, for an interrupt): a
// cancelled run throws as check_cancelled() does, a failed call throws
// "CUDA error: " + its message. Work already queued then still runs: the
// caller drains the stream before it reuses or releases the buffers.
void wait_for_stream(cudaStream_t stream);
// The same for the work an event was recorded after.
void wait_for_event(cudaEvent_t event);

// Waits for the work already queued on `stream`, without testing anything
// and ignoring its result: for the clean-up of a failed or cancelled run,
// which must not release buffers that queued work still uses.
void drain_stream(cudaStream_t stream);
