#pragma once
// The compiled form of a chain that every engine runs.
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pipeline/clip_spans.h"
#include "pipeline/instruction.h"
#include "pipeline/types.h"

class GDALRasterBand;

// How an engine hands a block of finished rows to a consumer:
// (width, rows, rows x width floats valid during the call, first output row).
using ChunkSink = std::function<void(int, int, float*, int)>;

struct RemoteSource;  // engine/remote_window.h

struct ExecutionPlan {
  std::vector<Instruction> program;
  std::vector<int32_t> bands;  // 0-based source bands, first-use order
  bool has_clip = false;
  ClipSpans clip_spans;
  GDALRasterBand* out_band = nullptr;  // not owned
  ChunkSink result_sink;
  ChunkSink queue_sink;
  bool has_reproject = false;
  ReprojectParams reproject;
  RasterInfo out_info;
  bool has_focal = false;
  FocalParams focal;
  int32_t n_out_bands = 1;
  bool has_terrain = false;
  TerrainParams terrain;
  bool has_texture = false;
  TextureParams texture;
  bool has_zonal = false;
  ZonalParams zonal;
  std::vector<ZoneResult> zone_results;
  bool has_temporal = false;
  TemporalParams temporal;
  int32_t n_scenes = 0;
  std::vector<std::string> scene_paths;
  // A remote source the pixel engine reads natively, prepared (opened,
  // checked, its tables read) when the plan was made for a run.
  std::shared_ptr<RemoteSource> remote;
};

// Turns a chain's operations into a plan against the source's metadata.
// `source_path` names the source in the refusal of a geotransform that
// cannot be inverted. Throws std::runtime_error for a chain that cannot run,
// and lets through std::invalid_argument / std::out_of_range ("stof", "stoi")
// of the expression compiler.
ExecutionPlan compile_plan(const std::vector<Op>& ops, const RasterInfo& source,
                           const std::string& source_path);
// As above, with an empty source path.
ExecutionPlan compile_plan(const std::vector<Op>& ops, const RasterInfo& source);
