// Native reads of remote GeoTIFF rectangles against GDAL's reads of the same
// files, from the TLS storage server; and the driver's refusals.
#include <gtest/gtest.h>

#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/globals.h"
#include "engine/remote_window.h"
#include "pipeline/chain.h"
#include "pipeline/raster_io.h"
#include "s3_fixture.h"

namespace {

// The environment under which both GDAL's S3 file system and the native
// reader address the fixture's store as the fixture's user.
void use_fixture_store() {
  const S3Fixture& f = s3_fixture();
  // Path-style addressing, the fixture's CA for TLS, no EC2 credential probing and no retries:
  // both readers reach the same store as the same user, and a failure surfaces at once. Removing
  // the session token keeps either reader from signing with a token left in the environment.
  const std::pair<const char*, std::string> settings[] = {
      {"AWS_ACCESS_KEY_ID", f.access_key},   {"AWS_SECRET_ACCESS_KEY", f.secret_key},
      {"AWS_ENDPOINT_URL", f.endpoint},      {"AWS_S3_ENDPOINT", f.endpoint},
      {"AWS_VIRTUAL_HOSTING", "FALSE"},      {"CPL_AWS_AUTODETECT_EC2", "NO"},
      {"SSL_CERT_FILE", f.ca},               {"CURL_CA_BUNDLE", f.ca},
      {"AWS_DEFAULT_REGION", "us-east-1"},
      {"AWS_REGION", "us-east-1"},           {"GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR"},
      {"GDAL_HTTP_MAX_RETRY", "0"}};
  for (const auto& [name, value] : settings) setenv(name, value.c_str(), 1);
  unsetenv("AWS_SESSION_TOKEN");
}

class RemoteWindow : public ::testing::Test {
 protected:
  // Drivers and the environment are set up once for the suite. mkdtemp replaces the XXXXXX in
  // place; if it fails, dir_ stays empty.
  static void SetUpTestSuite() {
    GDALAllRegister();
    use_fixture_store();
    std::string pattern = (std::filesystem::temp_directory_path() / "gv_remote_XXXXXX").string();
    if (mkdtemp(pattern.data())) dir_ = pattern;
  }
  // The error_code overload keeps cleanup from throwing.
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Writes a GeoTIFF locally with GDAL, uploads it, returns the local path.
  static std::string write(const std::string& name, int width, int height, int bands,
                           GDALDataType type, const std::vector<std::string>& options,
                           bool fill = true, const char* driver = "GTiff") {
    // GTiff files are created and filled directly. Copy-only drivers get their pixels through
    // CreateCopy from a filled in-memory dataset. After closing, ds is only compared with null.
    const std::string path = dir_ + "/" + name;
    char** opts = nullptr;
    for (const std::string& o : options) opts = CSLAddString(opts, o.c_str());
    GDALDriver* drv = GetGDALDriverManager()->GetDriverByName(driver);
    GDALDataset* ds;
    if (std::string(driver) == "GTiff") {
      ds = drv->Create(path.c_str(), width, height, bands, type, opts);
      if (ds && fill) fill_bands(ds, type);
      if (ds) GDALClose(ds);
    } else {  // drivers that only copy
      GDALDataset* mem = GetGDALDriverManager()->GetDriverByName("MEM")->Create(
          "", width, height, bands, type, nullptr);
      fill_bands(mem, type);
      ds = drv->CreateCopy(path.c_str(), mem, FALSE, opts, nullptr, nullptr);
      GDALClose(mem);
      if (ds) GDALClose(ds);
    }
    CSLDestroy(opts);
    EXPECT_NE(ds, nullptr) << name;
    return path;
  }

  // Each pixel gets a hash of x, y and band, so misplaced pixels, rows or bands differ. Float
  // values are (h % 20001 - 10000) / 8: multiples of 0.125 between -1250 and 1250 that Float32
  // holds exactly. Integer values stay below 200 to fit Byte and UInt16.
  static void fill_bands(GDALDataset* ds, GDALDataType type) {
    const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
    std::vector<double> v(size_t(w) * h);
    for (int b = 1; b <= ds->GetRasterCount(); ++b) {
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const unsigned hsh = (unsigned(x) * 2654435761u) ^ (unsigned(y) * 40503u) ^ unsigned(b);
          v[size_t(y) * w + x] =
              type == GDT_Float32 ? (double(hsh % 20001) - 10000.0) / 8.0 : double(hsh % 200);
        }
      ASSERT_EQ(ds->GetRasterBand(b)->RasterIO(GF_Write, 0, 0, w, h, v.data(), w, h, GDT_Float64,
                                               0, 0),
                CE_None);
    }
  }

