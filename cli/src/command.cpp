/*
 * Turns a command line into one render, preview, listing or sample picture, and the result into an
 * exit code. corvelMain readies signals and streams and calls run, which sets up the effect first
 * because its declared parameters become options of render and preview. CLI11 then writes the
 * given words into variables it holds by reference, so these must stay in place until they have
 * been read. CommonOptions::fill and EffectOptions::values turn them into a RenderRequest for the
 * render job functions. Parse errors are reported in run itself, while a CliError or other
 * standard exception travels up to corvelMain, which prints it and picks the exit code.
 */
#include "corvel/cli/command.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>

#include "corvel/cli/diagnostics.h"
#include "corvel/cli/errors.h"
#include "corvel/cli/io/image_io.h"
#include "corvel/cli/io/output_file.h"
#include "corvel/cli/params.h"
#include "corvel/cli/pictures.h"
#include "corvel/cli/render_job.h"

namespace cli = corvel::cli;

namespace {

// The help is in two halves because run() puts the output formats and compressions, read from a
// table, between them. Line breaks here are part of the text, so new paragraphs are wrapped by
// hand.
constexpr const char* kRenderFooter = R"(Frames: IN and OUT may name a frame number with #### (zero-padded to the number of #)
or printf's %d, %4d (padded with spaces) or %04d; %% in a pattern is a literal %. An IN
that names an existing file is that one file whatever its name holds (take#2.png,
50%done.png); --literal reads IN and OUT as file names always. Without --frames every
frame whose file exists is rendered. --frames A-B takes frames A to B; --chunk K/N
then keeps the K-th of N nearly equal consecutive parts of them (the first parts hold
one frame more when they do not divide evenly), so that N machines can each render
`--frames 1001-1100 --chunk K/4` of one shot.
A failed frame is reported by name and the others still finish.

Values: 8-bit files render at 8-bit, 16-bit files at 16-bit, half, float and other
files at float, unless --depth says otherwise. The output is stored as uint8, uint16
or 32-bit float as the depth says; a format that cannot store that type (PNG and JPEG
have no float, OpenEXR stores half for integers) converts with OpenImageIO's rules
(integers clamped to 0..1 and rounded), and what an output cannot keep (alpha, bits,
float values) is said once on stderr. Colour is never colour-managed; with --alpha
auto, colour that the file declares associated (OpenEXR and IFF always, TIFF
ExtraSamples 1, Targa alpha type 4) is un-premultiplied on read and premultiplied on
write (OpenEXR and IFF always, TIFF when the input's was; TIFF declares what it holds),
and every other file keeps straight colour, also under alpha 0.

Pictures: an OpenEXR, TIFF or DPX data window is rendered in its frame (the display
window and the data together), so the effect spreads into the room the frame has; the
output keeps the display window and gets a data window holding every pixel that is not
all 0. Outputs keep the input's metadata (orientation as a tag, colour profile,
resolution, the format's own attributes) less what described the input's storage. A
file of several pictures (TIFF pages, OpenEXR parts) needs --subimage N (from 0).
Channels are taken by name: R, G, B and A; Y (and A) as grey; A alone as a matte
(colour 0); Z and other channels are left out.
)";
// Starts with a line break on purpose: wrap() ends its text with one, and the second makes the
// empty line between the paragraphs.
constexpr const char* kRenderFooterEnd = R"(
Each output is written to a hidden file beside it and renamed over it once every byte
is on disk, so an output is complete or absent. Inputs must be regular files.

Jobs: without --jobs, as many frames render at once as there are cores and as fit in
the memory available (MemAvailable, and the control group's limit if any), estimated
from the first frame's size and depth. SIGINT, SIGTERM or SIGHUP stops the run: frames
in flight are abandoned, temporary files removed, the finished frames listed; a second
signal ends it at once. --skip-existing leaves frames whose output exists untouched,
so a stopped run that is started again picks up where it stopped. --memory-estimate
prints, as "name value" lines, the first frame's size and depth, the bytes a frame
takes (frame_bytes) and the memory a run of --jobs frames at once (default 1) needs
(memory_bytes): what a farm scheduler should grant each task.

Exit codes: 0 done, 1 the effect returned an error or memory ran out, 2 bad command
line, input or output, 128 + the signal when stopped by one (130 SIGINT, 143 SIGTERM,
129 SIGHUP).)";

// The effect's parameters as options of one subcommand.
struct EffectOptions {
    // The four containers below run in parallel: index i means the same parameter in each,
    // including parameters that get no option.
    std::vector<ParamDef> params;  // declared records; values set after parsing
    std::vector<std::string> text;
    std::unique_ptr<bool[]> flags;  // CLI11 needs addressable bools
    // Null for a parameter without an option; values() relies on that to skip it.
    std::vector<CLI::Option*> options;

