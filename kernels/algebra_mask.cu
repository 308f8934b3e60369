// Band math and the clip mask: the stack machine that evaluates a compiled
// expression per pixel, and the mask that keeps the pixels inside the clip's
// spans.
#include "kernels/device.h"
#include "kernels/launchers.h"

namespace {

// One thread evaluates the program for four consecutive pixels at a time, so
// band planes and the output move in 16-byte accesses.
constexpr int kAlgebraBlock = 256;
constexpr int kPixelsPerThread = 4;
constexpr int kMaskBlock = 256;
// The float32 nearest to 1e-6, added to every divisor.
constexpr float kDivisionGuard = 1e-6f;

__device__ __forceinline__ float binary_op(int opcode, float a, float b) {
  switch (opcode) {
    case ADD: return a + b;
    case SUB: return a - b;
    case MUL: return a * b;
    case DIV: return __fdividef(a, b + kDivisionGuard);
    case GT: return a > b ? 1.0f : 0.0f;
    case LT: return a < b ? 1.0f : 0.0f;
    case GE: return a >= b ? 1.0f : 0.0f;
    case LE: return a <= b ? 1.0f : 0.0f;
    case EQ: return a == b ? 1.0f : 0.0f;
    case NE: return a != b ? 1.0f : 0.0f;  // true when either is NaN
    case AND: return a * b;
    case OR: return fmaxf(a, b);
    case MIN: return fminf(a, b);
    default: return fmaxf(a, b);  // MAX
  }
}

// Three operands, deepest first.
__device__ __forceinline__ float ternary_op(int opcode, float x, float y, float z) {
  switch (opcode) {
    case SELECT: return fmaf(y, x, z * (1.0f - x));  // x: condition, y: then, z: else
    case BETWEEN: return (x >= y && x <= z) ? 1.0f : 0.0f;
    default: return fmaxf(y, fminf(x, z));  // CLAMP: lo wins when lo > hi
  }
}

__device__ __forceinline__ bool is_binary(int opcode) {
  return (opcode >= ADD && opcode <= DIV) || (opcode >= GT && opcode <= OR) || opcode == MIN ||
         opcode == MAX;
}

__device__ __forceinline__ bool is_ternary(int opcode) {
  return opcode == SELECT || opcode == BETWEEN || opcode == CLAMP;
}

__device__ __forceinline__ float4 lanes4(float4 a, float4 b, int opcode) {
  return make_float4(binary_op(opcode, a.x, b.x), binary_op(opcode, a.y, b.y),
                     binary_op(opcode, a.z, b.z), binary_op(opcode, a.w, b.w));
}

__device__ __forceinline__ float4 lanes4(float4 a, float4 b, float4 c, int opcode) {
  return make_float4(ternary_op(opcode, a.x, b.x, c.x), ternary_op(opcode, a.y, b.y, c.y),
                     ternary_op(opcode, a.z, b.z, c.z), ternary_op(opcode, a.w, b.w, c.w));
}

}  // namespace

