// Zonal runs: chunking with the host budget, the two alternating buffer sets,
// the cache and its busy rule, and what a failed run leaves behind.
#include <gtest/gtest.h>

#include <limits>

#include "engine/zonal_engine.h"
#include "run_fixture.h"

namespace {

// The fixture's grid: origin (1000, 5000), 2 m pixels. A rectangle of pixel
// rows r0..r1 and columns c0..c1 whose edges lie where every rasterisation
// rule agrees: the top on a row edge, the others a quarter pixel inside.
std::string ring(int c0, int r0, int c1, int r1) {
  // The left edge sits a quarter pixel inside column c0 and the right edge a quarter pixel before
  // the far side of column c1; with c0 = 2, x0 = 1004.5, inside pixel 2's span of 1004 to 1006.
  const double x0 = 1000 + 2 * (c0 + 0.25), x1 = 1000 + 2 * (c1 + 0.75);
  // y0 lies exactly on the top edge of row r0, and y1 a quarter pixel above the bottom of row r1;
  // with r1 = 94, y1 = 5000 - 189.5 = 4810.5, inside row 94's span of 4810 to 4812.
  const double y0 = 5000 - 2.0 * r0, y1 = 5000 - 2 * (r1 + 0.75);
  // The ring closes on its first corner; std::to_string prints six decimals, and every coordinate
  // is a multiple of 0.5, so none is rounded.
  return "[[[" + std::to_string(x0) + "," + std::to_string(y0) + "],[" + std::to_string(x1) + "," +
         std::to_string(y0) + "],[" + std::to_string(x1) + "," + std::to_string(y1) + "],[" +
         std::to_string(x0) + "," + std::to_string(y1) + "],[" + std::to_string(x0) + "," +
         std::to_string(y0) + "]]]";
}

// Each ring is one polygon of the collection; no rings gives an empty coordinates list.
std::string multipolygon(const std::vector<std::string>& rings) {
  std::string text = R"({"type":"MultiPolygon","coordinates":[)";
  for (size_t i = 0; i < rings.size(); ++i) text += (i ? "," : "") + rings[i];
  return text + "]}";
}

// Inclusive pixel bounds in the same order as ring's arguments, so one Rect drives both the
// geometry and the reference.
struct Rect {
  int c0, r0, c1, r1;
};

// Statistics of the pixels that each zone wins (later zones win overlaps),
// in double, from the pixel function.
std::vector<ZoneResult> expected_zones(const std::vector<Rect>& rects, int width, int height,
                                       int band) {
  // Zone ids are 1-based, in the order of the rectangles.
  std::vector<ZoneResult> zones(rects.size());
  std::vector<double> sums_sq(rects.size(), 0.0);
  for (size_t z = 0; z < zones.size(); ++z) {
    zones[z].zone_id = int(z) + 1;
    // These start values stay in place for a zone that wins no pixel; the first test checks the
    // engine keeps the same ones.
    zones[z].min = std::numeric_limits<float>::max();
    zones[z].max = -double(std::numeric_limits<float>::max());
  }
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The loop does not break, so the last rectangle that holds the pixel owns it.
      int owner = -1;
      for (size_t z = 0; z < rects.size(); ++z)
        if (x >= rects[z].c0 && x <= rects[z].c1 && y >= rects[z].r0 && y <= rects[z].r1)
          owner = int(z);
      // Pixels outside every zone add to no statistic.
      if (owner < 0) continue;
      const double v = default_pixel(band, x, y);
      ZoneResult& zone = zones[owner];
      zone.count += 1;
      zone.sum += v;
      sums_sq[owner] += v * v;
      zone.min = std::min(zone.min, v);
      zone.max = std::max(zone.max, v);
    }
  // Zones with no pixels are skipped, so there is no division by zero.
  for (size_t z = 0; z < zones.size(); ++z) {
    if (zones[z].count == 0) continue;
    zones[z].mean = zones[z].sum / zones[z].count;
    // Population deviation from the mean of squares minus the squared mean.
    zones[z].std_dev = std::sqrt(sums_sq[z] / zones[z].count - zones[z].mean * zones[z].mean);
  }
  return zones;
}

void expect_zones(const std::vector<ZoneResult>& actual, const std::vector<ZoneResult>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t z = 0; z < actual.size(); ++z) {
    EXPECT_EQ(actual[z].zone_id, expected[z].zone_id);
    EXPECT_EQ(actual[z].count, expected[z].count) << "zone " << z + 1;
    EXPECT_EQ(actual[z].sum, expected[z].sum) << "zone " << z + 1;  // integer pixels: exact
    EXPECT_EQ(actual[z].min, expected[z].min) << "zone " << z + 1;
    EXPECT_EQ(actual[z].max, expected[z].max) << "zone " << z + 1;
    EXPECT_DOUBLE_EQ(actual[z].mean, expected[z].mean) << "zone " << z + 1;
    // The tolerance scales with 1 + std_dev, so it stays meaningful both near zero and for large
    // spreads.
    EXPECT_NEAR(actual[z].std_dev, expected[z].std_dev, 1e-9 * (1 + expected[z].std_dev));
  }
}