    // Call once, before parsing, and keep the object alive until values() has run: CLI11 holds
    // references to the elements of `text` and `flags`.
    void add(CLI::App* app, const std::vector<ParamDef>& declared) {
        params = declared;
        // Sized in full before the loop. Growing the vector later would move the strings and leave
        // CLI11 writing through dangling references.
        text.resize(declared.size());
        // A std::vector<bool> packs its bits and has no bool to refer to, hence the array.
        // make_unique sets the elements to false.
        flags = std::make_unique<bool[]>(declared.size());
        options.resize(declared.size(), nullptr);
        for (std::size_t i = 0; i < declared.size(); ++i) {
            const ParamDef& def = declared[i];
            const std::string name = cli::optionName(def);
            // A parameter without an option name cannot be set from the command line and keeps its
            // declared value.
            if (name.empty()) continue;
            // The name is a fixed-size field that may be filled to its last byte without a
            // terminating zero, so the length is bounded by the field.
            const std::string title(def.name, strnlen(def.name, sizeof def.name));
            const std::string range = cli::describeRange(def), dflt = cli::describeDefault(def);
            if (def.paramType == kParamCheckbox) {
                options[i] = app->add_flag("--" + name, flags[i], "turn " + title + " on (default " + dflt + ")");
                continue;
            }
            std::string help, type;
            if (def.paramType == kParamFloatSlider) {
                help = title + " in pixels, " + range + " (default " + dflt + ")";
                type = "PX";
            } else if (def.paramType == kParamPopup) {
                help = title + ": " + range + " (default " + dflt + ")";
                type = "WAY";
            } else {
                // Any type not named above is described as a colour, so a new kind of parameter
                // needs its own branch before this one.
                help = title + " as hex RRGGBB (default " + dflt + ")";
                type = "RRGGBB";
            }
            // CLI11 just stores the text here. Range and spelling are checked by setParamValue in
            // values(), whose message names the parameter.
            options[i] = app->add_option("--" + name, text[i], help)->type_name(type);
        }
    }

    // Applies what was given; throws CliError naming the parameter on a bad value.
    std::vector<ParamDef> values() {
        // Works on the stored records in place and returns a copy in the declared order, so
        // positions still match the effect's own list.
        for (std::size_t i = 0; i < params.size(); ++i) {
            // Without the count, an option left out would reach setParamValue as an empty text
            // instead of keeping its declared default.
            if (!options[i] || options[i]->count() == 0) continue;
            // Being given does not mean on: CLI11 also accepts --name=false for a flag, so the
            // stored bool decides.
            if (params[i].paramType == kParamCheckbox) cli::setParamValue(params[i], flags[i] ? "on" : "off");
            else cli::setParamValue(params[i], text[i]);
        }
        return params;
    }
};

// Options shared by render and preview.
struct CommonOptions {
    // The initial "auto" must stay one of the words fill() accepts, since fill() checks the
    // default the same way as a typed value.
    std::string input, output, depth, alpha = "auto";
    int threads = 0;
    // -1 stands for "not given". The range check on --subimage starts at 0, so it cannot be typed.
    int subimage = -1;

