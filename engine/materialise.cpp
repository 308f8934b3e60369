// The entry points that run a chain into a local GeoTIFF or memory
// (engine/save_s3.cpp uploads one).
#include <gdal_priv.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <cpl_vsi.h>

#include "engine/execute.h"
#include "engine/globals.h"
#include "engine/memory_refusal.h"
#include "engine/run_team.h"
#include "pipeline/chain.h"
#include "pipeline/raster_io.h"
#include "pipeline/remote_store.h"

namespace {

// A run's reads and writes go through GDAL's block cache and buffers on
// every worker's thread; once the run is over, the heap they freed goes back
// to the system instead of staying resident for the rest of the process.
struct ReturnFreedHeap {
  ReturnFreedHeap() = default;
  ReturnFreedHeap(const ReturnFreedHeap&) = delete;
  ReturnFreedHeap& operator=(const ReturnFreedHeap&) = delete;
  ~ReturnFreedHeap() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  }
};

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Removes a file this run created and could not complete. Only regular files:
// a device such as /dev/null stays.
void remove_incomplete(const std::string& path) {
  if (is_regular_file(path)) VSIUnlink(path.c_str());
}

// Where save_local writes. Over an existing regular file the run writes a
// hidden sibling that is renamed over the file once complete, so a refused,
// failed or interrupted run leaves the earlier file as it was. A new path or
// a device is written in place; an incomplete new file is removed.
struct LocalOutputTarget {
  std::string final_path;
  std::string write_path;
  bool done = false;

  explicit LocalOutputTarget(const std::string& out_path) : final_path(out_path), write_path(out_path) {
    struct stat st;
    if (::stat(out_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // A link is written through, as GDAL would: the sibling goes beside its target.
    char resolved[PATH_MAX];
    if (::realpath(out_path.c_str(), resolved)) final_path = resolved;
    const std::filesystem::path target(final_path);
    std::string pattern =
        (target.parent_path() / ("." + target.filename().string() + ".gridvane-XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {  // a folder we may not add to: write in place as before
      final_path = out_path;
      return;
    }
    // The finished file keeps the permissions of the one it replaces.
    ::fchmod(fd, st.st_mode & 07777);
    ::close(fd);
    write_path = pattern;
  }
  LocalOutputTarget(const LocalOutputTarget&) = delete;
  LocalOutputTarget& operator=(const LocalOutputTarget&) = delete;
  ~LocalOutputTarget() {
    if (!done) remove_incomplete(write_path);
  }

  // Messages name the caller's path, never the sibling's.
  std::runtime_error named(const std::runtime_error& e, const std::string& display) const {
    std::string text = e.what();
    for (size_t at; write_path != display && (at = text.find(write_path)) != std::string::npos;)
      text.replace(at, write_path.size(), display);
    return std::runtime_error(text);
  }

  void commit(const std::string& display) {
    if (write_path != final_path && ::rename(write_path.c_str(), final_path.c_str()) != 0)
      throw std::runtime_error("Write failed: " + display + ": " + std::strerror(errno));
    done = true;
  }
};

}  // namespace

void Chain::save_local(const std::string& out_path, bool verbose) const {
  const ReturnFreedHeap after_the_run;
  RemoteStoreScope store(path);
  const RasterInfo info = output_info();
  // Refuse what cannot run before the output is created or truncated.
  ExecutionPlan plan = compile_runnable_plan(path, ops);
  if (same_file(out_path, path))
    throw std::runtime_error("save_local: output path is the source: " + out_path);
  LocalOutputTarget target(out_path);
  GDALDataset* dataset = nullptr;
  try {
    dataset = create_output(target.write_path, info, max_workers);
  } catch (const std::runtime_error& e) {
    throw target.named(e, out_path);
  }
  try {
    run_plan(path, std::move(plan), dataset->GetRasterBand(1), nullptr, nullptr, verbose);
  } catch (...) {
    // The close still writes what the run left cached: its complaints about a
    // full disk belong to the run, whose own message says it already.
    FirstGdalFailure closing;
    GDALClose(dataset);
    throw;
  }
  try {
    close_written(dataset, target.write_path);
  } catch (const std::runtime_error& e) {
    throw target.named(e, out_path);
  }
  target.commit(out_path);
}

std::shared_ptr<RasterResult> Chain::to_memory(bool verbose) const {
  const ReturnFreedHeap after_the_run;
  RemoteStoreScope store(path);
  const RasterInfo info = output_info();
  const uint64_t need = uint64_t(uint32_t(info.width)) * uint64_t(uint32_t(info.height)) * 4;
  refuse_result_beyond_memory(need, " Use iter_begin() to stream chunks instead.");
  auto result = std::make_shared<RasterResult>();
  result->width = info.width;
  result->height = info.height;
  result->info = info;
  result->proj = info.wkt;
  for (int i = 0; i < 6; ++i) result->geotransform[i] = info.geotransform[i];
  result->data.assign(size_t(need / 4), 0.0f);
  execute(nullptr, result.get(), nullptr, verbose);
  return result;
}
