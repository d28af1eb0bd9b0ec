// A host over plain memory that drives the effect only through its two entry points:
// worlds with padded rows and guard bytes, the suites the effect uses, recorders, accounts
// and fault injection. Used by the tests, the command-line tool and the benchmarks.
//
// It hands the effect the host application's records at their full sizes: InData with
// add-parameter in its slot, full suite tables, full world records (world flags as the
// host sets them: deep for 16-bit worlds, writeable for the output and the working
// worlds) and full parameter records. Every callback slot and suite slot the effect must
// never call holds a trap that names the slot on stderr and aborts the process, so a
// wrong slot fails whatever test or command made the call. The host's own bookkeeping of
// a world (its depth, its reported pixel format, who owns it) lives outside the record.
//
// Suites handed out: "PF ANSI Suite" 1, "PF World Suite" 1 and 2, "PF World Transform
// Suite" 1, "PF Iterate8 Suite" 2, "PF iterate16 Suite" 1, "PF iterateFloat Suite" 1.
//
// In the editing-host mode (setHostKind) the host plays the same vendor's video editor:
// InData's application id says so, InData 176 points to the utility block (copy, 8- and
// 16-bit iterate, new and dispose world, generic iteration; every other slot a trap),
// "PF World Transform Suite", "PF iterateFloat Suite", "PF Fill Matte Suite" and "PF Pixel
// Data Suite" are refused, and "PF Pixel Format Suite" 1 is handed out: registration in
// global set-up only, new worlds of its 8-bit ARGB and BGRA and BGRA float formats, and
// the format of any world of this host. Smart rendering is not sent there.
// The basic suite's functions carry no context, so each command made through a Host
// marks that Host as the current one of the calling thread for the length of the
// EffectMain call; suites acquired outside such a call are refused.
//
// One Host serves one command at a time; separate Hosts may run on separate threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corvel/host/host_api.h"
#include "corvel/shell/entry.h"

