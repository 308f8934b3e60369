// GLCM texture kernels on the host stand-in, against a textbook computation
// in double precision and values from scikit-image's graycoprops.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "cudahost/testing.h"
#include "kernels/launchers.h"
#include "pipeline/types.h"

namespace {

// The number of feature planes the kernel writes; reference_features fills the same 18 slots, so
// plane k of the kernel and f[k] of the reference are the same feature.
constexpr int kPlanes = 18;

// Parameters for one run_glcm call. Each entry of directions becomes its own kernel launch into
// the same zeroed output, so with several directions the planes hold sums unless divisor is set.
struct Texture {
  int window = 5;
  int levels = 4;
  float value_min = 0.0f;
  float value_max = 0.0f;
  bool log_scale = false;
  std::vector<std::pair<int, int>> directions = {{1, 0}};
  int divisor = 0;  // 0: no average
};

// Runs the texture kernels over a width x tile_rows tile with out_rows output
// rows; returns the 18 planes (stride = the plane's pixels + 5).
std::vector<std::vector<float>> run_glcm(const std::vector<float>& tile, int width, int tile_rows,
                                         int out_rows, const Texture& t) {
  // Only the out_rows output rows get features. The tile rows beyond them feed the lower rows of
  // the windows and their neighbours.
  const size_t pixels = size_t(width) * out_rows;
  // Each plane is padded by 5 floats. The split at the end keeps only the first `pixels` floats of
  // each plane, so the padding is never compared.
  const size_t stride = pixels + 5;
  float* in = nullptr;
  float* out = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&in), sizeof(float) * tile.size());
  cudaMalloc(reinterpret_cast<void**>(&out), sizeof(float) * stride * kPlanes);
  cudaMemcpy(in, tile.data(), sizeof(float) * tile.size(), cudaMemcpyHostToDevice);
  cudaStream_t stream;
  cudaStreamCreate(&stream);
  // The zeroing has to come before the direction launches because they add into the planes;
  // DirectionsAddAndTheDivideAverages checks that two directions give the sum of each run alone.
  cudaMemsetAsync(out, 0, sizeof(float) * stride * kPlanes, stream);
  // All launches go to one stream, so each direction and the divide that follows run in order.
  for (auto [dx, dy] : t.directions)
    launch_glcm_kernel(in, out, width, tile_rows, width, out_rows, t.window, t.levels, t.value_min,
                       t.value_max, dx, dy, kPlanes, stride, t.log_scale, stream);
  // The divide runs once, after every direction, so a divisor equal to the number of directions
  // turns the summed features into their mean.
  if (t.divisor) launch_glcm_avg_divide(out, int(stride), kPlanes, t.divisor, stream);
  // EXPECT rather than ASSERT, so a failed launch still reaches the copy back and the frees below.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  cudaStreamDestroy(stream);
  std::vector<float> all(stride * kPlanes);
  cudaMemcpy(all.data(), out, sizeof(float) * all.size(), cudaMemcpyDeviceToHost);
  cudaFree(in);
  cudaFree(out);
  std::vector<std::vector<float>> planes;
  // planes[k] holds plane k's pixels row-major, width columns per row: output pixel (x, r) is at r
  // * width + x.
  for (int k = 0; k < kPlanes; ++k)
    planes.emplace_back(all.begin() + k * stride, all.begin() + k * stride + pixels);
  return planes;
}

