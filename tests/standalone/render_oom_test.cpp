// Renders through EffectMain with the heap failing at the first, second, third, ...
// allocation made during the command (the effect's temporaries and the host's own
// bookkeeping alike). Every such render must answer the out-of-memory code, dispose
// every working world, release every suite and write nothing outside any world.
// Global operator new is replaced in this executable only (failing_heap.cpp).
#include <gtest/gtest.h>

#include <string>

#include "corvel/shell/entry.h"
#include "corvel/standalone/standalone_host.h"
#include "failing_heap.h"
#include "world_fill.h"

namespace corvel::testing {
namespace {

using standalone::Host;

struct Case {
    const char* what;
    double blur, dilate, feather;
};

TEST(EffectRenderOutOfMemory, EveryFailingAllocationIsAnsweredCleanly) {
    const Case cases[] = {
        {"blur only: four worlds", 2.0, 0.0, 10.0},
        {"dilate and feather: two copies", 1.0, 2.0, 3.0},
        {"dilate without feather: three worlds", 2.0, 2.0, 0.0},
        {"copy path", 0.0, 0.0, 10.0},
    };
    for (WorldDepth d : {WorldDepth::k8, WorldDepth::k16, WorldDepth::kFloat}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " at depth " + depthName(d));
            bool succeeded = false;
            for (long failAt = 0; failAt < 5000 && !succeeded; ++failAt) {
                Host host(&EffectMain, &PluginDataEntryFunction2);
                EffectWorld* input = host.newWorld(d, 12, 9, 8);
                EffectWorld* output = host.newWorld(d, 12, 9, 24);
                fillBlob(*input, d, 7);
                const auto inputBefore = pixelBytes(*input, d);
                auto params = host.defaultParams(*input);
                params[1].u.floatSlider.value = c.blur;
                params[3].u.floatSlider.value = c.dilate;
                params[8].u.floatSlider.value = c.feather;
                std::vector<ParamDef*> pointers;
                for (auto& p : params) pointers.push_back(&p);

                failAllocationAt(failAt);
                const HostError result = host.render(pointers.data(), output);
                failAllocationAt(-1);
                const bool failed = allocationFailed();

                if (!failed) {
                    EXPECT_EQ(result, kErrNone);
                    succeeded = true;
                } else if (result != kErrNone) {
                    // (A lost line of the host's call log is the one failure that leaves a success.)
                    EXPECT_EQ(result, kErrOutOfMemory) << "allocation " << failAt;
                }
                const auto& a = host.accounts();
                ASSERT_EQ(a.worldsAlive, 0) << "allocation " << failAt;
                ASSERT_EQ(a.suitesHeld, 0) << "allocation " << failAt;
                ASSERT_EQ(a.releaseMismatches, 0);
                ASSERT_EQ(a.badCalls, 0);
                ASSERT_TRUE(host.allGuardsIntact());
                ASSERT_EQ(pixelBytes(*input, d), inputBefore);
            }
            EXPECT_TRUE(succeeded);
        }
    }
}

}  // namespace
}  // namespace corvel::testing
