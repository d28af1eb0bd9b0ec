// Per-command access to the host's suites, and the exception that carries a host error
// code from deep inside a command back to the entry point.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvel/host/host_api.h"

namespace corvel {

using GenericIterationFunc = HostError (*)(int32_t iterations, void* refcon, GenericIterateFunc fn);

// A host error raised as an exception: a missing basic suite or a suite the host will not
// hand out (kErrMissingSuite). The entry point turns `code` into its result.
struct HostErrorException {
    HostError code;
};

// The suites one command uses, acquired from the basic suite on first use and released
// when the cache goes out of scope, on every way out. Not shared between commands or
// threads: each command builds its own.
class SuiteCache {
public:
    // Throws HostErrorException{kErrMissingSuite} when `basic` is null.
    explicit SuiteCache(const BasicSuite* basic);
    // Releases every suite acquired through this cache once, with the name and version it
    // was acquired under, the last acquired first.
    ~SuiteCache();
    SuiteCache(const SuiteCache&) = delete;
    SuiteCache& operator=(const SuiteCache&) = delete;

    // Each returns the suite, acquiring it on first use. A non-zero acquire result or a
    // null suite throws HostErrorException{kErrMissingSuite}.
    const AnsiSuite1& ansi();                  // "PF ANSI Suite" 1
    const WorldSuite1& world1();               // "PF World Suite" 1
    const WorldSuite2& world2();               // "PF World Suite" 2
    const WorldTransformSuite1& transform();   // "PF World Transform Suite" 1
    const Iterate8Suite2& iterate8();          // "PF Iterate8 Suite" 2
    const Iterate16Suite1& iterate16();        // "PF iterate16 Suite" 1
    const IterateFloatSuite1& iterateFloat();  // "PF iterateFloat Suite" 1
    // Generic iteration from "PF Iterate8 Suite" 2, or null where the host does not offer
    // it (the suite refused, or the slot empty). Never throws.
    GenericIterationFunc genericIteration();

    // The same suites for a command that has another way to the work: null where the host
    // refuses the suite (asked again on the next call, as the accessors above). Never throw.
    const WorldSuite1* findWorld1();
    const WorldSuite2* findWorld2();
    const WorldTransformSuite1* findTransform();
    const Iterate8Suite2* findIterate8();
    const Iterate16Suite1* findIterate16();
    const IterateFloatSuite1* findIterateFloat();
    const PixelFormatSuite1* findPixelFormat();  // "PF Pixel Format Suite" 1

private:
    enum Slot : int {
        kAnsi, kWorld1, kWorld2, kTransform, kIterate8, kIterate16, kIterateFloat, kPixelFormat, kSlotCount
    };
    const void* acquire(Slot slot);
    const void* find(Slot slot);

    const BasicSuite* basic_;
    const void* suites_[kSlotCount] = {};
    Slot acquiredOrder_[kSlotCount] = {};
    int acquiredCount_ = 0;
};

}  // namespace corvel
