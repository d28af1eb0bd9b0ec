// Reading and writing image files through OpenImageIO, with channel values passed on
// unchanged: no colour management and no alpha association unless the alpha mode asks.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "corvel/cli/image.h"

namespace corvel::cli {

// How a file's colour relates to its alpha. kAuto follows the format: OpenEXR holds
// premultiplied (associated) colour, every other format straight colour.
enum class AlphaMode { kAuto, kStraight, kPremultiplied };

// The largest picture the command accepts, checked against the file's header before
// any pixel memory is allocated.
inline constexpr int32_t kMaxImageSide = 30000;
inline constexpr int64_t kMaxImagePixels = int64_t{1} << 26;  // 67,108,864 (8192 x 8192)

// Reads the first subimage of `path` as RGBA: uint8 files as uint8, uint16 files (also
// 10- and 12-bit DPX) as uint16, half, float and every other type as float. Only regular
// files are read: FIFOs, devices and sockets are refused without being opened for
// reading. RGB gets
// full alpha; grey and grey+alpha are spread to red, green and blue. Channels named
// R, G, B (and A) are picked out of files with more channels. Premultiplied files (by
// `mode`) are un-premultiplied. Throws CliError with a one-line message: exit 2, or 1
// when the library ran out of memory.
RgbaImage readImage(const std::string& path, AlphaMode mode);
// The same into `image`, whose memory is reused when it already holds the file's type.
// On failure `image` holds no picture that should be used.
void readImage(const std::string& path, AlphaMode mode, RgbaImage& image);

// The formats the command writes: those whose OpenImageIO writer takes an I/O proxy, so
// that every byte goes through the command's own checked writes (OutputFile). Writers
// that only take a file name (SGI, FITS, RLA, ICO, HEIF, ...) do not report every failed
// write, so those formats are read but not written.
struct OutputFormat {
    const char* name;       // OpenImageIO's format name
    const char* extension;  // its usual file name extension
};
std::span<const OutputFormat> outputFormats();

// Writes `image` to `path` in the format its extension names, in the image's channel
// type where the format stores it (OpenImageIO converts otherwise), premultiplied when
// `mode` says so. The encoder writes into a temporary file beside `path` (OutputFile)
// that replaces `path` only once every byte is on disk, so a failed write (a full disk,
// a quota, a short write) leaves an existing file untouched. Throws CliError: exit 2, or
// 1 when memory runs out.
void writeImage(const std::string& path, const RgbaImage& image, AlphaMode mode);

// Whether `mode` treats files of `path`'s format as premultiplied.
bool isPremultiplied(const std::string& path, AlphaMode mode);

// What can be known about an output before any frame is read: its folder exists, the
// name is not a folder, the extension names a format the command writes and the name
// fits the folder's file name limit. Throws CliError (exit 2) naming `path`.
void checkOutput(const std::string& path);

}  // namespace corvel::cli
