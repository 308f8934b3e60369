// Chunk sizing, plane padding and the process-wide planning numbers.
#include <gtest/gtest.h>

#include "engine/globals.h"
#include "engine/pixel_engine.h"
#include "remote/s3_location.h"

namespace {

RasterInfo grid(int width, int height, int block_y) {
  RasterInfo info;
  info.width = width;
  info.height = height;
  info.block_y = block_y;
  return info;
}

struct ChunkCase {
  int width, height, block_y, workers, bands;
  bool remote;
  uint64_t budget;
  int expected;
};

TEST(PixelChunkRows, FollowsTheLocalAndRemoteRules) {
  const uint64_t big = uint64_t(1) << 40;  // no budget bound
  const ChunkCase cases[] = {
      {1000, 10000, 256, 11, 1, false, big, 1024},  // ceil(10000/11)=910 -> 4 blocks
      {1000, 100, 256, 11, 1, false, big, 256},     // fewer rows than a block
      {1000, 5000, 1, 11, 1, false, big, 455},
      {1000, 512, 512, 11, 1, false, big, 512},
      {1000, 1, 512, 4, 1, false, big, 512},
      // Remote rows count the fetched blocks beside the planes: rows_fit 1554.
      {10980, 10980, 512, 11, 1, true, 2252800000ull, 1536},
      {10980, 10980, 512, 11, 3, true, 2252800000ull, 512},  // rows_fit 666 < two blocks
      {10980, 10980, 512, 11, 1, true, 100000000ull, 512},   // rows_fit 69 < one block
  };
  for (const ChunkCase& c : cases) {
    EXPECT_EQ(pixel_chunk_rows(grid(c.width, c.height, c.block_y), c.workers, c.bands, c.remote,
                               c.budget),
              c.expected)
        << c.width << "x" << c.height << " block " << c.block_y << " remote " << c.remote;
  }
}

TEST(PixelChunkRows, LocalRunsStayWithinTheHostBudget) {
  // 40000 x 40000, 4 bands, 11 workers: one chunk per worker is 3840 rows, and
  // a row of every worker's staging (4 in, 1 out) takes 8.8 MB. A budget of
  // 10.736 GB fits 1220 rows: 4 blocks of 256.
  const RasterInfo src = grid(40000, 40000, 256);
  EXPECT_EQ(pixel_chunk_rows(src, 11, 4, false, uint64_t(1) << 40), 3840);
  EXPECT_EQ(pixel_chunk_rows(src, 11, 4, false, 10736000000ull), 1024);
  // A budget below one block still gives one block.
  EXPECT_EQ(pixel_chunk_rows(src, 11, 4, false, 1000), 256);
}

TEST(PaddedPlaneBytes, StartsEveryPlaneOnSixteenBytes) {
  EXPECT_EQ(padded_plane_bytes(3, 5), 64u);   // 60 bytes -> 64
  EXPECT_EQ(padded_plane_bytes(2, 2), 16u);   // already aligned
  EXPECT_EQ(padded_plane_bytes(7, 1), 32u);   // 28 -> 32
  EXPECT_EQ(padded_plane_bytes(100000, 100000), 40000000000ull);  // no 32-bit overflow
}

TEST(ProcessWideValues, WorkerCountAndBudgetFormulas) {
  const int limits[][2] = {{1, 1}, {4, 4}, {11, 11}, {12, 11}, {64, 11}, {0, 1}, {-3, 1}};
  for (const auto& l : limits) EXPECT_EQ(workers_for(l[0]), l[1]) << l[0];
  EXPECT_EQ(budget_for(1000000ull * 4096ull), 2252800000ull);
  EXPECT_GE(max_workers, 1);
  EXPECT_LE(max_workers, 11);
}

TEST(ProcessWideValues, BudgetIsComputedOnce) {
  init_host_budget();
  const uint64_t first = host_memory_budget;
  EXPECT_GT(first, 0u);
  init_host_budget();
  EXPECT_EQ(host_memory_budget, first);
}

TEST(RemotePaths, ArePrefixMatchedCaseSensitively) {
  EXPECT_TRUE(is_s3_path("s3://bucket/key.tif"));
  EXPECT_TRUE(is_s3_path("/vsis3/bucket/key.tif"));
  EXPECT_TRUE(is_s3_path("/vsis3_streaming/bucket/key.tif"));
  EXPECT_FALSE(is_s3_path("S3://bucket/key.tif"));
  EXPECT_FALSE(is_s3_path("/VSIS3/bucket/key.tif"));
  EXPECT_FALSE(is_s3_path("vsis3/bucket/key.tif"));
  EXPECT_FALSE(is_s3_path("/data/s3://x.tif"));
}

}  // namespace
