// Focal statistics and terrain metrics, run through their launchers on the
// host stand-in over small hand-checkable tiles.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cudahost/testing.h"
#include "kernels/launchers.h"
#include "pipeline/types.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
// The largest finite float; an empty window's minimum and median come out at this value.
const float kFloatMax = 3.4028235e38f;

// Copies `tile` to the device, runs `launch(dev_in, dev_out, stream)` and
// returns `out_floats` output floats.
template <class Launch>
std::vector<float> run_kernel(const std::vector<float>& tile, size_t out_floats, Launch launch) {
  float* in = nullptr;
  float* out = nullptr;
  // At least one float is allocated, so an empty tile still gives the launcher a valid input
  // pointer.
  EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&in), sizeof(float) * std::max<size_t>(1, tile.size())),
            cudaSuccess);
  EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), sizeof(float) * out_floats), cudaSuccess);
  cudaMemcpy(in, tile.data(), sizeof(float) * tile.size(), cudaMemcpyHostToDevice);
  // Every output float starts at -12345, so any float the kernel never writes (stride gaps, or a
  // launch with no metrics) can be spotted.
  const std::vector<float> sentinel(out_floats, -12345.0f);
  cudaMemcpy(out, sentinel.data(), sizeof(float) * out_floats, cudaMemcpyHostToDevice);
  cudaStream_t stream;
  cudaStreamCreate(&stream);
  launch(in, out, stream);
  // cudaGetLastError catches a bad launch configuration at once, while the synchronisation that
  // follows catches faults raised during the run.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  cudaStreamDestroy(stream);
  std::vector<float> result(out_floats);
  cudaMemcpy(result.data(), out, sizeof(float) * out_floats, cudaMemcpyDeviceToHost);
  cudaFree(in);
  cudaFree(out);
  return result;
}

// Output of one focal launch over a tile of width x tile_rows (out_width = width).
std::vector<float> focal(const std::vector<float>& tile, int width, int tile_rows, int out_rows,
                         int radius, int stat, int shape) {
  // The output has out_rows rows of `width` floats; the tile's extra rows above and below are the
  // halo.
  return run_kernel(tile, size_t(width) * out_rows, [&](float* in, float* out, cudaStream_t s) {
    launch_focal_kernel(in, out, width, tile_rows, width, out_rows, radius, stat, shape, s);
  });
}

// The window of the centre pixel of a (2R+1) x (2R+1) tile.
float centre_statistic(const std::vector<float>& window, int radius, int stat, int shape) {
  const int n = 2 * radius + 1;
  // A single output row lines up with tile row `radius`, so out[radius] is the centre pixel; for R
  // = 1 the tile is 3 x 3 and out[1] is the centre.
  const std::vector<float> out = focal(window, n, n, 1, radius, stat, shape);
  return out[radius];
}

std::vector<float> one_to_nine() { return {1, 2, 3, 4, 5, 6, 7, 8, 9}; }

class FocalKernel : public ::testing::Test {
 protected:
  void SetUp() override { cudahost::testing::reset(); }
};

TEST_F(FocalKernel, RadiusChoosesTheInstanceAndItsSharedTile) {
  struct Case {
    int radius;
    const char* kernel;
    size_t shared;
  };
  // The template instances cover radii 1, 2, 3, 5, 7, 10 and 15, and every other radius goes to
  // the generic kernel with no shared memory. The byte counts fit a 32 x 8 block plus an R-wide
  // halo of floats: R = 1 gives 34·10·4 = 1360, and R = 15 gives 62·38·4 = 9424.
  const Case cases[] = {
      {1, "kernel_focal<1,32,8>", 1360},   {2, "kernel_focal<2,32,8>", 1728},
      {3, "kernel_focal<3,32,8>", 2128},   {5, "kernel_focal<5,32,8>", 3024},
      {7, "kernel_focal<7,32,8>", 4048},   {10, "kernel_focal<10,32,8>", 5824},
      {15, "kernel_focal<15,32,8>", 9424}, {4, "kernel_focal_generic", 0},
      {6, "kernel_focal_generic", 0},      {0, "kernel_focal_generic", 0},
      {-1, "kernel_focal_generic", 0},
  };
  const std::vector<float> tile(40 * 20, 1.0f);
  for (const Case& c : cases) {
    cudahost::testing::clear_launch_log();
    focal(tile, 40, 20, 9, c.radius, FOCAL_MEAN, SHAPE_SQUARE);
    const auto log = cudahost::testing::launch_log();
    ASSERT_EQ(log.size(), 1u) << c.radius;
    EXPECT_EQ(log[0].kernel, c.kernel) << c.radius;
    EXPECT_EQ(log[0].shared_bytes, c.shared) << c.radius;
    // ceil(40 / 32) = 2 blocks across and ceil(9 / 8) = 2 down.
    EXPECT_EQ(log[0].grid.x, 2u);  // 40 columns
    EXPECT_EQ(log[0].grid.y, 2u);  // 9 rows
    EXPECT_EQ(log[0].block.x * log[0].block.y, 256u);
  }
}