    // IN and OUT are positional, and CLI11 fills them in the order they are added here.
    void add(CLI::App* app, const char* inputHelp, const char* outputHelp) {
        app->add_option("IN", input, inputHelp)->required();
        app->add_option("OUT", output, outputHelp)->required();
        app->add_option("--depth", depth, "render depth 8|16|float (default: from the input file's type)")
            ->type_name("DEPTH");
        app->add_option("--alpha", alpha,
                        "file alpha straight|premultiplied|auto (default auto: as the file declares; OpenEXR "
                        "and IFF premultiplied)")
            ->type_name("MODE");
        app->add_option("--subimage", subimage, "the picture of a multi-picture input (TIFF page, OpenEXR part), from 0")
            ->type_name("N")->check(CLI::Range(0, 1000000));
        app->add_option("--threads", threads, "threads the host lends the effect: the operators and the per-pixel pass (default: cores / jobs)")
            ->type_name("N")->check(CLI::Range(1, 1024));
    }

    // Converts the raw words and throws a usage error on an unknown one. What was not given leaves
    // the request's field at its own "not chosen" value: no depth, no subimage, 0 threads.
    void fill(cli::RenderRequest& r) const {
        r.input = input;
        r.output = output;
        // "32" is a second spelling of float. An empty text matches no branch and leaves the depth
        // to the input file's type.
        if (depth == "8") r.depth = corvel::PixelDepth::k8;
        else if (depth == "16") r.depth = corvel::PixelDepth::k16;
        else if (depth == "float" || depth == "32") r.depth = corvel::PixelDepth::kFloat;
        else if (!depth.empty()) throw cli::usageError("--depth " + depth + ": expected 8, 16 or float");
        if (alpha == "auto") r.alpha = cli::AlphaMode::kAuto;
        else if (alpha == "straight") r.alpha = cli::AlphaMode::kStraight;
        else if (alpha == "premultiplied") r.alpha = cli::AlphaMode::kPremultiplied;
        else throw cli::usageError("--alpha " + alpha + ": expected straight, premultiplied or auto");
        r.threads = threads;
        if (subimage >= 0) r.subimage = subimage;
    }
};

// `text` broken into lines of at most 88 columns at spaces, as the hand-written paragraphs
// of the help are.
std::string wrap(const std::string& text) {
    // `line` collects words until the next would not fit; `out` holds the finished lines.
    std::string out, line;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        // The 1 is the joining space: a line of 80 columns takes a word of 7 (80 + 1 + 7 = 88) but
        // not one of 8. The test for an empty line lets a word longer than 88 columns stand on a
        // line of its own, without an empty line before it.
        if (!line.empty() && line.size() + 1 + word.size() > 88) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        // Steps over the space. After the last word this lands one past the size, which ends the
        // loop.
        at = end + 1;
    }
    return out + line + "\n";
}

// What was printed on standard output must have reached it: `corvel params >/dev/full`
// or with standard output closed is a failure, not a silent success.
int finishStandardOutput() {
    // Cleared so that a value left by some earlier call is not reported as the reason for this
    // failure.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    // Read before std::cout is flushed, because that call may change errno.
    const int error = flushed ? 0 : errno;
    std::cout.flush();
    // A flush that succeeds is not enough: ferror still remembers an earlier write that failed,
    // and the message then has no reason to add. std::cout is checked too because CLI11 prints
    // help and version there, while the listings use stdio.
    if (flushed && !std::ferror(stdout) && std::cout.good()) return cli::kExitOk;
    std::fprintf(cli::diagnostics(), "corvel: cannot write to standard output%s%s%s\n", error ? " (" : "",
                 error ? std::strerror(error) : "", error ? ")" : "");
    return cli::kExitUsage;
}

