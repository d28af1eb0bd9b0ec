// The standalone host's state (Host::Impl) and what every suite needs to reach it: the Host
// of the command running on this thread, and the guard that keeps exceptions inside.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvel/standalone/standalone_host.h"
#include "process_id.h"
#include "worker_pool.h"
#include "world_buffer.h"

namespace corvel::standalone {

using detail::WorldBuffer;

struct Host::Impl {
    EffectMainFunc effectMain = nullptr;
    PluginDataEntryFunction2Func registration = nullptr;

    // Guards everything below: suites may in principle be called from any thread of a
    // command, and the iterate's workers update the accounts when they finish.
    mutable std::mutex mu;
    std::vector<std::unique_ptr<WorldBuffer>> worlds;
    detail::StoragePool spare;  // memory of disposed worlds, reused by the next ones
    detail::WorkerPool workers;  // the threads lent to iterates, generic iteration, clears and copies
    Faults faults;
    Accounts accounts;
    std::vector<std::string> log;
    bool logging = true;
    std::vector<AddParamCall> addParams;
    int held[8] = {};  // acquired minus released, per entry of kSuites
    HostKind kind = HostKind::kCompositing;
    int32_t currentCommand = -1;          // of the EffectMain call in progress
    std::vector<uint32_t> registeredFormats;  // through "PF Pixel Format Suite" 1
    int iterateThreads = 1;
    IterationOrder iterationOrder = IterationOrder::kForward;
    uint32_t iterationSeed = 1;
    int32_t workingPadding = 32;
    int callerWorlds = 0;
    int workingWorlds = 0;

    std::vector<ParamDef>* recording = nullptr;
    Registration* registrationOut = nullptr;

    HostRatio downsampleX{1, 1};
    HostRatio downsampleY{1, 1};

    // What the smart commands hand out and get back, for one pre-render and render.
    struct Smart {
        bool active = false;
        std::vector<ParamDef> values;             // check-out's answers, by index
        std::vector<const ParamDef*> paramsOut;   // records the effect holds
        WorldBuffer* layer = nullptr;             // the caller's layer world
        EffectWorld layerRecord{};
        WorldBuffer* output = nullptr;            // the caller's output world
        EffectWorld* outputRecord = nullptr;
        HostRect extent{};                        // the layer, in its own pixels
        HostRect layerPlace{}, outputPlace{};     // what the two worlds hold of it
        std::map<int32_t, HostRect> checkouts;    // id -> the part of the layer asked for
        std::map<int32_t, bool> pixelsOut;        // id -> checked in again
        bool inRender = false;
        HostRect resultRect{};
        bool outputOut = false;
        WorldBuffer* regionOutput = nullptr;      // a world of its own when the result is a part
        std::vector<std::unique_ptr<EffectWorld>> records;  // records handed out, kept alive
        std::vector<WorldBuffer*> made;           // worlds made for checkouts, freed afterwards
        int32_t currentTime = 0, timeStep = 1;
        uint32_t timeScale = 1;
    } smart;

    // Working-world memory being mapped on threads of its own (reserveWorkingWorlds).
    // The next command helps with what is left, on the calling thread and the lent ones,
    // and waits for it.
    struct Reserving {
        Reserving(detail::StoragePool& pool, std::size_t size, int count) : memory(pool, size, count) {}
        detail::Reservation memory;
        std::vector<std::thread> threads;
        long owner = detail::processId();
    };
    std::unique_ptr<Reserving> reserving;
    // `use`: the memory is wanted now (mapped to the end and kept); otherwise it is not
    // (the mapping stops and the blocks are freed).
    void finishReserving(bool use = true) noexcept {
        if (!reserving) return;
        if (reserving->owner != detail::processId()) {
            (void)reserving.release();  // forked: the threads are the parent's
            return;
        }
        if (!use)
            reserving->memory.cancel();
        else if (iterateThreads > 1)
            workers.run(iterateThreads, [this](int) { reserving->memory.help(); });
        else
            reserving->memory.help();
        for (std::thread& t : reserving->threads) t.join();
        if (use) reserving->memory.finish();
        reserving.reset();
    }
    ~Impl() { finishReserving(false); }

    // The effect reference handed to the effect: this record's address.
    void* effectRef() { return this; }

    WorldBuffer* find(const EffectWorld* w) const {
        if (!w) return nullptr;
        for (const auto& b : worlds)
            if (b->matches(*w)) return b.get();
        return nullptr;
    }

    // Appends the parts as one line to the call log; an exhausted heap only loses the line.
    template <class... Parts>
    void note(const Parts&... parts) noexcept {
        if (!logging) return;
        try {
            std::string line;
            ((line += parts), ...);
            log.push_back(std::move(line));
        } catch (...) {
        }
    }

    HostError bad(const std::string& what) {
        ++accounts.badCalls;
        note("bad call: " + what);
        return kErrBadCallbackParam;
    }
};

}  // namespace corvel::standalone

namespace corvel::standalone::detail {

// The Host whose command is running on this thread; the basic suite and the suites
// without an effect reference reach their Host through it.
extern thread_local Host::Impl* tlsCurrent;

class CurrentHost {
public:
    explicit CurrentHost(Host::Impl* impl) : previous_(tlsCurrent) { tlsCurrent = impl; }
    ~CurrentHost() { tlsCurrent = previous_; }
    CurrentHost(const CurrentHost&) = delete;
    CurrentHost& operator=(const CurrentHost&) = delete;

private:
    Host::Impl* previous_;
};

// The current Host, when the effect reference (if the call carries one) is its own.
Host::Impl* hostFor(const void* effectRef);

// The suites are C functions: no exception may leave them. An exhausted heap inside the
// host becomes its out-of-memory code; every state change comes after the last step that
// can throw, so a failed call leaves the accounts as they were.
template <class F>
HostError guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return kErrOutOfMemory;
    } catch (...) {
        return kErrInternalStructDamaged;
    }
}

// A world's name in the call log: the prefix and the number ("w3").
std::string worldName(char prefix, int n);

// "WxH", for the call log.
std::string sizeText(int32_t w, int32_t h);

}  // namespace corvel::standalone::detail
