// Reading and writing image files through OpenImageIO, with channel values passed on
// unchanged: no colour management and no alpha association unless the alpha mode asks.
#pragma once

#include <cstdint>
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
// 10- and 12-bit DPX) as uint16, half, float and every other type as float. RGB gets
// full alpha; grey and grey+alpha are spread to red, green and blue. Channels named
// R, G, B (and A) are picked out of files with more channels. Premultiplied files (by
// `mode`) are un-premultiplied. Throws CliError (exit 2) with a one-line message.
RgbaImage readImage(const std::string& path, AlphaMode mode);
// The same into `image`, whose memory is reused when it already holds the file's type.
// On failure `image` holds no picture that should be used.
void readImage(const std::string& path, AlphaMode mode, RgbaImage& image);

// Writes `image` to `path` in the format its extension names, in the image's channel
// type where the format stores it (OpenImageIO converts otherwise), premultiplied when
// `mode` says so. Writes a hidden temporary file beside `path` and renames it on
// success, so a failed write leaves an existing file untouched. Throws CliError (exit 2).
void writeImage(const std::string& path, const RgbaImage& image, AlphaMode mode);

// Whether `mode` treats files of `path`'s format as premultiplied.
bool isPremultiplied(const std::string& path, AlphaMode mode);

// The folder a path's file lives in must exist; throws CliError (exit 2) otherwise.
void checkOutputFolder(const std::string& path);

}  // namespace corvel::cli