// Declares the options, parses, then runs the one subcommand chosen. Returns its exit code or lets
// exceptions pass to corvelMain.
int run(int argc, char** argv) {
    corvel::runner::Effect effect;  // parameter set-up tells the options, their ranges and defaults
    const std::vector<ParamDef>& declared = effect.declared();

    CLI::App app{"corvel " CORVEL_CLI_VERSION ": applies the Corvel edge effect to image files and sequences.",
                 "corvel"};
    app.set_version_flag("--version", std::string("corvel " CORVEL_CLI_VERSION ", effect ") +
                                          corvel::runner::describeVersionWord(effect.versionWord()));
    // One subcommand, no fewer and no more; the chain of tests after parsing depends on it.
    app.require_subcommand(1);

    CLI::App* render = app.add_subcommand("render", "render an image file or a frame sequence through the effect");
    CommonOptions renderCommon;
    renderCommon.add(render, "input image file or frame pattern", "output image file or frame pattern (format from the extension)");
    EffectOptions renderEffect;
    renderEffect.add(render, declared);
    std::string frames, chunk;
    // 0 means "choose from cores and memory". The range check starts at 1, so it is reached by
    // leaving --jobs out.
    int jobs = 0;
    render->add_option("--frames", frames, "frames A-B of a sequence (default: every frame found)")->type_name("A-B");
    render->add_option("--chunk", chunk, "render only the K-th of N equal parts of the frames")->type_name("K/N");
    render->add_option("--jobs", jobs, "frames rendered at once (default: as many as the cores and the memory allow)")
        ->type_name("N")->check(CLI::Range(1, 1024));
    bool literal = false;
    render->add_flag("--literal", literal, "IN and OUT are file names as they are, never frame patterns");
    bool skipExisting = false;
    render->add_flag("--skip-existing", skipExisting, "leave frames whose output file exists untouched (for retries)");
    std::string compression;
    render->add_option("--compression", compression,
                       "compression of the outputs in OpenImageIO's names, e.g. none, zip, piz, dwaa:45, lzw, rle "
                       "(default: the input's where the formats match, else the format's default)")
        ->type_name("NAME");
    bool timing = false;
    render->add_flag("--timing", timing, "say how long reading, the effect and writing took, for each frame and in all");
    bool memoryEstimate = false;
    render->add_flag("--memory-estimate", memoryEstimate,
                     "print the memory the run needs (frame_bytes, memory_bytes, ...) and exit without rendering");
    std::string outputs;
    for (const cli::OutputFormat& f : cli::outputFormats()) outputs += std::string(outputs.empty() ? "" : ", ") + f.extension;
    // Each format's compressions, from the table the command checks --compression against.
    std::string compressions;
    for (const cli::OutputFormat& f : cli::outputFormats()) {
        if (!std::strchr(f.compressions, ' ')) continue;  // one compression, or none to choose
        std::string names = f.compressions;
        // Turns "none zip" into "none, zip". The space is found at 4 and the search goes on at 6,
        // past the inserted ", "; starting again at 4 would find the new space and never end.
        for (std::size_t at = 0; (at = names.find(' ', at)) != std::string::npos; at += 2) names.replace(at, 1, ", ");
        compressions += std::string(compressions.empty() ? "" : "; ") + f.title + " " + names;
    }
    render->footer(std::string(kRenderFooter) + "\nOutputs: " + outputs + ".\n\n" +
                   wrap("Compression: an output keeps the input's compression where the formats match, else it gets "
                        "the format's default. --compression NAME chooses one in OpenImageIO's names: " + compressions +
                        "; zip:1 to zip:9 (TIFF, OpenEXR), dwaa:LEVEL and jpeg:QUALITY set a level. Decoding and "
                        "encoding run on the image libraries' threads where they have them.") +
                   kRenderFooterEnd);

    CLI::App* preview =
        app.add_subcommand("preview", "write input, output (both over a checkerboard) and the output's matte side by side");
    CommonOptions previewCommon;
    previewCommon.add(preview, "input image file (one picture, not a frame pattern)", "preview picture (e.g. PNG)");
    EffectOptions previewEffect;
    previewEffect.add(preview, declared);
    bool previewLiteral = false;
    preview->add_flag("--literal", previewLiteral, "OUT is a file name as it is, even where it reads as a frame pattern");

    CLI::App* params = app.add_subcommand("params", "print the effect's parameters");
    CLI::App* about = app.add_subcommand("about", "print the effect's about text");

    // Makes the bundled sample picture; not part of the documented interface.
    CLI::App* sample = app.add_subcommand("make-sample", "write the sample input picture");
    // An empty group name makes CLI11 leave the subcommand out of the help; it can still be
    // called.
    sample->group("");
    std::string sampleOut;
    int sampleWidth = 480, sampleHeight = 320;
    sample->add_option("OUT", sampleOut, "output file")->required();
    sample->add_option("--width", sampleWidth)->check(CLI::Range(16, 4096));
    sample->add_option("--height", sampleHeight)->check(CLI::Range(16, 4096));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version by throwing as well, with exit code 0, so this is no
        // error. app.exit prints the text, which must then have reached standard output.
        if (e.get_exit_code() == 0) {
            app.exit(e);  // --help, --version
            return finishStandardOutput();
        }
        cli::say(std::string(e.what()) + " (see corvel --help)");
        return cli::kExitUsage;
    }

    // An App converts to true when its subcommand was parsed.
    if (*params) {
        std::fputs(cli::paramTable(declared).c_str(), stdout);
        return finishStandardOutput();
    }
    if (*about) {
        std::printf("%s\n", effect.about().c_str());
        return finishStandardOutput();
    }
    if (*sample) {
        // Written as straight colour because the sample has a gradient under alpha 0, which
        // premultiplying would turn to black.
        cli::writeImage(sampleOut, cli::makeSample(sampleWidth, sampleHeight), cli::AlphaMode::kStraight);
        return cli::kExitOk;
    }
    // Shared by render and preview; fields that preview does not fill keep their defaults.
    cli::RenderRequest request;
    if (*render) {
        renderCommon.fill(request);
        request.params = renderEffect.values();
        request.jobs = jobs;
        request.skipExisting = skipExisting;
        request.literal = literal;
        // An empty --frames or --chunk counts as not given.
        if (!frames.empty()) request.frames = frames;
        if (!chunk.empty()) request.chunk = chunk;
        // Goes by the count, not the text, so an empty --compression is passed on as a name
        // instead of being taken for "not given".
        if (render->count("--compression") > 0) request.compression = compression;
        request.timing = timing;
        // Comes after the whole request is filled, so bad option values fail here just as they
        // would for a real render.
        if (memoryEstimate) {
            const int code = cli::printMemoryEstimate(request);
            // A failed estimate keeps its own exit code; a successful one counts as done once its
            // lines have reached standard output.
            return code == cli::kExitOk ? finishStandardOutput() : code;
        }
        return cli::runRender(request);
    }
    // With exactly one subcommand required and the other four handled above, this is preview.
    previewCommon.fill(request);
    request.params = previewEffect.values();
    request.literal = previewLiteral;
    return cli::runPreview(request);
}

}  // namespace

