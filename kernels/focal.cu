// Focal statistics and terrain metrics over halo tiles.
#include "kernels/device.h"
#include "kernels/launchers.h"
#include "pipeline/types.h"

namespace {

// One thread per output pixel. Focal blocks are wide and short so that a
// block's tile (its rows plus 2R halo rows) stays small at large radii.
constexpr int kFocalBlockX = 32;
constexpr int kFocalBlockY = kFocalBlockRows;
// A 32 x 16 terrain block reads a 34 x 18 tile: 612 values for 512 pixels.
constexpr int kTerrainBlockX = 32;
constexpr int kTerrainBlockY = kTerrainBlockRows;
constexpr int kTerrainTileX = kTerrainBlockX + 2;
constexpr int kTerrainTileY = kTerrainBlockY + 2;

constexpr float kFloatMax = 3.4028235e38f;
constexpr int kMedianBins = 256;
constexpr float kFlatRange = 1e-10f;
constexpr float kDegreesPerRadian = 57.29578f;
constexpr float kHalfPi = 1.5707964f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kFlatSlope = 1e-6f;
constexpr float kNoAspect = -9999.0f;
constexpr float kCurvatureThreshold = 1e-10f;

// Running statistics of one window, with Welford's mean and m2.
struct Accumulator {
  int n = 0;
  float sum = 0.0f;
  float minimum = kFloatMax;
  float maximum = -kFloatMax;
  float mean = 0.0f;
  float m2 = 0.0f;

  // Moments: also mean and m2. Their division per cell is a long serial
  // chain, so statistics that need neither leave them out.
  template <bool Moments>
  __device__ __forceinline__ void add(float v) {
    sum += v;
    if (v < minimum) minimum = v;  // a NaN never replaces either bound
    if (v > maximum) maximum = v;
    ++n;
    if (Moments) {
      const float d = v - mean;
      mean += d / n;
      m2 = fmaf(d, v - mean, m2);
    }
  }
};

// Offsets and their squares are 64-bit: dx * dx + dy * dy passes 32 bits
// beyond radius 32767, and a 32-bit dy <= radius never fails at INT_MAX.
__device__ __forceinline__ bool in_window(long long dy, long long dx, long long radius_sq,
                                          int shape) {
  return shape == SHAPE_SQUARE || dx * dx + dy * dy <= radius_sq;
}

// Calls cell(v) for every window value, row by row, left to right.
template <class Read, class Cell>
__device__ __forceinline__ void visit_window(int radius, int shape, Read read, Cell cell) {
  const long long r = radius;
  for (long long dy = -r; dy <= r; ++dy)
    for (long long dx = -r; dx <= r; ++dx)
      if (in_window(dy, dx, r * r, shape)) cell(read(dy, dx));
}

// Centre of the 1/256 slice of [minimum, maximum] holding the ranked value:
// within range / 512 of the true median.
template <class Read>
__device__ float histogram_median(const Accumulator& acc, int radius, int shape, Read read) {
  const float range = acc.maximum - acc.minimum;
  if (range < kFlatRange) return acc.minimum;
  unsigned int bins[kMedianBins];
  for (int b = 0; b < kMedianBins; ++b) bins[b] = 0;
  visit_window(radius, shape, read, [&](float v) {
    const float scaled = (v - acc.minimum) / range * float(kMedianBins);
    ++bins[int(fminf(float(kMedianBins - 1), fmaxf(0.0f, scaled)))];  // NaN lands in bin 0
  });
  const unsigned int target = unsigned(acc.n + 1) / 2;
  unsigned int running = 0;
  for (int b = 0; b < kMedianBins; ++b) {
    running += bins[b];
    if (running >= target) return fmaf(range, (b + 0.5f) / float(kMedianBins), acc.minimum);
  }
  return 0.0f;
}

template <class Read>
__device__ float focal_statistic(int radius, int stat, int shape, Read read) {
  Accumulator acc;
  if (stat == FOCAL_MEAN || stat == FOCAL_STD || stat == FOCAL_VARIANCE)
    visit_window(radius, shape, read, [&](float v) { acc.add<true>(v); });
  else
    visit_window(radius, shape, read, [&](float v) { acc.add<false>(v); });
  switch (stat) {
    case FOCAL_MEAN: return acc.n == 0 ? 0.0f : acc.mean;
    case FOCAL_SUM: return acc.sum;
    case FOCAL_MIN: return acc.minimum;
    case FOCAL_MAX: return acc.maximum;
    case FOCAL_STD: return acc.n >= 2 ? sqrtf(acc.m2 / (acc.n - 1)) : 0.0f;
    case FOCAL_VARIANCE: return acc.n >= 2 ? acc.m2 / (acc.n - 1) : 0.0f;
    case FOCAL_MEDIAN: return histogram_median(acc, radius, shape, read);
    case FOCAL_RANGE: return acc.maximum - acc.minimum;
    default: return 0.0f;
  }
}

// Exact median of nine values by row sorts; fminf and fmaxf pass over NaN.
__device__ __forceinline__ float median9(const float* row0, const float* row1, const float* row2) {
  const float* rows[3] = {row0, row1, row2};
  float lo[3], mid[3], hi[3];
  for (int k = 0; k < 3; ++k) {
    const float a = rows[k][0], b = rows[k][1], c = rows[k][2];
    const float ab_lo = fminf(a, b), ab_hi = fmaxf(a, b);
    lo[k] = fminf(ab_lo, fminf(ab_hi, c));
    mid[k] = fmaxf(ab_lo, fminf(ab_hi, c));
    hi[k] = fmaxf(ab_hi, c);
  }
  const float p = fmaxf(fmaxf(lo[0], lo[1]), lo[2]);
  const float q = fmaxf(fminf(mid[0], mid[1]), fminf(fmaxf(mid[0], mid[1]), mid[2]));
  const float s = fminf(fminf(hi[0], hi[1]), fminf(fmaxf(hi[0], hi[1]), hi[2]));
  return fmaxf(fminf(s, p), fminf(q, fmaxf(s, p)));
}

}  // namespace