// Features of a symmetric co-occurrence matrix of counts, from the textbook
// definitions (Haralick 1973; Soh and Tsatsoulis 1999 for the sum and
// difference terms), in double precision.
std::vector<double> reference_features(const std::vector<std::vector<double>>& counts) {
  // counts must be square, levels by levels. Its total is twice the window's cell count when it
  // comes from window_counts.
  const int L = int(counts.size());
  double total = 0;
  for (const auto& row : counts)
    for (double c : row) total += c;
  std::vector<std::vector<double>> p(L, std::vector<double>(L));
  for (int i = 0; i < L; ++i)
    for (int j = 0; j < L; ++j) p[i][j] = counts[i][j] / total;
  // psum is indexed by i + j, which runs 0..2L-2; pdiff is indexed by |i - j|, which runs 0..L-1.
  std::vector<double> px(L, 0), py(L, 0), psum(2 * L, 0), pdiff(L, 0);
  for (int i = 0; i < L; ++i)
    for (int j = 0; j < L; ++j) {
      px[i] += p[i][j];
      py[j] += p[i][j];
      psum[i + j] += p[i][j];
      pdiff[std::abs(i - j)] += p[i][j];
    }
  // Base-2 entropy that skips probabilities at or below 1e-10, so log2 of an empty cell never
  // enters.
  const auto H = [](const std::vector<double>& v) {
    double h = 0;
    for (double t : v)
      if (t > 1e-10) h -= t * std::log2(t);
    return h;
  };
  double mx = 0, my = 0;
  for (int i = 0; i < L; ++i) mx += i * px[i], my += i * py[i];
  double vx = 0, vy = 0;
  for (int i = 0; i < L; ++i) vx += (i - mx) * (i - mx) * px[i], vy += (i - my) * (i - my) * py[i];
  // Slot order as the tests read the planes: 0 ASM, 1 contrast, 2 correlation, 4 homogeneity, 11
  // dissimilarity, 12 autocorrelation, 13 the largest probability, 16 and 17 the two information
  // measures of correlation.
  double f[kPlanes] = {0};
  double hxy = 0, hxy1 = 0, hxy2 = 0, ij = 0;
  for (int i = 0; i < L; ++i)
    for (int j = 0; j < L; ++j) {
      // c is the cell's distance from the summed means; its cube feeds f[14] and its fourth power
      // feeds f[15].
      const double v = p[i][j], d = i - j, c = i + j - mx - my;
      f[0] += v * v;
      f[1] += v * d * d;
      ij += v * i * j;
      f[3] += v * (i - mx) * (i - mx);
      f[4] += v / (1 + d * d);
      if (v > 1e-10) hxy -= v * std::log2(v);
      f[11] += v * std::abs(d);
      f[13] = std::max(f[13], v);
      f[14] += v * c * c * c;
      f[15] += v * c * c * c * c;
      // The 1e-10 floor keeps log2 finite where a marginal product is zero. It also leaves hxy2
      // slightly positive over such cells, which is why the constant-window test takes its imc2
      // from this function instead of expecting 0.
      const double q = px[i] * py[j] + 1e-10;
      hxy1 -= v * std::log2(q);
      hxy2 -= q * std::log2(q);
    }
  // Variances are floored before the square root. Correlation is forced to 0 whenever the product
  // of the deviations is not above 1e-10.
  const double sx = std::sqrt(std::max(vx, 1e-10)), sy = std::sqrt(std::max(vy, 1e-10));
  f[2] = sx * sy > 1e-10 ? (ij - mx * my) / (sx * sy) : 0;
  // f[5] is the sum average. The next loop uses it as the mean of psum, so it must be complete
  // first.
  for (int k = 0; k < 2 * L; ++k) f[5] += k * psum[k];
  for (int k = 0; k < 2 * L; ++k) f[6] += (k - f[5]) * (k - f[5]) * psum[k];
  f[7] = H(psum);
  f[8] = hxy;
  for (int k = 0; k < L; ++k) f[9] += double(k) * k * pdiff[k];
  f[10] = H(pdiff);
  f[12] = ij;
  // imc1 is normalised by the larger marginal entropy. It is 0 when both marginals have no
  // entropy, as in a window of one level.
  const double hmax = std::max(H(px), H(py));
  f[16] = hmax > 1e-10 ? (hxy - hxy1) / hmax : 0;
  // imc2 is sqrt(1 - exp(-2 (hxy2 - hxy))); a non-positive radicand gives 0.
  const double t = 1 - std::exp(-2 * (hxy2 - hxy));
  f[17] = t > 0 ? std::sqrt(t) : 0;
  return std::vector<double>(f, f + kPlanes);
}