  // Copies through GDAL's /vsis3/ file system, so the object is written with GDAL's signing and
  // then read natively. The returned path keeps the /vsis3/ prefix.
  static std::string upload(const std::string& local, const std::string& key) {
    const std::string remote = "/vsis3/" + s3_fixture().bucket + "/" + key;
    EXPECT_EQ(CPLCopyFile(remote.c_str(), local.c_str()), 0) << key;
    return remote;
  }

  // GDAL's Float32 reading of the same rectangle, which each native read must equal exactly. A
  // failed open records the failure and returns zeros.
  static std::vector<float> gdal_window(const std::string& path, int band, int x0, int y0, int w,
                                        int h) {
    GDALDataset* ds = GDALDataset::FromHandle(GDALOpen(path.c_str(), GA_ReadOnly));
    std::vector<float> out(size_t(w) * h);
    EXPECT_NE(ds, nullptr);
    if (!ds) return out;
    EXPECT_EQ(ds->GetRasterBand(band)->RasterIO(GF_Read, x0, y0, w, h, out.data(), w, h,
                                                GDT_Float32, 0, 0),
              CE_None);
    GDALClose(ds);
    return out;
  }

  static std::string dir_;
};
std::string RemoteWindow::dir_;

struct WindowCase {
  const char* name;
  GDALDataType type;
  std::vector<std::string> options;
};

class RemoteWindowLayouts : public RemoteWindow,
                            public ::testing::WithParamInterface<WindowCase> {};

// 45 x 29 in 16-pixel tiles makes 3 x 2 tiles; the last column is 13 pixels wide and the last row
// 13 tall.
TEST_P(RemoteWindowLayouts, RectanglesEqualGdalReadsOfTheLocalFile) {
  const WindowCase& c = GetParam();
  // 45 x 29 with 16-pixel blocks: the right and bottom blocks are cut.
  const std::string local = write(std::string(c.name) + ".tif", 45, 29, 3, c.type, c.options);
  const std::string remote = upload(local, std::string("layouts/") + c.name + ".tif");
  // Both spellings of a remote path reach the same object.
  for (const std::string path : {remote, "s3://" + remote.substr(7)}) {
    const std::shared_ptr<RemoteSource> source = prepare_remote_source(path);
    // Band indices are zero-based: 2 is B3, which lands in plane0 and is compared with GDAL band
    // 3; 0 is B1, in plane1, compared with band 1.
    const std::vector<int32_t> bands = {2, 0};  // B3 before B1
    struct Rect {
      int x0, y0, w, h;
    };
    // The rectangles are the whole image, an interior one crossing block edges, {33,16,12,13}
    // ending exactly at the bottom-right corner inside the cut tile, and the single last row.
    for (const Rect r : {Rect{0, 0, 45, 29}, Rect{5, 7, 20, 11}, Rect{33, 16, 12, 13},
                         Rect{0, 28, 45, 1}}) {
      // Planes start at -1, so any pixel the reader leaves unwritten shows up as a mismatch.
      std::vector<float> plane0(size_t(r.w) * r.h, -1.0f), plane1(plane0);
      float* planes[] = {plane0.data(), plane1.data()};
      read_remote_window(*source, path, bands, r.x0, r.y0, r.w, r.h, planes);
      EXPECT_EQ(plane0, gdal_window(local, 3, r.x0, r.y0, r.w, r.h))
          << path << " at " << r.x0 << "," << r.y0;
      EXPECT_EQ(plane1, gdal_window(local, 1, r.x0, r.y0, r.w, r.h))
          << path << " at " << r.x0 << "," << r.y0;
    }
  }
}