TEST_F(FocalKernel, StatisticsOfOneToNine) {
  struct Case {
    int stat;
    float square;
    float circle;  // the cross 2, 4, 5, 6, 8; the median still takes all nine
  };
  // The variance divides by n - 1: over 1..9 the squared deviations from 5 sum to 60, and 60 / 8 =
  // 7.5. The circle's cross (2, 4, 5, 6, 8) gives 20 / 4 = 5, a sum of 25 and a range of 6. Stat
  // codes 8 and -1 yield 0.
  const Case cases[] = {
      {FOCAL_MEAN, 5.0f, 5.0f},       {FOCAL_SUM, 45.0f, 25.0f},     {FOCAL_MIN, 1.0f, 2.0f},
      {FOCAL_MAX, 9.0f, 8.0f},        {FOCAL_VARIANCE, 7.5f, 5.0f},  {FOCAL_STD, std::sqrt(7.5f), std::sqrt(5.0f)},
      {FOCAL_RANGE, 8.0f, 6.0f},      {FOCAL_MEDIAN, 5.0f, 5.0f},    {8, 0.0f, 0.0f},
      {-1, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(centre_statistic(one_to_nine(), 1, c.stat, SHAPE_SQUARE), c.square, 1e-5)
        << "stat " << c.stat;
    EXPECT_NEAR(centre_statistic(one_to_nine(), 1, c.stat, SHAPE_CIRCLE), c.circle, 1e-5)
        << "stat " << c.stat;
  }
}

TEST_F(FocalKernel, ExactMedianOfNineIsOrderFree) {
  const std::vector<float> shuffled = {9, 1, 8, 2, 7, 3, 6, 4, 5};
  EXPECT_EQ(centre_statistic(shuffled, 1, FOCAL_MEDIAN, SHAPE_SQUARE), 5.0f);
  // Sorted, this reads 1, 1, 1, 2, 2, 3, 3, 3, 9, so the fifth value is 2.
  const std::vector<float> ties = {3, 3, 3, 1, 1, 1, 2, 2, 9};
  EXPECT_EQ(centre_statistic(ties, 1, FOCAL_MEDIAN, SHAPE_SQUARE), 2.0f);
}

TEST_F(FocalKernel, HistogramMedianIsTheCentreOfTheRankedSlice) {
  // With R = 2 the window holds 25 cells, and the 13th ranked cell is 0 in zeros13 and 100 in
  // zeros12.
  std::vector<float> zeros13(25, 100.0f), zeros12(25, 100.0f);
  for (int i = 0; i < 13; ++i) zeros13[i] = 0.0f;
  for (int i = 0; i < 12; ++i) zeros12[i] = 0.0f;
  // Both expectations equal the centre of the lowest or highest of 256 equal bins over 0..100,
  // each 0.390625 wide: 0.1953125 and 100 - 0.1953125.
  EXPECT_FLOAT_EQ(centre_statistic(zeros13, 2, FOCAL_MEDIAN, SHAPE_SQUARE), 0.1953125f);
  EXPECT_FLOAT_EQ(centre_statistic(zeros12, 2, FOCAL_MEDIAN, SHAPE_SQUARE), 99.8046875f);
}

TEST_F(FocalKernel, ConstantWindowsAtTemplateAndGenericRadii) {
  // Radii 1, 2 and 7 use template instances and radius 4 uses the generic kernel, so the same
  // checks run through both code paths.
  for (int radius : {1, 2, 4, 7}) {
    const std::vector<float> window(size_t(2 * radius + 1) * (2 * radius + 1), 7.25f);
    EXPECT_FLOAT_EQ(centre_statistic(window, radius, FOCAL_MEAN, SHAPE_SQUARE), 7.25f);
    EXPECT_EQ(centre_statistic(window, radius, FOCAL_STD, SHAPE_SQUARE), 0.0f);
    EXPECT_EQ(centre_statistic(window, radius, FOCAL_VARIANCE, SHAPE_CIRCLE), 0.0f);
    EXPECT_EQ(centre_statistic(window, radius, FOCAL_RANGE, SHAPE_SQUARE), 0.0f);
    EXPECT_EQ(centre_statistic(window, radius, FOCAL_MEDIAN, SHAPE_CIRCLE), 7.25f);
  }
}

TEST_F(FocalKernel, WindowCellCountsOfBothShapes) {
  // Indexed by radius: each count is the number of offsets with dx² + dy² ≤ R², for example 13 for
  // R = 2. The zero entries belong to radii that are not tested, and radius 0 is checked against 1
  // instead.
  const int circle[] = {0, 5, 13, 29, 49, 81, 0, 149, 0, 0, 317, 0, 0, 0, 0, 709};
  for (int radius : {0, 1, 2, 3, 4, 5, 7, 10, 15}) {
    const int n = 2 * radius + 1;
    const std::vector<float> ones(size_t(n) * n, 1.0f);
    EXPECT_EQ(centre_statistic(ones, radius, FOCAL_SUM, SHAPE_SQUARE), float(n * n)) << radius;
    EXPECT_EQ(centre_statistic(ones, radius, FOCAL_SUM, SHAPE_CIRCLE),
              float(radius == 0 ? 1 : circle[radius]))
        << radius;
  }
}

TEST_F(FocalKernel, EmptyWindowOfANegativeRadius) {
  const std::vector<float> tile(16, 3.0f);
  struct Case {
    int stat;
    float expected;
  };
  // With no cells, the results are the starting values: min starts at +FLT_MAX and max at
  // -FLT_MAX. Range is -FLT_MAX - FLT_MAX, which overflows to -infinity.
  const Case cases[] = {{FOCAL_MEAN, 0.0f},       {FOCAL_SUM, 0.0f},
                        {FOCAL_MIN, kFloatMax},   {FOCAL_MAX, -kFloatMax},
                        {FOCAL_STD, 0.0f},        {FOCAL_VARIANCE, 0.0f},
                        {FOCAL_MEDIAN, kFloatMax}, {FOCAL_RANGE, -INFINITY}};
  for (const Case& c : cases)
    EXPECT_EQ(focal(tile, 4, 4, 4, -1, c.stat, SHAPE_SQUARE)[5], c.expected) << c.stat;
}

TEST_F(FocalKernel, NaNCellRules) {
  std::vector<float> window = one_to_nine();
  window[0] = kNaN;
  EXPECT_TRUE(std::isnan(centre_statistic(window, 1, FOCAL_SUM, SHAPE_SQUARE)));
  EXPECT_TRUE(std::isnan(centre_statistic(window, 1, FOCAL_MEAN, SHAPE_SQUARE)));
  EXPECT_TRUE(std::isnan(centre_statistic(window, 1, FOCAL_STD, SHAPE_SQUARE)));
  // With the NaN at 1, min, max and range skip it (2, 9 and 7), while sum, mean and std pass NaN
  // through.
  EXPECT_EQ(centre_statistic(window, 1, FOCAL_MIN, SHAPE_SQUARE), 2.0f);
  EXPECT_EQ(centre_statistic(window, 1, FOCAL_MAX, SHAPE_SQUARE), 9.0f);
  EXPECT_EQ(centre_statistic(window, 1, FOCAL_RANGE, SHAPE_SQUARE), 7.0f);
}

// Edges repeat: with values equal to the column, column 0's R = 2 window rows
// hold 0, 0, 0, 1, 2, and rows above the tile repeat its first row.
TEST_F(FocalKernel, EdgesRepeatTheNearestColumnAndRow) {
  const int width = 37, rows = 11;  // not multiples of the block
  for (int radius : {2, 4}) {      // template and generic kernel
    // The tile carries R halo rows above and below the output rows, so output row y is centred on
    // tile row y + R.
    const int tile_rows = rows + 2 * radius;
    std::vector<float> tile(size_t(width) * tile_rows);
    for (int y = 0; y < tile_rows; ++y)
      for (int x = 0; x < width; ++x) tile[size_t(y) * width + x] = float(x);
    const std::vector<float> sums = focal(tile, width, tile_rows, rows, radius, FOCAL_SUM, SHAPE_SQUARE);
    const int n = 2 * radius + 1;
    float left = 0, right = 0;
    for (int dx = -radius; dx <= radius; ++dx) {
      // With values equal to the column, clamping at column 0 for R = 2 gives 0 + 0 + 0 + 1 + 2 =
      // 3 per window row, so the sum is 5·3 = 15.
      left += float(std::max(0, dx));
      // At the right edge, columns past 36 repeat 36, so R = 2 gives 34 + 35 + 36 + 36 + 36 = 177
      // per row.
      right += float(std::min(width - 1, width - 1 + dx));
    }
    EXPECT_EQ(sums[0], n * left) << radius;
    EXPECT_EQ(sums[size_t(rows - 1) * width + width - 1], n * right) << radius;
    // An interior window is symmetric about column 10, so its sum is n²·10.
    EXPECT_EQ(sums[size_t(5) * width + 10], float(n * n * 10)) << radius;
  }
}

TEST_F(FocalKernel, OutputRowsAreCentredBelowTheTopHalo) {
  const int width = 3, radius = 2, rows = 2, tile_rows = rows + 2 * radius;
  std::vector<float> tile(size_t(width) * tile_rows);
  for (int y = 0; y < tile_rows; ++y)
    for (int x = 0; x < width; ++x) tile[size_t(y) * width + x] = float(y);
  const std::vector<float> maxima = focal(tile, width, tile_rows, rows, radius, FOCAL_MAX, SHAPE_SQUARE);
  const std::vector<float> minima = focal(tile, width, tile_rows, rows, radius, FOCAL_MIN, SHAPE_SQUARE);
  // Output row 0 covers tile rows 0..4 and row 1 covers rows 1..5, because each tile value is its
  // row index.
  EXPECT_EQ(minima[0], 0.0f);
  EXPECT_EQ(maxima[0], 4.0f);
  EXPECT_EQ(minima[width], 1.0f);
  EXPECT_EQ(maxima[width], 5.0f);
}

// ---- Terrain

struct Sun {
  float azimuth_deg = 315.0f;
  float altitude_deg = 45.0f;
};

// Every plane of one terrain launch over a width x height grid of elevations
// (the tile carries one edge-repeated row above and below).
std::vector<std::vector<float>> terrain(const std::vector<float>& grid, int width, int height,
                                        unsigned int flags, int unit = UNIT_DEGREES,
                                        bool zevenbergen = false, Sun sun = {}) {
  std::vector<float> tile;
  // Repeating the first row above and the last row below gives a tile height + 2 rows tall, the
  // one-row halo this launch expects.
  tile.insert(tile.end(), grid.begin(), grid.begin() + width);
  tile.insert(tile.end(), grid.begin(), grid.end());
  tile.insert(tile.end(), grid.end() - width, grid.end());
  // Only the nine low flag bits are metrics, and each set bit adds one output plane.
  const int planes = __builtin_popcount(flags & 511u);
  // Plane k starts at k·stride. The 3 spare floats after each plane stay at the sentinel, so a
  // wrong stride in the kernel would show up in the checks.
  const size_t stride = size_t(width) * height + 3;  // a stride beyond the plane's pixels
  const float deg = 3.14159265358979f / 180.0f;
  const std::vector<float> out =
      run_kernel(tile, stride * std::max(1, planes), [&](float* in, float* o, cudaStream_t s) {
        // The sun's angles are converted to radians, and the tile's height + 2 rows include the
        // halo.
        launch_terrain_kernel(in, o, width, height + 2, width, height, flags, 1.0f, 1.0f,
                              sun.azimuth_deg * deg, sun.altitude_deg * deg, zevenbergen, unit,
                              stride, s);
      });
  std::vector<std::vector<float>> result;
  for (int k = 0; k < planes; ++k)
    result.emplace_back(out.begin() + k * stride, out.begin() + k * stride + size_t(width) * height);
  return result;
}

std::vector<float> plane_of(int width, int height, float (*z)(int x, int y)) {
  std::vector<float> v(size_t(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) v[size_t(y) * width + x] = z(x, y);
  return v;
}

class TerrainKernel : public ::testing::Test {
 protected:
  void SetUp() override { cudahost::testing::reset(); }
};

TEST_F(TerrainKernel, LaunchConfiguration) {
  const std::vector<float> grid(100 * 40, 1.0f);
  cudahost::testing::clear_launch_log();
  terrain(grid, 100, 40, METRIC_SLOPE);
  const auto log = cudahost::testing::launch_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kernel, "kernel_terrain");
  // ceil(100 / 32) = 4 blocks across and ceil(40 / 16) = 3 down.
  EXPECT_EQ(log[0].grid.x, 4u);
  EXPECT_EQ(log[0].grid.y, 3u);
  EXPECT_EQ(log[0].block.x, 32u);
  EXPECT_EQ(log[0].block.y, 16u);
  EXPECT_EQ(log[0].shared_bytes, 0u);
}

constexpr unsigned int kAllMetrics = 511u;

// Planes in bit order: slope, aspect, hillshade, TRI, TPI, roughness, profile,
// plan and total curvature. Checked at an interior pixel (2, 2) of 5 x 5.
TEST_F(TerrainKernel, PlanesOfKnownSurfaces) {
  struct Case {
    const char* name;
    float (*z)(int, int);
    float expected[9];
  };
  // The column case is a 45° slope with aspect 270. Its hillshade fits 255·(cos45·cos45 +
  // sin45·sin45·cos(315-270)) = 217.66, and the flat case fits 255·cos45 = 180.31. TRI is √6,
  // since six neighbours differ by 1. Roughness is the window's max minus min, 2. TPI is 0.
  const Case cases[] = {
      {"flat", [](int, int) { return 4.0f; }, {0, -9999, 180.3122f, 0, 0, 0, 0, 0, 0}},
      // Rising eastward: faces west (270); the sun in the north-west lights it.
      {"column", [](int x, int) { return float(x); }, {45, 270, 217.6561f, 2.4494898f, 0, 2, 0, 0, 0}},
      // Rising southward: faces north (0).
      {"row", [](int, int y) { return float(y); }, {45, 0, 217.6561f, 2.4494898f, 0, 2, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto planes = terrain(plane_of(5, 5, c.z), 5, 5, kAllMetrics);
    ASSERT_EQ(planes.size(), 9u);
    for (int k = 0; k < 9; ++k)
      EXPECT_NEAR(planes[k][12], c.expected[k], 2e-3) << c.name << " plane " << k;
  }
}

TEST_F(TerrainKernel, SlopeUnitsAndTheFlatAspect) {
  const auto column = plane_of(5, 5, [](int x, int) { return float(x); });
  EXPECT_NEAR(terrain(column, 5, 5, METRIC_SLOPE, UNIT_DEGREES)[0][12], 45.0f, 1e-4);
  EXPECT_NEAR(terrain(column, 5, 5, METRIC_SLOPE, UNIT_PERCENT)[0][12], 100.0f, 1e-3);
  EXPECT_NEAR(terrain(column, 5, 5, METRIC_SLOPE, UNIT_RADIANS)[0][12], 0.785398f, 1e-5);
  // Unit code 7 gives the same result as radians.
  EXPECT_NEAR(terrain(column, 5, 5, METRIC_SLOPE, 7)[0][12], 0.785398f, 1e-5);
  const auto flat = plane_of(5, 5, [](int, int) { return 2.0f; });
  // A flat cell's aspect is -9999 whatever slope unit is asked for.
  EXPECT_EQ(terrain(flat, 5, 5, METRIC_ASPECT, UNIT_PERCENT)[0][12], -9999.0f);
}

// The light comes from the sun's bearing: a 45-degree slope that faces the
// sun, under a 45-degree sun, is fully lit; the opposite slope is dark.
TEST_F(TerrainKernel, HillshadeFacesTheSunsBearing) {
  struct Case {
    const char* name;
    float (*z)(int, int);
    float azimuth;
    float expected;
  };
  // A south-facing 45° slope under a sun at 315 gives 255·(0.5 + 0.5·cos135) = 37.34, and a sun
  // straight opposite gives 0.
  const Case cases[] = {
      {"north-facing, sun north", [](int, int y) { return float(y); }, 0.0f, 255.0f},
      {"north-facing, sun south", [](int, int y) { return float(y); }, 180.0f, 0.0f},
      {"east-facing, sun east", [](int x, int) { return float(-x); }, 90.0f, 255.0f},
      {"west-facing, sun east", [](int x, int) { return float(x); }, 90.0f, 0.0f},
      {"south-facing, sun north-west", [](int, int y) { return float(-y); }, 315.0f, 37.3439f},
  };
  for (const Case& c : cases) {
    const auto planes = terrain(plane_of(5, 5, c.z), 5, 5, METRIC_HILLSHADE, UNIT_DEGREES, false,
                                Sun{c.azimuth, 45.0f});
    EXPECT_NEAR(planes[0][12], c.expected, 0.01) << c.name;
  }
}

TEST_F(TerrainKernel, AspectIsTheBearingTheSlopeFaces) {
  struct Case {
    float (*z)(int, int);
    float aspect;
  };
  const Case cases[] = {
      {[](int, int y) { return float(y); }, 0.0f},         // faces north
      {[](int x, int) { return float(-x); }, 90.0f},       // east
      {[](int, int y) { return float(-y); }, 180.0f},      // south
      {[](int x, int) { return float(x); }, 270.0f},       // west
      {[](int x, int y) { return float(-x + y); }, 45.0f}, // north-east
      {[](int x, int y) { return float(x + y); }, 315.0f}, // north-west
  };
  // Each bearing is checked with both the Horn and the Zevenbergen gradient.
  for (const Case& c : cases)
    for (bool zt : {false, true})
      EXPECT_NEAR(terrain(plane_of(5, 5, c.z), 5, 5, METRIC_ASPECT, UNIT_DEGREES, zt)[0][12],
                  c.aspect, 1e-3)
          << c.aspect << (zt ? " zevenbergen" : " horn");
}

TEST_F(TerrainKernel, LeftEdgeRepeatsColumnZero) {
  const auto column = plane_of(5, 5, [](int x, int) { return float(x); });
  // Pixel 10 is row 2, column 0. Repeating column 0 gives neighbour columns 0, 0, 1, so the Horn
  // gradient is (4 - 0) / 8 = 0.5 and atan(0.5) = 26.565°.
  EXPECT_NEAR(terrain(column, 5, 5, METRIC_SLOPE)[0][10], 26.565f, 1e-3);
}

TEST_F(TerrainKernel, PeakAndParabola) {
  std::vector<float> peak(9, 0.0f);
  peak[4] = 8.0f;
  const auto p = terrain(peak, 3, 3, METRIC_TRI | METRIC_TPI | METRIC_ROUGHNESS);
  // The centre rises 8 above eight zero neighbours: TRI = √(8·64) = √512, TPI = 8 - 0, and
  // roughness = 8 - 0.
  EXPECT_NEAR(p[0][4], std::sqrt(512.0f), 1e-4);
  EXPECT_FLOAT_EQ(p[1][4], 8.0f);
  EXPECT_FLOAT_EQ(p[2][4], 8.0f);
  const auto parabola = plane_of(3, 3, [](int x, int) { return float(x * x); });
  const auto c = terrain(parabola, 3, 3, METRIC_PROF_CURV | METRIC_PLAN_CURV | METRIC_TOTAL_CURV);
  // At column 1 the window rows hold 0, 1, 4.
  EXPECT_NEAR(c[0][4], -0.5f, 1e-5);
  EXPECT_NEAR(c[1][4], 0.0f, 1e-5);
  EXPECT_NEAR(c[2][4], 2.0f, 1e-5);
}

TEST_F(TerrainKernel, PlanesFollowTheBitOrderWithoutGaps) {
  const auto column = plane_of(5, 5, [](int x, int) { return float(x); });
  // The planes are packed in bit order, so slope, hillshade and TPI fill planes 0, 1 and 2 with no
  // empty plane for aspect.
  const auto p = terrain(column, 5, 5, METRIC_SLOPE | METRIC_HILLSHADE | METRIC_TPI);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_NEAR(p[0][12], 45.0f, 1e-4);
  EXPECT_NEAR(p[1][12], 217.6561f, 2e-3);
  EXPECT_NEAR(p[2][12], 0.0f, 1e-6);
  // No metric: nothing is written.
  const auto none = run_kernel(column, 25, [&](float* in, float* o, cudaStream_t s) {
    // With flags 0, no plane exists, so every float must keep the sentinel.
    launch_terrain_kernel(in, o, 5, 5, 5, 3, 0u, 1.0f, 1.0f, 0.0f, 0.7f, false, 0, 25, s);
  });
  for (float v : none) EXPECT_EQ(v, -12345.0f);
}

}  // namespace