// Symmetric counts of the levels of a window and each cell's (dx, dy)
// neighbour, neighbours beyond the grid taken from its edge.
std::vector<std::vector<double>> window_counts(const std::vector<int>& q, int width, int height,
                                               int x, int r, int window, int levels,
                                               std::pair<int, int> offset) {
  // Output row r reads tile rows r..r+window-1, and columns centred on x with half-width h. With
  // window 5, pixel (2, 0) reads rows 0-4 and columns 0-4.
  std::vector<std::vector<double>> counts(levels, std::vector<double>(levels, 0));
  const int h = window / 2;
  const auto at = [&](int xx, int yy) {
    // Neighbours beyond the grid repeat the edge cell.
    xx = std::clamp(xx, 0, width - 1);
    yy = std::clamp(yy, 0, height - 1);
    return q[size_t(yy) * width + xx];
  };
  for (int a = 0; a < window; ++a)
    for (int b = 0; b < window; ++b) {
      // Window cells off the grid are clamped as well. For example, x = 0 with window 3 (h = 1)
      // reads column 0 for both b = 0 and b = 1.
      const int x1 = std::clamp(x - h + b, 0, width - 1), y1 = std::clamp(r + a, 0, height - 1);
      const int l1 = at(x1, y1), l2 = at(x1 + offset.first, y1 + offset.second);
      // Each pair is counted in both orders, which makes the matrix symmetric with 2 * window *
      // window counts in total.
      counts[l1][l2] += 1;
      counts[l2][l1] += 1;
    }
  return counts;
}

class GlcmKernel : public ::testing::Test {
 protected:
  void SetUp() override { cudahost::testing::reset(); }
};

TEST_F(GlcmKernel, LaunchConfiguration) {
  const std::vector<float> tile(10 * 7, 1.0f);
  Texture t;
  t.window = 3;
  t.levels = 8;
  // The log is cleared so it holds only this run's launches. One direction and no divisor mean
  // exactly one launch.
  cudahost::testing::clear_launch_log();
  run_glcm(tile, 10, 7, 5, t);
  const auto log = cudahost::testing::launch_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kernel, "kernel_glcm");
  // grid.y matches the 5 output rows, and shared memory is 16 bytes per level pair: 16 * 8 * 8 =
  // 1024.
  EXPECT_EQ(log[0].grid.x, 3u);
  EXPECT_EQ(log[0].grid.y, 5u);
  EXPECT_EQ(log[0].block.x, 128u);
  EXPECT_EQ(log[0].shared_bytes, 16u * 8 * 8);
}

// Every feature of every pixel of random tiles, levels used directly as
// values (value_min 0, value_max = levels, so value v quantises to level v).
TEST_F(GlcmKernel, AllFeaturesMatchTheTextbookDefinitions) {
  struct Case {
    int width, rows, window, levels;
    std::pair<int, int> offset;
  };
  // The cases cover horizontal, vertical, both diagonals (one with negative dx), and window 1.
  const Case cases[] = {{9, 4, 3, 4, {1, 0}}, {7, 3, 5, 6, {0, 1}}, {6, 2, 5, 8, {-1, 1}},
                        {5, 3, 1, 3, {1, 1}}};
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    // Output rows r..r+window-1 plus one row below the last window leave room for a dy = 1
    // neighbour. For rows 3 and window 5: h = 2, tile_rows 8, the last window covers rows 2-6 and
    // its neighbours row 7.
    const int h = c.window / 2, tile_rows = c.rows + 2 * h + 1;
    std::vector<int> q(size_t(c.width) * tile_rows);
    std::vector<float> tile(q.size());
    for (size_t i = 0; i < q.size(); ++i) {
      q[i] = int(rng() % c.levels);
      // Adding 0.5 puts each value mid-bin. With value_min 0 and value_max = levels each bin is 1
      // wide, so v + 0.5 lies inside level v rather than on a bin edge.
      tile[i] = q[i] + 0.5f;
    }
    Texture t;
    t.window = c.window;
    t.levels = c.levels;
    t.value_max = float(c.levels);
    t.directions = {c.offset};
    const auto planes = run_glcm(tile, c.width, tile_rows, c.rows, t);
    for (int r = 0; r < c.rows; ++r)
      for (int x = 0; x < c.width; ++x) {
        const auto expected = reference_features(
            window_counts(q, c.width, tile_rows, x, r, c.window, c.levels, c.offset));
        for (int k = 0; k < kPlanes; ++k)
          EXPECT_NEAR(planes[k][size_t(r) * c.width + x], expected[k],
                      2e-4 * std::max(1.0, std::abs(expected[k])))
              << "feature " << k << " window " << c.window << " at " << x << "," << r;
      }
  }
}

