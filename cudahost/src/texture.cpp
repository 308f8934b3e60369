// CUDA arrays, texture objects and the device-side texture fetch.

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cudahost/src/state.h"
#include "cudahost/src/stream_work.h"

using namespace cudahost::detail;

namespace {

// Upper bounds on the width and height, in elements, that cudaMallocArray accepts.
constexpr std::size_t kMaxArrayWidth = 131072;
constexpr std::size_t kMaxArrayHeight = 65536;

// Copies the fetch settings from the array and the texture descriptor. texels points into the
// array's own data rather than a copy.
struct TextureObject {
    cudaTextureObject_t handle;
    const float* texels;
    int width;
    int height;
    cudaTextureAddressMode address[2];
    cudaTextureFilterMode filter;
    bool normalized;
    float border;
};

// Handles are (generation << 16) | slot with slot >= 1, so a fetch finds its
// texture without a lock and a stale or made-up handle is recognised.
constexpr std::size_t kTextureSlots = 1 << 16;
// Indexed by the low 16 bits of a handle. Slot 0 is never filled, so any handle with zero low bits
// finds nothing. Stores use release and fetches use acquire, so a fetch that sees the pointer also
// sees the filled object.
std::atomic<TextureObject*> texture_table[kTextureSlots];
// Bumped for each texture created, so a slot reused later gets a new handle: generation 3 in slot
// 5 gives (3 << 16) | 5 = 196613.
std::atomic<std::uint64_t> texture_generation{1};

// Negative widths, or a bit total that is not a multiple of 8, give 0, which cudaMallocArray
// refuses. Example: 32, 0, 0, 0 gives 4 bytes, while 12, 0, 0, 0 gives 0.
std::size_t element_bytes(const cudaChannelFormatDesc& d) {
    if (d.x < 0 || d.y < 0 || d.z < 0 || d.w < 0) return 0;
    const int bits = d.x + d.y + d.z + d.w;
    return bits % 8 == 0 ? static_cast<std::size_t>(bits / 8) : 0;
}

// Texel index along one axis of n texels; -1 means the border colour. Wrap
// and mirror repeat the texels only with normalised coordinates (period n,
// and 2n with every other copy reversed); with unnormalised coordinates they
// clamp, as the hardware does.
int address_texel(long long i, int n, cudaTextureAddressMode mode, bool normalized) {
    if (i >= 0 && i < n) return static_cast<int>(i);
    if (mode == cudaAddressModeBorder) return -1;
    if (normalized && mode == cudaAddressModeWrap) {
        // % keeps the sign of i, hence the correction: with n 4, i -1 gives m -1 and so texel 3.
        const long long m = i % n;
        return static_cast<int>(m < 0 ? m + n : m);
    }
    if (normalized && mode == cudaAddressModeMirror) {
        const long long period = 2LL * n;
        long long m = i % period;
        if (m < 0) m += period;
        // With n 4 the period is 8: i 5 maps to 8 - 1 - 5 = 2, and i -1 gives m 7 and so texel 0.
        return static_cast<int>(m < n ? m : period - 1 - m);
    }
    // Clamp, and also wrap or mirror with unnormalised coordinates: with n 4, i -1 gives 0 and i 6
    // gives 3.
    return i < 0 ? 0 : n - 1;
}

// Floor of a coordinate, kept in a range where every value beyond it
// addresses like the range's end. Repeating modes keep far coordinates too
// (a float beyond 2^24 has no fraction left, so 2^40 loses nothing).
long long floor_index(float c, int n, bool repeats) {
    if (repeats) {
        // NaN has no floor; repeating modes then use index 0.
        if (std::isnan(c)) return 0;
        const float limit = 1099511627776.0f;  // 2^40
        return static_cast<long long>(std::floor(std::fmax(-limit, std::fmin(limit, c))));
    }
    // Without repeats, any index at or below -2, or at or above n + 2, addresses like those ends
    // (clamp or border, also for the i + 1 of linear filtering). Clamping here keeps the float to
    // integer conversion in range. Example: n 4 and c 100 give 6.
    if (!(c > -2.0f)) return -2;  // NaN too
    if (c > static_cast<float>(n) + 2.0f) return static_cast<long long>(n) + 2;
    return static_cast<long long>(std::floor(c));
}

bool repeats(const TextureObject& t, int axis) {
    return t.normalized && (t.address[axis] == cudaAddressModeWrap || t.address[axis] == cudaAddressModeMirror);
}

// x is the column and y the row; the texels are stored row after row, width floats each.
float texel(const TextureObject& t, long long i, long long j) {
    const int x = address_texel(i, t.width, t.address[0], t.normalized);
    const int y = address_texel(j, t.height, t.address[1], t.normalized);
    if (x < 0 || y < 0) return t.border;
    return t.texels[static_cast<std::size_t>(y) * static_cast<std::size_t>(t.width) + static_cast<std::size_t>(x)];
}

// The filter weight as the hardware keeps it: 8 fractional bits.
float fixed_point_weight(float fraction) { return std::nearbyint(fraction * 256.0f) / 256.0f; }

}  // namespace

cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f) {
    return cudaChannelFormatDesc{x, y, z, w, f};
}

cudaError_t cudaMallocArray(cudaArray_t* array, const cudaChannelFormatDesc* desc, size_t width, size_t height,
                            unsigned int flags) {
    const CallGate gate = begin_call("cudaMallocArray");
    if (gate.refusal) return finish_call(gate.refusal);
    // width counts elements and must be positive; a height of 0 asks for a one-dimensional array.
    if (array == nullptr || desc == nullptr || flags != 0 || width == 0 || width > kMaxArrayWidth ||
        height > kMaxArrayHeight || element_bytes(*desc) == 0) {
        return finish_call(cudaErrorInvalidValue);
    }
    auto* a = new cudaArray;
    a->desc = *desc;
    a->width = width;
    a->height = height == 0 ? 1 : height;
    a->element_bytes = element_bytes(*desc);
    const std::size_t bytes = a->bytes();
    RuntimeState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The first test guards the subtraction, which would wrap around after set_device_memory
        // lowers the total below the memory in use. Comparing against total minus used also avoids
        // overflowing used plus bytes.
        if (s.device_used > s.device_total || bytes > s.device_total - s.device_used) {
            delete a;
            return finish_call(cudaErrorMemoryAllocation);
        }
        // The budget is reserved before the host allocation, so concurrent calls cannot both pass
        // the check; it is given back if the allocation fails.
        s.device_used += bytes;
    }
    void* data = nullptr;
    if (posix_memalign(&data, 256, bytes) != 0) {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.device_used -= bytes;
        delete a;
        return finish_call(cudaErrorMemoryAllocation);
    }
    // Filled with the poison byte, so an unwritten float texel reads as a NaN.
    std::memset(data, kPoisonByte, bytes);
    a->data = static_cast<unsigned char*>(data);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.arrays.insert(a);
    *array = a;
    return cudaSuccess;
}

cudaError_t cudaFreeArray(cudaArray_t array) {
    const CallGate gate = begin_call("cudaFreeArray");
    if (gate.refusal && !gate.sticky) return finish_call(gate.refusal);
    // Freeing null does nothing but still reports the sticky fault, if any.
    if (array == nullptr) return finish_call(gate.refusal);
    wait_for_device();  // queued copies and fetches may still use it
    RuntimeState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.arrays.erase(array) == 0) {
            return finish_call(gate.refusal ? gate.refusal : cudaErrorInvalidResourceHandle);
        }
        s.device_used -= array->bytes();
    }
    std::free(array->data);
    delete array;
    return finish_call(gate.refusal);
}

namespace {

// Checks a copy into an array and queues it; the default stream runs it
// before returning, and a pageable source is read before the call returns.
cudaError_t queue_copy_to_array(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src, size_t spitch,
                                size_t width, size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
    // cudaMemcpyDefault is accepted; the registry lookup below tells whether its source is device
    // or host memory.
    if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault) {
        return cudaErrorInvalidMemcpyDirection;
    }
    bool pageable = false;
    {
        RuntimeState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (dst == nullptr || s.arrays.count(dst) == 0) return cudaErrorInvalidResourceHandle;
        // A zero width or height copies nothing and succeeds before src and the pitch are checked.
        if (width == 0 || height == 0) return cudaSuccess;
        if (src == nullptr) return cudaErrorInvalidValue;
        if (spitch < width) return cudaErrorInvalidPitchValue;
        const std::size_t row_bytes = dst->width * dst->element_bytes;
        // width and wOffset are in bytes and are compared with the row's bytes; hOffset and height
        // are in rows. The subtractions keep large offsets from overflowing.
        if (wOffset > row_bytes || width > row_bytes - wOffset || hOffset > dst->height ||
            height > dst->height - hOffset) {
            return cudaErrorInvalidValue;
        }
        // The source extent ends at the last row's width, not at a full pitch: spitch 64, width 40
        // and height 3 give 168 bytes.
        const Allocation* source = find_allocation(src, spitch * (height - 1) + width);
        if (kind == cudaMemcpyDeviceToDevice && source == nullptr) return cudaErrorInvalidValue;
        // A source outside the registry is pageable host memory. The copy then waits until it is
        // done, so the caller may reuse its buffer on return.
        pageable = source == nullptr;
    }
    // The work holds raw dst and src pointers; cudaFreeArray waits for the device before freeing,
    // so the array still exists when the copy runs.
    submit_work(stream, [dst, wOffset, hOffset, src, spitch, width, height] {
        const std::size_t row_bytes = dst->width * dst->element_bytes;
        const auto* from = static_cast<const unsigned char*>(src);
        for (std::size_t r = 0; r < height; ++r) {
            std::memcpy(dst->data + (hOffset + r) * row_bytes + wOffset, from + r * spitch, width);
        }
    }, pageable);
    return cudaSuccess;
}

}  // namespace

