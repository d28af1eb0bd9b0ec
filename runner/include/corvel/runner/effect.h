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
#include "corvel/runner/convert.h"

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

// How a frame reaches the effect: through the smart commands (pre-render, then render),
// as the host application sends them, or through the render command, as hosts without
// smart rendering send it. Both give the same bytes.
enum class RenderRoad { kSmart, kRender };

// A part of the frame to render, in pixels of the prepared input (right and bottom
// exclusive), and the downsample factors at which the prepared picture counts as the
// layer reduced (the effect's pixel amounts scale by them; 1/1 is full resolution).
struct RenderRegion {
    HostRect rect{0, 0, 0, 0};
    HostRatio downsampleX{1, 1};
    HostRatio downsampleY{1, 1};
};

// A window of a frame: the frame's size, the part of it the input world holds and the part
// the output world receives (frame pixels, right and bottom exclusive, inside the frame).
struct FrameWindow {
    int32_t width = 0, height = 0;
    HostRect input{};
    HostRect output{};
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
    // The input world for a window of a frame: it holds window.input of the frame (the
    // caller fills it with those pixels; regionInput says what a region needs), and the
    // output world receives window.output. Worlds of the window's sizes, whatever the
    // frame's, kept for the next window of the same sizes and depth. Throws std::bad_alloc
    // when memory runs out.
    PixelWorld prepare(const FrameWindow& window, PixelDepth depth);
    // After a prepare of a whole frame: maps now, on `threads` threads of the host's, the
    // memory of the working worlds a render with `params` takes, so that a program
    // rendering a single frame fills the input world meanwhile instead of waiting inside
    // the render for the system to map their pages. The next renderPrepared maps what is
    // left on its threads and waits for the rest.
    void reserveRenderMemory(const std::vector<ParamDef>& params, int threads = 1);
    // Renders the prepared input world into the output world with the values of positions
    // 1 onwards of `params`; the host's iterate uses `threads` threads. Returns the
    // effect's host error code.
    HostError renderPrepared(const std::vector<ParamDef>& params, int threads);
    // The same for `region` of the frame only: the output world's pixels inside the
    // rectangle (clipped to the frame, and to a window's output part) become those of a
    // render of the whole frame at the region's downsample factors, and the rest keep what
    // they held. A region asks the effect for the part of the input it needs (regionInput),
    // through the smart commands whatever the road; after a window's prepare, that part
    // must lie in the window's input part (kErrBadCallbackParam otherwise).
    HostError renderPrepared(const std::vector<ParamDef>& params, int threads, const RenderRegion& region);
    // The road renderPrepared takes; kSmart unless set.
    void setRoad(RenderRoad road) { road_ = road; }
    // Rows of a conversion into the input world or out of the output world, in bands on
    // `threads` of the host's threads (kept between frames), for rgbaToWorld and
    // worldToRgba; the parts run between commands, never during one.
    runner::RowBands rowBands(int threads);
    // Gives the frame's worlds back to the host, which keeps their memory for the next
    // prepare of the same size and depth and frees it after a while without use: for a
    // caller that may leave the Effect idle for long.
    void park() { releaseWorlds(); }
    // The output world of the last prepare (its contents are the render's on success); a
    // window's holds its output part.
    PixelWorld output() const;

    // The host behind the effect, e.g. for tests that inject host faults. Its call log is
    // off: a program keeps no record per frame.
    standalone::Host& host() { return *host_; }

private:
    void releaseWorlds();
    PixelWorld prepareWorlds(int32_t inWidth, int32_t inHeight, int32_t outWidth, int32_t outHeight,
                             PixelDepth depth);

    std::unique_ptr<standalone::Host> host_;
    std::vector<ParamDef> declared_;
    int32_t versionWord_ = 0;
    // Worlds are kept for the next frame of the same size and depth, and given back to the
    // host before a frame of another size or depth gets its own.
    EffectWorld* in_ = nullptr;
    EffectWorld* out_ = nullptr;
    PixelDepth worldDepth_ = PixelDepth::k8;
    int32_t shape_[4] = {};  // the sizes of the last prepare's worlds: input, then output
    FrameWindow window_;  // what the worlds hold of the frame
    // The parameter records of the frame being rendered and their addresses.
    std::vector<ParamDef> frame_;
    std::vector<ParamDef*> pointers_;
    RenderRoad road_ = RenderRoad::kSmart;
};

// The rectangle of the frame (in its pixels, clipped to a frame of `width` x `height`) the
// effect reads to render `region` with the values of `params`, at every depth: the region
// grown by the render's exact reach. A host that hands the effect parts of its input asks
// this.
HostRect regionInput(const std::vector<ParamDef>& params, const RenderRegion& region, int32_t width,
                     int32_t height);

// True when the effect renders `region` with the values of `params` as a copy of its
// input (neither blur nor grow or shrink at the region's downsample factors): every output
// pixel is the input world's. A host may then move the pixels itself, without the worlds.
bool copiesInput(const std::vector<ParamDef>& params, const RenderRegion& region);

// What a host error code means, e.g. "out of memory".
std::string hostErrorMeaning(HostError code);

// "1.0.0 release build 1" from a version word.
std::string describeVersionWord(int32_t word);

}  // namespace corvel::runner
