// Reading and writing image files through OpenImageIO, with channel values passed on
// unchanged: no colour management and no alpha association unless the alpha mode asks.
// Defined by concern in cli/src/io: image_read.cpp, image_write.cpp, input_checks.cpp,
// output_formats.cpp, alpha_policy.cpp, frame_windows.cpp and codec_threads.cpp, with the
// helpers they share (channels, library_errors, metadata, png_profile, tiff_extra_samples).
#pragma once

#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvel/cli/io/image.h"
#include "corvel/ops/pixel_world.h"

namespace corvel::cli {

// How a file's colour relates to its alpha. kAuto follows what the file declares:
// associated (premultiplied) colour in OpenEXR and IFF (their convention), in TIFF with
// ExtraSamples 1 and in Targa with alpha type 4; straight colour in every file that
// declares unassociated alpha or nothing.
enum class AlphaMode { kAuto, kStraight, kPremultiplied };

// The largest picture the command accepts, checked against the file's header before
// any pixel memory is allocated.
inline constexpr int32_t kMaxImageSide = 30000;
inline constexpr int64_t kMaxImagePixels = int64_t{1} << 26;  // 67,108,864 (8192 x 8192)
// A tiled file's tile, read whole, may hold as many pixels as the picture, or this many.
inline constexpr int64_t kMaxTilePixels = int64_t{1} << 20;

// Raw values read or written at once, for each thread the image libraries decode and
// encode with: small enough to add little to a frame's worlds, large enough that a call
// gives every thread a chunk (an OpenEXR block, a TIFF strip) of its own.
inline constexpr std::size_t kBandBytes = std::size_t{1} << 20;
// The threads given to the image libraries at most (setCodecThreads): past eight, a 4K
// frame's decoding and encoding gain little and the buffers keep growing.
inline constexpr int kMaxCodecThreads = 8;

// Sets the threads OpenImageIO and OpenEXR decode and encode with (their "threads" and
// "exr_threads" attributes, from 1 to kMaxCodecThreads), and with them the bands of rows
// read and written at once (kBandBytes a thread). Until it is called, bands are of
// kBandBytes and the libraries keep their own thread counts.
void setCodecThreads(int threads);

struct ReadOptions {
    AlphaMode alpha = AlphaMode::kAuto;
    // The picture of a multi-picture file (TIFF pages, OpenEXR parts), from 0. Nothing:
    // the file must hold one picture.
    std::optional<int> subimage;
    // Lay the data window into the frame the effect renders: the union of the data and
    // display windows, the rest transparent (all channels 0, as OpenEXR means outside its
    // data window). Otherwise the picture is the data window alone.
    bool inFrame = false;
};

// Where a picture read in its frame (ReadOptions::inFrame) lies, from its header alone:
// the union of the data and display windows for formats that keep windows, the data
// window otherwise. In 64 bits, so that a hostile header cannot overflow it before its
// size is checked.
struct FrameExtent {
    int64_t x = 0, y = 0, width = 0, height = 0;
};
FrameExtent frameExtent(const OIIO::ImageSpec& spec, const std::string& format);

// The type a picture with this header is read as: uint8 and uint16 as they are, every
// other type as float.
FileType fileTypeOf(const OIIO::ImageSpec& spec);

// Reads `path` as RGBA: uint8 files as uint8, uint16 files (also 10- and 12-bit DPX) as
// uint16, half, float and every other type as float. Only regular files are read: FIFOs,
// devices and sockets are refused without being opened for reading. Channels are taken
// by name where the file names them (OpenEXR): R, G, B and A; Y or Y and A as grey; a
// file with only some of R, G and B is refused with the names it has. Files without
// names go by count: grey, grey and alpha, RGB, RGBA. RGB gets full alpha; grey is spread
// to red, green and blue. Associated colour (by `options.alpha`) is un-premultiplied.
// The image's x, y and facts tell where the pixels lie and what the file said. Throws
// CliError with a one-line message: exit 2, or 1 when the library ran out of memory.
void readImage(const std::string& path, const ReadOptions& options, RgbaImage& image);
RgbaImage readImage(const std::string& path, AlphaMode mode);
// The same into `image`, whose memory is reused when it already holds the file's type.
// On failure `image` holds no picture that should be used.
void readImage(const std::string& path, AlphaMode mode, RgbaImage& image);

// A file read straight into an effect world, with no picture in between: opened first
// (the header checked as readImage checks it, and the first band of pixels read), so
// that the caller can size its world from area() and type(); then read() converts the
// rows band by band into the world. The world then holds exactly what imageToWorld
// makes of readImage's picture. Throws CliError as readImage does.
class WorldReader {
public:
    WorldReader(const std::string& path, const ReadOptions& options);
    ~WorldReader();
    WorldReader(const WorldReader&) = delete;
    WorldReader& operator=(const WorldReader&) = delete;

