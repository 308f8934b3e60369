/*
 * Tests read_raster_info and create_output against GeoTIFFs that the fixture's tiff() helper
 * writes, then reopens the results with GDAL to see what was really stored. The read tests cover
 * size, block layout, interleave, compression, predictor, georeferencing, unopenable paths and a
 * malformed predictor. The output tests cover the creation options that create_output applies
 * whatever the source has, equal files whether compressed on one thread or four, a missing
 * reference system, and creation failures. A CountingHandler pushed around a call proves that
 * GDAL's messages stay inside the call, and replaced global allocation operators let one test make
 * operator new fail on its thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <cpl_error.h>
#include <gdal_priv.h>

#include "pipeline/raster_io.h"
#include "test_support.h"

// Adds nothing to TempDirTest; the tests use its file() helper to build paths and its tiff()
// helper to write source rasters from a TiffSpec.
class RasterIoTest : public TempDirTest {};

TEST_F(RasterIoTest, StrippedRasterRecordsStripHeight) {
  TiffSpec layout;
  layout.width = 1000;
  layout.height = 40;
  // Strips of 8 rows over the full 1000-pixel width, so block_x must equal the width and the 40
  // rows make 5 strips.
  layout.options = {"TILED=NO", "BLOCKYSIZE=8"};
  const RasterInfo info = read_raster_info(tiff("striped.tif", layout));
  EXPECT_EQ(info.width, 1000);
  EXPECT_EQ(info.height, 40);
  EXPECT_FALSE(info.tiled);
  EXPECT_EQ(info.block_x, 1000);
  EXPECT_EQ(info.block_y, 8);
  EXPECT_EQ(info.rows_per_strip, 8);
  EXPECT_EQ(info.data_type, GDT_Float32);
  EXPECT_TRUE(info.has_geotransform);
  // Both offset lists must stay empty for this file even though it holds 5 strips.
  EXPECT_TRUE(info.tile_offsets.empty());
  EXPECT_TRUE(info.strip_offsets.empty());
}

TEST_F(RasterIoTest, TiledRasterRecordsTileSize) {
  TiffSpec layout;
  layout.width = 600;
  layout.height = 300;
  layout.options = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"};
  const RasterInfo info = read_raster_info(tiff("tiled.tif", layout));
  EXPECT_TRUE(info.tiled);
  EXPECT_EQ(info.block_x, 256);
  EXPECT_EQ(info.block_y, 256);
  // A tiled raster must report rows_per_strip as 1, not its tile height.
  EXPECT_EQ(info.rows_per_strip, 1);
}

TEST_F(RasterIoTest, OneTileColumnCountsAsStripped) {
  TiffSpec layout;
  layout.width = 512;
  layout.height = 600;
  layout.options = {"TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512"};
  const RasterInfo info = read_raster_info(tiff("one_column.tif", layout));
  // A 512-wide tile in a 512-wide raster is a single tile column, so each tile spans whole rows
  // like a strip: tiled is false and rows_per_strip is the tile height 512, not the 600 image
  // rows.
  EXPECT_FALSE(info.tiled);
  EXPECT_EQ(info.rows_per_strip, 512);
}

TEST_F(RasterIoTest, InterleaveCompressionPredictorAndBands) {
  struct Case {
    std::vector<std::string> options;
    int bands;
    GDALDataType type;
    const char* interleave;
    const char* compression;
    int predictor;
  };
  // Unset options must read back as PIXEL interleave for a multi-band file and BAND for one band,
  // NONE compression and predictor 1.
  const std::vector<Case> cases = {
      {{"INTERLEAVE=PIXEL"}, 3, GDT_UInt16, "PIXEL", "NONE", 1},
      {{"INTERLEAVE=BAND"}, 3, GDT_Int16, "BAND", "NONE", 1},
      {{"COMPRESS=DEFLATE", "PREDICTOR=3"}, 1, GDT_Float32, "BAND", "DEFLATE", 3},
      {{"COMPRESS=LZW", "PREDICTOR=2"}, 2, GDT_UInt16, "PIXEL", "LZW", 2},
      {{"COMPRESS=ZSTD"}, 1, GDT_Float32, "BAND", "ZSTD", 1},
      {{"COMPRESS=PACKBITS"}, 1, GDT_Byte, "BAND", "PACKBITS", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    TiffSpec layout;
    layout.options = c.options;
    layout.bands = c.bands;
    layout.type = c.type;
    // The counter gives each case its own file name, so no case reopens an earlier case's file.
    const RasterInfo info = read_raster_info(tiff("case" + std::to_string(n++) + ".tif", layout));
    // The first option differs in every case, so it names the failing case.
    SCOPED_TRACE(c.options.front());
    EXPECT_EQ(info.band_count, c.bands);
    EXPECT_EQ(info.data_type, c.type);
    EXPECT_EQ(info.interleave, c.interleave);
    EXPECT_EQ(info.compression, c.compression);
    EXPECT_EQ(info.predictor, c.predictor);
  }
}

TEST_F(RasterIoTest, GeoreferencingIsReadBack) {
  const RasterInfo info = read_raster_info(tiff("geo.tif"));
  // The geotransform that the default tiff() writes: origin 500000, 4000000 with 30-unit pixels, y
  // decreasing down the rows.
  const double expected[6] = {500000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(info.geotransform[i], expected[i]);
  OGRSpatialReference srs;
  ASSERT_EQ(srs.importFromWkt(info.wkt.c_str()), OGRERR_NONE);
  EXPECT_STREQ(srs.GetAuthorityCode(nullptr), "32633");
}

TEST_F(RasterIoTest, RasterWithoutGeoreferencing) {
  TiffSpec layout;
  layout.georeferenced = false;
  const RasterInfo info = read_raster_info(tiff("plain.tif", layout));
  EXPECT_TRUE(info.wkt.empty());
  EXPECT_FALSE(info.has_geotransform);
  // GDAL's default for an ungeoreferenced raster.
  const double expected[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(info.geotransform[i], expected[i]);
}

// Counts the GDAL messages that reach the handler below the call's own.
struct CountingHandler {
  // A function-local static so that the static callback, which has no object, and the tests share
  // one counter.
  static int& calls() {
    static int count = 0;
    return count;
  }
  // Has the signature of a GDAL error handler; it ignores the message and only counts it.
  static void CPL_STDCALL count(CPLErr, CPLErrorNum, const char*) { ++calls(); }
  CountingHandler() {
    // Reset on each construction, so each loop iteration counts only its own messages.
    calls() = 0;
    // Any handler that the code under test pushes sits above this one, so a message reaches count
    // only if that inner handler passes it on.
    CPLPushErrorHandler(count);
  }
  // Popped in the destructor, so the handler leaves GDAL's stack even when an expectation fails.
  ~CountingHandler() { CPLPopErrorHandler(); }
};

TEST_F(RasterIoTest, UnopenablePathIsNamedOnceWithGdalsReasonKeptFromOtherHandlers) {
  // A directory named like a raster and a text file are paths that exist but that GDAL cannot open
  // as rasters.
  std::filesystem::create_directory(file("folder.tif"));
  std::ofstream(file("notes.txt")) << "not a raster\n";
  const struct {
    std::string path, reason;
  } cases[] = {
      {file("missing.tif"), ": No such file or directory"},
      {file("notes.txt"), ": not recognized as a supported file format."},
      {file("folder.tif"), ": not recognized as a supported file format."},
  };
  for (const auto& c : cases) {
    CountingHandler handler;
    // The whole message must be the prefix, the path once and then GDAL's own reason for that
    // path.
    expect_runtime_error([&] { read_raster_info(c.path); }, "Cannot open: " + c.path + c.reason);
    // Zero calls shows that read_raster_info took GDAL's message for its error and let none reach
    // the outer handler.
    EXPECT_EQ(CountingHandler::calls(), 0) << c.path;
  }
}

TEST_F(RasterIoTest, MalformedPredictorThrowsAndClosesTheDataset) {
  // A VRT lets the test write an IMAGE_STRUCTURE item that no TIFF would carry.
  const std::string source = tiff("src.tif");
  const std::string vrt = file("bad_predictor.vrt");
  // A 64 by 32 Float32 band read from the source TIFF, with a PREDICTOR item of x3, which is not a
  // number.
  std::ofstream(vrt) << "<VRTDataset rasterXSize=\"64\" rasterYSize=\"32\">\n"
                        "  <Metadata domain=\"IMAGE_STRUCTURE\"><MDI key=\"PREDICTOR\">x3</MDI>"
                        "</Metadata>\n"
                        "  <VRTRasterBand dataType=\"Float32\" band=\"1\"><SimpleSource>"
                        "<SourceFilename relativeToVRT=\"0\">"
                     << source
                     << "</SourceFilename><SourceBand>1</SourceBand></SimpleSource>"
                        "</VRTRasterBand>\n</VRTDataset>\n";
  int before = 0;
  GDALDatasetH* open_list = nullptr;
  // Records how many datasets GDAL holds open before the call; open_list is only an output.
  GDALGetOpenDatasets(&open_list, &before);
  EXPECT_THROW(read_raster_info(vrt), std::invalid_argument);
  int after = 0;
  GDALGetOpenDatasets(&open_list, &after);
  // An equal count after the throw shows that the dataset opened for the VRT was closed on the
  // error path.
  EXPECT_EQ(after, before);
}

// Whatever the source's band count, type and tiling, the output must have one Float32 band, 512 by
// 512 blocks, DEFLATE with predictor 3, and the source's size, geotransform and reference system.
TEST_F(RasterIoTest, OutputHasTheFixedCreationOptions) {
  TiffSpec layout;
  layout.bands = 3;
  layout.type = GDT_Int16;
  layout.options = {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"};
  const RasterInfo source = read_raster_info(tiff("int16.tif", layout));
  const std::string out_path = file("out.tif");
  GDALDataset* out = create_output(out_path, source);
  ASSERT_NE(out, nullptr);
  // Closed before reopening, so GDAL has written the file.
  GDALClose(out);

  std::unique_ptr<GDALDataset> ds(GDALDataset::Open(out_path.c_str(), GDAL_OF_RASTER));
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->GetRasterCount(), 1);
  // The source's size, from a TiffSpec whose width and height were left unset.
  EXPECT_EQ(ds->GetRasterXSize(), 64);
  EXPECT_EQ(ds->GetRasterYSize(), 32);
  GDALRasterBand* band = ds->GetRasterBand(1);
  EXPECT_EQ(band->GetRasterDataType(), GDT_Float32);
  int bx = 0, by = 0;
  band->GetBlockSize(&bx, &by);
  EXPECT_EQ(bx, 512);
  EXPECT_EQ(by, 512);
  EXPECT_STREQ(ds->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"), "DEFLATE");
  EXPECT_STREQ(ds->GetMetadataItem("PREDICTOR", "IMAGE_STRUCTURE"), "3");
  double gt[6];
  ds->GetGeoTransform(gt);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(gt[i], source.geotransform[i]);
  OGRSpatialReference srs;
  srs.importFromWkt(ds->GetProjectionRef());
  EXPECT_STREQ(srs.GetAuthorityCode(nullptr), "32633");
  // Closed before the header bytes are read straight from the file.
  ds.reset();

  // BigTIFF: byte-order mark, then version 43 instead of classic TIFF's 42.
  unsigned char header[4] = {0, 0, 0, 0};
  std::ifstream(out_path, std::ios::binary).read(reinterpret_cast<char*>(header), 4);
  EXPECT_EQ(header[0], 'I');
  // 'I' marks a little-endian file, whose version's low byte is byte 2.
  EXPECT_EQ(header[2], 43);
}

namespace {

// What GDAL reports of an output: its pixels and every creation property.
struct OutputProperties {
  std::vector<float> pixels;
  int block_x = 0, block_y = 0;
  std::string compression, predictor, wkt;
  std::vector<double> geotransform;
  unsigned char version = 0;  // 43 for BigTIFF

  // Compares every field, so any differing pixel or creation property makes the outputs unequal.
  bool operator==(const OutputProperties& o) const {
    return pixels == o.pixels && block_x == o.block_x && block_y == o.block_y &&
           compression == o.compression && predictor == o.predictor && wkt == o.wkt &&
           geotransform == o.geotransform && version == o.version;
  }
};

// Reads band 1 as Float32 plus the block size, metadata and georeferencing through GDAL, then the
// first four file bytes after the dataset is closed.
OutputProperties output_properties(const std::string& path) {
  OutputProperties p;
  std::unique_ptr<GDALDataset> ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER));
  EXPECT_TRUE(ds) << path;
  // A file that fails to open yields default properties after the failed expectation, so later
  // comparisons fail instead of reading a null dataset.
  if (!ds) return p;
  const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
  GDALRasterBand* band = ds->GetRasterBand(1);
  p.pixels.resize(size_t(w) * h);
  EXPECT_EQ(band->RasterIO(GF_Read, 0, 0, w, h, p.pixels.data(), w, h, GDT_Float32, 0, 0),
            CE_None);
  band->GetBlockSize(&p.block_x, &p.block_y);
  const char* compression = ds->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
  const char* predictor = ds->GetMetadataItem("PREDICTOR", "IMAGE_STRUCTURE");
  // Missing metadata items become empty strings, so two outputs that both lack an item compare
  // equal.
  p.compression = compression ? compression : "";
  p.predictor = predictor ? predictor : "";
  p.wkt = ds->GetProjectionRef();
  p.geotransform.resize(6);
  ds->GetGeoTransform(p.geotransform.data());
  ds.reset();
  unsigned char header[4] = {0, 0, 0, 0};
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(header), 4);
  // Byte 2 holds the version's low byte in a little-endian header: 43 for BigTIFF, 42 for classic
  // TIFF.
  p.version = header[2];
  return p;
}

}  // namespace

TEST_F(RasterIoTest, OutputCompressedOnSeveralThreadsEqualsOneCompressedOnOne) {
  // Three tile columns and three tile rows, the last ones partial; the rows go
  // in out of order, in strips that do not follow the tiles.
  TiffSpec layout;
  // With 512-pixel blocks the columns split 0-511, 512-1023, 1024-1099 and the rows 0-511,
  // 512-1023, 1024-1299.
  layout.width = 1100;
  layout.height = 1300;
  const RasterInfo source = read_raster_info(tiff("src.tif", layout));
  std::vector<float> values(size_t(source.width) * source.height);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = std::sin(float(i % 977) * 0.01f) * 100.0f + float(i / 4099);
  // Each pair is a first row and a row count; together they cover rows 900-1199, 0-299, 600-899,
  // 1200-1299 and 300-599, each row once.
  const int strips[][2] = {{900, 300}, {0, 300}, {600, 300}, {1200, 100}, {300, 300}};

  std::vector<OutputProperties> written;
  for (int threads : {1, 4}) {
    const std::string out_path = file("out" + std::to_string(threads) + ".tif");
    // The same strips go to a file written with one thread and to one written with four.
    GDALDataset* out = create_output(out_path, source, threads);
    ASSERT_NE(out, nullptr);
    for (const auto& [y0, rows] : strips) {
      // Each strip's data starts at row y0 of the whole-image buffer.
      ASSERT_EQ(out->GetRasterBand(1)->RasterIO(GF_Write, 0, y0, source.width, rows,
                                                 values.data() + size_t(y0) * source.width,
                                                 source.width, rows, GDT_Float32, 0, 0),
                CE_None);
    }
    GDALClose(out);
    written.push_back(output_properties(out_path));
  }
  // DEFLATE is lossless, so the one-thread output must hold exactly the values written.
  EXPECT_EQ(written[0].pixels, values);
  EXPECT_EQ(written[0].version, 43);
  EXPECT_EQ(written[0].compression, "DEFLATE");
  // Equality of every property shows that the thread count changes nothing that GDAL reports or
  // that the header shows.
  EXPECT_TRUE(written[1] == written[0]);
}

TEST_F(RasterIoTest, OutputWithoutWktHasNoReferenceSystem) {
  TiffSpec layout;
  // An empty srs gives a source without WKT, checked by the assertion below.
  layout.srs = "";
  const RasterInfo source = read_raster_info(tiff("nosrs.tif", layout));
  ASSERT_TRUE(source.wkt.empty());
  const std::string out_path = file("out.tif");
  GDALClose(create_output(out_path, source));
  std::unique_ptr<GDALDataset> ds(GDALDataset::Open(out_path.c_str(), GDAL_OF_RASTER));
  ASSERT_TRUE(ds);
  EXPECT_STREQ(ds->GetProjectionRef(), "");
}

TEST_F(RasterIoTest, UncreatableOutputIsNamedWithGdalsReasonKeptFromOtherHandlers) {
  // A path that is a directory fails with a different reason from one whose parent folder does not
  // exist.
  std::filesystem::create_directory(file("folder.tif"));
  const struct {
    std::string path, reason;
  } cases[] = {
      {file("no_such_folder/out.tif"), "No such file or directory"},
      {file("folder.tif"), "Is a directory"},
  };
  RasterInfo info;
  info.width = 4;
  info.height = 4;
  for (const auto& c : cases) {
    CountingHandler handler;
    try {
      GDALClose(create_output(c.path, info));
      // Reached only if create_output returned instead of throwing.
      ADD_FAILURE() << "created " << c.path;
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      // rfind from position 0 matches only at the start, so the message must begin with the
      // prefix, the path and a colon.
      EXPECT_EQ(text.rfind("Cannot create output: " + c.path + ": ", 0), 0u) << text;
      EXPECT_EQ(text.find(c.path, 1), text.find(c.path)) << "the path is said once: " << text;
      // The message must end with the reason: from its last occurrence to the end is exactly its
      // length.
      EXPECT_EQ(text.size() - text.rfind(c.reason), c.reason.size()) << text;
    }
    EXPECT_EQ(CountingHandler::calls(), 0) << c.path;
  }
}

// While set on a thread, every operator new there fails, as on a host out of
// memory. GDAL allocates with malloc, so only our own code sees it.
namespace {
// Thread-local, so allocations on other threads are never refused.
thread_local bool refuse_allocations = false;
}  // namespace

// Every form that GDAL or the tests may pair is replaced, so that each block
// is freed by the allocator that made it.
void* operator new(std::size_t size) {
  // Throws before allocating while the flag is set; a zero size becomes 1 so that each call still
  // gets its own block.
  if (refuse_allocations) throw std::bad_alloc();
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
// The array form shares the single-object path, so it is refused in the same way.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // The nothrow form reports refusal as nullptr instead of throwing.
  return refuse_allocations ? nullptr : std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
// Each delete frees with free, matching the malloc behind each new.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

TEST(GdalCallback, AMessageThatCannotBeKeptStaysOutOfGdalsFrames) {
  // Keeping this text takes a heap allocation, which fails while the flag is set.
  const std::string long_message(4096, 'x');  // beyond any in-place string storage
  FirstGdalFailure failure;
  bool escaped = false;
  // Set only around the CPLError call, so the test framework's own allocations succeed.
  refuse_allocations = true;
  try {
    CPLError(CE_Failure, CPLE_AppDefined, "%s", long_message.c_str());
  } catch (...) {
    escaped = true;
  }
  refuse_allocations = false;
  // The bad_alloc must be caught within the handler, before it unwinds through GDAL's frames to
  // here.
  EXPECT_FALSE(escaped) << "an exception passed through CPLError";
  // The failure is still recorded even though its message could not be kept.
  EXPECT_TRUE(failure.failed());
}
