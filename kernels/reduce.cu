// Zonal and temporal reductions: the per-zone reduction and the per-pixel
// temporal reduction.
#include "kernels/device.h"
#include "kernels/launchers.h"
#include "pipeline/temporal_op.h"

namespace {

// One thread per pixel; neither kernel shares data within a block.
constexpr int kReduceBlock = 256;
// The float32 nearest to 1e-6, added to the divisor of a ratio.
constexpr float kRatioGuard = 1e-6f;
// Below this a trend's denominator counts as zero.
constexpr float kTrendDenominatorEpsilon = 1e-10f;
constexpr float kLargestFloat = 3.4028235e38f;

__device__ __forceinline__ float quiet_nan() { return __uint_as_float(0x7fc00000u); }

// Lowers (or raises, with `lower` false) the float at p to v by a
// compare-and-swap loop on its bit pattern; a lost race retries with the
// value found. NaN candidates are skipped by the caller.
__device__ __forceinline__ void atomic_extreme(float* p, float v, bool lower) {
  unsigned int* bits = reinterpret_cast<unsigned int*>(p);
  unsigned int seen = *reinterpret_cast<volatile unsigned int*>(bits);
  while (lower ? !(v >= __uint_as_float(seen)) : !(v <= __uint_as_float(seen))) {
    const unsigned int assumed = seen;
    seen = atomicCAS(bits, assumed, __float_as_uint(v));
    if (seen == assumed) break;
  }
}

}  // namespace

// Adds every pixel whose zone id lies in 1..zone_count to that zone's
// accumulators. Counts and sums are 64-bit: a float32 sum stops growing at
// 2^24 and one chunk may hold far more pixels of a zone than that.
__global__ void kernel_zonal_reduction(const float* values, const unsigned short* zone_ids,
                                       unsigned long pixel_count, unsigned long long* counts,
                                       double* sums, double* sums_sq, float* mins, float* maxs,
                                       int zone_count) {
  const unsigned long i = static_cast<unsigned long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= pixel_count) return;
  const unsigned int z = zone_ids[i];
  if (z < 1u || z > (static_cast<unsigned int>(zone_count) & 0xffffu)) return;
  const float v = values[i];
  const double dv = v;
  atomicAdd(&counts[z], 1ull);
  atomicAdd(&sums[z], dv);
  atomicAdd(&sums_sq[z], dv * dv);
  // A NaN counts and poisons the sums, but never becomes a minimum or a
  // maximum, so those do not depend on the order in which pixels arrive.
  if (gv_is_nan(v)) return;
  atomic_extreme(&mins[z], v, true);
  atomic_extreme(&maxs[z], v, false);
}

// One output value per pixel from the stack of layers. Layers t0 and t1 are
// read only by the operations that use them.
__global__ void kernel_temporal(const float* const* layers, float* output,
                                unsigned long pixel_count, int layer_count, int op, int t0,
                                int t1, const float* times, float trend_denominator) {
  const unsigned long i = static_cast<unsigned long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= pixel_count) return;
  const float count = static_cast<float>(layer_count);
  switch (op) {
    case TEMPORAL_DIFF: output[i] = layers[t1][i] - layers[t0][i]; return;
    case TEMPORAL_RATIO: output[i] = layers[t1][i] / (layers[t0][i] + kRatioGuard); return;
    case TEMPORAL_ANOMALY_BASELINE: output[i] = layers[t0][i] - layers[t1][i]; return;
    case TEMPORAL_ANOMALY_MEAN:
    case TEMPORAL_MEAN: {
      float sum = 0.0f;
      for (int t = 0; t < layer_count; ++t) sum += layers[t][i];
      output[i] = op == TEMPORAL_MEAN ? sum / count : layers[t0][i] - sum / count;
      return;
    }
    case TEMPORAL_TREND: {
      if (fabsf(trend_denominator) <= kTrendDenominatorEpsilon) {
        output[i] = 0.0f;
        return;
      }
      float sum_tv = 0.0f, sum_t = 0.0f, sum_v = 0.0f;
      bool finite = true;
      for (int t = 0; t < layer_count; ++t) {
        const float v = layers[t][i];
        finite = finite && gv_is_finite(v);
        sum_tv += times[t] * v;
        sum_t += times[t];
        sum_v += v;
      }
      // No line fits through a value that is not finite; the sums would give
      // an infinity or NaN depending on how the float times add up.
      output[i] = finite ? (count * sum_tv - sum_t * sum_v) / trend_denominator : quiet_nan();
      return;
    }
    case TEMPORAL_STD: {
      // Deviations from the first layer keep the one-pass formula exact for
      // a constant stack of large values (the variance does not change).
      const float origin = layers[0][i];
      float sum_d = 0.0f, sum_d2 = 0.0f;
      bool finite = true;
      for (int t = 0; t < layer_count; ++t) {
        const float v = layers[t][i];
        finite = finite && gv_is_finite(v);
        const float d = v - origin;
        sum_d += d;
        sum_d2 += d * d;
      }
      // A NaN or infinite layer has no spread: NaN, which the clamp at 0
      // below would otherwise turn into 0.
      const float mean_d = sum_d / count;
      output[i] = finite ? sqrtf(fmaxf(0.0f, sum_d2 / count - mean_d * mean_d)) : quiet_nan();
      return;
    }
    case TEMPORAL_MIN:
    case TEMPORAL_MAX: {
      // NaN layers are skipped; infinities are values like any other.
      float m = op == TEMPORAL_MIN ? kLargestFloat : -kLargestFloat;
      for (int t = 0; t < layer_count; ++t) {
        const float v = layers[t][i];
        if (gv_is_nan(v)) continue;
        m = op == TEMPORAL_MIN ? fminf(m, v) : fmaxf(m, v);
      }
      output[i] = m;
      return;
    }
    default:
      return;  // an unknown code leaves the output as it was
  }
}

void launch_zonal_reduction(const float* values, const unsigned short* zone_ids,
                            unsigned long pixel_count, unsigned long long* counts, double* sums,
                            double* sums_sq, float* mins, float* maxs, int zone_count,
                            cudaStream_t stream) {
  if (pixel_count == 0) return;
  const unsigned int blocks = static_cast<unsigned int>((pixel_count + kReduceBlock - 1) / kReduceBlock);
  GV_LAUNCH(dim3(blocks), dim3(kReduceBlock), 0, stream, GV_NO_SYNC, kernel_zonal_reduction)
  (values, zone_ids, pixel_count, counts, sums, sums_sq, mins, maxs, zone_count);
}

void launch_temporal_kernel(const float* const* layers, float* output, unsigned long pixel_count,
                            int layer_count, int op, int t0, int t1, const float* times,
                            float trend_denominator, cudaStream_t stream) {
  if (pixel_count == 0) return;
  const unsigned int blocks = static_cast<unsigned int>((pixel_count + kReduceBlock - 1) / kReduceBlock);
  GV_LAUNCH(dim3(blocks), dim3(kReduceBlock), 0, stream, GV_NO_SYNC, kernel_temporal)
  (layers, output, pixel_count, layer_count, op, t0, t1, times, trend_denominator);
}