using Options = std::vector<std::string>;
// The striped cases also end in short strips: 29 rows in strips of 5, 4 and 7 leave last strips of
// 4, 1 and 1 rows.
INSTANTIATE_TEST_SUITE_P(
    Layouts, RemoteWindowLayouts,
    ::testing::Values(
        WindowCase{"deflate_float_p3_tiled_band", GDT_Float32,
                   Options{"COMPRESS=DEFLATE", "PREDICTOR=3", "TILED=YES", "BLOCKXSIZE=16",
                           "BLOCKYSIZE=16", "INTERLEAVE=BAND"}},
        WindowCase{"lzw_uint16_p2_tiled_pixel", GDT_UInt16,
                   Options{"COMPRESS=LZW", "PREDICTOR=2", "TILED=YES", "BLOCKXSIZE=16",
                           "BLOCKYSIZE=16", "INTERLEAVE=PIXEL"}},
        WindowCase{"zstd_float_p1_striped_pixel", GDT_Float32,
                   Options{"COMPRESS=ZSTD", "BLOCKYSIZE=5", "INTERLEAVE=PIXEL"}},
        WindowCase{"packbits_uint16_striped_band", GDT_UInt16,
                   Options{"COMPRESS=PACKBITS", "BLOCKYSIZE=4", "INTERLEAVE=BAND"}},
        WindowCase{"none_float_striped_band", GDT_Float32,
                   Options{"COMPRESS=NONE", "BLOCKYSIZE=7", "INTERLEAVE=BAND"}}),
    [](const auto& info) { return std::string(info.param.name); });

// SPARSE_OK lets GDAL leave never-written tiles out of the file. At 40 x 40 in 16-pixel tiles
// there are 3 x 3 tiles, and only the middle one gets data, so eight are sparse.
TEST_F(RemoteWindow, SparseBlocksReadAsNodataOrZeroLikeGdal) {
  for (const bool with_nodata : {true, false}) {
    const std::string name = with_nodata ? "sparse_nodata.tif" : "sparse_zero.tif";
    const std::string local = dir_ + "/" + name;
    {
      char** opts = CSLSetNameValue(nullptr, "SPARSE_OK", "TRUE");
      opts = CSLSetNameValue(opts, "TILED", "YES");
      opts = CSLSetNameValue(opts, "BLOCKXSIZE", "16");
      opts = CSLSetNameValue(opts, "BLOCKYSIZE", "16");
      opts = CSLSetNameValue(opts, "COMPRESS", "DEFLATE");
      GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
          local.c_str(), 40, 40, 1, GDT_Float32, opts);
      CSLDestroy(opts);
      ASSERT_NE(ds, nullptr);
      if (with_nodata) ds->GetRasterBand(1)->SetNoDataValue(-5.0);
      std::vector<float> block(16 * 16, 7.5f);  // only the middle tile is written
      ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 16, 16, 16, 16, block.data(), 16, 16,
                                               GDT_Float32, 0, 0),
                CE_None);
      GDALClose(ds);
    }
    const std::string remote = upload(local, "sparse/" + name);
    const std::shared_ptr<RemoteSource> source = prepare_remote_source(remote);
    std::vector<float> plane(40 * 40);
    float* planes[] = {plane.data()};
    read_remote_window(*source, remote, {0}, 0, 0, 40, 40, planes);
    const std::vector<float> want = gdal_window(local, 1, 0, 0, 40, 40);
    EXPECT_EQ(plane, want) << name;
    // Confirms GDAL itself returns the nodata value or zero at a sparse pixel, so the equality
    // above checks that behaviour rather than two matching mistakes.
    EXPECT_EQ(want[0], with_nodata ? -5.0f : 0.0f);
  }
}

// One refusal scenario: the file GDAL writes, the reason text prepare_remote_source must give, and
// an optional patch that damages the file before upload.
struct RefusalCase {
  const char* name;
  const char* driver;
  GDALDataType type;
  std::vector<std::string> options;
  const char* what;  // the text in parentheses
  void (*patch)(const std::string& local) = nullptr;  // damage done after GDAL wrote the file
};

// The entries of the first directory of a little-endian classic TIFF:
// (position of the entry in the file, tag).
std::vector<std::pair<size_t, uint16_t>> ifd_entries(const std::vector<uint8_t>& f) {
  // The first directory's offset is the 32-bit value at byte 4. The directory starts with a 16-bit
  // entry count, followed by 12-byte entries whose first two bytes are the tag.
  const auto u16 = [&](size_t at) { return uint16_t(f[at] | f[at + 1] << 8); };
  const auto u32 = [&](size_t at) {
    return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 |
           uint32_t(f[at + 3]) << 24;
  };
  std::vector<std::pair<size_t, uint16_t>> out;
  const size_t ifd = u32(4);
  for (size_t i = 0; i < u16(ifd); ++i) out.emplace_back(ifd + 2 + 12 * i, u16(ifd + 2 + 12 * i));
  return out;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              std::streamsize(bytes.size()));
}

