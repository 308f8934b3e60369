// Zeroing and copying of host buffers, whole pieces and tails alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/host_fill.h"

namespace {

class ZeroHostMemory : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ZeroHostMemory, ClearsExactlyTheRangeItIsGiven) {
  const uint64_t bytes = GetParam();
  std::vector<unsigned char> buffer(bytes + 2, 0xAB);
  zero_host_memory(buffer.data() + 1, bytes);
  EXPECT_EQ(buffer.front(), 0xAB);
  EXPECT_EQ(buffer.back(), 0xAB);
  uint64_t left = 0;
  for (uint64_t i = 1; i <= bytes; ++i) left += buffer[i] != 0;
  EXPECT_EQ(left, 0u);
}

const auto kSizes = ::testing::Values(uint64_t{0}, uint64_t{1}, (uint64_t{8} << 20) - 1,
                                      uint64_t{8} << 20, (uint64_t{8} << 20) + 5,
                                      (uint64_t{13} << 20) + 4095);

INSTANTIATE_TEST_SUITE_P(Sizes, ZeroHostMemory, kSizes);

class CopyHostMemory : public ::testing::TestWithParam<uint64_t> {};

// Every byte lands at its own offset (a piece copied to the wrong place or
// twice shows), and nothing beyond the range is written.
TEST_P(CopyHostMemory, CopiesExactlyTheRangeItIsGiven) {
  const uint64_t bytes = GetParam();
  std::vector<unsigned char> source(bytes);
  for (uint64_t i = 0; i < bytes; ++i) source[i] = static_cast<unsigned char>(i % 251);  // 251: prime, so no two pieces match
  std::vector<unsigned char> target(bytes + 2, 0xAB);
  copy_host_memory(target.data() + 1, source.data(), bytes);
  EXPECT_EQ(target.front(), 0xAB);
  EXPECT_EQ(target.back(), 0xAB);
  uint64_t wrong = 0;
  for (uint64_t i = 0; i < bytes; ++i) wrong += target[i + 1] != source[i];
  EXPECT_EQ(wrong, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CopyHostMemory, kSizes);

}  // namespace