// Focal statistic with the block's window rows staged in dynamic shared
// memory: (BX + 2R) x (BY + 2R) floats, filled by all threads before the
// barrier.
template <int R, int BX, int BY>
__global__ void kernel_focal(const float* input, float* output, int width, int tile_rows,
                             int out_width, int out_rows, int stat, int shape) {
  constexpr int kTileX = BX + 2 * R;
  constexpr int kTileCells = kTileX * (BY + 2 * R);
  GV_DYNAMIC_SHARED(float, tile);
  const int x0 = blockIdx.x * BX;
  const int y0 = blockIdx.y * BY;
  const int t = threadIdx.y * BX + threadIdx.x;
  for (int e = t; e < kTileCells; e += BX * BY) {
    const int row = clamp_index(y0 + e / kTileX, tile_rows - 1);
    const int col = clamp_index(x0 - R + e % kTileX, width - 1);
    tile[e] = __ldg(&input[static_cast<unsigned long>(row) * width + col]);
  }
  __syncthreads();

  const int x = x0 + threadIdx.x;
  const int y = y0 + threadIdx.y;
  if (x >= out_width || y >= out_rows) return;
  const float* centre = &tile[(threadIdx.y + R) * kTileX + threadIdx.x + R];
  const auto read = [centre](long long dy, long long dx) {
    return centre[static_cast<int>(dy) * kTileX + static_cast<int>(dx)];
  };
  float value;
  if (R == 1 && stat == FOCAL_MEDIAN) {
    value = median9(centre - kTileX - 1, centre - 1, centre + kTileX - 1);  // all nine cells
  } else {
    value = focal_statistic(R, stat, shape, read);
  }
  output[static_cast<unsigned long>(y) * out_width + x] = value;
}

// Any radius without a template instance: windows read straight from the input.
__global__ void kernel_focal_generic(const float* input, float* output, int width, int tile_rows,
                                     int out_width, int out_rows, int radius, int stat,
                                     int shape) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= out_width || y >= out_rows) return;
  const auto read = [=](long long dy, long long dx) {
    const int row = clamp_index(y + static_cast<long long>(radius) + dy, tile_rows - 1);
    const int col = clamp_index(x + dx, width - 1);
    return __ldg(&input[static_cast<unsigned long>(row) * width + col]);
  };
  output[static_cast<unsigned long>(y) * out_width + x] = focal_statistic(radius, stat, shape, read);
}

