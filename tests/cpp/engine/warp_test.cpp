// The reprojection branch: its planning (window capacity, team size), the
// control lattice, its windows and its cells across the antimeridian, and runs over small rasters: edges of
// the source, chunks without a window, the cache, the verbose line and every
// failure it raises.
#include <gtest/gtest.h>

#include <ogr_spatialref.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "cudahost/testing.h"
#include "engine/globals.h"
#include "engine/memory_refusal.h"
#include "engine/warp_branch.h"
#include "engine_fixture.h"
#include "pipeline/raster_io.h"

namespace {

std::string wkt_of(const char* crs) {
  OGRSpatialReference srs;
  srs.SetFromUserInput(crs);
  char* text = nullptr;
  srs.exportToWkt(&text);
  std::string wkt = text ? text : "";
  CPLFree(text);
  return wkt;
}

// A UTM 33N grid of 10 m pixels whose top-left corner is (500000, 5000000).
RasterInfo utm_grid(int width, int height, int block = 256) {
  RasterInfo info;
  info.width = width;
  info.height = height;
  info.block_x = block;
  info.block_y = block;
  info.wkt = wkt_of("EPSG:32633");
  const double gt[6] = {500000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0};
  std::copy(gt, gt + 6, info.geotransform);
  return info;
}

// Writes a Float32 GeoTIFF with the grid's geotransform and projection.
void write_georeferenced(const std::string& path, const RasterInfo& grid, int bands, PixelFn fn,
                         std::vector<std::string> options = {}) {
  write_raster(path, grid.width, grid.height, bands, options, fn, grid.geotransform, grid.wkt);
}

WarpTransform transform_between(const RasterInfo& src, const RasterInfo& out) {
  WarpTransform t;
  t.init(src, out);
  return t;
}

// An output grid over the source's own CRS: origin and pixel size given.
RasterInfo same_crs_grid(const RasterInfo& src, int width, int height, double x0, double y0,
                         double res) {
  RasterInfo out = src;
  out.width = width;
  out.height = height;
  out.block_x = out.block_y = 512;
  const double gt[6] = {x0, res, 0.0, y0, 0.0, -res};
  std::copy(gt, gt + 6, out.geotransform);
  return out;
}

// The plan of a one-band chain onto a grid of the source's CRS.
ExecutionPlan plan_onto(const RasterInfo& src, double res_x, double res_y, double xmin,
                        double ymin, double xmax, double ymax) {
  auto chain = open_chain("unused.tif")->reproject("EPSG:32633", res_x, res_y, "nearest", -9999.0,
                                                   xmin, ymin, xmax, ymax);
  return compile_plan(chain->algebra("B1")->ops, src);
}

TEST(WarpPlanning, WindowCapacityIsTheLatticeBoundsAndItsMarginUpToTheLargestArray) {
  struct Case {
    const char* name;
    RasterInfo src;
    double res_x, res_y;
    double xmin, ymin, xmax, ymax;
    int win_w, win_h;
    bool in_parts;
  };
  // Strips as wide as the source: their width does not enter the capacity.
  RasterInfo strips = utm_grid(200000, 100);
  strips.block_x = 200000;
  strips.block_y = 1;
  const double x0 = 500000.0, y0 = 5000000.0;
  const Case cases[] = {
      // Onto itself: chunks of 512 rows read 512 + 2 + 2 rows, plus the
      // pixel that the last position's ceiling adds.
      {"tiled, same grid", utm_grid(10000, 10000), 10.0, 10.0, x0, y0 - 100000.0, x0 + 100000.0, y0,
       10000, 517, false},
      // 1000 of 200000 columns: positions 0.5 .. 999.5 from column 5000.
      {"strips, part of a row", strips, 10.0, 10.0, x0 + 50000.0, y0 - 1000.0, x0 + 60000.0, y0,
       1005, 100, false},
      // Every column of a row: more than the largest array holds.
      {"strips, whole rows", strips, 2000.0, 10.0, x0, y0 - 1000.0, x0 + 2.0e6, y0,
       kMaxWindowWidth, 100, true},
      // 200000 rows in one chunk of 100 output rows.
      {"tall, downsampled", utm_grid(100, 200000), 10.0, 20000.0, x0, y0 - 2.0e6, x0 + 1000.0, y0,
       100, kMaxWindowHeight, true},
  };
  for (const Case& c : cases) {
    const ExecutionPlan plan = plan_onto(c.src, c.res_x, c.res_y, c.xmin, c.ymin, c.xmax, c.ymax);
    const WarpPlan sizes = plan_warp(c.src, plan);
    EXPECT_EQ(sizes.win_w, c.win_w) << c.name;
    EXPECT_EQ(sizes.win_h, c.win_h) << c.name;
    EXPECT_EQ(sizes.warps_parts, c.in_parts) << c.name;
    for (const SourceWindow& win : sizes.windows) {
      EXPECT_LE(win.w, sizes.win_w) << c.name;
      EXPECT_LE(win.h, sizes.win_h) << c.name;
    }
  }
}

TEST(WarpPlanning, TeamFitsWindowsAndWarpedPlanesInBothBudgets) {
  const uint64_t gpu = 7730941132ull, host = 2252800000ull;
  const uint64_t out_bytes = 10000ull * 512 * 4;
  struct Case {
    int bands;
    uint64_t gpu_budget, host_budget;
    int limit, expected;
  };
  const Case cases[] = {
      {1, gpu, host, 11, 11},
      {3, gpu, host, 11, 11},                  // host: 2,252,800,000 / 189,440,000
      {3, gpu, host / 2, 11, 5},               // the output plane and the window on the host
      {1, gpu, uint64_t(1) << 50, 1000, 100},  // device: / (56,320,000 + 20,480,000)
      {3, gpu, uint64_t(1) << 50, 1000, 33},   // device: / (168,960,000 + 61,440,000)
      {1, 1000, 1000, 11, 1},                  // never below one
  };
  for (const Case& c : cases)
    EXPECT_EQ(warp_workers(10000, 1408, c.bands, out_bytes, c.gpu_budget, c.host_budget, c.limit),
              c.expected)
        << c.bands << " bands, limit " << c.limit;
}

TEST(WarpPlanning, RunOfALargeGridIsSizedFromItsChunksAndTheBudgets) {
  // 10000 x 10000 onto itself: windows of 10000 x 517; with 8 GiB free,
  // 11 workers at most and a host budget of 2,252,800,000 bytes, three
  // bands need 82,520,000 host bytes per worker (the output plane and the
  // window): the limit holds, and a quarter of the host budget gives six.
  const RasterInfo src = [] {
    RasterInfo info = utm_grid(10000, 10000);
    info.band_count = 3;
    return info;
  }();
  auto chain = open_chain("unused.tif")->reproject("EPSG:32633", 10.0, 10.0, "bilinear", -9999.0,
                                                   500000.0, 4900000.0, 600000.0, 5000000.0);
  const ExecutionPlan plan = compile_plan(chain->algebra("B1 + B2 + B3")->ops, src);
  ASSERT_EQ(plan.out_info.width, 10000);
  WarpPlan sizes = plan_warp(src, plan);
  EXPECT_EQ(sizes.win_w, 10000);
  EXPECT_EQ(sizes.win_h, 517);
  EXPECT_EQ(sizes.chunk_rows, 512);
  EXPECT_EQ(sizes.n_chunks, 20);
  EXPECT_EQ(sizes.out_pixels, 10000u * 512u);
  size_warp_team(sizes, 3, 8589934592ull, 2252800000ull, 11);
  EXPECT_EQ(sizes.gpu_budget, 7730941132ull);
  EXPECT_EQ(sizes.gpu_budget >> 20, 7372u);
  EXPECT_EQ(sizes.workers, 11);
  size_warp_team(sizes, 3, 8589934592ull, 2252800000ull / 4, 11);
  EXPECT_EQ(sizes.workers, 6);
}

// A very wide, short output: its planes hold its own rows and its team has
// no worker without a chunk, though the branch's chunks are 512 rows.
TEST(WarpPlanning, AVeryWideGridGetsPlanesOfItsRowsAndNoIdleWorkers) {
  RasterInfo src = utm_grid(8000, 8000, 512);
  src.band_count = 1;
  const double res = 10.0 * 8000 / 120000;
  struct Case {
    int height, chunks;
  };
  for (const Case c : {Case{300, 1}, Case{1100, 3}}) {
    ExecutionPlan plan;
    plan.out_info = same_crs_grid(src, 120000, c.height, 500000.0, 5000000.0, res);
    WarpPlan sizes = plan_warp(src, plan);
    EXPECT_EQ(sizes.chunk_rows, 512);
    ASSERT_EQ(sizes.n_chunks, c.chunks);
    EXPECT_EQ(sizes.out_pixels, 120000u * uint64_t(std::min(512, c.height)));
    EXPECT_EQ(sizes.windows.size(), size_t(c.chunks));
    EXPECT_EQ(sizes.grids.size(), size_t(c.chunks) * 2048);
    size_warp_team(sizes, 1, uint64_t(8) << 30, uint64_t(1) << 40, 11);
    EXPECT_EQ(sizes.workers, c.chunks) << c.height << " rows";
  }
}

// A 3000 x 3000 UTM source whose rows run at 45 degrees.
RasterInfo diagonal_grid() {
  RasterInfo src = utm_grid(3000, 3000);
  const double s = 10.0 / std::sqrt(2.0);
  const double gt[6] = {500000.0, s, s, 5000000.0, s, -s};
  std::copy(gt, gt + 6, src.geotransform);
  return src;
}

// The lattice each worker uses is the one the plan mapped: the same window
// and positions as mapping that chunk again with the run's capacity.
TEST(WarpPlanning, ChunksKeepTheLatticeMappedWhilePlanning) {
  const RasterInfo src = diagonal_grid();
  auto chain = open_chain("unused.tif")->reproject("EPSG:4326", 0.0, 0.0, "bilinear", -9999.0,
                                                   0, 0, 0, 0);
  const ExecutionPlan plan = compile_plan(chain->algebra("B1")->ops, src);
  const WarpPlan sizes = plan_warp(src, plan);
  ASSERT_GT(sizes.n_chunks, 1);
  const WarpTransform t = transform_between(src, plan.out_info);
  std::vector<float> gx(1024), gy(1024);
  for (int k = 0; k < sizes.n_chunks; ++k) {
    const int rows = std::min(512, plan.out_info.height - k * 512);
    const SourceWindow again =
        map_lattice(t, src, plan.out_info, OutputRect{0, k * 512, plan.out_info.width, rows},
                    sizes.win_w, sizes.win_h, gx.data(), gy.data());
    const SourceWindow& kept = sizes.windows[size_t(k)];
    EXPECT_EQ(kept.empty, again.empty) << "chunk " << k;
    EXPECT_EQ(kept.x0, again.x0) << "chunk " << k;
    EXPECT_EQ(kept.y0, again.y0) << "chunk " << k;
    EXPECT_EQ(kept.w, again.w) << "chunk " << k;
    EXPECT_EQ(kept.h, again.h) << "chunk " << k;
    const float* grid = sizes.grids.data() + size_t(k) * 2048;
    EXPECT_TRUE(std::equal(gx.begin(), gx.end(), grid)) << "chunk " << k;
    EXPECT_TRUE(std::equal(gy.begin(), gy.end(), grid + 1024)) << "chunk " << k;
  }
}

TEST(WarpPlanning, CapacityIsTheLargestChunkWindow) {
  // An output chunk of 512 rows covers a diagonal band of the source much
  // taller than the chunk.
  const RasterInfo src = diagonal_grid();
  auto chain = open_chain("unused.tif")->reproject("EPSG:32633", 10.0, 10.0, "bilinear", -9999.0,
                                                   0, 0, 0, 0);
  const ExecutionPlan plan = compile_plan(chain->algebra("B1")->ops, src);
  const WarpPlan sizes = plan_warp(src, plan);
  const WarpTransform t = transform_between(src, plan.out_info);
  int widest = 0, tallest = 0;
  for (int k = 0; k < sizes.n_chunks; ++k) {
    const int rows = std::min(512, plan.out_info.height - k * 512);
    const SourceWindow unbounded = map_lattice(t, src, plan.out_info,
                                               OutputRect{0, k * 512, plan.out_info.width, rows},
                                               INT32_MAX, INT32_MAX, nullptr, nullptr);
    widest = std::max(widest, unbounded.w);
    tallest = std::max(tallest, unbounded.h);
  }
  EXPECT_EQ(sizes.win_w, widest);
  EXPECT_EQ(sizes.win_h, tallest);
  EXPECT_GT(tallest, 512 * 2);  // a diagonal band, not the chunk's height
}

TEST(WarpLattice, PointsSitOnOutputPixelCentresOfTheChunk) {
  const RasterInfo src = utm_grid(100, 1100);
  struct Case {
    int width, y0, rows;
  };
  // The last chunk of an 1100-row output, one row, one column.
  for (const Case& c : {Case{100, 1024, 76}, Case{100, 300, 1}, Case{1, 0, 512}}) {
    const RasterInfo out = same_crs_grid(src, c.width, 1100, 500000.0, 5000000.0, 10.0);
    std::vector<float> gx(1024), gy(1024);
    const SourceWindow win = map_lattice(transform_between(src, out), src, out,
                                         OutputRect{0, c.y0, c.width, c.rows}, INT32_MAX, INT32_MAX,
                                         gx.data(), gy.data());
    ASSERT_FALSE(win.empty);
    for (int j = 0; j < 32; ++j)
      for (int i = 0; i < 32; ++i) {
        const double x = (c.width - 1) * i / 31.0 + 0.5;
        const double y = c.y0 + (c.rows - 1) * j / 31.0 + 0.5;
        ASSERT_NEAR(gx[j * 32 + i] + win.x0, x, 1e-3) << i << "," << j;
        ASSERT_NEAR(gy[j * 32 + i] + win.y0, y, 1e-3) << i << "," << j;
      }
    EXPECT_EQ(win.y0, std::max(0, c.y0 - 2));
    EXPECT_EQ(win.y0 + win.h - 1, std::min(1099, c.y0 + c.rows + 2));
  }
}

TEST(WarpLattice, WindowsClipToTheSourceAndPositionsBeyondItStayOutside) {
  const RasterInfo src = utm_grid(100, 100);
  // Five pixels left of and above the source: window at (0, 0), grid values
  // below 0 for the first columns and rows.
  const RasterInfo out = same_crs_grid(src, 50, 50, 499950.0, 5000050.0, 10.0);
  std::vector<float> gx(1024), gy(1024);
  const OutputRect whole{0, 0, 50, 50};
  SourceWindow win = map_lattice(transform_between(src, out), src, out, whole, INT32_MAX,
                                 INT32_MAX, gx.data(), gy.data());
  EXPECT_EQ(win.x0, 0);
  EXPECT_EQ(win.y0, 0);
  EXPECT_EQ(win.w, 48);  // positions up to 44.5, plus two, rounded up
  EXPECT_EQ(win.h, 48);
  EXPECT_NEAR(gx[0], -4.5f, 1e-3);
  EXPECT_NEAR(gy[0], -4.5f, 1e-3);
  // The capacity bounds the window.
  EXPECT_FALSE(win.too_wide || win.too_tall);
  win = map_lattice(transform_between(src, out), src, out, whole, 20, 48, nullptr, nullptr);
  EXPECT_EQ(win.w, 20);
  EXPECT_EQ(win.h, 48);
  EXPECT_TRUE(win.too_wide);
  EXPECT_FALSE(win.too_tall);
}

TEST(WarpLattice, FailedPointsAreLeftOutOfTheWindowAndMarked) {
  // An orthographic target larger than its disc: the corners of the lattice
  // do not transform back to the source.
  RasterInfo src;
  src.width = 360;
  src.height = 180;
  src.wkt = wkt_of("EPSG:4326");
  const double gt[6] = {-180.0, 1.0, 0.0, 90.0, 0.0, -1.0};
  std::copy(gt, gt + 6, src.geotransform);
  RasterInfo out = same_crs_grid(src, 100, 100, -8.0e6, 8.0e6, 160000.0);
  out.wkt = wkt_of("+proj=ortho +lat_0=0 +lon_0=0 +datum=WGS84");
  std::vector<float> gx(1024), gy(1024);
  const SourceWindow win = map_lattice(transform_between(src, out), src, out,
                                       OutputRect{0, 0, 100, 100}, INT32_MAX, INT32_MAX, gx.data(),
                                       gy.data());
  ASSERT_FALSE(win.empty);
  EXPECT_EQ(gx[0], kFailedLatticePoint);  // a corner beyond the disc
  EXPECT_EQ(gy[0], kFailedLatticePoint);
  const int centre = 16 * 32 + 16;
  EXPECT_NEAR(gx[centre] + win.x0, 180.0 + 0.0, 3.0);  // near lon 0, lat 0
  EXPECT_NEAR(gy[centre] + win.y0, 90.0, 3.0);
  // The visible hemisphere only: longitudes -90 .. 90 and the margin.
  EXPECT_GE(win.x0, 85);
  EXPECT_LE(win.x0 + win.w, 276);

  // An extent far below the source: no window, every point marked.
  const RasterInfo below = same_crs_grid(src, 40, 40, -10.0, -100.0, 1.0);
  const SourceWindow none = map_lattice(transform_between(src, below), src, below,
                                        OutputRect{0, 0, 40, 40}, INT32_MAX, INT32_MAX, gx.data(),
                                        gy.data());
  EXPECT_TRUE(none.empty);
  for (int e = 0; e < 1024; ++e) ASSERT_EQ(gx[e], kFailedLatticePoint);
}

// 1 x 0.1 degree pixels over longitudes -180 .. 180 and latitudes 60 .. 90.
RasterInfo arctic_source() {
  RasterInfo src;
  src.width = 360;
  src.height = 300;
  src.block_x = src.block_y = 256;
  src.wkt = wkt_of("EPSG:4326");
  const double gt[6] = {-180.0, 1.0, 0.0, 90.0, 0.0, -0.1};
  std::copy(gt, gt + 6, src.geotransform);
  return src;
}

TEST(WarpLattice, CellsAcrossAGeographicSourcesAntimeridianWidenTheWindowToItsWidth) {
  const RasterInfo src = arctic_source();
  struct Case {
    const char* name;
    double res, xmin, ymin, xmax, ymax;
    bool straddles;
  };
  // Polar stereographic: the antimeridian runs from the pole across the
  // grid of the source's corners, but not across the meridian of -45
  // degrees (below the pole on the grid).
  for (const Case& c : {Case{"corners", 0.0, 0, 0, 0, 0, true},
                        Case{"far side", 10000.0, -5.0e5, -2.0e6, 5.0e5, -1.0e6, false}}) {
    auto chain = open_chain("unused.tif")->reproject("EPSG:3413", c.res, c.res, "nearest", -9999.0,
                                                     c.xmin, c.ymin, c.xmax, c.ymax);
    const ExecutionPlan plan = compile_plan(chain->algebra("B1")->ops, src);
    const RasterInfo& out = plan.out_info;
    const WarpTransform t = transform_between(src, out);
    EXPECT_DOUBLE_EQ(t.period_columns, 360.0);
    std::vector<float> gx(1024), gy(1024);
    const OutputRect rect{0, 0, out.width, std::min(out.height, 512)};
    const SourceWindow win = map_lattice(t, src, out, rect, INT32_MAX, INT32_MAX, gx.data(), gy.data());
    EXPECT_EQ(win.straddles, c.straddles) << c.name;
    const std::vector<OutputRect> cells = straddling_cells(gx.data(), rect, t.period_columns);
    EXPECT_EQ(cells.empty(), !c.straddles) << c.name;
    if (c.straddles) {
      EXPECT_EQ(win.x0, 0);
      EXPECT_EQ(win.w, 360);
    } else {
      EXPECT_LT(win.w, 90) << "longitudes -45 +- 27 degrees";
    }
  }
  // A projected source has no antimeridian.
  EXPECT_EQ(transform_between(utm_grid(10, 10), arctic_source()).period_columns, 0.0);
}

TEST(WarpLattice, StraddlingCellsTileTheirRectangleAsTheKernelAssignsPixels) {
  // Every cell's corners alternate between 0 and 300 columns: every cell
  // straddles, so the cells returned must cover each pixel exactly once.
  std::vector<float> gx(1024);
  for (int e = 0; e < 1024; ++e) gx[e] = ((e % 32 + e / 32) % 2) * 300.0f;
  for (int size : {1, 2, 3, 12, 31, 32, 33, 100, 512}) {
    const OutputRect rect{5, 7, size, 33 - (size % 32)};
    std::vector<int> covered(size_t(rect.width) * rect.rows, 0);
    for (const OutputRect& cell : straddling_cells(gx.data(), rect, 360.0)) {
      ASSERT_GE(cell.x0, rect.x0);
      ASSERT_GE(cell.y0, rect.y0);
      ASSERT_LE(cell.x0 + cell.width, rect.x0 + rect.width);
      ASSERT_LE(cell.y0 + cell.rows, rect.y0 + rect.rows);
      for (int y = 0; y < cell.rows; ++y)
        for (int x = 0; x < cell.width; ++x)
          ++covered[size_t(cell.y0 - rect.y0 + y) * rect.width + (cell.x0 - rect.x0 + x)];
    }
    for (size_t p = 0; p < covered.size(); ++p) ASSERT_EQ(covered[p], 1) << size << ": pixel " << p;
    // Corners 300 columns apart are not apart in a source of 1000 columns.
    EXPECT_TRUE(straddling_cells(gx.data(), rect, 1000.0).empty());
  }
}

TEST(WarpTransformInit, RefusesAGridWithoutAReferenceSystem) {
  const RasterInfo src = utm_grid(10, 10);
  RasterInfo out = src;
  out.wkt.clear();
  try {
    transform_between(src, out);
    FAIL() << "a transformation without a target system was made";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create coordinate transformation for warp.");
  }
}

class WarpRunTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    cudahost::testing::reset();
  }
  void TearDown() override {
    cudahost::testing::reset();
    EngineTest::TearDown();
  }
  // A UTM source of 10 m pixels, value 10 * row + 1000 * column + band.
  std::string utm_source(const std::string& name, int width, int height, int bands = 1,
                         std::vector<std::string> options = {}) {
    const std::string path = file(name);
    write_georeferenced(path, utm_grid(width, height), bands,
                        [](int b, int x, int y) { return float(10 * y + 1000 * x + b); }, options);
    return path;
  }
  static float source_value(int b, int x, int y) { return float(10 * y + 1000 * x + b); }
};

