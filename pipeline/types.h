/*
 * Integer codes for operation kinds and their options, one parameter record per kind gathered in
 * Op, a raster's layout and georeferencing in RasterInfo, and the results of a run in RasterResult
 * and ZoneResult.
 */
#pragma once
// Plain value records that carry a pipeline from the Python calls to the plan
// compiler and the engines, and the results back. Every copy is deep.
#include <cstdint>
#include <string>
#include <vector>

enum OpKind : int32_t {
  // Codes skip 1. Op::kind stores them as a plain int32_t, so any value can arrive there.
  ALGEBRA = 0, CLIP = 2, REPROJECT = 3, FOCAL = 4, TERRAIN = 5, TEXTURE = 6, ZONAL = 7
};
enum Resampling : int32_t { NEAREST = 0, BILINEAR = 1 };
enum FocalStat : int32_t {
  FOCAL_MEAN = 0, FOCAL_SUM = 1, FOCAL_MIN = 2, FOCAL_MAX = 3,
  FOCAL_STD = 4, FOCAL_VARIANCE = 5, FOCAL_MEDIAN = 6, FOCAL_RANGE = 7
};
enum FocalShape : int32_t { SHAPE_SQUARE = 0, SHAPE_CIRCLE = 1 };
// Each metric is one bit, so several combine by OR in TerrainParams::metric_flags.
enum TerrainMetric : uint32_t {
  METRIC_SLOPE = 1, METRIC_ASPECT = 2, METRIC_HILLSHADE = 4, METRIC_TRI = 8,
  METRIC_TPI = 16, METRIC_ROUGHNESS = 32, METRIC_PROF_CURV = 64,
  METRIC_PLAN_CURV = 128, METRIC_TOTAL_CURV = 256
};
enum TerrainUnit : int32_t { UNIT_DEGREES = 0, UNIT_RADIANS = 1, UNIT_PERCENT = 2 };

// The 18 GLCM features in the order the texture kernel writes its planes.
constexpr int kGlcmFeatureCount = 18;
extern const char* const kGlcmFeatureNames[kGlcmFeatureCount];

struct ReprojectParams {
  std::string target_crs;
  // Zero or a negative value on either axis makes plan_reprojected_grid derive both from the
  // extent.
  double res_x = 0.0;
  double res_y = 0.0;
  int32_t resampling = BILINEAR;
  double nodata = -9999.0;
  // When set, the te_* bounds replace the transformed source corners as the output extent.
  bool has_te = false;
  double te_xmin = 0.0, te_ymin = 0.0, te_xmax = 0.0, te_ymax = 0.0;
};

struct FocalParams {
  int32_t stat = FOCAL_MEAN;
  int32_t radius = 1;
  int32_t shape = SHAPE_SQUARE;
  bool clamp_border = true;
};

struct TerrainParams {
  std::vector<std::string> metrics;
  std::string unit = "degrees";
  double sun_azimuth = 315.0;
  double sun_altitude = 45.0;
  std::string method = "horn";
  float cell_size_x = 1.0f;
  float cell_size_y = 1.0f;
  uint32_t metric_flags = 0;
  int32_t n_metrics = 1;
};

struct TextureParams {
  std::vector<std::string> features;
  int32_t window = 11;
  int32_t levels = 32;
  bool average = true;
  bool log_scale = false;
  float val_min = 0.0f;
  float val_max = 0.0f;
  bool auto_range = true;
  // Defaults to all kGlcmFeatureCount features.
  int32_t n_bands = 18;
};

struct ZonalParams {
  std::string geojson;
  std::vector<std::string> stats;
  int32_t band = 1;
};

struct TemporalParams {
  int32_t op = 0;
  int32_t t0 = 0;
  int32_t t1 = -1;
  std::vector<float> time_values;
  float trend_denominator = 1.0f;
};

// The chain methods set kind and only the matching record (algebra the expression, reproject the
// reproject params), leaving the others at their defaults.
struct Op {
  int32_t kind = ALGEBRA;
  std::string expression;
  std::string clip_geojson;
  ReprojectParams reproject;
  FocalParams focal;
  TerrainParams terrain;
  TextureParams texture;
  ZonalParams zonal;
  TemporalParams temporal;
};

struct RasterInfo {
  int32_t width = 0;
  int32_t height = 0;
  int32_t block_x = 512;
  int32_t block_y = 512;
  bool tiled = false;
  // A GDAL data type code; 0 is GDT_Unknown, and plan_reprojected_grid sets 6 for Float32.
  int32_t data_type = 0;
  int32_t band_count = 1;
  int32_t predictor = 1;
  std::string interleave = "BAND";
  std::string compression = "NONE";
  int32_t rows_per_strip = 1;
  // Default maps pixel (c, r) to (c, -r): a unit grid with rows running down.
  double geotransform[6] = {0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
  // Whether the source has a geotransform of its own; set by read_raster_info.
  bool has_geotransform = false;
  std::string wkt;
  std::vector<uint64_t> tile_offsets;
  std::vector<uint64_t> tile_byte_counts;
  std::vector<uint64_t> strip_offsets;
  std::vector<uint64_t> strip_byte_counts;
};

struct RasterResult {
  int32_t width = 0;
  int32_t height = 0;
  RasterInfo info;
  std::string proj;
  double geotransform[6] = {0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
  std::vector<float> data;
};

struct ZoneResult {
  int32_t zone_id = 0;
  double mean = 0.0;
  double min = 0.0;
  double max = 0.0;
  double std_dev = 0.0;
  int64_t count = 0;
  double sum = 0.0;
};
