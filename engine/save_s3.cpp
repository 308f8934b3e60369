// Chain::save_s3: the result as the output GeoTIFF, uploaded to S3 with the
// system's own signed requests.
#include <gdal_priv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <cpl_vsi.h>

#include "engine/forked_process.h"
#include "engine/globals.h"
#include "engine/local_output.h"
#include "engine/run_team.h"
#include "engine/upload_reason.h"
#include "pipeline/chain.h"
#include "pipeline/raster_io.h"
#include "pipeline/remote_store.h"
#include "remote/multipart_upload.h"

namespace {

// A directory only this process can write, holding the upload's temporary
// GeoTIFF under a name no other process can predict; removed on every path.
struct PrivateTempFile {
  std::string dir;
  std::string path;
  PrivateTempFile() : dir(make_private_dir()) {
    if (dir.empty())
      throw std::runtime_error("Cannot create a temporary directory in: " + private_temp_base());
    path = dir + "/gridvane.tif";
  }
  PrivateTempFile(const PrivateTempFile&) = delete;
  PrivateTempFile& operator=(const PrivateTempFile&) = delete;
  ~PrivateTempFile() {
    VSIUnlink(path.c_str());
    ::rmdir(dir.c_str());
  }
};

// Rows of the temporary GeoTIFF written between two interrupt tests: one row
// of its 512 x 512 tiles, compressed before the next strip is written.
constexpr int kStripRows = 512;

// Writes `result` as the output GeoTIFF at `path` in strips, testing for an
// interrupt before each. Failures throw "Cannot create output: " or "Write
// failed: " + `shown` + GDAL's reason, scrubbed as every remote message is.
void write_geotiff(const RasterResult& result, const std::string& path, const std::string& shown) {
  try {
    GDALDataset* created =
        create_output(path, result.info, output_compression_threads(max_workers));
    // An unfinished file is closed on every way out; what its close says
    // about it belongs to the failure already under way.
    struct CloseUnfinished {
      GDALDataset* dataset;
      ~CloseUnfinished() {
        if (!dataset) return;
        FirstGdalFailure closing;
        GDALClose(dataset);
      }
    } unfinished{created};
    GDALRasterBand* band = created->GetRasterBand(1);
    for (int y = 0; y < result.height; y += kStripRows) {
      check_interrupt();
      const int rows = std::min(kStripRows, result.height - y);
      float* rows_data = const_cast<float*>(result.data.data()) + size_t(y) * size_t(result.width);
      FirstGdalFailure failure;
      const CPLErr status = band->RasterIO(GF_Write, 0, y, result.width, rows, rows_data,
                                           result.width, rows, GDT_Float32, 0, 0, nullptr);
      // The strip's tiles are compressed and written now rather than all at the close.
      if (status == CE_None) created->FlushCache(false);
      if (status != CE_None || failure.failed())
        throw std::runtime_error("Write failed: " + path + failure.reason());
    }
    unfinished.dataset = nullptr;
    close_written(created, path);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(clean_gdal_message(replace_all(e.what(), path, shown)));
  }
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Uploads the file at `path` to `location` part by part. An interrupt is
// tested while each request is under way, before each part (the last one
// included) and before the completion; once the completion has been sent the
// call goes on to its end. An upload that does not complete is abandoned.
void upload_file(const std::string& path, const S3Location& location) {
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(path.c_str(), "rb"));
  struct stat st;
  if (!in || ::fstat(::fileno(in.get()), &st) != 0)
    throw std::runtime_error("Cannot read the temporary GeoTIFF");
  const uint64_t size = uint64_t(st.st_size);
  const size_t part_bytes = upload_part_bytes(size);
  std::vector<uint8_t> part(std::min<uint64_t>(part_bytes, size));
  MultipartUpload upload(location, check_interrupt);
  for (uint64_t at = 0; at < size; at += part_bytes) {
    const size_t n = size_t(std::min<uint64_t>(part_bytes, size - at));
    if (std::fread(part.data(), 1, n, in.get()) != n)
      throw std::runtime_error("Cannot read the temporary GeoTIFF");
    check_interrupt();
    upload.upload_part(part.data(), n);
  }
  check_interrupt();
  upload.complete();
}

struct VsiCloser {
  void operator()(VSILFILE* f) const { VSIFCloseL(f); }
};
using VsiFilePtr = std::unique_ptr<VSILFILE, VsiCloser>;

// Any other destination GDAL can write: copied through its file system in
// steps that test for an interrupt, written as save_local writes a file (an
// existing one is replaced only by a complete copy).
void copy_through_gdal(const std::string& source, const std::string& destination) {
  constexpr size_t kStep = size_t(1) << 20;
  LocalOutputTarget target(destination);
  try {
    FirstGdalFailure failure;
    bool ok = false;
    {
      VsiFilePtr in(VSIFOpenL(source.c_str(), "rb"));
      VsiFilePtr out(in ? VSIFOpenL(target.write_path().c_str(), "wb") : nullptr);
      std::vector<char> buffer(kStep);
      for (ok = out != nullptr; ok;) {
        check_interrupt();
        const size_t n = VSIFReadL(buffer.data(), 1, buffer.size(), in.get());
        if (n == 0) break;
        ok = VSIFWriteL(buffer.data(), 1, n, out.get()) == n;
      }
      if (out && VSIFCloseL(out.release()) != 0) ok = false;
    }
    if (!ok) {
      const std::string reason = failure.reason();  // ": " + GDAL's words, or ""
      throw std::runtime_error(upload_failure_text(reason.empty() ? reason : reason.substr(2)));
    }
    target.commit();
  } catch (...) {
    target.rethrow_named();
  }
}

}  // namespace

void Chain::save_s3(const std::string& s3_path, bool verbose) const {
  // The destination's store is resolved (and checked) once, before anything
  // runs or is sent.
  const RemoteStoreScope destination(s3_path);
  if (destination.active() && destination.location().key.empty())
    throw std::runtime_error(upload_failure_text("no object key in " + s3_path));
  std::shared_ptr<RasterResult> result = to_memory(verbose);
  if (!result || result->data.empty())
    throw std::runtime_error("write_s3: empty result \xE2\x80\x94 nothing to upload.");
  PrivateTempFile temp;
  write_geotiff(*result, temp.path, s3_path);
  result.reset();  // the file holds it now
  check_interrupt();  // before anything is sent
  if (!destination.active()) return copy_through_gdal(temp.path, s3_path);
  try {
    upload_file(temp.path, destination.location());
  } catch (const UploadFailure& failure) {
    throw std::runtime_error(upload_failure_text(upload_failure_cause(failure)));
  }
}
