/*
 * Checks the Chain builder methods. Each builder returns a new chain that holds the old ops plus
 * one appended Op, with that Op's parameter block filled from the arguments and every other block
 * left at its defaults. The tests pin how names are parsed: focal stats and shapes, resampling,
 * texture directions and terrain metrics. They also pin the bounds, the order in which refusals
 * are raised, and that a refused call leaves the chain's ops as they were. Terrain and output_info
 * read the source raster, so those tests write real files with tiff(); the others only need a
 * path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "pipeline/chain.h"
#include "test_support.h"

class BuildersTest : public TempDirTest {
 protected:
  // Sets only the path and opens nothing. A builder that needs the source file fails on its own
  // call, as the terrain and output_info refusals show.
  std::shared_ptr<Chain> open_chain(const std::string& path) {
    auto chain = std::make_shared<Chain>();
    chain->path = path;
    return chain;
  }
};

TEST_F(BuildersTest, BuildersCopyAndAppend) {
  // base still holds one op after left and right are built from it. Builders copy the ops instead
  // of appending to the receiver, so two branches can grow from one chain.
  auto base = open_chain("a.tif")->algebra("B1");
  auto left = base->clip("{}");
  auto right = base->focal("mean", 2, "circle", false);
  ASSERT_EQ(base->ops.size(), 1u);
  ASSERT_EQ(left->ops.size(), 2u);
  ASSERT_EQ(right->ops.size(), 2u);
  EXPECT_EQ(left->path, "a.tif");
  EXPECT_EQ(left->ops[0].expression, "B1");
  EXPECT_EQ(left->ops[1].kind, CLIP);
  EXPECT_EQ(left->ops[1].clip_geojson, "{}");
  EXPECT_EQ(right->ops[1].kind, FOCAL);
  EXPECT_EQ(right->ops[1].focal.radius, 2);
  EXPECT_EQ(right->ops[1].focal.shape, SHAPE_CIRCLE);
  EXPECT_FALSE(right->ops[1].focal.clamp_border);
  // Other blocks keep their defaults.
  EXPECT_EQ(right->ops[1].texture.window, 11);
  EXPECT_TRUE(right->ops[1].expression.empty());
}

TEST_F(BuildersTest, AlgebraAndClipKeepTextsAsGiven) {
  auto chain = open_chain("a.tif")->algebra("nonsense ((")->clip("not json");
  EXPECT_EQ(chain->ops[0].kind, ALGEBRA);
  EXPECT_EQ(chain->ops[0].expression, "nonsense ((");
  EXPECT_EQ(chain->ops[1].clip_geojson, "not json");
}

TEST_F(BuildersTest, ReprojectExtentSwitchAndResampling) {
  auto base = open_chain("a.tif");
  // The arguments after the resampling name are nodata, then te_xmin, te_ymin, te_xmax and
  // te_ymax. Only te_xmin and te_xmax decide has_te. Here both are 0, so the extent is off and the
  // te_ymin 10 and te_ymax 20 passed in are stored as 0.
  auto no_te = base->reproject("EPSG:4326", 10, 20, "nearest", -1, 0, 10, 0, 20);
  const ReprojectParams& a = no_te->ops[0].reproject;
  EXPECT_EQ(no_te->ops[0].kind, REPROJECT);
  EXPECT_EQ(a.target_crs, "EPSG:4326");
  EXPECT_EQ(a.res_x, 10);
  EXPECT_EQ(a.res_y, 20);
  EXPECT_EQ(a.resampling, NEAREST);
  EXPECT_EQ(a.nodata, -1);
  EXPECT_FALSE(a.has_te);
  EXPECT_EQ(a.te_ymin, 0);
  EXPECT_EQ(a.te_ymax, 0);

  // Resampling names match case-sensitively, so "NEAREST" is not "nearest" and falls back to
  // BILINEAR. A te_xmin of -5 on its own turns the extent on.
  auto te = base->reproject("x", 0, 0, "NEAREST", -9999, -5, 0, 0, 0);
  const ReprojectParams& b = te->ops[0].reproject;
  EXPECT_TRUE(b.has_te);
  EXPECT_EQ(b.te_xmin, -5);
  EXPECT_EQ(b.resampling, BILINEAR);
  // te_xmin is 0 but te_xmax is 7, so the extent is on and all four bounds are kept as given.
  auto te_max = base->reproject("x", 0, 0, "bilinear", 0, 0, 1, 7, 2);
  EXPECT_TRUE(te_max->ops[0].reproject.has_te);
  EXPECT_EQ(te_max->ops[0].reproject.te_ymin, 1);
  EXPECT_EQ(te_max->ops[0].reproject.te_xmax, 7);
  EXPECT_EQ(te_max->ops[0].reproject.te_ymax, 2);
}

TEST_F(BuildersTest, FocalParsesStatsAndShapes) {
  const std::vector<std::string> stats = {"mean", "sum",      "min",    "max",
                                          "std",  "variance", "median", "range"};
  auto base = open_chain("a.tif");
  // Stat codes follow the order of the list, from "mean" as 0 to "range" as 7.
  for (int code = 0; code < 8; ++code) {
    EXPECT_EQ(base->focal(stats[code], 0, "square", true)->ops[0].focal.stat, code);
  }
  // A radius of 0 is accepted; only negative radii are refused.
  EXPECT_EQ(base->focal("mean", 0, "square", true)->ops[0].focal.radius, 0);
}

TEST_F(BuildersTest, FocalRefusalsInOrderLeaveTheChainUntouched) {
  auto base = open_chain("a.tif")->algebra("B1");
  // Each call has several faults, and the message shows which check runs first: the stat name
  // (case-sensitive), then the shape name, then the sign of the radius.
  expect_runtime_error([&] { base->focal("Mean", 1, "hexagon", true); }, "Unknown focal stat: Mean");
  expect_runtime_error([&] { base->focal("mean", -1, "hexagon", true); },
                       "Unknown focal shape: hexagon");
  expect_runtime_error([&] { base->focal("mean", -1, "square", true); },
                       "focal: radius must not be negative: -1");
  // None of the refused calls appended an op to base.
  EXPECT_EQ(base->ops.size(), 1u);
}

// The kernels count window cells in 32 bits: a window of more than 2^31 - 1
// cells is refused, naming the limit, and the bounds themselves are kept.
TEST_F(BuildersTest, RadiusAndWindowLimits) {
  // Worked bound, with a window side of 2r + 1. Radius 23169 gives a side of 46339, and 46339^2 =
  // 2147302921 cells fits. Radius 23170 gives a side of 46341, and 2147488281 cells is over the
  // limit. Radii near the int maximum are caught by the same limit.
  auto base = open_chain("a.tif");
  const std::string radius_limit =
      "focal: radius must be at most 23169, a window of at most 2147483647 cells: ";
  const std::string window_limit =
      "texture: window must be at most 46339 (an even window grows by 1), a window of at most "
      "2147483647 cells: ";
  struct Case {
    std::function<void()> build;
    std::string message;
  };
  // Texture windows follow the same square. 46339 is the largest odd side whose square fits, and
  // the even 46340 grows to 46341, which does not fit.
  const std::vector<Case> refused = {
      {[&] { base->focal("mean", 23170, "square", true); }, radius_limit + "23170"},
      {[&] { base->focal("max", 32768, "circle", true); }, radius_limit + "32768"},
      {[&] { base->focal("mean", 2147483646, "square", true); }, radius_limit + "2147483646"},
      {[&] { base->focal("mean", 2147483647, "circle", true); }, radius_limit + "2147483647"},
      {[&] { base->texture({}, 46340, 8, "", false, 0, 0); }, window_limit + "46340"},
      {[&] { base->texture({}, 46341, 8, "", false, 0, 0); }, window_limit + "46341"},
      {[&] { base->texture({}, 2147483646, 8, "", false, 0, 0); }, window_limit + "2147483646"},
      {[&] { base->texture({}, 2147483647, 8, "", false, 0, 0); }, window_limit + "2147483647"},
  };
  for (const Case& c : refused) expect_runtime_error(c.build, c.message);
  EXPECT_TRUE(base->ops.empty());
  EXPECT_EQ(base->focal("mean", 23169, "circle", true)->ops[0].focal.radius, 23169);
  EXPECT_EQ(base->texture({}, 46339, 8, "", false, 0, 0)->ops[0].texture.window, 46339);
  // An even window grows by 1, so 46338 is stored as 46339 and passes.
  EXPECT_EQ(base->texture({}, 46338, 8, "", false, 0, 0)->ops[0].texture.window, 46339);
}

TEST_F(BuildersTest, TextureWindowDirectionsFeaturesAndRange) {
  auto base = open_chain("a.tif");
  // The arguments are feature names, window, levels, direction mode, log scaling, then the low and
  // high ends of the value range. An empty feature list selects 18 features, from "asm" to "imc2",
  // and window 10 grows to 11.
  auto t10 = base->texture({}, 10, 32, "average", false, 0, 0)->ops[0].texture;
  EXPECT_EQ(t10.window, 11);
  EXPECT_EQ(t10.features.size(), 18u);
  EXPECT_EQ(t10.features.front(), "asm");
  EXPECT_EQ(t10.features.back(), "imc2");
  EXPECT_TRUE(t10.average);
  EXPECT_EQ(t10.n_bands, 18);
  // The range passed is 0 to 0. A range whose ends are equal is stored as auto_range, as the 5 to
  // 5 call below also shows.
  EXPECT_TRUE(t10.auto_range);
  EXPECT_EQ(base->texture({}, 11, 32, "average", false, 0, 0)->ops[0].texture.window, 11);

  // With "separate" the direction results are not averaged, and the test pins 72 output bands for
  // this call.
  auto sep = base->texture({"contrast", "asm"}, 5, 16, "separate", true, 5, 5)->ops[0].texture;
  EXPECT_FALSE(sep.average);
  EXPECT_EQ(sep.n_bands, 72);
  EXPECT_TRUE(sep.auto_range);
  EXPECT_TRUE(sep.log_scale);
  EXPECT_EQ(sep.levels, 16);
  EXPECT_EQ(sep.features, (std::vector<std::string>{"contrast", "asm"}));
  // Repeated feature names are dropped, and the first-seen order is kept.
  EXPECT_EQ(base->texture({"asm", "contrast", "asm"}, 5, 16, "", false, 0, 0)->ops[0].texture.features,
            (std::vector<std::string>{"asm", "contrast"}));

  // Only the exact lowercase "separate" turns averaging off, so "Separate" still averages. The
  // range 1 to 2 has distinct ends, so it is stored and auto_range is off.
  auto cap = base->texture({}, 3, 8, "Separate", false, 1, 2)->ops[0].texture;
  EXPECT_TRUE(cap.average);
  EXPECT_EQ(cap.n_bands, 18);
  EXPECT_FALSE(cap.auto_range);
  EXPECT_EQ(cap.val_min, 1.0f);
  EXPECT_EQ(cap.val_max, 2.0f);
}

TEST_F(BuildersTest, TextureRefusalsInOrderLeaveTheChainUntouched) {
  auto base = open_chain("a.tif");
  // Refusal order: unknown feature names first ("Entropy" fails on its capital), then a window
  // below 1, then levels outside 1 to 55. Window -2 with levels 0 therefore reports the window.
  expect_runtime_error([&] { base->texture({"contrast", "Entropy"}, -2, 0, "", false, 0, 0); },
                       "Unknown GLCM feature: Entropy");
  expect_runtime_error([&] { base->texture({}, -2, 0, "", false, 0, 0); },
                       "texture: window must be at least 1: -2");
  expect_runtime_error([&] { base->texture({}, -1, 32, "", false, 0, 0); },
                       "texture: window must be at least 1: -1");
  expect_runtime_error([&] { base->texture({}, 11, 0, "", false, 0, 0); },
                       "texture: levels must be between 1 and 55: 0");
  expect_runtime_error([&] { base->texture({}, 11, 56, "", false, 0, 0); },
                       "texture: levels must be between 1 and 55: 56");
  EXPECT_TRUE(base->ops.empty());
  // Window 0 becomes 1; levels 1 and 55 are the bounds.
  EXPECT_EQ(base->texture({}, 0, 1, "", false, 0, 0)->ops[0].texture.window, 1);
  EXPECT_EQ(base->texture({}, 3, 55, "", false, 0, 0)->ops[0].texture.levels, 55);
}

TEST_F(BuildersTest, TerrainMetricsFlagsAndCounts) {
  // Terrain reads the source raster to derive its cell sizes, so this test needs a real file.
  auto base = open_chain(tiff("dem.tif"));
  // An empty metric list means slope alone, which is the bit with value 1 in metric_flags.
  auto def = base->terrain({}, "degrees", 315, 45, "horn")->ops[0].terrain;
  EXPECT_EQ(def.metrics, (std::vector<std::string>{"slope"}));
  EXPECT_EQ(def.metric_flags, 1u);
  EXPECT_EQ(def.n_metrics, 1);

  // A repeated name is one plane: computed once.
  auto rep = base->terrain({"slope", "aspect", "slope", "aspect"}, "percent", 10, 20, "zt")
                 ->ops[0]
                 .terrain;
  EXPECT_EQ(rep.metrics, (std::vector<std::string>{"slope", "aspect"}));
  // Each metric sets one bit: slope 1 and aspect 2 give 3, and the nine names together give 511.
  EXPECT_EQ(rep.metric_flags, 3u);
  EXPECT_EQ(rep.n_metrics, 2);
  // A thousand copies of one name still count as one metric.
  EXPECT_EQ(base->terrain(std::vector<std::string>(1000, "tpi"), "", 0, 0, "")->ops[0].terrain.n_metrics,
            1);
  // The unit, sun angles and method are stored as passed in.
  EXPECT_EQ(rep.unit, "percent");
  EXPECT_EQ(rep.sun_azimuth, 10);
  EXPECT_EQ(rep.sun_altitude, 20);
  EXPECT_EQ(rep.method, "zt");

  auto all = base->terrain({"slope", "aspect", "hillshade", "tri", "tpi", "roughness",
                            "prof_curv", "plan_curv", "total_curv"},
                           "degrees", 315, 45, "horn")
                 ->ops[0]
                 .terrain;
  EXPECT_EQ(all.metric_flags, 511u);
  EXPECT_EQ(all.n_metrics, 9);
}

TEST_F(BuildersTest, TerrainRefusals) {
  const std::string missing = file("missing.tif");
  // The source is read first, so an unknown metric on a missing file names the file.
  expect_runtime_error([&] { open_chain(missing)->terrain({"Slope"}, "", 0, 0, ""); },
                       "Cannot open: " + missing + ": No such file or directory");
  auto base = open_chain(tiff("dem.tif"));
  // The first unknown name in list order is reported. "Slope" comes before "nope", and it fails
  // because names match case-sensitively.
  expect_runtime_error([&] { base->terrain({"slope", "Slope", "nope"}, "", 0, 0, ""); },
                       "Unknown terrain metric: Slope");
  EXPECT_TRUE(base->ops.empty());
}

TEST_F(BuildersTest, TerrainCellSize) {
  // Each case writes a raster with the given geotransform and spatial reference, builds a terrain
  // step on it and compares the derived cell sizes.
  struct Case {
    double gt[6];
    std::string srs;
    double cell_x, cell_y, tolerance;
  };
  // Geographic: 0.001 degree pixels, 64 x 32 raster whose middle row (row 16)
  // lies at latitude 60: cos(60 deg) * 0.001 * 111320 = 55.66.
  const std::vector<Case> cases = {
      {{10.0, 0.001, 0, 60.016, 0, -0.001}, "EPSG:4326", 55.66, 111.32, 0.01},
      {{500000, 30, 0, 4000000, 0, -30}, "EPSG:32633", 30, 30, 0},
      {{0, 3, 4, 0, 0, -2}, "", 3, std::sqrt(20.0), 1e-6},
  };
  // In the case with no SRS, the geotransform is rotated. cell_x is the length of (gt[1], gt[4]),
  // which is 3. cell_y is the length of (gt[2], gt[5]), which is sqrt(16 + 4) = sqrt(20).
  int n = 0;
  for (const Case& c : cases) {
    TiffSpec layout;
    std::copy(c.gt, c.gt + 6, layout.geotransform);
    layout.srs = c.srs;
    // Each case writes its own file (t0.tif, t1.tif, t2.tif), so no case reads another's raster.
    auto t = open_chain(tiff("t" + std::to_string(n++) + ".tif", layout))
                 ->terrain({}, "degrees", 315, 45, "horn")
                 ->ops[0]
                 .terrain;
    SCOPED_TRACE(c.srs);
    // The added 1e-4 gives the projected case, whose tolerance is 0, room for floating-point
    // error.
    EXPECT_NEAR(t.cell_size_x, c.cell_x, c.tolerance + 1e-4);
    EXPECT_NEAR(t.cell_size_y, c.cell_y, c.tolerance + 1e-4);
  }
}

TEST_F(BuildersTest, OutputInfoDescribesTheFirstReprojection) {
  const std::string path = tiff("src.tif");
  auto plain = open_chain(path)->focal("mean", 1, "square", true);
  // Without a reprojection, output_info reports the source grid: 64 by 32 pixels as tiff() writes
  // it, with origin x 500000.
  const RasterInfo source = plain->output_info();
  EXPECT_EQ(source.width, 64);
  EXPECT_EQ(source.height, 32);
  EXPECT_EQ(source.geotransform[0], 500000.0);

  // Only the first reprojection sets the grid. Its extent, 500000 to 501920 by 3999040 to 4000000
  // at 60 units, gives 1920 / 60 = 32 columns and 960 / 60 = 16 rows.
  auto two = open_chain(path)
                 ->reproject("EPSG:32633", 60, 60, "bilinear", 0, 500000, 3999040, 501920, 4000000)
                 ->reproject("EPSG:4326", 0, 0, "bilinear", 0, 0, 0, 0, 0);
  const RasterInfo grid = two->output_info();
  EXPECT_EQ(grid.width, 32);
  EXPECT_EQ(grid.height, 16);
  EXPECT_EQ(grid.geotransform[1], 60.0);

  const std::string missing = file("missing.tif");
  // output_info opens the source, so a missing path fails with the file named.
  expect_runtime_error([&] { open_chain(missing)->output_info(); },
                       "Cannot open: " + missing + ": No such file or directory");
  // An unknown target CRS is refused when output_info builds the grid, not when reproject stores
  // the op.
  expect_runtime_error(
      [&] { open_chain(path)->reproject("EPSG:bogus", 0, 0, "", 0, 0, 0, 0, 0)->output_info(); },
      target_crs_refusal("EPSG:bogus"));
}
