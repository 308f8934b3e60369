#include <stdexcept>

#include "pipeline/chain.h"
#include "pipeline/raster_io.h"

StackChain::StackChain(const std::vector<std::string>& files_in) : files(files_in) {
  if (files.empty()) throw std::runtime_error("open_stack: empty file list");
  // Every scene is read before any size is compared, so an unopenable scene
  // is reported even behind a scene of the wrong size.
  infos.resize(files.size());
  for (size_t i = 0; i < files.size(); ++i) infos[i] = read_raster_info(files[i]);
  const RasterInfo& first = infos[0];
  for (size_t i = 1; i < infos.size(); ++i) {
    if (infos[i].width != first.width || infos[i].height != first.height) {
      throw std::runtime_error("open_stack: scene " + std::to_string(i) + " size (" +
                               std::to_string(infos[i].width) + "x" +
                               std::to_string(infos[i].height) + ") differs from scene 0 (" +
                               std::to_string(first.width) + "x" + std::to_string(first.height) +
                               "). Reproject first.");
    }
  }
}

std::shared_ptr<StackChain> StackChain::algebra(const std::string& expression) const {
  Op op;
  op.kind = ALGEBRA;
  op.expression = expression;
  auto next = std::make_shared<StackChain>(*this);
  next->ops.push_back(std::move(op));
  return next;
}

std::shared_ptr<StackChain> StackChain::reproject(const std::string& target_crs, double res_x,
                                                  double res_y, const std::string& resampling,
                                                  double nodata) const {
  Op op;
  op.kind = REPROJECT;
  op.reproject = make_reproject_params(target_crs, res_x, res_y, resampling, nodata);
  auto next = std::make_shared<StackChain>(*this);
  next->ops.push_back(std::move(op));
  return next;
}