// Terrain metrics of the 3 x 3 window a b c / d e f / g h i around each pixel,
// one plane per requested metric in bit order.
__global__ void kernel_terrain(const float* input, float* output, int width, int tile_rows,
                               int out_width, int out_rows, unsigned int metric_flags,
                               float cell_size_x, float cell_size_y, float sun_azimuth,
                               float sun_altitude, bool zevenbergen, int slope_unit,
                               unsigned long plane_stride) {
  GV_STATIC_SHARED(float, tile, [kTerrainTileY][kTerrainTileX]);
  const int x0 = blockIdx.x * kTerrainBlockX;
  const int y0 = blockIdx.y * kTerrainBlockY;
  const int t = threadIdx.y * kTerrainBlockX + threadIdx.x;
  for (int m = t; m < kTerrainTileX * kTerrainTileY; m += kTerrainBlockX * kTerrainBlockY) {
    const int row = clamp_index(y0 + m / kTerrainTileX, tile_rows - 1);
    const int col = clamp_index(x0 - 1 + m % kTerrainTileX, width - 1);
    tile[m / kTerrainTileX][m % kTerrainTileX] =
        __ldg(&input[static_cast<unsigned long>(row) * width + col]);
  }
  __syncthreads();

  const int x = x0 + threadIdx.x;
  const int y = y0 + threadIdx.y;
  if (x >= out_width || y >= out_rows) return;
  const int tx = threadIdx.x, ty = threadIdx.y;
  const float a = tile[ty][tx], b = tile[ty][tx + 1], c = tile[ty][tx + 2];
  const float d = tile[ty + 1][tx], e = tile[ty + 1][tx + 1], f = tile[ty + 1][tx + 2];
  const float g = tile[ty + 2][tx], h = tile[ty + 2][tx + 1], i = tile[ty + 2][tx + 2];

  float dzdx, dzdy;
  if (zevenbergen) {
    dzdx = (f - d) / (2.0f * cell_size_x);
    dzdy = (h - b) / (2.0f * cell_size_y);
  } else {
    dzdx = ((c + 2.0f * f + i) - (a + 2.0f * d + g)) / (8.0f * cell_size_x);
    dzdy = ((g + 2.0f * h + i) - (a + 2.0f * b + c)) / (8.0f * cell_size_y);
  }
  const float s = atanf(sqrtf(dzdx * dzdx + dzdy * dzdy));
  // Maths angle of the uphill direction; the slope faces theta + pi. Only
  // aspect and hillshade need it.
  float theta = 0.0f;
  if (metric_flags & (METRIC_ASPECT | METRIC_HILLSHADE)) {
    theta = atan2f(-dzdy, dzdx);
    if (theta < 0.0f) theta += kTwoPi;
  }

  const float cx2 = cell_size_x * cell_size_x, cy2 = cell_size_y * cell_size_y;
  const float D = ((a + c + d + f + g + i) / 2.0f - (b + e + h)) / (3.0f * cx2);
  const float E = ((a + b + c + g + h + i) / 2.0f - (d + e + f)) / (3.0f * cy2);
  const float F = (c - a + g - i) / (4.0f * cell_size_x * cell_size_y);
  const float p = ((c + f + i) - (a + d + g)) / (6.0f * cell_size_x);
  const float q = ((g + h + i) - (a + b + c)) / (6.0f * cell_size_y);
  const float pq = fmaf(p, p, q * q);

  const unsigned long pixel = static_cast<unsigned long>(y) * out_width + x;
  unsigned long plane = 0;
  const auto put = [&](float v) { output[plane++ * plane_stride + pixel] = v; };

  if (metric_flags & METRIC_SLOPE) {
    if (slope_unit == UNIT_DEGREES) put(s * kDegreesPerRadian);
    else if (slope_unit == UNIT_PERCENT) put(sinf(s) / cosf(s) * 100.0f);
    else put(s);
  }
  if (metric_flags & METRIC_ASPECT) {
    // Compass bearing of the downhill direction, in [0, 360).
    float alpha = 270.0f - theta * kDegreesPerRadian;
    if (alpha < 0.0f) alpha += 360.0f;
    if (alpha >= 360.0f) alpha -= 360.0f;
    put(s < kFlatSlope ? kNoAspect : alpha);
  }
  if (metric_flags & METRIC_HILLSHADE) {
    // The sun's bearing against the bearing the slope faces (270 deg - theta).
    const float zenith = kHalfPi - sun_altitude;
    const float shade = cosf(zenith) * cosf(s) +
                        sinf(zenith) * sinf(s) * cosf(sun_azimuth + theta + kHalfPi);
    put(fmaxf(0.0f, 255.0f * shade));
  }
  if (metric_flags & METRIC_TRI) {
    const float sq = (a - e) * (a - e) + (b - e) * (b - e) + (c - e) * (c - e) +
                     (d - e) * (d - e) + (f - e) * (f - e) + (g - e) * (g - e) +
                     (h - e) * (h - e) + (i - e) * (i - e);
    put(sqrtf(sq));
  }
  if (metric_flags & METRIC_TPI) put(e - (a + b + c + d + f + g + h + i) / 8.0f);
  if (metric_flags & METRIC_ROUGHNESS) {
    const float lo = fminf(fminf(fminf(a, b), fminf(c, d)), fminf(fminf(e, f), fminf(fminf(g, h), i)));
    const float hi = fmaxf(fmaxf(fmaxf(a, b), fmaxf(c, d)), fmaxf(fmaxf(e, f), fmaxf(fmaxf(g, h), i)));
    put(hi - lo);
  }
  if (metric_flags & METRIC_PROF_CURV)
    put(pq > kCurvatureThreshold ? -2.0f * (D * p * p + E * q * q + F * p * q) / (pq * pq) : 0.0f);
  if (metric_flags & METRIC_PLAN_CURV)
    put(pq > kCurvatureThreshold ? -2.0f * (D * q * q + E * p * p - F * p * q) / pq : 0.0f);
  if (metric_flags & METRIC_TOTAL_CURV) put(2.0f * (D + E));
}

