#pragma once
// Turns a CUDA error code into the system's "CUDA error: " failure.
#include <cuda_runtime.h>

#include <stdexcept>
#include <string>

inline void check_cuda(cudaError_t code) {
  if (code != cudaSuccess) throw std::runtime_error(std::string("CUDA error: ") + cudaGetErrorString(code));
}

// The runtime's last error of a thread also records failed calls made before
// a launch: clear it first so that check_launch() reports the launch itself.
inline void clear_last_error() { (void)cudaGetLastError(); }

// Reads the error of the launch just made on this thread.
inline void check_launch() { check_cuda(cudaGetLastError()); }
