// The band-math stack machine and the clip mask, run through their launchers
// on the host stand-in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "cudahost/testing.h"
#include "kernels/launchers.h"

namespace {

// Used both as an input value and as a marker in expected outputs; a NaN marker is checked with
// std::isnan, because EXPECT_FLOAT_EQ never matches NaN.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The braces fill Instruction in the order opcode, constant, slot; a LOAD_BAND reads plane `slot`
// through the pointer table, and the other two helpers pass -1 as the slot.
Instruction load(int slot) { return {LOAD_BAND, 0.0f, slot}; }
Instruction push(float v) { return {PUSH_CONST, v, -1}; }
Instruction op(int code) { return {code, 0.0f, -1}; }

// Device buffers that free themselves.
template <class T>
struct DeviceBuffer {
  T* ptr = nullptr;
  // The size is raised to at least one element, so an empty program or a zero-pixel plane still
  // gets a real allocation to copy into and pass to the launcher.
  explicit DeviceBuffer(size_t n) {
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&ptr), sizeof(T) * std::max<size_t>(n, 1)),
              cudaSuccess);
  }
  ~DeviceBuffer() { cudaFree(ptr); }
  // Copying is deleted so two objects never call cudaFree on the same pointer; this is also why
  // run_program keeps its planes behind heap pointers.
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
};

// Runs a program over planes (one vector per slot, all of one length) and
// returns the output plane.
std::vector<float> run_program(const std::vector<Instruction>& program,
                               const std::vector<std::vector<float>>& planes) {
  // All planes are taken to share the first plane's length; with no planes the pixel count is 0.
  const size_t n = planes.empty() ? 0 : planes[0].size();
  DeviceBuffer<Instruction> dev_program(program.size());
  cudaMemcpy(dev_program.ptr, program.data(), sizeof(Instruction) * program.size(),
             cudaMemcpyHostToDevice);
  std::vector<DeviceBuffer<float>*> buffers;
  std::vector<float*> pointers;
  for (const auto& plane : planes) {
    // The planes are held as raw pointers because DeviceBuffer cannot be copied into the vector;
    // they are deleted only after the result is read back.
    buffers.push_back(new DeviceBuffer<float>(n));
    cudaMemcpy(buffers.back()->ptr, plane.data(), sizeof(float) * n, cudaMemcpyHostToDevice);
    pointers.push_back(buffers.back()->ptr);
  }
  // The kernel receives this device-side array of plane pointers, so LOAD_BAND k reads plane k
  // through table[k].
  DeviceBuffer<float*> table(pointers.size());
  cudaMemcpy(table.ptr, pointers.data(), sizeof(float*) * pointers.size(), cudaMemcpyHostToDevice);
  DeviceBuffer<float> out(n);
  cudaStream_t stream;
  cudaStreamCreate(&stream);
  launch_raster_algebra(dev_program.ptr, int(program.size()), table.ptr, out.ptr, n, stream);
  // Synchronising here both finishes the kernel before the copy back and brings any fault the
  // kernel raised into this EXPECT.
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  cudaStreamDestroy(stream);
  std::vector<float> result(n);
  cudaMemcpy(result.data(), out.ptr, sizeof(float) * n, cudaMemcpyDeviceToHost);
  for (auto* b : buffers) delete b;
  return result;
}

struct ProgramCase {
  const char* name;
  std::vector<Instruction> program;
  std::vector<std::vector<float>> planes;  // slot -> 4 pixel values
  std::vector<float> expected;             // NaN means "expect NaN"
};

class AlgebraKernel : public ::testing::Test {
 protected:
  void SetUp() override { cudahost::testing::reset(); }
};

