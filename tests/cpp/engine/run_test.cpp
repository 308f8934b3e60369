// Pixel runs over small rasters: values, chunk edges, band slots, clip masks,
// and what the entry points refuse or leave behind.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "engine/globals.h"
#include "engine_fixture.h"

namespace {

// Map coordinates for a 2 m grid with origin (1000, 5000): x 1004..1010 gives columns
// (1004-1000)/2 = 2 to (1010-1000)/2 = 5, and y 4996..4990 gives rows 2 to 5 before the scanline
// rule trims the last row.
const char* kSquare =
    R"({"type":"Polygon","coordinates":[[[1004,4996],[1010,4996],[1010,4990],[1004,4990],[1004,4996]]]})";

// Heights around the chunk size of a raster with 16-row blocks: with one
// chunk per worker, the chunking changes with the worker count, so the table
// covers one row, a block minus one, a block, a block plus one and more.
class PixelRunHeights : public EngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(PixelRunHeights, BandMathMatchesTheSourceOnEveryRow) {
  // The height alone varies, so each value shifts where chunk boundaries fall relative to the
  // 16-row blocks.
  const int height = GetParam();
  const int width = 37;  // not a multiple of 4: the kernel's tail path runs
  const std::string src = raster("src.tif", width, height, 3,
                                 {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"});
  // Two source bands and a constant, so an operand taken from the wrong slot or an off-by-one
  // chunk row changes the value.
  auto result = open_chain(src)->algebra("B3 - B1 * 2")->to_memory(false);
  ASSERT_EQ(result->width, width);
  ASSERT_EQ(result->height, height);
  // Every pixel is checked rather than a sample, since a chunk-edge fault may touch a single row.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      ASSERT_EQ(result->data[size_t(y) * width + x],
                default_pixel(3, x, y) - default_pixel(1, x, y) * 2)
          << x << "," << y;
}

// 176 and 177 are eleven blocks exactly and one row past, where the last chunk holds just one row.
INSTANTIATE_TEST_SUITE_P(ChunkEdges, PixelRunHeights,
                         ::testing::Values(1, 15, 16, 17, 100, 16 * 11, 16 * 11 + 1, 1000));

TEST_F(EngineTest, PixelInterleavedSourcesFillSlotsInFirstUseOrder) {
  for (const char* interleave : {"INTERLEAVE=PIXEL", "INTERLEAVE=BAND"}) {
    const std::string src = raster(std::string("src_") + interleave + ".tif", 21, 9, 3,
                                   {interleave});
    // The first algebra names B3 before B1, so slot 0 holds B3 and slot 1 holds B1; for both
    // interleaves the result must still be B3 - B1, which is 2000 here as band values step by
    // 1000.
    auto result = open_chain(src)->algebra("B3 / 1000 + B1 * 0")->algebra("B3 - B1")->to_memory(false);
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 21; ++x)
        ASSERT_EQ(result->data[size_t(y) * 21 + x], 2000.0f) << interleave;
  }
}

TEST_F(EngineTest, ClipKeepsInsidePixelsAndZeroesTheRest) {
  // Geotransform origin (1000, 5000), 2 m pixels: the square spans pixel
  // positions 2..5 both ways. Scanlines run along the top edge of each row and
  // crossings are truncated, so rows 2..4 keep columns 2..5.
  const std::string src = raster("src.tif", 8, 8, 1);
  auto result = open_chain(src)->algebra("B1 + 1")->clip(kSquare)->to_memory(false);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= 2 && x <= 5 && y >= 2 && y <= 4;
      // Pixels outside the clip are written as 0, not left as the source value.
      EXPECT_EQ(result->data[size_t(y) * 8 + x], inside ? default_pixel(1, x, y) + 1 : 0.0f)
          << x << "," << y;
    }
}

