#include "corvel/cli/render_job.h"

#include <OpenImageIO/imageio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "corvel/cli/convert.h"
#include "corvel/cli/diagnostics.h"
#include "corvel/cli/effect.h"
#include "corvel/cli/errors.h"
#include "corvel/cli/frames.h"
#include "corvel/cli/pictures.h"

namespace corvel::cli {

namespace {

int cores() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

// Reads `in` into images.input and renders it into images.output. Throws CliError: 2 for
// input problems, 1 for a host error of the render.
void renderImage(Effect& effect, const std::string& in, const RenderRequest& request, int threads,
                 FrameImages& images) {
    readImage(in, request.alpha, images.input);
    const PixelDepth depth = request.depth.value_or(depthFor(images.input.type()));
    if (const HostError e = effect.render(images.input, depth, request.params, threads, images.output))
        throw CliError(kExitRender, in + ": render failed: host error " + std::to_string(e) + " (" +
                                        hostErrorMeaning(e) + ")");
}

// What a sequence request covers. Frames are taken from one listing of the input's
// folder, never one by one from the requested range, so a range of a billion frames
// with a few files costs no more than the files.
struct SequencePlan {
    std::vector<long> frames;         // requested frames with an input file, in order
    std::vector<FrameRange> missing;  // runs of requested frames without one
    std::size_t total = 0;            // frames requested
};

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
    if (existing.empty()) throw usageError(request.input + ": the pattern matches no file");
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
        std::fprintf(diagnostics(), "corvel: frame %ld: %s\n", frame, message.c_str());
        drawBar();
    }
    // Frames without an input file: one line for the run, counted as done.
    void missing(const FrameRange& run, const std::string& input) {
        std::lock_guard lock(mu_);
        clearBar();
        if (run.first == run.last)
            std::fprintf(diagnostics(), "corvel: frame %ld: %s: no such file\n", run.first, input.c_str());
        else
            std::fprintf(diagnostics(), "corvel: frames %ld-%ld: %s: no such file\n", run.first, run.last, input.c_str());
        done_ += static_cast<std::size_t>(run.count());
        drawBar();
    }
    void done() {
        std::lock_guard lock(mu_);
        ++done_;
        drawBar();
    }
    void finish(std::size_t failures, const std::vector<FrameRange>& failedRuns) {
        std::lock_guard lock(mu_);
        clearBar();
        const double t = elapsed();
        std::string line = "corvel: " + std::to_string(total_ - failures) + " of " + std::to_string(total_) +
                           " frames rendered in " + clock(t);
        if (failures) line.append(", ").append(std::to_string(failures)).append(" failed: ").append(describeRuns(failedRuns, 20));
        std::fprintf(diagnostics(), "%s\n", line.c_str());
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

int runSequence(const RenderRequest& request, const FramePattern& in, const FramePattern& out) {
    const SequencePlan plan = planSequence(request, in);
    const std::vector<long>& frames = plan.frames;
    if (frames.empty()) {
        // Only a chunk can be empty: more chunks than frames.
        std::fprintf(diagnostics(), "corvel: chunk %s holds no frame\n", request.chunk.value_or("").c_str());
        return kExitOk;
    }
    // The outputs' folder, format and name length, before any frame is read; the last
    // frame has the longest name.
    checkOutput(out.path(frames.front()));
    checkOutput(out.path(frames.back()));

    const int jobs = std::clamp(request.jobs > 0 ? request.jobs : cores(), 1,
                                static_cast<int>(std::min<std::size_t>(frames.size(), 1024)));
    const int threads = request.threads > 0 ? request.threads : std::max(1, cores() / jobs);
    // Frames already run side by side; OpenImageIO's own worker threads would only
    // oversubscribe the cores.
    if (jobs > 1) OIIO::attribute("threads", 1);
    std::vector<std::unique_ptr<Effect>> effects;
    for (int j = 0; j < jobs; ++j) effects.push_back(std::make_unique<Effect>());

    Reporter reporter(plan.total);
    for (const FrameRange& run : plan.missing) reporter.missing(run, run.first == run.last ? in.path(run.first) : request.input);
    std::vector<int> codes(frames.size(), kExitOk);
    std::atomic<std::size_t> next{0};
    auto work = [&](Effect& effect) {
        FrameImages images;  // the job's picture memory, reused frame after frame
        for (std::size_t i; (i = next++) < frames.size();) {
            try {
                renderFile(effect, in.path(frames[i]), out.path(frames[i]), request, threads, images);
            } catch (const CliError& e) {
                codes[i] = e.exitCode();
                reporter.failed(frames[i], e.what());
            } catch (const std::bad_alloc&) {
                codes[i] = kExitRender;
                reporter.failed(frames[i], "out of memory");
            } catch (const std::exception& e) {
                codes[i] = kExitRender;
                reporter.failed(frames[i], e.what());
            }
            reporter.done();
        }
    };
    std::vector<std::thread> pool;
    for (int j = 1; j < jobs; ++j) pool.emplace_back(work, std::ref(*effects[static_cast<std::size_t>(j)]));
    work(*effects[0]);
    for (auto& t : pool) t.join();

    std::vector<FrameRange> failedRuns = plan.missing;
    std::size_t failures = 0;
    int code = plan.missing.empty() ? kExitOk : kExitUsage;
    for (const FrameRange& run : plan.missing) failures += static_cast<std::size_t>(run.count());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (codes[i] == kExitOk) continue;
        ++failures;
        failedRuns.push_back({frames[i], frames[i]});
        // A render error outweighs input problems: it says the effect itself failed.
        code = (code == kExitRender || codes[i] == kExitRender) ? kExitRender : codes[i];
    }
    reporter.finish(failures, failedRuns);
    return code;
}

}  // namespace

void renderFile(Effect& effect, const std::string& in, const std::string& out, const RenderRequest& request,
                int threads, FrameImages& images) {
    try {
        renderImage(effect, in, request, threads, images);
    } catch (const std::bad_alloc&) {
        throw CliError(kExitRender, in + ": out of memory");
    }
    try {
        writeImage(out, images.output, request.alpha);
    } catch (const std::bad_alloc&) {
        throw CliError(kExitRender, out + ": out of memory");
    }
}

void renderFile(Effect& effect, const std::string& in, const std::string& out, const RenderRequest& request,
                int threads) {
    FrameImages images;
    renderFile(effect, in, out, request, threads, images);
}

int runRender(const RenderRequest& request) {
    const auto in = parsePattern(request.input);
    const auto out = parsePattern(request.output);
    if (in && !out) throw usageError(request.output + ": the output must name frames too (#### or %04d)");
    if (!in && out) throw usageError(request.input + ": the input must name frames too (#### or %04d)");
    if (in) return runSequence(request, *in, *out);
    if (request.frames || request.chunk)
        throw usageError("--frames and --chunk need a frame pattern (#### or %04d) in IN and OUT");
    checkOutput(request.output);
    Effect effect;
    renderFile(effect, request.input, request.output, request, request.threads > 0 ? request.threads : cores());
    return kExitOk;
}

int runPreview(const RenderRequest& request) {
    checkOutput(request.output);
    Effect effect;
    FrameImages images;
    try {
        renderImage(effect, request.input, request, request.threads > 0 ? request.threads : cores(), images);
        writeImage(request.output, makePreview(images.input, images.output), AlphaMode::kStraight);
    } catch (const std::bad_alloc&) {
        throw CliError(kExitRender, request.input + ": out of memory");
    }
    return kExitOk;
}

}  // namespace corvel::cli
