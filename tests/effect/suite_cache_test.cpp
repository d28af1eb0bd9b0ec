#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "corvel/host/suite_cache.h"

namespace corvel {
namespace {

// A basic suite over global state (the host's functions carry no context). Every acquire
// and release is logged as "+name/version" or "-name/version".
struct FakeHost {
    std::vector<std::string> log;
    std::string refused;  // "name/version" the host refuses, with error 7
    std::string nulled;   // "name/version" handed out as a null suite with result 0
    char suiteStorage[64] = {};
};
FakeHost* gHost = nullptr;

std::string key(const char* name, int32_t version) { return std::string(name) + "/" + std::to_string(version); }

HostError fakeAcquire(const char* name, int32_t version, const void** suite) {
    const std::string k = key(name, version);
    if (k == gHost->refused) return 7;
    gHost->log.push_back("+" + k);
    *suite = (k == gHost->nulled) ? nullptr : static_cast<const void*>(gHost->suiteStorage);
    return kErrNone;
}
HostError fakeRelease(const char* name, int32_t version) {
    gHost->log.push_back("-" + key(name, version));
    return kErrNone;
}
const BasicSuite kFakeBasic = {fakeAcquire, fakeRelease};

class SuiteCacheTest : public ::testing::Test {
protected:
    void SetUp() override { gHost = &host; }
    void TearDown() override { gHost = nullptr; }
    FakeHost host;
};

int missingSuiteCode(auto&& fn) {
    try {
        fn();
    } catch (const HostErrorException& e) {
        return e.code;
    }
    return 0;
}

TEST_F(SuiteCacheTest, NullBasicSuiteRaises516) {
    EXPECT_EQ(missingSuiteCode([] { SuiteCache cache(nullptr); }), kErrMissingSuite);
}

TEST_F(SuiteCacheTest, EachAccessorAcquiresItsSuiteOnceOnFirstUseAndReleasesItOnce) {
    struct Case {
        const char* suite;
        const void* (*get)(SuiteCache&);
    };
    const Case cases[] = {
        {"PF ANSI Suite/1", [](SuiteCache& c) -> const void* { return &c.ansi(); }},
        {"PF World Suite/1", [](SuiteCache& c) -> const void* { return &c.world1(); }},
        {"PF World Suite/2", [](SuiteCache& c) -> const void* { return &c.world2(); }},
        {"PF World Transform Suite/1", [](SuiteCache& c) -> const void* { return &c.transform(); }},
        {"PF Iterate8 Suite/2", [](SuiteCache& c) -> const void* { return &c.iterate8(); }},
        {"PF iterate16 Suite/1", [](SuiteCache& c) -> const void* { return &c.iterate16(); }},
        {"PF iterateFloat Suite/1", [](SuiteCache& c) -> const void* { return &c.iterateFloat(); }},
    };
    for (const Case& c : cases) {
        host.log.clear();
        {
            SuiteCache cache(&kFakeBasic);
            EXPECT_TRUE(host.log.empty()) << "nothing is acquired before use";
            EXPECT_EQ(c.get(cache), host.suiteStorage);
            EXPECT_EQ(c.get(cache), host.suiteStorage);
            EXPECT_EQ(host.log, std::vector<std::string>{"+" + std::string(c.suite)});
        }
        EXPECT_EQ(host.log, (std::vector<std::string>{"+" + std::string(c.suite), "-" + std::string(c.suite)}));
    }
}

TEST_F(SuiteCacheTest, ReleasesEverySuiteOnceLastAcquiredFirst) {
    {
        SuiteCache cache(&kFakeBasic);
        cache.world1();
        cache.transform();
        cache.world1();
        cache.iterate16();
    }
    EXPECT_EQ(host.log, (std::vector<std::string>{"+PF World Suite/1", "+PF World Transform Suite/1",
                                                  "+PF iterate16 Suite/1", "-PF iterate16 Suite/1",
                                                  "-PF World Transform Suite/1", "-PF World Suite/1"}));
}

TEST_F(SuiteCacheTest, RefusedSuiteRaises516AndIsNotReleased) {
    host.refused = "PF iterateFloat Suite/1";
    {
        SuiteCache cache(&kFakeBasic);
        cache.world2();
        EXPECT_EQ(missingSuiteCode([&] { cache.iterateFloat(); }), kErrMissingSuite);
        // A second try asks the host again and fails again.
        EXPECT_EQ(missingSuiteCode([&] { cache.iterateFloat(); }), kErrMissingSuite);
    }
    EXPECT_EQ(host.log, (std::vector<std::string>{"+PF World Suite/2", "-PF World Suite/2"}));
}

// The host counted the null suite as acquired, so it goes back at once.
TEST_F(SuiteCacheTest, NullSuiteRaises516AndIsHandedBack) {
    host.nulled = "PF ANSI Suite/1";
    {
        SuiteCache cache(&kFakeBasic);
        EXPECT_EQ(missingSuiteCode([&] { cache.ansi(); }), kErrMissingSuite);
    }
    EXPECT_EQ(host.log, (std::vector<std::string>{"+PF ANSI Suite/1", "-PF ANSI Suite/1"}));
}

TEST_F(SuiteCacheTest, ReleasesWhenAnExceptionPassesThrough) {
    const auto throwing = [] {
        SuiteCache cache(&kFakeBasic);
        cache.ansi();
        cache.iterate8();
        throw std::runtime_error("operator failed");
    };
    EXPECT_THROW(throwing(), std::runtime_error);
    EXPECT_EQ(host.log, (std::vector<std::string>{"+PF ANSI Suite/1", "+PF Iterate8 Suite/2", "-PF Iterate8 Suite/2",
                                                  "-PF ANSI Suite/1"}));

    host.log.clear();
    host.refused = "PF World Transform Suite/1";
    const auto refused = [] {
        SuiteCache cache(&kFakeBasic);
        cache.world1();
        cache.transform();
    };
    EXPECT_EQ(missingSuiteCode(refused), kErrMissingSuite);
    EXPECT_EQ(host.log, (std::vector<std::string>{"+PF World Suite/1", "-PF World Suite/1"}));
}

}  // namespace
}  // namespace corvel