cudaError_t cudaMemcpy2DToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src, size_t spitch,
                                size_t width, size_t height, cudaMemcpyKind kind) {
    const CallGate gate = begin_call("cudaMemcpy2DToArray");
    if (gate.refusal) return finish_call(gate.refusal);
    // nullptr names the default stream, so the copy has run by the time the call returns.
    return finish_call(queue_copy_to_array(dst, wOffset, hOffset, src, spitch, width, height, kind, nullptr));
}

cudaError_t cudaMemcpy2DToArrayAsync(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src,
                                     size_t spitch, size_t width, size_t height, cudaMemcpyKind kind,
                                     cudaStream_t stream) {
    const CallGate gate = begin_call("cudaMemcpy2DToArrayAsync");
    if (gate.refusal) return finish_call(gate.refusal);
    if (!is_valid_stream(stream)) return finish_call(cudaErrorInvalidResourceHandle);
    return finish_call(queue_copy_to_array(dst, wOffset, hOffset, src, spitch, width, height, kind, stream));
}

cudaError_t cudaCreateTextureObject(cudaTextureObject_t* pTexObject, const cudaResourceDesc* pResDesc,
                                    const cudaTextureDesc* pTexDesc, const cudaResourceViewDesc* pResViewDesc) {
    const CallGate gate = begin_call("cudaCreateTextureObject");
    if (gate.refusal) return finish_call(gate.refusal);
    // Only array resources are supported, and only without a resource view.
    if (pTexObject == nullptr || pResDesc == nullptr || pTexDesc == nullptr || pResViewDesc != nullptr ||
        pResDesc->resType != cudaResourceTypeArray) {
        return finish_call(cudaErrorInvalidValue);
    }
    for (int axis = 0; axis < 2; ++axis) {
        // Accepts the address modes from wrap to border.
        if (pTexDesc->addressMode[axis] < cudaAddressModeWrap || pTexDesc->addressMode[axis] > cudaAddressModeBorder) {
            return finish_call(cudaErrorInvalidValue);
        }
    }
    if ((pTexDesc->filterMode != cudaFilterModePoint && pTexDesc->filterMode != cudaFilterModeLinear) ||
        pTexDesc->readMode != cudaReadModeElementType) {
        return finish_call(cudaErrorInvalidValue);
    }
    cudaArray_t array = pResDesc->res.array.array;
    RuntimeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (array == nullptr || s.arrays.count(array) == 0) return finish_call(cudaErrorInvalidResourceHandle);
    const cudaChannelFormatDesc& d = array->desc;
    // Fetches read single-channel float arrays only.
    if (d.f != cudaChannelFormatKindFloat || d.x != 32 || d.y != 0 || d.z != 0 || d.w != 0) {
        return finish_call(cudaErrorInvalidValue);
    }
    std::size_t slot = 1;
    while (slot < kTextureSlots && texture_table[slot].load(std::memory_order_relaxed) != nullptr) ++slot;
    if (slot == kTextureSlots) return finish_call(cudaErrorMemoryAllocation);
    auto* t = new TextureObject;
    t->handle = (texture_generation.fetch_add(1) << 16) | slot;
    t->texels = reinterpret_cast<const float*>(array->data);
    t->width = static_cast<int>(array->width);
    t->height = static_cast<int>(array->height);
    t->address[0] = pTexDesc->addressMode[0];
    t->address[1] = pTexDesc->addressMode[1];
    t->filter = pTexDesc->filterMode;
    t->normalized = pTexDesc->normalizedCoords != 0;
    // Only the first border channel is used, as the textures read one channel.
    t->border = pTexDesc->borderColor[0];
    // Published last, once every field is set.
    texture_table[slot].store(t, std::memory_order_release);
    *pTexObject = t->handle;
    return cudaSuccess;
}

cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject) {
    const CallGate gate = begin_call("cudaDestroyTextureObject");
    if (gate.refusal && !gate.sticky) return finish_call(gate.refusal);
    if (texObject == 0) return finish_call(gate.refusal);
    // The low 16 bits pick the slot. The full handle is compared below, so a handle of an earlier
    // texture in the same slot is refused.
    const std::size_t slot = texObject & (kTextureSlots - 1);
    wait_for_device();  // queued kernels may still fetch through it
    RuntimeState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);  // serialises creation and destruction
    TextureObject* t = texture_table[slot].load(std::memory_order_acquire);
    if (slot == 0 || t == nullptr || t->handle != texObject) {
        return finish_call(gate.refusal ? gate.refusal : cudaErrorInvalidResourceHandle);
    }
    texture_table[slot].store(nullptr, std::memory_order_release);
    delete t;
    return finish_call(gate.refusal);
}

namespace cudahost {
namespace detail {

// Relaxed loads without the mutex, so the count is only a snapshot.
std::size_t live_texture_count() {
    std::size_t count = 0;
    for (std::size_t slot = 1; slot < kTextureSlots; ++slot) {
        if (texture_table[slot].load(std::memory_order_relaxed) != nullptr) ++count;
    }
    return count;
}

// Lock-free: the acquire load of the slot is all that guards the object.
float fetch_float_2d(cudaTextureObject_t texture, float x, float y) {
    const std::size_t slot = texture & (kTextureSlots - 1);
    const TextureObject* t = texture_table[slot].load(std::memory_order_acquire);
    if (slot == 0 || t == nullptr || t->handle != texture) {
        raise_kernel_fault(cudaErrorIllegalAddress, "tex2D on an unknown texture object");
    }
    if (t->normalized) {
        // Normalised coordinates are scaled by the texture's size: on width 4, x 0.5 becomes 2.
        x *= static_cast<float>(t->width);
        y *= static_cast<float>(t->height);
    }
    const bool repeat_x = repeats(*t, 0), repeat_y = repeats(*t, 1);
    if (t->filter == cudaFilterModePoint) {
        // Point filtering takes the texel that holds the coordinate: x 2.7 gives column 2.
        return texel(*t, floor_index(x, t->width, repeat_x), floor_index(y, t->height, repeat_y));
    }
    // Linear: texel centres sit at k + 0.5.
    const float xb = x - 0.5f;
    const float yb = y - 0.5f;
    // Example, unnormalised x 1.3: xb is 0.8, i is 0 and a is 205/256 = 0.80078125, which blends
    // columns 0 and 1.
    const long long i = floor_index(xb, t->width, repeat_x);
    const long long j = floor_index(yb, t->height, repeat_y);
    // A coordinate out of range gets weight 0, so the result is the single clamped or border texel
    // at i. NaN and infinite coordinates therefore never reach the fraction.
    const bool x_finite = repeat_x ? std::isfinite(xb) : (xb > -2.0f && xb < t->width + 2.0f);
    const bool y_finite = repeat_y ? std::isfinite(yb) : (yb > -2.0f && yb < t->height + 2.0f);
    const float a = x_finite ? fixed_point_weight(xb - std::floor(xb)) : 0.0f;
    const float b = y_finite ? fixed_point_weight(yb - std::floor(yb)) : 0.0f;
    float t00, t10, t01, t11;
    // Fast path when columns i and i + 1 and rows j and j + 1 all lie inside; the four neighbours
    // are read directly.
    if (i >= 0 && j >= 0 && i + 1 < t->width && j + 1 < t->height) {
        // All four texels inside: no addressing mode applies.
        const float* p = t->texels + static_cast<std::size_t>(j) * static_cast<std::size_t>(t->width) +
                         static_cast<std::size_t>(i);
        t00 = p[0];
        t10 = p[1];
        t01 = p[t->width];
        t11 = p[t->width + 1];
    } else {
        t00 = texel(*t, i, j);
        t10 = texel(*t, i + 1, j);
        t01 = texel(*t, i, j + 1);
        t11 = texel(*t, i + 1, j + 1);
    }
    // Bilinear blend with the fixed-point weights; weights of 0 reduce it to t00.
    return (1.0f - a) * (1.0f - b) * t00 + a * (1.0f - b) * t10 + (1.0f - a) * b * t01 + a * b * t11;
}

}  // namespace detail
}  // namespace cudahost
