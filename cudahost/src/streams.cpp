// Streams. Work runs when it is enqueued, so a stream is a handle whose only
// duty is to be valid; a kernel fault is sticky and so is reported by the
// stream's next synchronisation (and by every later call).

#include "cudahost/src/state.h"

using namespace cudahost::detail;

namespace {

cudaError_t create_stream(const char* name, cudaStream_t* pStream, unsigned int flags) {
    const CallGate gate = begin_call(name);
    if (gate.refusal) return finish_call(gate.refusal);
    if (pStream == nullptr || (flags & ~static_cast<unsigned int>(cudaStreamNonBlocking)) != 0) {
        return finish_call(cudaErrorInvalidValue);
    }
    auto* stream = new CUstream_st;
    stream->flags = flags;
    RuntimeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.streams.insert(stream);
    *pStream = stream;
    return cudaSuccess;
}

}  // namespace

cudaError_t cudaStreamCreate(cudaStream_t* pStream) { return create_stream("cudaStreamCreate", pStream, 0); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags) {
    return create_stream("cudaStreamCreateWithFlags", pStream, flags);
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    const CallGate gate = begin_call("cudaStreamSynchronize");
    if (gate.refusal) return finish_call(gate.refusal);
    if (!is_valid_stream(stream)) return finish_call(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    const CallGate gate = begin_call("cudaStreamDestroy");
    if (gate.refusal && !gate.sticky) return finish_call(gate.refusal);
    if (is_default_stream(stream)) return finish_call(gate.refusal ? gate.refusal : cudaErrorInvalidResourceHandle);
    RuntimeState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.streams.erase(stream) == 0) {
            return finish_call(gate.refusal ? gate.refusal : cudaErrorInvalidResourceHandle);
        }
    }
    delete stream;
    return finish_call(gate.refusal);
}

cudaError_t cudaDeviceSynchronize() {
    const CallGate gate = begin_call("cudaDeviceSynchronize");
    return finish_call(gate.refusal);
}
