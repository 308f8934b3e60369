// Streams: a queue and a worker thread per created stream, started with the
// stream's first work. A kernel fault is sticky and so is reported by the
// stream's next synchronisation (and by every later call).

#include "cudahost/src/stream_work.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "cudahost/src/state.h"

// The state of one created stream; the handle passed around is a pointer to this object. Every
// field but worker is read and written under the mutex of Streams. queued and done only grow, so
// the work queued so far is the value of queued at some moment, and that work is finished once
// done reaches it.
struct CUstream_st {
    unsigned int flags = 0;
    std::uint64_t serial = 0;  // tells a stream from a later one at the same address
    std::deque<cudahost::detail::Work> queue;
    std::uint64_t queued = 0;    // work items ever queued
    std::uint64_t done = 0;      // work items finished
    // Only consulted while Streams::hold is set: the worker then starts an item only while done is
    // below released, and each waiting call raises released to the count it waits for. Example:
    // with hold on, three items queued and released at 0, nothing runs until a synchronisation
    // sets released to 3.
    std::uint64_t released = 0;  // while work is held: items allowed to start
    bool stopping = false;
    std::condition_variable wake;
    std::thread worker;
};

// What an event waits for: each stream's work up to a count of its items.
struct EventTarget {
    cudaStream_t stream;
    std::uint64_t serial;
    std::uint64_t upto;
};

struct CUevent_st {
    unsigned int flags = 0;
    std::vector<EventTarget> targets;  // empty: never recorded, or nothing was queued
};

