// GLCM texture: grey-level co-occurrence features of a window.
#include "kernels/device.h"
#include "kernels/launchers.h"
#include "pipeline/types.h"

namespace {

// One warp per output pixel: the window's positions spread over 32 lanes and
// the warp's co-occurrence matrix stays in shared memory.
constexpr int kWarp = 32;
constexpr int kGlcmBlock = 128;
constexpr int kWarpsPerBlock = kGlcmBlock / kWarp;
constexpr int kDivideBlock = 256;
// Work arrays of the computing lane bound the grey levels.
constexpr int kMaxLevels = 128;
constexpr float kThreshold = 1e-10f;
constexpr float kNoSignalDb = -100.0f;

// +inf stays +inf in decibels; NaN, -inf, 0 and negative values have no
// signal.
__device__ __forceinline__ float decibels(float v) {
  if (gv_is_plus_infinity(v)) return v;
  return gv_is_finite(v) && v > 0.0f ? 10.0f * log10f(v) : kNoSignalDb;
}

// +inf lies above every range (level L - 1) and -inf below it (level 0); NaN
// has no place in it and takes level 0. Tested on the bit pattern, so that
// fast math cannot assume the cases away.
__device__ __forceinline__ int quantise(float v, float value_min, float value_scale, int levels) {
  if (!gv_is_finite(v)) return gv_is_plus_infinity(v) ? levels - 1 : 0;
  const float level = fminf(float(levels - 1), fmaxf(0.0f, (v - value_min) * value_scale * levels));
  return int(level);
}

// -t log2 t, with negligible terms counted as 0.
__device__ __forceinline__ float entropy_term(float t) { return t > kThreshold ? -t * log2f(t) : 0.0f; }

// The 18 features of one warp's matrix, computed by one lane.
__device__ void glcm_features(const unsigned int* counts, int levels, float* f) {
  const int cells = levels * levels;
  unsigned int total = 0;
  for (int c = 0; c < cells; ++c) total += counts[c];
  // Correctly rounded, so a constant window's single cell is exactly 1.
  const bool counted = total >= 1;
  const float n = float(total);
  const auto prob = [&](int c) { return counted ? __fdiv_rn(float(counts[c]), n) : float(counts[c]); };

  float px[kMaxLevels], py[kMaxLevels], p_sum[2 * kMaxLevels], p_diff[kMaxLevels];
  for (int k = 0; k < kMaxLevels; ++k) px[k] = py[k] = p_diff[k] = 0.0f;
  for (int k = 0; k < 2 * kMaxLevels; ++k) p_sum[k] = 0.0f;
  for (int i = 0; i < levels; ++i)
    for (int j = 0; j < levels; ++j) {
      const float p = prob(i * levels + j);
      px[i] += p;
      py[j] += p;
    }
  float mu_x = 0.0f, mu_y = 0.0f;
  for (int k = 0; k < levels; ++k) {
    mu_x += k * px[k];
    mu_y += k * py[k];
  }
  float var_x = 0.0f, var_y = 0.0f;
  for (int k = 0; k < levels; ++k) {
    var_x += (k - mu_x) * (k - mu_x) * px[k];
    var_y += (k - mu_y) * (k - mu_y) * py[k];
  }
  const float sigma_x = sqrtf(fmaxf(var_x, kThreshold));
  const float sigma_y = sqrtf(fmaxf(var_y, kThreshold));

  float asm_ = 0.0f, contrast = 0.0f, sum_ij = 0.0f, dissimilarity = 0.0f, variance = 0.0f;
  float entropy = 0.0f, shade = 0.0f, prominence = 0.0f, homogeneity = 0.0f, max_p = 0.0f;
  for (int i = 0; i < levels; ++i)
    for (int j = 0; j < levels; ++j) {
      const float p = prob(i * levels + j);
      const int d = i > j ? i - j : j - i;
      const float centred = i + j - mu_x - mu_y;
      asm_ += p * p;
      contrast += p * float(d * d);
      sum_ij += p * float(i * j);
      dissimilarity += p * float(d);
      variance += (i - mu_x) * (i - mu_x) * p;
      entropy += entropy_term(p);
      shade += centred * centred * centred * p;
      prominence += centred * centred * centred * centred * p;
      homogeneity += p / (1.0f + float(d * d));
      max_p = fmaxf(max_p, p);
      p_sum[i + j] += p;
      p_diff[d] += p;
    }

  float sum_average = 0.0f;
  for (int k = 0; k < 2 * levels; ++k) sum_average += k * p_sum[k];
  float sum_variance = 0.0f, sum_entropy = 0.0f;
  for (int k = 0; k < 2 * levels; ++k) {
    sum_variance += (k - sum_average) * (k - sum_average) * p_sum[k];
    sum_entropy += entropy_term(p_sum[k]);
  }
  float diff_variance = 0.0f, diff_entropy = 0.0f;
  for (int k = 0; k < levels; ++k) {
    diff_variance += float(k * k) * p_diff[k];
    diff_entropy += entropy_term(p_diff[k]);
  }
  float hx = 0.0f, hy = 0.0f;
  for (int k = 0; k < levels; ++k) {
    hx += entropy_term(px[k]);
    hy += entropy_term(py[k]);
  }
  float hxy1 = 0.0f, hxy2 = 0.0f;
  for (int i = 0; i < levels; ++i)
    for (int j = 0; j < levels; ++j) {
      const float q = px[i] * py[j] + kThreshold;
      const float lq = log2f(q);
      hxy1 -= prob(i * levels + j) * lq;
      hxy2 -= q * lq;
    }
  const float sigma_xy = sigma_x * sigma_y;
  const float h_max = fmaxf(hx, hy);
  const float imc2_arg = 1.0f - expf(-2.0f * (hxy2 - entropy));

  f[0] = asm_;
  f[1] = contrast;
  f[2] = sigma_xy > kThreshold ? (sum_ij - mu_x * mu_y) / sigma_xy : 0.0f;
  f[3] = variance;
  f[4] = homogeneity;
  f[5] = sum_average;
  f[6] = sum_variance;
  f[7] = sum_entropy;
  f[8] = entropy;
  f[9] = diff_variance;
  f[10] = diff_entropy;
  f[11] = dissimilarity;
  f[12] = sum_ij;
  f[13] = max_p;
  f[14] = shade;
  f[15] = prominence;
  f[16] = h_max > kThreshold ? (entropy - hxy1) / h_max : 0.0f;
  f[17] = imc2_arg > 0.0f ? sqrtf(imc2_arg) : 0.0f;
}

}  // namespace