using ZonalRun = StandInRunTest;

// Width 40 and 8-row strips: a budget of 24 bytes x 40 pixels x 40 rows gives
// chunks of 40 rows, so 100 rows are read as 40, 40 and 20.
TEST_F(ZonalRun, TwoAndAHalfChunksAlternateTheSetsAndMatchTheReference) {
  const int width = 40, height = 100;
  const std::string src = raster("src.tif", width, height, 2, {"BLOCKYSIZE=8"});
  // The third rectangle crosses the first over rows 38 to 45 and wins those pixels; the fourth
  // starts at column 60, past the width of 40, so it gets none.
  const std::vector<Rect> rects = {{2, 5, 9, 94}, {30, 0, 39, 99}, {5, 38, 35, 45}, {60, 5, 70, 9}};
  std::vector<std::string> rings;
  for (const Rect& r : rects) rings.push_back(ring(r.c0, r.r0, r.c1, r.r1));
  const std::string geojson = multipolygon(rings);

  host_memory_budget = 24ull * width * 40;
  cudahost::testing::clear_launch_log();
  const std::vector<ZoneResult> chunked = open_chain(src)->zonal_stats(geojson, {}, 2, false);
  const auto log = cudahost::testing::launch_log();
  ASSERT_EQ(log.size(), 3u);
  // One thread per pixel in blocks of 256: 40 x 40 = 1600 pixels need 7 blocks, and the last 40 x
  // 20 = 800 need 4.
  const unsigned int blocks[] = {(40 * 40 + 255) / 256, (40 * 40 + 255) / 256, (40 * 20 + 255) / 256};
  for (size_t k = 0; k < log.size(); ++k) {
    EXPECT_EQ(log[k].kernel, "kernel_zonal_reduction");
    EXPECT_EQ(log[k].grid.x, blocks[k]) << "chunk " << k;
  }
  // Chunks alternate between two stream contexts, so the first and third chunk share a stream and
  // the second uses the other.
  EXPECT_EQ(log[0].stream, log[2].stream) << "sets A, B, A";
  EXPECT_NE(log[0].stream, log[1].stream);
  expect_zones(chunked, expected_zones(rects, width, height, 2));
  // This is the largest float, widened to double.
  EXPECT_EQ(chunked[3].min, 3.4028234663852886e38) << "a zone off the raster keeps its start";
  EXPECT_EQ(chunked[3].max, -3.4028234663852886e38);
  EXPECT_EQ(chunked[3].mean, 0.0);
  EXPECT_EQ(chunked[3].std_dev, 0.0);

  // 2^32 bytes hold all 100 rows at once; the one-chunk result asked for only "mean" must still
  // equal the chunked one in every field.
  host_memory_budget = 1ull << 32;  // one chunk
  expect_zones(open_chain(src)->zonal_stats(geojson, {"mean"}, 2, false), chunked);
}

struct ChunkRowsCase {
  int width, height, block_y;
  uint64_t budget;
  int expected;
};

class ZonalChunkRows : public ::testing::TestWithParam<ChunkRowsCase> {};

// The chunk height is a whole number of blocks that fits the budget, never less than one block and
// never more than the raster's height.
TEST_P(ZonalChunkRows, WholeBlocksWithinTheBudget) {
  const ChunkRowsCase& c = GetParam();
  EXPECT_EQ(zonal_chunk_rows(grid_of(c.width, c.height, c.block_y), c.budget), c.expected);
}

// 24 x 40 x 23 allows 23 rows, rounded down to two 8-row blocks (16); 2^40 allows everything, but
// whole blocks stop at 96 of 100 rows; the last budget exceeds 2^31 and the whole 5000 x 4000
// raster, so it gives all 4000 rows.
INSTANTIATE_TEST_SUITE_P(
    Budgets, ZonalChunkRows,
    ::testing::Values(ChunkRowsCase{40, 100, 8, 24 * 40 * 40, 40},   // a multiple of the block
                      ChunkRowsCase{40, 100, 8, 24 * 40 * 23, 16},   // rounded down to blocks
                      ChunkRowsCase{40, 100, 8, 24 * 40 * 12, 8},    // below two blocks: one
                      ChunkRowsCase{40, 100, 8, 0, 8},               // nothing fits: one block
                      ChunkRowsCase{40, 100, 8, 1ull << 40, 96},     // whole blocks within the height
                      ChunkRowsCase{40, 5, 8, 1ull << 40, 5},        // lower than one block
                      ChunkRowsCase{5000, 4000, 1, 2252800000ull, 4000}));

