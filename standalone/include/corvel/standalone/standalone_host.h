// A host over plain memory that drives the effect only through its two entry points:
// worlds with padded rows and guard bytes, the suites the effect uses, recorders, accounts
// and fault injection. Used by the tests, the command-line tool and the benchmarks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvel/host/host_api.h"

namespace corvel::standalone {

enum class WorldDepth { k8, k16, kFloat };

// One registration call as the effect made it.
struct Registration {
    std::string name, matchName, category, entryPoint, supportUrl;
    int32_t kind = 0, apiMajor = 0, apiMinor = 0, reservedInfo = 0;
};

// Faults to inject; all off by default.
struct Faults {
    std::vector<std::pair<std::string, int32_t>> refusedSuites;  // name, version (-1: every version)
    int failWorldAllocation = 0;     // fail the Nth new-world call (1-based); 0: never
    HostError worldAllocationError = kErrOutOfMemory;
    int failCopy = 0;                // fail the Nth copy (1-based); 0: never
    HostError copyError = kErrInternal;
    int64_t failIterateAfterRows = -1;  // iterate fails once this many rows are done; -1: never
    HostError iterateError = kErrInternal;
    bool nullBasicSuite = false;     // hand the effect no basic suite at all
    bool noPixelFormatSuite = false; // refuse "PF World Suite" 2 to the pixel-format query
};

// What the host has seen; all zero after a clean command.
struct Accounts {
    int worldsAlive = 0;        // working worlds allocated and not yet disposed
    int worldsAllocated = 0;    // total new-world calls that succeeded
    int suitesHeld = 0;         // acquired minus released
    int copies = 0;
    int iterates = 0;
    bool releaseMismatch = false;  // a release named a suite/version not held
};

class Host {
public:
    // The effect's two entry points: linked in (&EffectMain, &PluginDataEntryFunction2)
    // or looked up in a loaded library.
    Host(EffectMainFunc effectMain, PluginDataEntryFunction2Func registration);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Worlds owned by this host: `padding` extra bytes per row, guard bytes before and
    // after the buffer and in every row's padding, checked by guardsIntact().
    EffectWorld* newWorld(WorldDepth depth, int32_t width, int32_t height, int32_t padding = 0);
    bool guardsIntact(const EffectWorld* world) const;

    void setIterateThreads(int threads);
    Faults& faults();
    const Accounts& accounts() const;

    // Commands, each through EffectMain.
    HostError registerEffect(Registration* out);
    HostError globalSetup(OutData* out);
    HostError paramsSetup(OutData* out, std::vector<ParamDef>* recorded);
    HostError about(OutData* out);
    HostError userChangedParam(OutData* out, const UserChangedParamExtra* extra);
    // params: ParamCount records, params[0].u.layer is the input world.
    HostError render(ParamDef* params[], EffectWorld* output);
    HostError command(int32_t cmd, OutData* out, ParamDef* params[], EffectWorld* output, void* extra);

    // A parameter array filled with the effect's declared defaults (runs paramsSetup once)
    // and the input layer set to `input`.
    std::vector<ParamDef> defaultParams(const EffectWorld& input);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvel::standalone
