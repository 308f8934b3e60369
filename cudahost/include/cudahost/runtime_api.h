/*
 * Declares the runtime calls a host program makes and the plain types they pass; every call
 * reports its outcome as a cudaError_t. Device memory, page-locked memory, arrays, texture
 * objects, streams and events are reached through raw pointers or opaque handles from the
 * allocation and creation calls, and each is released by its matching free or destroy call. A
 * texture object is built from a cudaResourceDesc, whose resType selects the member of its union
 * that holds the data, together with a cudaTextureDesc. A kernel fault is sticky: every later
 * runtime call of the process returns it until the test hook reset() clears it.
 */
#pragma once
// Host API of the runtime stand-in: the runtime's names, argument lists,
// error codes and error texts. Device memory is ordinary host memory, so a
// device pointer may be dereferenced by host code (kernels run on the host).

#include <cstddef>

#include "cudahost/vector_types.h"

// The numbers are part of the interface: CUDAHOST_FAIL accepts a code by number as well as by
// name, so a value must not change. Codes such as 1, 2, 9 and 701 refuse a launch, while 700, 702
// and 715 to 719 are kernel faults that stay sticky.
enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidPitchValue = 12,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInsufficientDriver = 35,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchTimeout = 702,
    cudaErrorIllegalInstruction = 715,
    cudaErrorMisalignedAddress = 716,
    cudaErrorLaunchFailure = 719,
    cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

enum cudaChannelFormatKind {
    cudaChannelFormatKindSigned = 0,
    cudaChannelFormatKindUnsigned = 1,
    cudaChannelFormatKindFloat = 2,
    cudaChannelFormatKindNone = 3,
};

// Bits per channel in x, y, z and w, with 0 for an absent channel; f says how those bits are read,
// e.g. float2 is {32, 32, 0, 0, cudaChannelFormatKindFloat}.
struct cudaChannelFormatDesc {
    int x, y, z, w;
    enum cudaChannelFormatKind f;
};

enum cudaResourceType {
    cudaResourceTypeArray = 0,
    cudaResourceTypeMipmappedArray = 1,
    cudaResourceTypeLinear = 2,
    cudaResourceTypePitch2D = 3,
};

enum cudaTextureAddressMode {
    cudaAddressModeWrap = 0,
    cudaAddressModeClamp = 1,
    cudaAddressModeMirror = 2,
    cudaAddressModeBorder = 3,
};

enum cudaTextureFilterMode {
    cudaFilterModePoint = 0,
    cudaFilterModeLinear = 1,
};

enum cudaTextureReadMode {
    cudaReadModeElementType = 0,
    cudaReadModeNormalizedFloat = 1,
};

// Opaque handles; their definitions live in the stand-in's library.
struct CUstream_st;
typedef struct CUstream_st* cudaStream_t;
struct CUevent_st;
typedef struct CUevent_st* cudaEvent_t;
struct cudaArray;
typedef struct cudaArray* cudaArray_t;
typedef const struct cudaArray* cudaArray_const_t;
struct cudaMipmappedArray;
typedef struct cudaMipmappedArray* cudaMipmappedArray_t;
typedef unsigned long long cudaTextureObject_t;

// resType names the member of res that holds the description; the members share storage, so set
// resType and fill only that member.
struct cudaResourceDesc {
    enum cudaResourceType resType;
    union {
        struct { cudaArray_t array; } array;
        struct { cudaMipmappedArray_t mipmap; } mipmap;
        struct {
            void* devPtr;
            struct cudaChannelFormatDesc desc;
            size_t sizeInBytes;
        } linear;
        // pitchInBytes is the byte distance between row starts, so row r begins at devPtr plus r
        // times pitchInBytes; 100 floats per row with a pitch of 512 leaves 112 padding bytes
        // after each row.
        struct {
            void* devPtr;
            struct cudaChannelFormatDesc desc;
            size_t width;
            size_t height;
            size_t pitchInBytes;
        } pitch2D;
    } res;
};

struct cudaTextureDesc {
    // One address mode per coordinate, in the order x, y, z.
    enum cudaTextureAddressMode addressMode[3];
    enum cudaTextureFilterMode filterMode;
    enum cudaTextureReadMode readMode;
    int sRGB;
    float borderColor[4];
    int normalizedCoords;
    unsigned int maxAnisotropy;
    enum cudaTextureFilterMode mipmapFilterMode;
    float mipmapLevelBias;
    float minMipmapLevelClamp;
    float maxMipmapLevelClamp;
    int disableTrilinearOptimization;
    int seamlessCubemap;
};

// Views are not supported: cudaCreateTextureObject takes a null view only.
struct cudaResourceViewDesc {
    int format;
    size_t width, height, depth;
    unsigned int firstMipmapLevel, lastMipmapLevel, firstLayer, lastLayer;
};

