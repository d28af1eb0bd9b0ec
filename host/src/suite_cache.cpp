#include "corvel/host/suite_cache.h"

namespace corvel {

namespace {

struct SuiteName {
    const char* name;
    int32_t version;
};

// Indexed by SuiteCache::Slot.
constexpr SuiteName kSuiteNames[] = {
    {kAnsiSuiteName, kAnsiSuiteVersion},
    {kWorldSuiteName, kWorldSuiteVersion1},
    {kWorldSuiteName, kWorldSuiteVersion2},
    {kWorldTransformSuiteName, kWorldTransformSuiteVersion},
    {kIterate8SuiteName, kIterate8SuiteVersion},
    {kIterate16SuiteName, kIterate16SuiteVersion},
    {kIterateFloatSuiteName, kIterateFloatSuiteVersion},
};

}  // namespace

SuiteCache::SuiteCache(const BasicSuite* basic) : basic_(basic) {
    if (basic_ == nullptr) throw HostErrorException{kErrMissingSuite};
}

SuiteCache::~SuiteCache() {
    for (int i = acquiredCount_ - 1; i >= 0; --i) {
        const SuiteName& s = kSuiteNames[acquiredOrder_[i]];
        basic_->releaseSuite(s.name, s.version);
    }
}

const void* SuiteCache::acquire(Slot slot) {
    if (suites_[slot] != nullptr) return suites_[slot];
    const SuiteName& s = kSuiteNames[slot];
    const void* suite = nullptr;
    if (basic_->acquireSuite(s.name, s.version, &suite) != kErrNone) throw HostErrorException{kErrMissingSuite};
    if (suite == nullptr) {
        // The host counts this as acquired: hand it back before refusing.
        basic_->releaseSuite(s.name, s.version);
        throw HostErrorException{kErrMissingSuite};
    }
    suites_[slot] = suite;
    acquiredOrder_[acquiredCount_++] = slot;
    return suite;
}

const AnsiSuite1& SuiteCache::ansi() { return *static_cast<const AnsiSuite1*>(acquire(kAnsi)); }
const WorldSuite1& SuiteCache::world1() { return *static_cast<const WorldSuite1*>(acquire(kWorld1)); }
const WorldSuite2& SuiteCache::world2() { return *static_cast<const WorldSuite2*>(acquire(kWorld2)); }
const WorldTransformSuite1& SuiteCache::transform() {
    return *static_cast<const WorldTransformSuite1*>(acquire(kTransform));
}
const Iterate8Suite2& SuiteCache::iterate8() { return *static_cast<const Iterate8Suite2*>(acquire(kIterate8)); }
GenericIterationFunc SuiteCache::genericIteration() {
    try {
        return iterate8().iterateGeneric;
    } catch (const HostErrorException&) {
        return nullptr;
    }
}
const Iterate16Suite1& SuiteCache::iterate16() { return *static_cast<const Iterate16Suite1*>(acquire(kIterate16)); }
const IterateFloatSuite1& SuiteCache::iterateFloat() {
    return *static_cast<const IterateFloatSuite1*>(acquire(kIterateFloat));
}

}  // namespace corvel