TEST_F(EngineTest, SaveLocalWritesTheResultAndTheGrid) {
  const std::string src = raster("src.tif", 600, 70, 2);
  const std::string out = file("out.tif");
  // B2 - B1 is 1000 at every pixel, so any misplaced or missing row shows as a different value.
  open_chain(src)->algebra("B2 - B1")->save_local(out, false);
  const std::vector<float> v = read_band(out);
  ASSERT_EQ(v.size(), 600u * 70u);
  for (float value : v) ASSERT_EQ(value, 1000.0f);
  GDALDataset* ds = GDALDataset::FromHandle(GDALOpen(out.c_str(), GA_ReadOnly));
  double gt[6];
  ds->GetGeoTransform(gt);
  // The output keeps the source's origin x of 1000 and its -2 m pixel height.
  EXPECT_EQ(gt[0], 1000.0);
  EXPECT_EQ(gt[5], -2.0);
  GDALClose(ds);
}

TEST_F(EngineTest, SaveLocalRefusesTheSourceAsOutput) {
  const std::string src = raster("src.tif", 10, 10, 1);
  const std::vector<float> before = read_band(src);
  // The second path spells the same file with an extra ./ component, so the check must match the
  // file itself, not the string; the message repeats the path as given.
  for (const std::string& out : {src, dir_ + "/./src.tif"}) {
    try {
      open_chain(src)->algebra("B1")->save_local(out, false);
      FAIL() << "accepted " << out;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "save_local: output path is the source: " + out);
    }
  }
  // The source is compared byte for byte afterwards, so a refusal that had already opened it for
  // writing would show.
  EXPECT_EQ(read_band(src), before);
}

