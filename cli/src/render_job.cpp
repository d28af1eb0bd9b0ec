#include "corvel/cli/render_job.h"

#include <OpenImageIO/imageio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "corvel/cli/diagnostics.h"
#include "corvel/cli/errors.h"
#include "corvel/cli/frames.h"
#include "corvel/cli/io/convert.h"
#include "corvel/cli/io/output_file.h"
#include "corvel/cli/memory_budget.h"
#include "corvel/cli/pictures.h"
#include "corvel/standalone/standalone_host.h"

namespace corvel::cli {

namespace {

// The input as read and the rendered output of a preview's frame.
struct FrameImages {
    RgbaImage input;
    RgbaImage output;
};

int cores() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

// How a render reads its input: the effect gets the whole frame, as the host hands it a
// layer.
ReadOptions readOptions(const RenderRequest& request) {
    ReadOptions read;
    read.alpha = request.alpha;
    read.subimage = request.subimage;
    read.inFrame = true;
    return read;
}

CliError renderError(const std::string& in, HostError e) {
    return CliError(kExitRender, in + ": render failed: host error " + std::to_string(e) + " (" + runner::hostErrorMeaning(e) + ")");
}

// Reads `in` into images.input and renders it into images.output, for the preview that
// shows both. Throws CliError: 2 for input problems, 1 for a host error of the render;
// Interrupted before the read and before the render once a signal has asked the run to
// stop (the render itself runs to its end: the host offers the effect no way to stop one).
void renderImage(runner::Effect& effect, const std::string& in, const RenderRequest& request, int threads,
                 FrameImages& images) {
    throwIfStopped();
    readImage(in, readOptions(request), images.input);
    throwIfStopped();
    const PixelDepth depth = request.depth.value_or(depthFor(images.input.type()));
    if (const HostError e = renderPicture(effect, images.input, depth, request.params, threads, images.output))
        throw renderError(in, e);
}

// What a sequence request covers. Frames are taken from one listing of the input's
// folder, never one by one from the requested range, so a range of a billion frames
// with a few files costs no more than the files.
struct SequencePlan {
    std::vector<long> frames;         // requested frames with an input file, in order
    std::vector<FrameRange> missing;  // runs of requested frames without one
    std::size_t total = 0;            // frames requested
    std::size_t skipped = 0;          // frames left out because their output exists
};

// Whether `out` is a finished render of `in`, which a retried run keeps: a regular file
// (or a link to one) whose header reads as a picture of the input's size. Our outputs are
// renamed into place once complete, but another tool's crash or a placeholder can leave
// an empty or cut-short file under the name. Nothing exists: kMissing.
enum class Existing { kMissing, kFinished, kUnfinished };
Existing existingOutput(const std::string& out, const std::string& in) {
    struct stat st {};
    if (::stat(out.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Existing::kMissing;
    const auto written = readFrameShape(out);
    const auto input = written ? readFrameShape(in) : std::nullopt;
    return input && input->width == written->width && input->height == written->height ? Existing::kFinished
                                                                                       : Existing::kUnfinished;
}

constexpr const char* kUnfinishedNote = "exists but is not a readable picture of the input's size: rendered again";

SequencePlan planSequence(const RenderRequest& request, const FramePattern& in) {
    SequencePlan plan;
    if (request.frames) {
        const FrameRange range = parseFrameRange(*request.frames);
        const auto part = chunkRange(range, request.chunk ? parseChunk(*request.chunk) : Chunk{});
        if (!part) return plan;  // a chunk past the last frame
        const std::vector<long> existing = existingFrames(in);
        plan.total = static_cast<std::size_t>(part->count());
        plan.frames.assign(std::lower_bound(existing.begin(), existing.end(), part->first),
                           std::upper_bound(existing.begin(), existing.end(), part->last));
        if (plan.frames.empty())
            throw usageError(request.input + ": no file for frames " + std::to_string(part->first) + "-" +
                             std::to_string(part->last));
        long next = part->first;
        for (long f : plan.frames) {
            if (f > next) plan.missing.push_back({next, f - 1});
            next = f + 1;
        }
        if (next <= part->last) plan.missing.push_back({next, part->last});
        return plan;
    }
    const std::vector<long> existing = existingFrames(in);
    if (existing.empty())
        throw usageError(request.input + ": no file of this name, and as a frame pattern the pattern matches no file");
    if (!request.chunk) {
        plan.frames = existing;
    } else if (const auto positions =
                   chunkRange(FrameRange{0, static_cast<long>(existing.size()) - 1}, parseChunk(*request.chunk))) {
        // A chunk of the frames found: the same split over their positions.
        for (long p = positions->first; p <= positions->last; ++p) plan.frames.push_back(existing[static_cast<std::size_t>(p)]);
    }
    plan.total = plan.frames.size();
    return plan;
}

std::string clock(double seconds) {
    const long s = std::lround(seconds);
    char buf[32];
    if (seconds < 60) std::snprintf(buf, sizeof buf, "%.1f s", seconds);
    else if (s >= 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

// Progress on a terminal, failures and the summary on stderr; callable from any job.
class Reporter {
public:
    explicit Reporter(std::size_t total) : total_(total), tty_(::isatty(::fileno(diagnostics())) == 1) {}

    void failed(long frame, const std::string& message) {
        std::lock_guard lock(mu_);
        clearBar();
        say("frame " + std::to_string(frame) + ": " + message);
        drawBar();
    }
    // Frames without an input file: one line for the run, counted as done.
    void missing(const FrameRange& run, const std::string& input) {
        std::lock_guard lock(mu_);
        clearBar();
        if (run.first == run.last) say("frame " + std::to_string(run.first) + ": " + input + ": no such file");
        else say("frames " + describeRuns({run}, 1) + ": " + input + ": no such file");
        done_ += static_cast<std::size_t>(run.count());
        drawBar();
    }
    void done() {
        std::lock_guard lock(mu_);
        ++done_;
        drawBar();
    }
    // Frames whose output exists: counted as done.
    void skipped(std::size_t count) {
        std::lock_guard lock(mu_);
        done_ += count;
    }
    void message(const std::string& text) {
        std::lock_guard lock(mu_);
        clearBar();
        say(text);
        drawBar();
    }
    // "corvel: R of T frames rendered in 3.2 s, S skipped (output exists), F failed: 3 7,
    // interrupted by SIGTERM: N not rendered: 8-12".
    // With `times` (--timing): "...; reading 1.2 s, the effect 0.8 s, writing 2.1 s in all".
    void finish(std::size_t rendered, std::size_t skipped, const std::vector<FrameRange>& failedRuns,
                std::size_t failures, int signal, const std::vector<FrameRange>& notRenderedRuns, std::size_t notRendered,
                const std::optional<FrameTimes>& times) {
        std::lock_guard lock(mu_);
        clearBar();
        const double t = elapsed();
        std::string line = std::to_string(rendered) + " of " + std::to_string(total_) +
                           " frames rendered in " + clock(t);
        if (skipped) line.append(", ").append(std::to_string(skipped)).append(" skipped (output exists)");
        if (failures) line.append(", ").append(std::to_string(failures)).append(" failed: ").append(describeRuns(failedRuns, 20));
        if (signal) {
            line.append(", ").append(Interrupted(signal).what());
            if (notRendered)
                line.append(": ").append(std::to_string(notRendered)).append(" not rendered: ").append(describeRuns(notRenderedRuns, 20));
        }
        if (times) {
            char spent[128];
            std::snprintf(spent, sizeof spent, "; reading %.2f s, the effect %.2f s, writing %.2f s in all", times->read,
                          times->effect, times->write);
            line += spent;
        }
        say(line);
    }

private:
    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    void clearBar() {
        if (tty_) std::fprintf(diagnostics(), "\r\033[K");
    }
    void drawBar() {
        if (!tty_) return;
        const int width = 30;
        const int filled = static_cast<int>(width * done_ / std::max<std::size_t>(total_, 1));
        const double t = elapsed();
        const double rate = t > 0 ? static_cast<double>(done_) / t : 0.0;
        const std::string left = rate > 0 ? clock(static_cast<double>(total_ - done_) / rate) : "-:--";
        std::fprintf(diagnostics(), "\r[%s%s] %zu/%zu frames  %.1f frames/s  %s left", std::string(filled, '#').c_str(),
                     std::string(width - filled, '.').c_str(), done_, total_, rate, left.c_str());
        std::fflush(diagnostics());
    }

    std::mutex mu_;
    std::size_t total_;
    std::size_t done_ = 0;
    bool tty_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

const char* depthName(PixelDepth depth) {
    return depth == PixelDepth::k8 ? "8-bit" : depth == PixelDepth::k16 ? "16-bit" : "float";
}

// How many frames render at once: see memory_budget.h. Says on stderr when the memory
// holds the count below the cores, or when the count asked for (or one frame) may not fit.
int chooseSequenceJobs(const RenderRequest& request, const std::optional<FrameShape>& shape, bool exrOutput,
                       std::size_t frames, Reporter& reporter) {
    if (!shape) return chooseJobs(request.jobs, cores(), frames, 0, std::nullopt).jobs;
    const PixelDepth depth = request.depth.value_or(depthFor(shape->fileType));
    const auto bytesAt = [&](int jobs) {
        return jobBytes(*shape, depth, exrOutput ? codecThreads(jobs) : 0, codecThreads(jobs));
    };
    const auto available = availableMemory();
    JobChoice choice = chooseJobs(request.jobs, cores(), frames, bytesAt(2),
                                  available ? std::optional(available->bytes) : std::nullopt);
    // One frame alone gives OpenEXR's writer more threads, and so more buffers.
    const uint64_t perJob = bytesAt(choice.jobs);
    if (available && choice.jobs == 1) choice.overBudget = perJob > usableBytes(available->bytes);
    if (!available) return choice.jobs;
    const std::string each = "about " + describeBytes(perJob) + " (" + std::to_string(shape->width) + "x" +
                             std::to_string(shape->height) + " at " + depthName(depth) + ")";
    const std::string room = describeBytes(available->bytes) + " is available (" + available->source + ")";
    if (request.jobs > 0) {
        if (choice.overBudget)
            reporter.message("--jobs " + std::to_string(request.jobs) + " may not fit in memory: each frame takes " + each +
                             " and " + room);
    } else if (choice.overBudget) {
        reporter.message("one frame at a time, and even that may not fit in memory: it takes " + each + " and " + room);
    } else if (choice.byMemory < choice.byCores) {
        reporter.message(std::to_string(choice.jobs) + (choice.jobs == 1 ? " frame" : " frames") + " at a time, not " +
                         std::to_string(choice.byCores) + ", for memory: each takes " + each + " and " + room);
    }
    return choice.jobs;
}

enum class FrameState : char { kWaiting, kDone, kFailed, kAbandoned };

int runSequence(const RenderRequest& request, const FramePattern& in, const FramePattern& out) {
    SequencePlan plan = planSequence(request, in);
    if (plan.frames.empty()) {
        // Only a chunk can be empty: more chunks than frames.
        say("chunk " + request.chunk.value_or("") + " holds no frame");
        return kExitOk;
    }
    // The outputs' folder, format and name length, before any frame is read; the last
    // frame has the longest name.
    checkOutput(out.path(plan.frames.front()));
    checkOutput(out.path(plan.frames.back()));
    std::vector<long> unfinished;
    if (request.skipExisting) {
        const auto kept = std::remove_if(plan.frames.begin(), plan.frames.end(), [&](long f) {
            const Existing e = existingOutput(out.path(f), in.path(f));
            if (e == Existing::kUnfinished) unfinished.push_back(f);
            return e == Existing::kFinished;
        });
        plan.skipped = static_cast<std::size_t>(plan.frames.end() - kept);
        plan.frames.erase(kept, plan.frames.end());
    }
    const std::vector<long>& frames = plan.frames;

    Reporter reporter(plan.total);
    reporter.skipped(plan.skipped);
    for (long f : unfinished) reporter.message(out.path(f) + ": " + kUnfinishedNote);
    for (const FrameRange& run : plan.missing) reporter.missing(run, run.first == run.last ? in.path(run.first) : request.input);
    // The first frame's header tells the memory a frame takes.
    const auto shape = frames.empty() ? std::nullopt : readFrameShape(in.path(frames.front()));
    const bool exrOutput = writesOpenExr(out.path(plan.frames.empty() ? 0 : plan.frames.front()));
    const int jobs = frames.empty() ? 1 : chooseSequenceJobs(request, shape, exrOutput, frames.size(), reporter);
    setCodecThreads(std::min(cores(), codecThreads(jobs)));
    // What the frames' outputs cannot keep, said once for the run (the first frame read says it).
    std::mutex saidMu;
    std::set<std::string> said;
    const auto say = [&](const std::string& text) {
        {
            std::lock_guard lock(saidMu);
            if (!said.insert(text).second) return;
        }
        reporter.message(text);
    };
    const int threads = request.threads > 0 ? request.threads : std::max(1, cores() / jobs);
    std::vector<std::unique_ptr<runner::Effect>> effects;
    for (int j = 0; j < jobs && !frames.empty(); ++j) effects.push_back(std::make_unique<runner::Effect>());

    std::vector<int> codes(frames.size(), kExitOk);
    std::vector<FrameState> states(frames.size(), FrameState::kWaiting);
    std::atomic<std::size_t> next{0};
    // What the finished frames spent reading, in the effect and writing (--timing).
    std::mutex timesMu;
    FrameTimes spent;
    auto work = [&](runner::Effect& effect) {
        // No frame is taken once a signal has asked the run to stop.
        for (std::size_t i; stopSignal() == 0 && (i = next++) < frames.size();) {
            try {
                FrameTimes times;
                renderFile(effect, in.path(frames[i]), out.path(frames[i]), request, threads, say,
                           request.timing ? &times : nullptr);
                states[i] = FrameState::kDone;
                if (request.timing) {
                    {
                        std::lock_guard lock(timesMu);
                        spent += times;
                    }
                    reporter.message("frame " + std::to_string(frames[i]) + ": " + describeTimes(times));
                }
            } catch (const Interrupted&) {
                states[i] = FrameState::kAbandoned;
            } catch (const CliError& e) {
                // A stop removes the temporary file being written: that write's failure
                // is the stop, not the frame's.
                if (stopSignal() != 0) {
                    states[i] = FrameState::kAbandoned;
                    continue;
                }
                states[i] = FrameState::kFailed;
                codes[i] = e.exitCode();
                reporter.failed(frames[i], e.what());
            } catch (const std::bad_alloc&) {
                states[i] = FrameState::kFailed;
                codes[i] = kExitRender;
                reporter.failed(frames[i], "out of memory");
            } catch (const std::exception& e) {
                states[i] = FrameState::kFailed;
                codes[i] = kExitRender;
                reporter.failed(frames[i], e.what());
            }
            if (states[i] != FrameState::kAbandoned) reporter.done();
        }
    };
    if (!effects.empty()) {
        std::vector<std::thread> pool;
        for (int j = 1; j < jobs; ++j)
            pool.emplace_back([&work, &effect = *effects[static_cast<std::size_t>(j)]] {
                const WakeOnStop wake;
                work(effect);
            });
        work(*effects[0]);
        for (auto& t : pool) t.join();
    }

    std::vector<FrameRange> failedRuns = plan.missing, notRenderedRuns;
    std::size_t failures = 0, rendered = 0;
    int code = plan.missing.empty() ? kExitOk : kExitUsage;
    for (const FrameRange& run : plan.missing) failures += static_cast<std::size_t>(run.count());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (states[i] == FrameState::kDone) {
            ++rendered;
        } else if (states[i] == FrameState::kFailed) {
            ++failures;
            failedRuns.push_back({frames[i], frames[i]});
            // A render error outweighs input problems: it says the effect itself failed.
            code = (code == kExitRender || codes[i] == kExitRender) ? kExitRender : codes[i];
        } else {
            notRenderedRuns.push_back({frames[i], frames[i]});
        }
    }
    // A stop that came after the last frame was taken and finished changes nothing.
    const int signal = notRenderedRuns.empty() ? 0 : stopSignal();
    reporter.finish(rendered, plan.skipped, failedRuns, failures, signal, notRenderedRuns, notRenderedRuns.size(),
                    request.timing ? std::optional(spent) : std::nullopt);
    return signal ? 128 + signal : code;
}

// IN and OUT as the render reads them, with the note on a name that could be either; a
// single file refuses --frames and --chunk.
RenderNames renderNames(const RenderRequest& request) {
    RenderNames names = readRenderNames(request.input, request.output, request.literal);
    if (!names.note.empty()) say(names.note);
    if (!names.in && (request.frames || request.chunk))
        throw usageError("--frames and --chunk need a frame pattern (#### or %04d) in IN and OUT");
    return names;
}

}  // namespace

HostError renderPicture(runner::Effect& effect, const RgbaImage& input, PixelDepth depth,
                        const std::vector<ParamDef>& params, int threads, RgbaImage& output) {
    imageToWorld(input, effect.prepare(input.width, input.height, depth), depth);
    const HostError result = effect.renderPrepared(params, threads);
    if (result == kErrNone) {
        worldToImage(effect.output(), depth, output);
        // The output lies where the input lay and is written with what its file said.
        output.x = input.x;
        output.y = input.y;
        output.facts = input.facts;
    }
    return result;
}

void renderFile(runner::Effect& effect, const std::string& in, const std::string& out, const RenderRequest& request,
                int threads, const std::function<void(const std::string&)>& say, FrameTimes* times) {
    // The file goes straight into the effect's input world and the output world straight
    // into the file, a band of rows at a time: no picture of the frame is held beside
    // the worlds.
    PixelDepth depth = PixelDepth::k8;
    Window area;
    std::shared_ptr<const FileFacts> facts;
    PixelWorld input{};
    FrameTimes spent;
    auto step = std::chrono::steady_clock::now();
    const auto lap = [&step] {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - step).count();
        step = now;
        return seconds;
    };
    try {
        throwIfStopped();
        {
            WorldReader reader(in, readOptions(request));
            depth = request.depth.value_or(depthFor(reader.type()));
            area = reader.area();
            facts = reader.facts();
            // The input and output worlds are cleared (their pages mapped) on the render's
            // threads, the first frame's too.
            effect.host().setIterateThreads(threads);
            input = effect.prepare(area.width, area.height, depth);
            // The render's working memory is mapped while the file is read.
            effect.reserveRenderMemory(request.params, threads);
            reader.read(input, depth);
        }
        if (say) {
            const std::string lost = outputLosses(out, depth, outputCompression(out, facts.get(), request.compression));
            if (!lost.empty()) say(request.output + ": " + lost);
        }
        throwIfStopped();
        spent.read = lap();
        if (const HostError e = effect.renderPrepared(request.params, threads)) throw renderError(in, e);
        spent.effect = lap();
    } catch (const std::bad_alloc&) {
        throw CliError(kExitRender, in + ": out of memory");
    }
    throwIfStopped();
    try {
        std::vector<std::string> notes;
        writeWorld(out, effect.output(), depth, area.x, area.y, facts.get(), request.alpha, &input, &notes,
                   request.compression);
        spent.write = lap();
        if (say)
            for (const std::string& note : notes) say(request.output + ": " + note);
    } catch (const std::bad_alloc&) {
        throw CliError(kExitRender, out + ": out of memory");
    }
    if (times) *times = spent;
}

std::string describeTimes(const FrameTimes& times) {
    char text[96];
    std::snprintf(text, sizeof text, "read %.2f ms, effect %.2f ms, write %.2f ms", times.read * 1e3, times.effect * 1e3,
                  times.write * 1e3);
    return text;
}

int runRender(const RenderRequest& request) {
    const RenderNames names = renderNames(request);
    const auto& in = names.in;
    const auto& out = names.out;
    // A compression the output's format does not take fails before anything is read.
    if (request.compression) checkCompression(out ? out->path(0) : request.output, *request.compression);
    if (in) return runSequence(request, *in, *out);
    checkOutput(request.output);
    if (request.skipExisting) {
        const Existing e = existingOutput(request.output, request.input);
        if (e == Existing::kFinished) {
            say(request.output + " exists, skipped");
            return kExitOk;
        }
        if (e == Existing::kUnfinished) say(request.output + ": " + kUnfinishedNote);
    }
    setCodecThreads(std::min(cores(), codecThreads(1)));
    runner::Effect effect;
    FrameTimes times;
    renderFile(effect, request.input, request.output, request, request.threads > 0 ? request.threads : cores(),
               [](const std::string& text) { say(text); }, &times);
    if (request.timing) say(request.output + ": " + describeTimes(times));
    return kExitOk;
}

int printMemoryEstimate(const RenderRequest& request) {
    const RenderNames names = renderNames(request);
    if (request.compression) checkCompression(names.out ? names.out->path(0) : request.output, *request.compression);
    std::string first = request.input;
    std::size_t frames = 1;
    if (names.in) {
        const SequencePlan plan = planSequence(request, *names.in);
        frames = plan.frames.size();
        if (frames > 0) first = names.in->path(plan.frames.front());
    }
    std::string size = "none", depth = "none";
    uint64_t perFrame = 0;
    int jobs = 0;
    if (frames > 0) {
        checkInput(first);  // says what is wrong with a missing, FIFO, folder or oversized input
        const auto shape = readFrameShape(first);
        if (!shape) throw usageError(first + ": cannot read the picture's size from the file");
        const PixelDepth d = request.depth.value_or(depthFor(shape->fileType));
        size = std::to_string(shape->width) + "x" + std::to_string(shape->height);
        depth = d == PixelDepth::k8 ? "8" : d == PixelDepth::k16 ? "16" : "float";
        jobs = chooseJobs(std::max(request.jobs, 1), cores(), frames, 0, std::nullopt).jobs;
        perFrame = jobBytes(*shape, d, writesOpenExr(request.output) ? codecThreads(jobs) : 0, codecThreads(jobs));
    }
    std::printf("frame_size %s\ndepth %s\nframe_bytes %llu\nprocess_bytes %llu\njobs %d\nmemory_bytes %llu\n",
                size.c_str(), depth.c_str(), static_cast<unsigned long long>(perFrame),
                static_cast<unsigned long long>(kProcessBytes), jobs,
                static_cast<unsigned long long>(neededBytes(static_cast<uint64_t>(jobs) * perFrame)));
    return kExitOk;
}

int runPreview(const RenderRequest& request) {
    // A preview is one picture of one file: an OUT that render would take as a frame
    // pattern is refused as render refuses it, and an IN that names no file is not one.
    if (!request.literal && readsAsPattern(request.output))
        throw usageError(request.output + ": a preview is one file, and this name reads as a frame pattern (--literal "
                                          "writes a file of this very name)");
    if (readsAsPattern(request.input))
        throw usageError(request.input + ": no such file (preview takes one file, not a frame pattern)");
    checkOutput(request.output);
    runner::Effect effect;
    FrameImages images;
    try {
        renderImage(effect, request.input, request, request.threads > 0 ? request.threads : cores(), images);
        throwIfStopped();
        writeImage(request.output, makePreview(images.input, images.output), AlphaMode::kStraight);
    } catch (const std::bad_alloc&) {
        throw CliError(kExitRender, request.input + ": out of memory");
    }
    return kExitOk;
}

}  // namespace corvel::cli