TEST_F(AlgebraKernel, OperatorSemanticsIncludingNaNRules) {
  const std::vector<float> a = {3.0f, -2.0f, kNaN, 7.0f};
  const std::vector<float> b = {1.0f, -2.0f, 0.0f, kNaN};
  // Worked rules: `a` has NaN at pixel 2 and `b` at pixel 3. A division by 0 uses 1e-6 as the
  // divisor. NOT gives 1 - x (b's -2 gives 3). SELECT with c = 0.5 gives 0.5·10 + 0.5·20 = 15.
  // CLAMP of NaN gives the upper bound, and with lo > hi it gives lo. OR, MIN and MAX return the
  // other operand when exactly one is NaN, while SUB and AND keep NaN.
  const ProgramCase cases[] = {
      {"copy", {load(0)}, {a}, a},
      {"double", {load(0), push(2.0f), op(MUL)}, {a}, {6.0f, -4.0f, kNaN, 14.0f}},
      {"empty program writes zeros", {}, {a}, {0, 0, 0, 0}},
      {"two entries left: the bottom one", {push(1.0f), push(2.0f)}, {a}, {1, 1, 1, 1}},
      {"division guard", {push(5.0f), push(0.0f), op(DIV)}, {a},
       {5.0f / 1e-6f, 5.0f / 1e-6f, 5.0f / 1e-6f, 5.0f / 1e-6f}},
      {"sub is a minus b", {load(0), load(1), op(SUB)}, {a, b}, {2.0f, 0.0f, kNaN, kNaN}},
      {"gt", {load(0), load(1), op(GT)}, {a, b}, {1, 0, 0, 0}},
      {"lt", {load(0), load(1), op(LT)}, {a, b}, {0, 0, 0, 0}},
      {"ge", {load(0), load(1), op(GE)}, {a, b}, {1, 1, 0, 0}},
      {"le", {load(0), load(1), op(LE)}, {a, b}, {0, 1, 0, 0}},
      {"eq", {load(0), load(1), op(EQ)}, {a, b}, {0, 1, 0, 0}},
      {"ne is true with NaN", {load(0), load(1), op(NE)}, {a, b}, {1, 0, 1, 1}},
      {"eq of NaN with itself", {load(0), load(0), op(EQ)}, {a}, {1, 1, 0, 1}},
      {"ne of NaN with itself", {load(0), load(0), op(NE)}, {a}, {0, 0, 1, 0}},
      {"and multiplies", {load(0), load(1), op(AND)}, {a, b}, {3.0f, 4.0f, kNaN, kNaN}},
      {"or ignores one NaN", {load(0), load(1), op(OR)}, {a, b}, {3.0f, -2.0f, 0.0f, 7.0f}},
      {"min ignores one NaN", {load(0), load(1), op(MIN)}, {a, b}, {1.0f, -2.0f, 0.0f, 7.0f}},
      {"max ignores one NaN", {load(0), load(1), op(MAX)}, {a, b}, {3.0f, -2.0f, 0.0f, 7.0f}},
      {"not", {load(0), op(NOT)}, {b}, {0.0f, 3.0f, 1.0f, kNaN}},
      {"select c=1,0,0.5", {load(0), push(10.0f), push(20.0f), op(SELECT)},
       {{1.0f, 0.0f, 0.5f, 1.0f}}, {10.0f, 20.0f, 15.0f, 10.0f}},
      {"between is inclusive", {load(0), push(2.0f), push(5.0f), op(BETWEEN)},
       {{2.0f, 5.0f, 5.5f, kNaN}}, {1, 1, 0, 0}},
      {"clamp to [2,5]", {load(0), push(2.0f), push(5.0f), op(CLAMP)},
       {{7.0f, 1.0f, 3.0f, kNaN}}, {5.0f, 2.0f, 3.0f, 5.0f}},
      {"clamp with lo > hi gives lo", {load(0), push(5.0f), push(2.0f), op(CLAMP)},
       {{7.0f, 1.0f, 3.0f, 5.0f}}, {5.0f, 5.0f, 5.0f, 5.0f}},
      {"unknown opcodes are skipped", {load(0), op(20), push(1.0f), op(-1), op(ADD)}, {a},
       {4.0f, -1.0f, kNaN, 8.0f}},
  };
  // 4 pixels run through the four-pixel path only, 3 through the one-pixel
  // tail only (it keeps a stack of its own for NOT and the three-operand
  // codes), 7 through both; pixel i holds the case's values[i % 4].
  for (const size_t n : {4u, 3u, 7u}) {
    for (const ProgramCase& c : cases) {
      std::vector<std::vector<float>> planes;
      for (const std::vector<float>& plane : c.planes) {
        planes.emplace_back(n);
        // Each case lists four values; pixel i takes value i % 4, so with n = 7 pixels 4 to 6
        // repeat values 0 to 2 and every path sees every case.
        for (size_t i = 0; i < n; ++i) planes.back()[i] = plane[i % plane.size()];
      }
      const std::vector<float> out = run_program(c.program, planes);
      ASSERT_EQ(out.size(), n) << c.name;
      for (size_t i = 0; i < n; ++i) {
        // The expectations are cycled the same way, so one four-entry list covers n = 3, 4 and 7.
        const float expected = c.expected[i % c.expected.size()];
        if (std::isnan(expected))
          EXPECT_TRUE(std::isnan(out[i])) << c.name << " n " << n << " pixel " << i << " = " << out[i];
        else
          EXPECT_FLOAT_EQ(out[i], expected) << c.name << " n " << n << " pixel " << i;
      }
    }
  }
}