// Photometric (262, a SHORT) becomes FillOrder (266) 2: the entries stay in
// tag order, and readers assume the missing photometric interpretation.
void set_fill_order_2(const std::string& local) {
  std::vector<uint8_t> f = read_file(local);
  for (const auto& [at, tag] : ifd_entries(f))
    if (tag == 262) {
      // In an entry, bytes 0-1 hold the tag and bytes 8-9 an inline SHORT value. Only those
      // change; the type and count in bytes 2-7 stay as written.
      f[at] = 266 & 0xFF;
      f[at + 1] = 266 >> 8;
      f[at + 8] = 2;
      f[at + 9] = 0;
    }
  write_file(local, f);
}

class RemoteRefusals : public RemoteWindow, public ::testing::WithParamInterface<RefusalCase> {};

// The refusal must come from preparation itself, with the exact reason and path; no window is ever
// read.
TEST_P(RemoteRefusals, NamesWhatTheNativeReaderCannotRead) {
  const RefusalCase& c = GetParam();
  const std::string local = write(c.name, 20, 20, 1, c.type, c.options, true, c.driver);
  if (c.patch) c.patch(local);
  const std::string remote = upload(local, std::string("refused/") + c.name);
  const std::string path = "s3://" + remote.substr(7);
  try {
    prepare_remote_source(path);
    FAIL() << "accepted " << c.name;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string("Remote source not supported (") + c.what + "): " + path);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RemoteRefusals,
    ::testing::Values(
        RefusalCase{"png.png", "PNG", GDT_UInt16, {}, "not a GeoTIFF"},
        RefusalCase{"jpeg.tif", "GTiff", GDT_Byte, Options{"COMPRESS=JPEG"}, "compression JPEG"},
        RefusalCase{"complex.tif", "GTiff", GDT_CFloat32, {}, "sample type CFloat32"},
        RefusalCase{"nbits12.tif", "GTiff", GDT_UInt16, Options{"NBITS=12"},
                    "NBITS 12 with UInt16"},
        RefusalCase{"nbits10.tif", "GTiff", GDT_UInt16, Options{"NBITS=10", "COMPRESS=DEFLATE"},
                    "NBITS 10 with UInt16"},
        RefusalCase{"half_float.tif", "GTiff", GDT_Float32, Options{"NBITS=16"},
                    "NBITS 16 with Float32"},
        RefusalCase{"fill_order.tif", "GTiff", GDT_UInt16, {}, "FillOrder 2", set_fill_order_2}),
    [](const auto& info) {
      // Test names take the file name without its extension, since a dot is not allowed in a
      // parameterised test name.
      std::string n = info.param.name;
      return n.substr(0, n.find('.'));
    });

TEST_F(RemoteWindow, TableReachingPastTheObjectIsDamaged) {
  // A cloud-optimised layout keeps its directory before the tiles, so a cut
  // object still opens while its last tiles lie beyond its end.
  const std::string local = write("cut.tif", 40, 40, 1, GDT_Float32,
                                  Options{"BLOCKSIZE=16", "OVERVIEWS=NONE"}, true, "COG");
  // Cutting 100 bytes from the end leaves the directory intact, but the tile table now points past
  // the object's end.
  const uintmax_t size = std::filesystem::file_size(local);
  std::filesystem::resize_file(local, size - 100);
  const std::string path = upload(local, "damaged/cut.tif");
  try {
    prepare_remote_source(path);
    FAIL() << "accepted a cut object";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Remote source has a damaged tile table: " + path);
  }
}

TEST_F(RemoteWindow, BytesAtOffsetZeroAreADamagedTableNotASparseBlock) {
  const std::string local = write("offset_zero.tif", 32, 32, 1, GDT_Float32,
                                  Options{"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16"});
  std::vector<uint8_t> f = read_file(local);
  for (const auto& [at, tag] : ifd_entries(f))
    if (tag == 324) {  // TileOffsets, four LONGs stored elsewhere: the second becomes 0
      // The entry's value field, bytes 8 to 11, holds the table's file position. 32 x 32 in
      // 16-pixel tiles gives four entries, and bytes 4 to 7 of the table are the second one.
      const size_t table = size_t(f[at + 8]) | size_t(f[at + 9]) << 8 | size_t(f[at + 10]) << 16 |
                           size_t(f[at + 11]) << 24;
      std::fill(f.begin() + table + 4, f.begin() + table + 8, 0);
    }
  write_file(local, f);
  // The zeroed offset keeps its nonzero byte count, and must be refused as a damaged table.
  const std::string path = upload(local, "damaged/offset_zero.tif");
  try {
    prepare_remote_source(path);
    FAIL() << "read a block at offset 0 as sparse";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Remote source has a damaged tile table: " + path);
  }
}

