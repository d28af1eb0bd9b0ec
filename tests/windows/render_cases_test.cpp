#include <gtest/gtest.h>

#include <cstring>

#include "corvel/standalone/standalone_host.h"
#include "render_cases.h"

namespace corvel::check {
namespace {

using standalone::Host;
using standalone::WorldDepth;

HostError noEffect(int32_t, const InData*, OutData*, ParamDef**, EffectWorld*, void*) { return kErrNone; }
HostError noRegistration(void*, RegisterEffectFunc, void*, const char*, const char*) { return kErrNone; }

template <typename T>
const T& pixelAt(const EffectWorld& world, int32_t x, int32_t y) {
    return reinterpret_cast<const T*>(static_cast<const uint8_t*>(world.data) + y * world.rowbytes)[x];
}

class RenderCasesTest : public ::testing::TestWithParam<WorldDepth> {
protected:
    Host host_{&noEffect, &noRegistration};
};

// The digest covers pixels only: the same picture in a padded world, with the padding
// scribbled over, digests the same; one changed channel changes it.
TEST_P(RenderCasesTest, DigestCoversPixelsNotPadding) {
    const WorldDepth depth = GetParam();
    EffectWorld* packed = host_.newWorld(depth, kFrameWidth, kFrameHeight);
    EffectWorld* padded = host_.newWorld(depth, kFrameWidth, kFrameHeight, 40);
    fillFrame(*packed, depth);
    fillFrame(*padded, depth);
    ASSERT_GT(padded->rowbytes, packed->rowbytes);
    const uint64_t digest = digestPixels(*packed, depth);
    EXPECT_EQ(digestPixels(*padded, depth), digest);

    const int32_t rowPixelBytes = kFrameWidth * standalone::pixelSize(depth);
    for (int32_t y = 0; y < kFrameHeight; ++y) {
        std::memset(static_cast<uint8_t*>(padded->data) + y * padded->rowbytes + rowPixelBytes, 0x5a,
                    static_cast<size_t>(padded->rowbytes - rowPixelBytes));
    }
    EXPECT_EQ(digestPixels(*padded, depth), digest);

    // The last byte of the last pixel counts too.
    uint8_t* last = static_cast<uint8_t*>(packed->data) + (kFrameHeight - 1) * packed->rowbytes + rowPixelBytes - 1;
    *last ^= 1;
    EXPECT_NE(digestPixels(*packed, depth), digest);
}

std::string depthTestName(const ::testing::TestParamInfo<WorldDepth>& depth) { return depthName(depth.param); }

INSTANTIATE_TEST_SUITE_P(AllDepths, RenderCasesTest,
                         ::testing::Values(WorldDepth::k8, WorldDepth::k16, WorldDepth::kFloat), depthTestName);

// Every depth shows the same picture: 16-bit and float alpha are the 8-bit alpha rescaled,
// and the frame has transparent, partly and fully opaque pixels for the edge operators.
TEST(RenderFrame, SamePictureAtEveryDepth) {
    Host host(&noEffect, &noRegistration);
    EffectWorld* w8 = host.newWorld(WorldDepth::k8, kFrameWidth, kFrameHeight);
    EffectWorld* w16 = host.newWorld(WorldDepth::k16, kFrameWidth, kFrameHeight);
    EffectWorld* wf = host.newWorld(WorldDepth::kFloat, kFrameWidth, kFrameHeight);
    fillFrame(*w8, WorldDepth::k8);
    fillFrame(*w16, WorldDepth::k16);
    fillFrame(*wf, WorldDepth::kFloat);
    int transparent = 0, partial = 0, opaque = 0;
    for (int32_t y = 0; y < kFrameHeight; ++y) {
        for (int32_t x = 0; x < kFrameWidth; ++x) {
            const int a = pixelAt<Pixel8>(*w8, x, y).alpha;
            transparent += a == 0;
            opaque += a == 255;
            partial += a > 0 && a < 255;
            EXPECT_EQ(pixelAt<Pixel16>(*w16, x, y).alpha, (a * 32768 + 127) / 255) << x << "," << y;
            EXPECT_EQ(pixelAt<PixelFloat>(*wf, x, y).alpha, static_cast<float>(a) / 255.0f) << x << "," << y;
        }
    }
    EXPECT_GT(transparent, 0);
    EXPECT_GT(partial, 0);
    EXPECT_GT(opaque, 0);
}

// Case names are unique, so a digest line names exactly one render.
TEST(RenderCaseTable, NamesAreUnique) {
    const auto& cases = renderCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        for (size_t j = i + 1; j < cases.size(); ++j) EXPECT_STRNE(cases[i].name, cases[j].name);
    }
}

}  // namespace
}  // namespace corvel::check
