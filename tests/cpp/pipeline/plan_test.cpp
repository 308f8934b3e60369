/*
 * Tests compile_plan, which turns a chain's Ops and a description of the source raster into one
 * ExecutionPlan. The plan holds the band list, the last algebra program, the flags and parameters
 * of the neighbourhood, zonal and reprojection steps, the output grid, and the clip spans of each
 * row. The tests fix which step wins when a kind appears twice, which grid clip polygons are
 * rasterised in, which checks run and the order their refusals come in. Sources are RasterInfo
 * values built in memory and Ops are built by local helpers, so plans compile without a source
 * file.
 */
#include "pipeline/plan.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

const char* const kRefusal =
    "Chain must contain at least one algebra(), focal(), terrain(), texture(), or zonal_stats() "
    "operation.";

// 20 x 20 pixels whose map coordinates are the pixel coordinates.
RasterInfo pixel_source(int bands = 3) {
  // The geotransform {0, 1, 0, 0, 0, 1} has a positive y step. Pixel (row r, column c) sits at x =
  // c, y = r, so polygon coordinates read directly as pixel positions.
  RasterInfo info;
  info.width = 20;
  info.height = 20;
  info.band_count = bands;
  const double gt[6] = {0, 1, 0, 0, 0, 1};
  std::copy(gt, gt + 6, info.geotransform);
  return info;
}

RasterInfo utm_source() {
  // 100 by 80 pixels of 30 units each from (500000, 4000000): an extent of 3000 by 2400 in the CRS
  // stored as wkt.
  RasterInfo info;
  info.width = 100;
  info.height = 80;
  const double gt[6] = {500000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0};
  std::copy(gt, gt + 6, info.geotransform);
  info.wkt = wkt_of("EPSG:32633");
  return info;
}

Op algebra(const std::string& expression) {
  Op op;
  op.kind = ALGEBRA;
  op.expression = expression;
  return op;
}
Op clip(const std::string& geojson) {
  Op op;
  op.kind = CLIP;
  op.clip_geojson = geojson;
  return op;
}
// Uses one resolution for both axes. As with the builder, the extent counts only when xmin or xmax
// is non-zero.
Op reproject(const std::string& crs, double res, double xmin, double ymin, double xmax,
             double ymax) {
  Op op;
  op.kind = REPROJECT;
  op.reproject.target_crs = crs;
  op.reproject.res_x = op.reproject.res_y = res;
  op.reproject.has_te = xmin != 0 || xmax != 0;
  op.reproject.te_xmin = xmin;
  op.reproject.te_ymin = ymin;
  op.reproject.te_xmax = xmax;
  op.reproject.te_ymax = ymax;
  return op;
}
Op focal(int radius = 1) {
  Op op;
  op.kind = FOCAL;
  op.focal.radius = radius;
  return op;
}
// metric_flags is fixed at 7 whatever the count, and the plan copies it as given.
Op terrain(int n_metrics) {
  Op op;
  op.kind = TERRAIN;
  op.terrain.n_metrics = n_metrics;
  op.terrain.metric_flags = 7;
  return op;
}
Op texture() {
  Op op;
  op.kind = TEXTURE;
  op.texture.n_bands = 72;
  return op;
}
Op zonal(int band) {
  Op op;
  op.kind = ZONAL;
  op.zonal.geojson = "{}";
  op.zonal.band = band;
  op.zonal.stats = {"mean"};
  return op;
}

// An axis-aligned rectangle whose ring closes back on its first corner.
std::string polygon(double x0, double y0, double x1, double y1) {
  char text[300];
  std::snprintf(text, sizeof text,
                "{\"type\":\"Polygon\",\"coordinates\":[[[%g,%g],[%g,%g],[%g,%g],[%g,%g],[%g,%g]]]}",
                x0, y0, x1, y0, x1, y1, x0, y1, x0, y0);
  return text;
}