TEST_F(WarpRunTest, BilinearNextToTheRightAndBottomEdgesRepeatsTheEdge) {
  // 40 x 30 source, upsampled 20 times over its lower right part: one short
  // chunk whose window is smaller than the capacity on both axes. Output
  // pixels within half a source pixel of the source's right (bottom) edge
  // repeat its last column (row) on that axis.
  const std::string src = utm_source("src.tif", 40, 30);
  const double x0 = 500000.0 + 300.0, y0 = 5000000.0 - 150.0;  // source column 30, row 15
  auto result = open_chain(src)
                    ->reproject("EPSG:32633", 0.5, 0.5, "bilinear", -9999.0, x0, 5000000.0 - 300.0,
                                500000.0 + 400.0, y0)
                    ->algebra("B1")
                    ->to_memory(false);
  ASSERT_EQ(result->width, 200);
  ASSERT_EQ(result->height, 300);
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 200; ++x) {
      const double sx = 30.0 + (x + 0.5) / 20.0, sy = 15.0 + (y + 0.5) / 20.0;
      const double cx = std::min(sx - 0.5, 39.0), cy = std::min(sy - 0.5, 29.0);
      const float expected = float(10.0 * cy + 1000.0 * cx + 1.0);
      // Weights of 1/256: a blend is within 1000 / 256 of the exact value.
      ASSERT_NEAR(result->data[size_t(y) * 200 + x], expected, 1000.0 / 256 + 1e-3)
          << x << "," << y;
      if (sx >= 39.5 && sy >= 29.5)
        ASSERT_NEAR(result->data[size_t(y) * 200 + x], source_value(1, 39, 29), 0.01) << x << "," << y;
    }
  }
}

