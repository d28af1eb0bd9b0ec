// The standalone host's commands and settings (Host), and the recorders of registration and
// parameter set-up. The suites it hands out are in their own files (suites.h).
#include "corvel/standalone/standalone_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_impl.h"
#include "suites.h"
#include "traps.h"

namespace corvel::standalone {

// Sends commands to an effect's entry point and owns the settings, worlds and accounts that the
// suites work with. Each command goes through Host::command, which builds the InData, makes this
// host the thread's current one and calls the effect without holding impl->mu, because the
// callbacks lock it themselves. The recorders store what the effect reports during registration
// and parameter set-up. smartRender strings two commands together over the shared state in
// impl->smart and removes that state's worlds at the end. Worlds belong to the host; callers hold
// pointers to records inside them.
int32_t pixelSize(WorldDepth depth) {
    switch (depth) {
        case WorldDepth::k16: return 8;
        case WorldDepth::kFloat: return 16;
        case WorldDepth::k8: break;
    }
    return 4;
}

// The switch has no default, so a compiler can warn about a depth added later; until it is
// handled, it would count as 8-bit, as in pixelSize().
uint32_t pixelFormatCode(WorldDepth depth) {
    switch (depth) {
        case WorldDepth::k16: return kPixelFormatArgb64;
        case WorldDepth::kFloat: return kPixelFormatArgb128;
        case WorldDepth::k8: break;
    }
    return kPixelFormatArgb32;
}

}  // namespace corvel::standalone

