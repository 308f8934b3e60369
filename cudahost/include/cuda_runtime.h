#pragma once
// The host stand-in for the CUDA runtime: the same kernel sources compile
// against this header with the host C++ compiler and run on the CPU.
// Test hooks (device memory size, failure injection, launch log, reset) are
// in "cudahost/testing.h".

// launch.h comes before the device qualifiers: the standard headers it
// includes use __noinline__ as an attribute name.
#include "cudahost/vector_types.h"
#include "cudahost/runtime_api.h"
#include "cudahost/launch.h"
#include "cudahost/device_builtins.h"
#include "cudahost/texture_fetch.h"
