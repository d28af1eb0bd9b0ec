/*
 * Answers what an output path can hold by turning the path into a row of a fixed table.
 * OpenImageIO picks a writer from the file name, the writer's format name finds the row, and the
 * row then decides which compressions are taken, how samples are stored and what is lost. A path
 * with no writer, or with one outside the table, ends in a usage error before any row is read. The
 * table is constant, so calls share no changing state and can come in any order.
 */
#include "output_formats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "corvel/cli/errors.h"

namespace corvel::cli::io {

namespace {

// Names in the first column must match the writer's format_name() exactly, since rows are found by
// that string. The last column is split at spaces, and an empty one means the format offers no
// choice of compression.
constexpr OutputFormat kOutputFormats[] = {
    {"openexr", "exr", "OpenEXR", AlphaKept::kSoft, 16, FloatKept::kExact, "none rle zip zips piz pxr24 b44 b44a dwaa dwab"},
    {"tiff", "tif", "TIFF", AlphaKept::kSoft, 16, FloatKept::kExact, "none lzw zip packbits"},
    {"png", "png", "PNG", AlphaKept::kSoft, 16, FloatKept::kIntegers, "default filtered huffman rle fixed"},
    {"jpeg", "jpg", "JPEG", AlphaKept::kNone, 8, FloatKept::kIntegers, "jpeg"},
    {"dpx", "dpx", "DPX", AlphaKept::kSoft, 16, FloatKept::kExact, "none"},
    {"targa", "tga", "Targa", AlphaKept::kSoft, 8, FloatKept::kIntegers, "none rle"},
    {"bmp", "bmp", "BMP", AlphaKept::kSoft, 8, FloatKept::kIntegers, "none"},
    {"pnm", "ppm", "PPM", AlphaKept::kNone, 8, FloatKept::kIntegers, "none"},
    {"hdr", "hdr", "Radiance HDR", AlphaKept::kNone, 8, FloatKept::kRgbe, "rle"},
    {"webp", "webp", "WebP", AlphaKept::kSoft, 8, FloatKept::kIntegers, "lossless"},
    {"gif", "gif", "GIF", AlphaKept::kOnOff, 8, FloatKept::kIntegers, "lzw"},
    {"iff", "iff", "IFF", AlphaKept::kSoft, 16, FloatKept::kIntegers, "none rle"},
    {"jpeg2000", "jp2", "JPEG 2000", AlphaKept::kSoft, 16, FloatKept::kIntegers, ""},
};

bool writesFormat(const std::string& name) { return writtenFormat(name) != nullptr; }

// Walks through the terminating null as well as the spaces, so the last name is stored before the
// loop ends. Empty pieces are skipped, which makes an empty list give no names at all.
std::vector<std::string> compressionNames(const OutputFormat& format) {
    std::vector<std::string> names;
    std::string name;
    for (const char* c = format.compressions;; ++c) {
        if (*c == ' ' || *c == '\0') {
            if (!name.empty()) names.push_back(name);
            name.clear();
            if (*c == '\0') break;
        } else {
            name += *c;
        }
    }
    return names;
}

// The levels a compression takes after its name, as the writers read them: zlib's 1 to 9
// (TIFF's and OpenEXR's zip), JPEG's quality 1 to 100, DWA's positive number (45 by
// default). {0, 0}: no level.
struct LevelRange {
    double least = 0, most = 0;
};

// A least of 0 does double duty: takesCompression and checkCompression read it as "decimal,
// strictly above 0", while a least of 1 or more means whole numbers with both ends included.
LevelRange compressionLevels(const std::string& format, const std::string& name) {
    if ((format == "tiff" && name == "zip") || (format == "openexr" && (name == "zip" || name == "zips"))) return {1, 9};
    if (format == "jpeg" && name == "jpeg") return {1, 100};
    if (format == "openexr" && (name == "dwaa" || name == "dwab")) return {0, 1e6};
    return {};
}

// Whether `level` is a number in `range`: whole for zlib and JPEG, a decimal for DWA.
bool takesLevel(const std::string& level, const LevelRange& range, bool whole) {
    if (level.empty() || level.size() > 12) return false;
    bool point = false;
    // Only digits and, for decimals, one point get through, so signs, exponents, spaces and words
    // such as "inf" never reach strtod.
    for (char c : level) {
        if (c == '.' && !whole && !point) point = true;
        else if (c < '0' || c > '9') return false;
    }
    // A point needs a digit on both sides: "0.5" passes, ".5" and "5." do not.
    if (level.front() == '.' || level.back() == '.') return false;
    const double value = std::strtod(level.c_str(), nullptr);
    return whole ? value >= range.least && value <= range.most : value > range.least && value <= range.most;
}

// Whether `format`'s writer takes `compression`, by name and level.
bool takesCompression(const OutputFormat& format, const std::string& compression) {
    const auto [name, level] = splitCompression(compression);
    const std::vector<std::string> names = compressionNames(format);
    if (std::find(names.begin(), names.end(), name) == names.end()) return false;
    // Looks for the colon rather than an empty level, because splitCompression gives the same pair
    // for "zip" and "zip:". The first is accepted here; the second goes on and fails in
    // takesLevel.
    if (compression.find(':') == std::string::npos) return true;
    const LevelRange range = compressionLevels(format.name, name);
    return range.most > 0 && takesLevel(level, range, range.least >= 1);
}

// Whether `compression` changes values that `format` stores as `stored`: OpenEXR's B44
// for half samples, PXR24 for float ones (rounded to 24 bits), DWA for colour of both
// (alpha is kept exactly).
bool lossyCompression(const std::string& format, const std::string& compression, OIIO::TypeDesc stored) {
    // `stored` has to be the result of storedType, not the type of the input: 16-bit integers
    // reach OpenEXR as half, so b44 changes them and pxr24 is not counted as lossy.
    if (format != "openexr") return false;
    const std::string name = splitCompression(compression).first;
    if (name == "dwaa" || name == "dwab") return true;
    if (stored == OIIO::TypeHalf) return name == "b44" || name == "b44a";
    return stored == OIIO::TypeFloat && name == "pxr24";
}

}  // namespace

const OutputFormat* writtenFormat(const std::string& name) {
    for (const OutputFormat& f : kOutputFormats)
        if (name == f.name) return &f;
    return nullptr;
}

OIIO::TypeDesc storedType(const OutputFormat& format, OIIO::TypeDesc type) {
    if (format.floats == FloatKept::kRgbe) return OIIO::TypeFloat;
    if (type == OIIO::TypeFloat) {
        if (format.floats == FloatKept::kExact) return type;
        return format.integerBits == 16 ? OIIO::TypeUInt16 : OIIO::TypeUInt8;
    }
    // TIFF and DPX are marked exact too but keep integer samples as integers, so the name has to
    // single out OpenEXR, where 8-bit and 16-bit input both become half.
    if (format.floats == FloatKept::kExact && std::string(format.name) == "openexr") return OIIO::TypeHalf;
    if (type == OIIO::TypeUInt16 && format.integerBits == 8) return OIIO::TypeUInt8;
    return type;
}

std::pair<std::string, std::string> splitCompression(const std::string& compression) {
    // Splits at the first colon: "dwaa:45" gives "dwaa" and "45".
    const auto colon = compression.find(':');
    if (colon == std::string::npos) return {compression, ""};
    return {compression.substr(0, colon), compression.substr(colon + 1)};
}

std::unique_ptr<OIIO::ImageOutput> outputFor(const std::string& path) {
    auto out = OIIO::ImageOutput::create(path);
    if (!out) {
        OIIO::geterror();  // clears the message kept for this thread
        throw usageError(path + ": no image format for this file name");
    }
    const std::string format = out->format_name();
    // Being in the table is not enough: the writer must also accept an I/O proxy, that is, write
    // through an object the caller supplies instead of opening the path itself.
    if (!writesFormat(format) || !out->supports("ioproxy")) {
        std::string known;
        for (const OutputFormat& f : kOutputFormats) known += std::string(known.empty() ? "" : ", ") + f.extension;
        throw usageError(path + ": " + format + " files are read but not written (output formats: " + known + ")");
    }
    return out;
}

}  // namespace corvel::cli::io