// Spans hold inclusive first and last columns. A column is inside when any span of its row covers
// it.
bool inside(const ExecutionPlan& plan, int row, int col) {
  for (const ClipSpan& s : plan.clip_spans.row(row)) {
    if (s.first <= col && col <= s.last) return true;
  }
  return false;
}

int covered_pixels(const ExecutionPlan& plan, int width, int height) {
  int n = 0;
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) n += inside(plan, r, c);
  return n;
}

// path defaults to "src.tif" so the expected messages can name that file.
void expect_plan_error(const std::vector<Op>& ops, const RasterInfo& source,
                       const std::string& message, const std::string& path = "src.tif") {
  expect_runtime_error([&] { compile_plan(ops, source, path); }, message);
}

}  // namespace

class PlanTest : public ::testing::Test {
 protected:
  // Registers GDAL's drivers before any plan is compiled.
  void SetUp() override { GDALAllRegister(); }
};

TEST_F(PlanTest, ChainsWithoutAComputingStepAreRefused) {
  // A reprojection plus a clip computes nothing, so the chain is refused just like an empty one.
  expect_plan_error({}, pixel_source(), kRefusal);
  expect_plan_error({reproject("EPSG:32633", 30, 0, 0, 0, 0), clip(polygon(0, 0, 1, 1))},
                    utm_source(), kRefusal);
  // Zonal statistics count as a computing step. With no algebra step the band list falls back to
  // the first band.
  const ExecutionPlan plan = compile_plan({zonal(2)}, pixel_source());
  EXPECT_TRUE(plan.has_zonal);
  EXPECT_EQ(plan.zonal.band, 2);
  EXPECT_EQ(plan.zonal.stats, (std::vector<std::string>{"mean"}));
  EXPECT_EQ(plan.bands, (std::vector<int32_t>{0}));
}

TEST_F(PlanTest, BandListAndProgram) {
  // An empty expression gives an empty program, and the band list still falls back to band 0.
  const ExecutionPlan empty = compile_plan({algebra("")}, pixel_source());
  EXPECT_TRUE(empty.program.empty());
  EXPECT_EQ(empty.bands, (std::vector<int32_t>{0}));

  EXPECT_EQ(compile_plan({focal()}, pixel_source()).bands, (std::vector<int32_t>{0}));
  // A focal step adds no band of its own, so with B3 in a later algebra step the list is just band
  // 2.
  EXPECT_EQ(compile_plan({focal(), algebra("B3")}, pixel_source()).bands,
            (std::vector<int32_t>{2}));

  // Bands collect across algebra steps, but only the last program is kept. Its slots 1 and 2 index
  // B1 and B3 in the shared list.
  const ExecutionPlan two = compile_plan({algebra("B2"), algebra("B1 * B3")}, pixel_source());
  EXPECT_EQ(two.bands, (std::vector<int32_t>{1, 0, 2}));
  ASSERT_EQ(two.program.size(), 3u);
  EXPECT_EQ(two.program[0].band_slot, 1);
  EXPECT_EQ(two.program[1].band_slot, 2);
  EXPECT_EQ(two.program[2].opcode, MUL);
}

TEST_F(PlanTest, NeighbourhoodStepsAndOutputPlanes) {
  // n_out_bands comes from the last neighbourhood step: terrain(3) last gives 3, and focal last
  // gives 1. When a step kind repeats, the last one's parameters win, so the radius is 4.
  const ExecutionPlan ft = compile_plan({focal(3), terrain(3)}, pixel_source());
  EXPECT_TRUE(ft.has_focal);
  EXPECT_TRUE(ft.has_terrain);
  EXPECT_EQ(ft.n_out_bands, 3);
  EXPECT_EQ(ft.focal.radius, 3);
  EXPECT_EQ(ft.terrain.metric_flags, 7u);
  const ExecutionPlan tf = compile_plan({terrain(3), focal(2), focal(4)}, pixel_source());
  EXPECT_EQ(tf.n_out_bands, 1);
  EXPECT_EQ(tf.focal.radius, 4);
  const ExecutionPlan tx = compile_plan({focal(), texture()}, pixel_source());
  EXPECT_TRUE(tx.has_texture);
  EXPECT_EQ(tx.n_out_bands, 72);
  EXPECT_FALSE(tx.has_clip);
  EXPECT_FALSE(tx.has_reproject);
}

