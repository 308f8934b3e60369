// A chunk's kernel work goes in slices of rows or pixels; results must not
// depend on where the slices fall (halo rows around a slice included). Each
// case runs once with the default slice size, where every chunk is one
// slice, and once with slices of a few hundred pixels, which cut the
// chunks' rows at odd places.
#include <ogr_spatialref.h>

#include <map>

#include "cudahost/testing.h"
#include "engine/globals.h"
#include "engine/launch_slices.h"
#include "pipeline/expression.h"
#include "pipeline/types.h"
#include "run_fixture.h"

namespace {

// Odd sizes: slices of 100 pixels cut a 37-wide row, and slices of 2 rows
// leave a short last one.
constexpr int kWidth = 37, kHeight = 23;
// With 23 rows of 37 pixels (851 pixels), slices of 100 give at least nine launches per chunk pass
// where the default gives one.
constexpr uint64_t kSmallSlice = 100;

// Values differ between bands, columns and rows, with a quarter added on every third row. For
// example, `bumpy(1,0,0)` is 3 and `bumpy(1,1,1)` is 3 + 20 % 17 + 0.25 = 6.25. A window or
// neighbour read across a slice edge from the wrong row would therefore change the result.
float bumpy(int b, int x, int y) { return float(b * 3 + (x * 7 + y * 13) % 17) + 0.25f * float(y % 3); }

// `exportToWkt` allocates `text`. It is copied into a `std::string` before `CPLFree` releases it.
std::string utm_wkt() {
  OGRSpatialReference srs;
  srs.importFromEPSG(32633);
  char* text = nullptr;
  srs.exportToWkt(&text);
  std::string wkt = text;
  CPLFree(text);
  return wkt;
}

// A square covering most of the raster, in its geotransform's coordinates.
const std::string kClip =
    R"({"type":"Polygon","coordinates":[[[1010,4990],[1060,4990],[1060,4960],[1010,4960],[1010,4990]]]})";

struct SliceCase {
  const char* name;
  const char* kernel;  // launched more often once sliced
  // Returns every value the run produced.
  std::vector<double> (*run)(const std::string& src, const std::string& dir);
};

// Widens the float pixels to doubles so that raster cases and zonal statistics are compared
// through the same `run` signature.
std::vector<double> values_of(const std::shared_ptr<RasterResult>& r) {
  return std::vector<double>(r->data.begin(), r->data.end());
}

class SlicedLaunches : public StandInRunTest, public ::testing::WithParamInterface<SliceCase> {
 protected:
  void TearDown() override {
    // Restores the default before the base teardown so that a small slice size set by one case
    // does not carry into the next test.
    set_slice_pixels(kDefaultSlicePixels);
    StandInRunTest::TearDown();
  }
  size_t launches_of(const char* kernel) {
    size_t n = 0;
    // `rfind(kernel, 0) == 0` is a prefix match, so `kernel_focal` also counts launches of
    // `kernel_focal_generic` and any suffixed kernel names.
    for (const auto& launch : cudahost::testing::launch_log()) n += launch.kernel.rfind(kernel, 0) == 0;
    return n;
  }
};

TEST_P(SlicedLaunches, GiveTheResultOfOneLaunchPerChunk) {
  const SliceCase& c = GetParam();
  // Origin (1000, 5000) with 2 units per pixel, and y falling by row. `kClip` then maps to columns
  // 5 to 30 and rows 5 to 20 of the 37 by 23 raster.
  const double gt[6] = {1000.0, 2.0, 0.0, 5000.0, 0.0, -2.0};
  const std::string src = file("src.tif");
  write_raster(src, kWidth, kHeight, 2, {"BLOCKYSIZE=8"}, bumpy, gt, utm_wkt());

  cudahost::testing::clear_launch_log();
  // The reference run uses the default slice size, so each chunk is one launch.
  const std::vector<double> whole = c.run(src, dir_);
  const size_t whole_launches = launches_of(c.kernel);
  ASSERT_GT(whole_launches, 0u) << c.name;

  set_slice_pixels(kSmallSlice);
  cudahost::testing::clear_launch_log();
  const std::vector<double> sliced = c.run(src, dir_);
  // More than twice the launches shows that the chunks were cut. The values must match exactly,
  // not approximately, since slicing should not alter any arithmetic.
  EXPECT_GT(launches_of(c.kernel), 2 * whole_launches) << c.name << ": the work was not sliced";
  ASSERT_EQ(sliced.size(), whole.size()) << c.name;
  for (size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(sliced[i], whole[i]) << c.name << " value " << i;
}

// Six numbers per zone in a fixed order, so a difference in any statistic of any zone fails the
// comparison.
std::vector<double> zone_values(const std::vector<ZoneResult>& zones) {
  std::vector<double> v;
  for (const ZoneResult& z : zones)
    v.insert(v.end(), {double(z.count), z.sum, z.mean, z.std_dev, double(z.min), double(z.max)});
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Engines, SlicedLaunches,
    ::testing::Values(
        SliceCase{"band_math_clipped", "kernel_apply_mask",
                  [](const std::string& src, const std::string&) {
                    return values_of(open_chain(src)->algebra("B1 * 2 + B2")->clip(kClip)->to_memory(false));
                  }},
        SliceCase{"band_math", "kernel_raster_algebra",
                  [](const std::string& src, const std::string&) {
                    return values_of(open_chain(src)->algebra("B1 - B2 / 3")->to_memory(false));
                  }},
        SliceCase{"focal_template", "kernel_focal",
                  [](const std::string& src, const std::string&) {
                    // A radius-2 window needs two halo rows beyond each slice; with slices of
                    // about 2.7 rows, most window rows come from outside the slice.
                    return values_of(open_chain(src)->focal("mean", 2, "square", false)->to_memory(false));
                  }},
        SliceCase{"focal_generic", "kernel_focal_generic",
                  [](const std::string& src, const std::string&) {
                    return values_of(open_chain(src)->focal("max", 4, "circle", false)->to_memory(false));
                  }},
        SliceCase{"terrain", "kernel_terrain",
                  [](const std::string& src, const std::string&) {
                    return values_of(open_chain(src)
                                         ->terrain({"slope", "aspect", "hillshade"}, "degrees", 315, 45, "horn")
                                         ->to_memory(false));
                  }},
        SliceCase{"texture_averaged", "kernel_glcm",
                  [](const std::string& src, const std::string&) {
                    return values_of(
                        open_chain(src)->texture({"contrast", "entropy"}, 5, 8, "average", false, 0, 0)->to_memory(false));
                  }},
        SliceCase{"texture_one_direction", "kernel_glcm",
                  [](const std::string& src, const std::string&) {
                    return values_of(
                        open_chain(src)->texture({"homogeneity"}, 3, 4, "0", false, 0, 0)->to_memory(false));
                  }},
        SliceCase{"zonal", "kernel_zonal_reduction",
                  [](const std::string& src, const std::string&) {
                    // In pixel terms the zones cover columns 1 to 20, rows 1 to 14 and columns 15
                    // to 35, rows 10 to 22. They overlap, and both cross several slice boundaries.
                    const std::string zones =
                        R"({"type":"GeometryCollection","geometries":[)"
                        R"({"type":"Polygon","coordinates":[[[1002,4998],[1040,4998],[1040,4970],[1002,4970],[1002,4998]]]},)"
                        R"({"type":"Polygon","coordinates":[[[1030,4980],[1070,4980],[1070,4955],[1030,4955],[1030,4980]]]}]})";
                    return zone_values(open_chain(src)->zonal_stats(zones, {}, 2, false));
                  }},
        SliceCase{"temporal", "kernel_temporal",
                  [](const std::string&, const std::string& dir) {
                    // This case ignores `src` and writes its own three scenes, scaled by 1, 2 and
                    // 3, so the trend has something to fit. The unevenly spaced times 1.0, 2.5 and
                    // 4.0 go with them.
                    std::vector<std::string> scenes;
                    for (int s = 0; s < 3; ++s) {
                      scenes.push_back(dir + "/scene" + std::to_string(s) + ".tif");
                      write_raster(scenes.back(), kWidth, kHeight, 1, {"BLOCKYSIZE=8"},
                                   [s](int b, int x, int y) { return bumpy(b, x, y) * float(s + 1); });
                    }
                    StackChain stack(scenes);
                    return values_of(stack.temporal("trend", 0, -1, "", {1.0f, 2.5f, 4.0f})->to_memory(false));
                  }},
        SliceCase{"warp", "kernel_warp",
                  [](const std::string& src, const std::string&) {
                    // A 1.3 by 1.7 pixel size in the same CRS gives an output grid that does not
                    // line up with the source rows. Warped rows therefore draw on source rows from
                    // different slices.
                    return values_of(open_chain(src)
                                         ->reproject("EPSG:32633", 1.3, 1.7, "bilinear", -9999.0, 0, 0, 0, 0)
                                         ->algebra("B1 + B2")
                                         ->clip(kClip)
                                         ->to_memory(false));
                  }}),
    [](const ::testing::TestParamInfo<SliceCase>& info) { return std::string(info.param.name); });

// However heavy each pixel is (wide windows, long programs), no launch holds
// more than one worker's share of the work a run may have queued: the share
// is what bounds every wait of a cancelled run. One worker, so that the share
// is the largest there is and each chunk is cut by work alone.
struct WorkCase {
  const char* name;
  const char* kernel;
  // The size of the single-band raster the case writes; larger windows get smaller rasters.
  int width, height;
  uint64_t (*ticks)();  // per output pixel of one launch
  // The output pixels that a launch computes at most (its blocks' pixels).
  uint64_t (*pixels)(const cudahost::testing::LaunchRecord&);
  void (*run)(const std::string& src);
};

// Counts every thread of every block as an output pixel. For example, a grid of 4 by 2 and a block
// of 16 by 16 gives 2048 pixels.
uint64_t block_pixels(const cudahost::testing::LaunchRecord& r) {
  return uint64_t(r.grid.x) * r.block.x * r.grid.y * r.block.y;
}
// For example, `block.x` of 256 is 8 warps, so 8 pixels per block.
uint64_t glcm_pixels(const cudahost::testing::LaunchRecord& r) {
  return uint64_t(r.grid.x) * (r.block.x / 32) * r.grid.y;  // a warp per pixel
}
// For example, `grid.x` of 10 with 128 threads is 5120 pixels.
uint64_t algebra_pixels(const cudahost::testing::LaunchRecord& r) {
  return uint64_t(r.grid.x) * r.block.x * 4;  // four pixels per thread
}

// 2000 terms, so each pixel runs a long compiled program and a chunk's work is cut even on small
// rasters.
std::string long_expression() {
  std::string e = "B1 * 1.5";
  for (int i = 1; i < 2000; ++i) e += " + B1 * 1.5";
  return e;
}
uint64_t long_expression_ticks() {
  std::vector<int32_t> bands;
  // The cost comes from the compiled program's length; the band list it fills is not used.
  return band_math_ticks(int32_t(compile_expression(long_expression(), bands).size()));
}

class WorkSlices : public StandInRunTest, public ::testing::WithParamInterface<WorkCase> {
 protected:
  void SetUp() override {
    StandInRunTest::SetUp();
    // Saved and restored in `TearDown`, since `max_workers` is a global shared with later tests.
    saved_workers_ = max_workers;
    max_workers = 1;
  }
  void TearDown() override {
    max_workers = saved_workers_;
    StandInRunTest::TearDown();
  }
  int32_t saved_workers_ = 1;
};

TEST_P(WorkSlices, HoldAtMostOneWorkersShareOfWork) {
  const WorkCase& c = GetParam();
  const double gt[6] = {1000.0, 2.0, 0.0, 5000.0, 0.0, -2.0};
  const std::string src = file("src.tif");
  write_raster(src, c.width, c.height, 1, {"TILED=YES"}, bumpy, gt, utm_wkt());
  cudahost::testing::clear_launch_log();
  c.run(src);
  // Each launch's pixels times its per-pixel ticks must stay within half of `kTicksInFlight`.
  const uint64_t share = kTicksInFlight / 2;
  size_t launches = 0;
  for (const auto& launch : cudahost::testing::launch_log()) {
    if (launch.kernel.rfind(c.kernel, 0) != 0) continue;
    ++launches;
    EXPECT_LE(c.pixels(launch) * c.ticks(), share)
        << c.name << ": a launch of " << c.pixels(launch) << " pixels";
  }
  // At least two launches of the kernel, so the heavy chunk was split rather than handled in one
  // launch that just happens to fit.
  EXPECT_GT(launches, 1u) << c.name << ": the chunk's work was not cut";
}

INSTANTIATE_TEST_SUITE_P(
    HeavyPixels, WorkSlices,
    ::testing::Values(
        WorkCase{"focal_mean_r60", "kernel_focal_generic", 128, 128,
                 [] { return focal_ticks(60, FOCAL_MEAN); }, block_pixels,
                 [](const std::string& src) { open_chain(src)->focal("mean", 60, "square", false)->to_memory(false); }},
        WorkCase{"focal_median_r15", "kernel_focal", 512, 512,
                 [] { return focal_ticks(15, FOCAL_MEDIAN); }, block_pixels,
                 [](const std::string& src) { open_chain(src)->focal("median", 15, "square", false)->to_memory(false); }},
        WorkCase{"texture_w41", "kernel_glcm", 96, 96,
                 [] { return texture_ticks(41, 32); }, glcm_pixels,
                 [](const std::string& src) {
                   open_chain(src)->texture({"contrast"}, 41, 32, "separate", false, 0, 0)->to_memory(false);
                 }},
        WorkCase{"long_expression", "kernel_raster_algebra", 400, 400, long_expression_ticks,
                 algebra_pixels,
                 [](const std::string& src) { open_chain(src)->algebra(long_expression())->to_memory(false); }},
        WorkCase{"reprojected_long_expression", "kernel_raster_algebra", 400, 400,
                 long_expression_ticks, algebra_pixels,
                 [](const std::string& src) {
                   // The reprojected input reaches the same algebra kernel, which must still cut
                   // its work into launches within the share.
                   open_chain(src)
                       ->reproject("EPSG:32633", 2.0, 2.0, "nearest", -9999.0, 0, 0, 0, 0)
                       ->algebra(long_expression())
                       ->to_memory(false);
                 }}),
    [](const ::testing::TestParamInfo<WorkCase>& info) { return std::string(info.param.name); });

}  // namespace