namespace cudahost {
namespace detail {
namespace {

// Shared registry of streams and events. One mutex covers it and every stream's queue and
// counters, and progress is notified after each finished item, so any waiter can recheck its own
// condition.
struct Streams {
    std::mutex mutex;                   // guards every stream's queue and counters
    std::condition_variable progress;   // some work finished
    std::set<cudaStream_t> live;
    std::set<cudaEvent_t> events;
    std::uint64_t next_serial = 1;
    bool hold = false;
};

Streams& streams() {
    static Streams* instance = new Streams;  // never destroyed, like the workers
    return *instance;
}

// Worker loop of one stream, started by the stream's first submitted work. It sleeps on the
// stream's wake until there is an item it may start, or until the stream is stopping with nothing
// left. It runs each item with the mutex released, so other calls and other streams go on
// meanwhile.
void serve(cudaStream_t st) {
    Streams& g = streams();
    std::unique_lock<std::mutex> lock(g.mutex);
    for (;;) {
        st->wake.wait(lock, [&] {
            // Exit once stopping with an empty queue; otherwise start the front item, unless work
            // is held and the item lies beyond released. destroy_stream_handle sets stopping only
            // after the queue has drained, so the first clause never abandons work.
            return (st->stopping && st->queue.empty()) || (!st->queue.empty() && (!g.hold || st->done < st->released));
        });
        // Reached only through the stopping clause, since the other clause needs a non-empty
        // queue.
        if (st->queue.empty()) return;
        Work work = std::move(st->queue.front());
        st->queue.pop_front();
        lock.unlock();
        // The fault is checked for each item, so once one item faults the rest are dropped. They
        // are still counted as done below, which keeps waiters from hanging.
        if (sticky_fault() == cudaSuccess) work();
        work = nullptr;  // the launch's arguments go before anyone learns it is done
        lock.lock();
        // Waiters compare done against queued counts. Counting an item here, after it ran and its
        // captures were released, keeps a synchronise from returning while the work still runs.
        ++st->done;
        g.progress.notify_all();
    }
}

// Lets the first `upto` items of the stream start and waits until they ran.
void wait_locked(std::unique_lock<std::mutex>& lock, cudaStream_t st, std::uint64_t upto) {
    Streams& g = streams();
    // max keeps a larger release that another waiter has already granted.
    st->released = std::max(st->released, upto);
    st->wake.notify_one();
    // The condition wait drops the mutex while sleeping, and the worker needs that mutex to pop
    // and count items.
    g.progress.wait(lock, [&] { return st->done >= upto; });
}

// The unfinished work of the streams queued so far: every live stream's, or
// only the blocking ones' (what the default stream waits for). Caller holds
// the mutex.
std::vector<EventTarget> pending_targets(bool blocking_only) {
    Streams& g = streams();
    std::vector<EventTarget> targets;
    for (cudaStream_t st : g.live) {
        // Streams created with cudaStreamNonBlocking are left out when only the default stream's
        // dependencies are wanted.
        if (blocking_only && (st->flags & cudaStreamNonBlocking) != 0) continue;
        // A stream with nothing outstanding adds no target, so an empty result means that
        // everything has finished.
        if (st->done >= st->queued) continue;
        targets.push_back(EventTarget{st, st->serial, st->queued});
    }
    return targets;
}

// A destroyed stream has finished its work (destroying it waited for that).
bool targets_done(const std::vector<EventTarget>& targets) {
    Streams& g = streams();
    for (const EventTarget& t : targets) {
        // A target is pending only while its stream is still live, is the same stream (the serial
        // matches, since a new stream may reuse a freed address) and has not reached upto.
        if (g.live.count(t.stream) != 0 && t.stream->serial == t.serial && t.stream->done < t.upto) return false;
    }
    return true;
}

void wait_targets(std::unique_lock<std::mutex>& lock, const std::vector<EventTarget>& targets) {
    Streams& g = streams();
    for (const EventTarget& t : targets) {
        // Dead or replaced streams are skipped, since their pointer may dangle or name a different
        // stream.
        if (g.live.count(t.stream) == 0 || t.stream->serial != t.serial) continue;
        t.stream->released = std::max(t.stream->released, t.upto);
        t.stream->wake.notify_one();
    }
    // Rechecked on each progress notification until every target has finished.
    g.progress.wait(lock, [&] { return targets_done(targets); });
}

void wait_for_streams(bool blocking_only) {
    std::unique_lock<std::mutex> lock(streams().mutex);
    wait_targets(lock, pending_targets(blocking_only));
}

}  // namespace

void submit_work(cudaStream_t stream, Work work, bool wait_done) {
    // The default stream queues nothing. It waits for the earlier work of the blocking streams and
    // then runs the item on the calling thread, so wait_done adds nothing here.
    if (is_default_stream(stream)) {
        wait_for_streams(true);
        if (sticky_fault() == cudaSuccess) work();
        return;
    }
    Streams& g = streams();
    std::unique_lock<std::mutex> lock(g.mutex);
    // The worker starts lazily; a stream that never gets work never gets a thread.
    if (!stream->worker.joinable()) stream->worker = std::thread(serve, stream);
    stream->queue.push_back(std::move(work));
    const std::uint64_t item = ++stream->queued;
    stream->wake.notify_one();
    // item is this work's position in the stream, so waiting up to it also waits for everything
    // queued before it.
    if (wait_done) wait_locked(lock, stream, item);
}

void wait_for_stream(cudaStream_t stream) {
    if (is_default_stream(stream)) {
        wait_for_streams(true);
        return;
    }
    Streams& g = streams();
    std::unique_lock<std::mutex> lock(g.mutex);
    // An unknown handle is not dereferenced; the call simply returns.
    if (g.live.count(stream) != 0) wait_locked(lock, stream, stream->queued);
}

void wait_for_device() { wait_for_streams(false); }

bool stream_work_done(cudaStream_t stream) {
    std::lock_guard<std::mutex> lock(streams().mutex);
    // For the default stream, done means that no blocking stream has outstanding work, the same
    // condition submit_work waits for.
    if (is_default_stream(stream)) return pending_targets(true).empty();
    return stream->done >= stream->queued;
}

cudaError_t create_stream_handle(cudaStream_t* stream, unsigned int flags) {
    auto* st = new CUstream_st;
    st->flags = flags;
    Streams& g = streams();
    std::lock_guard<std::mutex> lock(g.mutex);
    st->serial = g.next_serial++;
    g.live.insert(st);
    *stream = st;
    return cudaSuccess;
}

bool destroy_stream_handle(cudaStream_t stream) {
    Streams& g = streams();
    {
        std::unique_lock<std::mutex> lock(g.mutex);
        if (g.live.count(stream) == 0) return false;
        // The wait runs while the handle is still live, so work already queued runs (or is skipped
        // under a fault) before the worker is told to stop.
        wait_locked(lock, stream, stream->queued);
        g.live.erase(stream);
        stream->stopping = true;
        stream->wake.notify_one();
    }
    // Joined outside the lock, because the worker must take the mutex to see stopping and exit.
    // Deleting only after the join keeps the worker away from freed memory.
    if (stream->worker.joinable()) stream->worker.join();
    delete stream;
    return true;
}

bool is_live_stream(cudaStream_t stream) {
    Streams& g = streams();
    std::lock_guard<std::mutex> lock(g.mutex);
    return g.live.count(stream) != 0;
}

cudaError_t create_event_handle(cudaEvent_t* event, unsigned int flags) {
    auto* e = new CUevent_st;
    e->flags = flags;
    Streams& g = streams();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.events.insert(e);
    *event = e;
    return cudaSuccess;
}

bool destroy_event_handle(cudaEvent_t event) {
    Streams& g = streams();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.events.erase(event) == 0) return false;
    delete event;
    return true;
}

bool record_event(cudaEvent_t event, cudaStream_t stream) {
    Streams& g = streams();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.events.count(event) == 0) return false;
    if (is_default_stream(stream)) {
        // A record on the default stream captures each blocking stream's outstanding count.
        // Recording again replaces the earlier capture.
        event->targets = pending_targets(true);
    } else {
        event->targets.clear();
        // With nothing outstanding, targets stays empty and the event reads as done at once.
        if (stream->done < stream->queued) event->targets.push_back(EventTarget{stream, stream->serial, stream->queued});
    }
    return true;
}

