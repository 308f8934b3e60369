// Texture objects over CUDA arrays: point and linear fetches with clamped
// addressing and unnormalised coordinates, and the descriptor checks.

#include <cmath>
#include <cstring>

#include "tests/cpp/cudahost/fixture.h"
#include "tests/cpp/cudahost/test_kernels.h"

namespace {

// The array is 4 texels wide and 3 high, 16 bytes per row.
constexpr int kWidth = 4;
constexpr int kHeight = 3;

// Texel (x, y) holds 256 x + 1024 y, so a linear fetch shows its weights.
float texel_value(int x, int y) { return 256.0f * x + 1024.0f * y; }

// SetUp allocates a float CUDA array and fills it row by row with texel_value. The copy is only
// queued on stream 0, and each fetch is launched on stream 0 after it, so the texels are in place
// before any fetch.
class TextureFetch : public CudaHostTest {
protected:
    void SetUp() override {
        CudaHostTest::SetUp();
        const cudaChannelFormatDesc desc = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
        ASSERT_EQ(cudaMallocArray(&array_, &desc, kWidth, kHeight, 0), cudaSuccess);
        std::vector<float> texels;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) texels.push_back(texel_value(x, y));
        ASSERT_EQ(cudaMemcpy2DToArrayAsync(array_, 0, 0, texels.data(), kWidth * sizeof(float), kWidth * sizeof(float),
                                           kHeight, cudaMemcpyHostToDevice, 0),
                  cudaSuccess);
    }
    void TearDown() override {
        EXPECT_EQ(cudaFreeArray(array_), cudaSuccess);
        CudaHostTest::TearDown();
    }

    // Both descriptors are zeroed first, so every field not set here is zero. Both axes share one
    // address mode. A failed creation is reported through EXPECT and returns object 0.
    cudaTextureObject_t make_texture(cudaTextureFilterMode filter, cudaTextureAddressMode address = cudaAddressModeClamp,
                                     bool normalized = false) {
        cudaResourceDesc resource;
        std::memset(&resource, 0, sizeof resource);
        resource.resType = cudaResourceTypeArray;
        resource.res.array.array = array_;
        cudaTextureDesc texture;
        std::memset(&texture, 0, sizeof texture);
        texture.addressMode[0] = address;
        texture.addressMode[1] = address;
        texture.filterMode = filter;
        texture.readMode = cudaReadModeElementType;
        texture.normalizedCoords = normalized ? 1 : 0;
        cudaTextureObject_t object = 0;
        EXPECT_EQ(cudaCreateTextureObject(&object, &resource, &texture, nullptr), cudaSuccess);
        return object;
    }

    // Splits the points into x and y arrays, uploads them, fetches on stream 0 and synchronises
    // before downloading. The result holds one value per point, in the order given.
    std::vector<float> fetch(cudaTextureObject_t texture, const std::vector<std::pair<float, float>>& at) {
        std::vector<float> xs, ys;
        for (const auto& p : at) {
            xs.push_back(p.first);
            ys.push_back(p.second);
        }
        DeviceBuffer<float> d_x(xs), d_y(ys), d_out(at.size());
        launch_fetch(texture, d_x.get(), d_y.get(), d_out.get(), static_cast<int>(at.size()), 0);
        EXPECT_EQ(cudaStreamSynchronize(0), cudaSuccess);
        return d_out.download();
    }

    cudaArray_t array_ = nullptr;
};

struct FetchCase {
    float x, y, expected;
};

// The ASSERT returns only from this helper, so a size mismatch skips the per-point checks but not
// the caller's cleanup.
void expect_fetches(const std::vector<FetchCase>& cases, const std::vector<float>& got) {
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i], cases[i].expected) << "at (" << cases[i].x << ", " << cases[i].y << ")";
    }
}

std::vector<std::pair<float, float>> points(const std::vector<FetchCase>& cases) {
    std::vector<std::pair<float, float>> at;
    for (const auto& c : cases) at.emplace_back(c.x, c.y);
    return at;
}

// Unnormalised point sampling takes the floor of each coordinate, then clamps. (0.999, 1.999)
// gives texel (0, 1); (4.0, 3.0) and (1e30, -1e30) clamp to the last column and row, or row 0, on
// each axis.
TEST_F(TextureFetch, PointFilteringReturnsTheTexelUnderTheCoordinateClampedAtTheEdges) {
    const std::vector<FetchCase> cases{
        {0.5f, 0.5f, texel_value(0, 0)},    {0.0f, 0.0f, texel_value(0, 0)},
        {1.0f, 1.0f, texel_value(1, 1)},    {0.999f, 1.999f, texel_value(0, 1)},
        {3.99f, 2.99f, texel_value(3, 2)},  {4.0f, 3.0f, texel_value(3, 2)},
        {-5.0f, -5.0f, texel_value(0, 0)},  {100.0f, 1.5f, texel_value(3, 1)},
        {2.5f, -0.25f, texel_value(2, 0)},  {1e30f, -1e30f, texel_value(3, 0)},
    };
    const cudaTextureObject_t texture = make_texture(cudaFilterModePoint);
    expect_fetches(cases, fetch(texture, points(cases)));
    EXPECT_EQ(cudaDestroyTextureObject(texture), cudaSuccess);
}