TEST_F(WarpRunTest, ChunksThatSeeNoSourceGetNodataAndNoReadError) {
  // 1100 rows: the first chunk overlaps the source, the others lie far below.
  const std::string src = utm_source("src.tif", 30, 30);
  auto chain = open_chain(src)
                   ->reproject("EPSG:32633", 10.0, 10.0, "nearest", -5.0, 500000.0,
                               5000000.0 - 11000.0, 500000.0 + 300.0, 5000000.0)
                   ->algebra("B1 * 2");
  auto result = chain->to_memory(false);
  ASSERT_EQ(result->height, 1100);
  for (int y = 0; y < 1100; ++y)
    for (int x = 0; x < 30; ++x)
      ASSERT_EQ(result->data[size_t(y) * 30 + x], y < 30 ? 2 * source_value(1, x, y) : -10.0f)
          << x << "," << y;
}

TEST_F(WarpRunTest, SavedAndStreamedRunsCarryTheOutputGrid) {
  const std::string src = utm_source("src.tif", 37, 23, 2);
  auto chain = open_chain(src)
                   ->reproject("EPSG:32633", 5.0, 5.0, "nearest", -9999.0, 0, 0, 0, 0)
                   ->algebra("B2 - B1");
  const std::string out = file("out.tif");
  chain->save_local(out, false);
  const std::vector<float> saved = read_band(out);
  ASSERT_EQ(saved.size(), 74u * 46u);
  std::vector<int> seen(46, 0);
  auto queue = chain->iter_begin(1);
  Chunk chunk;
  while (queue->pop(chunk)) {
    for (int r = 0; r < chunk.height; ++r) {
      ++seen[chunk.y_offset + r];
      for (int x = 0; x < 74; ++x)
        ASSERT_EQ(chunk.data[size_t(r) * 74 + x], saved[size_t(chunk.y_offset + r) * 74 + x]);
    }
  }
  for (int count : seen) ASSERT_EQ(count, 1);
  for (float v : saved) ASSERT_EQ(v, 1.0f);
  GDALDataset* ds = GDALDataset::FromHandle(GDALOpen(out.c_str(), GA_ReadOnly));
  double gt[6];
  ds->GetGeoTransform(gt);
  EXPECT_EQ(gt[1], 5.0);
  EXPECT_EQ(gt[0], 500000.0);
  GDALClose(ds);
}