    // The type the file is read as (what decides the default render depth).
    FileType type() const;
    // The picture's size and place: the data window, or with ReadOptions::inFrame the
    // frame it is laid into.
    const Window& area() const;
    // What the file says beyond its pixels.
    std::shared_ptr<const FileFacts> facts() const;
    // Fills `world` (ARGB of `depth`, area()'s size): the data window from the file, the
    // rest of the frame 0. Once per reader; the file is closed afterwards.
    void read(const PixelWorld& world, PixelDepth depth);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The formats the command writes: those whose OpenImageIO writer takes an I/O proxy, so
// that every byte goes through the command's own checked writes (OutputFile). Writers
// that only take a file name (SGI, FITS, RLA, ICO, HEIF, ...) do not report every failed
// write, so those formats are read but not written.
// Each format also says what of a render it keeps (as its writer stores it; checked
// value for value by the tests).
enum class AlphaKept { kSoft, kOnOff, kNone };  // kOnOff: GIF's palette, 256 colours
enum class FloatKept {
    kExact,     // float as it is; integers too (OpenEXR stores 8- and 16-bit renders as half)
    kRgbe,      // Radiance's shared exponent: 8 bits of mantissa, no negatives, any depth
    kIntegers,  // none: values clamped to 0..1 and stored with integerBits
};
struct OutputFormat {
    const char* name;       // OpenImageIO's format name
    const char* extension;  // its usual file name extension
    const char* title;      // its name in messages
    AlphaKept alpha;
    int integerBits;        // the most bits an integer sample keeps: 8 or 16
    FloatKept floats;
    // The compressions its writer takes, in OpenImageIO's names, space-separated; some
    // take a level after a colon (zip:9, dwaa:45, jpeg:90). Empty: none to choose.
    const char* compressions;
};
std::span<const OutputFormat> outputFormats();

// Refuses a compression that `path`'s format does not take (OutputFormat::compressions),
// naming the ones it does. Throws CliError (exit 2) naming `path`.
void checkCompression(const std::string& path, const std::string& compression);

// The compression an output of `path` made from an input with `facts` is written with:
// `chosen` where given (checkCompression first), else the input's where the formats
// match and the output's writer takes it, else "" (the writer's default).
std::string outputCompression(const std::string& path, const FileFacts* facts,
                              const std::optional<std::string>& chosen);

// What an output of `path`'s format cannot keep of a render at `depth`, for a warning:
// "PPM cannot keep alpha (the matte is dropped) or 16 bits (values are rounded to 8)";
// empty when it keeps every value; a lossy `compression` (OpenEXR's dwaa, b44, pxr24 at
// the type it stores) is among the losses. Throws CliError for a format the command does
// not write.
std::string outputLosses(const std::string& path, PixelDepth depth, const std::string& compression = "");

// Whether `path`'s format is OpenEXR (whose writer's memory grows with its thread pool).
// Throws CliError for a format the command does not write.
bool writesOpenExr(const std::string& path);

// Writes `image` to `path` in the format its extension names, in the image's channel
// type where the format stores it (OpenImageIO converts otherwise), premultiplied when
// `mode` says so (kAuto: OpenEXR and IFF always, TIFF when the input's colour was associated;
// TIFF declares the alpha it holds), at the precision the file stores (an 8- or 16-bit
// picture is premultiplied in float for OpenEXR's half). With the facts of an input file: a format with
// display windows (OpenEXR, TIFF, DPX) gets the input's display window and a data window
// that holds every pixel whose channels are not all 0 and at least the input's data
// window; other formats get the whole picture (at its origin where they keep one). The
// input's metadata goes along where the format holds it. The encoder writes into a temporary file beside `path` (OutputFile)
// that replaces `path` only once every byte is on disk, so a failed write (a full disk,
// a quota, a short write) leaves an existing file untouched. Throws CliError: exit 2, or
// 1 when memory runs out.
void writeImage(const std::string& path, const RgbaImage& image, AlphaMode mode);

// Writes `world` (ARGB of `depth`), whose top-left pixel lies at (x, y), with `facts`
// (nullptr: none) band by band: the same bytes writeImage writes for worldToImage's
// picture of it with that place and those facts. `input`, the world it was rendered
// from: where the input's colour was associated (un-premultiplied on reading) and the
// output holds associated colour, a pixel transparent in both keeps the input's colour,
// so that light under alpha 0 (a glow) passes through both ways unchanged, as straight
// colour under alpha 0 does.
// Metadata the output format cannot hold is left out, never failing the write; `notes`
// (if given) gets a line for each such omission. The file is compressed as
// outputCompression says for `facts` and `compression`.
void writeWorld(const std::string& path, const PixelWorld& world, PixelDepth depth, int32_t x, int32_t y,
                const FileFacts* facts, AlphaMode mode, const PixelWorld* input = nullptr,
                std::vector<std::string>* notes = nullptr,
                const std::optional<std::string>& compression = std::nullopt);

// Whether `mode` treats files of `path`'s format as premultiplied when they declare
// nothing themselves.
bool isPremultiplied(const std::string& path, AlphaMode mode);

// Refuses anything but a regular file (or a link to one) before it is opened for reading:
// a FIFO would block the open, and a whole sequence with it; a device such as /dev/zero
// never ends. Every reader of an input calls this first. Throws CliError (exit 2) naming
// `path`: no such file, a folder, not a regular file (saying what it is), cannot open.
void checkReadable(const std::string& path);

// checkReadable, then the sizes the file's header declares where the image library
// allocates for them as it opens the file (a GIF's canvas and frames), so that a tiny
// file claiming an enormous picture is refused before any memory is taken. Every reader
// of an input calls this first. Throws CliError (exit 2) naming `path`.
void checkInput(const std::string& path);

// What can be known about an output before any frame is read: its folder exists, the
// name is not a folder, the extension names a format the command writes and the name
// fits the folder's file name limit. Throws CliError (exit 2) naming `path`.
void checkOutput(const std::string& path);

}  // namespace corvel::cli
