// The neighbourhood engine: chunk sizing, halo tiles at the raster's edges,
// its context cache, the texture value range and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "cudahost/testing.h"
#include "engine/globals.h"
#include "engine/neighborhood_engine.h"
#include "engine_fixture.h"
#include "run_fixture.h"

namespace {

constexpr uint64_t kPlenty = uint64_t(1) << 40;

TEST(NeighborhoodChunkRows, BudgetsBlocksAndCaps) {
  // Per candidate R with width 100, halo 2, 1 band and 2 workers: on the
  // host the output plane and two tiles of R + 4 rows, on the device the
  // result plane, 400 bytes a row each.
  const auto host = [](uint64_t r) { return 2 * (400 * r + 2 * 400 * (r + 4)); };
  const auto dev = [](uint64_t r) { return 2 * 400 * r; };
  struct Case {
    const char* name;
    int32_t width, height, block_y, halo, bands, workers;
    uint64_t host_limit, vram_limit;
    int32_t expected;
  };
  const Case cases[] = {
      {"no limit reached: the largest multiple", 100, 1000, 64, 2, 1, 2, kPlenty, kPlenty, 960},
      {"host admits 3 blocks, not 4", 100, 1000, 64, 2, 1, 2, host(192), kPlenty, 192},
      {"device admits 3 blocks, not 4", 100, 1000, 64, 2, 1, 2, kPlenty, dev(250), 192},
      {"even one block is too much", 100, 1000, 64, 2, 1, 2, 10, 10, 64},
      {"shorter than two blocks: one block", 100, 100, 64, 2, 1, 2, 0, 0, 64},
      {"shorter than one block", 100, 40, 64, 2, 1, 2, kPlenty, kPlenty, 40},
      {"grid rows capped at 65535", 10, 200000, 1, 1, 1, 1, kPlenty, kPlenty, 65535},
      {"32-bit planes: multiple of the block below the cap", 100000, 100000, 512, 1, 1, 1,
       kPlenty, kPlenty, 20992},
      {"block taller than the cap: the cap", 100000, 70000, 30000, 1, 1, 1, kPlenty, kPlenty,
       21474},
  };
  for (const Case& c : cases)
    EXPECT_EQ(neighborhood_chunk_rows(c.width, c.height, c.block_y, c.halo, c.bands, c.workers,
                                      c.host_limit, c.vram_limit),
              c.expected)
        << c.name;
}

TEST(NeighborhoodSizes, HaloPlanesTileAndWorkers) {
  ExecutionPlan focal, terrain, texture, separate;
  focal.has_focal = true;
  focal.focal.radius = 4;
  terrain.has_terrain = true;
  terrain.n_out_bands = 3;
  texture.has_texture = true;
  texture.texture.window = 11;
  texture.n_out_bands = 18;
  separate = texture;
  separate.n_out_bands = 72;
  // Plenty of memory still gives chunks of one block: two per worker where
  // the rows allow, and as many as there are block rows otherwise.
  const NeighborhoodSizes f = plan_neighborhood(focal, 50, 30, 10, kPlenty, kPlenty);
  EXPECT_EQ(f.halo, 4);
  EXPECT_EQ(f.chunk_rows, 10);
  EXPECT_EQ(f.tile_bytes, 4u * 50 * (10 + 8));
  EXPECT_EQ(f.n_chunks, 3);
  const NeighborhoodSizes t = plan_neighborhood(terrain, 50, 30, 10, kPlenty, kPlenty);
  EXPECT_EQ(t.halo, 1);
  EXPECT_EQ(t.bands, 3);
  // The texture tile carries one more row below, for neighbours at dy = 1.
  const NeighborhoodSizes x = plan_neighborhood(texture, 50, 30, 10, kPlenty, kPlenty);
  EXPECT_EQ(x.halo, 5);
  EXPECT_EQ(x.tile_bytes, 4u * 50 * (10 + 10 + 1));
  EXPECT_EQ(plan_neighborhood(separate, 50, 30, 10, kPlenty, kPlenty).bands, 72);
  // Workers: as many as the device memory holds, at least one.
  // Workers: as many as the device memory holds, at least one. (A raster
  // shorter than two blocks has one chunk size whatever the limits.)
  const NeighborhoodSizes one_block = plan_neighborhood(texture, 50, 30, 20, kPlenty, kPlenty);
  ASSERT_EQ(one_block.chunk_rows, 20);
  const uint64_t per_worker = 2 * one_block.tile_bytes + 4 * one_block.plane_pixels * 18;
  EXPECT_EQ(plan_neighborhood(texture, 50, 30, 20, kPlenty, 2 * per_worker + 1).workers,
            std::min(2, max_workers));
  EXPECT_EQ(plan_neighborhood(texture, 50, 30, 20, kPlenty, 10).workers, 1);
}

// The raster's value at (x, y), with rows and columns beyond it clamped.
float clamped(const std::vector<float>& v, int w, int h, int x, int y) {
  return v[size_t(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)];
}

class NeighborhoodEngine : public StandInRunTest {
 protected:
  // Runs the chain into memory with a host budget (0: the process's).
  std::vector<float> run(const std::shared_ptr<Chain>& chain, uint64_t budget = 0) {
    const uint64_t before = host_memory_budget;
    if (budget) host_memory_budget = budget;
    auto result = chain->to_memory(false);
    host_memory_budget = before;
    return result->data;
  }
  size_t launches_of(const std::string& kernel) {
    size_t n = 0;
    for (const auto& r : cudahost::testing::launch_log()) n += r.kernel == kernel;
    return n;
  }
};

float ramp(int, int x, int y) { return float((x * 7 + y * 13) % 29) + 0.25f * float(x); }

// One chunk (the source is a single block) and eight-row chunks (blocks of
// eight rows, one byte of budget) give the same output, whatever the operation.
TEST_F(NeighborhoodEngine, ChunkedAndSingleChunkRunsAgree) {
  const auto whole = open_chain(raster("whole.tif", 37, 40, 1, {"BLOCKYSIZE=40"}, ramp));
  const auto strips = open_chain(raster("strips.tif", 37, 40, 1, {"BLOCKYSIZE=8"}, ramp));
  using Op = std::function<std::shared_ptr<Chain>(const std::shared_ptr<Chain>&)>;
  const std::pair<const char*, Op> cases[] = {
      {"focal mean r2", [](auto c) { return c->focal("mean", 2, "square", true); }},
      {"focal median r4 circle", [](auto c) { return c->focal("median", 4, "circle", true); }},
      {"focal max r15: halo taller than a chunk",
       [](auto c) { return c->focal("max", 15, "square", true); }},
      {"terrain",
       [](auto c) { return c->terrain({"hillshade", "slope"}, "degrees", 315, 45, "horn"); }},
      {"texture averaged", [](auto c) { return c->texture({}, 5, 8, "average", false, 0, 0); }},
      {"texture separate", [](auto c) { return c->texture({}, 3, 8, "separate", false, 0, 0); }},
  };
  for (const auto& [name, op] : cases) {
    cudahost::testing::clear_launch_log();
    const std::vector<float> single = run(op(whole), kPlenty);
    const size_t single_launches = cudahost::testing::launch_log().size();
    cudahost::testing::clear_launch_log();
    const std::vector<float> chunked = run(op(strips), 1);
    EXPECT_EQ(cudahost::testing::launch_log().size(), 5 * single_launches) << name;
    EXPECT_EQ(single, chunked) << name;
  }
}

// Halo rows beyond the raster repeat its first and last rows, also when the
// halo is taller than the whole raster.
TEST_F(NeighborhoodEngine, HalosRepeatTheEdgeRows) {
  const int w = 9, h = 6;
  const std::string src = raster("src.tif", w, h, 1, {"BLOCKYSIZE=2"}, ramp);
  const std::vector<float> values = read_band(src);
  for (int radius : {1, 2, 5, 7}) {  // 7 > height: every chunk's tile is all halo
    const std::vector<float> sums = run(open_chain(src)->focal("sum", radius, "square", true), 1);
    ASSERT_EQ(sums.size(), values.size());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        double expected = 0;
        for (int dy = -radius; dy <= radius; ++dy)
          for (int dx = -radius; dx <= radius; ++dx) expected += clamped(values, w, h, x + dx, y + dy);
        EXPECT_NEAR(sums[size_t(y) * w + x], expected, 1e-3 * std::abs(expected) + 1e-3)
            << "radius " << radius << " at " << x << "," << y;
      }
  }
}

