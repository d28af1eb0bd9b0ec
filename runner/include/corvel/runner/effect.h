// The effect run from a program: one standalone host calling the effect's two entry
// points (registration, global set-up, parameter set-up, then one render command per
// frame). One Effect per thread; separate Effects share nothing.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvel/host/host_api.h"
#include "corvel/ops/pixel_world.h"

namespace corvel::standalone {
class Host;
}

namespace corvel::runner {

// A set-up command of the effect (registration, global or parameter set-up, about)
// returned a host error; what() names the command, the code and its meaning.
class SetupError : public std::runtime_error {
public:
    SetupError(const std::string& message, HostError code) : std::runtime_error(message), code_(code) {}
    HostError code() const { return code_; }

private:
    HostError code_;
};

class Effect {
public:
    // Registers the effect and runs global and parameter set-up; throws SetupError when
    // one of them fails.
    Effect();
    ~Effect();
    Effect(const Effect&) = delete;
    Effect& operator=(const Effect&) = delete;

    // The parameter records by position as the effect declared them; position 0 is the
    // input layer. Copy this, set values with setParamValue, and hand it to render.
    const std::vector<ParamDef>& declared() const { return declared_; }
    // What global set-up reported.
    int32_t versionWord() const { return versionWord_; }
    // The about command's text, with its carriage returns as line breaks. Throws
    // SetupError when the command fails.
    std::string about();

    // The input world for a frame of `width` x `height` at `depth`, to be filled by the
    // caller before renderPrepared. The input and output worlds are kept for the next
    // frame of the same size and depth. Throws std::bad_alloc when memory runs out.
    PixelWorld prepare(int32_t width, int32_t height, PixelDepth depth);
    // Renders the prepared input world into the output world with the values of positions
    // 1 onwards of `params`; the host's iterate uses `threads` threads. Returns the
    // effect's host error code.
    HostError renderPrepared(const std::vector<ParamDef>& params, int threads);
    // The output world of the last prepare (its contents are the render's on success).
    PixelWorld output() const;

    // The host behind the effect, e.g. for tests that inject host faults. Its call log is
    // off: a program keeps no record per frame.
    standalone::Host& host() { return *host_; }

private:
    void releaseWorlds();

    std::unique_ptr<standalone::Host> host_;
    std::vector<ParamDef> declared_;
    int32_t versionWord_ = 0;
    // Worlds are kept for the next frame of the same size and depth, and given back to the
    // host before a frame of another size or depth gets its own.
    EffectWorld* in_ = nullptr;
    EffectWorld* out_ = nullptr;
    PixelDepth worldDepth_ = PixelDepth::k8;
    // The parameter records of the frame being rendered and their addresses.
    std::vector<ParamDef> frame_;
    std::vector<ParamDef*> pointers_;
};

// What a host error code means, e.g. "out of memory".
std::string hostErrorMeaning(HostError code);

// "1.0.0 release build 1" from a version word.
std::string describeVersionWord(int32_t word);

}  // namespace corvel::runner
