// The warp kernel run through its launcher on the host stand-in: control-grid
// interpolation, the window test, point and linear sampling, band planes and
// the launch configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "cudahost/testing.h"
#include "kernels/launchers.h"

namespace {

constexpr float kNodata = -9999.0f;

// A source window of w x h texels, one CUDA array and texture per band.
struct Window {
  int w, h;
  std::vector<cudaArray_t> arrays;
  std::vector<cudaTextureObject_t> textures;
  unsigned long long* dev_textures = nullptr;

  Window(int w_, int h_, int bands, cudaTextureFilterMode filter,
         const std::function<float(int b, int x, int y)>& value)
      : w(w_), h(h_) {
    const cudaChannelFormatDesc format = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
    std::vector<float> texels(size_t(w) * h);
    for (int b = 0; b < bands; ++b) {
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) texels[size_t(y) * w + x] = value(b, x, y);
      cudaArray_t array = nullptr;
      EXPECT_EQ(cudaMallocArray(&array, &format, w, h, 0), cudaSuccess);
      EXPECT_EQ(cudaMemcpy2DToArray(array, 0, 0, texels.data(), w * 4, w * 4, h,
                                    cudaMemcpyHostToDevice),
                cudaSuccess);
      cudaResourceDesc resource;
      std::memset(&resource, 0, sizeof resource);
      resource.resType = cudaResourceTypeArray;
      resource.res.array.array = array;
      cudaTextureDesc desc;
      std::memset(&desc, 0, sizeof desc);
      desc.addressMode[0] = desc.addressMode[1] = cudaAddressModeClamp;
      desc.filterMode = filter;
      desc.readMode = cudaReadModeElementType;
      cudaTextureObject_t texture = 0;
      EXPECT_EQ(cudaCreateTextureObject(&texture, &resource, &desc, nullptr), cudaSuccess);
      arrays.push_back(array);
      textures.push_back(texture);
    }
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&dev_textures), 8 * textures.size()), cudaSuccess);
    cudaMemcpy(dev_textures, textures.data(), 8 * textures.size(), cudaMemcpyHostToDevice);
  }
  ~Window() {
    for (cudaTextureObject_t t : textures) cudaDestroyTextureObject(t);
    for (cudaArray_t a : arrays) cudaFreeArray(a);
    cudaFree(dev_textures);
  }
};

// Control grids: element j * 32 + i for lattice column i and row j.
struct Grids {
  std::vector<float> x = std::vector<float>(1024), y = std::vector<float>(1024);
  Grids(const std::function<float(int i, int j)>& fx, const std::function<float(int i, int j)>& fy) {
    for (int j = 0; j < 32; ++j)
      for (int i = 0; i < 32; ++i) {
        x[j * 32 + i] = fx(i, j);
        y[j * 32 + i] = fy(i, j);
      }
  }
};

// Runs the warp into an output buffer of `out_floats` (pre-filled with a
// sentinel) and returns it; output rows lie row_pitch floats apart (width
// when 0).
std::vector<float> warp(const Grids& grids, const Window& window, int width, int rows, int bands,
                        unsigned long band_stride, size_t out_floats, unsigned long row_pitch = 0) {
  float *gx = nullptr, *gy = nullptr, *out = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&gx), 4096);
  cudaMalloc(reinterpret_cast<void**>(&gy), 4096);
  cudaMalloc(reinterpret_cast<void**>(&out), out_floats * 4);
  cudaMemcpy(gx, grids.x.data(), 4096, cudaMemcpyHostToDevice);
  cudaMemcpy(gy, grids.y.data(), 4096, cudaMemcpyHostToDevice);
  std::vector<float> result(out_floats, 12345.0f);
  cudaMemcpy(out, result.data(), out_floats * 4, cudaMemcpyHostToDevice);
  cudaStream_t stream;
  cudaStreamCreate(&stream);
  launch_warp_kernel(gx, gy, window.dev_textures, out, window.w, window.h, width, rows, bands,
                     kNodata, band_stride, row_pitch ? row_pitch : width, stream);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  cudaStreamDestroy(stream);
  cudaMemcpy(result.data(), out, out_floats * 4, cudaMemcpyDeviceToHost);
  cudaFree(gx);
  cudaFree(gy);
  cudaFree(out);
  return result;
}