namespace corvel::standalone {

enum class WorldDepth { k8, k16, kFloat };

// Which application the host plays.
enum class HostKind { kCompositing, kEditing };

// Bytes per pixel and the format code the host reports for a depth.
int32_t pixelSize(WorldDepth depth);
uint32_t pixelFormatCode(WorldDepth depth);

// One registration call as the effect made it.
struct Registration {
    std::string name, matchName, category, entryPoint, supportUrl;
    int32_t kind = 0, apiMajor = 0, apiMinor = 0, reservedInfo = 0;
    bool contextMatched = false;  // the context came back as the host handed it in
    bool supportUrlNull = false;  // the support address was a null pointer
};

// One add-parameter call as the effect made it.
struct AddParamCall {
    bool effectRefMatched = false;
    int32_t index = 0;
    ParamDef def{};
};

// Faults to inject; all off by default. Counters are 1-based and count calls since the
// Host was made (or since resetAccounts).
struct Faults {
    std::vector<std::pair<std::string, int32_t>> refusedSuites;  // name, version (-1: every version)
    int failWorldAllocation = 0;     // fail the Nth new-world call (either world suite); 0: never
    HostError worldAllocationError = kErrOutOfMemory;
    int failCopy = 0;                // fail the Nth copy; 0: never
    HostError copyError = kErrInternalStructDamaged;
    int64_t failIterateAfterRows = -1;  // an iterate fails once this many rows are done; -1: never
    HostError iterateError = kErrInternalStructDamaged;
    bool nullBasicSuite = false;     // hand the effect no basic suite at all
    bool noPixelFormatSuite = false; // refuse "PF World Suite" 2 (the pixel-format query)
    bool noUtilityBlock = false;     // the editing host hands over no utility block
    HostError pixelFormatQueryError = kErrNone;  // non-zero: the query fails with it
    int failAddParam = 0;            // the Nth add-parameter call returns addParamError
    HostError addParamError = kErrOutOfMemory;
    HostError registrationResult = kErrNone;  // what the registration callback returns
    // Non-zero: generic iteration returns it at once, calling nothing (a host that refuses
    // the work).
    HostError genericIterationError = kErrNone;
};

// The order in which generic iteration hands out its iterations to its threads.
enum class IterationOrder { kForward, kReverse, kShuffled };

// What the host has seen. After a clean command worldsAlive and suitesHeld are zero.
struct Accounts {
    int worldsAlive = 0;        // working worlds allocated and not yet disposed
    int worldsAllocated = 0;    // new-world calls that succeeded
    int worldAllocationCalls = 0;
    int suitesHeld = 0;         // acquired minus released
    int suitesAcquired = 0;
    int copies = 0;             // copy calls, failed or not
    int iterates = 0;           // iterate calls, failed or not
    int genericIterations = 0;  // generic iteration calls, failed or not
    int64_t iterationsCalled = 0;  // generic iteration callback invocations
    int64_t pixelsIterated = 0; // callback invocations
    int sprintfs = 0;
    int registrations = 0;
    int releaseMismatches = 0;  // releases naming a suite/version not held
    int badCalls = 0;           // host calls refused for bad arguments (unknown world, wrong depth, ...)
    int guardFaults = 0;        // working worlds found with damaged guard bytes on disposal
    int paramsCheckedOut = 0;   // parameter check-outs that succeeded
    int paramsNotCheckedIn = 0; // parameters still checked out when a smart command returned
    int layerCheckouts = 0;     // layer check-outs in pre-render
    int preRenderDataDeleted = 0;  // calls of the effect's delete function
};

// One smart pre-render and render, as smartRender sends it.
struct SmartRequest {
    HostRect rect{};  // the part of the output wanted, in layer pixels
    int32_t field = 0;
    // A layer larger than the worlds: its size, and the parts of it the layer world and the
    // output world hold (layer pixels). The effect may ask for any part of the layer; asking
    // for pixels the layer world does not hold, or rendering a result the output world does
    // not hold, is a bad call. Zero sizes: both worlds are the whole layer.
    int32_t layerWidth = 0, layerHeight = 0;
    HostRect layerPart{}, outputPart{};
};

// What the smart commands answered.
struct SmartReport {
    HostError preRender = kErrNone;
    HostError render = kErrNone;  // not sent when pre-render failed
    bool rendered = false;
    PreRenderOutput preRenderOutput{};  // as the effect left it (its data already freed)
    std::vector<std::pair<int32_t, HostRect>> layerCheckouts;  // id and the part asked for, in order
};

class Host {
public:
    // The effect's two entry points: linked in (&EffectMain, &PluginDataEntryFunction2)
    // or looked up in a loaded library.
    Host(EffectMainFunc effectMain, PluginDataEntryFunction2Func registration);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Worlds owned by this host until it is destroyed, cleared to zero: `padding` extra
    // bytes per row (rounded up to a multiple of 16 to keep every row aligned), guard bytes
    // before and after the buffer and in every row's padding, checked by guardsIntact().
    // The record is the host's full world record; it is not marked writeable until it is
    // handed to render() as the output.
    EffectWorld* newWorld(WorldDepth depth, int32_t width, int32_t height, int32_t padding = 0);
    // The same for a pixel-format code of either host: "argb", "ae16", "ae32", or the editing
    // host's "bgra" and "BGra" (the world's depth from the code, which the pixel-format
    // queries report). Throws std::invalid_argument for another code.
    EffectWorld* newWorldOfFormat(uint32_t format, int32_t width, int32_t height, int32_t padding = 0);
    // Frees a world made by newWorld (the record is no longer valid). False for a world
    // this host did not make for the caller.
    bool disposeWorld(const EffectWorld* world);
    // The memory of disposed worlds (the caller's and the effect's) is kept for the next
    // worlds of the same size, bounded, and freed after ten seconds without use; this
    // frees it now (e.g. when the frame size changes).
    void releaseSpareMemory();
    // Maps memory for `count` working worlds of this size and depth now, on `threads`
    // threads of their own, and keeps it for the effect's next worlds: a process that
    // renders one frame would otherwise wait inside the render while the system maps every
    // page of them, one fault at a time (e.g. while the frame is read). Returns at once;
    // the next command maps what is left on its own thread and the lent ones and waits for
    // the rest. Does nothing in builds that keep no spare memory (AddressSanitizer) or for
    // a world too large to make.
    void reserveWorkingWorlds(WorldDepth depth, int32_t width, int32_t height, int count, int threads = 1);
    // Worlds alive: the caller's and the effect's working worlds.
    std::size_t worldsHeld() const;
    // Makes the pixel-format query answer `format` for `world` (a world of this host), to
    // test what the effect does with an odd code; the host keeps the world's real depth
    // for its own checks. False for a world this host does not know.
    bool setReportedPixelFormat(const EffectWorld* world, uint32_t format);
    // False for a world this host does not know or whose guard bytes were overwritten.
    bool guardsIntact(const EffectWorld* world) const;
    // Every world alive (the caller's and the effect's working worlds).
    bool allGuardsIntact() const;