// Points, lines, an empty multipolygon and a collection holding only a point contain no polygon:
// the result is empty and no device or page-locked memory is allocated.
TEST_F(ZonalRun, DocumentsWithoutZonesGiveNothingAndLeaveTheGpuAlone) {
  const std::string src = raster("src.tif", 20, 20, 1);
  for (const char* geojson :
       {R"({"type":"Point","coordinates":[1010,4990]})",
        R"({"type":"LineString","coordinates":[[1000,5000],[1020,4980]]})",
        R"({"type":"MultiPolygon","coordinates":[]})",
        R"({"type":"GeometryCollection","geometries":[{"type":"Point","coordinates":[1,2]}]})"}) {
    // Clearing the counters before each document makes each check cover that document's run alone.
    cudahost::testing::reset();
    EXPECT_TRUE(open_chain(src)->zonal_stats(geojson, {}, 1, true).empty()) << geojson;
    EXPECT_EQ(cudahost::testing::call_count("cudaMalloc"), 0u) << geojson;
    EXPECT_EQ(cudahost::testing::call_count("cudaHostAlloc"), 0u) << geojson;
    EXPECT_TRUE(cudahost::testing::launch_log().empty()) << geojson;
  }
}

TEST_F(ZonalRun, TheCacheIsReusedForItsKeyAndStillStartsFromResetAccumulators) {
  const std::string src = raster("src.tif", 30, 30, 1);
  const std::string one = multipolygon({ring(0, 0, 9, 9)});
  const std::vector<ZoneResult> first = open_chain(src)->zonal_stats(one, {}, 1, false);
  ASSERT_TRUE(zonal_context.valid);
  // The stream is kept so that the next check can show the same context was reused.
  const cudaStream_t stream = zonal_context.buffers.context.stream;
  // Only the second run is counted from here, and it must allocate nothing.
  cudahost::testing::reset();
  expect_zones(open_chain(src)->zonal_stats(one, {}, 1, false), first);
  EXPECT_EQ(cudahost::testing::call_count("cudaMalloc"), 0u);
  EXPECT_EQ(cudahost::testing::call_count("cudaHostAlloc"), 0u);
  EXPECT_EQ(zonal_context.buffers.context.stream, stream);
  // Another zone count rebuilds it.
  open_chain(src)->zonal_stats(multipolygon({ring(0, 0, 9, 9), ring(3, 3, 5, 5)}), {}, 1, false);
  EXPECT_EQ(zonal_context.key.count, 2);
  EXPECT_EQ(zonal_context.buffers.context.zone_capacity, 2);
}

TEST_F(ZonalRun, ABusyCacheGivesPrivateBuffersReleasedAtTheEnd) {
  const std::string src = raster("src.tif", 30, 30, 1);
  const std::string geojson = multipolygon({ring(0, 0, 9, 9)});
  const std::vector<ZoneResult> reference = open_chain(src)->zonal_stats(geojson, {}, 1, false);
  const ZonalCacheKey key = zonal_context.key;
  const auto before = cudahost::testing::live_resources();
  {
    // While the cache counts as busy, a run with another key must get private buffers and leave
    // the cache alone.
    BusyElsewhere<decltype(zonal_context)> busy(zonal_context);
    // A width of 31 instead of 30 gives a different key.
    const std::string other = raster("other.tif", 31, 30, 1);  // another key
    const std::string shifted = multipolygon({ring(0, 0, 9, 9), ring(1, 1, 2, 2)});
    const auto zones = open_chain(other)->zonal_stats(shifted, {}, 1, false);
    ASSERT_EQ(zones.size(), 2u);
    // ring(1, 1, 2, 2) covers 2 x 2 pixels, and as the later zone it wins all four.
    EXPECT_EQ(zones[1].count, 4);
  }
  const auto after = cudahost::testing::live_resources();
  // Equal counts after the scope show that the private buffers and stream were freed.
  EXPECT_EQ(after.device_allocations, before.device_allocations);
  EXPECT_EQ(after.page_locked_allocations, before.page_locked_allocations);
  EXPECT_EQ(after.streams, before.streams);
  EXPECT_TRUE(zonal_context.key == key);
  // The untouched cache still serves the first key correctly.
  expect_zones(open_chain(src)->zonal_stats(geojson, {}, 1, false), reference);
}