TEST_F(WarpRunTest, ClipAppliesToOutputRowsAfterTheBandMath) {
  // In the target CRS (lon/lat) the square keeps only part of the grid.
  const std::string src = utm_source("src.tif", 40, 40);
  auto base = open_chain(src)->reproject("EPSG:4326", 0.0, 0.0, "nearest", -9999.0, 0, 0, 0, 0);
  const RasterInfo grid = base->output_info();
  const double* gt = grid.geotransform;
  // Columns 10 .. 29 and rows 10 .. 29 of the output grid.
  const double left = gt[0] + 10 * gt[1], right = gt[0] + 30 * gt[1];
  const double top = gt[3] + 10 * gt[5], bottom = gt[3] + 30 * gt[5];
  char square[512];
  std::snprintf(square, sizeof square,
                R"({"type":"Polygon","coordinates":[[[%.10f,%.10f],[%.10f,%.10f],[%.10f,%.10f],[%.10f,%.10f],[%.10f,%.10f]]]})",
                left, top, right, top, right, bottom, left, bottom, left, top);
  auto plain = base->algebra("B1 + 1")->to_memory(false);
  auto clipped = base->algebra("B1 + 1")->clip(square)->to_memory(false);
  int kept = 0;
  for (int y = 0; y < grid.height; ++y)
    for (int x = 0; x < grid.width; ++x) {
      const float v = clipped->data[size_t(y) * grid.width + x];
      const bool inside = x >= 11 && x <= 28 && y >= 11 && y <= 28;
      const bool outside = x < 9 || x > 30 || y < 9 || y > 30;
      if (inside) ASSERT_EQ(v, plain->data[size_t(y) * grid.width + x]) << x << "," << y;
      if (outside) ASSERT_EQ(v, 0.0f) << x << "," << y;
      kept += v != 0.0f;
    }
  EXPECT_GT(kept, 18 * 18);
}

