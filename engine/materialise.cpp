// The entry points that run a chain into a local GeoTIFF, memory or S3.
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
#include "engine/forked_process.h"
#include "engine/globals.h"
#include "engine/local_output.h"
#include "engine/memory_refusal.h"
#include "engine/run_team.h"
#include "engine/upload_reason.h"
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

bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// A directory only this process can write, holding the upload's temporary
// GeoTIFF under a name no other process can predict; removed on every path.
struct PrivateTempFile {
  std::string dir;
  std::string path;
  PrivateTempFile() {
    const char* base = CPLGetConfigOption("CPL_TMPDIR", nullptr);
    if (!base) base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/gridvane-XXXXXX";
    if (!::mkdtemp(pattern.data()))
      throw std::runtime_error("Cannot create a temporary directory in: " +
                               pattern.substr(0, pattern.size() - 16));
    dir = pattern;
    path = dir + "/gridvane.tif";
  }
  PrivateTempFile(const PrivateTempFile&) = delete;
  PrivateTempFile& operator=(const PrivateTempFile&) = delete;
  ~PrivateTempFile() {
    VSIUnlink(path.c_str());
    ::rmdir(dir.c_str());
  }
};

constexpr size_t kCopyStep = size_t(1) << 20;

// After an interrupt: the destination must not be completed. GDAL's S3 write
// handle aborts its upload at the close once a part has failed (and sends no
// object when it has not started one), so the next part is made to fail on
// this thread: its request goes to a proxy that refuses it. Any other
// destination is removed.
void abandon_copy(VSILFILE* out, const std::string& destination) {
  if (destination.rfind("/vsis3/", 0) == 0) {
    {
      CPLConfigOptionSetter refused("GDAL_HTTP_PROXY", "127.0.0.1:1", true);
      CPLConfigOptionSetter no_retry("GDAL_HTTP_MAX_RETRY", "0", true);
      const std::vector<char> filler(kCopyStep, 0);
      // A part holds VSIS3_CHUNK_SIZE MB (50 unless set).
      const long steps = std::max(50L, std::atol(CPLGetConfigOption("VSIS3_CHUNK_SIZE", "50"))) + 1;
      for (long i = 0; i < steps; ++i)
        if (VSIFWriteL(filler.data(), 1, filler.size(), out) != filler.size()) break;
    }
    VSIFCloseL(out);  // the abort goes out the usual way
    return;
  }
  VSIFCloseL(out);
  VSIUnlink(destination.c_str());
}

// Copies `source` to `destination` through GDAL's write handle in steps of
// 1 MB, testing for an interrupt between them: an S3 handle sends a part of
// the upload inside the step that fills it, so an interrupt is seen between
// parts. Returns false when GDAL fails; an interrupt abandons the copy
// (nothing is completed) and is rethrown.
bool copy_in_parts(const std::string& source, const std::string& destination) {
  VSILFILE* in = VSIFOpenL(source.c_str(), "rb");
  if (!in) return false;
  VSILFILE* out = VSIFOpenL(destination.c_str(), "wb");
  if (!out) {
    VSIFCloseL(in);
    return false;
  }
  std::vector<char> buffer(kCopyStep);
  bool ok = true;
  try {
    for (;;) {
      check_interrupt();
      const size_t n = VSIFReadL(buffer.data(), 1, buffer.size(), in);
      if (n == 0) break;
      if (VSIFWriteL(buffer.data(), 1, n, out) != n) {
        ok = false;
        break;
      }
    }
  } catch (...) {
    VSIFCloseL(in);
    abandon_copy(out, destination);
    throw;
  }
  VSIFCloseL(in);
  // The close sends the last part and completes the upload (or aborts it
  // after a failed part).
  if (VSIFCloseL(out) != 0) ok = false;
  return ok;
}

}  // namespace

void Chain::save_local(const std::string& out_path, bool verbose) const {
  const ReturnFreedHeap after_the_run;
  RemoteStoreScope store(path);
  check_remote_path(out_path);  // an S3 output is written under the same store
  const RasterInfo info = output_info();
  // Refuse what cannot run before the output is created or truncated.
  ExecutionPlan plan = compile_runnable_plan(path, ops);
  if (same_file(out_path, path))
    throw std::runtime_error("save_local: output path is the source: " + out_path);
  LocalOutputTarget target(out_path);
  try {
    GDALDataset* dataset =
        create_output(target.write_path(), info, output_compression_threads(max_workers));
    try {
      run_plan(path, std::move(plan), dataset->GetRasterBand(1), nullptr, nullptr, verbose);
    } catch (...) {
      // The close still writes what the run left cached: its complaints about
      // a full disk belong to the run, whose own message says it already.
      FirstGdalFailure closing;
      GDALClose(dataset);
      throw;
    }
    close_written(dataset, target.write_path());
    target.commit();
  } catch (...) {
    target.rethrow_named();  // messages name the caller's path, never the sibling's
  }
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

void Chain::save_s3(const std::string& s3_path, bool verbose) const {
  // The destination is checked before anything runs or is sent.
  check_remote_path(s3_path);
  std::shared_ptr<RasterResult> result = to_memory(verbose);
  if (!result || result->data.empty())
    throw std::runtime_error("write_s3: empty result \xE2\x80\x94 nothing to upload.");
  PrivateTempFile temp;
  GDALDataset* dataset =
      create_output(temp.path, result->info, output_compression_threads(max_workers));
  const CPLErr status = dataset->GetRasterBand(1)->RasterIO(
      GF_Write, 0, 0, result->width, result->height, result->data.data(), result->width,
      result->height, GDT_Float32, 0, 0, nullptr);
  if (status != CE_None) {
    GDALClose(dataset);
    throw std::runtime_error("Write failed: " + temp.path);
  }
  close_written(dataset, temp.path);
  check_interrupt();  // before anything is sent
  std::string reason;
  {
    RemoteStoreScope store(s3_path);  // the destination's store, for GDAL's upload
    UploadErrors errors;
    if (copy_in_parts(temp.path, s3_path)) return;
    reason = errors.reason();
  }
  // The cause, when known, follows the failure it explains.
  throw std::runtime_error("S3 upload failed" + (reason.empty() ? std::string() : ": " + reason) +
                           ". Ensure the path starts with /vsis3/ and AWS credentials are valid.");
}
