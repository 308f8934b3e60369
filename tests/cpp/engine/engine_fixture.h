/*
 * Builds small float32 GeoTIFFs with computed pixel values through GDAL, reads bands back, and
 * opens chains on them for the engine tests. EngineTest gives each test a fresh temporary
 * directory from mkdtemp; raster() writes files into it through write_raster, and TearDown shuts
 * down streams before removing the directory and everything in it.
 */
#pragma once
// Small GeoTIFFs with known pixel values, in a per-test temporary directory.
#include <gtest/gtest.h>

#include <cpl_string.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/chunk_queue.h"
#include "engine/stream_context.h"
#include "pipeline/chain.h"

// Pixel value of band b (1-based) at column x, row y.
using PixelFn = std::function<float(int b, int x, int y)>;

// Bands differ by 1000, rows by 7 and columns by x % 13, so band 2 at (15, 3) is 2000 + 21 + 2 =
// 2023; bands stay apart while y * 7 + 12 < 1000.
inline float default_pixel(int b, int x, int y) { return float(b * 1000 + y * 7 + x % 13); }

// The geotransform is {1000, 2, 0, 5000, 0, -2} unless `gt` is given; `wkt`
// sets a projection.
inline void write_raster(const std::string& path, int width, int height, int bands,
                         std::vector<std::string> options = {}, PixelFn fn = default_pixel,
                         const double* gt = nullptr, const std::string& wkt = "") {
  GDALAllRegister();
  char** opts = nullptr;
  // Starting from nullptr, CSLAddString grows a null-terminated option list that GDAL's Create
  // reads.
  for (const std::string& o : options) opts = CSLAddString(opts, o.c_str());
  GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
      path.c_str(), width, height, bands, GDT_Float32, opts);
  CSLDestroy(opts);
  // A fatal assertion only returns from this void function, so a caller such as raster() still
  // goes on with the path.
  ASSERT_NE(ds, nullptr);
  double geotransform[6] = {1000.0, 2.0, 0.0, 5000.0, 0.0, -2.0};
  if (gt) std::copy(gt, gt + 6, geotransform);
  ds->SetGeoTransform(geotransform);
  if (!wkt.empty()) ds->SetProjection(wkt.c_str());
  if (!fn) {  // sizes only: a sparse file stays empty
    GDALClose(ds);
    return;
  }
  // The size_t cast keeps width * height from overflowing int on large sizes.
  std::vector<float> values(size_t(width) * height);
  for (int b = 1; b <= bands; ++b) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) values[size_t(y) * width + x] = fn(b, x, y);
    // Zero pixel and line spacing mean the buffer is packed row by row as float32.
    ASSERT_EQ(ds->GetRasterBand(b)->RasterIO(GF_Write, 0, 0, width, height, values.data(), width,
                                              height, GDT_Float32, 0, 0),
              CE_None);
  }
  GDALClose(ds);
}

inline std::vector<float> read_band(const std::string& path, int band = 1) {
  GDALDataset* ds = GDALDataset::FromHandle(GDALOpen(path.c_str(), GA_ReadOnly));
  EXPECT_NE(ds, nullptr) << path;
  // A missing file gives an empty vector after a non-fatal failure, so callers comparing sizes
  // fail instead of crashing.
  if (!ds) return {};
  const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
  std::vector<float> v(size_t(w) * h);
  EXPECT_EQ(ds->GetRasterBand(band)->RasterIO(GF_Read, 0, 0, w, h, v.data(), w, h, GDT_Float32, 0,
                                               0),
            CE_None);
  GDALClose(ds);
  return v;
}

// Only the source path is set; operations are appended by the chain's own methods.
inline std::shared_ptr<Chain> open_chain(const std::string& path) {
  auto c = std::make_shared<Chain>();
  c->path = path;
  return c;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GDALAllRegister();
    std::string pattern = (std::filesystem::temp_directory_path() / "gv_engine_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    shutdown_streams();
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  std::string raster(const std::string& name, int width, int height, int bands,
                     std::vector<std::string> options = {}, PixelFn fn = default_pixel) {
    const std::string path = file(name);
    write_raster(path, width, height, bands, std::move(options), std::move(fn));
    return path;
  }
  std::string dir_;
};
