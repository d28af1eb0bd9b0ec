// Eight renders at once through EffectMain, in all three depths and every render case,
// each on its own host whose iterate spreads the composite over four threads: every
// result must equal the same render run alone, and every host must end clean. Started
// together behind a barrier so the renders overlap; the TSan build reports any race.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corvel/shell/entry.h"
#include "corvel/standalone/standalone_host.h"
#include "world_fill.h"

namespace corvel::testing {
namespace {

using standalone::Host;

struct Job {
    WorldDepth depth;
    double blur;
    int32_t direction;
    double dilate;
    bool invert;
    bool custom;
    double feather;
    uint32_t seed;
};

// Every case of the render (copy path, blur only, dilate with and without feather,
// custom colour, erode) spread over the depths; two pairs share depth and settings but
// not the picture.
const Job kJobs[] = {
    {WorldDepth::k8, 3.0, 1, 2.0, false, false, 4.0, 1},
    {WorldDepth::k16, 4.0, 1, 0.0, false, false, 10.0, 2},
    {WorldDepth::kFloat, 1.0, 3, 4.0, true, false, 0.0, 3},
    {WorldDepth::k8, 0.0, 1, 3.0, false, true, 2.0, 4},
    {WorldDepth::kFloat, 5.0, 2, 0.0, false, false, 10.0, 5},
    {WorldDepth::k16, 2.0, 1, 2.0, false, true, 3.0, 6},
    {WorldDepth::k8, 0.4, 1, 0.8, false, false, 10.0, 7},  // copy path
    {WorldDepth::k16, 3.0, 1, 2.0, false, false, 4.0, 8},
};
constexpr std::size_t kJobCount = std::size(kJobs);
static_assert(kJobCount == 8);

constexpr int32_t kWidth = 61;
constexpr int32_t kHeight = 47;
constexpr int kIterateThreads = 4;

struct Outcome {
    HostError result = -1;
    std::vector<unsigned char> output;
    bool clean = false;  // no world or suite left, no bad call, guards and input intact
};

// Sets up the job's host and worlds (and faults, when given), waits at `start` (when
// given), renders, checks.
// A non-zero `editingFormat` renders in the editing host, in that format of its own.
Outcome runJob(const Job& j, std::barrier<>* start, const std::function<void(standalone::Faults&)>& faults = {},
               uint32_t editingFormat = 0) {
    Host host(&EffectMain, &PluginDataEntryFunction2);
    host.setIterateThreads(kIterateThreads);
    EffectWorld* input = nullptr;
    EffectWorld* output = nullptr;
    if (editingFormat != 0) {
        host.setHostKind(standalone::HostKind::kEditing);
        OutData setup{};
        host.globalSetup(&setup);
        input = host.newWorldOfFormat(editingFormat, kWidth, kHeight, 16);
        output = host.newWorldOfFormat(editingFormat, kWidth, kHeight, 48);
    } else {
        input = host.newWorld(j.depth, kWidth, kHeight, 16);
        output = host.newWorld(j.depth, kWidth, kHeight, 48);
    }
    fillBlob(*input, j.depth, j.seed);
    fillRandom(*output, j.depth, j.seed + 100);
    const auto inputBefore = pixelBytes(*input, j.depth);
    std::vector<ParamDef> params = host.defaultParams(*input);
    params[1].u.floatSlider.value = j.blur;
    params[2].u.popup.value = j.direction;
    params[3].u.floatSlider.value = j.dilate;
    params[4].u.checkbox.value = j.invert ? 1 : 0;
    params[6].u.checkbox.value = j.custom ? 1 : 0;
    params[7].u.color.value = ColorArgb8{255, 10, 220, 130};
    params[8].u.floatSlider.value = j.feather;
    host.resetAccounts();
    if (faults) faults(host.faults());

    if (start) start->arrive_and_wait();
    Outcome o;
    o.result = host.render(params, output);
    o.output = pixelBytes(*output, j.depth);
    const auto& a = host.accounts();
    o.clean = a.worldsAlive == 0 && a.suitesHeld == 0 && a.releaseMismatches == 0 && a.badCalls == 0 &&
              a.guardFaults == 0 && host.allGuardsIntact() && pixelBytes(*input, j.depth) == inputBefore;
    return o;
}

TEST(Concurrency, EightSimultaneousRendersEqualSequentialOnes) {
    std::vector<Outcome> sequential;
    for (const Job& j : kJobs) sequential.push_back(runJob(j, nullptr));
    for (std::size_t i = 0; i < kJobCount; ++i) {
        SCOPED_TRACE("job " + std::to_string(i));
        EXPECT_EQ(sequential[i].result, kErrNone);
        EXPECT_TRUE(sequential[i].clean);
    }

    for (int round = 0; round < 3; ++round) {
        std::vector<Outcome> parallel(kJobCount);
        std::barrier<> start(static_cast<std::ptrdiff_t>(kJobCount));
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < kJobCount; ++i)
            threads.emplace_back([&, i] { parallel[i] = runJob(kJobs[i], &start); });
        for (auto& t : threads) t.join();
        for (std::size_t i = 0; i < kJobCount; ++i) {
            SCOPED_TRACE("job " + std::to_string(i) + " round " + std::to_string(round));
            EXPECT_EQ(parallel[i].result, kErrNone);
            EXPECT_TRUE(parallel[i].clean);
            EXPECT_TRUE(parallel[i].output == sequential[i].output) << "differs from the render run alone";
        }
    }
}

// The editing host renders several clips at once and one frame twice, in its own formats,
// with its composite in the effect's own loop on the host's threads for float.
TEST(Concurrency, EditingHostRendersAtOnceEqualSequentialOnes) {
    struct EditingJob {
        Job job;
        uint32_t format;
    };
    const EditingJob jobs[] = {
        {kJobs[0], kPixelFormatBgra32},   {kJobs[2], kPixelFormatBgra128}, {kJobs[3], kPixelFormatArgb32},
        {kJobs[4], kPixelFormatBgra128},  {kJobs[0], kPixelFormatBgra32},  {kJobs[6], kPixelFormatBgra32},
    };
    std::vector<Outcome> sequential;
    for (const EditingJob& j : jobs) sequential.push_back(runJob(j.job, nullptr, {}, j.format));
    std::vector<Outcome> parallel(std::size(jobs));
    std::barrier<> start(static_cast<std::ptrdiff_t>(std::size(jobs)));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(jobs); ++i)
        threads.emplace_back([&, i] { parallel[i] = runJob(jobs[i].job, &start, {}, jobs[i].format); });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < std::size(jobs); ++i) {
        SCOPED_TRACE("job " + std::to_string(i));
        EXPECT_EQ(sequential[i].result, kErrNone);
        EXPECT_TRUE(sequential[i].clean);
        EXPECT_EQ(parallel[i].result, kErrNone);
        EXPECT_TRUE(parallel[i].clean);
        EXPECT_TRUE(parallel[i].output == sequential[i].output) << "differs from the render run alone";
    }
    EXPECT_TRUE(parallel[0].output == parallel[4].output);  // the same frame twice
}

TEST(Concurrency, RendersAtOnceWithFailuresLeaveOthersUnharmed) {
    // Half the renders fail part-way (an allocation, the iterate); the others must still
    // produce their lone result, and every host must end clean.
    std::vector<Outcome> alone;
    for (const Job& j : kJobs) alone.push_back(runJob(j, nullptr));

    std::vector<Outcome> parallel(kJobCount);
    std::barrier<> start(static_cast<std::ptrdiff_t>(kJobCount));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kJobCount; ++i) {
        threads.emplace_back([&, i] {
            parallel[i] = runJob(kJobs[i], &start, [i](standalone::Faults& f) {
                if (i % 4 == 1) f.failWorldAllocation = 2;
                if (i % 4 == 3) f.failIterateAfterRows = kHeight / 2;
            });
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < kJobCount; ++i) {
        SCOPED_TRACE("job " + std::to_string(i));
        EXPECT_TRUE(parallel[i].clean);
        if (i % 2 == 0) {
            EXPECT_EQ(parallel[i].result, kErrNone);
            EXPECT_TRUE(parallel[i].output == alone[i].output);
        } else {
            EXPECT_NE(parallel[i].result, kErrNone);
        }
    }
}

}  // namespace
}  // namespace corvel::testing