TEST_F(ZonalRun, EveryBandOfTheSourceIsReadAndOthersAreRefusedBeforeTheGpu) {
  const std::string src = raster("src.tif", 12, 12, 3);
  const std::vector<Rect> rects = {{1, 1, 6, 6}};
  const std::string geojson = multipolygon({ring(1, 1, 6, 6)});
  for (int band : {1, 2, 3})
    expect_zones(open_chain(src)->zonal_stats(geojson, {}, band, false),
                 expected_zones(rects, 12, 12, band));
  // Band 0, negative bands and bands past the third are rejected with no device or page-locked
  // allocation.
  for (int band : {0, -4, 4, 99}) {
    cudahost::testing::reset();
    EXPECT_THROW(open_chain(src)->zonal_stats(geojson, {}, band, false), std::runtime_error);
    EXPECT_EQ(cudahost::testing::call_count("cudaMalloc"), 0u) << band;
    EXPECT_EQ(cudahost::testing::call_count("cudaHostAlloc"), 0u) << band;
  }
}

class ZonalCudaFailures : public ZonalRun, public ::testing::WithParamInterface<InjectedFailure> {};

TEST_P(ZonalCudaFailures, RaiseTheRuntimeTextAndTheNextRunRecovers) {
  const InjectedFailure& c = GetParam();
  const int width = 40, height = 100;
  const std::string src = raster("src.tif", width, height, 1, {"BLOCKYSIZE=8"});
  const std::vector<Rect> rects = {{2, 5, 9, 94}};
  const std::string geojson = multipolygon({ring(2, 5, 9, 94)});
  host_memory_budget = 24ull * width * 40;
  // Invalidating the cache makes this run allocate, so failures in allocation calls are reached.
  zonal_context.valid = false;  // this run builds the cache
  cudahost::testing::fail_call(c.call, c.nth, c.code);
  try {
    open_chain(src)->zonal_stats(geojson, {}, 1, false);
    FAIL() << c.call << " failure was not reported";
  } catch (const std::runtime_error& e) {
    // The error text is "CUDA error: " followed by the runtime's own message.
    EXPECT_EQ(std::string(e.what()), std::string("CUDA error: ") + c.message) << c.call;
  }
  // Clearing the injected failure and rerunning shows the failed run left no half-built cache that
  // gives wrong results.
  cudahost::testing::reset();
  expect_zones(open_chain(src)->zonal_stats(geojson, {}, 1, false),
               expected_zones(rects, width, height, 1));
}

// The second number picks which call fails; "launch" 2 fails the second of three chunks' kernels.
INSTANTIATE_TEST_SUITE_P(
    RuntimeCalls, ZonalCudaFailures,
    ::testing::Values(
        InjectedFailure{"cudaMalloc", 2, cudaErrorMemoryAllocation, "out of memory"},
        InjectedFailure{"cudaHostAlloc", 4, cudaErrorMemoryAllocation, "out of memory"},
        InjectedFailure{"cudaStreamCreate", 2, cudaErrorMemoryAllocation, "out of memory"},
        InjectedFailure{"cudaMemset", 1, cudaErrorInvalidValue, "invalid argument"},
        InjectedFailure{"launch", 2, cudaErrorInvalidConfiguration, "invalid configuration argument"},
        InjectedFailure{"cudaStreamQuery", 1, cudaErrorLaunchFailure,
                        "unspecified launch failure"}));

TEST_F(ZonalRun, AReadFailureMidRunReleasesTheRunsResources) {
  const std::string src = raster("src.tif", 256, 256, 1,
                                 {"TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=32", "COMPRESS=DEFLATE"});
  // Cutting the compressed file to two thirds leaves its later tiles unreadable.
  std::filesystem::resize_file(src, std::filesystem::file_size(src) * 2 / 3);
  // This budget gives 64-row chunks, two blocks of 32, so some chunks run before the damaged tiles
  // are reached.
  host_memory_budget = 24ull * 256 * 64;
  const std::string geojson = multipolygon({ring(0, 0, 255, 255)});
  // An intact source of the same shape builds the cache first, so the baseline already includes it
  // and only what the failing run takes would show.
  open_chain(raster("warm.tif", 256, 256, 1))->zonal_stats(geojson, {}, 1, false);
  const auto before = cudahost::testing::live_resources();
  cudahost::testing::clear_launch_log();
  try {
    open_chain(src)->zonal_stats(geojson, {}, 1, false);
    FAIL() << "a truncated source was read";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Read failed: " + src + ", band 1: ", 0), 0u) << text;
    EXPECT_NE(text.find("TIFFReadEncodedTile() failed"), std::string::npos) << text;
  }
  const auto after = cudahost::testing::live_resources();
  EXPECT_EQ(after.device_allocations, before.device_allocations);
  EXPECT_EQ(after.page_locked_allocations, before.page_locked_allocations);
  // At least one kernel ran, so the failure came mid-run, after buffers were in use.
  EXPECT_GT(cudahost::testing::launch_log().size(), 0u) << "the failure came after a kernel";
}

}  // namespace
