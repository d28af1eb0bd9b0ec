/*
 * Fetches the host's function suites on first use and keeps each pointer until the cache is
 * destroyed. The typed accessors go through two paths: find answers null when the host lacks a
 * suite, and acquire turns that null into a kErrMissingSuite exception. A slot number ties
 * everything together, selecting the name and version in the table, the stored pointer and the
 * entry in the release order.
 */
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
    {kPixelFormatSuiteName, kPixelFormatSuiteVersion},
};

}  // namespace

SuiteCache::SuiteCache(const BasicSuite* basic) : basic_(basic) {
    // Throwing here means the destructor never runs for a null host, so it can use basic_
    // unchecked.
    if (basic_ == nullptr) throw HostErrorException{kErrMissingSuite};
}

SuiteCache::~SuiteCache() {
    // Last acquired goes back first: after ansi() then world2(), slot kWorld2 is released before
    // kAnsi. Slots that were never obtained are not in the list.
    for (int i = acquiredCount_ - 1; i >= 0; --i) {
        const SuiteName& s = kSuiteNames[acquiredOrder_[i]];
        basic_->releaseSuite(s.name, s.version);
    }
}

const void* SuiteCache::find(Slot slot) {
    // A cached slot never reaches the host again, so one release in the destructor balances its
    // one acquire.
    if (suites_[slot] != nullptr) return suites_[slot];
    const SuiteName& s = kSuiteNames[slot];
    const void* suite = nullptr;
    // A refusal is not remembered; the next call for this slot asks the host again.
    if (basic_->acquireSuite(s.name, s.version, &suite) != kErrNone) return nullptr;
    if (suite == nullptr) {
        // The host counts this as acquired: hand it back before refusing.
        basic_->releaseSuite(s.name, s.version);
        return nullptr;
    }
    suites_[slot] = suite;
    // Recorded only after both checks pass, so a slot enters the list at most once.
    acquiredOrder_[acquiredCount_++] = slot;
    return suite;
}

const void* SuiteCache::acquire(Slot slot) {
    const void* suite = find(slot);
    if (suite == nullptr) throw HostErrorException{kErrMissingSuite};
    return suite;
}

// The cast is unchecked: the suite type must match the name and version listed for the slot.
const AnsiSuite1& SuiteCache::ansi() { return *static_cast<const AnsiSuite1*>(acquire(kAnsi)); }
const WorldSuite1& SuiteCache::world1() { return *static_cast<const WorldSuite1*>(acquire(kWorld1)); }
const WorldSuite2& SuiteCache::world2() { return *static_cast<const WorldSuite2*>(acquire(kWorld2)); }
const WorldTransformSuite1& SuiteCache::transform() {
    return *static_cast<const WorldTransformSuite1*>(acquire(kTransform));
}
const Iterate8Suite2& SuiteCache::iterate8() { return *static_cast<const Iterate8Suite2*>(acquire(kIterate8)); }
// Goes through the find path, so a missing suite gives a null function, not an exception.
GenericIterationFunc SuiteCache::genericIteration() {
    const Iterate8Suite2* suite = findIterate8();
    return suite != nullptr ? suite->iterateGeneric : nullptr;
}
const Iterate16Suite1& SuiteCache::iterate16() { return *static_cast<const Iterate16Suite1*>(acquire(kIterate16)); }
const IterateFloatSuite1& SuiteCache::iterateFloat() {
    return *static_cast<const IterateFloatSuite1*>(acquire(kIterateFloat));
}

const WorldSuite1* SuiteCache::findWorld1() { return static_cast<const WorldSuite1*>(find(kWorld1)); }
const WorldSuite2* SuiteCache::findWorld2() { return static_cast<const WorldSuite2*>(find(kWorld2)); }
const WorldTransformSuite1* SuiteCache::findTransform() {
    return static_cast<const WorldTransformSuite1*>(find(kTransform));
}
const Iterate8Suite2* SuiteCache::findIterate8() { return static_cast<const Iterate8Suite2*>(find(kIterate8)); }
const Iterate16Suite1* SuiteCache::findIterate16() { return static_cast<const Iterate16Suite1*>(find(kIterate16)); }
const IterateFloatSuite1* SuiteCache::findIterateFloat() {
    return static_cast<const IterateFloatSuite1*>(find(kIterateFloat));
}
const PixelFormatSuite1* SuiteCache::findPixelFormat() {
    return static_cast<const PixelFormatSuite1*>(find(kPixelFormat));
}

}  // namespace corvel
