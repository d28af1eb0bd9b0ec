#include "corvel/cli/render_job.h"

#include <OpenImageIO/imageio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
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

// The frames a sequence request covers, in order.
std::vector<long> requestedFrames(const RenderRequest& request, const FramePattern& in) {
    std::vector<long> frames;
    if (request.frames) {
        const FrameRange range = parseFrameRange(*request.frames);
        frames = chunkFrames(range, request.chunk ? parseChunk(*request.chunk) : Chunk{});
        if (frames.empty()) return frames;
        const auto existing = existingFrames(in);
        const bool any = std::any_of(frames.begin(), frames.end(), [&](long f) {
            return std::binary_search(existing.begin(), existing.end(), f);
        });
        if (!any)
            throw usageError(request.input + ": no file for frames " + std::to_string(frames.front()) + "-" +
                             std::to_string(frames.back()));
        return frames;
    }
    const auto existing = existingFrames(in);
    if (existing.empty()) throw usageError(request.input + ": the pattern matches no file");
    if (!request.chunk) return existing;
    // A chunk of the frames found: the same split over their positions.
    const auto positions = chunkFrames(FrameRange{0, static_cast<long>(existing.size()) - 1}, parseChunk(*request.chunk));
    for (long p : positions) frames.push_back(existing[static_cast<std::size_t>(p)]);
    return frames;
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
    void done() {
        std::lock_guard lock(mu_);
        ++done_;
        drawBar();
    }
    void finish(std::size_t failures, const std::vector<long>& failedFrames) {
        std::lock_guard lock(mu_);
        clearBar();
        const double t = elapsed();
        std::string line = "corvel: " + std::to_string(total_ - failures) + " of " + std::to_string(total_) +
                           " frames rendered in " + clock(t);
        if (failures) {
            line.append(", ").append(std::to_string(failures)).append(" failed:");
            for (std::size_t i = 0; i < failedFrames.size() && i < 20; ++i)
                line.append(" ").append(std::to_string(failedFrames[i]));
            if (failedFrames.size() > 20) line += " ...";
        }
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
    const std::vector<long> frames = requestedFrames(request, in);
    if (frames.empty()) {
        // Only a chunk can be empty: more chunks than frames.
        std::fprintf(diagnostics(), "corvel: chunk %s holds no frame\n", request.chunk.value_or("").c_str());
        return kExitOk;
    }
    checkOutputFolder(out.path(frames.front()));

    const int jobs = std::clamp(request.jobs > 0 ? request.jobs : cores(), 1, static_cast<int>(frames.size()));
    const int threads = request.threads > 0 ? request.threads : std::max(1, cores() / jobs);
    // Frames already run side by side; OpenImageIO's own worker threads would only
    // oversubscribe the cores.
    if (jobs > 1) OIIO::attribute("threads", 1);
    std::vector<std::unique_ptr<Effect>> effects;
    for (int j = 0; j < jobs; ++j) effects.push_back(std::make_unique<Effect>());

    Reporter reporter(frames.size());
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

    std::vector<long> failedFrames;
    int code = kExitOk;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (codes[i] == kExitOk) continue;
        failedFrames.push_back(frames[i]);
        // A render error outweighs input problems: it says the effect itself failed.
        code = (code == kExitRender || codes[i] == kExitRender) ? kExitRender : codes[i];
    }
    reporter.finish(failedFrames.size(), failedFrames);
    return code;
}

}  // namespace

void renderFile(Effect& effect, const std::string& in, const std::string& out, const RenderRequest& request,
                int threads, FrameImages& images) {
    renderImage(effect, in, request, threads, images);
    writeImage(out, images.output, request.alpha);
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
    checkOutputFolder(request.output);
    Effect effect;
    renderFile(effect, request.input, request.output, request, request.threads > 0 ? request.threads : cores());
    return kExitOk;
}

int runPreview(const RenderRequest& request) {
    checkOutputFolder(request.output);
    Effect effect;
    FrameImages images;
    renderImage(effect, request.input, request, request.threads > 0 ? request.threads : cores(), images);
    writeImage(request.output, makePreview(images.input, images.output), AlphaMode::kStraight);
    return kExitOk;
}

}  // namespace corvel::cli