float texel_value(int b, int x, int y) { return float(b * 100000 + y * 1000 + x); }

class WarpKernel : public ::testing::Test {
 protected:
  void SetUp() override { cudahost::testing::reset(); }
};

TEST_F(WarpKernel, ShiftedGridsCopyTheWindowWithEitherFilter) {
  // Grid values 10.5 + i and 20.5 + j: output pixel (x, y) maps to the centre
  // of window pixel (10 + x, 20 + y), which both filters return unchanged.
  for (cudaTextureFilterMode filter : {cudaFilterModePoint, cudaFilterModeLinear}) {
    const Window window(64, 64, 1, filter, texel_value);
    const Grids grids([](int i, int) { return 10.5f + i; }, [](int, int j) { return 20.5f + j; });
    const std::vector<float> out = warp(grids, window, 32, 32, 1, 1024, 1024);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        ASSERT_EQ(out[y * 32 + x], texel_value(0, 10 + x, 20 + y)) << x << "," << y << " filter " << filter;
  }
}

TEST_F(WarpKernel, PositionsSampleThePixelHoldingThemOrBlendTheCentresAround) {
  // Every lattice point at one position, so every output pixel samples it.
  struct Case {
    float sx, sy;
    cudaTextureFilterMode filter;
    float expected;
  };
  // Window 8 x 4 of value 10 * x + 1000 * y.
  const auto value = [](int, int x, int y) { return float(10 * x + 1000 * y); };
  const Case cases[] = {
      {-0.25f, 1.5f, cudaFilterModePoint, kNodata},   // left of the window
      {0.0f, 1.5f, cudaFilterModePoint, 1000.0f},     // its first column
      {8.0f, 1.5f, cudaFilterModePoint, kNodata},     // right of it
      {7.75f, 1.5f, cudaFilterModePoint, 1070.0f},    // the last column
      {2.0f, 0.5f, cudaFilterModePoint, 20.0f},       // on a pixel edge: the pixel right of it
      {2.9f, 3.99f, cudaFilterModePoint, 3020.0f},
      {1.5f, -0.01f, cudaFilterModePoint, kNodata},   // above
      {1.5f, 4.0f, cudaFilterModeLinear, kNodata},    // below
      {2.0f, 0.5f, cudaFilterModeLinear, 15.0f},      // halfway between the centres of columns 1 and 2
      {2.5f, 1.0f, cudaFilterModeLinear, 520.0f},     // halfway between rows 0 and 1
      {0.25f, 0.5f, cudaFilterModeLinear, 0.0f},      // within half a pixel of the left edge: clamped
      {7.9f, 3.9f, cudaFilterModeLinear, 3070.0f},    // and of the bottom-right corner
  };
  for (const Case& c : cases) {
    const Window window(8, 4, 1, c.filter, value);
    const Grids grids([&](int, int) { return c.sx; }, [&](int, int) { return c.sy; });
    const std::vector<float> out = warp(grids, window, 5, 3, 1, 15, 15);
    for (int p = 0; p < 15; ++p)
      ASSERT_FLOAT_EQ(out[p], c.expected) << "(" << c.sx << ", " << c.sy << ") filter " << c.filter;
  }
}

TEST_F(WarpKernel, LatticeEndsFallOnTheFirstAndLastPixels) {
  // Lattice column i maps to window column 10 i, row j to window row 10 j;
  // the window's values tell the column and row back.
  const Window window(320, 320, 1, cudaFilterModePoint,
                      [](int, int x, int y) { return float(y * 1000 + x); });
  const Grids grids([](int i, int) { return 10.0f * i + 0.5f; },
                    [](int, int j) { return 10.0f * j + 0.5f; });
  const std::pair<int, int> sizes[] = {{1, 1}, {1, 40}, {40, 1}, {63, 70}};
  for (const auto& [width, rows] : sizes) {
    const std::vector<float> out = warp(grids, window, width, rows, 1, 4410, 4410);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < width; ++x) {
        const int column = int(out[size_t(y) * width + x]) % 1000;
        const int row = int(out[size_t(y) * width + x]) / 1000;
        // One column (row): lattice column (row) 0 alone.
        if (width == 1) ASSERT_EQ(column, 0) << "row " << y;
        if (rows == 1) ASSERT_EQ(row, 0) << "column " << x;
      }
    // The last column and row: lattice column and row 31 alone.
    const float corner = out[size_t(rows - 1) * width + (width - 1)];
    EXPECT_EQ(corner, float((rows == 1 ? 0 : 310) * 1000 + (width == 1 ? 0 : 310)))
        << width << "x" << rows;
    EXPECT_EQ(out[0], 0.0f);
  }
}