TEST_F(PlanTest, UnknownKindsAreSkipped) {
  // An op changed to kind 1 is skipped. Its "B2" adds no band, and a chain holding only this op is
  // refused.
  Op odd = algebra("B2");
  odd.kind = 1;
  const ExecutionPlan plan = compile_plan({odd, algebra("B1")}, pixel_source());
  EXPECT_EQ(plan.bands, (std::vector<int32_t>{0}));
  expect_plan_error({odd}, pixel_source(), kRefusal);
}

TEST_F(PlanTest, FirstReprojectionCounts) {
  // Only the first reprojection sets the plan's grid: 3000 / 60 = 50 columns and 2400 / 60 = 40
  // rows.
  const ExecutionPlan plan =
      compile_plan({algebra("B1"), reproject("EPSG:32633", 60, 500000, 3997600, 503000, 4000000),
                    reproject("EPSG:4326", 0, 0, 0, 0, 0)},
                   utm_source());
  EXPECT_TRUE(plan.has_reproject);
  EXPECT_EQ(plan.reproject.target_crs, "EPSG:32633");
  EXPECT_EQ(plan.out_info.width, 50);
  EXPECT_EQ(plan.out_info.height, 40);
  EXPECT_EQ(plan.out_info.geotransform[1], 60.0);
}

TEST_F(PlanTest, ReprojectionFailuresComeFirst) {
  // The bad CRS is reported even though the malformed clip comes earlier in the chain.
  expect_plan_error({clip("not json"), reproject("EPSG:bogus", 0, 0, 0, 0, 0)}, utm_source(),
                    target_crs_refusal("EPSG:bogus"));
  RasterInfo no_wkt = utm_source();
  no_wkt.wkt.clear();
  // Reprojecting needs a source CRS, so an empty wkt is refused with the path named.
  expect_plan_error({algebra("B1"), reproject("EPSG:4326", 0, 0, 0, 0, 0)}, no_wkt,
                    "Source has no CRS: src.tif");
}

TEST_F(PlanTest, ClipSpansOfSeveralSteps) {
  // Spans from several clip steps are united, so row 3 has one span from each rectangle. The test
  // expects 3 rows of 4 columns from the first rectangle and 4 rows of 4 from the second.
  const ExecutionPlan plan =
      compile_plan({clip(polygon(1, 1, 4, 4)), algebra("B1"), clip(polygon(10, 2, 13, 6))},
                   pixel_source());
  EXPECT_TRUE(plan.has_clip);
  EXPECT_TRUE(inside(plan, 1, 1));
  EXPECT_TRUE(inside(plan, 3, 4));
  EXPECT_TRUE(inside(plan, 3, 12));
  EXPECT_TRUE(inside(plan, 5, 13));
  EXPECT_FALSE(inside(plan, 3, 7));
  EXPECT_EQ(plan.clip_spans.row(3).size(), 2u);
  EXPECT_EQ(covered_pixels(plan, 20, 20), 3 * 4 + 4 * 4);
}