EventState query_event(cudaEvent_t event) {
    Streams& g = streams();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.events.count(event) == 0) return EventState::unknown;
    return targets_done(event->targets) ? EventState::done : EventState::pending;
}

bool wait_for_event(cudaEvent_t event) {
    Streams& g = streams();
    std::unique_lock<std::mutex> lock(g.mutex);
    if (g.events.count(event) == 0) return false;
    const std::vector<EventTarget> targets = event->targets;  // it may be recorded again meanwhile
    wait_targets(lock, targets);
    return true;
}

std::size_t live_event_count() {
    Streams& g = streams();
    std::lock_guard<std::mutex> lock(g.mutex);
    return g.events.size();
}

std::size_t live_stream_count() {
    Streams& g = streams();
    std::lock_guard<std::mutex> lock(g.mutex);
    return g.live.size();
}

void hold_queued_work(bool hold) {
    Streams& g = streams();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.hold = hold;
    // Each worker is notified, so one that waits because of a hold can start again when the hold
    // is lifted.
    for (cudaStream_t st : g.live) st->wake.notify_one();
}

}  // namespace detail
}  // namespace cudahost

using namespace cudahost::detail;

namespace {

cudaError_t create_stream(const char* name, cudaStream_t* pStream, unsigned int flags) {
    const CallGate gate = begin_call(name);
    if (gate.refusal) return finish_call(gate.refusal);
    // cudaStreamNonBlocking is the only flag accepted; any other bit is refused.
    if (pStream == nullptr || (flags & ~static_cast<unsigned int>(cudaStreamNonBlocking)) != 0) {
        return finish_call(cudaErrorInvalidValue);
    }
    return create_stream_handle(pStream, flags);
}

}  // namespace