TEST_F(EngineTest, RefusedChainLeavesAnExistingOutputUntouched) {
  const std::string src = raster("src.tif", 10, 10, 1);
  const std::string out = raster("existing.tif", 5, 5, 1);
  const std::vector<float> before = read_band(out);
  // One chain has no pixel operation, one has an expression that does not parse, and one names a
  // band the source lacks; each must be refused before the existing output is touched.
  const std::pair<std::shared_ptr<Chain>, std::string> refused[] = {
      {open_chain(src)->clip(kSquare),
       "Chain must contain at least one algebra(), focal(), terrain(), texture(), or "
       "zonal_stats() operation."},
      {open_chain(src)->algebra("B1 +"), "Expression is missing an operand: B1 +"},
      {open_chain(src)->algebra("B2")->focal("mean", 1, "square", true),
       "Band B2 is out of range: the source has 1 band."},
  };
  for (const auto& [chain, message] : refused) {
    try {
      chain->save_local(out, false);
      FAIL() << message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(read_band(out), before);
  }
}

TEST_F(EngineTest, WriteFailureIsReportedAndNothingIsRemovedButOurFile) {
  // /dev/full opens for writing but every write fails with no space left, so the run fails while
  // writing rather than reading.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string src = raster("src.tif", 700, 600, 1);
  try {
    open_chain(src)->algebra("B1")->save_local("/dev/full", false);
    FAIL() << "a write into /dev/full succeeded";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("Write failed: /dev/full: ", 0), 0u) << message;
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
  }
  // The run may remove only a file it created itself; /dev/full must survive the failure.
  EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

TEST_F(EngineTest, ReadFailureIsReportedAndTheIncompleteOutputRemoved) {
  const std::string src = raster("src.tif", 512, 512, 1, {"TILED=YES", "BLOCKXSIZE=64",
                                                           "BLOCKYSIZE=64", "COMPRESS=DEFLATE"});
  // Cut the file short: the last tiles can no longer be read.
  std::filesystem::resize_file(src, std::filesystem::file_size(src) / 2);
  const std::string out = file("out.tif");
  try {
    open_chain(src)->algebra("B1")->save_local(out, false);
    FAIL() << "a truncated source was read";
  } catch (const std::runtime_error& e) {
    // GDAL's reason follows the run's own text.
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Read failed: " + src + ", band 1: ", 0), 0u) << text;
  }
  // The partly written output is removed after the read failure.
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(EngineTest, ToMemoryRefusesResultsBeyondTheFreeMemory) {
  // A sparse 200000 x 200000 GeoTIFF needs 160 GB in memory.
  const std::string src = raster("huge.tif", 200000, 200000, 1, {"SPARSE_OK=TRUE", "TILED=YES"},
                                 PixelFn());
  try {
    open_chain(src)->algebra("B1")->to_memory(false);
    FAIL();
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("raster requires 152587 MB but only ", 0), 0u) << text;
    EXPECT_NE(text.find(" MB is safely available. Use iter_begin() to stream chunks instead."),
              std::string::npos);
  }
}

TEST_F(EngineTest, CachedContextsAreReusedForTheSameKeyAndRebuiltOtherwise) {
  const std::string src = raster("src.tif", 40, 40, 1);
  // The first run fills the cache; the second has the same source and size but a different
  // expression, and must reuse the same stream and staging buffer.
  open_chain(src)->algebra("B1")->to_memory(false);
  ASSERT_TRUE(pixel_contexts.valid);
  const cudaStream_t first = pixel_contexts.contexts.at(0).stream;
  float* const first_in = pixel_contexts.contexts.at(0).host_in;
  open_chain(src)->algebra("B1 * 3")->to_memory(false);
  EXPECT_EQ(pixel_contexts.contexts.at(0).stream, first);
  EXPECT_EQ(pixel_contexts.contexts.at(0).host_in, first_in);
  // Adding a clip changes the key, so the contexts are rebuilt with a span buffer.
  open_chain(src)->algebra("B1")->clip(kSquare)->to_memory(false);
  EXPECT_TRUE(pixel_contexts.key.has_clip);
  EXPECT_NE(pixel_contexts.contexts.at(0).host_spans, nullptr);
}

TEST_F(EngineTest, BusyCacheGivesARunPrivateContexts) {
  const std::string src = raster("src.tif", 40, 40, 1);
  open_chain(src)->algebra("B1")->to_memory(false);
  const PixelCacheKey key = pixel_contexts.key;
  const cudaStream_t stream = pixel_contexts.contexts.at(0).stream;
  // The busy mutex stays held until the test ends, so the next run cannot take the cache and must
  // build contexts of its own.
  std::unique_lock<std::mutex> held(pixel_contexts.busy);
  // A different size: a run on the cache would have rebuilt it.
  const std::string other = raster("other.tif", 77, 50, 1);
  auto result = open_chain(other)->algebra("B1 + 1")->to_memory(false);
  EXPECT_EQ(result->data[0], default_pixel(1, 0, 0) + 1);
  // The cache still holds the first run's key and stream: the private run left it untouched.
  EXPECT_TRUE(pixel_contexts.key == key);
  EXPECT_EQ(pixel_contexts.contexts.at(0).stream, stream);
}

TEST_F(EngineTest, StreamDeliversEveryRowOnceThenEnds) {
  const std::string src = raster("src.tif", 30, 500, 1, {"TILED=YES", "BLOCKXSIZE=16",
                                                          "BLOCKYSIZE=16"});
  // 500 rows in 16-row blocks with a buffer of one chunk, so the producer waits on the consumer
  // throughout.
  auto queue = open_chain(src)->algebra("B1 * 2")->iter_begin(1);
  std::vector<int> seen(500, 0);
  Chunk chunk;
  while (queue->pop(chunk)) {
    ASSERT_EQ(chunk.width, 30);
    for (int r = 0; r < chunk.height; ++r) {
      // Counting each row's deliveries catches a chunk delivered twice or skipped; column 3 checks
      // the values as well.
      ++seen[chunk.y_offset + r];
      EXPECT_EQ(chunk.data[size_t(r) * 30 + 3], default_pixel(1, 3, chunk.y_offset + r) * 2);
    }
  }
  for (int count : seen) ASSERT_EQ(count, 1);
  // A finished stream keeps returning false on later pops.
  EXPECT_FALSE(queue->pop(chunk));
}

TEST_F(EngineTest, FailedStreamRaisesItsErrorOnceAfterItsChunks) {
  auto queue = open_chain(file("missing.tif"))->algebra("B1")->iter_begin(2);
  Chunk chunk;
  try {
    // The missing source fails inside the producer, and its error surfaces on the first pop.
    queue->pop(chunk);
    FAIL() << "a failed stream ended quietly";
  } catch (const std::runtime_error& e) {
    const std::string missing = file("missing.tif");
    EXPECT_EQ(std::string(e.what()),
              "Cannot open: " + missing + ": No such file or directory");
  }
  // After the error is raised once, later pops only report the end.
  EXPECT_FALSE(queue->pop(chunk));
  EXPECT_FALSE(queue->pop(chunk));
}

TEST_F(EngineTest, StreamRefusesAnEmptyBuffer) {
  const std::string src = raster("src.tif", 4, 4, 1);
  // Zero and negative sizes are both refused, and the message echoes the value given.
  for (int bad : {0, -1}) {
    try {
      open_chain(src)->algebra("B1")->iter_begin(bad);
      FAIL();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "iter_begin: buf_chunks must be at least 1: " + std::to_string(bad));
    }
  }
}