TEST_F(WarpKernel, BandsLandOneStrideApartAndNothingBeyondTheChunkIsWritten) {
  const Window window(40, 40, 3, cudaFilterModePoint, texel_value);
  const Grids grids([](int i, int) { return 5.5f + i * 19.0f / 31.0f; },
                    [](int, int j) { return 7.5f + j * 20.0f / 31.0f; });
  const unsigned long stride = 100000;
  // 20 columns by 21 rows: the second row and column of blocks are partly
  // outside, and their threads still load the grids.
  const std::vector<float> out = warp(grids, window, 20, 21, 3, stride, 3 * stride);
  for (int b = 0; b < 3; ++b) {
    for (int y = 0; y < 21; ++y)
      for (int x = 0; x < 20; ++x)
        ASSERT_EQ(out[b * stride + y * 20 + x], texel_value(b, 5 + x, 7 + y)) << b << ":" << x << "," << y;
    for (size_t p = 20 * 21; p < stride; ++p) ASSERT_EQ(out[b * stride + p], 12345.0f) << b << ":" << p;
  }
}

TEST_F(WarpKernel, ARectangleOfWiderPlanesKeepsItsRowsOnePitchApart) {
  // 7 x 5 pixels in planes 30 floats wide: the columns beyond 7 stay as they were.
  const Window window(40, 40, 2, cudaFilterModePoint, texel_value);
  const Grids grids([](int i, int) { return 3.5f + i * 6.0f / 31.0f; },
                    [](int, int j) { return 9.5f + j * 4.0f / 31.0f; });
  const unsigned long stride = 400, pitch = 30;
  const std::vector<float> whole = warp(grids, window, 7, 5, 2, stride, 2 * stride, pitch);
  for (int b = 0; b < 2; ++b)
    for (unsigned long p = 0; p < stride; ++p) {
      const unsigned long y = p / pitch, x = p % pitch;
      const float expected = y < 5 && x < 7 ? texel_value(b, 3 + x, 9 + y) : 12345.0f;
      ASSERT_EQ(whole[b * stride + p], expected) << b << ":" << x << "," << y;
    }
}

TEST_F(WarpKernel, NoBandsWritesNothing) {
  const Window window(4, 4, 1, cudaFilterModePoint, texel_value);
  const Grids grids([](int, int) { return 1.0f; }, [](int, int) { return 1.0f; });
  const std::vector<float> out = warp(grids, window, 4, 4, 0, 16, 16);
  for (float v : out) ASSERT_EQ(v, 12345.0f);
}

TEST_F(WarpKernel, LaunchesSixteenBySixteenBlocksWithBothGridsShared) {
  const Window window(4, 4, 1, cudaFilterModePoint, texel_value);
  const Grids grids([](int, int) { return 1.0f; }, [](int, int) { return 1.0f; });
  cudahost::testing::clear_launch_log();
  warp(grids, window, 33, 16, 1, 33 * 16, 33 * 16);
  const auto log = cudahost::testing::launch_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kernel, "kernel_warp");
  EXPECT_EQ(log[0].grid.x, 3u);
  EXPECT_EQ(log[0].grid.y, 1u);
  EXPECT_EQ(log[0].block.x, 16u);
  EXPECT_EQ(log[0].block.y, 16u);
  EXPECT_EQ(log[0].shared_bytes, 8192u);
  EXPECT_TRUE(log[0].syncs);
  EXPECT_EQ(log[0].result, cudaSuccess);
}

}  // namespace
