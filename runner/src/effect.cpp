/*
 * Drives the effect through a standalone host that each Effect owns. The constructor sends the
 * set-up commands in order and keeps the declared parameter records. Each frame then starts with a
 * prepare, which makes or reuses the input and output worlds and notes which part of the frame
 * they hold; the caller fills the input, and renderPrepared picks the command and leaves the
 * result in the output world. renderPrepared reads the input world without checking for it, so a
 * prepare must have succeeded since construction or the last park.
 */
#include "corvel/runner/effect.h"

#include <algorithm>
#include <cstring>

#include "corvel/render/edge_settings.h"
#include "corvel/render/render_frame.h"
#include "corvel/shell/entry.h"
#include "corvel/standalone/standalone_host.h"

namespace corvel::runner {

namespace {

standalone::WorldDepth worldDepthOf(PixelDepth depth) {
    switch (depth) {
        case PixelDepth::k16: return standalone::WorldDepth::k16;
        case PixelDepth::kFloat: return standalone::WorldDepth::kFloat;
        case PixelDepth::k8: break;
    }
    return standalone::WorldDepth::k8;
}

// The view shares the world's pixels, so it is valid only until that world goes back to the host,
// through park or a prepare of another size or depth.
PixelWorld viewOf(const EffectWorld& w) { return PixelWorld{w.width, w.height, w.rowbytes, w.data}; }

SetupError setupError(const char* what, HostError code) {
    return SetupError(std::string("the effect's ") + what + " failed: host error " + std::to_string(code) + " (" +
                          hostErrorMeaning(code) + ")",
                      code);
}

}  // namespace

std::string hostErrorMeaning(HostError code) {
    switch (code) {
        case kErrNone: return "no error";
        case kErrOutOfMemory: return "out of memory";
        case kErrInternalStructDamaged: return "internal structure damaged";
        case kErrInvalidIndex: return "invalid index";
        case kErrUnrecognizedParamType: return "unrecognized parameter type";
        case kErrInvalidCallback: return "invalid callback";
        case kErrBadCallbackParam: return "bad callback parameter: a host suite is missing or a record is unusable";
        default: return "unknown error";
    }
}

// From the low bit up: nine bits of build, two of stage, four of patch, four of minor, three of
// major; four more major bits start at bit 26. For example 0x80601 has build 1, stage 3 and major
// 1, giving "1.0.0 release build 1".
std::string describeVersionWord(int32_t word) {
    const auto w = static_cast<uint32_t>(word);
    const unsigned build = w & 0x1FF, stage = (w >> 9) & 0x3, patch = (w >> 11) & 0xF, minor = (w >> 15) & 0xF;
    // The upper part counts in eights: major 9 is stored as 1 at bit 19 and 1 at bit 26, read back
    // as 1 + (1 << 3).
    const unsigned major = ((w >> 19) & 0x7) | (((w >> 26) & 0xF) << 3);
    static const char* const kStages[] = {"develop", "alpha", "beta", "release"};
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + " " + kStages[stage] +
           " build " + std::to_string(build);
}

Effect::Effect() : host_(std::make_unique<standalone::Host>(&EffectMain, &PluginDataEntryFunction2)) {
    host_->setCallLog(false);
    standalone::Registration registration;
    if (const HostError e = host_->registerEffect(&registration)) throw setupError("registration", e);
    OutData out{};
    if (const HostError e = host_->globalSetup(&out)) throw setupError("global set-up", e);
    versionWord_ = out.version;
    OutData paramsOut{};
    std::vector<ParamDef> recorded;
    if (const HostError e = host_->paramsSetup(&paramsOut, &recorded)) throw setupError("parameter set-up", e);
    // The recorded parameters leave out the input layer, so a layer record goes in front and the
    // first recorded one lands at position 1.
    declared_.resize(1);
    declared_[0].paramType = kParamLayer;
    declared_.insert(declared_.end(), recorded.begin(), recorded.end());
}

// Defined here because the header only forward-declares Host, and unique_ptr needs the complete
// type to delete it.
Effect::~Effect() = default;

// Clears the pointers but leaves shape_ and worldDepth_, by which prepareWorlds later tells parked
// worlds of the same size from a change of size. A second call does nothing.
void Effect::releaseWorlds() {
    if (in_) host_->disposeWorld(in_);
    if (out_) host_->disposeWorld(out_);
    in_ = out_ = nullptr;
}

std::string Effect::about() {
    OutData out{};
    if (const HostError e = host_->about(&out)) throw setupError("about command", e);
    // The length is bounded by the array, so a message that fills it without a terminator is not
    // read past its end.
    std::string text(out.message, strnlen(out.message, sizeof out.message));
    for (char& c : text)
        if (c == '\r') c = '\n';
    return text;
}

PixelWorld Effect::prepare(int32_t width, int32_t height, PixelDepth depth) {
    const HostRect whole{0, 0, width, height};
    window_ = FrameWindow{width, height, whole, whole};
    return prepareWorlds(width, height, width, height, depth);
}

PixelWorld Effect::prepare(const FrameWindow& window, PixelDepth depth) {
    window_ = window;
    return prepareWorlds(window.input.right - window.input.left, window.input.bottom - window.input.top,
                         window.output.right - window.output.left, window.output.bottom - window.output.top, depth);
}

PixelWorld Effect::prepareWorlds(int32_t inWidth, int32_t inHeight, int32_t outWidth, int32_t outHeight,
                                 PixelDepth depth) {
    const int32_t shape[4] = {inWidth, inHeight, outWidth, outHeight};
    if (!in_ || !out_ || !std::equal(shape, shape + 4, shape_) || worldDepth_ != depth) {
        // The old worlds go back before new ones are requested, so the two sets are not held
        // together.
        releaseWorlds();
        // Memory kept for worlds of another size is of no further use (worlds parked for
        // this size are taken back).
        if (!std::equal(shape, shape + 4, shape_) || worldDepth_ != depth) host_->releaseSpareMemory();
        // Recorded before the allocation. If that throws, the null world pointers still make the
        // next prepare of this size allocate again.
        std::copy(shape, shape + 4, shape_);
        worldDepth_ = depth;
        // Both or neither: a frame too large for the memory keeps none of its worlds for
        // the frames after it.
        try {
            in_ = host_->newWorld(worldDepthOf(depth), inWidth, inHeight);
            out_ = host_->newWorld(worldDepthOf(depth), outWidth, outHeight);
        } catch (...) {
            releaseWorlds();
            host_->releaseSpareMemory();
            throw;
        }
    }
    return viewOf(*in_);
}

void Effect::reserveRenderMemory(const std::vector<ParamDef>& params, int threads) {
    const bool whole = shape_[0] == shape_[2] && shape_[1] == shape_[3] && window_.input.left == 0 &&
                       window_.input.top == 0 && window_.input.right == window_.width &&
                       window_.input.bottom == window_.height;
    // Does nothing for a window, such as one whose output is smaller than its input. The size
    // check matters because readEdgeSettings gets bare pointers without a count.
    if (!in_ || !whole || params.size() < declared_.size()) return;
    std::vector<ParamDef> values(params.begin(), params.end());
    std::vector<ParamDef*> pointers;
    for (ParamDef& p : values) pointers.push_back(&p);
    host_->reserveWorkingWorlds(worldDepthOf(worldDepth_), shape_[0], shape_[1],
                                workingWorldCount(readEdgeSettings(pointers.data())), threads);
}

HostError Effect::renderPrepared(const std::vector<ParamDef>& params, int threads) {
    const RenderRegion whole{window_.output};
    return renderPrepared(params, threads, whole);
}

HostError Effect::renderPrepared(const std::vector<ParamDef>& params, int threads, const RenderRegion& region) {
    // The records as declared, with the caller's values and this frame's input layer,
    // in vectors kept from frame to frame.
    frame_.assign(params.begin(), params.end());
    // Whatever the caller left at position 0 is replaced by the prepared input, but params must
    // hold at least that record.
    frame_[0] = ParamDef{};
    frame_[0].paramType = kParamLayer;
    frame_[0].u.layer = *in_;

    host_->setIterateThreads(threads);
    host_->setDownsample(region.downsampleX, region.downsampleY);
    const FrameWindow& w = window_;
    const bool wholeFrame = w.input.left == 0 && w.input.top == 0 && w.input.right == w.width &&
                            w.input.bottom == w.height && w.output.left == 0 && w.output.top == 0 &&
                            w.output.right == w.width && w.output.bottom == w.height;
    if (wholeFrame) {
        // A rectangle reaching past the frame counts as whole: for 100 x 80, both {0, 0, 100, 80}
        // and {-5, -5, 200, 200} do.
        const bool whole = region.rect.left <= 0 && region.rect.top <= 0 && region.rect.right >= w.width &&
                           region.rect.bottom >= w.height;
        // The render call carries no rectangle, so a partial region takes the smart commands even
        // on this road.
        if (road_ == RenderRoad::kRender && whole) {
            pointers_.clear();
            // Collected anew each time, since the assign above may have moved the records.
            for (ParamDef& p : frame_) pointers_.push_back(&p);
            return host_->render(pointers_.data(), out_);
        }
        return host_->smartRender(frame_, out_, standalone::SmartRequest{region.rect});
    }
    standalone::SmartRequest request;
    // Stays in frame pixels: output part {100, 0, 200, 100} and region {150, 50, 300, 300} give
    // {150, 50, 200, 100}.
    request.rect = intersect(region.rect, w.output);
    if (rectEmpty(request.rect)) return kErrNone;  // nothing of the window asked for
    request.layerWidth = w.width;
    request.layerHeight = w.height;
    request.layerPart = w.input;
    request.outputPart = w.output;
    return host_->smartRender(frame_, out_, request);
}

namespace {
// Params must hold every declared position, since no count is passed on.
EdgeSettings settingsFor(const std::vector<ParamDef>& params, const RenderRegion& region) {
    std::vector<ParamDef*> pointers;
    for (const ParamDef& p : params) pointers.push_back(const_cast<ParamDef*>(&p));
    return readEdgeSettings(pointers.data(), region.downsampleX, region.downsampleY);
}
}  // namespace

HostRect regionInput(const std::vector<ParamDef>& params, const RenderRegion& region, int32_t width,
                     int32_t height) {
    return inputRectFor(region.rect, HostRect{0, 0, width, height}, settingsFor(params, region));
}

bool copiesInput(const std::vector<ParamDef>& params, const RenderRegion& region) {
    return settingsFor(params, region).copiesInput();
}

// The returned function keeps a plain pointer to the host, so it must not outlive the Effect.
RowBands Effect::rowBands(int threads) {
    standalone::Host* host = host_.get();
    return [host, threads](int32_t rows, std::size_t bytes, const std::function<void(int32_t, int32_t)>& part) {
        host->runInBands(threads, rows, bytes, [&](int64_t first, int64_t last) {
            part(static_cast<int32_t>(first), static_cast<int32_t>(last));
        });
    };
}

// An empty world before the first prepare and after park.
PixelWorld Effect::output() const { return out_ ? viewOf(*out_) : PixelWorld{}; }

}  // namespace corvel::runner