// A tall, narrow raster clipped over its whole height: the plan holds its
// spans, not a fixed record for every clipped row, so the heap it takes
// grows with the spans a row has.
TEST_F(PlanTest, ClipSpansOfATallNarrowRasterStaySmall) {
  constexpr int kRows = 20000;
  RasterInfo tall = pixel_source(1);
  tall.width = 8;
  tall.height = kRows;
  const struct {
    const char* name;
    std::string clip;
    int spans_per_row;
  } cases[] = {
      {"one span a row", polygon(-1, -1, 9, kRows + 1), 1},
      {"two spans a row", polygon(0, 0, 3, kRows) + "|" + polygon(5, 0, 8, kRows), 2},
  };
  for (const auto& c : cases) {
    std::vector<Op> ops = {algebra("B1")};
    const std::string& text = c.clip;
    // Two clip steps are packed into one string, split at '|'. Without a '|', find returns npos
    // and substr takes the whole text, giving one step.
    const size_t bar = text.find('|');
    ops.push_back(clip(text.substr(0, bar)));
    if (bar != std::string::npos) ops.push_back(clip(text.substr(bar + 1)));
    compile_plan(ops, pixel_source(1));  // GDAL's own first-use allocations
    // mallinfo2().uordblks is glibc's count of bytes in allocated blocks, so the difference is
    // what the kept plan holds. The budget is 64 bytes per span per row, 1280000 bytes for one
    // span a row.
    const size_t before = mallinfo2().uordblks;
    const ExecutionPlan plan = compile_plan(ops, tall);
    const size_t held = mallinfo2().uordblks - before;
    EXPECT_LE(held, size_t(kRows) * c.spans_per_row * 64) << c.name;
    EXPECT_TRUE(inside(plan, 0, 0)) << c.name;
    EXPECT_TRUE(inside(plan, kRows - 1, 7)) << c.name;
    // In the two-span case, column 4 lies in the gap between the rectangles ending at x 3 and
    // starting at x 5.
    EXPECT_EQ(inside(plan, kRows / 2, 4), c.spans_per_row == 1) << c.name;
  }
}

TEST_F(PlanTest, ClipShapesWithoutArea) {
  // A Point, and this GeometryCollection, each leave clip on with no spans, so every pixel is
  // outside.
  for (const char* doc : {"{\"type\":\"Point\",\"coordinates\":[3,3]}",
                          "{\"type\":\"GeometryCollection\",\"geometries\":[" 
                          "{\"type\":\"Polygon\",\"coordinates\":[[[0,0],[9,0],[9,9],[0,9],[0,0]]]}]}"}) {
    const ExecutionPlan plan = compile_plan({algebra("B1"), clip(doc)}, pixel_source());
    EXPECT_TRUE(plan.has_clip) << doc;
    EXPECT_TRUE(plan.clip_spans.empty()) << doc;
  }
  // A rectangle lying wholly right of the 20-column grid covers no pixel.
  const ExecutionPlan far = compile_plan({algebra("B1"), clip(polygon(25, 2, 30, 8))}, pixel_source());
  EXPECT_EQ(covered_pixels(far, 20, 20), 0);
}

TEST_F(PlanTest, MultiPolygonClipIgnoresHoles) {
  const std::string doc =
      "{\"type\":\"MultiPolygon\",\"coordinates\":["
      "[[[0,0],[8,0],[8,8],[0,8],[0,0]],[[2,2],[6,2],[6,6],[2,6],[2,2]]],"
      "[[[10,10],[12,10],[12,12],[10,12],[10,10]]]]}";
  // Holes are filled: (4, 4) lies in the first polygon's hole but counts as inside. The expected
  // total is 8 x 9 plus 2 x 3.
  const ExecutionPlan plan = compile_plan({algebra("B1"), clip(doc)}, pixel_source());
  EXPECT_TRUE(inside(plan, 4, 4));
  EXPECT_TRUE(inside(plan, 11, 11));
  EXPECT_EQ(covered_pixels(plan, 20, 20), 8 * 9 + 2 * 3);
}

