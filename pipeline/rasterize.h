#pragma once
// Scanline rasterisation of polygon exterior rings in a grid's pixel space:
// per-row clip spans and 16-bit zone-id windows. Holes are filled.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pipeline/clip_spans.h"
#include "pipeline/types.h"

class OGRGeometry;
class OGRLinearRing;

// Zone ids are unsigned 16-bit and 0 means outside every zone.
constexpr int32_t kMaxZones = 65535;

// Adds the spans of `ring` to the rows of `clip_spans` that it crosses; `inv`
// is the inverse of the grid's geotransform. Spans that cover no column of
// the grid are not stored. Returns false when a row would need more than
// kMaxSpansPerRow spans; those are not stored (the caller refuses the clip).
bool rasterize_ring_spans(const OGRLinearRing* ring, const double inv[6], const RasterInfo& grid,
                          ClipSpans& clip_spans);

// Writes `zone_id` into the pixels of `ring` within the window of `row_count`
// grid rows starting at `row_start` (row_count x grid.width ids, row-major).
void rasterize_ring_zone_ids(const OGRLinearRing* ring, const double inv[6],
                             const RasterInfo& grid, int32_t row_start, int32_t row_count,
                             uint16_t zone_id, uint16_t* window);

// Refuses a zonal document that yields no geometry: "zonal_stats: invalid
// GeoJSON", with a hint for a Feature or FeatureCollection (whose geometry is
// what to pass) or GDAL's reason, and "zonal_stats: more than 65535 zones.".
void check_zone_document(const std::string& geojson);

// Number of zones of a GeoJSON document, numbered as rasterize_zones does:
// 1 for a Polygon, one per member of a MultiPolygon, one per Polygon member
// of a GeometryCollection, 0 for anything else. -1 when the text does not parse.
int64_t count_zones(const std::string& geojson);

// A GeoJSON geometry parsed under an error handler of its own: GDAL's
// messages about the text reach no other handler (nor standard error), and
// the first failure among them is kept in `reason` (": " + message, or "").
struct ParsedGeometry {
  std::shared_ptr<const OGRGeometry> geometry;  // null when the text does not parse
  std::string reason;
};
ParsedGeometry parse_geometry(const std::string& geojson);

// What to add to a refusal of `geojson` that gave no geometry: for a Feature
// or FeatureCollection, that it is not a geometry and what to pass instead
// (`collection_advice` for a collection), else the parse's `reason`.
std::string not_a_geometry(const std::string& geojson, const std::string& reason,
                           const std::string& collection_advice);

// A zone document parsed once, for rasterising many windows of it.
struct ParsedZones {
  std::shared_ptr<const OGRGeometry> geometry;  // null when the text does not parse
  int64_t zone_count = -1;                      // as count_zones
  std::string reason;                           // as ParsedGeometry's
};
ParsedZones parse_zones(const std::string& geojson);

// Zero-fills the window, then fills every zone of the document in number
// order (later zones win where they overlap). Throws
// "zonal_stats: invalid GeoJSON" and "zonal_stats: more than 65535 zones.".
void rasterize_zones(const ParsedZones& zones, const RasterInfo& grid, int32_t row_start,
                     int32_t row_count, uint16_t* window);
void rasterize_zones(const std::string& geojson, const RasterInfo& grid, int32_t row_start,
                     int32_t row_count, uint16_t* window);