TEST_F(WarpRunTest, CacheIsReusedForTheSameRunAndRebuiltForAnotherResampling) {
  const std::string src = utm_source("src.tif", 30, 30);
  auto run = [&](const char* resampling) {
    return open_chain(src)
        ->reproject("EPSG:32633", 10.0, 10.0, resampling, -9999.0, 0, 0, 0, 0)
        ->algebra("B1")
        ->to_memory(false);
  };
  run("nearest");
  ASSERT_TRUE(warp_contexts.valid);
  EXPECT_EQ(warp_contexts.key.resampling, int(NEAREST));
  const cudaStream_t stream = warp_contexts.contexts.at(0).stream;
  const cudaArray_t array = warp_contexts.contexts.at(0).arrays.at(0);
  run("nearest");
  EXPECT_EQ(warp_contexts.contexts.at(0).stream, stream);
  EXPECT_EQ(warp_contexts.contexts.at(0).arrays.at(0), array);
  auto bilinear = run("bilinear");
  EXPECT_EQ(warp_contexts.key.resampling, int(BILINEAR));
  EXPECT_NE(warp_contexts.contexts.at(0).arrays.at(0), array);
  // Same grid, so every pixel centre lands on a source pixel centre.
  for (int p = 0; p < 900; ++p) ASSERT_EQ(bilinear->data[p], source_value(1, p % 30, p / 30)) << p;

  // A run that finds the cache busy works with contexts of its own.
  const WarpCacheKey key = warp_contexts.key;
  const cudaStream_t cached = warp_contexts.contexts.at(0).stream;
  std::unique_lock<std::mutex> held(warp_contexts.busy);
  const std::string other = utm_source("other.tif", 17, 19);
  auto result = open_chain(other)
                    ->reproject("EPSG:32633", 10.0, 10.0, "nearest", -9999.0, 0, 0, 0, 0)
                    ->algebra("B1")
                    ->to_memory(false);
  EXPECT_EQ(result->data[18], source_value(1, 1, 1));
  EXPECT_TRUE(warp_contexts.key == key);
  EXPECT_EQ(warp_contexts.contexts.at(0).stream, cached);
}