// A 5 x 5 window of four levels, offset (1, 0); the expected values are those
// scikit-image's graycoprops gives for the same symmetric matrix.
TEST_F(GlcmKernel, SharedFeaturesMatchScikitImage) {
  const int q[25] = {0, 1, 1, 2, 3, 1, 1, 2, 3, 3, 0, 0, 1, 2, 2, 3, 2, 1, 0, 0, 2, 2, 3, 1, 0};
  std::vector<float> tile(q, q + 25);
  // With 4 levels over [0, 4), each value q + 0.5 sits mid-bin and maps back to level q.
  for (float& v : tile) v += 0.5f;
  Texture t;
  t.value_max = 4.0f;
  // The centre pixel (2, 0 of a one-row output) sees the whole 5 x 5 tile.
  const auto planes = run_glcm(tile, 5, 5, 1, t);
  EXPECT_NEAR(planes[0][2], 0.1, 1e-6);                  // ASM
  EXPECT_NEAR(planes[1][2], 0.64, 1e-5);                 // contrast
  EXPECT_NEAR(planes[2][2], 0.7264021887824899, 1e-5);   // correlation
  EXPECT_NEAR(planes[4][2], 0.728, 1e-5);                // homogeneity
  EXPECT_NEAR(planes[11][2], 0.56, 1e-5);                // dissimilarity
}

TEST_F(GlcmKernel, ConstantWindowAtTheDefaultWindow) {
  // tile_rows = 2 + 2 * 5 + 1 = 13.
  const int width = 12, window = 11, rows = 2, tile_rows = rows + 2 * (window / 2) + 1;
  const std::vector<float> tile(size_t(width) * tile_rows, 42.0f);
  Texture t;
  t.window = window;
  t.levels = 32;
  t.value_max = 100.0f;
  t.directions = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}};
  t.divisor = 4;
  const auto planes = run_glcm(tile, width, tile_rows, rows, t);
  const int level = 13;  // 42 / 100 x 32
  // For one level, ASM, homogeneity and the largest probability are 1, the sum average is 2 * 13 =
  // 26 and the autocorrelation is 169. All four directions give these values, so dividing by 4
  // leaves them unchanged.
  float expected[kPlanes] = {1, 0, 0, 0, 1, 2 * level, 0, 0, 0,
                             0, 0, 0, level * level, 1, 0, 0, 0, 0};
  // imc2 keeps the small entropy of the 1e-10 floor over the empty cells.
  std::vector<std::vector<double>> single(32, std::vector<double>(32, 0));
  // 2 * 11 * 11 = 242 counts, the total window_counts gives a window of 11.
  single[level][level] = 2 * window * window;
  expected[17] = float(reference_features(single)[17]);
  for (int k = 0; k < kPlanes; ++k)
    for (size_t p = 0; p < planes[k].size(); ++p)
      EXPECT_NEAR(planes[k][p], expected[k], 1e-4) << "feature " << k;
  // imc1 and correlation exactly 0, not a rounding residue.
  EXPECT_EQ(planes[16][0], 0.0f);
  EXPECT_EQ(planes[2][0], 0.0f);
}

