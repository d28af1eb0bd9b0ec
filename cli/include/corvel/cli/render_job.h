// The render and preview subcommands once their command line has been read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvel/cli/io/image_io.h"
#include "corvel/host/host_api.h"
#include "corvel/ops/pixel_world.h"
#include "corvel/runner/effect.h"

namespace corvel::cli {

struct RenderRequest {
    std::string input;
    std::string output;
    std::optional<PixelDepth> depth;  // nothing: from the input file's type
    AlphaMode alpha = AlphaMode::kAuto;
    std::optional<int> subimage;      // the picture of multi-picture inputs (--subimage)
    bool literal = false;             // IN and OUT are file names, never patterns (--literal)
    std::vector<ParamDef> params;     // declared records with the chosen values
    int threads = 0;                  // iterate threads; 0: cores / jobs
    int jobs = 0;                     // concurrent frames; 0: as the cores and the memory allow
    bool skipExisting = false;        // frames whose output file exists are left alone
    std::optional<std::string> frames;
    std::optional<std::string> chunk;
    // The outputs' compression in OpenImageIO's names (--compression); nothing: the
    // input's where the formats match, else the format's default.
    std::optional<std::string> compression;
    bool timing = false;              // say how long reading, the effect and writing took (--timing)
};

// Seconds a frame spent in each step: opening and reading its input into the effect's
// world, the effect's render, and encoding and writing the output until it is in place.
struct FrameTimes {
    double read = 0, effect = 0, write = 0;
    FrameTimes& operator+=(const FrameTimes& o) {
        read += o.read, effect += o.effect, write += o.write;
        return *this;
    }
};

// "read 212.40 ms, effect 81.07 ms, write 402.71 ms".
std::string describeTimes(const FrameTimes& times);

// Reads `in` into the effect's input world, renders it and writes the output world to
// `out`, a band of rows at a time (no picture of the frame beside the effect's worlds). Throws CliError: exit code 2
// for input and output problems, 1 when the effect returns a host error or memory runs
// out ("<file>: out of memory"). `say`, if given, gets what the output cannot keep of the
// render (once the input has been read) and the metadata left out of it (once written),
// each line naming request.output. `times`, if given, gets how long each step took.
void renderFile(runner::Effect& effect, const std::string& in, const std::string& out, const RenderRequest& request,
                int threads, const std::function<void(const std::string&)>& say = nullptr, FrameTimes* times = nullptr);

// Renders `input` at `depth` into `output` (type fileTypeFor(depth)) with the values of
// positions 1 onwards of `params`; the host's iterate uses `threads` threads. Returns the
// effect's host error code; `output` is set only on success, where the input lay and with
// its file's facts.
HostError renderPicture(runner::Effect& effect, const RgbaImage& input, PixelDepth depth,
                        const std::vector<ParamDef>& params, int threads, RgbaImage& output);

// Renders one file or a frame sequence; prints failures on stderr and returns the
// exit code.
int runRender(const RenderRequest& request);

// Prints on standard output what a render of `request` takes in memory, as `name value`
// lines, and renders nothing: the first frame's size and render depth, the bytes a frame
// takes (frame_bytes), the process apart from its frames (process_bytes), the frames at
// once (jobs: --jobs, or 1) and the memory that must be available for them (memory_bytes,
// the figure the command's own budget needs). For farm schedulers that ask for memory
// per task up front. Returns the exit code.
int printMemoryEstimate(const RenderRequest& request);

// Renders one file and writes the side-by-side preview to request.output.
int runPreview(const RenderRequest& request);

}  // namespace corvel::cli