namespace corvel::cli {

int corvelMain(int argc, char** argv) {
    // A reader that goes away (`corvel render ... 2>&1 | head -1`) or a file size limit
    // set by a batch system would end the process at the next write by SIGPIPE or
    // SIGXFSZ, with frames not rendered and temporary files left. Ignored, such a write
    // fails with EPIPE or EFBIG: a message is dropped, an output fails by name.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    cli::prepareStandardStreams();
    // Installed before run() can create an output, so a signal finds the handler that removes
    // temporary files already in place.
    cli::stopOnSignals();
    // Declared outside the try block so that it lasts for the whole run and the handlers below.
    const cli::WakeOnStop wake;  // this thread reads and writes files too
    try {
        return run(argc, argv);
    } catch (const cli::CliError& e) {
        // After a stop, a call the stop interrupted fails: the stop is what ended the run.
        if (const int sig = cli::stopSignal()) {
            // Built anew so that message and code are the same whether an Interrupted or the
            // failure of an interrupted call was caught: after SIGTERM, "interrupted by SIGTERM"
            // and 143.
            const cli::Interrupted stopped(sig);
            cli::say(stopped.what());
            return stopped.exitCode();
        }
        cli::say(e.what());
        return e.exitCode();
    } catch (const std::bad_alloc&) {
        // bad_alloc is a std::exception too, so its handler must stay above the general one to
        // give this message.
        cli::say("out of memory");
        return cli::kExitRender;
    } catch (const std::exception& e) {
        // Catches what other code throws outside CliError, so that it ends in a message and an
        // exit code and not in std::terminate.
        cli::say(e.what());
        return cli::kExitRender;
    }
}

}  // namespace corvel::cli
