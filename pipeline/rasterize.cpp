/*
 * Turns polygon exterior rings into pixel rows by scanline. scan_ring maps a ring's vertices into
 * pixel space through the inverted geotransform and finds the column spans it covers on each row.
 * The two public rasterisers then either store those spans in a ClipSpans or write a 16-bit zone
 * id into a caller's row-major window. Zone documents are parsed once (parse_zones) and numbered
 * by for_each_zone, so count_zones, check_zone_document and rasterize_zones agree on which polygon
 * gets which id. Parsing runs under a FirstGdalFailure, whose first message becomes the reason in
 * the refusals.
 */
#include "pipeline/rasterize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <cpl_error.h>
#include <cpl_json.h>
#include <gdal.h>
#include <ogr_geometry.h>

#include "pipeline/gdal_handles.h"
#include "pipeline/raster_io.h"

namespace {

// Inclusive column range of one row, already clamped to the grid's columns; last < first when the
// pair lies wholly beside the grid.
struct Span {
  int32_t first;
  int32_t last;
};

// Clamps to the int32 range before the cast, so a crossing far outside the grid, or an infinite
// one, gives a limit instead of an out-of-range conversion.
int32_t to_int32_clamped(double v) {
  constexpr double lo = std::numeric_limits<int32_t>::min();
  constexpr double hi = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::min(hi, std::max(lo, v)));
}

// Calls emit(row, spans) for every row in [low, high] that the ring crosses
// at least twice. Scanlines lie on the top edge of each row; crossings pair
// up left to right and an odd last one is ignored.
template <typename Emit>
void scan_ring(const OGRLinearRing* ring, const double inv[6], int32_t grid_width, int64_t low,
               int64_t high, Emit&& emit) {
  if (!ring) return;
  const int n = ring->getNumPoints();
  if (n <= 0) return;
  std::vector<double> px(n), py(n);
  for (int i = 0; i < n; ++i) {
    const double x = ring->getX(i), y = ring->getY(i);
    // Pixel coordinates: column from inv[0..2], row from inv[3..5].
    px[i] = inv[0] + inv[1] * x + inv[2] * y;
    py[i] = inv[3] + inv[4] * x + inv[5] * y;
  }
  const double min_py = *std::min_element(py.begin(), py.end());
  const double max_py = *std::max_element(py.begin(), py.end());
  // A NaN or infinite row coordinate makes the ring yield nothing.
  if (!std::isfinite(min_py) || !std::isfinite(max_py)) return;
  // Rows run from trunc(min) to trunc(max), clamped to [low, high]; e.g. py from 1.3 to 4.8 gives
  // rows 1..4, and row 1's scanline at y = 1 crosses nothing and is skipped.
  const double first_row = std::max(double(low), std::trunc(min_py));
  const double last_row = std::min(double(high), std::trunc(max_py));
  if (first_row > last_row) return;

  std::vector<double> crossings;
  std::vector<Span> spans;
  // Rows are int32; the bounds stay int64 so that the last row cannot wrap.
  for (int64_t row = int64_t(first_row); row <= int64_t(last_row); ++row) {
    const int32_t r = static_cast<int32_t>(row);
    const double y = r;
    crossings.clear();
    // Edges join consecutive points only; no edge from the last point back to the first is formed
    // here.
    for (int i = 1; i < n; ++i) {
      const double y0 = py[i - 1], y1 = py[i];
      // Half-open test: an edge counts when the scanline is at its lower end or strictly between
      // its ends. A vertex that two edges pass through is counted once, and a horizontal edge (y0
      // == y1) never counts, so it is never divided by.
      if ((y0 <= y && y < y1) || (y1 <= y && y < y0)) {
        crossings.push_back(px[i - 1] + (y - y0) / (y1 - y0) * (px[i] - px[i - 1]));
      }
    }
    // Fewer than two crossings make no span, and the row is not emitted.
    if (crossings.size() < 2) continue;
    std::sort(crossings.begin(), crossings.end());
    spans.clear();
    // Pairs crossings left to right; e.g. crossings 2.7 and 5.2 on a 4-column grid give columns
    // 2..3, with 5 clamped to width - 1.
    for (size_t k = 0; k + 1 < crossings.size(); k += 2) {
      spans.push_back(Span{to_int32_clamped(std::max(0.0, std::trunc(crossings[k]))),
                           to_int32_clamped(std::min(double(grid_width) - 1.0,
                                                     std::trunc(crossings[k + 1])))});
    }
    emit(r, spans);
  }
}

