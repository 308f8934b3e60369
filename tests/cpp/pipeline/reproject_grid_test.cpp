/*
 * Checks compute_reprojected_grid, which turns a source RasterInfo and ReprojectParams (target
 * CRS, optional resolution, optional target extent) into the output grid's RasterInfo. The helpers
 * build a 1000 × 800 UTM source and the params. Some cases give size and origin by hand. Others
 * derive the grid and compare it with GDAL's own suggested warp output. The rest expect refusals
 * whose exact text includes GDAL's own message, and check that GDAL's messages stay out of the
 * caller's error handler. Errors are compared in full through expect_runtime_error, so any change
 * in wording or check order shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <gdal_alg.h>
#include <gdal_priv.h>

#include "pipeline/reproject_grid.h"
#include "test_support.h"

namespace {

// North-up source in EPSG:32633 with origin (500000, 4000000) and 30 m pixels, so the default 1000
// × 800 pixels cover 30000 m × 24000 m; its 3 bands are what the output grid is expected to keep.
RasterInfo utm_source(int width = 1000, int height = 800) {
  RasterInfo info;
  info.width = width;
  info.height = height;
  info.band_count = 3;
  const double gt[6] = {500000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0};
  std::copy(gt, gt + 6, info.geotransform);
  info.wkt = wkt_of("EPSG:32633");
  return info;
}

// A resolution of 0 asks compute_reprojected_grid to derive it; OneDerivedAxisDerivesBoth shows
// that a zero on one axis makes both derived.
ReprojectParams params_for(const std::string& crs, double res_x = 0, double res_y = 0) {
  ReprojectParams p;
  p.target_crs = crs;
  p.res_x = res_x;
  p.res_y = res_y;
  return p;
}

// Takes the params by value and returns the changed copy, so calls nest as
// with_extent(params_for(...), ...); has_te switches the explicit extent on.
ReprojectParams with_extent(ReprojectParams p, double xmin, double ymin, double xmax, double ymax) {
  p.has_te = true;
  p.te_xmin = xmin;
  p.te_ymin = ymin;
  p.te_xmax = xmax;
  p.te_ymax = ymax;
  return p;
}

}  // namespace

// ": " + what GDAL itself reports when it reads `wkt`.
std::string gdal_words_on_wkt(const std::string& wkt) {
  // The quiet handler keeps the parse message from printing, and the reset before the import makes
  // CPLGetLastErrorMsg report only this import; unlike target_crs_refusal, ": " is prefixed even
  // when GDAL says nothing.
  OGRSpatialReference srs;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  CPLErrorReset();
  srs.importFromWkt(wkt.c_str());
  const std::string gdal = CPLGetLastErrorMsg();
  CPLPopErrorHandler();
  return ": " + gdal;
}

// With extent and resolution both given, each size is extent over resolution, rounded half away
// from zero and raised to at least 1; the origin is (xmin, ymax) with a negative y step, so each
// row down lowers y.
TEST(ReprojectedGrid, GivenExtentAndResolutionByHand) {
  struct Case {
    double xmin, ymin, xmax, ymax, res_x, res_y;
    int width, height;
  };
  // In the last case (0 − 100) / 5 = −20 pixels is raised to the minimum of 1, while the height is
  // 10 / 5 = 2.
  const std::vector<Case> cases = {
      {0, 0, 1000, 500, 10, 10, 100, 50},
      {0, 0, 1005, 500, 10, 20, 101, 25},  // 100.5 rounds away from zero
      {0, 0, 1004, 510, 10, 20, 100, 26},  // 100.4 down, 25.5 up
      {0, 0, 3, 3, 10, 10, 1, 1},          // 0.3 rounds to 0, at least 1
      {100, 0, 0, 10, 5, 5, 1, 2},         // xmax below xmin
  };
  for (const Case& c : cases) {
    const RasterInfo grid = compute_reprojected_grid(
        utm_source(), with_extent(params_for("EPSG:32633", c.res_x, c.res_y), c.xmin, c.ymin,
                                  c.xmax, c.ymax));
    // Each case has its own xmax, so tracing it names the failing case.
    SCOPED_TRACE(c.xmax);
    EXPECT_EQ(grid.width, c.width);
    EXPECT_EQ(grid.height, c.height);
    EXPECT_EQ(grid.geotransform[0], c.xmin);
    EXPECT_EQ(grid.geotransform[1], c.res_x);
    EXPECT_EQ(grid.geotransform[2], 0.0);
    EXPECT_EQ(grid.geotransform[3], c.ymax);
    EXPECT_EQ(grid.geotransform[4], 0.0);
    EXPECT_EQ(grid.geotransform[5], -c.res_y);
  }
}

// Beyond its size, the grid fixes the storage layout (512-pixel tiles, BAND interleave, no
// compression, predictor 1, one row per strip), keeps the source's 3 bands, and carries the target
// CRS as WKT, checked here by its EPSG code.
TEST(ReprojectedGrid, RecordFieldsOfTheGrid) {
  const RasterInfo grid = compute_reprojected_grid(
      utm_source(), with_extent(params_for("EPSG:32633", 30, 30), 0, 0, 300, 300));
  EXPECT_EQ(grid.block_x, 512);
  EXPECT_EQ(grid.block_y, 512);
  EXPECT_TRUE(grid.tiled);
  EXPECT_EQ(grid.data_type, 6);
  EXPECT_EQ(grid.band_count, 3);
  EXPECT_EQ(grid.predictor, 1);
  EXPECT_EQ(grid.interleave, "BAND");
  EXPECT_EQ(grid.compression, "NONE");
  EXPECT_EQ(grid.rows_per_strip, 1);
  OGRSpatialReference srs;
  ASSERT_EQ(srs.importFromWkt(grid.wkt.c_str()), OGRERR_NONE);
  EXPECT_STREQ(srs.GetAuthorityCode(nullptr), "32633");
}

TEST(ReprojectedGrid, IdentityTransformWithGivenResolution) {
  // Same CRS: the corners are the source's own extent, 30 km x 24 km.
  const RasterInfo grid = compute_reprojected_grid(utm_source(), params_for("EPSG:32633", 70, 90));
  EXPECT_EQ(grid.width, 429);   // 30000 / 70 = 428.57
  EXPECT_EQ(grid.height, 267);  // 24000 / 90 = 266.67
  EXPECT_DOUBLE_EQ(grid.geotransform[0], 500000.0);
  EXPECT_DOUBLE_EQ(grid.geotransform[3], 4000000.0);
}

// The given x step of 10 is ignored once y is 0: the grid keeps the source's 1000 × 800 pixels,
// which over the source extent gives 30 per pixel, and over a 2000 × 1600 extent gives 2000 / 1000
// = 2.
TEST(ReprojectedGrid, OneDerivedAxisDerivesBoth) {
  const RasterInfo grid = compute_reprojected_grid(utm_source(), params_for("EPSG:32633", 10, 0));
  EXPECT_EQ(grid.width, 1000);
  EXPECT_EQ(grid.height, 800);
  EXPECT_NEAR(grid.geotransform[1], 30.0, 1e-6);
  EXPECT_NEAR(grid.geotransform[5], -30.0, 1e-6);
  const RasterInfo te = compute_reprojected_grid(
      utm_source(), with_extent(params_for("EPSG:32633"), 0, 0, 2000, 1600));
  EXPECT_EQ(te.width, 1000);
  EXPECT_EQ(te.height, 800);
  EXPECT_DOUBLE_EQ(te.geotransform[1], 2.0);
  EXPECT_DOUBLE_EQ(te.geotransform[5], -2.0);
}

// For three targets the derived grid keeps the source's pixel counts, and its corners are compared
// with the extent GDALSuggestedWarpOutput gives for an in-memory dataset with the same size,
// geotransform and projection.
TEST(ReprojectedGrid, DerivedGridIsCloseToGdalsSuggestedWarpExtent) {
  GDALAllRegister();
  const RasterInfo source = utm_source();
  for (const char* target : {"EPSG:4326", "EPSG:3857", "EPSG:32632"}) {
    SCOPED_TRACE(target);
    const RasterInfo grid = compute_reprojected_grid(source, params_for(target));
    EXPECT_EQ(grid.width, source.width);
    EXPECT_EQ(grid.height, source.height);

    // GDAL's reference: the suggested warp output of an equivalent dataset.
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    // One byte band is enough, since only the dataset's georeferencing feeds the transformer and
    // the suggestion.
    std::unique_ptr<GDALDataset> ds(mem->Create("", source.width, source.height, 1, GDT_Byte, nullptr));
    double gt[6];
    std::copy(source.geotransform, source.geotransform + 6, gt);
    ds->SetGeoTransform(gt);
    ds->SetProjection(source.wkt.c_str());
    const std::string target_wkt = wkt_of(target);
    // With no destination dataset the transformer maps source pixels to target CRS coordinates;
    // FALSE keeps GCPs out of it.
    void* transformer = GDALCreateGenImgProjTransformer(GDALDataset::ToHandle(ds.get()),
                                                        source.wkt.c_str(), nullptr,
                                                        target_wkt.c_str(), FALSE, 0, 0);
    ASSERT_NE(transformer, nullptr);
    double suggested[6];
    int pixels = 0, lines = 0;
    ASSERT_EQ(GDALSuggestedWarpOutput(GDALDataset::ToHandle(ds.get()), GDALGenImgProjTransform,
                                      transformer, suggested, &pixels, &lines),
              CE_None);
    GDALDestroyGenImgProjTransformer(transformer);
    const double ref_xmin = suggested[0], ref_ymax = suggested[3];
    // The reference far corners are rebuilt from the suggested origin and pixel counts;
    // suggested[5] is negative, so adding lines times it reaches the bottom edge, and the grid's
    // corners below are computed the same way.
    const double ref_xmax = ref_xmin + pixels * suggested[1];
    const double ref_ymin = ref_ymax + lines * suggested[5];
    const double xmax = grid.geotransform[0] + grid.width * grid.geotransform[1];
    const double ymin = grid.geotransform[3] + grid.height * grid.geotransform[5];
    // Corners only against GDAL's edge sampling: within 1 % of the extent.
    const double tol_x = 0.01 * (ref_xmax - ref_xmin), tol_y = 0.01 * (ref_ymax - ref_ymin);
    EXPECT_NEAR(grid.geotransform[0], ref_xmin, tol_x);
    EXPECT_NEAR(xmax, ref_xmax, tol_x);
    EXPECT_NEAR(grid.geotransform[3], ref_ymax, tol_y);
    EXPECT_NEAR(ymin, ref_ymin, tol_y);
  }
}

// An x origin near 15 and a y origin near 36 show longitude on x even for EPSG:4326, whose
// definition lists latitude first; a positive x step runs west to east.
TEST(ReprojectedGrid, GeographicTargetIsLongitudeLatitude) {
  const RasterInfo grid = compute_reprojected_grid(utm_source(), params_for("EPSG:4326"));
  // Zone 33 is centred on 15 E; 4000 km north is about 36 N.
  EXPECT_NEAR(grid.geotransform[0], 15.0, 0.5);
  EXPECT_NEAR(grid.geotransform[3], 36.1, 0.5);
  EXPECT_GT(grid.geotransform[1], 0.0);
}

// The WKT-less source is passed the name "plain.tif" as third argument, and the refusal names it;
// an unreadable source WKT fails at building the forward transformation and appends what GDAL says
// on reading it.
TEST(ReprojectedGrid, Refusals) {
  expect_runtime_error([] { compute_reprojected_grid(utm_source(), params_for("EPSG:bogus")); },
                       target_crs_refusal("EPSG:bogus"));
  RasterInfo no_wkt = utm_source();
  no_wkt.wkt.clear();
  expect_runtime_error(
      [&] { compute_reprojected_grid(no_wkt, params_for("EPSG:4326"), "plain.tif"); },
      "Source has no CRS: plain.tif");
  RasterInfo unreadable_wkt = utm_source();
  unreadable_wkt.wkt = "PROJCS[nonsense";
  expect_runtime_error([&] { compute_reprojected_grid(unreadable_wkt, params_for("EPSG:4326")); },
                       "Cannot create forward coordinate transformation" +
                           gdal_words_on_wkt(unreadable_wkt.wkt));
}

// GDAL's messages while a grid is computed reach no handler but the call's
// own, and the refusal carries the first failure among them.
TEST(ReprojectedGrid, GdalMessagesStayInTheRefusal) {
  // The handler pushed here stands for the caller's; target_crs_refusal and gdal_words_on_wkt push
  // the quiet handler above it while the expected texts are built, so their own parse messages do
  // not land in seen.
  std::vector<std::string> seen;
  CPLPushErrorHandlerEx(
      [](CPLErr, CPLErrorNum, const char* message) {
        // The lambda reaches the vector through CPLGetErrorHandlerUserData, which returns the
        // &seen given when it was pushed.
        static_cast<std::vector<std::string>*>(CPLGetErrorHandlerUserData())->push_back(message);
      },
      &seen);
  RasterInfo unreadable_wkt = utm_source();
  unreadable_wkt.wkt = "PROJCS[nonsense";
  struct Case {
    RasterInfo source;
    std::string target;
    std::string message;
  };
  const Case cases[] = {
      {utm_source(), "EPSG:bogus", target_crs_refusal("EPSG:bogus")},
      {utm_source(), "+proj=nowhere", target_crs_refusal("+proj=nowhere")},
      {unreadable_wkt, "EPSG:4326",
       "Cannot create forward coordinate transformation" + gdal_words_on_wkt(unreadable_wkt.wkt)},
  };
  for (const Case& c : cases) {
    EXPECT_NE(c.message.find(": "), std::string::npos) << "GDAL has its say: " << c.message;
    expect_runtime_error([&] { compute_reprojected_grid(c.source, params_for(c.target)); },
                         c.message);
  }
  CPLPopErrorHandler();
  // An empty seen after the pop means compute_reprojected_grid kept GDAL's messages from the
  // caller's handler while still folding them into its thrown text.
  EXPECT_TRUE(seen.empty()) << seen.front();
}

TEST(ReprojectedGrid, TargetTextIsNotReadFromFiles) {
  // An unrestricted parse would load the reference system from this file.
  const std::string path =
      (std::filesystem::temp_directory_path() / "gv_pipeline_crs_file.wkt").string();
  // The temporary ofstream flushes and closes at the end of this statement, so the file holds
  // readable WKT before the call; the refusal must match GDAL's parse of the path with file access
  // refused.
  std::ofstream(path) << wkt_of("EPSG:4326");
  expect_runtime_error([&] { compute_reprojected_grid(utm_source(), params_for(path)); },
                       target_crs_refusal(path));
  std::filesystem::remove(path);
}

// far_side covers longitudes 100 to 160 and latitudes 0 to 40 in one-degree pixels, all more than
// 90 degrees from the orthographic centre at lon 0.
TEST(ReprojectedGrid, UnusableGridsAreRefused) {
  // The far side of the globe has no place in an orthographic view of lon 0.
  RasterInfo far_side;
  far_side.width = 60;
  far_side.height = 40;
  const double gt[6] = {100, 1, 0, 40, 0, -1};
  std::copy(gt, gt + 6, far_side.geotransform);
  far_side.wkt = wkt_of("EPSG:4326");
  const std::string ortho = "+proj=ortho +lat_0=0 +lon_0=0 +datum=WGS84";
  const std::string corner_fault =
      "Invalid reprojected grid: a corner of the source grid does not transform to the target CRS";
  expect_runtime_error([&] { compute_reprojected_grid(far_side, params_for(ortho)); }, corner_fault);
  // A given extent with a derived resolution still transforms the corners, so the same fault
  // arises.
  expect_runtime_error(
      [&] {
        compute_reprojected_grid(far_side,
                                 with_extent(params_for(ortho), 0, 0, 10000, 5000));
      },
      corner_fault);
  // With extent and resolution given, the corners do not shape the grid.
  const RasterInfo fixed = compute_reprojected_grid(
      far_side, with_extent(params_for(ortho, 1000, 1000), 0, 0, 10000, 5000));
  // 10000 / 1000 = 10 columns and 5000 / 1000 = 5 rows, with no corner transformed.
  EXPECT_EQ(fixed.width, 10);
  EXPECT_EQ(fixed.height, 5);

  // A 1e-6 x step over the source's 30000 m is 3e10 columns, above the int limit in the message;
  // the next case reaches 1e12 rows from an extent 1e12 high at 1 per pixel.
  expect_runtime_error(
      [] { compute_reprojected_grid(utm_source(), params_for("EPSG:32633", 1e-6, 1)); },
      "Invalid reprojected grid: the width of 30000000000 pixels is outside 1 to 2147483647");
  expect_runtime_error(
      [] {
        compute_reprojected_grid(
            utm_source(), with_extent(params_for("EPSG:32633", 1, 1), 0, 0, 100, 1e12));
      },
      "Invalid reprojected grid: the height of 1000000000000 pixels is outside 1 to 2147483647");
}

TEST(ReprojectedGrid, NonFiniteGridsAndUninvertibleSourcesAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // All six terms zero give a zero determinant, so zero_gt cannot be inverted; nan_gt spoils only
  // the x step, which is enough for the same refusal.
  RasterInfo zero_gt = utm_source();
  std::fill(zero_gt.geotransform, zero_gt.geotransform + 6, 0.0);
  RasterInfo nan_gt = utm_source();
  nan_gt.geotransform[1] = nan;
  const std::string grid = "Invalid reprojected grid: ";
  const std::string uninvertible = "Cannot invert the geotransform of: src.tif";
  struct Case {
    RasterInfo source;
    ReprojectParams params;
    std::string message;
  };
  // Texts are matched in full, including how inf and nan print; 1e300 / 1e-300 overflows to
  // infinity, so that width is refused as not finite.
  const std::vector<Case> cases = {
      {utm_source(), params_for("EPSG:32633", inf, inf),
       grid + "the resolution inf x inf is not finite"},
      {utm_source(), params_for("EPSG:32633", nan, 30), grid + "the resolution nan x 30 is not finite"},
      {utm_source(), with_extent(params_for("EPSG:32633", inf, 30), 500000, 3990000, 510000, 4000000),
       grid + "the resolution inf x 30 is not finite"},
      {utm_source(), with_extent(params_for("EPSG:32633", 30, 30), 500000, 3990000, inf, 4000000),
       grid + "the target extent 500000, 3990000, inf, 4000000 is not finite"},
      {utm_source(), with_extent(params_for("EPSG:32633"), 500000, nan, 510000, 4000000),
       grid + "the target extent 500000, nan, 510000, 4000000 is not finite"},
      // A derived resolution over an empty extent is 0 / 0 pixels.
      {utm_source(), with_extent(params_for("EPSG:32633"), 500000, 3990000, 500000, 4000000),
       grid + "the width is not finite: an extent of 0 at a resolution of 0"},
      {utm_source(), with_extent(params_for("EPSG:32633", 1e-300, 1), 0, 0, 1e300, 10),
       grid + "the width is not finite: an extent of 1e+300 at a resolution of 1e-300"},
      // The geotransform comes before every fault of the grid it spoils.
      {zero_gt, params_for("EPSG:4326"), uninvertible},
      {zero_gt, params_for("EPSG:32633", inf, inf), uninvertible},
      {zero_gt, with_extent(params_for("EPSG:32633", 30, 30), 500000, 3990000, 510000, 4000000),
       uninvertible},
      {nan_gt, with_extent(params_for("EPSG:32633", 30, 30), 500000, 3990000, 510000, 4000000),
       uninvertible},
      // A target that cannot be parsed is still refused first.
      {zero_gt, params_for("EPSG:bogus"), target_crs_refusal("EPSG:bogus")},
  };
  for (const Case& c : cases) {
    // "src.tif" is passed as the source name, which the uninvertible-geotransform message quotes.
    expect_runtime_error([&] { compute_reprojected_grid(c.source, c.params, "src.tif"); },
                         c.message);
  }
}