namespace corvel::cli {

using namespace io;

std::span<const OutputFormat> outputFormats() { return kOutputFormats; }

bool writesOpenExr(const std::string& path) { return std::string(outputFor(path)->format_name()) == "openexr"; }

void checkCompression(const std::string& path, const std::string& compression) {
    // The pointer can be dereferenced unchecked because outputFor has already thrown for any
    // format without a row. The other callers below rely on the same order.
    const OutputFormat& f = *writtenFormat(outputFor(path)->format_name());
    if (takesCompression(f, compression)) return;
    const std::vector<std::string> names = compressionNames(f);
    if (names.empty())
        throw usageError(path + ": --compression " + compression + ": " + f.title + " files have no compression to choose");
    std::string list;
    // For TIFF this builds "none, lzw, zip (zip:1 to zip:9) or packbits".
    for (std::size_t i = 0; i < names.size(); ++i) {
        list += i == 0 ? "" : i + 1 == names.size() ? " or " : ", ";
        list += names[i];
        const LevelRange range = compressionLevels(f.name, names[i]);
        if (range.most <= 0) continue;
        if (range.least >= 1) {
            char levels[64];
            std::snprintf(levels, sizeof levels, " (%s:%g to %s:%g)", names[i].c_str(), range.least, names[i].c_str(),
                          range.most);
            list += levels;
        } else {
            list += " (" + names[i] + ":LEVEL, a number above 0)";
        }
    }
    throw usageError(path + ": --compression " + compression + ": " + f.title + " takes " + list);
}

std::string outputCompression(const std::string& path, const FileFacts* facts, const std::optional<std::string>& chosen) {
    const OutputFormat& f = *writtenFormat(outputFor(path)->format_name());
    if (chosen) {
        checkCompression(path, *chosen);
        return *chosen;
    }
    // The input's own compression is carried over only within the same format and only if the
    // writer takes it; otherwise the result is empty, not an error, unlike a chosen one.
    if (facts && facts->format == f.name && !facts->compression.empty() && takesCompression(f, facts->compression))
        return facts->compression;
    return "";
}

std::string outputLosses(const std::string& path, PixelDepth depth, const std::string& compression) {
    const OutputFormat& f = *writtenFormat(outputFor(path)->format_name());
    std::vector<std::string> lost;
    const OIIO::TypeDesc type = depth == PixelDepth::k8 ? OIIO::TypeUInt8 : depth == PixelDepth::k16 ? OIIO::TypeUInt16 : OIIO::TypeFloat;
    if (lossyCompression(f.name, compression, storedType(f, type)))
        lost.push_back("exact values (its " + splitCompression(compression).first + " compression is lossy)");
    if (f.alpha == AlphaKept::kNone) lost.push_back("alpha (the matte is dropped)");
    if (f.alpha == AlphaKept::kOnOff) lost.push_back("soft alpha or more than 256 colours (alpha is on or off)");
    // At most one entry about sample precision comes from this chain, and the order matters:
    // Radiance HDR also has 8 integer bits and would otherwise be reported as rounding to 8. A
    // 16-bit input to JPEG gives "JPEG cannot keep alpha (the matte is dropped) or 16 bits (values
    // are rounded to 8)".
    if (f.floats == FloatKept::kRgbe) {
        lost.push_back("exact values (8 bits of mantissa under a shared exponent, no negatives)");
    } else if (depth == PixelDepth::k16 && std::string(f.name) == "openexr") {
        lost.push_back("16 bits (values are stored as half floats, 11 significant bits)");
    } else if (depth == PixelDepth::k16 && f.integerBits == 8) {
        lost.push_back("16 bits (values are rounded to 8)");
    } else if (depth == PixelDepth::kFloat && f.floats == FloatKept::kIntegers) {
        lost.push_back("float values (clamped to 0..1 and rounded to " + std::to_string(f.integerBits) + " bits)");
    }
    std::string text;
    for (std::size_t i = 0; i < lost.size(); ++i) text += (i ? " or " : "") + lost[i];
    return text.empty() ? text : std::string(f.title) + " cannot keep " + text;
}

}  // namespace corvel::cli