#define GV_FOCAL_INSTANCE(R)                                                                 \
  case R:                                                                                    \
    GV_LAUNCH(grid, block, (kFocalBlockX + 2 * R) * (kFocalBlockY + 2 * R) * sizeof(float), \
              stream, GV_SYNCS_THREADS, kernel_focal<R, 32, 8>)(        \
        input, output, width, tile_rows, out_width, out_rows, stat, shape);                  \
    return;

void launch_focal_kernel(const float* input, float* output, int width, int tile_rows,
                         int out_width, int out_rows, int radius, int stat, int shape,
                         cudaStream_t stream) {
  if (out_width <= 0 || out_rows <= 0) return;
  const dim3 block(kFocalBlockX, kFocalBlockY);
  const dim3 grid(blocks_for(out_width, kFocalBlockX), blocks_for(out_rows, kFocalBlockY));
  switch (radius) {
    GV_FOCAL_INSTANCE(1)
    GV_FOCAL_INSTANCE(2)
    GV_FOCAL_INSTANCE(3)
    GV_FOCAL_INSTANCE(5)
    GV_FOCAL_INSTANCE(7)
    GV_FOCAL_INSTANCE(10)
    GV_FOCAL_INSTANCE(15)
    default:
      GV_LAUNCH(grid, block, 0, stream, GV_NO_SYNC, kernel_focal_generic)(
          input, output, width, tile_rows, out_width, out_rows, radius, stat, shape);
  }
}

#undef GV_FOCAL_INSTANCE

void launch_terrain_kernel(const float* input, float* output, int width, int tile_rows,
                           int out_width, int out_rows, unsigned int metric_flags,
                           float cell_size_x, float cell_size_y, float sun_azimuth,
                           float sun_altitude, bool zevenbergen, int slope_unit,
                           unsigned long plane_stride, cudaStream_t stream) {
  if (out_width <= 0 || out_rows <= 0) return;
  const dim3 block(kTerrainBlockX, kTerrainBlockY);
  const dim3 grid(blocks_for(out_width, kTerrainBlockX), blocks_for(out_rows, kTerrainBlockY));
  GV_LAUNCH(grid, block, 0, stream, GV_SYNCS_THREADS, kernel_terrain)(
      input, output, width, tile_rows, out_width, out_rows, metric_flags, cell_size_x,
      cell_size_y, sun_azimuth, sun_altitude, zevenbergen, slope_unit, plane_stride);
}