// Evaluates the program for every pixel; the result is the bottom stack entry
// (0 when the program leaves nothing). The program is trusted: its depth and
// operands were checked when the plan was compiled.
__global__ void kernel_raster_algebra(const Instruction* program, int program_length,
                                      const float* const* band_planes, float* output,
                                      unsigned long pixel_count) {
  const unsigned long g = static_cast<unsigned long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const unsigned long stride = static_cast<unsigned long>(gridDim.x) * blockDim.x;

  for (unsigned long p = kPixelsPerThread * g; p + 3 < pixel_count;
       p += kPixelsPerThread * stride) {
    float4 stack[kAlgebraStackDepth];
    int depth = 0;
    for (int i = 0; i < program_length; ++i) {
      const Instruction ins = program[i];
      const int op = ins.opcode;
      if (op == LOAD_BAND) {
        stack[depth++] = gv_load_float4(band_planes[ins.band_slot] + p);
      } else if (op == PUSH_CONST) {
        stack[depth++] = make_float4(ins.value, ins.value, ins.value, ins.value);
      } else if (op == NOT) {
        const float4 t = stack[depth - 1];
        stack[depth - 1] = make_float4(1.0f - t.x, 1.0f - t.y, 1.0f - t.z, 1.0f - t.w);
      } else if (is_binary(op)) {
        stack[depth - 2] = lanes4(stack[depth - 2], stack[depth - 1], op);
        --depth;
      } else if (is_ternary(op)) {
        stack[depth - 3] = lanes4(stack[depth - 3], stack[depth - 2], stack[depth - 1], op);
        depth -= 2;
      }
    }
    gv_store_float4(output + p, depth > 0 ? stack[0] : make_float4(0.0f, 0.0f, 0.0f, 0.0f));
  }

  // The last pixel_count mod 4 pixels, one per thread.
  const unsigned long q = kPixelsPerThread * (pixel_count / kPixelsPerThread) + g;
  if (q < pixel_count) {
    float stack[kAlgebraStackDepth];
    int depth = 0;
    for (int i = 0; i < program_length; ++i) {
      const Instruction ins = program[i];
      const int op = ins.opcode;
      if (op == LOAD_BAND) {
        stack[depth++] = __ldg(band_planes[ins.band_slot] + q);
      } else if (op == PUSH_CONST) {
        stack[depth++] = ins.value;
      } else if (op == NOT) {
        stack[depth - 1] = 1.0f - stack[depth - 1];
      } else if (is_binary(op)) {
        stack[depth - 2] = binary_op(op, stack[depth - 2], stack[depth - 1]);
        --depth;
      } else if (is_ternary(op)) {
        stack[depth - 3] = ternary_op(op, stack[depth - 3], stack[depth - 2], stack[depth - 1]);
        depth -= 2;
      }
    }
    output[q] = depth > 0 ? stack[0] : 0.0f;
  }
}

// Keeps the pixels inside a span of their row and zeroes the others
// (multiplying, so NaN and infinities outside stay NaN).
__global__ void kernel_apply_mask(float* data, unsigned long pixel_count, int width,
                                  const GpuSpanRow* span_rows) {
  const unsigned long i = static_cast<unsigned long>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= pixel_count) return;
  const unsigned long row = i / static_cast<unsigned long>(width);
  const int column = static_cast<int>(i % static_cast<unsigned long>(width));
  const GpuSpanRow& spans = span_rows[row];
  bool inside = false;
  for (int s = 0; s < spans.span_count; ++s) {
    if (spans.spans[s][0] <= column && spans.spans[s][1] >= column) {
      inside = true;
      break;
    }
  }
  data[i] = data[i] * (inside ? 1.0f : 0.0f);
}

void launch_raster_algebra(const Instruction* program, int program_length,
                           const float* const* band_planes, float* output,
                           unsigned long pixel_count, cudaStream_t stream) {
  if (pixel_count == 0) return;
  const unsigned long groups = (pixel_count + kPixelsPerThread - 1) / kPixelsPerThread;
  const unsigned int blocks = static_cast<unsigned int>((groups + kAlgebraBlock - 1) / kAlgebraBlock);
  GV_LAUNCH(dim3(blocks), dim3(kAlgebraBlock), 0, stream, GV_NO_SYNC, kernel_raster_algebra)
  (program, program_length, band_planes, output, pixel_count);
}

void launch_apply_mask(float* data, unsigned long pixel_count, int width,
                       const GpuSpanRow* span_rows, cudaStream_t stream) {
  if (pixel_count == 0 || span_rows == nullptr) return;
  const unsigned int blocks = static_cast<unsigned int>((pixel_count + kMaskBlock - 1) / kMaskBlock);
  GV_LAUNCH(dim3(blocks), dim3(kMaskBlock), 0, stream, GV_NO_SYNC, kernel_apply_mask)
  (data, pixel_count, width, span_rows);
}