// The bucket part holds '@' and '#', which in a URL would set off a user name and a fragment. The
// name must be refused before any request is made.
TEST_F(RemoteWindow, BucketThatIsNoHostNameIsRefusedBeforeAnyRequest) {
  try {
    prepare_remote_source("s3://x@evil.example#/k.tif");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid S3 bucket name: 'x@evil.example#'");
  }
}

// 32 x 32 in 16-pixel tiles gives blocks 0 to 3; each case reports only the first block that
// fails.
TEST_F(RemoteWindow, FirstFailedBlockNamesItsReason) {
  const std::string local = write("fail.tif", 32, 32, 1, GDT_Float32,
                                  Options{"COMPRESS=DEFLATE", "TILED=YES", "BLOCKXSIZE=16",
                                          "BLOCKYSIZE=16"});
  const std::string path = upload(local, "fail/fail.tif");
  std::vector<float> plane(32 * 32);
  float* planes[] = {plane.data()};
  // Each case damages a source prepared afresh.
  const auto message = [&](void (*damage)(RemoteSource&)) {
    // A fresh source each time keeps one case's damage from reaching the next.
    const std::shared_ptr<RemoteSource> source = prepare_remote_source(path);
    damage(*source);
    try {
      read_remote_window(*source, path, {0}, 0, 0, 32, 32, planes);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // A wrong secret gives the HTTP status followed by the store's error code and message.
  EXPECT_EQ(message([](RemoteSource& s) { s.location.secret_access_key = "not-the-secret"; }),
            "Remote read failed: " + path +
                ": HTTP 403: SignatureDoesNotMatch (The request signature we calculated does not "
                "match the signature you provided. Check your key and signing method.)");
  // Block 1 now starts inside its stream.
  EXPECT_EQ(message([](RemoteSource& s) { s.src.tile_offsets[1] += 1; }),
            "Remote read failed: " + path + ": block 1: damaged DEFLATE data");
  // Cutting both tables to two entries leaves blocks 2 and 3 without one; the message names block
  // 2, the first of them.
  EXPECT_EQ(message([](RemoteSource& s) {
              s.src.tile_offsets.resize(2);
              s.src.tile_byte_counts.resize(2);
            }),
            "Remote read failed: " + path + ": no table entry for block 2");
  // With empty tables, block 0 is already the first block without an entry.
  EXPECT_EQ(message([](RemoteSource& s) {
              s.src.tile_offsets.clear();
              s.src.tile_byte_counts.clear();
            }),
            "Remote read failed: " + path + ": no table entry for block 0");
}

// 61 rows in strips of 4 make 16 strips, and a budget of 1 byte forces the smallest chunks.
TEST_F(RemoteWindow, ManyChunksOnEveryWorkerEqualTheLocalRun) {
  // A tiny host budget cuts a remote run into one block of rows per chunk, so
  // every worker fetches concurrently.
  const std::string local = write("chunks.tif", 45, 61, 3, GDT_UInt16,
                                  Options{"COMPRESS=LZW", "PREDICTOR=2", "BLOCKYSIZE=4"});
  const std::string remote = upload(local, "chunks/chunks.tif");
  // init_host_budget runs first so the saved value is the real budget. It is restored before the
  // local run, so that run uses normal chunking.
  init_host_budget();
  const uint64_t saved = host_memory_budget;
  host_memory_budget = 1;
  const auto run = [](const std::string& path) {
    auto chain = std::make_shared<Chain>();
    chain->path = path;
    // Both runs compute the same band algebra over the whole raster into memory, and the remote
    // result must equal the local one exactly.
    return chain->algebra("B3 * 2 - B1")->to_memory(false)->data;
  };
  const std::vector<float> got = run("s3://" + remote.substr(7));
  host_memory_budget = saved;
  EXPECT_EQ(got, run(local));
}

}  // namespace