TEST_F(PlanTest, ClipIsRasterisedInTheReprojectedGrid) {
  // Target grid: 60 m pixels from (500000, 4000000); the polygon is in target units.
  const Op rep = reproject("EPSG:32633", 60, 500000, 3997600, 503000, 4000000);
  // In the 60-unit grid the rectangle starts at column (500120 - 500000) / 60 = 2 and row (4000000
  // - 3999880) / 60 = 2. So (2, 2) is inside and (2, 1) is not.
  const Op cut = clip(polygon(500120, 3999700, 500360, 3999880));
  const ExecutionPlan before = compile_plan({cut, rep, algebra("B1")}, utm_source());
  const ExecutionPlan after = compile_plan({rep, algebra("B1"), cut}, utm_source());
  EXPECT_TRUE(inside(before, 2, 2));
  EXPECT_FALSE(inside(before, 2, 1));
  // Placing the clip before or after the reprojection does not change which pixels it covers.
  EXPECT_EQ(covered_pixels(before, 50, 40), covered_pixels(after, 50, 40));
  for (int r = 0; r < 40; ++r)
    for (int c = 0; c < 50; ++c) ASSERT_EQ(inside(before, r, c), inside(after, r, c));
}

TEST_F(PlanTest, UnparsableClipComesBeforeTheRefusal) {
  expect_plan_error({clip("{\"type\":")}, pixel_source(),
                    "Invalid GeoJSON for clip operation" + gdal_geojson_reason("{\"type\":"));
}

// A clip text that gives no geometry says why, in the message only: GDAL's
// reason reaches no handler of the process, and a Feature or
// FeatureCollection is told what to pass instead.
TEST_F(PlanTest, ClipTextsThatAreNoGeometrySayWhy) {
  const std::string square = polygon(1, 1, 4, 4);
  const std::string feature =
      "{\"type\":\"Feature\",\"properties\":{},\"geometry\":" + square + "}";
  const struct {
    std::string text, message;
  } cases[] = {
      {"{\"type\":", "Invalid GeoJSON for clip operation" + gdal_geojson_reason("{\"type\":")},
      {"nope", "Invalid GeoJSON for clip operation" + gdal_geojson_reason("nope")},
      {"{\"type\":\"Circle\",\"radius\":5}", "Invalid GeoJSON for clip operation."},
      {feature,
       "Invalid GeoJSON for clip operation: a Feature is not a geometry; pass its geometry"},
      {"{\"type\":\"FeatureCollection\",\"features\":[" + feature + "]}",
       "Invalid GeoJSON for clip operation: a FeatureCollection is not a geometry; pass its "
       "geometries as a MultiPolygon"},
  };
  // GDAL's reason must add text, so that the two malformed cases differ from the Circle case,
  // whose message ends in a bare ".".
  ASSERT_NE(gdal_geojson_reason("nope"), ".");
  for (const auto& c : cases) {
    // ProcessWideMessages counts what reaches the process-wide handler while it is alive; the
    // reason may appear only in the thrown message.
    ProcessWideMessages messages;
    expect_plan_error({algebra("B1"), clip(c.text)}, pixel_source(), c.message);
    EXPECT_EQ(ProcessWideMessages::count(), 0) << c.text;
  }
}

TEST_F(PlanTest, ExpressionParserExceptionsPassThrough) {
  // Number-parsing exceptions pass through without being turned into runtime errors.
  EXPECT_THROW(compile_plan({algebra(".")}, pixel_source()), std::invalid_argument);
  EXPECT_THROW(compile_plan({algebra("B99999999999")}, pixel_source()), std::out_of_range);
}