// The flag values within each family are separate bits, so they combine with |, e.g.
// cudaHostAllocPortable | cudaHostAllocMapped is 0x03; each ...Default value is 0, no bit set.
#define cudaHostAllocDefault 0x00
#define cudaHostAllocPortable 0x01
#define cudaHostAllocMapped 0x02
#define cudaHostAllocWriteCombined 0x04
#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01
#define cudaArrayDefault 0x00
#define cudaEventDefault 0x00
#define cudaEventBlockingSync 0x01
#define cudaEventDisableTiming 0x02
#define cudaEventInterprocess 0x04

const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);
// The last error belongs to the calling host thread: cudaGetLastError returns it and clears it,
// while cudaPeekAtLastError returns it and leaves it set.
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaDeviceSynchronize();
// total is the configured device memory size: CUDAHOST_DEVICE_MEMORY, or 8 GiB when that variable
// is unset.
cudaError_t cudaMemGetInfo(size_t* free, size_t* total);

cudaError_t cudaMalloc(void** devPtr, size_t size);
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags);
cudaError_t cudaMallocHost(void** ptr, size_t size);
// A kernel may take a pointer into a mapped page-locked allocation; a pointer into pageable host
// memory is a kernel fault at launch.
cudaError_t cudaHostGetDevicePointer(void** pDevice, void* pHost, unsigned int flags);
cudaError_t cudaFreeHost(void* ptr);

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind);
// On a created stream the copy runs after this call returns, so both buffers must stay valid until
// a call synchronises with that stream.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                            cudaStream_t stream = 0);
cudaError_t cudaMemset(void* devPtr, int value, size_t count);
cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream = 0);

struct cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, enum cudaChannelFormatKind f);
cudaError_t cudaMallocArray(cudaArray_t* array, const struct cudaChannelFormatDesc* desc, size_t width,
                            size_t height = 0, unsigned int flags = 0);
cudaError_t cudaFreeArray(cudaArray_t array);
cudaError_t cudaMemcpy2DToArray(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src, size_t spitch,
                                size_t width, size_t height, enum cudaMemcpyKind kind);
cudaError_t cudaMemcpy2DToArrayAsync(cudaArray_t dst, size_t wOffset, size_t hOffset, const void* src,
                                     size_t spitch, size_t width, size_t height, enum cudaMemcpyKind kind,
                                     cudaStream_t stream = 0);
// pResViewDesc must be null. A kernel that fetches through a texture object this call did not
// produce, or one already destroyed, faults.
cudaError_t cudaCreateTextureObject(cudaTextureObject_t* pTexObject, const struct cudaResourceDesc* pResDesc,
                                    const struct cudaTextureDesc* pTexDesc,
                                    const struct cudaResourceViewDesc* pResViewDesc);
cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject);

cudaError_t cudaStreamCreate(cudaStream_t* pStream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
// cudaErrorNotReady while work queued on the stream has not finished; it is
// not an error: never a thread's last error, never sticky.
cudaError_t cudaStreamQuery(cudaStream_t stream);

cudaError_t cudaEventCreate(cudaEvent_t* event);
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags);
// The event completes once the work queued on `stream` before it has finished
// (on the default stream: the work of every blocking stream).
cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream = 0);
// cudaErrorNotReady until the recorded work has finished; an event never
// recorded is complete.
cudaError_t cudaEventQuery(cudaEvent_t event);
cudaError_t cudaEventSynchronize(cudaEvent_t event);
cudaError_t cudaEventDestroy(cudaEvent_t event);

// The primary template is declared but never defined, so cudaCreateChannelDesc<T>() does not
// compile for an element type without a specialisation below.
template <class T> struct cudaChannelFormatDescOf;
template <> struct cudaChannelFormatDescOf<float> {
    static constexpr cudaChannelFormatDesc value{32, 0, 0, 0, cudaChannelFormatKindFloat};
};
template <> struct cudaChannelFormatDescOf<float2> {
    static constexpr cudaChannelFormatDesc value{32, 32, 0, 0, cudaChannelFormatKindFloat};
};
template <> struct cudaChannelFormatDescOf<float4> {
    static constexpr cudaChannelFormatDesc value{32, 32, 32, 32, cudaChannelFormatKindFloat};
};
template <> struct cudaChannelFormatDescOf<int> {
    static constexpr cudaChannelFormatDesc value{32, 0, 0, 0, cudaChannelFormatKindSigned};
};
template <> struct cudaChannelFormatDescOf<unsigned int> {
    static constexpr cudaChannelFormatDesc value{32, 0, 0, 0, cudaChannelFormatKindUnsigned};
};
template <> struct cudaChannelFormatDescOf<unsigned short> {
    static constexpr cudaChannelFormatDesc value{16, 0, 0, 0, cudaChannelFormatKindUnsigned};
};
template <> struct cudaChannelFormatDescOf<unsigned char> {
    static constexpr cudaChannelFormatDesc value{8, 0, 0, 0, cudaChannelFormatKindUnsigned};
};

template <class T> inline cudaChannelFormatDesc cudaCreateChannelDesc() {
    return cudaChannelFormatDescOf<T>::value;
}