TEST_F(AlgebraKernel, TailPixelsBeyondTheGroupsOfFour) {
  // These sizes leave 1, 3, 1, 2 and 3 pixels after the last full group of four; 1027 is 256
  // groups plus 3.
  for (size_t n : {1u, 3u, 5u, 6u, 7u, 1027u}) {
    std::vector<float> plane(n);
    for (size_t i = 0; i < n; ++i) plane[i] = float(i) + 0.5f;
    const std::vector<float> out = run_program({load(0), push(1.0f), op(ADD)}, {plane});
    // The exact comparison holds because i + 0.5 and i + 1.5 are exactly representable for every i
    // below 1027.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], float(i) + 1.5f) << "n " << n << " i " << i;
  }
}

TEST_F(AlgebraKernel, LaunchesOneThreadPerGroupOfFour) {
  // Pairs of pixels and expected blocks: 1025 pixels make 257 groups of four, and 257 threads in
  // blocks of 256 need 2 blocks; 4097 make 1025 groups, so 5 blocks.
  const size_t sizes[][2] = {{1025, 2}, {1024, 1}, {4097, 5}, {1, 1}};
  for (const auto& s : sizes) {
    std::vector<float> plane(s[0], 1.0f);
    cudahost::testing::clear_launch_log();
    run_program({load(0)}, {plane});
    const auto log = cudahost::testing::launch_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kernel, "kernel_raster_algebra");
    EXPECT_EQ(log[0].grid.x, s[1]) << s[0];
    EXPECT_EQ(log[0].block.x, 256u);
    EXPECT_EQ(log[0].shared_bytes, 0u);
  }
}

TEST_F(AlgebraKernel, MisalignedPlaneIsAFaultAtTheNextSynchronisation) {
  const std::vector<Instruction> program = {load(0)};
  DeviceBuffer<Instruction> dev_program(1);
  cudaMemcpy(dev_program.ptr, program.data(), sizeof(Instruction), cudaMemcpyHostToDevice);
  DeviceBuffer<float> plane(16), out(16);
  // One float past the allocation start leaves the plane 4 bytes off the 16-byte boundary that the
  // four-pixel loads need.
  float* misaligned = plane.ptr + 1;
  DeviceBuffer<float*> table(1);
  cudaMemcpy(table.ptr, &misaligned, sizeof(float*), cudaMemcpyHostToDevice);
  cudaStream_t stream;
  cudaStreamCreate(&stream);
  launch_raster_algebra(dev_program.ptr, 1, table.ptr, out.ptr, 8, stream);
  const cudaError_t sync = cudaStreamSynchronize(stream);
  // The launch itself reports nothing; the fault shows up only when the stream is synchronised.
  EXPECT_EQ(sync, cudaErrorMisalignedAddress);
  EXPECT_STREQ(cudaGetErrorString(sync), "misaligned address");
  // The recorded fault is cleared before the stream is destroyed, so it does not carry into later
  // calls.
  cudahost::testing::reset();
  cudaStreamDestroy(stream);
}