// Linear sampling blends around (x - 0.5, y - 0.5). Along row 0 the texels step by 256, so the
// result is 256 times the x fraction. At (2, 2) both fractions are 0.5 between texels 1 and 2,
// hence the average of four. (3.75, 2.9) lies past the last centres on both axes, so clamping
// repeats texel (3, 2).
TEST_F(TextureFetch, LinearFilteringBlendsFourTexelsWithEightBitWeights) {
    const std::vector<FetchCase> cases{
        {0.5f, 0.5f, 0.0f},        // a texel centre
        {1.0f, 0.5f, 128.0f},      // half-way between texels 0 and 1
        {0.8f, 0.5f, 77.0f},       // fraction 0.3: 76.8/256 kept as 77/256
        {1.2f, 0.5f, 179.0f},      // fraction 0.7: 179.2/256 kept as 179/256
        {0.5f, 0.625f, 128.0f},    // fraction 0.125 along y, exact in 8 bits
        {2.0f, 2.0f, (texel_value(1, 1) + texel_value(2, 1) + texel_value(1, 2) + texel_value(2, 2)) / 4},
        {0.0f, 0.5f, 0.0f},        // left of the first centre: the clamped edge texel twice
        {4.0f, 0.5f, texel_value(3, 0)},
        {3.75f, 2.9f, texel_value(3, 2)},
        {-10.0f, 10.0f, texel_value(0, 2)},
    };
    const cudaTextureObject_t texture = make_texture(cudaFilterModeLinear);
    expect_fetches(cases, fetch(texture, points(cases)));
    EXPECT_EQ(cudaDestroyTextureObject(texture), cudaSuccess);
}

// Normalised coordinates repeat the 4 x 3 texels: wrap with period 1,
// mirror with period 2 and every other copy reversed.
struct AddressCase {
    cudaTextureAddressMode mode;
    cudaTextureFilterMode filter;
    std::vector<FetchCase> cases;
};

// The parameter supplies the mode, the filter and the points; the fixture's array is reused.
class NormalisedAddressing : public TextureFetch, public ::testing::WithParamInterface<AddressCase> {};

// With normalised coordinates each coordinate is scaled by the size on its axis before addressing,
// so x = 1.375 becomes 5.5.
TEST_P(NormalisedAddressing, RepeatsTheTexelsAsTheModeSays) {
    const cudaTextureObject_t texture = make_texture(GetParam().filter, GetParam().mode, true);
    expect_fetches(GetParam().cases, fetch(texture, points(GetParam().cases)));
    EXPECT_EQ(cudaDestroyTextureObject(texture), cudaSuccess);
}

// 0.5 / 3 scales to y = 0.5, the middle of row 0, so only x decides the texel.
const float kRow = 0.5f / kHeight;  // the centre of row 0

INSTANTIATE_TEST_SUITE_P(
    Modes, NormalisedAddressing,
    ::testing::Values(
        AddressCase{cudaAddressModeMirror, cudaFilterModePoint,
                    {{1.375f, kRow, texel_value(2, 0)},    // x = 5.5: the reversed copy
                     {1.125f, kRow, texel_value(3, 0)},
                     {-0.125f, kRow, texel_value(0, 0)},   // x = -0.5: texel 0 mirrored
                     {-0.375f, kRow, texel_value(1, 0)},
                     {2.125f, kRow, texel_value(0, 0)},    // the next period
                     {0.625f, 1.5f, texel_value(2, 1)},    // y = 4.5: row 1 of the reversed copy
                     {8.875f, kRow, texel_value(3, 0)}}},  // far out: x = 35.5
        AddressCase{cudaAddressModeWrap, cudaFilterModePoint,
                    {{1.375f, kRow, texel_value(1, 0)},
                     {-0.125f, kRow, texel_value(3, 0)},
                     {5.3f, kRow, texel_value(1, 0)},    // x = 21.2: period 5, texel 1
                     {-3.9f, kRow, texel_value(0, 0)}}},  // x = -15.6: texel 0
        AddressCase{cudaAddressModeMirror, cudaFilterModeLinear,
                    // x = 4.0 sits between the last texel and its mirror image: both texel 3.
                    {{1.0f, kRow, texel_value(3, 0)},
                     // x = 0.0: texel 0 and its mirror image.
                     {0.0f, kRow, texel_value(0, 0)},
                     // x = 5.0: half-way between the mirrored copies of texels 3 and 2.
                     {1.25f, kRow, (texel_value(3, 0) + texel_value(2, 0)) / 2}}}));