TEST_F(WarpRunTest, VerboseLineNamesTheTeamAndTheDeviceBudget) {
  const std::string src = utm_source("src.tif", 20, 20);
  warp_contexts.valid = false;
  release_contexts(warp_contexts.contexts);
  cudahost::testing::set_device_memory(cudahost::testing::device_memory_in_use() + (size_t(2) << 30));
  auto chain = open_chain(src)->reproject("EPSG:32633", 10.0, 10.0, "nearest", -9999.0, 0, 0, 0, 0)
                   ->algebra("B1");
  testing::internal::CaptureStdout();
  chain->to_memory(true);
  const std::string printed = testing::internal::GetCapturedStdout();
  // 0.9 of 2 GiB is 1843 MB.
  const std::string line = "[Reproject] Using " + std::to_string(warp_contexts.key.workers) +
                           " threads within 1843 MB VRAM budget.\n";
  EXPECT_EQ(printed.substr(0, line.size()), line) << printed;
  EXPECT_EQ(warp_contexts.key.workers, 1);  // a one-chunk output needs one worker
}

TEST_F(WarpRunTest, TeamShrinksWhenWindowsAndWarpedPlanesExceedTheDevice) {
  // Room for two windows but not for two windows with their warped planes.
  const std::string src = utm_source("src.tif", 60, 700, 2);
  auto chain = open_chain(src)->reproject("EPSG:32633", 10.0, 10.0, "nearest", -9999.0, 0, 0, 0, 0)
                   ->algebra("B1 + B2");
  RasterInfo info = read_raster_info(src);
  const ExecutionPlan plan = compile_plan(chain->ops, info);
  const WarpPlan sizes = plan_warp(info, plan);
  const uint64_t window = uint64_t(sizes.win_w) * sizes.win_h * 2 * 4;
  const uint64_t planes = 2 * sizes.out_bytes;
  warp_contexts.valid = false;
  release_contexts(warp_contexts.contexts);
  const uint64_t free_needed = uint64_t(double(2 * window + planes) / 0.9) + 1;
  cudahost::testing::set_device_memory(cudahost::testing::device_memory_in_use() + free_needed);
  auto result = chain->to_memory(false);
  EXPECT_EQ(warp_contexts.key.workers, 1);
  for (int y = 0; y < 700; ++y)
    for (int x = 0; x < 60; ++x)
      ASSERT_EQ(result->data[size_t(y) * 60 + x], source_value(1, x, y) + source_value(2, x, y));
}

