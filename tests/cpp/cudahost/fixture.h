/*
 * Test support: a fixture that resets the CUDA host library to its defaults and clears the last
 * error before and after every test, and a typed, move-free device buffer that allocates, uploads,
 * downloads and fills through the runtime's own calls. DeviceBuffer reports failures as test
 * failures, not exceptions.
 */
#pragma once
// Shared pieces of the stand-in's tests: a fixture that starts and ends every
// test from the stand-in's defaults, and a device buffer moved through the
// runtime's own copies.

#include <gtest/gtest.h>

#include <vector>

#include <cuda_runtime.h>

#include "cudahost/testing.h"

class CudaHostTest : public ::testing::Test {
protected:
    // Resetting and clearing on both sides keeps an injected failure, a resized device or a
    // leftover error from leaking into the next test.
    void SetUp() override {
        cudahost::testing::reset();
        (void)cudaGetLastError();
    }
    void TearDown() override {
        cudahost::testing::reset();
        (void)cudaGetLastError();
    }
};

template <class T> class DeviceBuffer {
public:
    explicit DeviceBuffer(std::size_t count) : count_(count) {
        EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&data_), count * sizeof(T)), cudaSuccess);
    }
    explicit DeviceBuffer(const std::vector<T>& values) : DeviceBuffer(values.size()) { upload(values); }
    ~DeviceBuffer() { cudaFree(data_); }
    // A copy would free the same device pointer twice.
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;

    T* get() const { return data_; }
    // Copies values.size() elements, so callers keep that within the count given at construction.
    void upload(const std::vector<T>& values) {
        ASSERT_EQ(cudaMemcpy(data_, values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    std::vector<T> download() const {
        std::vector<T> values(count_);
        // EXPECT is used here because gtest's ASSERT macros can appear only in functions that
        // return void.
        EXPECT_EQ(cudaMemcpy(values.data(), data_, count_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return values;
    }
    void fill_bytes(int value) { ASSERT_EQ(cudaMemset(data_, value, count_ * sizeof(T)), cudaSuccess); }

private:
    T* data_ = nullptr;
    std::size_t count_;
};
