#include "engine/memory_refusal.h"

#include "engine/globals.h"

namespace {

void refuse_beyond(const char* memory, uint64_t need, uint64_t available) {
  if (need <= available) return;
  throw MemoryRefusal("Run requires " + std::to_string(need >> 20) + " MB of " + memory +
                      " memory but only " + std::to_string(available >> 20) + " MB is free.");
}

}  // namespace

void refuse_beyond_free_host_memory(uint64_t need) {
  const uint64_t free_bytes = free_physical_bytes();
  if (free_bytes != 0) refuse_beyond("host", need, free_bytes);
}

void refuse_beyond_free_device_memory(uint64_t need, uint64_t free_device_bytes) {
  refuse_beyond("device", need, free_device_bytes);
}

void refuse_result_beyond_memory(uint64_t need, const std::string& advice) {
  const uint64_t safe = static_cast<uint64_t>(0.75 * static_cast<double>(free_physical_bytes()));
  if (need <= safe) return;
  throw MemoryRefusal("MemoryError: raster requires " + std::to_string(need >> 20) +
                      " MB but only " + std::to_string(safe >> 20) + " MB is safely available." +
                      advice);
}
