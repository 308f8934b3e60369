// The zonal and temporal reduction kernels, run through their launchers on
// the host stand-in.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cudahost/testing.h"
#include "kernels/launchers.h"
#include "pipeline/temporal_op.h"

namespace {

// kLargest is the start value of every zone's min and -kLargest that of its max, so a zone with no
// comparable value reports these.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kLargest = std::numeric_limits<float>::max();
const float kInf = std::numeric_limits<float>::infinity();

// A device copy of a host vector, read back with read().
template <class T>
struct DeviceCopy {
  T* ptr = nullptr;
  size_t size = 0;
  explicit DeviceCopy(const std::vector<T>& host) : size(host.size()) {
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&ptr), sizeof(T) * std::max<size_t>(size, 1)),
              cudaSuccess);
    if (size)
      EXPECT_EQ(cudaMemcpy(ptr, host.data(), sizeof(T) * size, cudaMemcpyHostToDevice), cudaSuccess);
  }
  std::vector<T> read() const {
    std::vector<T> host(size);
    if (size)
      EXPECT_EQ(cudaMemcpy(host.data(), ptr, sizeof(T) * size, cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
  }
  ~DeviceCopy() { cudaFree(ptr); }
  DeviceCopy(const DeviceCopy&) = delete;
  DeviceCopy& operator=(const DeviceCopy&) = delete;
};

// Owns a stream for the scope of one test or helper.
struct Stream {
  cudaStream_t handle = nullptr;
  Stream() { EXPECT_EQ(cudaStreamCreate(&handle), cudaSuccess); }
  ~Stream() { cudaStreamDestroy(handle); }
};

// Per-zone results indexed by zone id, entry 0 included.
struct Accumulators {
  std::vector<unsigned long long> counts;
  std::vector<double> sums, sums_sq;
  std::vector<float> mins, maxs;
};

// Runs the zonal kernel from the engine's start values over one chunk.
Accumulators reduce_zones(const std::vector<float>& values, const std::vector<unsigned short>& ids,
                          int zone_count) {
  // Ids 1..zone_count index the arrays directly, so one extra entry is needed. Entry 0 is there
  // but never touched.
  const size_t entries = size_t(zone_count) + 1;
  DeviceCopy<float> dev_values(values);
  DeviceCopy<unsigned short> dev_ids(ids);
  // Start values: counts and sums 0, mins at +kLargest, maxs at -kLargest, so any finite value
  // replaces the extremes.
  DeviceCopy<unsigned long long> counts(std::vector<unsigned long long>(entries, 0));
  DeviceCopy<double> sums(std::vector<double>(entries, 0.0));
  DeviceCopy<double> sums_sq(std::vector<double>(entries, 0.0));
  DeviceCopy<float> mins(std::vector<float>(entries, kLargest));
  DeviceCopy<float> maxs(std::vector<float>(entries, -kLargest));
  Stream stream;
  launch_zonal_reduction(dev_values.ptr, dev_ids.ptr, values.size(), counts.ptr, sums.ptr,
                         sums_sq.ptr, mins.ptr, maxs.ptr, zone_count, stream.handle);
  EXPECT_EQ(cudaStreamSynchronize(stream.handle), cudaSuccess);
  // Read back only after the stream synchronize above, so the kernel has finished.
  return {counts.read(), sums.read(), sums_sq.read(), mins.read(), maxs.read()};
}

// Zone z of an expected result: count, sum, sum of squares, min, max.
struct ZoneExpect {
  int zone;
  unsigned long long count;
  double sum, sum_sq;
  float min, max;
};

// NaN never compares equal, so a NaN expectation is checked with isnan. Every other value must
// match exactly, which the double accumulators allow for these inputs.
void expect_same(double expected, double actual, const std::string& what) {
  if (std::isnan(expected))
    EXPECT_TRUE(std::isnan(actual)) << what;
  else
    EXPECT_EQ(expected, actual) << what;
}

struct ZonalCase {
  std::string name;
  std::vector<float> values;
  std::vector<unsigned short> ids;
  int zone_count;
  std::vector<ZoneExpect> zones;
};

std::vector<ZonalCase> zonal_cases() {
  std::vector<ZonalCase> cases;
  // Ids 0, 3 and 4 fall outside 1..2, so both zones keep their start values.
  cases.push_back({"ids_0_and_above_the_zone_count_touch_nothing",
                   {1.0f, 2.0f, 3.0f, 4.0f},
                   {0, 3, 0, 4},
                   2,
                   {{1, 0, 0.0, 0.0, kLargest, -kLargest}, {2, 0, 0.0, 0.0, kLargest, -kLargest}}});
  {
    // 600 pixels over three blocks, interleaved zones 1 and 2 and a gap of id 0.
    ZonalCase c{"interleaved_zones_over_several_blocks", {}, {}, 2, {}};
    ZoneExpect one{1, 0, 0.0, 0.0, kLargest, -kLargest}, two{2, 0, 0.0, 0.0, kLargest, -kLargest};
    // 600 pixels need three blocks of 256. Values cycle from -10 to 26. Every fifth pixel (i % 5
    // == 4) gets id 0, and the rest alternate between zones 2 and 1 by parity.
    for (int i = 0; i < 600; ++i) {
      const float v = float(i % 37) - 10.0f;
      const unsigned short id = i % 5 == 4 ? 0 : static_cast<unsigned short>(1 + i % 2);
      c.values.push_back(v);
      c.ids.push_back(id);
      if (id == 0) continue;
      ZoneExpect& z = id == 1 ? one : two;
      z.count += 1;
      z.sum += v;
      // Squared in double, as the kernel's double accumulators are expected to hold it.
      z.sum_sq += double(v) * v;
      z.min = std::min(z.min, v);
      z.max = std::max(z.max, v);
    }
    c.zones = {one, two};
    cases.push_back(c);
  }
  cases.push_back({"a_single_negative_pixel_is_its_zones_min_and_max",
                   {-0.5f},
                   {1},
                   1,
                   {{1, 1, -0.5, 0.25, -0.5f, -0.5f}}});
  // 2^24 + 1 and 4097^2 need more than float32's 24 bits.
  cases.push_back({"sums_and_squares_keep_every_bit_beyond_float32",
                   {16777216.0f, 1.0f, 4097.0f},
                   {1, 1, 2},
                   2,
                   {{1, 2, 16777217.0, 16777216.0 * 16777216.0 + 1.0, 1.0f, 16777216.0f},
                    {2, 1, 4097.0, 16785409.0, 4097.0f, 4097.0f}}});
  // A NaN first, last or alone: counted, poisons the sums, never an extreme.
  cases.push_back({"nan_counts_and_poisons_sums_but_is_never_min_or_max",
                   {kNaN, 2.0f, 5.0f, 3.0f, kNaN, kNaN},
                   {1, 1, 1, 2, 2, 3},
                   3,
                   {{1, 3, double(kNaN), double(kNaN), 2.0f, 5.0f},
                    {2, 2, double(kNaN), double(kNaN), 3.0f, 3.0f},
                    {3, 1, double(kNaN), double(kNaN), kLargest, -kLargest}}});
  return cases;
}

class ZonalKernel : public ::testing::TestWithParam<ZonalCase> {
 protected:
  void SetUp() override { cudahost::testing::reset(); }
};

TEST_P(ZonalKernel, AccumulatesEachZoneFromItsPixelsOnly) {
  const ZonalCase& c = GetParam();
  const Accumulators acc = reduce_zones(c.values, c.ids, c.zone_count);
  EXPECT_EQ(acc.counts[0], 0u) << "entry 0 is never touched";
  for (const ZoneExpect& z : c.zones) {
    const std::string at = "zone " + std::to_string(z.zone);
    EXPECT_EQ(acc.counts[z.zone], z.count) << at;
    expect_same(z.sum, acc.sums[z.zone], at + " sum");
    expect_same(z.sum_sq, acc.sums_sq[z.zone], at + " sum of squares");
    EXPECT_EQ(acc.mins[z.zone], z.min) << at;
    EXPECT_EQ(acc.maxs[z.zone], z.max) << at;
  }
}

// Each case's name becomes the test's name, so names must stay unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ZonalKernel, ::testing::ValuesIn(zonal_cases()),
                         [](const auto& info) { return info.param.name; });