TEST_F(WarpRunTest, OneWorkerBeyondTheFreeDeviceMemoryIsRefusedBeforeAnyAllocation) {
  const std::string src = utm_source("src.tif", 60, 700, 2);
  auto chain = open_chain(src)->reproject("EPSG:32633", 10.0, 10.0, "nearest", -9999.0, 0, 0, 0, 0)
                   ->algebra("B1 + B2");
  RasterInfo info = read_raster_info(src);
  const WarpPlan sizes = plan_warp(info, compile_plan(chain->ops, info));
  const uint64_t one_worker = uint64_t(sizes.win_w) * sizes.win_h * 2 * 4 + 2 * sizes.out_bytes;
  warp_contexts.valid = false;
  release_contexts(warp_contexts.contexts);
  cudahost::testing::set_device_memory(cudahost::testing::device_memory_in_use() + one_worker - 1);
  const auto before = cudahost::testing::live_resources();
  const char* const allocations[] = {"cudaHostAlloc", "cudaMalloc", "cudaMallocArray"};
  std::vector<uint64_t> counts;
  for (const char* call : allocations) counts.push_back(cudahost::testing::call_count(call));
  try {
    chain->to_memory(false);
    FAIL() << "a run beyond the device was started";
  } catch (const MemoryRefusal& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Run requires ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(" MB of device memory but only "), std::string::npos);
  }
  for (size_t i = 0; i < counts.size(); ++i)
    EXPECT_EQ(cudahost::testing::call_count(allocations[i]), counts[i]) << allocations[i];
  const auto after = cudahost::testing::live_resources();
  EXPECT_EQ(after.device_allocations, before.device_allocations);
  EXPECT_EQ(after.page_locked_allocations, before.page_locked_allocations);
}

