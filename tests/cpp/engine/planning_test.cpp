// Chunk sizing, plane padding and the process-wide planning numbers.
#include <gtest/gtest.h>

#include <numeric>

#include "engine/globals.h"
#include "engine/neighborhood_engine.h"
#include "engine/pixel_engine.h"
#include "engine/run_plan.h"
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

// A clipped row stages 8196 bytes for the mask kernel however narrow it is:
// a clipped run's chunks stay within 512 rows (or one taller block), so a
// tall narrow raster does not stage hundreds of megabytes of span records.
TEST(PixelChunkRows, ClippedRunsStageAFewHundredRowsAtATime) {
  const uint64_t big = uint64_t(1) << 40;
  const struct {
    int width, height, block_y;
    bool remote, clip;
    int expected;
  } cases[] = {
      {8, 200000, 16, false, false, 18192},  // unclipped: about a chunk per worker
      {8, 200000, 16, false, true, 512},
      {8, 200000, 16, true, true, 512},
      {8, 200000, 48, false, true, 480},     // whole blocks below the bound
      {8, 200000, 1024, false, true, 1024},  // a taller block: one block
      {8, 300, 16, false, true, 32},         // a chunk per worker is less
  };
  for (const auto& c : cases)
    EXPECT_EQ(pixel_chunk_rows(grid(c.width, c.height, c.block_y), 11, 1, c.remote, big, c.clip),
              c.expected)
        << c.width << "x" << c.height << " block " << c.block_y << " remote " << c.remote
        << " clip " << c.clip;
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

// Chunks and workers follow the work: the engine's search is the upper bound,
// every worker gets two chunks where the raster has the rows for it, and no
// worker is planned without a chunk.
struct WorkCase {
  const char* name;
  int searched, height, block_y, worker_limit;
  bool writing;
  int rows, chunks, workers;
};

TEST(WorkSizedChunks, PlanningTable) {
  const WorkCase cases[] = {
      {"8000-row DEM, 512 blocks, written", 7680, 8000, 512, 8, true, 512, 16, 8},
      {"8000 rows in 256-row blocks, in memory", 7680, 8000, 256, 8, false, 256, 32, 8},
      {"8000 rows in 256-row blocks, written: whole output blocks", 7680, 8000, 256, 8, true, 512,
       16, 8},
      {"one-row strips, written: the search is below one output block", 455, 5000, 1, 11, true,
       227, 23, 11},
      {"fewer block rows than two per worker", 2048, 2000, 256, 8, false, 256, 8, 8},
      {"fewer output blocks than workers", 2048, 2000, 256, 8, true, 512, 4, 4},
      {"shorter than a block", 256, 100, 256, 11, false, 256, 1, 1},
      {"the search bounds the chunk", 64, 100000, 16, 4, false, 64, 1563, 4},
      {"a team of one still gets two chunks", 96, 100, 8, 1, false, 48, 3, 1},
      {"blocks of 384 rows, written: multiples of both", 7680, 8000, 384, 8, true, 1536, 6, 6},
      {"no rows", 256, 0, 256, 8, false, 256, 0, 1},
  };
  for (const WorkCase& c : cases) {
    const ChunkPlan p = plan_chunks(c.searched, c.height, c.block_y, c.worker_limit, c.writing);
    EXPECT_EQ(p.chunk_rows, c.rows) << c.name;
    EXPECT_EQ(p.n_chunks, c.chunks) << c.name;
    EXPECT_EQ(p.workers, c.workers) << c.name;
    // The rules themselves, whatever the numbers above.
    EXPECT_LE(p.chunk_rows, std::max(c.searched, c.block_y)) << c.name;
    EXPECT_EQ(p.chunk_rows % c.block_y, 0) << c.name;
    if (c.writing && p.chunk_rows >= std::lcm(c.block_y, 512)) {
      EXPECT_EQ(p.chunk_rows % 512, 0) << c.name;
    }
    EXPECT_LE(p.workers, std::max(1, p.n_chunks)) << c.name;
    const int granules = c.height / (c.writing && c.searched >= std::lcm(c.block_y, 512)
                                         ? std::lcm(c.block_y, 512)
                                         : c.block_y);
    if (c.searched >= c.block_y && granules >= 2 * c.worker_limit) {
      EXPECT_GE(p.n_chunks, 2 * p.workers) << c.name;
    }
  }
}

// The neighbourhood engine on the 8000 x 8000 DEM: its search allows 7680
// rows, yet a run builds contexts only for the workers its chunks keep busy.
TEST(WorkSizedChunks, NeighbourhoodRunsSizeTheirBuffersAndTeamToTheChunks) {
  ExecutionPlan slope;
  slope.has_terrain = true;
  slope.n_out_bands = 1;
  const uint64_t plenty = uint64_t(1) << 40;
  const NeighborhoodSizes s = plan_neighborhood(slope, 8000, 8000, 512, plenty, plenty, true);
  EXPECT_EQ(s.chunk_rows % 512, 0);
  EXPECT_LT(s.chunk_rows, 7680);
  // 15 whole output blocks: two chunks per worker for up to 7 workers.
  EXPECT_GE(s.n_chunks, std::min(2 * s.workers, 15));
  EXPECT_EQ(s.workers, std::min(max_workers, s.n_chunks));
  EXPECT_EQ(s.plane_pixels, 8000u * uint64_t(s.chunk_rows));
  EXPECT_EQ(s.tile_bytes, 4u * 8000 * uint64_t(s.chunk_rows + 2));
  // A raster of two blocks: two chunks, two workers at most.
  const NeighborhoodSizes two = plan_neighborhood(slope, 100, 1024, 512, plenty, plenty, false);
  EXPECT_EQ(two.n_chunks, 2);
  EXPECT_EQ(two.workers, std::min(max_workers, 2));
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