namespace corvel::standalone::detail {

// Null on a thread where no command or registration is running. CurrentHost sets it and puts the
// previous value back, so calls can nest.
thread_local Host::Impl* tlsCurrent = nullptr;

// Null means either that no host is current or that the reference is not its own; only the second
// is counted as a bad call. It locks impl->mu itself, so the caller must not hold it yet.
Host::Impl* hostFor(const void* effectRef) {
    Host::Impl* impl = tlsCurrent;
    if (impl && effectRef != impl->effectRef()) {
        std::lock_guard lock(impl->mu);
        impl->bad("foreign effect reference");
        return nullptr;
    }
    return impl;
}

// Formatted with snprintf: GCC 12 at -O3 warns falsely (-Wrestrict) on short string
// concatenations such as "c" + std::to_string(n).
std::string worldName(char prefix, int n) {
    // Room enough for a 32-bit int: the prefix, at most 11 characters and the terminator make 13.
    char text[16];
    std::snprintf(text, sizeof text, "%c%d", prefix, n);
    return text;
}

std::string sizeText(int32_t w, int32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace corvel::standalone::detail

namespace corvel::standalone {

using namespace detail;

namespace {

HostError addParamRecorder(void* effectRef, int32_t index, ParamDef* def) {
    // Taken directly and not through hostFor(), so that a call with a foreign effect reference is
    // recorded with effectRefMatched false instead of being refused.
    Host::Impl* impl = tlsCurrent;
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    AddParamCall call;
    call.effectRefMatched = effectRef == impl->effectRef();
    call.index = index;
    if (def) call.def = *def;
    // Stored before the checks, so calls without a record appear in the list as well.
    impl->addParams.push_back(call);
    if (!def) return impl->bad("addParam without a record");
    if (impl->recording) impl->recording->push_back(*def);
    // The fault counts from 1 over all calls since the last resetAccounts(): 3 makes the third
    // call fail. By then the definition has already been recorded.
    if (impl->faults.failAddParam == static_cast<int>(impl->addParams.size())) return impl->faults.addParamError;
    return kErrNone;
}

HostError registerCallback(void* context, const char* name, const char* matchName, const char* category,
                           const char* entryPointName, int32_t kind, int32_t apiMajor, int32_t apiMinor,
                           int32_t reservedInfo, const char* supportUrl) {
    Host::Impl* impl = tlsCurrent;
    if (!impl) return kErrBadCallbackParam;
    std::lock_guard lock(impl->mu);
    ++impl->accounts.registrations;
    // Without a target the registration is still counted, but its details are dropped.
    if (Registration* out = impl->registrationOut) {
        // The effect may pass null for any text; constructing a std::string from null is
        // undefined, so it becomes an empty one.
        auto text = [](const char* p) { return std::string(p ? p : ""); };
        out->name = text(name);
        out->matchName = text(matchName);
        out->category = text(category);
        out->entryPoint = text(entryPointName);
        out->supportUrl = text(supportUrl);
        // Kept apart because the conversion above makes a null URL look like an empty one.
        out->supportUrlNull = supportUrl == nullptr;
        out->kind = kind;
        out->apiMajor = apiMajor;
        out->apiMinor = apiMinor;
        out->reservedInfo = reservedInfo;
        out->contextMatched = context == impl->effectRef();
    }
    return impl->faults.registrationResult;
}

// The form handed to the effect: copying the texts can throw, and no exception may pass through
// the effect's code.
HostError guardedRegisterCallback(void* context, const char* name, const char* matchName, const char* category,
                                  const char* entryPointName, int32_t kind, int32_t apiMajor, int32_t apiMinor,
                                  int32_t reservedInfo, const char* supportUrl) {
    return guarded([&] {
        return registerCallback(context, name, matchName, category, entryPointName, kind, apiMajor, apiMinor,
                                reservedInfo, supportUrl);
    });
}

}  // namespace

Host::Host(EffectMainFunc effectMain, PluginDataEntryFunction2Func registration) : impl_(std::make_unique<Impl>()) {
    impl_->effectMain = effectMain;
    impl_->registration = registration;
}

// Defined here, where Impl is complete. Destroying it cancels a reservation still running and
// joins its threads.
Host::~Host() = default;

EffectWorld* Host::newWorldOfFormat(uint32_t format, int32_t width, int32_t height, int32_t padding) {
    WorldDepth depth = WorldDepth::k8;
    if (format == kPixelFormatArgb64) {
        depth = WorldDepth::k16;
    } else if (format == kPixelFormatArgb128) {
        depth = WorldDepth::kFloat;
    } else if (!editingFormatName(format, &depth)) {
        // Thrown before any world is made, so nothing is left behind.
        throw std::invalid_argument("newWorldOfFormat: a format neither host has");
    }
    // newWorld() locks impl->mu itself, so the lock for setting the format can only be taken after
    // it returns.
    EffectWorld* world = newWorld(depth, width, height, padding);
    std::lock_guard lock(impl_->mu);
    impl_->find(world)->reportedFormat = format;
    return world;
}

// The host keeps the world; the returned record lives inside it and is valid until disposeWorld()
// or the end of the host.
EffectWorld* Host::newWorld(WorldDepth depth, int32_t width, int32_t height, int32_t padding) {
    std::lock_guard lock(impl_->mu);
    auto buffer = std::make_unique<WorldBuffer>(depth, width, height, padding, true, &impl_->spare, &impl_->workers,
                                                impl_->iterateThreads);
    // The number only goes up, so the name of a disposed world is not given to a later one and log
    // lines stay unambiguous.
    buffer->name = worldName('c', ++impl_->callerWorlds);
    buffer->callerRecord = buffer->record();
    // The record is part of the heap object, so its address survives the move into the vector.
    EffectWorld* record = &buffer->callerRecord;
    impl_->worlds.push_back(std::move(buffer));
    return record;
}

// Compares the address of the record, unlike find(), so a copy of it is not accepted. Working
// worlds and null give false.
bool Host::disposeWorld(const EffectWorld* world) {
    std::lock_guard lock(impl_->mu);
    const auto it = std::find_if(impl_->worlds.begin(), impl_->worlds.end(), [&](const auto& b) {
        return !b->working && world == &b->callerRecord;
    });
    if (it == impl_->worlds.end()) return false;
    (*it)->recycleInto(impl_->spare);
    // Destroys the world together with the record the caller was holding.
    impl_->worlds.erase(it);
    return true;
}

void Host::releaseSpareMemory() {
    // The reserving threads fill this same pool, so they have to be stopped and joined before it
    // is emptied.
    impl_->finishReserving(false);
    impl_->spare.release();
}

namespace {
// Mapping pages scales to a few threads, then the kernel's locks hold it back.
constexpr int kMaxReservingThreads = 8;
}  // namespace

// Starts mapping memory in the background for `count` working worlds of this size. The next
// command helps to finish it, so this only moves work forward in time and never changes a result.
void Host::reserveWorkingWorlds(WorldDepth depth, int32_t width, int32_t height, int count, int threads) {
    if (!detail::kPoolKeepsMemory || count <= 0) return;
    // There is room for one reservation at a time, so an earlier one is completed and kept first.
    impl_->finishReserving();
    try {
        // The size includes the working padding as it is now, so set the padding before reserving.
        const std::size_t size = WorldBuffer::storageBytes(depth, width, height, impl_->workingPadding);
        auto reserving = std::make_unique<Impl::Reserving>(impl_->spare, size, count);
        detail::Reservation* memory = &reserving->memory;
        // Stored before the first thread starts: if a later thread cannot be created,
        // finishReserving() still finds and joins those already running. The threads use the raw
        // pointer, which stays valid until that join.
        impl_->reserving = std::move(reserving);
        // Between 1 and 8 threads whatever is asked: 0 gives 1 and 20 gives 8.
        for (int t = 0; t < std::clamp(threads, 1, kMaxReservingThreads); ++t)
            impl_->reserving->threads.push_back(
                detail::withSignalsHeld([&] { return std::thread([memory] { memory->help(); }); }));
    } catch (const std::exception&) {
        // Too large, or no thread to be had: the next command maps what is left.
    }
}

// Counts the caller's worlds and the working ones alike.
std::size_t Host::worldsHeld() const {
    std::lock_guard lock(impl_->mu);
    return impl_->worlds.size();
}

// Changes only the format the world reports, not its pixels or depth. False when the world is not
// one of this host's.
bool Host::setReportedPixelFormat(const EffectWorld* world, uint32_t format) {
    std::lock_guard lock(impl_->mu);
    WorldBuffer* b = impl_->find(world);
    if (b) b->reportedFormat = format;
    return b != nullptr;
}

bool Host::guardsIntact(const EffectWorld* world) const {
    std::lock_guard lock(impl_->mu);
    const WorldBuffer* b = impl_->find(world);
    // A world this host does not know also gives false, the same answer as damaged guards.
    return b && b->guardsIntact();
}

bool Host::allGuardsIntact() const {
    std::lock_guard lock(impl_->mu);
    // True as well when there are no worlds.
    return std::all_of(impl_->worlds.begin(), impl_->worlds.end(), [](const auto& b) { return b->guardsIntact(); });
}

void Host::setThreadLender(ThreadLender lender) { impl_->workers.setLender(std::move(lender)); }

void Host::setIterateThreads(int threads) {
    std::lock_guard lock(impl_->mu);
    impl_->iterateThreads = std::max(1, threads);
}

void Host::runInBands(int threads, int64_t units, std::size_t bytes,
                      const std::function<void(int64_t first, int64_t last)>& part) {
    // inBands() takes the bytes before the units, the reverse of this method's order. The bytes
    // are those of the whole job, not of one unit.
    detail::inBands(&impl_->workers, threads, bytes, units, part);
}

void Host::setIterationOrder(IterationOrder order, uint32_t seed) {
    std::lock_guard lock(impl_->mu);
    impl_->iterationOrder = order;
    // iterateGeneric() raises the seed with each call, so setting it again restarts the sequence
    // of shuffles.
    impl_->iterationSeed = seed;
}

void Host::setDownsample(HostRatio x, HostRatio y) {
    std::lock_guard lock(impl_->mu);
    impl_->downsampleX = x;
    impl_->downsampleY = y;
}

void Host::setWorkingWorldPadding(int32_t padding) {
    std::lock_guard lock(impl_->mu);
    impl_->workingPadding = std::max(0, padding);
}

// A live reference without the lock, so change the faults between commands, not while one is
// running.
Faults& Host::faults() { return impl_->faults; }

const Accounts& Host::accounts() const { return impl_->accounts; }

void Host::resetAccounts() {
    std::lock_guard lock(impl_->mu);
    // These two describe what is still out, not what has happened. Zeroing them would let later
    // releases drive them negative: with 2 suites held, two releases after the reset must end at
    // 0, not -2.
    const int alive = impl_->accounts.worldsAlive;
    const int held = impl_->accounts.suitesHeld;
    impl_->accounts = Accounts{};
    impl_->accounts.worldsAlive = alive;
    impl_->accounts.suitesHeld = held;
    impl_->log.clear();
    // Also restarts the numbering that failAddParam counts by.
    impl_->addParams.clear();
}

// The live log itself; resetAccounts() empties it, so copy any lines that have to outlast a reset.
const std::vector<std::string>& Host::callLog() const { return impl_->log; }

void Host::setCallLog(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->logging = on;
}

const std::vector<AddParamCall>& Host::addParamCalls() const { return impl_->addParams; }

HostError Host::command(int32_t cmd, OutData* out, ParamDef* params[], EffectWorld* output, void* extra) {
    // Memory still being reserved is finished first, so that the effect finds it ready and no
    // reserving threads run beside it.
    impl_->finishReserving();
    // Lives on this stack frame, so the effect must not keep the pointer after the command
    // returns.
    InData in{};
    in.interact.checkoutParam = [](void* ref, int32_t index, int32_t time, int32_t step, uint32_t scale,
                                   ParamDef* param) {
        return guarded([&] { return checkoutParam(ref, index, time, step, scale, param); });
    };
    in.interact.checkinParam = [](void* ref, ParamDef* param) {
        return guarded([&] { return checkinParam(ref, param); });
    };
    in.interact.addParam = [](void* ref, int32_t index, ParamDef* def) {
        return guarded([&] { return addParamRecorder(ref, index, def); });
    };
    fillTraps<kTrapInteract, 3>(in.interact.reserved3);
    in.effectRef = impl_->effectRef();
    in.quality = 1;  // high quality, as for a final render
    // The same values sameTime() compares against, so an effect that passes its InData times on to
    // a checkout is accepted.
    in.currentTime = impl_->smart.currentTime;
    in.timeStep = impl_->smart.timeStep;
    in.timeScale = impl_->smart.timeScale;
    // Commands sent without an output, among them both smart ones, leave the size and extent at
    // zero.
    if (output) {
        in.width = output->width;
        in.height = output->height;
        in.extent = HostRect{0, 0, output->width, output->height};
    }
    in.downsampleX = impl_->downsampleX;
    in.downsampleY = impl_->downsampleY;
    in.pixelAspectRatio = HostRatio{1, 1};
    in.basicSuite = impl_->faults.nullBasicSuite ? nullptr : &kBasicSuite;
    impl_->spare.nextCommand();
    const bool editing = impl_->kind == HostKind::kEditing;
    in.appId = editing ? kAppIdEditingHost : kAppIdCompositingHost;
    if (editing && !impl_->faults.noUtilityBlock) in.utilityCallbacks = const_cast<UtilityCallbacks*>(&kUtilityCallbacks);
    // Must come before the call into the effect, since the basic suite and the recorders find
    // their host only through it. Its destructor restores the previous host.
    CurrentHost current(impl_.get());
    // Puts the previous command number back on return or exception, so a command sent from within
    // another leaves the outer one's number intact.
    struct Command {
        Host::Impl* impl;
        int32_t previous;
        ~Command() { impl->currentCommand = previous; }
    } running{impl_.get(), impl_->currentCommand};
    impl_->currentCommand = cmd;
    return impl_->effectMain(cmd, &in, out, params, output, extra);
}

// Decides which suites can be acquired, which application id the effect sees, whether it gets the
// utility callbacks, and whether smartRender() is allowed.
void Host::setHostKind(HostKind kind) {
    std::lock_guard lock(impl_->mu);
    impl_->kind = kind;
}

HostKind Host::hostKind() const { return impl_->kind; }

std::vector<uint32_t> Host::registeredFormats() const {
    std::lock_guard lock(impl_->mu);
    // Copied while the lock is held, so the caller's list does not change under it.
    return impl_->registeredFormats;
}

HostError Host::registerEffect(Registration* out) {
    // registerCallback() finds its host only through the current one, so this has to be in place
    // before the call.
    CurrentHost current(impl_.get());
    impl_->registrationOut = out;
    const HostError result =
        impl_->registration(impl_->effectRef(), &guardedRegisterCallback, nullptr, "Corvel standalone host", "1.0");
    // Cleared so that a later callback cannot write into a record the caller may already have
    // destroyed.
    impl_->registrationOut = nullptr;
    return result;
}

HostError Host::globalSetup(OutData* out) { return command(kCmdGlobalSetup, out, nullptr, nullptr, nullptr); }

// Appends the definitions to `recorded` without clearing it first. With null they are kept only in
// addParamCalls().
HostError Host::paramsSetup(OutData* out, std::vector<ParamDef>* recorded) {
    impl_->recording = recorded;
    const HostError result = command(kCmdParamsSetup, out, nullptr, nullptr, nullptr);
    impl_->recording = nullptr;
    return result;
}

HostError Host::about(OutData* out) { return command(kCmdAbout, out, nullptr, nullptr, nullptr); }

HostError Host::userChangedParam(OutData* out, const UserChangedParamExtra* extra) {
    return command(kCmdUserChangedParam, out, nullptr, nullptr, const_cast<UserChangedParamExtra*>(extra));
}

HostError Host::render(ParamDef* params[], EffectWorld* output) {
    // Marks the caller's own record, and the flag stays set after the render.
    if (output) output->worldFlags |= kWorldFlagWriteable;
    OutData out{};
    return command(kCmdRender, &out, params, output, nullptr);
}

HostError Host::render(std::vector<ParamDef>& params, EffectWorld* output) {
    std::vector<ParamDef*> pointers;
    // Only pointers into the caller's vector are passed on, so it must not be resized while the
    // effect renders.
    pointers.reserve(params.size());
    for (auto& p : params) pointers.push_back(&p);
    return render(pointers.data(), output);
}

// Checks the worlds, sends pre-render, then the render, and copies a partial result into the
// caller's output. Wrong arguments from the caller throw; errors from the effect are returned and
// entered in the report, which also holds whatever was reached before a failure.
HostError Host::smartRender(std::vector<ParamDef>& params, EffectWorld* output, const SmartRequest& request,
                            SmartReport* report) {
    if (impl_->kind == HostKind::kEditing) throw std::logic_error("the editing host sends render (11) only");
    SmartReport local;
    SmartReport& r = report ? *report : local;
    r = SmartReport{};
    auto& sm = impl_->smart;
    int16_t bitDepth = 8;
    {
        std::lock_guard lock(impl_->mu);
        if (params.empty()) throw std::invalid_argument("smartRender without a layer");
        WorldBuffer* layer = impl_->find(&params[0].u.layer);
        WorldBuffer* out = impl_->find(output);
        if (!layer || !out || layer->depth() != out->depth()) {
            throw std::invalid_argument("smartRender needs a layer and an output of this host, of one depth");
        }
        // With a layer size given, the two worlds hold only parts of a larger layer, and each must
        // be exactly as large as its part. For a 1920x1080 layer, a layerPart of
        // (0,500)-(1920,600) needs a layer world of 1920x100.
        if (request.layerWidth > 0 || request.layerHeight > 0) {
            const HostRect extent{0, 0, request.layerWidth, request.layerHeight};
            const HostRect& lp = request.layerPart;
            const HostRect& op = request.outputPart;
            if (!within(lp, extent) || !within(op, extent) || lp.right - lp.left != layer->width() ||
                lp.bottom - lp.top != layer->height() || op.right - op.left != out->width() ||
                op.bottom - op.top != out->height()) {
                throw std::invalid_argument("smartRender: the worlds are not the parts of the layer they are said to be");
            }
            sm.extent = extent;
            sm.layerPlace = lp;
            sm.outputPlace = op;
        } else {
            if (layer->width() != out->width() || layer->height() != out->height())
                throw std::invalid_argument("smartRender needs a layer and an output of this host, alike");
            sm.extent = sm.layerPlace = sm.outputPlace = HostRect{0, 0, layer->width(), layer->height()};
        }
        // Every check that can refuse the arguments lies above, so a refused call leaves the smart
        // state untouched.
        sm.active = true;
        sm.inRender = false;
        // A copy, from which checkoutParam() answers, so the effect writing to its own record does
        // not alter the caller's values.
        sm.values = params;
        sm.paramsOut.clear();
        sm.layer = layer;
        sm.layerRecord = layer->record();
        sm.layerRecord.originX = sm.layerPlace.left;
        sm.layerRecord.originY = sm.layerPlace.top;
        sm.output = out;
        sm.outputRecord = output;
        sm.checkouts.clear();
        sm.pixelsOut.clear();
        sm.outputOut = false;
        sm.regionOutput = nullptr;
        // The bits per channel that both commands report: 32 for float, otherwise 16 or 8.
        bitDepth = layer->depth() == WorldDepth::kFloat ? 32 : layer->depth() == WorldDepth::k16 ? 16 : 8;
    }
    // Whatever happens, the worlds made for the checkouts go and the state is cleared.
    struct Cleanup {
        Host::Impl* impl;
        ~Cleanup() {
            // Runs as smartRender() is left, so the locks taken in the function body sit in inner
            // blocks that end before it; one still held here would deadlock.
            std::lock_guard lock(impl->mu);
            auto& sm = impl->smart;
            for (WorldBuffer* made : sm.made) {
                // Checked before the memory goes back to the pool, where the next world may
                // overwrite the evidence.
                if (!made->guardsIntact()) {
                    ++impl->accounts.guardFaults;
                    impl->note("guard bytes damaged: ", made->name);
                }
                made->recycleInto(impl->spare);
                // The search always finds its entry, because partWorld() adds each such world to
                // both lists. Erasing it destroys the buffer.
                impl->worlds.erase(std::find_if(impl->worlds.begin(), impl->worlds.end(),
                                                [made](const auto& p) { return p.get() == made; }));
            }
            sm.made.clear();
            sm.records.clear();
            sm.active = sm.inRender = false;
            sm.values.clear();
        }
    } cleanup{impl_.get()};
    // Called after each of the two commands: records still out are counted as not checked in and
    // then forgotten, so the render starts with an empty list.
    auto countParamsOut = [&] {
        std::lock_guard lock(impl_->mu);
        impl_->accounts.paramsNotCheckedIn += static_cast<int>(sm.paramsOut.size());
        sm.paramsOut.clear();
    };

    PreRenderInput preIn{};
    preIn.outputRequest.rect = request.rect;
    preIn.outputRequest.field = request.field;
    preIn.outputRequest.channelMask = kChannelArgb;
    preIn.bitDepth = bitDepth;
    PreRenderOutput preOut{};
    PreRenderExtra preExtra{&preIn, &preOut, &kPreRenderCallbacks};
    OutData outData{};
    // No parameters or output are passed; the effect has to ask for them through the callbacks.
    r.preRender = command(kCmdSmartPreRender, &outData, nullptr, nullptr, &preExtra);
    countParamsOut();
    r.preRenderOutput = preOut;
    {
        std::lock_guard lock(impl_->mu);
        for (const auto& [id, part] : sm.checkouts) r.layerCheckouts.emplace_back(id, part);
    }
    // The effect's own function frees its data, and it is called before the lock is taken in case
    // it calls back into the host. Without data or without a function nothing happens.
    auto freeData = [&] {
        if (preOut.preRenderData && preOut.deletePreRenderData) {
            preOut.deletePreRenderData(preOut.preRenderData);
            std::lock_guard lock(impl_->mu);
            ++impl_->accounts.preRenderDataDeleted;
        }
    };
    // A failed pre-render ends here: its data is still freed, the render is never sent and
    // r.rendered stays as it was reset.
    if (r.preRender != kErrNone) {
        freeData();
        return r.preRender;
    }

    SmartRenderInput renderIn{};
    renderIn.outputRequest = preIn.outputRequest;
    renderIn.bitDepth = bitDepth;
    renderIn.preRenderData = preOut.preRenderData;
    SmartRenderExtra renderExtra{&renderIn, &kSmartRenderCallbacks};
    {
        std::lock_guard lock(impl_->mu);
        // From here on checkoutLayer() is refused and the pixel and output callbacks are accepted.
        sm.inRender = true;
        sm.resultRect = preOut.resultRect;
    }
    r.render = command(kCmdSmartRender, &outData, nullptr, nullptr, &renderExtra);
    // Says that the command was sent, not that it succeeded; r.render holds its result.
    r.rendered = true;
    countParamsOut();
    // Only now, because the render receives this data through renderIn.
    freeData();
    {
        // A part rendered into a world of its own goes to its place in the caller's output.
        std::lock_guard lock(impl_->mu);
        // regionOutput is set only when the result was a true part of the output. After a failed
        // render nothing is copied, so the caller's pixels stay as they were.
        if (r.render == kErrNone && sm.regionOutput) {
            const WorldBuffer* from = sm.regionOutput;
            const int32_t pixel = pixelSize(from->depth());
            const HostRect at = sm.resultRect;
            const HostRect& place = sm.outputPlace;
            const auto bytes = static_cast<std::size_t>(from->rowPixelBytes());
            // checkoutOutput() has already made sure that the result lies within the output's
            // place, so the rows fit. A result at (10,20) in an output placed at (0,16) starts at
            // row 4, 10 pixels in, which is 40 bytes at 4 bytes a pixel.
            detail::inBands(&impl_->workers, impl_->iterateThreads, bytes * static_cast<std::size_t>(from->height()),
                            from->height(), [&](int64_t first, int64_t last) {
                                for (auto y = static_cast<int32_t>(first); y < last; ++y) {
                                    std::memcpy(sm.output->data() +
                                                    static_cast<std::ptrdiff_t>(at.top - place.top + y) * sm.output->rowbytes() +
                                                    static_cast<std::ptrdiff_t>(at.left - place.left) * pixel,
                                                from->data() + static_cast<std::ptrdiff_t>(y) * from->rowbytes(), bytes);
                                }
                            });
        }
    }
    return r.render;
}

// Runs a real parameter set-up, so its calls show up in addParamCalls() and count towards
// failAddParam.
std::vector<ParamDef> Host::defaultParams(const EffectWorld& input) {
    OutData out{};
    std::vector<ParamDef> defs;
    paramsSetup(&out, &defs);
    // The layer takes index 0 and the effect's first definition index 1, the numbering
    // checkoutParam() and smartRender() expect.
    std::vector<ParamDef> params(1);
    params[0].paramType = kParamLayer;
    params[0].u.layer = input;
    params.insert(params.end(), defs.begin(), defs.end());
    return params;
}

}  // namespace corvel::standalone