TEST_F(GlcmKernel, QuantisationEdges) {
  struct Case {
    float value;
    bool log_scale;
    int level;
    float db_min = 0.0f;  // the decibel range is [db_min, 40)
  };
  const Case cases[] = {
      {255.0f, false, 7}, {-3.0f, false, 0}, {NAN, false, 0}, {NAN, true, 0},
      {100.0f, true, 4},  // 20 dB of [0, 40) dB
      {0.0f, true, 0},    // -100 dB
      // +inf lies above every range and -inf below it; only NaN has no place.
      {INFINITY, false, 7}, {-INFINITY, false, 0}, {INFINITY, true, 7}, {-INFINITY, true, 0},
      {NAN, true, 3, -200.0f}, {INFINITY, true, 7, -200.0f}, {-INFINITY, true, 3, -200.0f},
  };
  for (const Case& c : cases) {
    // One pixel, window 1: asm 1 and autocorrelation = level squared.
    Texture t;
    t.window = 1;
    t.levels = 8;
    // log_scale cases quantise decibels over [db_min, 40); linear cases quantise over [0, 255).
    t.value_min = c.log_scale ? c.db_min : 0.0f;
    t.value_max = c.log_scale ? 40.0f : 255.0f;
    t.log_scale = c.log_scale;
    // A 1 x 2 tile with window 1 reads one pixel, and its (1, 0) neighbour clamps back to itself.
    // The matrix therefore has a single cell at (level, level), giving ASM 1 and autocorrelation
    // level squared.
    const auto planes = run_glcm({c.value, c.value}, 1, 2, 1, t);
    EXPECT_FLOAT_EQ(planes[0][0], 1.0f) << c.value;
    EXPECT_FLOAT_EQ(planes[12][0], float(c.level * c.level)) << c.value;
  }
}

TEST_F(GlcmKernel, DirectionsAddAndTheDivideAverages) {
  const std::vector<float> tile = {0, 1, 2, 3, 3, 2, 1, 0, 0, 0, 3, 3, 1, 2, 1, 2};
  Texture t;
  t.window = 3;
  t.levels = 4;
  t.value_max = 4.0f;
  t.directions = {{1, 0}};
  // The same tile is run with each direction alone, then with both summed, then with both divided
  // by 2.
  const auto a = run_glcm(tile, 4, 4, 2, t);
  t.directions = {{0, 1}};
  const auto b = run_glcm(tile, 4, 4, 2, t);
  t.directions = {{1, 0}, {0, 1}};
  const auto sum = run_glcm(tile, 4, 4, 2, t);
  t.divisor = 2;
  const auto mean = run_glcm(tile, 4, 4, 2, t);
  for (int k = 0; k < kPlanes; ++k)
    for (size_t p = 0; p < a[k].size(); ++p) {
      EXPECT_NEAR(sum[k][p], a[k][p] + b[k][p], 1e-5) << "feature " << k;
      EXPECT_NEAR(mean[k][p], (a[k][p] + b[k][p]) * 0.5f, 1e-5) << "feature " << k;
    }
}

TEST_F(GlcmKernel, DivideOfNoBandsChangesNothing) {
  float* data = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&data), sizeof(float) * 8);
  const std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8};
  cudaMemcpy(data, values.data(), sizeof(float) * 8, cudaMemcpyHostToDevice);
  // Plane count 0 leaves every value alone. The second call has stride 4 and one plane, so only
  // elements 0-3 are divided by 4: 1 becomes 0.25, and so on.
  launch_glcm_avg_divide(data, 8, 0, 4, nullptr);
  launch_glcm_avg_divide(data, 4, 1, 4, nullptr);  // the first four only
  // Null-stream launches; the device-wide synchronize waits for both.
  cudaDeviceSynchronize();
  std::vector<float> out(8);
  cudaMemcpy(out.data(), data, sizeof(float) * 8, cudaMemcpyDeviceToHost);
  cudaFree(data);
  EXPECT_EQ(out, (std::vector<float>{0.25f, 0.5f, 0.75f, 1, 5, 6, 7, 8}));
}

}  // namespace
