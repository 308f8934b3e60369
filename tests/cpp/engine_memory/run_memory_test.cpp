// What a pixel run allocates per chunk stays within host_memory_budget, for
// both interleaves and with a clip: the staging and output planes of every
// worker (page-locked, sized by the contexts the run built) plus every large
// heap block allocated while the run works (scratch copies of a chunk would
// be such blocks), counted by replacing the global operator new.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <malloc.h>
#include <new>

#include "engine/globals.h"
#include "engine/pixel_engine.h"
#include "engine/stream_context.h"
#include "engine_fixture.h"
#include "pipeline/plan.h"
#include "pipeline/raster_io.h"

namespace {

// Blocks below this size are bookkeeping (GDAL's, the engine's, the runtime's
// launch records and queues, whose size varies with thread timing), not chunk
// data: a copy of one chunk's planes here is well over 1 MB.
constexpr size_t kLargeBlock = 256 * 1024;

std::atomic<bool> counting{false};
std::atomic<int64_t> live_large{0};
std::atomic<int64_t> peak_large{0};

void note_allocation(size_t size) {
  if (!counting.load() || size < kLargeBlock) return;
  const int64_t now = live_large.fetch_add(int64_t(size)) + int64_t(size);
  int64_t peak = peak_large.load();
  while (now > peak && !peak_large.compare_exchange_weak(peak, now)) {
  }
}

void note_release(void* p) {
  if (!p || !counting.load()) return;
  const size_t size = malloc_usable_size(p);
  if (size >= kLargeBlock) live_large.fetch_sub(int64_t(size));
}

}  // namespace

// Every form of the global operator new and delete, so that no block crosses
// between these and the runtime's own.
void* operator new(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  note_allocation(malloc_usable_size(p));
  return p;
}
void* operator new(size_t size, std::align_val_t align) {
  const size_t a = std::max(sizeof(void*), size_t(align));
  void* p = nullptr;
  if (posix_memalign(&p, a, size ? size : 1) != 0) throw std::bad_alloc();
  note_allocation(malloc_usable_size(p));
  return p;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return operator new(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new[](size_t size, std::align_val_t align) { return operator new(size, align); }
void* operator new[](size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t& t) noexcept {
  return operator new(size, align, t);
}
void operator delete(void* p) noexcept {
  note_release(p);
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  operator delete(p);
}

namespace {

class RunMemory : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    saved_budget_ = host_memory_budget;
  }
  void TearDown() override {
    host_memory_budget = saved_budget_;
    EngineTest::TearDown();
  }
  uint64_t saved_budget_ = 0;
};

TEST_F(RunMemory, AChunkOfEveryWorkerFitsTheHostBudget) {
  const uint64_t budget = 4 * 1024 * 1024;  // above one block of every worker, clipped too
  const std::string everything =
      R"({"type":"Polygon","coordinates":[[[0,9000],[9000,9000],[9000,0],[0,0],[0,9000]]]})";
  const struct {
    const char* interleave;
    bool clip;
  } cases[] = {{"INTERLEAVE=PIXEL", false}, {"INTERLEAVE=BAND", false}, {"INTERLEAVE=PIXEL", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.interleave) + (c.clip ? " clipped" : ""));
    const std::string src =
        raster(std::string("src_") + c.interleave + (c.clip ? "_clip" : "") + ".tif", 1000, 600,
               3, {c.interleave, "BLOCKYSIZE=16"});
    auto chain = open_chain(src)->algebra("B3 - B1 + B2 * 0");
    if (c.clip) chain = chain->clip(everything);
    ExecutionPlan plan = compile_plan(chain->ops, read_raster_info(src), src);
    std::vector<float> rows(size_t(1000) * 600, -1.0f);
    plan.result_sink = [&rows](int width, int n, float* data, int y0) {
      std::copy(data, data + size_t(width) * n, rows.begin() + size_t(y0) * width);
    };

    host_memory_budget = budget;
    // A first run lets the runtime build what it keeps between launches
    // (worker threads, fiber stacks): only what a run allocates counts.
    run_engine_pixel(src, plan, false);
    live_large = 0;
    peak_large = 0;
    counting = true;
    run_engine_pixel(src, plan, false);
    counting = false;

    for (int y = 0; y < 600; ++y)
      for (int x = 0; x < 1000; ++x)
        ASSERT_EQ(rows[size_t(y) * 1000 + x], default_pixel(3, x, y) - default_pixel(1, x, y))
            << x << "," << y;
    // The contexts the run built: n_bands input planes and one output plane
    // of plane_bytes each, and a span row per chunk row when it clips.
    ASSERT_TRUE(pixel_contexts.valid);
    const PixelCacheKey& key = pixel_contexts.key;
    const uint64_t per_worker = key.plane_bytes * uint64_t(key.band_count + 1) +
                                (key.has_clip ? uint64_t(key.chunk_rows) * sizeof(GpuSpanRow) : 0);
    const uint64_t staging = per_worker * uint64_t(key.workers);
    EXPECT_LE(staging + uint64_t(peak_large.load()), budget)
        << "staging " << staging << ", heap blocks " << peak_large.load();
  }
}

}  // namespace
