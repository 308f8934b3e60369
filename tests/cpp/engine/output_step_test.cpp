// The output step's writes into a real output GeoTIFF: which blocks it hands
// to GDAL during a run, and write failures wherever GDAL reports them.
#include <gtest/gtest.h>

#include <cpl_vsi.h>
#include <gdal_priv.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/globals.h"
#include "engine/output_step.h"
#include "engine_fixture.h"
#include "failing_allocations.h"
#include "pipeline/gdal_handles.h"
#include "pipeline/raster_io.h"

namespace {

// An in-memory file system under "/vsiquota/" that refuses every byte beyond
// a quota, as a full disk does. GDAL may write from its compression threads.
struct QuotaFs {
  std::mutex mutex;
  size_t quota = SIZE_MAX;
  size_t high_water = 0;  // largest file size seen
  std::map<std::string, std::shared_ptr<std::string>> files;
};
QuotaFs quota_fs;

struct QuotaHandle {
  std::shared_ptr<std::string> bytes;
  size_t pos = 0;
};

void install_quota_fs() {
  static const bool installed = [] {
    VSIFilesystemPluginCallbacksStruct* cb = VSIAllocFilesystemPluginCallbacksStruct();
    cb->open = [](void*, const char* name, const char* access) -> void* {
      std::lock_guard<std::mutex> lock(quota_fs.mutex);
      auto found = quota_fs.files.find(name);
      if (access[0] == 'w') {
        auto bytes = std::make_shared<std::string>();
        quota_fs.files[name] = bytes;
        return new QuotaHandle{bytes};
      }
      if (found == quota_fs.files.end()) return nullptr;
      return new QuotaHandle{found->second};
    };
    cb->stat = [](void*, const char* name, VSIStatBufL* st, int) -> int {
      std::lock_guard<std::mutex> lock(quota_fs.mutex);
      auto found = quota_fs.files.find(name);
      if (found == quota_fs.files.end()) return -1;
      std::memset(st, 0, sizeof *st);
      st->st_size = found->second->size();
      st->st_mode = S_IFREG;
      return 0;
    };
    cb->unlink = [](void*, const char* name) -> int {
      std::lock_guard<std::mutex> lock(quota_fs.mutex);
      return quota_fs.files.erase(name) ? 0 : -1;
    };
    cb->tell = [](void* f) -> vsi_l_offset { return static_cast<QuotaHandle*>(f)->pos; };
    cb->seek = [](void* f, vsi_l_offset offset, int whence) -> int {
      auto* h = static_cast<QuotaHandle*>(f);
      std::lock_guard<std::mutex> lock(quota_fs.mutex);
      if (whence == SEEK_SET) h->pos = offset;
      else if (whence == SEEK_CUR) h->pos += offset;
      else h->pos = h->bytes->size() + offset;
      return 0;
    };
    cb->read = [](void* f, void* buffer, size_t size, size_t count) -> size_t {
      auto* h = static_cast<QuotaHandle*>(f);
      std::lock_guard<std::mutex> lock(quota_fs.mutex);
      if (size == 0 || h->pos >= h->bytes->size()) return 0;
      const size_t n = std::min(count, (h->bytes->size() - h->pos) / size);
      std::memcpy(buffer, h->bytes->data() + h->pos, n * size);
      h->pos += n * size;
      return n;
    };
    cb->eof = [](void* f) -> int {
      auto* h = static_cast<QuotaHandle*>(f);
      std::lock_guard<std::mutex> lock(quota_fs.mutex);
      return h->pos >= h->bytes->size();
    };
    cb->write = [](void* f, const void* buffer, size_t size, size_t count) -> size_t {
      auto* h = static_cast<QuotaHandle*>(f);
      std::lock_guard<std::mutex> lock(quota_fs.mutex);
      const size_t end = h->pos + size * count;
      if (end > quota_fs.quota) {
        errno = ENOSPC;  // as a full disk says it
        return 0;
      }
      if (end > h->bytes->size()) h->bytes->resize(end);
      std::memcpy(h->bytes->data() + h->pos, buffer, size * count);
      h->pos = end;
      quota_fs.high_water = std::max(quota_fs.high_water, end);
      return count;
    };
    cb->truncate = [](void* f, vsi_l_offset size) -> int {
      std::lock_guard<std::mutex> lock(quota_fs.mutex);
      static_cast<QuotaHandle*>(f)->bytes->resize(size);
      return 0;
    };
    cb->close = [](void* f) -> int {
      delete static_cast<QuotaHandle*>(f);
      return 0;
    };
    const int status = VSIInstallPluginHandler("/vsiquota/", cb);
    VSIFreeFilesystemPluginCallbacksStruct(cb);
    return status == 0;
  }();
  ASSERT_TRUE(installed);
}

void set_quota(size_t quota) {
  std::lock_guard<std::mutex> lock(quota_fs.mutex);
  quota_fs.quota = quota;
  quota_fs.high_water = 0;
  quota_fs.files.clear();
}

size_t high_water() {
  std::lock_guard<std::mutex> lock(quota_fs.mutex);
  return quota_fs.high_water;
}

// Varied values, so that tiles compress to different sizes.
float varied_pixel(int, int x, int y) { return std::sin(x * 0.05f) * 300.0f + float(y % 97) * x; }

// A one-band dataset whose band refuses every write, saying nothing (as a
// driver may); its description names it in the run's message.
class RefusingBand : public GDALRasterBand {
 public:
  RefusingBand(GDALDataset* ds, int width, int height) {
    poDS = ds;
    nBand = 1;
    nRasterXSize = width;
    nRasterYSize = height;
    nBlockXSize = width;
    nBlockYSize = 1;
    eDataType = GDT_Float32;
    eAccess = GA_Update;
  }