TEST_F(EngineTest, DroppedConsumerStopsItsProducer) {
  // Many chunks and a buffer of one: the producer blocks until the consumer
  // handle goes away, then stops; shutdown_streams then returns at once.
  const std::string src = raster("src.tif", 16, 4000, 1, {"TILED=YES", "BLOCKXSIZE=16",
                                                           "BLOCKYSIZE=16"});
  {
    auto queue = open_chain(src)->algebra("B1")->iter_begin(1);
    Chunk chunk;
    ASSERT_TRUE(queue->pop(chunk));
  }
  shutdown_streams();
  // The cache is free again for the next run.
  EXPECT_TRUE(pixel_contexts.busy.try_lock());
  pixel_contexts.busy.unlock();
}

TEST_F(EngineTest, ShutdownCancelsAProducerWhoseConsumerStillHoldsTheQueue) {
  const std::string src = raster("src.tif", 16, 4000, 1, {"TILED=YES", "BLOCKXSIZE=16",
                                                           "BLOCKYSIZE=16"});
  auto queue = open_chain(src)->algebra("B1")->iter_begin(1);
  shutdown_streams();
  Chunk chunk;
  int chunks = 0;
  while (queue->pop(chunk)) ++chunks;  // ends: the producer has finished
  // With a buffer of one, at most one chunk can be waiting when shutdown cancels the producer.
  EXPECT_LE(chunks, 1);
}

}  // namespace

namespace {

TEST_F(EngineTest, ClippedRunsWithEqualPlaneBytesButMoreRowsRebuildTheSpanBuffer) {
  // 64 columns in chunks of 16 rows and 32 columns in chunks of 32 rows stage
  // planes of the same byte size; the second run needs twice the span rows.
  const int w = max_workers;
  const std::string wide = raster("wide.tif", 64, 16 * w, 1,
                                  {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"});
  const std::string narrow = raster("narrow.tif", 32, 32 * w, 1,
                                    {"TILED=YES", "BLOCKXSIZE=32", "BLOCKYSIZE=32"});
  // The polygon covers the whole grid, so every pixel is inside and the span buffer alone decides
  // the output.
  const std::string everything =
      R"({"type":"Polygon","coordinates":[[[0,9000],[9000,9000],[9000,0],[0,0],[0,9000]]]})";
  open_chain(wide)->algebra("B1")->clip(everything)->to_memory(false);
  EXPECT_EQ(pixel_contexts.key.chunk_rows, 16);
  auto result = open_chain(narrow)->algebra("B1")->clip(everything)->to_memory(false);
  EXPECT_EQ(pixel_contexts.key.chunk_rows, 32);
  // Every row must equal the source; a span buffer still sized for 16 rows would leave rows 16..31
  // of each chunk without spans.
  for (int y = 0; y < result->height; ++y)
    for (int x = 0; x < 32; ++x)
      ASSERT_EQ(result->data[size_t(y) * 32 + x], default_pixel(1, x, y)) << x << "," << y;
}

}  // namespace