struct WarpFailure {
  const char* call;
  uint64_t nth;
  cudaError_t code;
  const char* message;
};

class WarpCudaFailures : public WarpRunTest, public ::testing::WithParamInterface<WarpFailure> {};

TEST_P(WarpCudaFailures, RaiseTheRuntimeTextAndTheNextRunRecovers) {
  const WarpFailure& c = GetParam();
  warp_contexts.valid = false;
  release_contexts(warp_contexts.contexts);
  const std::string src = utm_source("src.tif", 31, 17, 2);
  auto chain = open_chain(src)->reproject("EPSG:32633", 10.0, 10.0, "bilinear", -9999.0, 0, 0, 0, 0)
                   ->algebra("B1 + B2");
  const std::string out = file("out.tif");
  cudahost::testing::fail_call(c.call, c.nth, c.code);
  try {
    chain->save_local(out, false);
    FAIL() << c.call << " failure was not reported";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), std::string("CUDA error: ") + c.message) << c.call;
  }
  EXPECT_FALSE(std::filesystem::exists(out)) << "incomplete output left behind";
  cudahost::testing::reset();
  auto result = chain->to_memory(false);
  EXPECT_EQ(result->data[40], source_value(1, 9, 1) + source_value(2, 9, 1));
}

INSTANTIATE_TEST_SUITE_P(
    RuntimeCalls, WarpCudaFailures,
    ::testing::Values(
        WarpFailure{"cudaMemGetInfo", 1, cudaErrorInitializationError, "initialization error"},
        WarpFailure{"cudaMallocArray", 2, cudaErrorMemoryAllocation, "out of memory"},
        WarpFailure{"cudaCreateTextureObject", 1, cudaErrorInvalidValue, "invalid argument"},
        WarpFailure{"cudaMemcpyAsync", 2, cudaErrorInvalidValue, "invalid argument"},
        WarpFailure{"cudaMemcpy2DToArrayAsync", 1, cudaErrorInvalidValue, "invalid argument"},
        WarpFailure{"launch", 1, cudaErrorInvalidConfiguration, "invalid configuration argument"},
        WarpFailure{"launch", 2, cudaErrorIllegalAddress, "an illegal memory access was encountered"},
        WarpFailure{"cudaStreamQuery", 1, cudaErrorLaunchFailure, "unspecified launch failure"}),
    [](const ::testing::TestParamInfo<WarpFailure>& info) {
      return std::string(info.param.call) + "_" + std::to_string(info.param.nth);
    });

TEST_F(WarpRunTest, WindowReadFailureIsReportedAndTheOutputRemoved) {
  const std::string src = utm_source("src.tif", 512, 512, 1,
                                     {"TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64", "COMPRESS=DEFLATE"});
  std::filesystem::resize_file(src, std::filesystem::file_size(src) / 2);
  const std::string out = file("out.tif");
  try {
    open_chain(src)
        ->reproject("EPSG:32633", 20.0, 20.0, "nearest", -9999.0, 0, 0, 0, 0)
        ->algebra("B1")
        ->save_local(out, false);
    FAIL() << "a truncated source was read";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    // GDAL's reason follows the run's own text.
    EXPECT_EQ(text.rfind("Read failed: " + src + ", band 1: ", 0), 0u) << text;
  }
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
