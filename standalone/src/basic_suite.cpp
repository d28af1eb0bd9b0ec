// The basic suite, which hands out every other suite (those each application offers), and
// "PF ANSI Suite" 1.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>

#include "suites.h"
#include "traps.h"

namespace corvel::standalone::detail {

namespace {

// The host's message buffers are 256 bytes; the print never writes past them.
int ansiSprintf(char* buffer, const char* format, ...) {
    if (Host::Impl* impl = tlsCurrent) {
        std::lock_guard lock(impl->mu);
        ++impl->accounts.sprintfs;
    }
    if (!buffer || !format) return -1;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, 256, format, args);
    va_end(args);
    return n;
}

}  // namespace

// The tables handed to the effect. Every entry that can meet an exhausted heap runs its
// body behind guarded(); the print allocates nothing.
const AnsiSuite1 kAnsiSuite = [] {
    AnsiSuite1 s{};
    fillTraps<kTrapAnsi, 0>(s.reserved0);
    s.sprintf = &ansiSprintf;
    fillTraps<kTrapAnsi, 16>(s.reserved16);
    return s;
}();

namespace {

struct SuiteEntry {
    const char* name;
    int32_t version;
    const void* suite;
};

const SuiteEntry kSuites[] = {
    {kAnsiSuiteName, kAnsiSuiteVersion, &kAnsiSuite},
    {kWorldSuiteName, kWorldSuiteVersion1, &kWorldSuite1},
    {kWorldSuiteName, kWorldSuiteVersion2, &kWorldSuite2},
    {kWorldTransformSuiteName, kWorldTransformSuiteVersion, &kTransformSuite},
    {kIterate8SuiteName, kIterate8SuiteVersion, &kIterate8Suite},
    {kIterate16SuiteName, kIterate16SuiteVersion, &kIterate16Suite},
    {kIterateFloatSuiteName, kIterateFloatSuiteVersion, &kIterateFloatSuite},
    {kPixelFormatSuiteName, kPixelFormatSuiteVersion, &kPixelFormatSuite},  // the editing host's only
};

// What each application hands out: the compositing host no pixel-format suite, the editing
// host none of the suites its guide lists as missing.
bool offeredBy(HostKind kind, const char* name) {
    if (kind == HostKind::kCompositing) return std::strcmp(name, kPixelFormatSuiteName) != 0;
    for (const char* missing :
         {kWorldTransformSuiteName, kIterateFloatSuiteName, "PF Fill Matte Suite", "PF Pixel Data Suite"})
        if (std::strcmp(name, missing) == 0) return false;
    return true;
}

static_assert(std::size(kSuites) == std::extent_v<decltype(Host::Impl::held)>);

// Index into kSuites, or -1. Allocates nothing, so a release always gets through.
int findSuite(const char* name, int32_t version) {
    for (std::size_t i = 0; i < std::size(kSuites); ++i)
        if (version == kSuites[i].version && std::strcmp(name, kSuites[i].name) == 0) return static_cast<int>(i);
    return -1;
}

HostError acquireSuite(const char* name, int32_t version, const void** suite) {
    if (suite) *suite = nullptr;
    Host::Impl* impl = tlsCurrent;
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    if (!name || !suite) return impl->bad("acquire arguments");
    const std::string v = std::to_string(version);
    bool refused = impl->faults.noPixelFormatSuite && std::strcmp(name, kWorldSuiteName) == 0 &&
                   version == kWorldSuiteVersion2;
    for (const auto& [rn, rv] : impl->faults.refusedSuites)
        if (rn == name && (rv == -1 || rv == version)) refused = true;
    if (!offeredBy(impl->kind, name)) refused = true;
    const int index = refused ? -1 : findSuite(name, version);
    if (index < 0) {
        impl->note("acquire ", name, " ", v, " -> ", std::to_string(kErrMissingSuite));
        return kErrMissingSuite;
    }
    *suite = kSuites[index].suite;
    ++impl->held[index];
    ++impl->accounts.suitesHeld;
    ++impl->accounts.suitesAcquired;
    impl->note("acquire ", name, " ", v, " -> 0");
    return kErrNone;
}

HostError releaseSuite(const char* name, int32_t version) {
    Host::Impl* impl = tlsCurrent;
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    const int index = name ? findSuite(name, version) : -1;
    if (index < 0 || impl->held[index] == 0) {
        ++impl->accounts.releaseMismatches;
        impl->note("release ", name ? name : "(null)", " ", std::to_string(version), " -> mismatch");
        return kErrBadCallbackParam;
    }
    --impl->held[index];
    --impl->accounts.suitesHeld;
    impl->note("release ", name, " ", std::to_string(version));
    return kErrNone;
}

}  // namespace

const BasicSuite kBasicSuite = [] {
    BasicSuite s{};
    s.acquireSuite = [](const char* name, int32_t version, const void** suite) {
        if (suite) *suite = nullptr;
        return guarded([&] { return acquireSuite(name, version, suite); });
    };
    s.releaseSuite = [](const char* name, int32_t version) {
        return guarded([&] { return releaseSuite(name, version); });
    };
    fillTraps<kTrapBasic, 2>(s.reserved2);
    return s;
}();

}  // namespace corvel::standalone::detail
