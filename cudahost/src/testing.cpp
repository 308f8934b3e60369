// Test hooks: the launch log, the device memory size, failure injection and
// the reset that returns the stand-in to its defaults.

#include "cudahost/testing.h"

#include <stdexcept>

#include "cudahost/src/state.h"
#include "cudahost/src/stream_work.h"

namespace cudahost {
namespace detail {
std::size_t live_texture_count();
}  // namespace detail

namespace testing {

using detail::RuntimeState;
using detail::state;

std::vector<LaunchRecord> launch_log() {
    RuntimeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Returns a copy taken under the mutex, so the caller can read it while kernels keep
    // appending.
    return s.launch_log;
}

void clear_launch_log() {
    RuntimeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.launch_log.clear();
}

void set_device_memory(std::size_t total_bytes) {
    RuntimeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the budget changes. Memory already in use stays counted, so the total may fall below
    // device_used, and later allocations then fail.
    s.device_total = total_bytes;
}

std::size_t device_memory_in_use() {
    RuntimeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.device_used;
}

std::size_t page_locked_bytes_in_use() {
    RuntimeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::size_t bytes = 0;
    // Sums the sizes of the page-locked entries of the registry; CUDA arrays are kept in a
    // separate set.
    for (const auto& entry : s.allocations)
        if (entry.second.kind == detail::AllocationKind::page_locked) bytes += entry.second.size;
    return bytes;
}

void fail_call(const std::string& call, std::uint64_t nth, cudaError_t code) {
    if (!detail::is_known_call(call)) throw std::invalid_argument("cudahost::testing::fail_call: unknown call '" + call + "'");
    if (nth == 0) throw std::invalid_argument("cudahost::testing::fail_call: call numbers start at 1");
    RuntimeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The number counts from the calls already made: with 4 calls counted and nth 2, the injection
    // fires on the 6th call, the second one from now. Several injections may wait on the same
    // call.
    s.injections[call].push_back(detail::Injection{s.call_counts[call] + nth, code});
}

std::uint64_t call_count(const std::string& call) {
    RuntimeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.call_counts.find(call);
    // A call that never passed through begin_call has no entry and counts 0.
    return it == s.call_counts.end() ? 0 : it->second;
}

LiveResources live_resources() {
    // The counts that take other locks are read before the state mutex is taken, so this function
    // never holds two of these locks at once.
    const std::size_t textures = detail::live_texture_count();
    const std::size_t streams = detail::live_stream_count();
    const std::size_t events = detail::live_event_count();
    RuntimeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    LiveResources live{0, 0, s.arrays.size(), textures, streams, events};
    for (const auto& entry : s.allocations) {
        if (entry.second.kind == detail::AllocationKind::device) ++live.device_allocations;
        else ++live.page_locked_allocations;
    }
    return live;
}

void hold_queued_work(bool hold) { detail::hold_queued_work(hold); }

void set_block_delay(std::uint64_t microseconds) {
    state().block_delay_us.store(microseconds, std::memory_order_relaxed);
}

void reset() {
    // Work still queued runs (or, under a sticky fault, is skipped) first.
    detail::hold_queued_work(false);
    // wait_for_device releases and waits for every stream, so no queued work runs after the state
    // below is cleared.
    detail::wait_for_device();
    RuntimeState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.init_error = cudaSuccess;
        s.sticky = cudaSuccess;
        s.device_total = s.device_total_default;
        s.block_delay_us.store(s.block_delay_default_us, std::memory_order_relaxed);
        s.call_counts.clear();
        s.injections.clear();
        s.launch_log.clear();
    }
    // Only the calling thread's last error is cleared. Allocations, arrays, streams, events and
    // textures stay as they are.
    detail::reset_thread_error();
}

}  // namespace testing
}  // namespace cudahost
