#pragma once
// Work queued on streams. Each created stream has a worker thread that runs
// its work in order after the caller has moved on; the default stream runs
// work on the calling thread once every earlier work of the blocking streams
// has finished, so calls without a stream behave as synchronous calls do.

#include <cstddef>
#include <functional>

#include <cuda_runtime.h>

namespace cudahost {
namespace detail {

using Work = std::function<void()>;

// Queues `work` on `stream` (a valid handle). With wait_done, returns only
// once the work has run (an async copy that involves pageable memory). Work
// that would start while a kernel fault is sticky is skipped, as a faulted
// device runs nothing more.
void submit_work(cudaStream_t stream, Work work, bool wait_done = false);

// Waits until the work queued on `stream` so far has run; for the default
// stream, the work of every blocking stream.
void wait_for_stream(cudaStream_t stream);

// Waits until the work queued on every stream so far has run.
void wait_for_device();

cudaError_t create_stream_handle(cudaStream_t* stream, unsigned int flags);
// Waits for the stream's work, then ends its worker; false for an unknown handle.
bool destroy_stream_handle(cudaStream_t stream);
bool is_live_stream(cudaStream_t stream);
// True once the work queued on the stream so far has run (never releases held work).
bool stream_work_done(cudaStream_t stream);

cudaError_t create_event_handle(cudaEvent_t* event, unsigned int flags);
bool destroy_event_handle(cudaEvent_t event);
// Captures the work queued on `stream` so far; false for an unknown event.
bool record_event(cudaEvent_t event, cudaStream_t stream);
enum class EventState { unknown, pending, done };
EventState query_event(cudaEvent_t event);
// Lets the captured work start and waits for it; false for an unknown event.
bool wait_for_event(cudaEvent_t event);
std::size_t live_event_count();
std::size_t live_stream_count();

// While held, queued work waits until a call synchronises with it.
void hold_queued_work(bool hold);

}  // namespace detail
}  // namespace cudahost