// Refusals that keep a chain from reaching the device with a program, spans
// or grid that the kernels would get wrong.
TEST_F(PlanTest, ExpressionFaultsAreRefused) {
  const std::vector<std::pair<std::vector<Op>, std::string>> cases = {
      {{algebra("B1 + abc")}, "Invalid token in expression: 'abc'"},
      {{algebra("sqrt(B1)")}, "Invalid token in expression: 'sqrt'"},
      {{algebra("2.5km * B1")}, "Invalid token in expression: '2.5km'"},
      {{algebra("B1 - 1e-3")}, "Invalid token in expression: '1e'"},
      {{algebra("B2x"), algebra("B1")}, "Invalid token in expression: 'B2x'"},
      {{algebra("B0 + B1")}, "Band B0 is out of range: the source has 3 bands."},
      {{algebra("B4"), algebra("B1")}, "Band B4 is out of range: the source has 3 bands."},
      {{focal(), algebra("- 5")}, "Expression is missing an operand: - 5"},
      {{algebra("B1 *")}, "Expression is missing an operand: B1 *"},
      {{algebra("B1 B2")}, "Expression has operands without an operator between them: B1 B2"},
  };
  // Token and band checks run on every algebra step, so a fault in an earlier, replaced program is
  // still refused. The stack checks apply only to the last program.
  for (const auto& c : cases) expect_plan_error(c.first, pixel_source(), c.second);

  std::string deep = "B1";
  // 25 operands, one more than the 24-entry stack allows.
  for (int i = 1; i < 25; ++i) deep = "B1 + (" + deep + ")";
  expect_plan_error({algebra(deep)}, pixel_source(),
                    "Expression is too deep: more than 24 stack entries: " + deep);
  // Only the kept program must run: an earlier one may leave two values.
  EXPECT_NO_THROW(compile_plan({algebra("B1 B2"), algebra("B1 + B2")}, pixel_source()));
  // B3 is the last band of the three-band source, so it is in range.
  EXPECT_NO_THROW(compile_plan({algebra("B3 >= 1")}, pixel_source()));
}

TEST_F(PlanTest, AddedRefusalsFollowTheFixedOnes) {
  // A bad token and an unparsable clip later in the chain: the clip's message first.
  expect_plan_error({algebra("B1 + abc"), clip("nope")}, pixel_source(),
                    "Invalid GeoJSON for clip operation" + gdal_geojson_reason("nope"));
  // A chain without a computing step is refused as such, whatever else is wrong.
  expect_plan_error({reproject("EPSG:32633", 1e-6, 0, 0, 0, 0)}, utm_source(), kRefusal);
}

TEST_F(PlanTest, ClipNeedingMoreThan1024SpansIsRefused) {
  // comb(n) is a polygon of n teeth, each one unit wide at x 2k to 2k + 1, hanging from y 3 down
  // to y 0. Notches between the teeth rise to y 2, so rows 0 and 1 each need n spans. comb(1) is
  // just the rectangle [0,3],[0,0],[1,0],[1,3].
  auto comb = [](int teeth) {
    std::string c = "[[0,3]";
    for (int k = 0; k < teeth; ++k) {
      if (k > 0) c += ",[" + std::to_string(2 * k) + ",2]";
      c += ",[" + std::to_string(2 * k) + ",0],[" + std::to_string(2 * k + 1) + ",0]";
      if (k < teeth - 1) c += ",[" + std::to_string(2 * k + 1) + ",2]";
    }
    c += ",[" + std::to_string(2 * teeth - 1) + ",3],[0,3]]";
    return "{\"type\":\"Polygon\",\"coordinates\":[" + c + "]}";
  };
  RasterInfo wide = pixel_source();
  // 3000 columns hold all 1025 teeth, the last of which ends at x 2050.
  wide.width = 3000;
  EXPECT_NO_THROW(compile_plan({algebra("B1"), clip(comb(1024))}, wide));
  expect_plan_error({algebra("B1"), clip(comb(1025))}, wide,
                    "Clip polygon needs more than 1024 spans in one row.");
}