// Mask of one chunk: rows x width pixels, one GpuSpanRow per row.
std::vector<float> run_mask(const std::vector<float>& data, int width,
                            const std::vector<GpuSpanRow>& rows) {
  DeviceBuffer<float> dev(data.size());
  cudaMemcpy(dev.ptr, data.data(), sizeof(float) * data.size(), cudaMemcpyHostToDevice);
  DeviceBuffer<GpuSpanRow> spans(rows.size());
  cudaMemcpy(spans.ptr, rows.data(), sizeof(GpuSpanRow) * rows.size(), cudaMemcpyHostToDevice);
  cudaStream_t stream;
  cudaStreamCreate(&stream);
  // The mask is applied in place, which is why the result is read back from the same buffer that
  // was uploaded.
  launch_apply_mask(dev.ptr, data.size(), width, spans.ptr, stream);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  cudaStreamDestroy(stream);
  std::vector<float> out(data.size());
  cudaMemcpy(out.data(), dev.ptr, sizeof(float) * data.size(), cudaMemcpyDeviceToHost);
  return out;
}

GpuSpanRow spans_of(std::vector<std::pair<int, int>> spans) {
  GpuSpanRow row;
  // Zeroing first leaves every unused span slot at {0, 0}, with only the first span_count entries
  // meaningful.
  std::memset(&row, 0, sizeof row);
  row.span_count = int(spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    row.spans[i][0] = spans[i].first;
    row.spans[i][1] = spans[i].second;
  }
  return row;
}

TEST(MaskKernel, KeepsColumnsInsideInclusiveSpansPerRow) {
  cudahost::testing::reset();
  const int width = 8;
  std::vector<float> data(4 * width);
  for (size_t i = 0; i < data.size(); ++i) data[i] = float(i + 1);
  // Column 7 lies outside row 0's span 3..5, yet the result keeps NaN there instead of 0.
  data[7] = kNaN;         // row 0, column 7: outside, stays NaN
  data[width + 0] = -3;   // row 1, column 0: inside
  const std::vector<GpuSpanRow> rows = {spans_of({{3, 5}}), spans_of({{0, 1}, {6, 7}}),
                                        spans_of({{5, 3}}), spans_of({})};
  const std::vector<float> out = run_mask(data, width, rows);
  for (int x = 0; x < width; ++x) {
    const bool row0 = x >= 3 && x <= 5;
    if (x == 7)
      EXPECT_TRUE(std::isnan(out[7]));
    else
      EXPECT_EQ(out[x], row0 ? data[x] : 0.0f) << x;
    const bool row1 = x <= 1 || x >= 6;
    EXPECT_EQ(out[width + x], row1 ? data[width + x] : 0.0f) << x;
    EXPECT_EQ(out[2 * width + x], 0.0f) << "reversed span keeps nothing";
    EXPECT_EQ(out[3 * width + x], 0.0f) << "no spans keeps nothing";
  }
}

TEST(MaskKernel, NothingToMaskLaunchesNothing) {
  cudahost::testing::reset();
  cudahost::testing::clear_launch_log();
  DeviceBuffer<float> dev(4);
  DeviceBuffer<GpuSpanRow> spans(1);
  // Zero pixels, and then a null span table, must each return before any launch.
  launch_apply_mask(dev.ptr, 0, 4, spans.ptr, nullptr);
  launch_apply_mask(dev.ptr, 4, 4, nullptr, nullptr);
  EXPECT_TRUE(cudahost::testing::launch_log().empty());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(MaskKernel, OneThreadPerPixel) {
  cudahost::testing::reset();
  // Two rows of 257 pixels make 514 pixels, and one thread per pixel in blocks of 256 needs
  // ceil(514 / 256) = 3 blocks.
  std::vector<float> data(257 * 2, 1.0f);
  std::vector<GpuSpanRow> rows = {spans_of({{0, 256}}), spans_of({{0, 256}})};
  cudahost::testing::clear_launch_log();
  run_mask(data, 257, rows);
  const auto log = cudahost::testing::launch_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kernel, "kernel_apply_mask");
  EXPECT_EQ(log[0].grid.x, 3u);
  EXPECT_EQ(log[0].block.x, 256u);
}

}  // namespace
