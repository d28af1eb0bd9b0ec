// SuiteCache over the standalone host's basic suite, reached from inside a command: what
// it acquires and when, that it releases each suite once, the last acquired first, on
// every way out, and what a refusal becomes. The host logs every acquire and release and
// counts what is held; answers the standalone host never gives (another error code, a
// null suite with success) come from its own basic suite with the acquire wrapped.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvel/host/suite_cache.h"
#include "corvel/shell/entry.h"
#include "corvel/standalone/standalone_host.h"

namespace corvel {
namespace {

using standalone::Host;
using Log = std::vector<std::string>;

// How the wrapped acquire answers for the suite named in tOddSuite.
enum class Odd { kNone, kOtherCode, kNullSuite };
thread_local Odd tOdd = Odd::kNone;
thread_local std::string tOddSuite;  // "name version"
thread_local const BasicSuite* tRealBasic = nullptr;
thread_local BasicSuite tOddBasic;

HostError oddAcquire(const char* name, int32_t version, const void** suite) {
    if (std::string(name) + " " + std::to_string(version) == tOddSuite) {
        if (tOdd == Odd::kOtherCode) return 7;  // refused with a code of its own, nothing acquired
        const HostError err = tRealBasic->acquireSuite(name, version, suite);  // acquired, then
        *suite = nullptr;                                                       // handed out as null
        return err;
    }
    return tRealBasic->acquireSuite(name, version, suite);
}

// The body of the next command, run with the basic suite the effect would get.
thread_local std::function<void(const BasicSuite*)> tBody;

HostError probeEffectMain(int32_t, const InData* in, OutData*, ParamDef**, EffectWorld*, void*) {
    const BasicSuite* basic = in->basicSuite;
    if (tOdd != Odd::kNone && basic) {
        tRealBasic = basic;
        tOddBasic = *basic;  // the host's traps stay in every other slot
        tOddBasic.acquireSuite = &oddAcquire;
        basic = &tOddBasic;
    }
    tBody(basic);
    return kErrNone;
}

HostError noRegistration(void*, RegisterEffectFunc, void*, const char*, const char*) { return kErrNone; }

int missingSuiteCode(auto&& fn) {
    try {
        fn();
    } catch (const HostErrorException& e) {
        return e.code;
    }
    return 0;
}

class SuiteCacheTest : public ::testing::Test {
protected:
    void TearDown() override {
        tBody = nullptr;
        tOdd = Odd::kNone;
        tOddSuite.clear();
        // Whatever happened, the cache handed back exactly what it took.
        EXPECT_EQ(host.accounts().suitesHeld, 0);
        EXPECT_EQ(host.accounts().releaseMismatches, 0);
    }
    // Runs `body` inside one command.
    void run(std::function<void(const BasicSuite*)> body) {
        tBody = std::move(body);
        OutData out{};
        host.command(kCmdRender, &out, nullptr, nullptr, nullptr);
        tBody = nullptr;
    }
    Host host{&probeEffectMain, &noRegistration};
};

TEST_F(SuiteCacheTest, NullBasicSuiteRaises516) {
    host.faults().nullBasicSuite = true;
    int code = 0;
    run([&](const BasicSuite* basic) { code = missingSuiteCode([&] { SuiteCache cache(basic); }); });
    EXPECT_EQ(code, 516);
}

TEST_F(SuiteCacheTest, EachAccessorAcquiresItsSuiteOnceOnFirstUseAndReleasesItOnce) {
    struct Case {
        const char* name;
        int32_t version;
        const void* (*get)(SuiteCache&);
    };
    const Case cases[] = {
        {"PF ANSI Suite", 1, [](SuiteCache& c) -> const void* { return &c.ansi(); }},
        {"PF World Suite", 1, [](SuiteCache& c) -> const void* { return &c.world1(); }},
        {"PF World Suite", 2, [](SuiteCache& c) -> const void* { return &c.world2(); }},
        {"PF World Transform Suite", 1, [](SuiteCache& c) -> const void* { return &c.transform(); }},
        {"PF Iterate8 Suite", 2, [](SuiteCache& c) -> const void* { return &c.iterate8(); }},
        {"PF iterate16 Suite", 1, [](SuiteCache& c) -> const void* { return &c.iterate16(); }},
        {"PF iterateFloat Suite", 1, [](SuiteCache& c) -> const void* { return &c.iterateFloat(); }},
    };
    for (const Case& c : cases) {
        const std::string suite = std::string(c.name) + " " + std::to_string(c.version);
        SCOPED_TRACE(suite);
        host.resetAccounts();
        run([&](const BasicSuite* basic) {
            // The table the host hands out for this suite, to compare with the cache's.
            const void* table = nullptr;
            ASSERT_EQ(basic->acquireSuite(c.name, c.version, &table), kErrNone);
            basic->releaseSuite(c.name, c.version);
            const std::size_t mark = host.callLog().size();
            {
                SuiteCache cache(basic);
                EXPECT_EQ(host.callLog().size(), mark) << "nothing is acquired before use";
                EXPECT_EQ(c.get(cache), table);
                EXPECT_EQ(c.get(cache), table);
                EXPECT_EQ(Log(host.callLog().begin() + static_cast<std::ptrdiff_t>(mark), host.callLog().end()),
                          Log{"acquire " + suite + " -> 0"});
            }
            EXPECT_EQ(Log(host.callLog().begin() + static_cast<std::ptrdiff_t>(mark), host.callLog().end()),
                      (Log{"acquire " + suite + " -> 0", "release " + suite}));
        });
    }
}

TEST_F(SuiteCacheTest, ReleasesEverySuiteOnceLastAcquiredFirst) {
    run([](const BasicSuite* basic) {
        SuiteCache cache(basic);
        cache.world1();
        cache.transform();
        cache.world1();
        cache.iterate16();
    });
    EXPECT_EQ(host.callLog(), (Log{"acquire PF World Suite 1 -> 0", "acquire PF World Transform Suite 1 -> 0",
                                   "acquire PF iterate16 Suite 1 -> 0", "release PF iterate16 Suite 1",
                                   "release PF World Transform Suite 1", "release PF World Suite 1"}));
}

// However the host says no, the cache raises 516 and releases only what the host counted
// as acquired; a second try asks the host again.
TEST_F(SuiteCacheTest, RefusalsRaise516AndReleaseOnlyWhatWasAcquired) {
    struct Case {
        const char* what;
        Odd odd;  // kNone: the host refuses the suite itself
        Log log;
    };
    const Case cases[] = {
        {"host refuses",
         Odd::kNone,
         {"acquire PF World Suite 2 -> 0", "acquire PF iterateFloat Suite 1 -> 516",
          "acquire PF iterateFloat Suite 1 -> 516", "release PF World Suite 2"}},
        {"host answers another code", Odd::kOtherCode, {"acquire PF World Suite 2 -> 0", "release PF World Suite 2"}},
        {"host hands out a null suite",
         Odd::kNullSuite,
         {"acquire PF World Suite 2 -> 0", "acquire PF iterateFloat Suite 1 -> 0", "release PF iterateFloat Suite 1",
          "acquire PF iterateFloat Suite 1 -> 0", "release PF iterateFloat Suite 1", "release PF World Suite 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.resetAccounts();
        host.faults().refusedSuites.clear();
        if (c.odd == Odd::kNone) host.faults().refusedSuites.push_back({kIterateFloatSuiteName, 1});
        tOdd = c.odd;
        tOddSuite = "PF iterateFloat Suite 1";
        run([](const BasicSuite* basic) {
            SuiteCache cache(basic);
            cache.world2();
            EXPECT_EQ(missingSuiteCode([&] { cache.iterateFloat(); }), 516);
            EXPECT_EQ(missingSuiteCode([&] { cache.iterateFloat(); }), 516);
        });
        EXPECT_EQ(host.callLog(), c.log);
        EXPECT_EQ(host.accounts().suitesHeld, 0);
        EXPECT_EQ(host.accounts().releaseMismatches, 0);
    }
}

TEST_F(SuiteCacheTest, ReleasesWhenAnExceptionPassesThrough) {
    run([](const BasicSuite* basic) {
        const auto throwing = [basic] {
            SuiteCache cache(basic);
            cache.ansi();
            cache.iterate8();
            throw std::runtime_error("operator failed");
        };
        EXPECT_THROW(throwing(), std::runtime_error);
    });
    EXPECT_EQ(host.callLog(), (Log{"acquire PF ANSI Suite 1 -> 0", "acquire PF Iterate8 Suite 2 -> 0",
                                   "release PF Iterate8 Suite 2", "release PF ANSI Suite 1"}));

    host.resetAccounts();
    host.faults().refusedSuites.push_back({kWorldTransformSuiteName, 1});
    int code = 0;
    run([&](const BasicSuite* basic) {
        code = missingSuiteCode([basic] {
            SuiteCache cache(basic);
            cache.world1();
            cache.transform();
        });
    });
    EXPECT_EQ(code, 516);
    EXPECT_EQ(host.callLog(), (Log{"acquire PF World Suite 1 -> 0", "acquire PF World Transform Suite 1 -> 516",
                                   "release PF World Suite 1"}));
}

}  // namespace
}  // namespace corvel