TEST_F(NeighborhoodEngine, ShortLastChunkKeepsThePlaneStride) {
  const std::string src = raster("src.tif", 33, 21, 1, {"BLOCKYSIZE=8"}, ramp);
  const auto chain = open_chain(src)->terrain({"tpi", "slope"}, "degrees", 315, 45, "horn");
  cudahost::testing::clear_launch_log();
  const std::vector<float> chunked = run(chain, 1);
  const auto log = cudahost::testing::launch_log();
  ASSERT_EQ(log.size(), 3u);        // rows 8, 8 and 5
  EXPECT_EQ(log[2].grid.y, 1u);     // the last chunk's own rows only
  EXPECT_EQ(chunked, run(chain, kPlenty));
}

TEST_F(NeighborhoodEngine, OnlyTheFirstOperationRunsAndItsFirstPlaneIsTheResult) {
  const std::string src = raster("src.tif", 20, 12, 2, {"BLOCKYSIZE=4"},
                                 [](int b, int x, int y) { return ramp(b, x, y) * b; });
  const auto c = open_chain(src);
  // Focal before terrain before texture, whatever the chain's order.
  EXPECT_EQ(run(c->terrain({"slope"}, "degrees", 315, 45, "horn")->focal("min", 1, "square", true)),
            run(c->focal("min", 1, "square", true)));
  EXPECT_EQ(run(c->texture({}, 3, 8, "average", false, 0, 0)->terrain({"tpi"}, "degrees", 315, 45, "horn")),
            run(c->terrain({"tpi"}, "degrees", 315, 45, "horn")));
  // Metric order does not matter: planes follow the bit order, slope first.
  EXPECT_EQ(run(c->terrain({"tpi", "slope"}, "degrees", 315, 45, "horn")),
            run(c->terrain({"slope"}, "degrees", 315, 45, "horn")));
  // The band the algebra names first is the one read.
  EXPECT_EQ(run(c->algebra("B2 * 100")->focal("max", 1, "square", true)),
            run(open_chain(src)->algebra("B2")->focal("max", 1, "square", true)));
  EXPECT_NE(run(c->algebra("B2")->focal("max", 1, "square", true)),
            run(c->focal("max", 1, "square", true)));
}

