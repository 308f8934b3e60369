#pragma once
// Texture fetches of the device language over the stand-in's CUDA arrays.
// Only single-channel 32-bit float arrays can be fetched.

#include "cudahost/runtime_api.h"

namespace cudahost {
namespace detail {
// Point or linear fetch at unnormalised (or normalised, if the texture says
// so) coordinates, with the texture's addressing. Linear filtering weighs the
// four texels with 8-bit fractional weights, as the hardware's 9-bit
// fixed-point filter does. An unknown texture object is a kernel fault.
float fetch_float_2d(cudaTextureObject_t texture, float x, float y);
}  // namespace detail
}  // namespace cudahost

template <class T> T tex2D(cudaTextureObject_t texture, float x, float y);

template <> inline float tex2D<float>(cudaTextureObject_t texture, float x, float y) {
    return cudahost::detail::fetch_float_2d(texture, x, y);
}
