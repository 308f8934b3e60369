#include "pipeline/plan.h"

#include <cstring>
#include <stdexcept>

#include <gdal.h>
#include <ogr_geometry.h>

#include "pipeline/expression.h"
#include "pipeline/gdal_handles.h"
#include "pipeline/raster_io.h"
#include "pipeline/rasterize.h"
#include "pipeline/reproject_grid.h"

namespace {

bool chain_has(const std::vector<Op>& ops, int32_t kind) {
  for (const Op& op : ops) {
    if (op.kind == kind) return true;
  }
  return false;
}

// Rasterises the exterior rings of a clip geometry; false when a row
// overflows its span record.
bool add_clip_spans(const OGRGeometry& geometry, const double (&inv)[6], const RasterInfo& grid,
                    ClipSpans& clip_spans) {
  bool all_fit = true;
  switch (wkbFlatten(geometry.getGeometryType())) {
    case wkbPolygon:
      all_fit = rasterize_ring_spans(geometry.toPolygon()->getExteriorRing(), inv, grid, clip_spans);
      break;
    case wkbMultiPolygon:
      for (const OGRPolygon* polygon : *geometry.toMultiPolygon()) {
        all_fit = rasterize_ring_spans(polygon->getExteriorRing(), inv, grid, clip_spans) && all_fit;
      }
      break;
    default:
      break;  // no area: no pixel lies inside the clip
  }
  return all_fit;
}

}  // namespace

ExecutionPlan compile_plan(const std::vector<Op>& ops, const RasterInfo& source) {
  return compile_plan(ops, source, std::string());
}

ExecutionPlan compile_plan(const std::vector<Op>& ops, const RasterInfo& source,
                           const std::string& source_path) {
  ExecutionPlan plan;
  std::vector<int32_t> bands;

  // Faults of a chain whose checks the plan adds on top of the fixed order
  // (reprojection, steps in chain order, the refusal of an empty chain) are
  // held here and raised after those; the first one found wins.
  std::string fault;
  auto note = [&fault](std::string message) {
    if (fault.empty()) fault = std::move(message);
  };

  for (const Op& op : ops) {
    if (op.kind != REPROJECT) continue;
    plan.has_reproject = true;
    plan.reproject = op.reproject;
    ReprojectedGrid grid = plan_reprojected_grid(source, op.reproject, source_path);
    plan.out_info = std::move(grid.info);
    note(grid.fault);
    break;
  }
  const bool grid_usable = fault.empty();

  // The warp, the clip of an unreprojected chain and the zone rasteriser all
  // map source coordinates to pixels.
  double source_inv[6] = {0, 0, 0, 0, 0, 0};
  bool source_invertible = invert_geotransform(source.geotransform, source_inv);
  if (!source_invertible &&
      (plan.has_reproject || chain_has(ops, CLIP) || chain_has(ops, ZONAL))) {
    note("Cannot invert the geotransform of: " + source_path);
  }

  const RasterInfo& clip_grid = plan.has_reproject ? plan.out_info : source;
  double clip_inv[6] = {0, 0, 0, 0, 0, 0};
  bool clip_rasterisable = false;
  if (plan.has_reproject) {
    clip_rasterisable = grid_usable && invert_geotransform(plan.out_info.geotransform, clip_inv);
    if (grid_usable && !clip_rasterisable) {
      note("Invalid reprojected grid: its geotransform cannot be inverted");
    }
  } else {
    clip_rasterisable = source_invertible;
    std::memcpy(clip_inv, source_inv, sizeof clip_inv);
  }

  bool has_algebra = false;
  bool has_neighbourhood = false;
  const std::string* kept_expression = nullptr;
  for (const Op& op : ops) {
    switch (op.kind) {
      case ALGEBRA:
        has_algebra = true;
        plan.program = compile_expression(op.expression, bands);
        kept_expression = &op.expression;
        note(find_expression_fault(op.expression, source.band_count));
        break;
      case CLIP: {
        plan.has_clip = true;
        const ParsedGeometry parsed = parse_geometry(op.clip_geojson);
        if (!parsed.geometry) {
          const std::string why =
              not_a_geometry(op.clip_geojson, parsed.reason, "geometries as a MultiPolygon");
          throw std::runtime_error("Invalid GeoJSON for clip operation" +
                                   (why.empty() ? "." : why));
        }
        const OGRGeometry* geometry = parsed.geometry.get();
        if (clip_rasterisable && !add_clip_spans(*geometry, clip_inv, clip_grid, plan.clip_spans)) {
          note("Clip polygon needs more than 1024 spans in one row.");
        }
        break;
      }
      case FOCAL:
        has_neighbourhood = true;
        plan.has_focal = true;
        plan.focal = op.focal;
        plan.n_out_bands = 1;
        break;
      case TERRAIN:
        has_neighbourhood = true;
        plan.has_terrain = true;
        plan.terrain = op.terrain;
        plan.n_out_bands = op.terrain.n_metrics;
        break;
      case TEXTURE:
        has_neighbourhood = true;
        plan.has_texture = true;
        plan.texture = op.texture;
        plan.n_out_bands = op.texture.n_bands;
        break;
      case ZONAL:
        plan.has_zonal = true;
        plan.zonal = op.zonal;
        break;
      default:
        break;  // REPROJECT was taken above; code 1 and unknown codes add nothing
    }
  }

  if (!has_algebra && !has_neighbourhood && !plan.has_zonal) {
    throw std::runtime_error(
        "Chain must contain at least one algebra(), focal(), terrain(), texture(), or "
        "zonal_stats() operation.");
  }

  // The kernel's stack machine checks neither underflow nor depth.
  if (kept_expression) note(find_program_fault(plan.program, *kept_expression));
  // The neighbourhood engine works on source rows and cannot warp them.
  if (plan.has_reproject && has_neighbourhood) {
    note("Chain cannot combine reproject() with focal(), terrain() or texture().");
  }
  if (!fault.empty()) throw std::runtime_error(fault);

  if (bands.empty()) bands.push_back(0);
  plan.bands = std::move(bands);
  return plan;
}
