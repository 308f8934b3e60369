/*
 * Refuses work that cannot fit before anything is allocated: measure_run_memory records free
 * device memory, free physical host memory and other engines' idle caches, then
 * refuse_beyond_memory adds the run's own claimed cache to them and compares one worker's need.
 * refuse_result_beyond_memory checks a whole in-memory result against kResultShare of free
 * physical memory.
 */
#include "engine/memory_refusal.h"

#include <cuda_runtime.h>

#include "engine/cuda_check.h"
#include "engine/globals.h"
#include "engine/stream_context.h"

namespace {

void refuse_beyond(const char* memory, uint64_t need, uint64_t available) {
  if (need <= available) return;
  // The shift by 20 rounds megabytes down: a need of 1,572,864 bytes reads "1 MB".
  throw MemoryRefusal("Run requires " + std::to_string(need >> 20) + " MB of " + memory +
                      " memory but only " + std::to_string(available >> 20) + " MB is free.");
}

}  // namespace

RunMemory measure_run_memory(const void* own, const MemoryNeed& claimed) {
  RunMemory memory;
  memory.claimed = claimed;
  size_t free_bytes = 0, total_bytes = 0;
  check_cuda(cudaMemGetInfo(&free_bytes, &total_bytes));
  memory.free_device = free_bytes;
  memory.free_host = free_physical_bytes();
  memory.idle_others = idle_cache_bytes(own);
  return memory;
}

uint64_t sizing_device_bytes(const RunMemory& memory) {
  return memory.free_device + memory.claimed.device;
}

void refuse_beyond_memory(const MemoryNeed& need, const RunMemory& memory) {
  // A free_host of 0 means host memory could not be measured, so only the device is checked.
  if (memory.free_host != 0)
    refuse_beyond("host", need.host,
                  memory.free_host + memory.claimed.host + memory.idle_others.host);
  refuse_beyond("device", need.device,
                memory.free_device + memory.claimed.device + memory.idle_others.device);
}

void refuse_result_beyond_memory(uint64_t need, const std::string& advice) {
  const uint64_t safe = share_of(free_physical_bytes(), kResultShare);
  if (need <= safe) return;
  throw MemoryRefusal("raster requires " + std::to_string(need >> 20) + " MB but only " +
                      std::to_string(safe >> 20) + " MB is safely available." + advice);
}
