/*
 * Tests rasterize_ring_spans, which turns a ring into per-row column spans in a ClipSpans, and
 * rasterize_zones with count_zones, which turn GeoJSON polygons into numbered zone ids over a
 * window of rows. Most rings are built in pixel coordinates and passed the identity geotransform
 * kIdentity, so a vertex's x and y are a column and a row. spans_of reads one row of a ClipSpans
 * back as (first, last) pairs for comparison. ZoneIdsTest prefills each window with 7, so any
 * pixel that rasterize_zones leaves unwritten shows up in the results.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <ogr_geometry.h>

#include "pipeline/rasterize.h"
#include "test_support.h"

namespace {

// The grid's map coordinates are its pixel coordinates (rows grow downward).
const double kIdentity[6] = {0, 1, 0, 0, 0, 1};

// Sets only the size and the identity geotransform; the rasterizers read nothing else from it
// here.
RasterInfo pixel_grid(int width, int height) {
  RasterInfo grid;
  grid.width = width;
  grid.height = height;
  std::copy(kIdentity, kIdentity + 6, grid.geotransform);
  return grid;
}

OGRLinearRing ring_of(const std::vector<std::pair<double, double>>& points) {
  OGRLinearRing ring;
  for (const auto& p : points) ring.addPoint(p.first, p.second);
  return ring;
}

using SpanList = std::vector<std::pair<int, int>>;

SpanList spans_of(const ClipSpans& map, int row) {
  SpanList out;
  for (const ClipSpan& s : map.row(row)) out.emplace_back(s.first, s.last);
  return out;
}

// A comb of `teeth` one-pixel teeth over rows 0 and 1, joined by a base below.
OGRLinearRing comb(int teeth) {
  std::vector<std::pair<double, double>> p = {{0, 3}};
  for (int k = 0; k < teeth; ++k) {
    if (k > 0) p.emplace_back(2 * k, 2);
    p.emplace_back(2 * k, 0);
    p.emplace_back(2 * k + 1, 0);
    if (k < teeth - 1) p.emplace_back(2 * k + 1, 2);
  }
  p.emplace_back(2 * teeth - 1, 3);
  p.emplace_back(0, 3);
  return ring_of(p);
}

}  // namespace

TEST(ClipSpans, SquareCoversTopEdgeRowsOnly) {
  ClipSpans map;
  const OGRLinearRing ring = ring_of({{2, 3}, {6, 3}, {6, 7}, {2, 7}, {2, 3}});
  // Rows 3 to 6 get spans but row 7, on the bottom edge y = 7, does not: a top edge opens a row, a
  // bottom edge does not.
  EXPECT_TRUE(rasterize_ring_spans(&ring, kIdentity, pixel_grid(10, 10), map));
  EXPECT_EQ(map.row_count(), 4u);
  for (int row = 3; row <= 6; ++row) EXPECT_EQ(spans_of(map, row), (SpanList{{2, 6}})) << row;
  EXPECT_TRUE(map.row(7).empty());
}

TEST(ClipSpans, UShapeHasTwoSpansThroughItsArms) {
  ClipSpans map;
  const OGRLinearRing ring =
      ring_of({{0, 0}, {10, 0}, {10, 10}, {7, 10}, {7, 3}, {3, 3}, {3, 10}, {0, 10}, {0, 0}});
  rasterize_ring_spans(&ring, kIdentity, pixel_grid(20, 20), map);
  // Rows 0-2 lie above the notch whose top is y = 3, so they hold one span; from row 3 the notch
  // splits each row into two spans.
  for (int row = 0; row <= 2; ++row) EXPECT_EQ(spans_of(map, row), (SpanList{{0, 10}})) << row;
  for (int row = 3; row <= 9; ++row) {
    EXPECT_EQ(spans_of(map, row), (SpanList{{0, 3}, {7, 10}})) << row;
  }
  EXPECT_TRUE(map.row(10).empty());
}

TEST(ClipSpans, GridEdgesAndTruncation) {
  struct Case {
    std::vector<std::pair<double, double>> ring;
    int row;
    SpanList spans;
  };
  // Ends truncate toward zero and are clamped to the grid: -3.5..-0.5 becomes the span {0,0},
  // 2.9..5.9 becomes {2,5}, -9..-6 ends below column 0 and 15..18 starts past column 9, so both
  // are dropped, and the right edge 12 clamps to 9.
  const std::vector<Case> cases = {
      {{{-5, 0}, {3, 0}, {3, 2}, {-5, 2}, {-5, 0}}, 1, {{0, 3}}},          // partly left
      {{{15, 0}, {18, 0}, {18, 2}, {15, 2}, {15, 0}}, 0, {}},              // right: covers nothing
      {{{-9, 0}, {-6, 0}, {-6, 2}, {-9, 2}, {-9, 0}}, 0, {}},              // left: covers nothing
      {{{-3.5, 0}, {-0.5, 0}, {-0.5, 2}, {-3.5, 2}, {-3.5, 0}}, 0, {{0, 0}}},
      {{{2.9, 0}, {5.9, 0}, {5.9, 2}, {2.9, 2}, {2.9, 0}}, 1, {{2, 5}}},
      {{{0, 8}, {12, 8}, {12, 30}, {0, 30}, {0, 8}}, 9, {{0, 9}}},         // clipped at the bottom
  };
  for (const Case& c : cases) {
    ClipSpans map;
    const OGRLinearRing ring = ring_of(c.ring);
    rasterize_ring_spans(&ring, kIdentity, pixel_grid(10, 10), map);
    EXPECT_EQ(spans_of(map, c.row), c.spans) << c.ring[0].first;
  }
  for (double left : {-9.0, 15.0}) {  // wholly beside the grid: no row gets an entry
    ClipSpans map;
    const OGRLinearRing ring = ring_of({{left, 0}, {left + 3, 0}, {left + 3, 2}, {left, 2}, {left, 0}});
    EXPECT_TRUE(rasterize_ring_spans(&ring, kIdentity, pixel_grid(10, 10), map));
    EXPECT_TRUE(map.empty()) << left;
  }
  for (double top : {-5.0, 12.0}) {  // wholly above, wholly below
    ClipSpans map;
    const OGRLinearRing ring = ring_of({{1, top}, {5, top}, {5, top + 3}, {1, top + 3}, {1, top}});
    rasterize_ring_spans(&ring, kIdentity, pixel_grid(10, 10), map);
    EXPECT_TRUE(map.empty()) << top;
  }
  ClipSpans map;
  const OGRLinearRing empty;
  // An empty ring succeeds and leaves the map empty.
  EXPECT_TRUE(rasterize_ring_spans(&empty, kIdentity, pixel_grid(10, 10), map));
  EXPECT_TRUE(map.empty());
}

TEST(ClipSpans, MapCoordinatesGoThroughTheInverse) {
  // 10 m pixels, north up, origin at (1000, 2000): the inverse geotransform.
  const double inv[6] = {-100, 0.1, 0, 200, 0, -0.1};
  ClipSpans map;
  const OGRLinearRing ring =
      ring_of({{1020, 1970}, {1060, 1970}, {1060, 1950}, {1020, 1950}, {1020, 1970}});
  rasterize_ring_spans(&ring, inv, pixel_grid(10, 10), map);
  EXPECT_EQ(spans_of(map, 3), (SpanList{{2, 6}}));
  EXPECT_EQ(spans_of(map, 4), (SpanList{{2, 6}}));
  EXPECT_EQ(map.row_count(), 2u);
}

TEST(ClipSpans, RowsHoldAtMost1024SpansAndReportTheOverflow) {
  ClipSpans fits;
  const OGRLinearRing full = comb(1024);
  // 1024 teeth give row 0 exactly 1024 spans, which still fits.
  EXPECT_TRUE(rasterize_ring_spans(&full, kIdentity, pixel_grid(5000, 4), fits));
  EXPECT_EQ(fits.row(0).size(), 1024u);

  ClipSpans overflow;
  const OGRLinearRing big = comb(2000);
  // 2000 teeth exceed 1024 spans on row 0, so the call reports false.
  EXPECT_FALSE(rasterize_ring_spans(&big, kIdentity, pixel_grid(5000, 4), overflow));
  // The kernel's layout of that row: its 1024 spans, in column order.
  GpuSpanRow row;
  // Expands one row from row 0 into the GpuSpanRow layout, which keeps the first 1024 spans.
  overflow.expand(0, 1, &row);
  ASSERT_EQ(row.span_count, 1024);
  for (int k = 0; k < 1024; ++k) {
    ASSERT_EQ(row.spans[k][0], 2 * k);
    ASSERT_EQ(row.spans[k][1], 2 * k + 1);
  }
  // The base row is unaffected by the teeth overflow: it ends at 2 * 2000 - 1 = 3999.
  EXPECT_EQ(spans_of(overflow, 2), (SpanList{{0, 3999}}));

  // Spans that cover nothing (right of the grid) are no loss.
  ClipSpans narrow;
  // On a 100-wide grid only 50 teeth fall inside the grid, so the row stays under the limit and
  // the call succeeds.
  EXPECT_TRUE(rasterize_ring_spans(&big, kIdentity, pixel_grid(100, 4), narrow));
}

class ZoneIdsTest : public ::testing::Test {
 protected:
  // Registers GDAL's drivers before each test, as the GeoJSON parsing needs.
  void SetUp() override { GDALAllRegister(); }
  static std::vector<uint16_t> zones(const std::string& geojson, int row_start, int row_count,
                                     const RasterInfo& grid) {
    // Prefilled with 7 so that pixels rasterize_zones never writes differ from both zone ids and
    // 0.
    std::vector<uint16_t> window(size_t(row_count) * grid.width, 7);
    rasterize_zones(geojson, grid, row_start, row_count, window.data());
    return window;
  }
  // Formats a closed five-point ring with %g as the coordinates of a GeoJSON polygon.
  static std::string square(double x0, double y0, double x1, double y1) {
    char text[256];
    std::snprintf(text, sizeof text, "[[[%g,%g],[%g,%g],[%g,%g],[%g,%g],[%g,%g]]]", x0, y0, x1, y0,
                  x1, y1, x0, y1, x0, y0);
    return text;
  }
};

TEST_F(ZoneIdsTest, MultiPolygonNumbersItsParts) {
  const std::string doc = "{\"type\":\"MultiPolygon\",\"coordinates\":[" + square(0, 0, 2, 2) +
                          "," + square(3, 0, 5, 2) + "," + square(6, 0, 8, 2) + "]}";
  // Each 0..2 square covers columns 0-2 and rows 0-1, so row 2 and column 9 stay 0 and parts are
  // numbered 1, 2, 3 in order.
  const auto w = zones(doc, 0, 3, pixel_grid(10, 3));
  const std::vector<uint16_t> row0 = {1, 1, 1, 2, 2, 2, 3, 3, 3, 0};
  EXPECT_EQ(std::vector<uint16_t>(w.begin(), w.begin() + 10), row0);
  EXPECT_EQ(std::vector<uint16_t>(w.begin() + 10, w.begin() + 20), row0);
  EXPECT_EQ(std::vector<uint16_t>(w.begin() + 20, w.end()), std::vector<uint16_t>(10, 0));
  EXPECT_EQ(count_zones(doc), 3);
}

TEST_F(ZoneIdsTest, CollectionNumbersOnlyItsPolygons) {
  const std::string doc =
      "{\"type\":\"GeometryCollection\",\"geometries\":["
      "{\"type\":\"Point\",\"coordinates\":[1,1]},"
      "{\"type\":\"Polygon\",\"coordinates\":" + square(0, 0, 2, 1) + "},"
      "{\"type\":\"MultiPolygon\",\"coordinates\":[" + square(3, 0, 4, 1) + "]},"
      "{\"type\":\"Polygon\",\"coordinates\":" + square(6, 0, 8, 1) + "}]}";
  const auto w = zones(doc, 0, 1, pixel_grid(10, 1));
  // Only the Polygon members are numbered: the Point and the nested MultiPolygon over columns 3-4
  // stay 0, and the polygon after them takes id 2.
  EXPECT_EQ(w, (std::vector<uint16_t>{1, 1, 1, 0, 0, 0, 2, 2, 2, 0}));
  EXPECT_EQ(count_zones(doc), 2);
}

TEST_F(ZoneIdsTest, LaterZonesWinOverlapsAndHolesAreFilled) {
  // Zone 1 has a hole over columns 2 to 4, which is filled all the same.
  const std::string doc =
      "{\"type\":\"MultiPolygon\",\"coordinates\":["
      "[[[0,0],[6,0],[6,1],[0,1],[0,0]],[[2,0],[4,0],[4,1],[2,1],[2,0]]]," +
      square(5, 0, 8, 1) + "]}";
  const auto w = zones(doc, 0, 1, pixel_grid(10, 1));
  // Column 5 lies in both parts and takes the later id 2; columns 2-4 in the hole still take id 1.
  EXPECT_EQ(w, (std::vector<uint16_t>{1, 1, 1, 1, 1, 2, 2, 2, 2, 0}));
}

TEST_F(ZoneIdsTest, WindowCutsTheRows) {
  const std::string doc = "{\"type\":\"Polygon\",\"coordinates\":" + square(1, 50.5, 3, 150.5) + "}";
  // The window holds rows 100 to 199, so window row r is grid row 100 + r; the square's rows 51 to
  // 150 give window rows 0 to 50, and column 0 lies left of x = 1.
  const auto w = zones(doc, 100, 100, pixel_grid(5, 300));
  for (int r = 0; r < 100; ++r) {
    const uint16_t expected = r <= 50 ? 1 : 0;
    EXPECT_EQ(w[size_t(r) * 5 + 0], 0) << r;
    EXPECT_EQ(w[size_t(r) * 5 + 2], expected) << r;
  }
}

TEST_F(ZoneIdsTest, OtherGeometriesLeaveZeros) {
  const auto w = zones("{\"type\":\"LineString\",\"coordinates\":[[0,0],[5,0]]}", 0, 2,
                       pixel_grid(4, 2));
  EXPECT_EQ(w, std::vector<uint16_t>(8, 0));
}

TEST_F(ZoneIdsTest, InvalidTextIsRefusedAfterZeroFilling) {
  std::vector<uint16_t> window(8, 7);
  expect_runtime_error([&] { rasterize_zones("not json", pixel_grid(4, 2), 0, 2, window.data()); },
                       "zonal_stats: invalid GeoJSON" + gdal_geojson_reason("not json"));
  // The window is zero-filled even though the call throws, and count_zones reports invalid text as
  // -1.
  EXPECT_EQ(window, std::vector<uint16_t>(8, 0));
  EXPECT_EQ(count_zones("not json"), -1);
}

TEST_F(ZoneIdsTest, MoreThan65535ZonesAreRefused) {
  auto document = [](int parts) {
    std::string doc = "{\"type\":\"MultiPolygon\",\"coordinates\":[";
    for (int i = 0; i < parts; ++i) {
      if (i) doc += ',';
      doc += "[[[0,0],[1,0],[1,1],[0,0]]]";
    }
    return doc + "]}";
  };
  std::vector<uint16_t> window(4);
  EXPECT_NO_THROW(rasterize_zones(document(65535), pixel_grid(2, 2), 0, 2, window.data()));
  // All 65535 triangles cover pixel 0 and the last one wins, so it holds the highest id 65535.
  EXPECT_EQ(window[0], 65535);
  expect_runtime_error(
      [&] { rasterize_zones(document(65536), pixel_grid(2, 2), 0, 2, window.data()); },
      "zonal_stats: more than 65535 zones.");
}