const OGRLinearRing* exterior_ring(const OGRGeometry* geometry) {
  return geometry->toPolygon()->getExteriorRing();
}

}  // namespace

bool rasterize_ring_spans(const OGRLinearRing* ring, const double inv[6], const RasterInfo& grid,
                          ClipSpans& clip_spans) {
  // The ring's spans are gathered first and handed to clip_spans in a single add, whose result is
  // returned.
  std::vector<ClipSpan> by_row;
  // The high bound is computed in int64, so a zero-height grid gives -1 and no rows.
  scan_ring(ring, inv, grid.width, 0, int64_t(grid.height) - 1,
            [&](int32_t row, const std::vector<Span>& spans) {
              for (const Span& s : spans) {
                // A pair wholly beside the grid covers no column: dropped
                // before it can take one of the row's slots.
                if (s.last >= s.first) by_row.push_back(ClipSpan{row, s.first, s.last});
              }
            });
  return clip_spans.add(by_row);
}

void rasterize_ring_zone_ids(const OGRLinearRing* ring, const double inv[6],
                             const RasterInfo& grid, int32_t row_start, int32_t row_count,
                             uint16_t zone_id, uint16_t* window) {
  // A negative width counts as 0.
  const size_t width = static_cast<size_t>(std::max(0, grid.width));
  // Rows are limited to the window, so row - row_start is in [0, row_count); e.g. row_start 100
  // and row_count 50 scan rows 100..149, and row 120 writes at offset 20 * width. A span beside
  // the grid (last < first) writes nothing.
  scan_ring(ring, inv, grid.width, row_start, int64_t(row_start) + row_count - 1,
            [&](int32_t row, const std::vector<Span>& spans) {
              uint16_t* line = window + static_cast<size_t>(row - row_start) * width;
              for (const Span& s : spans) {
                for (int32_t x = s.first; x <= s.last; ++x) line[x] = zone_id;
              }
            });
}

namespace {

// Visits the zones of a parsed document in number order: visit(number, polygon).
template <typename Visit>
int64_t for_each_zone(const OGRGeometry* geometry, Visit&& visit) {
  int64_t number = 0;
  switch (wkbFlatten(geometry->getGeometryType())) {
    case wkbPolygon:
      // Numbers start at 1, since id 0 means outside every zone.
      visit(++number, geometry);
      break;
    case wkbMultiPolygon:
      for (const OGRGeometry* member : *geometry->toMultiPolygon()) visit(++number, member);
      break;
    case wkbGeometryCollection:
      for (const OGRGeometry* member : *geometry->toGeometryCollection()) {
        // Members other than Polygons take no number, so nested collections and MultiPolygons are
        // skipped and the n-th Polygon member is zone n.
        if (wkbFlatten(member->getGeometryType()) == wkbPolygon) visit(++number, member);
      }
      break;
    // Any other type yields 0 zones.
    default:
      break;
  }
  return number;
}

// The GeoJSON object type of a text that parses as JSON, else "".
std::string geojson_object_type(const std::string& text) {
  // The text is the user's; its parse errors are reported by the caller's message.
  CPLErrorStateBackuper keep_last_error;
  CPLErrorHandlerPusher quiet(CPLQuietErrorHandler);
  CPLJSONDocument document;
  if (!document.LoadMemory(text)) return "";
  const CPLJSONObject root = document.GetRoot();
  // A root that is not an object has no type to report.
  return root.GetType() == CPLJSONObject::Type::Object ? root.GetString("type") : "";
}

}  // namespace