TEST_F(NeighborhoodEngine, AZonalStepBesideANeighbourhoodOperationLeavesTheRunToIt) {
  const std::string src = raster("src.tif", 20, 12, 1, {"BLOCKYSIZE=4"}, ramp);
  Op zonal;
  zonal.kind = ZONAL;
  zonal.zonal.geojson =
      R"({"type":"Polygon","coordinates":[[[1000,5000],[1040,5000],[1040,4976],[1000,4976],[1000,5000]]]})";
  const auto focal = open_chain(src)->focal("max", 1, "square", true);
  auto with_zonal = std::make_shared<Chain>(*focal);
  with_zonal->ops.push_back(zonal);
  cudahost::testing::clear_launch_log();
  const std::vector<float> result = run(with_zonal);
  EXPECT_EQ(launches_of("kernel_zonal_reduction"), 0u);
  EXPECT_EQ(result, run(focal));
}

TEST_F(NeighborhoodEngine, ContextsAreCachedAndABusyCacheGivesPrivateOnes) {
  const std::string src = raster("src.tif", 24, 16, 1, {"BLOCKYSIZE=4"}, ramp);
  const auto chain = open_chain(src)->focal("mean", 2, "square", true);
  const std::vector<float> expected = run(chain);
  ASSERT_TRUE(neighborhood_contexts.valid);
  const cudaStream_t stream = neighborhood_contexts.contexts.at(0).stream;
  const cudaStream_t odd_stream = neighborhood_contexts.contexts.at(0).stream_odd;
  EXPECT_EQ(run(chain), expected);
  EXPECT_EQ(neighborhood_contexts.contexts.at(0).stream, stream);
  EXPECT_EQ(neighborhood_contexts.contexts.at(0).stream_odd, odd_stream);

  const auto live = cudahost::testing::live_resources();
  {
    std::lock_guard<std::mutex> busy(neighborhood_contexts.busy);
    EXPECT_EQ(run(open_chain(src)->focal("mean", 3, "square", true)),
              run(open_chain(src)->focal("mean", 3, "square", true)));
    EXPECT_EQ(neighborhood_contexts.key.halo, 2);  // untouched by the private runs
  }
  const auto after = cudahost::testing::live_resources();
  EXPECT_EQ(after.streams, live.streams);
  EXPECT_EQ(after.page_locked_allocations, live.page_locked_allocations);
  EXPECT_EQ(after.device_allocations, live.device_allocations);
  // Another key rebuilds the cache.
  run(open_chain(src)->focal("mean", 3, "square", true));
  EXPECT_EQ(neighborhood_contexts.key.halo, 3);
}

TEST_F(NeighborhoodEngine, FewerWorkersWhenDeviceMemoryIsShort) {
  const std::string src = raster("src.tif", 64, 32, 1, {"BLOCKYSIZE=8"}, ramp);
  const auto chain = open_chain(src)->focal("mean", 1, "square", true);
  const std::vector<float> expected = run(chain, 1);
  // Room for about one worker's tiles and planes.
  cudahost::testing::set_device_memory(cudahost::testing::device_memory_in_use() + 12000);
  EXPECT_EQ(run(chain, 1), expected);
  EXPECT_EQ(neighborhood_contexts.key.workers, 1);
}

