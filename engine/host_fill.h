#pragma once
// Zeroing of large host buffers.
#include <cstdint>

// Sets bytes of host memory at p to 0, spread over the cores when the buffer
// is large: first touches of fresh pages cost more than the stores.
void zero_host_memory(void* p, uint64_t bytes);