// Launch configuration, read from the stand-in's log.
class ReductionLaunch : public ::testing::TestWithParam<unsigned long> {};

// One zonal and one temporal launch over n pixels. grid.x is the block count rounded up: 257 gives
// 2 and 1000 gives 4. n = 0 must launch nothing.
TEST_P(ReductionLaunch, OneThreadPerPixelInBlocksOf256) {
  const unsigned long n = GetParam();
  cudahost::testing::reset();
  std::vector<float> values(n, 1.0f);
  std::vector<unsigned short> ids(n, 1);
  reduce_zones(values, ids, 1);
  DeviceCopy<float> layer(values);
  // The temporal kernel reads its layers through a device array of layer pointers; here it holds
  // one.
  DeviceCopy<float*> table(std::vector<float*>{layer.ptr});
  DeviceCopy<float> out(values);
  Stream stream;
  launch_temporal_kernel(table.ptr, out.ptr, n, 1, TEMPORAL_MEAN, 0, 0, nullptr, 1.0f,
                         stream.handle);
  EXPECT_EQ(cudaStreamSynchronize(stream.handle), cudaSuccess);
  const auto log = cudahost::testing::launch_log();
  ASSERT_EQ(log.size(), n == 0 ? 0u : 2u) << "no pixels, no launch";
  for (const auto& launch : log) {
    EXPECT_EQ(launch.grid.x, (n + 255) / 256) << launch.kernel;
    EXPECT_EQ(launch.block.x, 256u) << launch.kernel;
    EXPECT_EQ(launch.shared_bytes, 0u) << launch.kernel;
    EXPECT_EQ(launch.result, cudaSuccess) << launch.kernel;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReductionLaunch, ::testing::Values(0ul, 1ul, 256ul, 257ul, 1000ul));

// Runs the temporal kernel over `series` (one value per layer) replicated
// over `pixels` pixels whose output starts at 42.
std::vector<float> reduce_series(const std::vector<float>& series, int op, int t0, int t1,
                                 const std::vector<float>& times, float denominator,
                                 size_t pixels = 3) {
  // Each layer holds `pixels` copies of one series value. The layers are deleted only after the
  // stream synchronize, so the kernel has finished reading them.
  std::vector<DeviceCopy<float>*> layers;
  std::vector<float*> pointers;
  for (float v : series) {
    layers.push_back(new DeviceCopy<float>(std::vector<float>(pixels, v)));
    pointers.push_back(layers.back()->ptr);
  }
  // Layer order follows series order; t0 and t1 index into it.
  DeviceCopy<float*> table(pointers);
  DeviceCopy<float> dev_times(times);
  // Starting the output at 42 makes an op that writes nothing visible, as in the unknown-op case.
  DeviceCopy<float> out(std::vector<float>(pixels, 42.0f));
  Stream stream;
  launch_temporal_kernel(table.ptr, out.ptr, pixels, int(series.size()), op, t0, t1,
                         times.empty() ? nullptr : dev_times.ptr, denominator, stream.handle);
  EXPECT_EQ(cudaStreamSynchronize(stream.handle), cudaSuccess);
  for (auto* layer : layers) delete layer;
  return out.read();
}

struct TemporalCase {
  std::string name;
  std::vector<float> series;
  int op, t0, t1;
  std::vector<float> times;
  float denominator;
  float expected;  // NaN: the output must be NaN
};

// Mean 5. The squared deviations 9, 1, 1, 1, 0, 0, 4, 16 sum to 32, 32 / 8 = 4, so the population
// std is 2.
const std::vector<float> kEight = {2, 4, 4, 4, 5, 5, 7, 9};

std::vector<TemporalCase> temporal_cases() {
  // Diff is series[t1] - series[t0], and the baseline anomaly is series[t0] - series[t1]: 20 - 3 =
  // 17 both times. Against the mean, {3, 8, 20, 9} averages 10, so layer 1 gives 8 - 10 = -2. For
  // the trend over times 0, 1, 2 the denominator is 3 * 5 - 3^2 = 6 and the numerator 3 * 13 - 3 *
  // 9 = 12, giving slope 2. The ratio with a zero divisor stays finite: 2000000 for a numerator of
  // 2.
  return {
      {"diff_of_a_scene_with_itself_is_zero", {3, 8, 20}, TEMPORAL_DIFF, 1, 1, {}, 1.0f, 0.0f},
      {"diff_is_t1_minus_t0", {3, 8, 20}, TEMPORAL_DIFF, 0, 2, {}, 1.0f, 17.0f},
      {"ratio_guards_a_zero_divisor", {0, 2}, TEMPORAL_RATIO, 0, 1, {}, 1.0f, 2000000.0f},
      {"anomaly_against_the_mean", {3, 8, 20, 9}, TEMPORAL_ANOMALY_MEAN, 1, 0, {}, 1.0f, -2.0f},
      {"anomaly_against_a_baseline_scene", {3, 8, 20}, TEMPORAL_ANOMALY_BASELINE, 2, 0, {}, 1.0f,
       17.0f},
      {"trend_of_1_3_5", {1, 3, 5}, TEMPORAL_TREND, 0, 0, {0, 1, 2}, 6.0f, 2.0f},
      {"trend_with_a_vanishing_denominator_is_zero", {1, 3, 5}, TEMPORAL_TREND, 0, 0, {0, 1, 2},
       1e-11f, 0.0f},
      {"mean", kEight, TEMPORAL_MEAN, 0, 0, {}, 1.0f, 5.0f},
      {"mean_lets_nan_through", {1, kNaN, 3}, TEMPORAL_MEAN, 0, 0, {}, 1.0f, kNaN},
      {"population_std", kEight, TEMPORAL_STD, 0, 0, {}, 1.0f, 2.0f},
      // The one-pass formula over raw float32 values gives 27.71 here.
      {"std_of_a_constant_stack_of_large_values_is_zero",
       std::vector<float>(7, 65000.7f), TEMPORAL_STD, 0, 0, {}, 1.0f, 0.0f},
      // numpy's std over a NaN or infinite layer is NaN, first layer or not.
      {"std_with_a_nan_layer_is_nan", {1, kNaN, 3}, TEMPORAL_STD, 0, 0, {}, 1.0f, kNaN},
      {"std_with_a_nan_first_layer_is_nan", {kNaN, 2, 3}, TEMPORAL_STD, 0, 0, {}, 1.0f, kNaN},
      {"std_with_an_infinite_layer_is_nan", {1, kInf, 3}, TEMPORAL_STD, 0, 0, {}, 1.0f, kNaN},
      {"std_with_a_minus_infinite_first_layer_is_nan", {-kInf, 2, 3}, TEMPORAL_STD, 0, 0, {},
       1.0f, kNaN},
      // Least squares over a non-finite value has no slope, whatever the
      // sums of the times: here they leave -inf - inf, an infinity.
      {"trend_with_an_infinite_layer_is_nan", {kInf, 3, 5}, TEMPORAL_TREND, 0, 0, {-1, 2, -0.5f},
       1.0f, kNaN},
      {"trend_with_a_minus_infinite_layer_is_nan", {1, 3, -kInf}, TEMPORAL_TREND, 0, 0,
       {-0.5f, 2, -1}, 1.0f, kNaN},
      {"min_skips_nan", {kNaN, 4, -2, kNaN}, TEMPORAL_MIN, 0, 0, {}, 1.0f, -2.0f},
      {"max_skips_nan", {kNaN, 4, -2, kNaN}, TEMPORAL_MAX, 0, 0, {}, 1.0f, 4.0f},
      {"min_of_only_nan_keeps_its_start", {kNaN, kNaN}, TEMPORAL_MIN, 0, 0, {}, 1.0f, kLargest},
      {"max_of_only_nan_keeps_its_start", {kNaN, kNaN}, TEMPORAL_MAX, 0, 0, {}, 1.0f, -kLargest},
      {"an_unknown_op_leaves_the_output_untouched", {1, 2}, 9, 0, 1, {}, 1.0f, 42.0f},
  };
}

class TemporalKernel : public ::testing::TestWithParam<TemporalCase> {};

TEST_P(TemporalKernel, ReducesEveryPixel) {
  const TemporalCase& c = GetParam();
  // 300 pixels span two blocks, the second partly full, and every pixel is checked.
  const std::vector<float> out =
      reduce_series(c.series, c.op, c.t0, c.t1, c.times, c.denominator, 300);
  for (size_t i = 0; i < out.size(); ++i) {
    if (std::isnan(c.expected))
      ASSERT_TRUE(std::isnan(out[i])) << i;
    else
      ASSERT_NEAR(out[i], c.expected, std::fabs(c.expected) * 1e-6f) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Ops, TemporalKernel, ::testing::ValuesIn(temporal_cases()),
                         [](const auto& info) { return info.param.name; });

// 517 pixels span three blocks. Diff from layer 0 to layer 1 gives (3i + 1) - i = 2i + 1, which
// differs for each pixel, so any pixel reading another's column would fail.
TEST(TemporalKernelLayout, EachPixelReadsItsOwnColumnOfEveryLayer) {
  const size_t pixels = 517;
  std::vector<float> a(pixels), b(pixels);
  for (size_t i = 0; i < pixels; ++i) {
    a[i] = float(i);
    b[i] = float(3 * i + 1);
  }
  DeviceCopy<float> la(a), lb(b);
  DeviceCopy<float*> table(std::vector<float*>{la.ptr, lb.ptr});
  DeviceCopy<float> out(std::vector<float>(pixels, 0.0f));
  Stream stream;
  launch_temporal_kernel(table.ptr, out.ptr, pixels, 2, TEMPORAL_DIFF, 0, 1, nullptr, 1.0f,
                         stream.handle);
  ASSERT_EQ(cudaStreamSynchronize(stream.handle), cudaSuccess);
  const std::vector<float> result = out.read();
  for (size_t i = 0; i < pixels; ++i) ASSERT_EQ(result[i], float(2 * i + 1)) << i;
}

}  // namespace
