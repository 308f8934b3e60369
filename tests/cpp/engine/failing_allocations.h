#pragma once
// Allocation failures on demand, for code that must survive std::bad_alloc
// where it cannot be provoked otherwise (a thread's start, a message built
// inside a critical section). The engine tests' operator new is replaced by
// one that honours this; it allocates with malloc as before.
#include <cstddef>

// While it lives, operator new on the constructing thread fails with
// std::bad_alloc for requests of at least `min_bytes`, once `allowed` such
// requests have succeeded. Other threads allocate as usual.
class FailingAllocations {
 public:
  explicit FailingAllocations(int allowed, std::size_t min_bytes = 0);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};
