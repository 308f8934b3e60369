#pragma once
// The lazy pipelines. Builders copy the chain and append one operation; the
// materialising methods are defined by the engine (engine/).
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/types.h"

class GDALRasterBand;
struct ChunkQueue;

// A file in GDAL's in-memory file system that is the source of chains (a
// temporal result): the chains over it share it, and the last to go unlinks it.
struct MemoryFile {
  std::string name;
  explicit MemoryFile(std::string file_name) : name(std::move(file_name)) {}
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
};

struct Chain {
  std::string path;
  std::vector<Op> ops;
  // Set when `path` names an in-memory file that the chain keeps alive; a
  // copy of the chain (every builder makes one) shares it.
  std::shared_ptr<const MemoryFile> source_file;

  // Builders (pipeline/chain_builders.cpp).
  std::shared_ptr<Chain> algebra(const std::string& expression) const;
  std::shared_ptr<Chain> clip(const std::string& geojson) const;
  std::shared_ptr<Chain> reproject(const std::string& target_crs, double res_x, double res_y,
                                   const std::string& resampling, double nodata, double te_xmin,
                                   double te_ymin, double te_xmax, double te_ymax) const;
  std::shared_ptr<Chain> focal(const std::string& stat, int32_t radius, const std::string& shape,
                               bool clamp_border) const;
  std::shared_ptr<Chain> terrain(const std::vector<std::string>& metrics, const std::string& unit,
                                 double sun_azimuth, double sun_altitude,
                                 const std::string& method) const;
  std::shared_ptr<Chain> texture(const std::vector<std::string>& features, int32_t window,
                                 int32_t levels, const std::string& direction_mode,
                                 bool log_scale, float val_min, float val_max) const;
  // The grid the chain produces: the source's, or that of its first reproject.
  RasterInfo output_info() const;

  // Running (engine/).
  void execute(GDALRasterBand* band, RasterResult* result, std::shared_ptr<ChunkQueue> queue,
               bool verbose) const;
  void save_local(const std::string& path, bool verbose) const;
  std::shared_ptr<RasterResult> to_memory(bool verbose) const;
  void save_s3(const std::string& s3_path, bool verbose) const;
  std::shared_ptr<ChunkQueue> iter_begin(int buf_chunks) const;
  std::vector<ZoneResult> zonal_stats(const std::string& geojson,
                                      const std::vector<std::string>& stats, int band,
                                      bool verbose) const;
};

// The reprojection block shared by Chain::reproject and StackChain::reproject:
// "nearest" selects NEAREST, any other text BILINEAR; no target extent.
ReprojectParams make_reproject_params(const std::string& target_crs, double res_x, double res_y,
                                      const std::string& resampling, double nodata);

struct StackChain {
  std::vector<std::string> files;
  std::vector<RasterInfo> infos;
  std::vector<Op> ops;

  explicit StackChain(const std::vector<std::string>& files);  // pipeline/stack_chain.cpp
  std::shared_ptr<StackChain> algebra(const std::string& expression) const;
  std::shared_ptr<StackChain> reproject(const std::string& target_crs, double res_x,
                                        double res_y, const std::string& resampling,
                                        double nodata) const;
  // Temporal reduction into a new single-raster chain (engine/).
  std::shared_ptr<Chain> temporal(const std::string& op, int t0, int t1,
                                  const std::string& baseline,
                                  const std::vector<float>& time_values) const;
};