TEST_F(TextureFetch, TextureDescriptionsTheFetchCannotServeAreRefused) {
    cudaResourceDesc resource;
    std::memset(&resource, 0, sizeof resource);
    resource.resType = cudaResourceTypeArray;
    resource.res.array.array = array_;
    cudaTextureDesc texture;
    std::memset(&texture, 0, sizeof texture);
    texture.addressMode[0] = texture.addressMode[1] = cudaAddressModeClamp;
    cudaTextureObject_t object = 0;
    cudaResourceViewDesc view;
    std::memset(&view, 0, sizeof view);
    // A resource view is refused even when it is all zeros, and a missing texture description is
    // refused too.
    EXPECT_EQ(cudaCreateTextureObject(&object, &resource, &texture, &view), cudaErrorInvalidValue);
    EXPECT_EQ(cudaCreateTextureObject(&object, &resource, nullptr, nullptr), cudaErrorInvalidValue);

    cudaArray_t ints = nullptr;
    const cudaChannelFormatDesc int_desc = cudaCreateChannelDesc<int>();
    // A 4 x 4 array of int channels, used to show that a texture over it is refused.
    ASSERT_EQ(cudaMallocArray(&ints, &int_desc, 4, 4), cudaSuccess);
    resource.res.array.array = ints;
    EXPECT_EQ(cudaCreateTextureObject(&object, &resource, &texture, nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeArray(ints), cudaSuccess);
    // The freed handle is reused on purpose, so creation must see a stale handle and report it as
    // invalid.
    resource.res.array.array = ints;  // freed
    EXPECT_EQ(cudaCreateTextureObject(&object, &resource, &texture, nullptr), cudaErrorInvalidResourceHandle);
}

// The first copy's 20-byte rows are wider than the 16-byte array. Starting at row 1 with 3 rows
// would need a fourth row. A pitch of 8 is smaller than the 16-byte width. The direction must be
// host to device.
TEST_F(TextureFetch, CopiesIntoAnArrayStayInsideIt) {
    std::vector<float> row(kWidth + 1, 1.0f);
    EXPECT_EQ(cudaMemcpy2DToArrayAsync(array_, 0, 0, row.data(), row.size() * 4, row.size() * 4, 1,
                                       cudaMemcpyHostToDevice, 0),
              cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy2DToArrayAsync(array_, 0, 1, row.data(), 16, 16, kHeight, cudaMemcpyHostToDevice, 0),
              cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy2DToArrayAsync(array_, 0, 0, row.data(), 8, 16, 1, cudaMemcpyHostToDevice, 0),
              cudaErrorInvalidPitchValue);
    EXPECT_EQ(cudaMemcpy2DToArrayAsync(array_, 0, 0, row.data(), 16, 16, 1, cudaMemcpyDeviceToHost, 0),
              cudaErrorInvalidMemcpyDirection);
    // A sub-rectangle lands where the offsets say.
    const std::vector<float> patch{-1.0f, -2.0f, -3.0f, -4.0f};
    // The x offset is in bytes: 8 bytes is column 2, so the 2 x 2 patch covers texels (2, 1) to
    // (3, 2). Texel (1, 1) stays unchanged.
    ASSERT_EQ(cudaMemcpy2DToArrayAsync(array_, 2 * sizeof(float), 1, patch.data(), 2 * sizeof(float),
                                       2 * sizeof(float), 2, cudaMemcpyHostToDevice, 0),
              cudaSuccess);
    const cudaTextureObject_t texture = make_texture(cudaFilterModePoint);
    const std::vector<FetchCase> cases{{2.5f, 1.5f, -1.0f}, {3.5f, 1.5f, -2.0f}, {2.5f, 2.5f, -3.0f},
                                       {3.5f, 2.5f, -4.0f}, {1.5f, 1.5f, texel_value(1, 1)}};
    expect_fetches(cases, fetch(texture, points(cases)));
    EXPECT_EQ(cudaDestroyTextureObject(texture), cudaSuccess);
}

// Destroying twice is refused, yet the launch with the dead handle is accepted and only the
// synchronise reports the illegal address. The fault stays sticky, so even the array free reports
// it.
TEST_F(TextureFetch, FetchingADestroyedTextureIsAnIllegalAddressFault) {
    const cudaTextureObject_t texture = make_texture(cudaFilterModePoint);
    ASSERT_EQ(cudaDestroyTextureObject(texture), cudaSuccess);
    EXPECT_EQ(cudaDestroyTextureObject(texture), cudaErrorInvalidResourceHandle);
    std::vector<float> xs{0.5f}, ys{0.5f};
    DeviceBuffer<float> d_x(xs), d_y(ys), d_out(1);
    launch_fetch(texture, d_x.get(), d_y.get(), d_out.get(), 1, 0);
    EXPECT_EQ(cudaStreamSynchronize(0), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaFreeArray(array_), cudaErrorIllegalAddress) << "frees release but report the fault";
    // The free above has already released the array, so TearDown must not hand it back again.
    // reset clears the sticky fault before TearDown's checked calls run.
    array_ = nullptr;
    cudahost::testing::reset();
}

}  // namespace