ParsedGeometry parse_geometry(const std::string& geojson) {
  ParsedGeometry parsed;
  // Installed before the parse so that GDAL's messages about the text go to it; its reason is read
  // while it still lives.
  FirstGdalFailure failure;
  OGRGeometry* geometry = OGRGeometryFactory::createFromGeoJson(geojson.c_str());
  parsed.reason = failure.reason();
  if (geometry)
    parsed.geometry = std::shared_ptr<const OGRGeometry>(geometry, [](const OGRGeometry* g) {
      OGRGeometryFactory::destroyGeometry(const_cast<OGRGeometry*>(g));
    });
  return parsed;
}

std::string not_a_geometry(const std::string& geojson, const std::string& reason,
                           const std::string& collection_advice) {
  const std::string type = geojson_object_type(geojson);
  if (type == "Feature") return ": a Feature is not a geometry; pass its geometry";
  if (type == "FeatureCollection")
    return ": a FeatureCollection is not a geometry; pass its " + collection_advice;
  // Any other type, or text that is not JSON, keeps GDAL's parse reason.
  return reason;
}

void check_zone_document(const std::string& geojson) {
  const ParsedZones zones = parse_zones(geojson);
  // A negative count means the text gave no geometry; a count of 0 (such as a Point) passes.
  if (zones.zone_count < 0)
    throw std::runtime_error(
        "zonal_stats: invalid GeoJSON" +
        not_a_geometry(geojson, zones.reason, "geometries as a GeometryCollection"));
  if (zones.zone_count > kMaxZones) throw std::runtime_error("zonal_stats: more than 65535 zones.");
}

int64_t count_zones(const std::string& geojson) { return parse_zones(geojson).zone_count; }

ParsedZones parse_zones(const std::string& geojson) {
  ParsedZones zones;
  ParsedGeometry parsed = parse_geometry(geojson);
  zones.reason = parsed.reason;
  if (!parsed.geometry) return zones;
  // Counted with a no-op visit, so the count matches the ids rasterize_zones assigns.
  zones.zone_count = for_each_zone(parsed.geometry.get(), [](int64_t, const OGRGeometry*) {});
  zones.geometry = std::move(parsed.geometry);
  return zones;
}

void rasterize_zones(const ParsedZones& zones, const RasterInfo& grid, int32_t row_start,
                     int32_t row_count, uint16_t* window) {
  const size_t count = static_cast<size_t>(std::max(0, grid.width)) *
                       static_cast<size_t>(std::max(0, row_count));
  // Zeroed before any check, so the window holds zeros even when this throws or returns early.
  std::fill(window, window + count, uint16_t(0));

  if (!zones.geometry) throw std::runtime_error("zonal_stats: invalid GeoJSON" + zones.reason);
  // Ids beyond 65535 would wrap onto other zones.
  if (zones.zone_count > kMaxZones) throw std::runtime_error("zonal_stats: more than 65535 zones.");
  double gt[6], inv[6];
  std::memcpy(gt, grid.geotransform, sizeof gt);
  // The plan refuses a grid whose geotransform does not invert; here it fills nothing.
  if (!GDALInvGeoTransform(gt, inv)) return;
  // Only exterior rings are drawn, so holes take the zone's id; later zones overwrite earlier ones
  // where they overlap.
  for_each_zone(zones.geometry.get(), [&](int64_t number, const OGRGeometry* polygon) {
    // After the check above, number is at most kMaxZones, so the cast to uint16 keeps it
    // unchanged.
    rasterize_ring_zone_ids(exterior_ring(polygon), inv, grid, row_start, row_count,
                            static_cast<uint16_t>(number), window);
  });
}

void rasterize_zones(const std::string& geojson, const RasterInfo& grid, int32_t row_start,
                     int32_t row_count, uint16_t* window) {
  // Parses the text on each call; the ParsedZones overload lets one parse serve many windows.
  rasterize_zones(parse_zones(geojson), grid, row_start, row_count, window);
}