TEST_F(NeighborhoodEngine, CudaFailuresAreReportedAndTheNextRunRecovers) {
  const std::string src = raster("src.tif", 30, 16, 1, {"BLOCKYSIZE=4"}, ramp);
  const auto chain = open_chain(src)->texture({}, 3, 4, "average", false, 0, 0);
  const std::vector<float> expected = run(chain);
  const std::pair<const char*, const char*> cases[] = {
      {"cudaHostAlloc", "CUDA error: out of memory"},
      {"cudaMemsetAsync", "CUDA error: out of memory"},
      {"launch", "CUDA error: out of memory"},
      {"cudaStreamQuery", "CUDA error: out of memory"},
      {"cudaEventCreateWithFlags", "CUDA error: out of memory"},
      {"cudaEventQuery", "CUDA error: out of memory"},
  };
  for (const auto& [call, message] : cases) {
    neighborhood_contexts.valid = false;  // the next run builds its contexts
    cudahost::testing::fail_call(call, 1, cudaErrorMemoryAllocation);
    try {
      run(chain);
      ADD_FAILURE() << call << " failure was not reported";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message) << call;
    }
    cudahost::testing::reset();
    EXPECT_EQ(run(chain), expected) << call;
  }
}

TEST_F(NeighborhoodEngine, TruncatedSourceIsAReadFailure) {
  const std::string src = raster("src.tif", 96, 96, 1,
                                 {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "COMPRESS=DEFLATE"},
                                 ramp);
  std::filesystem::resize_file(src, std::filesystem::file_size(src) / 2);
  const std::string out = file("out.tif");
  for (const auto& chain : {open_chain(src)->focal("mean", 1, "square", true),
                            open_chain(src)->texture({}, 3, 4, "average", false, 1, 50)}) {
    try {
      chain->save_local(out, false);
      ADD_FAILURE() << "a truncated source was read";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("Read failed: " + src + ", band 1: ", 0), 0u) << text;
      EXPECT_NE(text.find("TIFFReadEncodedTile() failed"), std::string::npos) << text;
    }
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

TEST_F(NeighborhoodEngine, TextureRangeLeavesNothingBesideTheSource) {
  const std::string src = raster("src.tif", 20, 12, 1, {"BLOCKYSIZE=4"}, ramp);
  const auto automatic = run(open_chain(src)->texture({}, 3, 8, "average", false, 0, 0));
  EXPECT_FALSE(std::filesystem::exists(src + ".aux.xml"));
  // The same range given explicitly gives the same result.
  const std::vector<float> values = read_band(src);
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  EXPECT_EQ(automatic, run(open_chain(src)->texture({}, 3, 8, "average", false, *lo, *hi)));
  // Stored statistics are trusted when both bounds are known.
  {
    GDALDataset* ds = GDALDataset::FromHandle(GDALOpen(src.c_str(), GA_Update));
    ds->GetRasterBand(1)->SetStatistics(*lo, *hi + 100.0, 1.0, 1.0);
    GDALClose(ds);
  }
  EXPECT_EQ(run(open_chain(src)->texture({}, 3, 8, "average", false, 0, 0)),
            run(open_chain(src)->texture({}, 3, 8, "average", false, *lo, *hi + 100.0f)));
}

// With log_scale the automatic range is in decibels, like the values the
// kernel quantises: 1 .. 1000 is 0 .. 30 dB.
TEST_F(NeighborhoodEngine, LogScaleRangeIsInDecibels) {
  const std::string src = raster("src.tif", 16, 12, 1, {"BLOCKYSIZE=4"}, [](int, int x, int y) {
    return float(std::pow(10.0, 3.0 * ((x * 5 + y * 3) % 16) / 15.0));
  });
  const auto automatic = run(open_chain(src)->texture({}, 3, 8, "average", true, 0, 0));
  EXPECT_EQ(automatic, run(open_chain(src)->texture({}, 3, 8, "average", true, 0, 30)));
  EXPECT_TRUE(std::any_of(automatic.begin(), automatic.end(), [](float v) { return v < 0.9f; }));
}

TEST_F(NeighborhoodEngine, NoValidPixelIsRefusedBeforeAnyChunk) {
  const std::string src = raster("src.tif", 10, 10, 1, {}, [](int, int, int) { return -5.0f; });
  {
    GDALDataset* ds = GDALDataset::FromHandle(GDALOpen(src.c_str(), GA_Update));
    ds->GetRasterBand(1)->SetNoDataValue(-5.0);
    GDALClose(ds);
  }
  cudahost::testing::clear_launch_log();
  try {
    run(open_chain(src)->texture({}, 3, 8, "average", false, 0, 0));
    FAIL() << "a range without valid pixels was used";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "texture: cannot compute the value range of: " + src);
  }
  EXPECT_TRUE(cudahost::testing::launch_log().empty());
  EXPECT_FALSE(std::filesystem::exists(src + ".aux.xml"));
}

}  // namespace
