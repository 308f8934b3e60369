#pragma once
// What the engine run tests share: a clean stand-in and the host
// budget restored after each test, and a cache held busy by another thread.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cudahost/testing.h"
#include "engine/globals.h"
#include "engine/stream_context.h"
#include "engine_fixture.h"

class StandInRunTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    cudahost::testing::reset();
    saved_budget_ = host_memory_budget;
  }
  void TearDown() override {
    host_memory_budget = saved_budget_;
    cudahost::testing::reset();
    EngineTest::TearDown();
  }
  uint64_t saved_budget_ = 0;
};

// Holds a cache's busy mutex on another thread for the life of the object, as
// a concurrent run would.
template <class Cache>
struct BusyElsewhere {
  std::mutex m;
  std::condition_variable cv;
  bool held = false, done = false;
  std::thread holder;
  explicit BusyElsewhere(Cache& cache) {
    holder = std::thread([this, &cache] {
      std::lock_guard<std::mutex> busy(cache.busy);
      std::unique_lock<std::mutex> lock(m);
      held = true;
      cv.notify_all();
      cv.wait(lock, [this] { return done; });
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return held; });
  }
  ~BusyElsewhere() {
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_all();
    holder.join();
  }
};

// Releases what every engine cache holds, as a fresh process has it.
inline void empty_every_cache() { make_room(MemoryNeed{0, ~uint64_t(0)}, nullptr); }

// A grid of the given size and block height, for the chunk-size rules.
inline RasterInfo grid_of(int width, int height, int block_y) {
  RasterInfo info;
  info.width = width;
  info.height = height;
  info.block_y = block_y;
  return info;
}

// The nth call of a runtime function fails with code; the run raises
// "CUDA error: " + message.
struct InjectedFailure {
  const char* call;
  uint64_t nth;
  cudaError_t code;
  const char* message;
};