// Adds the 18 features of the window's symmetric co-occurrence matrix for the
// offset (dx, dy) into the output planes.
__global__ void kernel_glcm(const float* input, float* output, int width, int tile_rows,
                            int out_width, int out_rows, int window, int levels,
                            float value_min, float value_scale, int dx, int dy,
                            int plane_stride, bool log_scale) {
  const int warp = threadIdx.x / kWarp;
  const int lane = threadIdx.x % kWarp;
  const int x = blockIdx.x * (blockDim.x / kWarp) + warp;
  const int r = blockIdx.y;
  if (x >= out_width || r >= out_rows) return;  // whole warps end together

  GV_DYNAMIC_SHARED(unsigned int, smem_raw);
  const int cells = levels * levels;
  unsigned int* counts = smem_raw + warp * cells;
  for (int c = lane; c < cells; c += kWarp) counts[c] = 0;
  __syncwarp();

  // Window position (a, b) of this lane steps on by kWarp positions, row-major.
  // Kept as a pair so that no window * window is formed: it passes 32 bits
  // beyond window 46340.
  const long long h = window / 2;
  long long a = window > 0 ? lane / window : window;
  long long b = window > 0 ? lane % window : 0;
  for (; a < window; b += kWarp) {
    while (b >= window) {
      b -= window;
      ++a;
    }
    if (a >= window) break;
    const int y1 = clamp_index(r + a, tile_rows - 1);
    const int x1 = clamp_index(x - h + b, width - 1);
    const int y2 = clamp_index(y1 + dy, tile_rows - 1);
    const int x2 = clamp_index(x1 + dx, width - 1);
    float v1 = __ldg(&input[static_cast<unsigned long>(y1) * width + x1]);
    float v2 = __ldg(&input[static_cast<unsigned long>(y2) * width + x2]);
    if (log_scale) {
      v1 = decibels(v1);
      v2 = decibels(v2);
    }
    const int q1 = quantise(v1, value_min, value_scale, levels);
    const int q2 = quantise(v2, value_min, value_scale, levels);
    atomicAdd(&counts[q1 * levels + q2], 1u);
    atomicAdd(&counts[q2 * levels + q1], 1u);
  }
  __syncwarp();
  if (lane != 0) return;

  float features[kGlcmFeatureCount];
  glcm_features(counts, levels, features);
  const unsigned long pixel = static_cast<unsigned long>(r) * out_width + x;
  for (int k = 0; k < kGlcmFeatureCount; ++k)
    output[static_cast<unsigned long>(k) * static_cast<unsigned long>(plane_stride) + pixel] +=
        features[k];
}

// Scales band_count planes of pixel_count floats, stored back to back.
__global__ void kernel_glcm_avg_divide(float* data, int pixel_count, int band_count, float factor) {
  const unsigned long i = static_cast<unsigned long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= static_cast<unsigned long>(pixel_count < 0 ? 0 : pixel_count)) return;
  for (int b = 0; b < band_count; ++b)
    data[static_cast<unsigned long>(b) * static_cast<unsigned long>(pixel_count) + i] *= factor;
}

void launch_glcm_kernel(const float* input, float* output, int width, int tile_rows,
                        int out_width, int out_rows, int window, int levels, float value_min,
                        float value_max, int dx, int dy, int band_count,
                        unsigned long plane_stride, bool log_scale, cudaStream_t stream) {
  (void)band_count;  // the kernel always writes all 18 features
  if (out_width <= 0 || out_rows <= 0) return;
  const float value_scale = value_max > value_min ? 1.0f / (value_max - value_min) : 1.0f;
  const dim3 grid(blocks_for(out_width, kWarpsPerBlock), out_rows < 0 ? 0 : out_rows);
  const size_t shared = size_t(kWarpsPerBlock) * levels * levels * sizeof(unsigned int);
  GV_LAUNCH(grid, kGlcmBlock, shared, stream, GV_SYNCS_THREADS, kernel_glcm)(
      input, output, width, tile_rows, out_width, out_rows, window, levels, value_min,
      value_scale, dx, dy, static_cast<int>(plane_stride), log_scale);
}

void launch_glcm_avg_divide(float* data, int pixel_count, int band_count, int divisor,
                            cudaStream_t stream) {
  if (pixel_count <= 0) return;
  const float factor = 1.0f / float(divisor);
  GV_LAUNCH(blocks_for(pixel_count, kDivideBlock), kDivideBlock, 0, stream, GV_NO_SYNC,
            kernel_glcm_avg_divide)(data, pixel_count, band_count, factor);
}