    // Threads an iterate spreads its rows over (bands of rows, one per thread), and that
    // generic iteration spreads its iterations over (the calling thread is thread index 0);
    // 1 by default.
    void setIterateThreads(int threads);
    // Threads of the program around the host, lent in place of the host's own (an OpenFX
    // host's multithread suite): lender(n, part) runs part(t) for t = 0 .. n - 1 at once and
    // returns when they have returned. It may run fewer of them, or none; the calling thread
    // then does what they left. Empty: the host's own threads.
    using ThreadLender = std::function<void(int threads, const std::function<void(int)>& part)>;
    void setThreadLender(ThreadLender lender);
    // The host's threads lent to the caller between commands (for its own conversions into
    // and out of the worlds): part(first, last) over units [0, units) in nearly equal runs,
    // one per thread up to `threads` (the calling thread among them), when `bytes` of work
    // make threads pay; otherwise once, on the calling thread. `part` must not throw.
    void runInBands(int threads, int64_t units, std::size_t bytes,
                    const std::function<void(int64_t first, int64_t last)>& part);
    // The order generic iteration takes its iterations in (forward by default); shuffled
    // orders differ from call to call and are drawn from `seed`.
    void setIterationOrder(IterationOrder order, uint32_t seed = 1);
    // Row padding of the working worlds the effect allocates; 32 bytes by default.
    void setWorkingWorldPadding(int32_t padding);
    // The downsample factors InData carries in every later command (1/1 by default): the
    // worlds handed over are taken to be the layer already reduced by them.
    void setDownsample(HostRatio x, HostRatio y);

    // The application the host plays in every later command; the compositing host by default.
    void setHostKind(HostKind kind);
    HostKind hostKind() const;
    // The formats the effect registered through "PF Pixel Format Suite" 1, in order (a clear
    // empties the list).
    std::vector<uint32_t> registeredFormats() const;

    Faults& faults();
    const Accounts& accounts() const;
    void resetAccounts();
    // One line per world, copy and iterate call ("newWorld1 8x6 flags=1 -> 0", ...), in order.
    const std::vector<std::string>& callLog() const;
    // Whether calls are logged (on by default). A host that renders frame after frame for
    // as long as a sequence lasts turns it off, so that nothing grows with the frames.
    void setCallLog(bool on);
    const std::vector<AddParamCall>& addParamCalls() const;

    // Commands, each through EffectMain (registration through PluginDataEntryFunction2).
    HostError registerEffect(Registration* out);
    HostError globalSetup(OutData* out);
    // `recorded` (optional) receives a copy of every record handed to add-parameter.
    HostError paramsSetup(OutData* out, std::vector<ParamDef>* recorded);
    HostError about(OutData* out);
    HostError userChangedParam(OutData* out, const UserChangedParamExtra* extra);
    // params: ParamCount records, params[0].u.layer is the input world. The output is
    // marked writeable, as the host marks the world it hands out for writing.
    HostError render(ParamDef* params[], EffectWorld* output);
    HostError render(std::vector<ParamDef>& params, EffectWorld* output);
    HostError command(int32_t cmd, OutData* out, ParamDef* params[], EffectWorld* output, void* extra);
    // Smart pre-render, then smart render when it succeeded, of `request`. The effect
    // checks out the values of params[1..] and parts of the layer params[0].u.layer (a
    // world of this host: a copy of the part asked for, or the layer world itself when
    // that is the whole layer). The output goes into `output`, a world of this host of the
    // layer's size and depth, at its place; the rest of `output` is left as it was. After
    // render the effect's delete function frees its pre-render data; every parameter and
    // layer it did not give back is counted in the accounts. With the request's layer size
    // set, the layer and the output world hold only the parts of the layer it names.
    // Returns pre-render's error, else render's.
    HostError smartRender(std::vector<ParamDef>& params, EffectWorld* output, const SmartRequest& request,
                          SmartReport* report = nullptr);

    // A parameter array filled with the effect's declared defaults (runs paramsSetup once)
    // and the input layer set to `input`.
    std::vector<ParamDef> defaultParams(const EffectWorld& input);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvel::standalone