TEST_F(PlanTest, ClipPartsBesideTheGridTakeNoSpanSlots) {
  // 1100 parts right of a 20 x 20 grid and one inside it, in both orders: the
  // parts beside the grid cover nothing and must not crowd out the inside one.
  std::string beside;
  // Part k spans x 30 + 2k to 31 + 2k and y 2 to 8, all to the right of the grid's 20 columns.
  for (int k = 0; k < 1100; ++k) {
    const double x = 30 + 2 * k;
    char part[160];
    std::snprintf(part, sizeof part, "[[[%g,2],[%g,2],[%g,8],[%g,8],[%g,2]]],", x, x + 1, x + 1,
                  x, x);
    beside += part;
  }
  const std::string inner = "[[[3,2],[9,2],[9,8],[3,8],[3,2]]]";
  const auto multi = [](const std::string& parts) {
    return "{\"type\":\"MultiPolygon\",\"coordinates\":[" + parts + "]}";
  };
  const ExecutionPlan alone = compile_plan({algebra("B1"), clip(polygon(3, 2, 9, 8))}, pixel_source());
  // The second order puts inner first and drops the trailing comma of beside. Both orders must
  // match the inner rectangle alone: 6 rows of 7 columns.
  for (const std::string& doc : {multi(beside + inner), multi(inner + "," + beside.substr(0, beside.size() - 1))}) {
    const ExecutionPlan plan = compile_plan({algebra("B1"), clip(doc)}, pixel_source());
    EXPECT_EQ(covered_pixels(plan, 20, 20), covered_pixels(alone, 20, 20));
    EXPECT_EQ(covered_pixels(plan, 20, 20), 6 * 7);
    for (int row = 2; row < 8; ++row) {
      ASSERT_EQ(plan.clip_spans.row(row).size(), 1u) << row;
    }
  }
}

TEST_F(PlanTest, NonInvertibleGeotransformIsRefusedWhereItIsInverted) {
  RasterInfo flat = pixel_source();
  flat.geotransform[1] = 0;  // every column at one x: no inverse
  expect_plan_error({algebra("B1"), clip(polygon(0, 0, 1, 1))}, flat,
                    "Cannot invert the geotransform of: src.tif");
  // Zonal statistics invert the geotransform as well. A focal chain does not, so the same raster
  // compiles below.
  expect_plan_error({zonal(1)}, flat, "Cannot invert the geotransform of: src.tif");
  // With two arguments, the expected message names no file after "of: ".
  expect_runtime_error([&] { compile_plan({zonal(1)}, flat); }, "Cannot invert the geotransform of: ");
  EXPECT_NO_THROW(compile_plan({algebra("B1"), focal()}, flat));

  RasterInfo flat_utm = utm_source();
  flat_utm.geotransform[5] = 0;
  // A reprojection also inverts the source geotransform, which here has a y step of zero.
  expect_plan_error({algebra("B1"), reproject("EPSG:32633", 30, 500000, 3990000, 510000, 4000000)},
                    flat_utm, "Cannot invert the geotransform of: src.tif");
}

TEST_F(PlanTest, UnusableReprojectedGridIsRefused) {
  // Without an extent, the grid spans the source's 3000 units. At 1e-6 that is 3000 / 1e-6 =
  // 3000000000 columns, over 2147483647.
  expect_plan_error({algebra("B1"), reproject("EPSG:32633", 1e-6, 0, 0, 0, 0)}, utm_source(),
                    "Invalid reprojected grid: the width of 3000000000 pixels is outside 1 to "
                    "2147483647");
}

TEST_F(PlanTest, ReprojectWithNeighbourhoodStepIsRefused) {
  // A reprojection is refused alongside any of the three neighbourhood steps, but it is accepted
  // with algebra.
  const Op rep = reproject("EPSG:32633", 30, 0, 0, 0, 0);
  for (const Op& hood : {focal(), terrain(1), texture()}) {
    expect_plan_error({rep, hood}, utm_source(),
                      "Chain cannot combine reproject() with focal(), terrain() or texture().");
  }
  EXPECT_NO_THROW(compile_plan({rep, algebra("B1")}, utm_source()));
}