cudaError_t cudaStreamCreate(cudaStream_t* pStream) { return create_stream("cudaStreamCreate", pStream, 0); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags) {
    return create_stream("cudaStreamCreateWithFlags", pStream, flags);
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    const CallGate gate = begin_call("cudaStreamSynchronize");
    // Under the sticky fault the call still waits and then reports the fault; any other refusal
    // returns at once.
    if (gate.refusal && !gate.sticky) return finish_call(gate.refusal);
    if (!is_valid_stream(stream)) return finish_call(gate.refusal ? gate.refusal : cudaErrorInvalidResourceHandle);
    wait_for_stream(stream);
    return finish_call(sticky_fault());
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    const CallGate gate = begin_call("cudaStreamDestroy");
    if (gate.refusal && !gate.sticky) return finish_call(gate.refusal);
    // The default stream cannot be destroyed. Under the sticky fault an unknown handle reports the
    // fault rather than the handle error.
    if (is_default_stream(stream) || !destroy_stream_handle(stream)) {
        return finish_call(gate.refusal ? gate.refusal : cudaErrorInvalidResourceHandle);
    }
    // A stream destroyed under the sticky fault is still freed, and the call returns the fault.
    return finish_call(gate.refusal);
}

cudaError_t cudaDeviceSynchronize() {
    const CallGate gate = begin_call("cudaDeviceSynchronize");
    if (gate.refusal && !gate.sticky) return finish_call(gate.refusal);
    wait_for_device();
    return finish_call(sticky_fault());
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
    const CallGate gate = begin_call("cudaStreamQuery");
    if (gate.refusal) return finish_call(gate.refusal);
    if (!is_valid_stream(stream)) return finish_call(cudaErrorInvalidResourceHandle);
    // Work that finishes with a kernel fault makes the fault sticky: report it.
    if (!stream_work_done(stream)) return finish_call(cudaErrorNotReady);
    // Once the work is done, the query reports the sticky fault if any item faulted, else success.
    return finish_call(sticky_fault());
}

namespace {

cudaError_t create_event(const char* name, cudaEvent_t* event, unsigned int flags) {
    const CallGate gate = begin_call(name);
    if (gate.refusal) return finish_call(gate.refusal);
    // Bits outside these three are refused, and an interprocess event also needs timing disabled:
    // cudaEventInterprocess alone fails, while together with cudaEventDisableTiming it is
    // accepted.
    constexpr unsigned int known = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;
    // An interprocess event must not take timings.
    if (event == nullptr || (flags & ~known) != 0 ||
        ((flags & cudaEventInterprocess) != 0 && (flags & cudaEventDisableTiming) == 0)) {
        return finish_call(cudaErrorInvalidValue);
    }
    return create_event_handle(event, flags);
}

}  // namespace

cudaError_t cudaEventCreate(cudaEvent_t* event) { return create_event("cudaEventCreate", event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
    return create_event("cudaEventCreateWithFlags", event, flags);
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    const CallGate gate = begin_call("cudaEventRecord");
    if (gate.refusal) return finish_call(gate.refusal);
    if (!is_valid_stream(stream) || !record_event(event, stream)) return finish_call(cudaErrorInvalidResourceHandle);
    // Success is returned directly; finish_call would only pass it through.
    return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
    const CallGate gate = begin_call("cudaEventQuery");
    if (gate.refusal) return finish_call(gate.refusal);
    switch (query_event(event)) {
    case EventState::unknown: return finish_call(cudaErrorInvalidResourceHandle);
    case EventState::pending: return finish_call(cudaErrorNotReady);
    case EventState::done: break;
    }
    return finish_call(sticky_fault());
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    const CallGate gate = begin_call("cudaEventSynchronize");
    // As with the stream synchronise, the sticky fault lets the wait go ahead and is reported
    // afterwards.
    if (gate.refusal && !gate.sticky) return finish_call(gate.refusal);
    if (!wait_for_event(event)) return finish_call(gate.refusal ? gate.refusal : cudaErrorInvalidResourceHandle);
    return finish_call(sticky_fault());
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    const CallGate gate = begin_call("cudaEventDestroy");
    if (gate.refusal && !gate.sticky) return finish_call(gate.refusal);
    // The runtime lets an event go while its work is still queued.
    if (!destroy_event_handle(event)) return finish_call(gate.refusal ? gate.refusal : cudaErrorInvalidResourceHandle);
    // An event destroyed under the sticky fault is still freed, and the call returns the fault.
    return finish_call(gate.refusal);
}