 protected:
  CPLErr IReadBlock(int, int, void*) override { return CE_Failure; }
  CPLErr IRasterIO(GDALRWFlag, int, int, int, int, void*, int, int, GDALDataType, GSpacing,
                   GSpacing, GDALRasterIOExtraArg*) override {
    return CE_Failure;
  }
};

class RefusingDataset : public GDALDataset {
 public:
  RefusingDataset(int width, int height, const std::string& name) {
    nRasterXSize = width;
    nRasterYSize = height;
    eAccess = GA_Update;
    SetBand(1, new RefusingBand(this, width, height));
    SetDescription(name.c_str());
  }
};

}  // namespace

TEST_F(EngineTest, OutputStepFlushesABlockRowOnceItsLastRowsArrive) {
  // 3 x 3 tiles of 512, the last ones partial; chunks arrive out of order and
  // across tile rows, as workers finish them.
  RasterInfo info;
  info.width = 1100;
  info.height = 1300;
  const std::string out_path = file("out.tif");
  GdalDatasetPtr out(create_output(out_path, info, 2));
  ExecutionPlan plan;
  plan.out_band = out->GetRasterBand(1);
  RunProgress progress;
  std::vector<float> values(size_t(info.width) * info.height);
  for (int y = 0; y < info.height; ++y)
    for (int x = 0; x < info.width; ++x) values[size_t(y) * info.width + x] = varied_pixel(1, x, y);

  struct Step {
    int y0, rows;
    bool cached[3];  // whether each tile row is still in GDAL's block cache
  };
  const Step steps[] = {
      {900, 300, {false, true, true}},  // rows 900..1199: parts of tile rows 1 and 2
      {0, 300, {true, true, true}},
      {1200, 100, {true, true, false}},  // tile row 2 (276 rows) complete
      {300, 300, {false, true, false}},  // tile row 0 complete, row 1 still short
      {600, 300, {false, false, false}},
  };
  for (const Step& step : steps) {
    deliver_chunk(plan, info.width, step.rows, step.y0,
                  values.data() + size_t(step.y0) * info.width, progress);
    for (int by = 0; by < 3; ++by)
      for (int bx = 0; bx < 3; ++bx) {
        GDALRasterBlock* block = plan.out_band->TryGetLockedBlockRef(bx, by);
        EXPECT_EQ(block != nullptr, step.cached[by])
            << "after rows " << step.y0 << "+" << step.rows << ", tile " << bx << "," << by;
        if (block) block->DropLock();
      }
  }
  out.reset();
  EXPECT_EQ(read_band(out_path), values);
}

TEST_F(EngineTest, FullDeviceIsReportedWhereverGdalSeesIt) {
  install_quota_fs();
  const std::string src = raster("src.tif", 1100, 1300, 1, {"TILED=YES"}, varied_pixel);
  const std::string out = "/vsiquota/out.tif";
  struct RestoreWorkers {
    int32_t saved = max_workers;
    ~RestoreWorkers() { max_workers = saved; }
  } restore;
  // One worker compresses as it writes, so a block row's flush fails inside
  // the run; several leave the failure of their threads to the close.
  for (int32_t team : {1, std::max(2, restore.saved)}) {
    max_workers = team;
    set_quota(SIZE_MAX);
    open_chain(src)->algebra("B1 * 2")->save_local(out, false);
    const size_t complete = high_water();
    ASSERT_GT(complete, 4096u);
    // Short of the first tiles, and short of the last bytes, which GDAL writes
    // when it completes the file's directory at the close.
    for (size_t quota : {size_t(2048), complete - 1}) {
      SCOPED_TRACE("workers " + std::to_string(team) + ", quota " + std::to_string(quota));
      set_quota(quota);
      try {
        open_chain(src)->algebra("B1 * 2")->save_local(out, false);
        ADD_FAILURE() << "a write beyond the quota succeeded";
      } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("Write failed: " + out + ": ", 0), 0u) << message;
        EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
      }
    }
  }
}

// Whatever goes wrong inside the gdal_write section, the message that says
// so included, leaves the output step as its exception, never by ending the
// process; the chunks after it write nothing more and fail nothing more.
TEST_F(EngineTest, AFailureInsideTheWriteSectionIsTheChunksException) {
  // A name long enough that only the run's message about it passes the
  // allocation limit below.
  const std::string name(size_t(2) << 20, 'n');
  constexpr size_t kLimit = size_t(1) << 20;
  struct Case {
    bool allocations_fail;
    std::string expected;
  };
  const Case cases[] = {
      {false, "Write failed: " + name},
      {true, std::bad_alloc().what()},
  };
  for (const Case& c : cases) {
    RefusingDataset out(4, 3, name);
    ExecutionPlan plan;
    plan.out_band = out.GetRasterBand(1);
    RunProgress progress;
    std::vector<float> rows(4 * 3, 1.0f);
    std::string message = "(no exception)";
    try {
      std::unique_ptr<FailingAllocations> fail;
      if (c.allocations_fail) fail = std::make_unique<FailingAllocations>(0, kLimit);
      deliver_chunk(plan, 4, 2, 0, rows.data(), progress);
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.expected);
    EXPECT_NO_THROW(deliver_chunk(plan, 4, 1, 2, rows.data(), progress));
  }
}
