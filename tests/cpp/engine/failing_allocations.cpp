/*
 * Replaces the global operator new and delete so that a FailingAllocations object can make
 * allocations fail on its own thread. The constructor arms the thread_local counters and the
 * destructor disarms them; each throwing, nothrow and array form of new goes through the single
 * throwing form, and each delete releases with free.
 */
#include "failing_allocations.h"

#include <cstdlib>
#include <new>

namespace {

struct AllocationFailures {
  bool armed = false;
  int allowed = 0;
  std::size_t min_bytes = 0;
};
// thread_local keeps each thread's counters apart, so only the arming thread sees failures.
thread_local AllocationFailures failures;

}  // namespace

FailingAllocations::FailingAllocations(int allowed, std::size_t min_bytes) {
  failures.allowed = allowed;
  failures.min_bytes = min_bytes;
  failures.armed = true;
}

FailingAllocations::~FailingAllocations() { failures.armed = false; }

void* operator new(std::size_t bytes) {
  AllocationFailures& f = failures;
  // Short-circuiting means only armed requests of at least min_bytes use up allowed; with allowed
  // 2, the first two succeed and the third throws.
  if (f.armed && bytes >= f.min_bytes && f.allowed-- <= 0) throw std::bad_alloc();
  // A zero-byte request asks malloc for 1 byte, so the result is a real pointer rather than a
  // possible null.
  if (void* p = std::malloc(bytes ? bytes : 1)) return p;
  throw std::bad_alloc();
}

// Every other unaligned form, so that each allocation and its release meet in
// malloc and free (a sanitizer's own forms would not match these).
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  // Converts the injected std::bad_alloc into the nullptr that nothrow callers expect.
  try {
    return ::operator new(bytes);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes) { return ::operator new(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t& nothrow) noexcept {
  return ::operator new(bytes, nothrow);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
