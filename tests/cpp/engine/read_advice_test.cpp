// What a pixel run tells GDAL it is about to read: the hint before each
// chunk's read names the bands the plan reads, no others.
#include <gtest/gtest.h>

#include <gdal_priv.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "run_fixture.h"

namespace {

constexpr int kWidth = 40;
constexpr int kHeight = 300;
constexpr int kBands = 5;

// Each band gets its own thousand: y * 3 + x % 7 is at most 897 + 6 = 903, so band values never
// overlap and a pixel read from the wrong band cannot match; band 4 at x=8, y=2 gives 4000 + 6 + 1
// = 4007.
float advice_pixel(int band, int x, int y) { return float(band * 1000 + y * 3 + x % 7); }

// The band lists of every AdviseRead on the datasets of the driver below
// (an empty list stands for none given).
struct AdviceLog {
  // Guards hints, since AdviseRead may be called from several reading threads of one run.
  std::mutex mutex;
  std::vector<std::vector<int>> hints;
};
AdviceLog advice_log;

class AdviceBand : public GDALRasterBand {
 public:
  AdviceBand(GDALDataset* ds, int band) {
    poDS = ds;
    nBand = band;
    nRasterXSize = kWidth;
    nRasterYSize = kHeight;
    // Full-width one-row blocks mean IReadBlock is asked for exactly one row per call, so its
    // block x index is always 0.
    nBlockXSize = kWidth;
    nBlockYSize = 1;
    eDataType = GDT_Float32;
  }

 protected:
  CPLErr IReadBlock(int, int y, void* data) override {
    float* row = static_cast<float*>(data);
    for (int x = 0; x < kWidth; ++x) row[x] = advice_pixel(nBand, x, y);
    return CE_None;
  }
};

// A read-only raster of kBands striped bands at "advice:<anything>" that
// records the hints it is given.
class AdviceDataset : public GDALDataset {
 public:
  AdviceDataset() {
    nRasterXSize = kWidth;
    nRasterYSize = kHeight;
    for (int b = 1; b <= kBands; ++b) SetBand(b, new AdviceBand(this, b));
  }
  static GDALDataset* Open(GDALOpenInfo* info) {
    if (!STARTS_WITH(info->pszFilename, "advice:")) return nullptr;
    return new AdviceDataset();
  }
  CPLErr GetGeoTransform(double* gt) override {
    const double grid[6] = {500000.0, 30.0, 0.0, 4100000.0, 0.0, -30.0};
    std::copy(grid, grid + 6, gt);
    return CE_None;
  }
  // Records only the band list, ignoring window and type; a null list is stored as an empty
  // vector, which never equals a case's expected bands.
  CPLErr AdviseRead(int, int, int, int, int, int, GDALDataType, int count, int* bands,
                    char**) override {
    std::lock_guard<std::mutex> lock(advice_log.mutex);
    advice_log.hints.emplace_back(bands ? std::vector<int>(bands, bands + count)
                                        : std::vector<int>());
    return CE_None;
  }
};

void register_advice_driver() {
  // The lambda runs once per process, so the driver is registered once although SetUp calls this
  // before every test.
  static const bool registered = [] {
    GDALAllRegister();
    auto* driver = new GDALDriver();
    driver->SetDescription("GV_ADVICE");
    driver->pfnOpen = AdviceDataset::Open;
    GetGDALDriverManager()->RegisterDriver(driver);
    return true;
  }();
  ASSERT_TRUE(registered);
}

class ReadAdviceTest : public StandInRunTest {
 protected:
  void SetUp() override {
    StandInRunTest::SetUp();
    register_advice_driver();
    std::lock_guard<std::mutex> lock(advice_log.mutex);
    // Drops hints that earlier tests left in the process-wide log.
    advice_log.hints.clear();
  }
};

TEST_F(ReadAdviceTest, EachChunkHintsTheBandsThePlanReads) {
  using Pixel = float (*)(int x, int y);
  struct Case {
    std::string expression;
    std::vector<int> bands;  // in the plan's slot order
    Pixel expected;
  };
  // Each case's bands follow the order in which its expression first names them, and every hint
  // must repeat that order exactly.
  const Case cases[] = {
      {"B5", {5}, [](int x, int y) { return advice_pixel(5, x, y); }},
      {"B4 - B2", {4, 2},
       [](int x, int y) { return advice_pixel(4, x, y) - advice_pixel(2, x, y); }},
      {"B1 + B3 * B5", {1, 3, 5},
       [](int x, int y) {
         return advice_pixel(1, x, y) + advice_pixel(3, x, y) * advice_pixel(5, x, y);
       }},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(advice_log.mutex);
      // Cleared per case so the previous expression's hints do not count against this one.
      advice_log.hints.clear();
    }
    const auto result = open_chain("advice:scene")->algebra(c.expression)->to_memory(false);
    ASSERT_EQ(result->data.size(), size_t(kWidth) * kHeight);
    for (int y = 0; y < kHeight; y += 13)
      for (int x = 0; x < kWidth; x += 3)
        ASSERT_FLOAT_EQ(result->data[size_t(y) * kWidth + x], c.expected(x, y)) << c.expression;
    std::lock_guard<std::mutex> lock(advice_log.mutex);
    // An empty log would pass the loop below without checking anything, so at least one hint is
    // required first.
    ASSERT_FALSE(advice_log.hints.empty()) << c.expression;
    for (const std::vector<int>& hint : advice_log.hints) EXPECT_EQ(hint, c.bands) << c.expression;
  }
}

}  // namespace
