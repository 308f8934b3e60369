#pragma once
// Turns a CUDA error code into the system's "CUDA error: " failure.
#include <cuda_runtime.h>

#include <stdexcept>
#include <string>

// "CUDA error: " + the runtime's text for `code`. An initialization error in
// a process forked after the runtime started says so and how to avoid it:
// there it is every call's answer, whatever the call.
std::string cuda_error_text(cudaError_t code);

inline void check_cuda(cudaError_t code) {
  if (code != cudaSuccess) throw std::runtime_error(cuda_error_text(code));
}

// The runtime's last error of a thread also records failed calls made before
// a launch: clear it first so that check_launch() reports the launch itself.
inline void clear_last_error() { (void)cudaGetLastError(); }

// Reads the error of the launch just made on this thread.
inline void check_launch() { check_cuda(cudaGetLastError()); }
