#pragma once
// Zeroing and copying of large host buffers.
#include <cstdint>

// Sets bytes of host memory at p to 0, spread over the cores when the buffer
// is large: first touches of fresh pages cost more than the stores.
void zero_host_memory(void* p, uint64_t bytes);

// Copies bytes from src to dst (not overlapping), spread over the cores like
// zero_host_memory: a large copy into fresh pages is bound by their first touches.
void copy_host_memory(void* dst, const void* src, uint64_t bytes);
