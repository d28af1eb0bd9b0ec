#include "corvel/cli/io/image_io.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/parallel.h>
#include <OpenImageIO/thread.h>
#include <OpenImageIO/tiffutils.h>
#include <fcntl.h>
#include <tiffio.h>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <variant>

#include "corvel/cli/diagnostics.h"
#include "corvel/cli/errors.h"
#include "corvel/cli/io/convert.h"
#include "corvel/cli/io/output_file.h"
#include "jpeg_errors.h"
#include "webp_output.h"

namespace fs = std::filesystem;

namespace corvel::cli {

namespace {

// OpenImageIO's messages may run over several lines; the command prints one.
std::string firstLine(std::string text) {
    const auto end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

std::string withReason(const std::string& message, const std::string& reason) {
    const std::string r = firstLine(reason);
    return r.empty() ? message : message + " (" + r + ")";
}

CliError outOfMemory(const std::string& path) { return CliError(kExitRender, path + ": out of memory"); }

// Whether a library's message is an allocation failure's own text ("OpenEXR exception:
// std::bad_alloc"), not merely one that quotes those letters (a damaged file's channel
// name can hold anything).
bool saysAllocationFailed(const std::string& reason) {
    const std::string line = firstLine(reason);
    constexpr std::string_view kText = "bad_alloc";
    return line.size() >= kText.size() && line.compare(line.size() - kText.size(), kText.size(), kText) == 0;
}

// Memory a library may ask for while it reads a file's header, and what a picture's own
// reading needs at most beside its pixels.
constexpr std::size_t kHeaderBytes = std::size_t{64} << 20;

// Whether `bytes` of memory can be had now (reserved, not touched).
bool memoryAvailable(std::size_t bytes) {
    void* probe = std::malloc(bytes);
    std::free(probe);
    return probe != nullptr;
}

// An allocation that failed inside a library while it read `path`: the machine ran out of
// memory (exit 1) only when what the picture itself needs (`need` bytes, its pixels as
// stored, 0 before its header is known) and kHeaderBytes cannot be had either; otherwise
// the file made the library ask for memory its picture does not need: it is damaged
// (exit 2).
CliError allocationFailure(const std::string& path, const std::string& what, std::size_t need) {
    if (!memoryAvailable(need + kHeaderBytes)) return outOfMemory(path);
    return usageError(path + ": " + what +
                      " (damaged: reading it made the image library ask for more memory than its picture needs)");
}

// A library's failure: "<path>: <what> (<its first line>)", exit 2; an allocation failure
// as allocationFailure tells it (`need`: the picture's pixels as stored).
CliError libraryError(const std::string& path, const std::string& what, const std::string& reason,
                      std::size_t need = 0) {
    if (saysAllocationFailed(reason)) return allocationFailure(path, what, need);
    return usageError(withReason(path + ": " + what, reason));
}

// The bytes of a picture's pixels as `spec` stores them.
std::size_t storedBytes(const OIIO::ImageSpec& spec) {
    return static_cast<std::size_t>(std::max(spec.width, 0)) * static_cast<std::size_t>(std::max(spec.height, 0)) *
           static_cast<std::size_t>(std::max(spec.nchannels, 0)) * std::max<std::size_t>(spec.format.size(), 1);
}

// Formats whose files hold associated colour by convention, declaring nothing: OpenEXR,
// and IFF (Maya's, whose renders and readers, OpenImageIO's among them, take its colour
// as premultiplied).
bool associatedFormat(const std::string& format) { return format == "openexr" || format == "iff"; }

bool premultipliedFormat(const std::string& formatName, AlphaMode mode) {
    if (mode == AlphaMode::kAuto) return associatedFormat(formatName);
    return mode == AlphaMode::kPremultiplied;
}

// Formats whose files keep a display window apart from the data window (OpenEXR's data
// and display windows; TIFF's position and full size tags; DPX's offsets and original
// size). Other formats keep at most an origin (PNG), which OpenImageIO reports with a
// display window of the picture's own size.
bool windowFormat(const std::string& format) { return format == "openexr" || format == "tiff" || format == "dpx"; }

// Whether this picture has a display window of its own that a render keeps.
bool keepsWindows(const OIIO::ImageSpec& spec, const std::string& format) {
    return windowFormat(format) && spec.full_width > 0 && spec.full_height > 0;
}
// Of those, the ones whose coordinates may be negative.
bool negativeWindowFormat(const std::string& format) { return format == "openexr"; }

// Which file channels become red, green, blue and alpha (-1: none). A picture without
// colour channels (a matte) has colour 0, as OpenEXR gives absent colour channels.
struct ChannelMap {
    int r = -1, g = -1, b = -1, a = -1;
};

std::string channelList(const OIIO::ImageSpec& spec) {
    std::string names;
    for (int c = 0; c < spec.nchannels; ++c) {
        const std::string name = c < static_cast<int>(spec.channelnames.size()) ? spec.channelnames[c] : "";
        names += (c ? ", " : "") + (name.empty() ? "(unnamed)" : name);
    }
    return names;
}

// A TIFF page's extra samples (its ExtraSamples tag), the last samples of each pixel.
using ExtraSamples = std::optional<std::vector<uint16_t>>;

// The index of the channel called `name`, or -1.
int channelNamed(const OIIO::ImageSpec& spec, const char* name) {
    for (int c = 0; c < spec.nchannels; ++c)
        if (c < static_cast<int>(spec.channelnames.size()) && spec.channelnames[c] == name) return c;
    return -1;
}

// Channels by name where the format stores names (OpenEXR): R, G and B, or Y, are the
// colour and A the alpha; an A without colour is a matte. Every other channel (depth Z,
// masks, layers) is no picture channel and is left out.
ChannelMap mapNamedChannels(const OIIO::ImageSpec& spec, const std::string& path) {
    auto named = [&](const char* name) { return channelNamed(spec, name); };
    const int r = named("R"), g = named("G"), b = named("B"), a = named("A"), y = named("Y");
    if (r >= 0 && g >= 0 && b >= 0) return {r, g, b, a};
    if (r >= 0 || g >= 0 || b >= 0)
        throw usageError(path + ": the channels are " + channelList(spec) + "; colour needs R, G and B (or Y for grey)");
    // Y is grey unless chroma (RY, BY) or CIE's X and Z come with it: then it is colour
    // that is not RGB.
    const bool otherColour = named("RY") >= 0 || named("BY") >= 0 || named("X") >= 0;
    if (y >= 0 && !otherColour) return {y, y, y, a};
    if (y < 0 && a >= 0) return {-1, -1, -1, a};
    throw usageError(path + ": unsupported channel layout (the channels are " + channelList(spec) +
                     "; colour needs R, G and B, grey Y, a matte A)");
}

// Channels by count where OpenImageIO makes the names up (TIFF, PNG, ...: a two-sample
// TIFF reads as "R", "G" although it holds grey and alpha); a TIFF's extra samples are
// what its ExtraSamples tag declares: alpha (associated or not) or unspecified, which is
// no picture channel.
ChannelMap mapCountedChannels(const OIIO::ImageSpec& spec, const ExtraSamples& extra, const std::string& path) {
    if (extra && !extra->empty() && extra->size() < static_cast<std::size_t>(spec.nchannels)) {
        const int colour = spec.nchannels - static_cast<int>(extra->size());
        int a = -1;
        for (std::size_t i = 0; i < extra->size() && a < 0; ++i)
            if ((*extra)[i] == EXTRASAMPLE_ASSOCALPHA || (*extra)[i] == EXTRASAMPLE_UNASSALPHA) a = colour + static_cast<int>(i);
        if (colour == 1) return {0, 0, 0, a};
        if (colour == 3) return {0, 1, 2, a};
        throw usageError(path + ": unsupported channel layout (" + std::to_string(colour) + " colour and " +
                         std::to_string(extra->size()) + " extra samples)");
    }
    // Where OpenImageIO names red, green and blue (formats that store another order).
    auto named = [&](const char* name) { return channelNamed(spec, name); };
    if (const int r = named("R"), g = named("G"), b = named("B"); r >= 0 && g >= 0 && b >= 0) {
        ChannelMap m{r, g, b, named("A")};
        if (m.a < 0 && spec.nchannels == 4 && spec.alpha_channel >= 0 && spec.alpha_channel != r &&
            spec.alpha_channel != g && spec.alpha_channel != b)
            m.a = spec.alpha_channel;
        return m;
    }
    switch (spec.nchannels) {
        case 1: return {0, 0, 0, -1};
        case 2: return {0, 0, 0, 1};
        case 3: return {0, 1, 2, -1};
        case 4: return {0, 1, 2, 3};
        default: break;
    }
    throw usageError(path + ": unsupported channel layout (" + std::to_string(spec.nchannels) +
                     " channels without R, G and B)");
}

ChannelMap mapChannels(const OIIO::ImageSpec& spec, const std::string& format, const ExtraSamples& extra,
                       const std::string& path) {
    if (format == "openexr") return mapNamedChannels(spec, path);
    return mapCountedChannels(spec, extra, path);
}

// Converts `count` pixels of `nchannels` values each to RGBA at `dst`.
template <class T>
void toRgba(const T* src, std::size_t count, int nchannels, const ChannelMap& m, T* dst) {
    for (std::size_t p = 0; p < count; ++p, dst += 4) {
        const T* s = src + p * static_cast<std::size_t>(nchannels);
        dst[0] = m.r >= 0 ? s[m.r] : T(0);
        dst[1] = m.g >= 0 ? s[m.g] : T(0);
        dst[2] = m.b >= 0 ? s[m.b] : T(0);
        dst[3] = m.a >= 0 ? s[m.a] : kFileFull<T>;
    }
}

// The threads set by setCodecThreads (1 until it is called).
std::atomic<int> gCodecThreads{1};

// Raw values read or written at once: a band of scanlines, or of whole rows of tiles.
std::size_t bandBytes() { return kBandBytes * static_cast<std::size_t>(gCodecThreads.load()); }

// Runs task(first, end) over rows 0 to `rows` - 1 in parts on OpenImageIO's threads, as
// many as setCodecThreads gave the libraries (one: here, in order). The parts write
// disjoint rows.
void forRows(int32_t rows, const std::function<void(int32_t, int32_t)>& task) {
    const int threads = gCodecThreads.load();
    if (threads <= 1 || rows < 2) {
        if (rows > 0) task(0, rows);
        return;
    }
    OIIO::parallel_for_chunked(0, rows, 0, [&](int64_t first, int64_t end) {
        task(static_cast<int32_t>(first), static_cast<int32_t>(end));
    }, OIIO::paropt(threads));
}

// A picture file opened for its pixels, its header checked: what readImage and
// WorldReader share.
struct OpenPicture {
    std::string path;
    std::unique_ptr<OIIO::ImageInput> in;
    OIIO::ImageSpec spec;
    int subimage = 0;
    ChannelMap map;
    Window area;                 // the picture's place: the data window, or the frame it is laid into
    bool unpremultiply = false;  // the file's colour is associated with its alpha
    std::shared_ptr<FileFacts> facts;
};

// Reads an open picture's data window a band of rows at a time, so that a header that
// claims far more pixels than the file holds fails at the first missing band; a tiled
// file is read in whole rows of tiles. The band's memory is the thread's, kept from one
// frame to the next.
template <class T>
class BandReader {
public:
    using Value = T;

    explicit BandReader(OpenPicture& picture) : p_(picture) {
        const OIIO::ImageSpec& spec = p_.spec;
        rowValues_ = static_cast<std::size_t>(spec.width) * static_cast<std::size_t>(spec.nchannels);
        const std::size_t fit = std::max<std::size_t>(1, bandBytes() / (rowValues_ * sizeof(T)));
        if (spec.tile_width > 0) {
            const auto tileRows = static_cast<std::size_t>(std::max(1, spec.tile_height));
            bandRows_ = static_cast<int32_t>(std::min<std::size_t>(std::max<std::size_t>(1, fit / tileRows) * tileRows,
                                                                   static_cast<std::size_t>(spec.height)));
        } else {
            bandRows_ = static_cast<int32_t>(std::min<std::size_t>(fit, static_cast<std::size_t>(spec.height)));
        }
    }

    // Reads the next band; false after the last one. Its rows are first() to
    // first() + rows() - 1, counted from the data window's top.
    bool next() {
        const OIIO::ImageSpec& spec = p_.spec;
        first_ += rows_;
        if (first_ >= spec.height) return false;
        rows_ = std::min(bandRows_, spec.height - first_);
        std::vector<T>& raw = buffer();
        raw.resize(rowValues_ * static_cast<std::size_t>(rows_));
        raw_ = raw.data();  // rgbaRow may run on other threads
        const int y0 = spec.y + first_, y1 = y0 + rows_;
        const OIIO::TypeDesc type = OIIO::BaseTypeFromC<T>::value;
        bool read = false;
        try {
            read = spec.tile_width > 0
                       ? p_.in->read_tiles(p_.subimage, 0, spec.x, spec.x + spec.width, y0, y1, 0, 1, 0,
                                           spec.nchannels, type, raw.data())
                       : p_.in->read_scanlines(p_.subimage, 0, y0, y1, 0, 0, spec.nchannels, type, raw.data());
        } catch (const std::bad_alloc&) {
            throw allocationFailure(p_.path, "cannot read the pixels", storedBytes(spec));
        }
        // Some readers (TIFF) fill a strip that the file cuts short with zeros, record the
        // shortfall as an error and still report success: missing pixels are a failed read.
        if (!read || p_.in->has_error())
            throw libraryError(p_.path, "cannot read the pixels", p_.in->geterror(), storedBytes(spec));
        return true;
    }
    int32_t first() const { return first_; }
    int32_t rows() const { return rows_; }

    // Row `r` of the band as RGBA at `dst` (the data window's width), colour
    // un-premultiplied where the file's is associated.
    void rgbaRow(int32_t r, T* dst) {
        const auto width = static_cast<std::size_t>(p_.spec.width);
        toRgba(raw_ + static_cast<std::size_t>(r) * rowValues_, width, p_.spec.nchannels, p_.map, dst);
        if (p_.unpremultiply) unpremultiplyPixels(dst, width);
    }

private:
    static std::vector<T>& buffer() {
        thread_local std::vector<T> raw;
        return raw;
    }

    OpenPicture& p_;
    const T* raw_ = nullptr;  // the band read last, in the reading thread's memory
    std::size_t rowValues_ = 0;
    int32_t bandRows_ = 1;
    int32_t first_ = 0;
    int32_t rows_ = 0;
};

// Reads the picture into `image`, whose pixels cover the picture's area (which holds the
// data window; the rest is 0).
template <class T>
void readPixels(OpenPicture& p, RgbaImage& image) {
    const OIIO::ImageSpec& spec = p.spec;
    std::vector<T>& rgba = image.reusePixels<T>();
    image.width = 0;
    image.height = 0;
    rgba.clear();
    // A data window that is the whole area grows band by band (see BandReader); one laid
    // into a larger frame needs the frame's transparent surround first.
    const Window& area = p.area;
    const bool whole = area.width == spec.width && area.height == spec.height;
    const auto width = static_cast<std::size_t>(spec.width);
    const auto areaWidth = static_cast<std::size_t>(area.width);
    if (whole) rgba.reserve(width * static_cast<std::size_t>(spec.height) * 4);
    else rgba.assign(areaWidth * static_cast<std::size_t>(area.height) * 4, T(0));
    const std::size_t left = static_cast<std::size_t>(int64_t{spec.x} - area.x);
    const std::size_t top = static_cast<std::size_t>(int64_t{spec.y} - area.y);
    BandReader<T> band(p);
    while (band.next()) {
        if (whole) rgba.resize(rgba.size() + width * static_cast<std::size_t>(band.rows()) * 4);
        for (int32_t r = 0; r < band.rows(); ++r)
            band.rgbaRow(r, rgba.data() + ((top + static_cast<std::size_t>(band.first() + r)) * areaWidth + left) * 4);
    }
    image.width = area.width;
    image.height = area.height;
    image.x = area.x;
    image.y = area.y;
}

const char* fileKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

}  // namespace

void setCodecThreads(int threads) {
    threads = std::clamp(threads, 1, kMaxCodecThreads);
    // OpenImageIO's workers are started here, at their number: they take no stop signal.
    withStopSignalsHeld([&] {
        OIIO::attribute("threads", threads);
        OIIO::default_thread_pool()->resize(threads - 1);
    });
    OIIO::attribute("exr_threads", threads);
    gCodecThreads.store(threads);
}

// The type is checked before anything is opened, then again on a descriptor opened
// without blocking, in case the name was replaced in between.
void checkReadable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw usageError(path + ": no such file");
        throw usageError(path + ": cannot open (" + std::strerror(errno) + ")");
    }
    if (S_ISDIR(st.st_mode)) throw usageError(path + ": is a folder, not an image file");
    if (!S_ISREG(st.st_mode)) throw usageError(path + ": not a regular file (" + fileKind(st.st_mode) + ")");
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw usageError(path + ": cannot open (" + std::strerror(errno) + ")");
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) throw usageError(path + ": not a regular file (" + fileKind(st.st_mode) + ")");
}

namespace {

std::string tooLarge(const std::string& path, const std::string& what, int64_t width, int64_t height) {
    return path + ": " + what + std::to_string(width) + "x" + std::to_string(height) + " is too large (at most " +
           std::to_string(kMaxImageSide) + " pixels a side and " + std::to_string(kMaxImagePixels) + " pixels)";
}

bool fits(int64_t width, int64_t height) {
    return width <= kMaxImageSide && height <= kMaxImageSide && width * height <= kMaxImagePixels;
}

// A GIF's sizes as its blocks declare them: the logical screen, which the image library
// allocates as a canvas when the file is opened (a 43-byte file can claim 23000x23000),
// and each image's. Throws CliError naming the file for one too large; a file that is
// not a GIF, or ends early, is left to the library.
void checkGifSizes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    unsigned char head[13];
    if (!file.read(reinterpret_cast<char*>(head), sizeof head)) return;
    if (std::memcmp(head, "GIF87a", 6) != 0 && std::memcmp(head, "GIF89a", 6) != 0) return;
    auto u16 = [](const unsigned char* b) { return int64_t{b[0]} | (int64_t{b[1]} << 8); };
    if (!fits(u16(head + 6), u16(head + 8))) throw usageError(tooLarge(path, "the canvas ", u16(head + 6), u16(head + 8)));
    auto skipTable = [&](unsigned char flags) {
        if (flags & 0x80) file.seekg(3 * (std::streamoff{2} << (flags & 7)), std::ios::cur);
    };
    auto skipSubBlocks = [&] {
        for (int size; (size = file.get()) > 0;) file.seekg(size, std::ios::cur);
    };
    skipTable(head[10]);
    for (int block; file && (block = file.get()) != std::char_traits<char>::eof();) {
        if (block == 0x3B) return;  // the trailer
        if (block == 0x21) {        // an extension: its label, then sub-blocks
            file.get();
            skipSubBlocks();
        } else if (block == 0x2C) {  // an image: its place and size
            unsigned char image[9];
            if (!file.read(reinterpret_cast<char*>(image), sizeof image)) return;
            if (!fits(u16(image + 4), u16(image + 6))) throw usageError(tooLarge(path, "a frame ", u16(image + 4), u16(image + 6)));
            skipTable(image[8]);
            file.get();  // the LZW code size
            skipSubBlocks();
        } else {
            return;
        }
    }
}

}  // namespace

void checkInput(const std::string& path) {
    checkReadable(path);
    checkGifSizes(path);
}

namespace {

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

const OutputFormat* writtenFormat(const std::string& name) {
    for (const OutputFormat& f : kOutputFormats)
        if (name == f.name) return &f;
    return nullptr;
}

bool writesFormat(const std::string& name) { return writtenFormat(name) != nullptr; }

// The type a render's file values of type `type` are stored as in `format`: as they are
// where the format keeps them, else the nearest it keeps (float renders in formats of
// 16-bit integers as 16 bits, not the 8 their writers would choose).
OIIO::TypeDesc storedType(const OutputFormat& format, OIIO::TypeDesc type) {
    if (format.floats == FloatKept::kRgbe) return OIIO::TypeFloat;
    if (type == OIIO::TypeFloat) {
        if (format.floats == FloatKept::kExact) return type;
        return format.integerBits == 16 ? OIIO::TypeUInt16 : OIIO::TypeUInt8;
    }
    if (format.floats == FloatKept::kExact && std::string(format.name) == "openexr") return OIIO::TypeHalf;
    if (type == OIIO::TypeUInt16 && format.integerBits == 8) return OIIO::TypeUInt8;
    return type;
}

// A compression's name and its level ("zip:9": "zip", "9"; "piz": "piz", "").
std::pair<std::string, std::string> splitCompression(const std::string& compression) {
    const auto colon = compression.find(':');
    if (colon == std::string::npos) return {compression, ""};
    return {compression.substr(0, colon), compression.substr(colon + 1)};
}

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
    for (char c : level) {
        if (c == '.' && !whole && !point) point = true;
        else if (c < '0' || c > '9') return false;
    }
    if (level.front() == '.' || level.back() == '.') return false;
    const double value = std::strtod(level.c_str(), nullptr);
    return whole ? value >= range.least && value <= range.most : value > range.least && value <= range.most;
}

// Whether `format`'s writer takes `compression`, by name and level.
bool takesCompression(const OutputFormat& format, const std::string& compression) {
    const auto [name, level] = splitCompression(compression);
    const std::vector<std::string> names = compressionNames(format);
    if (std::find(names.begin(), names.end(), name) == names.end()) return false;
    if (compression.find(':') == std::string::npos) return true;
    const LevelRange range = compressionLevels(format.name, name);
    return range.most > 0 && takesLevel(level, range, range.least >= 1);
}

// Whether `compression` changes values that `format` stores as `stored`: OpenEXR's B44
// for half samples, PXR24 for float ones (rounded to 24 bits), DWA for colour of both
// (alpha is kept exactly).
bool lossyCompression(const std::string& format, const std::string& compression, OIIO::TypeDesc stored) {
    if (format != "openexr") return false;
    const std::string name = splitCompression(compression).first;
    if (name == "dwaa" || name == "dwab") return true;
    if (stored == OIIO::TypeHalf) return name == "b44" || name == "b44a";
    return stored == OIIO::TypeFloat && name == "pxr24";
}

// OpenImageIO's writer for `path`'s extension, checked to be one the command writes.
std::unique_ptr<OIIO::ImageOutput> outputFor(const std::string& path) {
    auto out = OIIO::ImageOutput::create(path);
    if (!out) {
        OIIO::geterror();  // clears the message kept for this thread
        throw usageError(path + ": no image format for this file name");
    }
    const std::string format = out->format_name();
    if (!writesFormat(format) || !out->supports("ioproxy")) {
        std::string known;
        for (const OutputFormat& f : kOutputFormats) known += std::string(known.empty() ? "" : ", ") + f.extension;
        throw usageError(path + ": " + format + " files are read but not written (output formats: " + known + ")");
    }
    return out;
}

// The encoder's output: every byte goes to the OutputFile, whose checked writes keep the
// first failure, since not every writer reports a short write it is told about.
class FileProxy final : public OIIO::Filesystem::IOProxy {
public:
    explicit FileProxy(OutputFile& file) : IOProxy("", Write), file_(file) {}
    const char* proxytype() const override { return "corvel-output"; }
    size_t write(const void* buf, size_t size) override {
        const size_t n = file_.writeAt(buf, size, m_pos);
        m_pos += static_cast<int64_t>(n);
        return n;
    }
    size_t pwrite(const void* buf, size_t size, int64_t offset) override { return file_.writeAt(buf, size, offset); }
    size_t read(void* buf, size_t size) override {
        const size_t n = file_.readAt(buf, size, m_pos);
        m_pos += static_cast<int64_t>(n);
        return n;
    }
    size_t pread(void* buf, size_t size, int64_t offset) override { return file_.readAt(buf, size, offset); }
    size_t size() const override { return static_cast<size_t>(file_.size()); }

    // Makes OpenImageIO see the output as closed, so that its close() and destructor do
    // not call the encoder again after a JPEG library error.
    static void shut(void* proxy) { static_cast<FileProxy*>(proxy)->m_mode = Closed; }

private:
    OutputFile& file_;
};

// The ExtraSamples tag of directory `page` of the TIFF file `path`, read with libtiff
// itself: OpenImageIO reports a four-sample RGB file without the tag (which declares
// nothing) the same way as one with ExtraSamples 1. Nothing without the tag, or when the
// file cannot be read; libtiff's messages are dropped (OpenImageIO reports what matters
// about the file).
ExtraSamples tiffExtraSamples(const std::string& path, int page) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return std::nullopt;
    const TIFFErrorHandlerExtR quiet = [](TIFF*, void*, const char*, const char*, va_list) { return 1; };
    TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
    TIFF* tiff = TIFFOpenExt(path.c_str(), "rm", options);  // "m": read, do not map the file
    TIFFOpenOptionsFree(options);
    if (!tiff) return std::nullopt;
    ExtraSamples extra;
    uint16_t count = 0;
    const uint16_t* kinds = nullptr;
    if (page >= 0 && page < 65535 && TIFFSetDirectory(tiff, static_cast<tdir_t>(page)) &&
        TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &kinds) == 1 && kinds)
        extra.emplace(kinds, kinds + count);
    TIFFClose(tiff);
    return extra;
}

// A zlib stream's data, at most `limit` bytes; nothing for anything malformed or larger.
// For the one compressed chunk OpenImageIO 2.4 does not read: a PNG's colour profile.
std::optional<std::vector<unsigned char>> inflateAtMost(const unsigned char* data, std::size_t size, std::size_t limit) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return std::nullopt;
    std::vector<unsigned char> out;
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
    int status = Z_OK;
    while (status == Z_OK) {
        const std::size_t have = out.size();
        if (have >= limit) break;
        out.resize(std::min(limit, have + 65536));
        stream.next_out = out.data() + have;
        stream.avail_out = static_cast<uInt>(out.size() - have);
        status = inflate(&stream, Z_NO_FLUSH);
        out.resize(out.size() - stream.avail_out);
        if (status == Z_BUF_ERROR && stream.avail_in == 0) break;  // the stream ends early
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END) return std::nullopt;
    return out;
}

// The colour profile of a PNG file (its iCCP chunk, before the pixels), or nothing.
std::optional<std::vector<unsigned char>> pngColourProfile(const std::string& path) {
    constexpr std::size_t kMaxProfile = std::size_t{16} << 20;
    std::ifstream file(path, std::ios::binary);
    unsigned char signature[8];
    if (!file.read(reinterpret_cast<char*>(signature), 8) || std::memcmp(signature, "\x89PNG\r\n\x1a\n", 8) != 0)
        return std::nullopt;
    for (int chunks = 0; chunks < 10000; ++chunks) {
        unsigned char head[8];
        if (!file.read(reinterpret_cast<char*>(head), 8)) return std::nullopt;
        const uint32_t length = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
        const std::string type(reinterpret_cast<char*>(head + 4), 4);
        if (type == "IDAT" || type == "IEND" || type == "PLTE") return std::nullopt;  // iCCP comes before these
        if (type != "iCCP") {
            file.seekg(static_cast<std::streamoff>(length) + 4, std::ios::cur);  // data and CRC
            continue;
        }
        if (length > kMaxProfile) return std::nullopt;
        std::vector<unsigned char> data(length);
        if (!file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(length))) return std::nullopt;
        // A name of 1 to 79 bytes, its NUL, compression method 0, then the zlib stream.
        const auto nul = std::find(data.begin(), data.begin() + std::min<std::size_t>(data.size(), 80), 0);
        if (nul == data.end() || nul == data.begin() || nul + 2 > data.end() || nul[1] != 0) return std::nullopt;
        const std::size_t at = static_cast<std::size_t>(nul - data.begin()) + 2;
        return inflateAtMost(data.data() + at, data.size() - at, kMaxProfile);
    }
    return std::nullopt;
}

// Whether the file just opened declares its alpha channel `a` associated (or its format
// always holds associated colour).
bool declaresAssociatedAlpha(const OIIO::ImageSpec& spec, const std::string& format, const ExtraSamples& extra, int a) {
    if (associatedFormat(format)) return true;
    if (format == "tiff") {
        const int first = spec.nchannels - (extra ? static_cast<int>(extra->size()) : 0);
        return extra && a >= first && (*extra)[static_cast<std::size_t>(a - first)] == EXTRASAMPLE_ASSOCALPHA;
    }
    if (format == "targa") return spec.get_int_attribute("targa:alpha_type") == 4;
    return false;
}

// Attributes that only describe how the input file was stored: its compression, sample
// layout, bit depth, alpha declaration (written anew from what the output holds), its
// size (Exif's pixel dimensions) and its thumbnail.
bool describesStorage(const std::string& name) {
    static const char* const kNames[] = {
        "compression", "CompressionQuality", "planarconfig", "Exif:PixelXDimension", "Exif:PixelYDimension",
        "tiff:Compression", "tiff:PlanarConfiguration", "tiff:RowsPerStrip", "tiff:PhotometricInterpretation",
        "tiff:UnassociatedAlpha", "tiff:subfiletype", "tiff:bigtiff", "tiff:write_exif", "jpeg:subsampling",
        "jpeg:progressive", "png:compressionLevel", "openexr:lineOrder", "openexr:chunkCount",
        "openexr:version", "openexr:levelmode", "openexr:roundingmode", "openexr:dwaCompressionLevel",
        "dpx:Packing", "dpx:ImageDescriptor", "dpx:EndOfLinePadding", "dpx:EndOfImagePadding", "dpx:DataOffset",
        "dpx:Version", "targa:alpha_type", "targa:version", "targa:compression", "Exif:ImageWidth",
        "Exif:ImageLength"};
    if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) return true;
    // OpenImageIO's own notes (bits per sample, subimage count, colour space guesses) and
    // thumbnails; the colour space is handled by the caller.
    if (name.rfind("oiio:", 0) == 0 && name != "oiio:ColorSpace" && name != "oiio:Gamma") return true;
    return name.rfind("thumbnail", 0) == 0 || name.rfind("Thumbnail", 0) == 0;
}

// The metadata of an input to carry to its outputs.
OIIO::ParamValueList carriedAttributes(const OIIO::ImageSpec& spec) {
    OIIO::ParamValueList kept;
    for (const OIIO::ParamValue& p : spec.extra_attribs) {
        const std::string name = p.name().string();
        if (describesStorage(name)) continue;
        // A colour profile goes along only for RGB: every output is RGB(A), and libpng
        // refuses a grey profile in a colour file.
        if (name == "ICCProfile") {
            const auto bytes = static_cast<const unsigned char*>(p.data());
            if (p.type().size() * static_cast<std::size_t>(p.nvalues()) < 20 || std::memcmp(bytes + 16, "RGB ", 4) != 0)
                continue;
        }
        kept.push_back(p);
    }
    return kept;
}

// Whether an input attribute applies to an output of `format`: another format's own
// attributes ("tiff:...", "dpx:...") and the input format's colour space notes stay
// behind when the format changes.
bool appliesTo(const std::string& name, const std::string& inputFormat, const std::string& format) {
    if (name == "oiio:ColorSpace" || name == "oiio:Gamma") return inputFormat == format;
    const auto colon = name.find(':');
    if (colon == std::string::npos) return true;
    const std::string prefix = name.substr(0, colon);
    static const std::string formats = "," + std::string(OIIO::get_string_attribute("format_list")) + ",";
    const bool formatPrefix = formats.find("," + prefix + ",") != std::string::npos || prefix == "jpeg" ||
                              prefix == "png" || prefix == "tiff" || prefix == "openexr";
    return !formatPrefix || prefix == format;
}

}  // namespace

bool isPremultiplied(const std::string& path, AlphaMode mode) {
    if (mode != AlphaMode::kAuto) return mode == AlphaMode::kPremultiplied;
    auto out = OIIO::ImageOutput::create(path);
    return out && premultipliedFormat(out->format_name(), mode);
}

std::span<const OutputFormat> outputFormats() { return kOutputFormats; }

bool writesOpenExr(const std::string& path) { return std::string(outputFor(path)->format_name()) == "openexr"; }

void checkCompression(const std::string& path, const std::string& compression) {
    const OutputFormat& f = *writtenFormat(outputFor(path)->format_name());
    if (takesCompression(f, compression)) return;
    const std::vector<std::string> names = compressionNames(f);
    if (names.empty())
        throw usageError(path + ": --compression " + compression + ": " + f.title + " files have no compression to choose");
    std::string list;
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

RgbaImage readImage(const std::string& path, AlphaMode mode) {
    RgbaImage image;
    readImage(path, mode, image);
    return image;
}

void readImage(const std::string& path, AlphaMode mode, RgbaImage& image) {
    ReadOptions options;
    options.alpha = mode;
    readImage(path, options, image);
}

namespace {

// OpenImageIO's reader for `path`, or nullptr with its message kept (OIIO::geterror). A
// library that throws while it reads the header (a length error, memory) fails naming
// the file rather than ending the run with the exception's bare text.
std::unique_ptr<OIIO::ImageInput> openInput(const std::string& path, const OIIO::ImageSpec& config) {
    try {
        return OIIO::ImageInput::open(path, &config);
    } catch (const std::bad_alloc&) {
        throw allocationFailure(path, "not an image file that can be read", 0);
    } catch (const std::exception& e) {
        throw libraryError(path, "not an image file that can be read", e.what());
    }
}

// Pictures counted in one file before the count is given up as "more than".
constexpr int kMaxCountedPictures = 1000;


// The number of pictures in `path`, counted up to `enough` (a larger count is given as
// `enough`). OpenEXR says it in its header; other files are counted on a reader of their
// own, since a failed seek past the last picture leaves some readers (WebP) unable to
// read the first one.
int countPictures(const std::string& path, const OIIO::ImageSpec& first, const OIIO::ImageSpec& config, int enough) {
    if (const int n = first.get_int_attribute("oiio:subimages", 0); n > 0) return n;
    auto probe = openInput(path, config);
    if (!probe) {
        OIIO::geterror();  // clears the message kept for this thread
        return 1;
    }
    int count = 1;
    while (count < enough && probe->seek_subimage(count, 0)) ++count;
    return count;
}

// Selects the picture to read: the only one, or the chosen one of several. A chosen
// picture is looked for as far as it lies; without one, pictures are counted up to
// kMaxCountedPictures + 1, for the message.
int choosePicture(OIIO::ImageInput& in, const std::string& path, const OIIO::ImageSpec& config,
                  const std::optional<int>& chosen) {
    if (chosen && *chosen < 0) throw usageError(path + ": --subimage " + std::to_string(*chosen) + ": pictures count from 0");
    const int count = countPictures(path, in.spec(), config, chosen ? *chosen + 1 : kMaxCountedPictures + 1);
    if (chosen && *chosen >= count)  // every picture was counted: the count is exact
        throw usageError(path + ": --subimage " + std::to_string(*chosen) + ": the file holds " + std::to_string(count) +
                         (count == 1 ? " picture (0)" : " pictures (0 to " + std::to_string(count - 1) + ")"));
    if (!chosen && count > kMaxCountedPictures)
        throw usageError(path + ": the file holds more than " + std::to_string(kMaxCountedPictures) +
                         " pictures (pages or parts); choose one with --subimage N (from 0)");
    if (!chosen && count > 1)
        throw usageError(path + ": the file holds " + std::to_string(count) +
                         " pictures (pages or parts); choose one with --subimage 0 to " + std::to_string(count - 1));
    const int picture = chosen.value_or(0);
    if (picture != 0 && !in.seek_subimage(picture, 0))
        throw libraryError(path, "cannot read the picture", in.geterror(), storedBytes(in.spec()));
    return picture;
}

}  // namespace

FileType fileTypeOf(const OIIO::ImageSpec& spec) {
    switch (spec.format.basetype) {
        case OIIO::TypeDesc::UINT8: return FileType::k8;
        case OIIO::TypeDesc::UINT16: return FileType::k16;
        default: return FileType::kFloat;
    }
}

FrameExtent frameExtent(const OIIO::ImageSpec& spec, const std::string& format) {
    if (!keepsWindows(spec, format)) return {spec.x, spec.y, spec.width, spec.height};
    // The frame the host would hand the effect: the whole display window, and any data
    // outside it, so that the effect's reach is never cut at the data window.
    const int64_t x0 = std::min<int64_t>(spec.x, spec.full_x), y0 = std::min<int64_t>(spec.y, spec.full_y);
    const int64_t x1 = std::max(int64_t{spec.x} + spec.width, int64_t{spec.full_x} + spec.full_width);
    const int64_t y1 = std::max(int64_t{spec.y} + spec.height, int64_t{spec.full_y} + spec.full_height);
    return {x0, y0, x1 - x0, y1 - y0};
}

namespace {

// Opens `path` and checks its header as readImage describes; reads no pixels.
void openPicture(const std::string& path, const ReadOptions& options, OpenPicture& p) {
    checkInput(path);
    p.path = path;
    OIIO::ImageSpec config;
    // Keep straight alpha as it is stored: the colour under alpha 0 matters. (Without this
    // OpenImageIO premultiplies files that declare unassociated alpha as it reads them;
    // associated TIFF colour it reads as stored either way.)
    config.attribute("oiio:UnassociatedAlpha", 1);
    p.in = openInput(path, config);
    if (!p.in) throw libraryError(path, "not an image file that can be read", OIIO::geterror());
    OIIO::ImageInput& in = *p.in;
    p.subimage = choosePicture(in, path, config, options.subimage);
    p.spec = in.spec();
    const OIIO::ImageSpec& spec = p.spec;
    const std::string format = in.format_name();
    if (spec.deep) throw usageError(path + ": deep images are not supported");
    if (spec.width <= 0 || spec.height <= 0 || spec.depth != 1)
        throw usageError(path + ": the picture has no pixels or is a volume");
    if (!fits(spec.width, spec.height)) throw usageError(tooLarge(path, "", spec.width, spec.height));
    // A tile is read whole, whatever part of it the picture covers.
    if (spec.tile_width > 0) {
        const int64_t tileWidth = spec.tile_width, tileHeight = std::max(1, spec.tile_height);
        if (tileWidth > kMaxImageSide || tileHeight > kMaxImageSide ||
            tileWidth * tileHeight > std::max<int64_t>(int64_t{spec.width} * spec.height, kMaxTilePixels))
            throw usageError(path + ": tiles of " + std::to_string(tileWidth) + "x" + std::to_string(tileHeight) +
                             " pixels for a " + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
                             " picture are too large (a tile may hold as many pixels as the picture, or " +
                             std::to_string(kMaxTilePixels) + ")");
    }
    if (spec.nchannels < 1 || spec.nchannels > 64)
        throw usageError(path + ": unsupported channel layout (" + std::to_string(spec.nchannels) + " channels)");
    const ExtraSamples extra = format == "tiff" ? tiffExtraSamples(path, p.subimage) : std::nullopt;
    p.map = mapChannels(spec, format, extra, path);

    auto facts = std::make_shared<FileFacts>();
    facts->format = format;
    facts->data = {spec.x, spec.y, spec.width, spec.height};
    facts->hasWindows = keepsWindows(spec, format);
    facts->display = facts->hasWindows ? Window{spec.full_x, spec.full_y, spec.full_width, spec.full_height} : facts->data;
    facts->associatedAlpha = p.map.a >= 0 && declaresAssociatedAlpha(spec, format, extra, p.map.a);
    facts->attributes = carriedAttributes(spec);
    facts->compression = spec.get_string_attribute("compression");
    // Targa and IFF say only what they compress; DWA's level goes with its name.
    if (facts->compression.empty() && (format == "targa" || format == "iff")) facts->compression = "none";
    if (const std::string name = splitCompression(facts->compression).first; name == "dwaa" || name == "dwab") {
        if (const OIIO::ParamValue* level = spec.find_attribute("openexr:dwaCompressionLevel", OIIO::TypeFloat)) {
            char text[32];
            std::snprintf(text, sizeof text, ":%g", static_cast<double>(level->get_float()));
            facts->compression = name + text;
        }
    }
    // OpenImageIO 2.4 does not report a PNG's colour profile: it is read here.
    if (format == "png" && !spec.find_attribute("ICCProfile")) {
        if (const auto profile = pngColourProfile(path); profile && profile->size() >= 20 &&
                                                         std::memcmp(profile->data() + 16, "RGB ", 4) == 0)
            facts->attributes.push_back(OIIO::ParamValue("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, static_cast<int>(profile->size())),
                                                         1, profile->data()));
    }

    p.area = facts->data;
    if (options.inFrame && facts->hasWindows) {
        const FrameExtent frame = frameExtent(spec, format);
        if (!fits(frame.width, frame.height))
            throw usageError(tooLarge(path, "the frame (data and display window together) ", frame.width, frame.height));
        p.area = {static_cast<int32_t>(frame.x), static_cast<int32_t>(frame.y), static_cast<int32_t>(frame.width),
                  static_cast<int32_t>(frame.height)};
    }
    const bool associated = options.alpha == AlphaMode::kAuto ? facts->associatedAlpha
                                                               : options.alpha == AlphaMode::kPremultiplied;
    p.unpremultiply = p.map.a >= 0 && associated;
    p.facts = std::move(facts);
}

// Calls f(T{}) with the type the picture is read as.
template <class F>
void withFileType(FileType type, F&& f) {
    switch (type) {
        case FileType::k8: f(uint8_t{}); return;
        case FileType::k16: f(uint16_t{}); return;
        case FileType::kFloat: f(float{}); return;
    }
}

}  // namespace

void readImage(const std::string& path, const ReadOptions& options, RgbaImage& image) {
    const QuietStderr quiet;
    image.facts.reset();
    OpenPicture p;
    openPicture(path, options, p);
    withFileType(fileTypeOf(p.spec), [&](auto t) { readPixels<decltype(t)>(p, image); });
    p.in->close();
    image.facts = std::move(p.facts);
}

struct WorldReader::Impl {
    QuietStderr quiet;
    OpenPicture picture;
    FileType type = FileType::k8;
    std::variant<std::monostate, BandReader<uint8_t>, BandReader<uint16_t>, BandReader<float>> band;
    bool read = false;
};

WorldReader::WorldReader(const std::string& path, const ReadOptions& options) : impl_(std::make_unique<Impl>()) {
    openPicture(path, options, impl_->picture);
    impl_->type = fileTypeOf(impl_->picture.spec);
    // The first band is read before the caller sizes its world: a file without pixels
    // fails here, before any frame-sized memory is taken.
    withFileType(impl_->type, [&](auto t) {
        auto& band = impl_->band.template emplace<BandReader<decltype(t)>>(impl_->picture);
        band.next();
    });
}

WorldReader::~WorldReader() = default;

FileType WorldReader::type() const { return impl_->type; }
const Window& WorldReader::area() const { return impl_->picture.area; }
std::shared_ptr<const FileFacts> WorldReader::facts() const { return impl_->picture.facts; }

void WorldReader::read(const PixelWorld& world, PixelDepth depth) {
    if (impl_->read) throw std::logic_error("WorldReader::read called twice");
    impl_->read = true;
    const OpenPicture& p = impl_->picture;
    if (world.width != p.area.width || world.height != p.area.height)
        throw std::logic_error("WorldReader::read into a world of another size");
    const int32_t left = static_cast<int32_t>(int64_t{p.spec.x} - p.area.x);
    const int32_t top = static_cast<int32_t>(int64_t{p.spec.y} - p.area.y);
    withDepth(depth, [&](auto d) {
        using D = decltype(d);
        using Channel = typename D::Channel;
        const auto rowBytes = static_cast<std::size_t>(world.width) * 4 * sizeof(Channel);
        // The frame around the data window is transparent: all channels 0.
        auto clearRows = [&](int32_t from, int32_t to) {
            for (int32_t y = from; y < to; ++y) std::memset(pixelAt<D>(world, 0, y), 0, rowBytes);
        };
        auto clearColumns = [&](int32_t y) {
            Channel* row = pixelAt<D>(world, 0, y);
            std::fill(row, row + static_cast<std::size_t>(left) * 4, Channel(0));
            std::fill(row + static_cast<std::size_t>(left + p.spec.width) * 4, row + static_cast<std::size_t>(world.width) * 4,
                      Channel(0));
        };
        clearRows(0, top);
        std::visit(
            [&](auto& band) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(band)>, std::monostate>) {
                    using T = typename std::decay_t<decltype(band)>::Value;
                    do {
                        forRows(band.rows(), [&](int32_t first, int32_t end) {
                            // One row of RGBA file values on its way into the world.
                            thread_local std::vector<T> rgba;
                            rgba.resize(static_cast<std::size_t>(p.spec.width) * 4);
                            for (int32_t r = first; r < end; ++r) {
                                const int32_t y = top + band.first() + r;
                                band.rgbaRow(r, rgba.data());
                                clearColumns(y);
                                rgbaRowToWorld<D>(rgba.data(), p.spec.width, pixelAt<D>(world, left, y));
                            }
                        });
                    } while (band.next());
                }
            },
            impl_->band);
        clearRows(top + p.spec.height, world.height);
    });
    impl_->picture.in->close();
}

void checkOutput(const std::string& path) {
    fs::path folder = fs::path(path).parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    if (!fs::exists(status)) throw usageError(path + ": the output folder " + folder.string() + " does not exist");
    if (!fs::is_directory(status)) throw usageError(path + ": " + folder.string() + " is not a folder");
    if (fs::is_directory(fs::status(path, ec))) throw usageError(path + ": is a folder, not an image file");
    const std::string name = fs::path(path).filename().string();
    if (name.empty()) throw usageError(path + ": not a file name");
    outputFor(path);
    // The temporary file's name is never longer than the folder's limit (OutputFile), so
    // the output's own name is the one to check.
    const long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (nameMax > 0 && name.size() > static_cast<std::size_t>(nameMax))
        throw usageError(path + ": the file name is " + std::to_string(name.size()) +
                         " bytes long; the folder takes names of at most " + std::to_string(nameMax) + " bytes");
    // Whether a file can be made in the folder at all (permissions, a read-only mount,
    // root's as much as anyone's): a temporary file made and removed at once, as the
    // render will make its own.
    OutputFile probe(path);
}

namespace {

// The smallest window holding every pixel of a `frame`-sized picture whose channels are
// not all 0, or an empty one; `rowOf(y, row)` gives its row y as RGBA values. Bands of
// rows are searched on the codec threads.
template <class T, class Rows>
Window nonZeroBounds(const Window& frame, Rows&& rowOf) {
    int32_t x0 = frame.width, y0 = frame.height, x1 = -1, y1 = -1;
    std::mutex mu;
    forRows(frame.height, [&](int32_t first, int32_t end) {
        int32_t bx0 = frame.width, by0 = frame.height, bx1 = -1, by1 = -1;
        thread_local std::vector<T> row;
        row.resize(static_cast<std::size_t>(frame.width) * 4);
        for (int32_t y = first; y < end; ++y) {
            rowOf(y, row.data());
            for (int32_t x = 0; x < frame.width; ++x) {
                const T* p = row.data() + static_cast<std::size_t>(x) * 4;
                // Bits, not values: -0.0 and NaN are kept too.
                bool zero = true;
                for (int c = 0; c < 4; ++c) {
                    T none{};
                    zero = zero && std::memcmp(&p[c], &none, sizeof(T)) == 0;
                }
                if (zero) continue;
                bx0 = std::min(bx0, x), bx1 = std::max(bx1, x), by0 = std::min(by0, y), by1 = std::max(by1, y);
            }
        }
        if (bx1 < 0) return;
        std::lock_guard lock(mu);
        x0 = std::min(x0, bx0), x1 = std::max(x1, bx1), y0 = std::min(y0, by0), y1 = std::max(y1, by1);
    });
    if (x1 < 0) return {};
    return {frame.x + x0, frame.y + y0, x1 - x0 + 1, y1 - y0 + 1};
}

Window unite(const Window& a, const Window& b) {
    if (a.width <= 0 || a.height <= 0) return b;
    if (b.width <= 0 || b.height <= 0) return a;
    const int64_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int64_t x1 = std::max(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
    const int64_t y1 = std::max(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
    return {static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
            static_cast<int32_t>(y1 - y0)};
}

Window intersect(const Window& a, const Window& b) {
    const int64_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
    const int64_t x1 = std::min(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
    const int64_t y1 = std::min(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
            static_cast<int32_t>(y1 - y0)};
}

// Whether an output of `format` holds premultiplied colour.
bool writesPremultiplied(const std::string& format, AlphaMode mode, const FileFacts* facts) {
    if (mode != AlphaMode::kAuto) return mode == AlphaMode::kPremultiplied;
    if (associatedFormat(format)) return true;
    // TIFF declares its alpha: it keeps the kind the input had.
    return format == "tiff" && facts && facts->associatedAlpha;
}

// The size of an attribute's value in bytes (a string's characters).
std::size_t valueBytes(const OIIO::ParamValue& p) {
    const auto values = static_cast<std::size_t>(p.nvalues()) * std::max<std::size_t>(1, p.type().numelements());
    if (p.type().basetype == OIIO::TypeDesc::STRING) {
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < values; ++i) bytes += static_cast<const OIIO::ustring*>(p.data())[i].size();
        return bytes;
    }
    return p.type().size() * static_cast<std::size_t>(p.nvalues());
}

// JPEG keeps metadata in markers of at most 65533 bytes (Exif, IPTC, the comment), and a
// longer one fails the encoder. The largest attributes are left out until what is left
// fits one marker, whichever marker each goes to; the colour profile does not count (the
// JPEG library spreads it over as many markers as it needs).
void dropOversizedForJpeg(OIIO::ParamValueList& attributes, std::vector<std::string>& notes) {
    constexpr std::size_t kRoom = 60000;  // a marker's 65533 bytes less the Exif and IPTC structure
    auto counted = [](const OIIO::ParamValue& p) { return p.name() != "ICCProfile"; };
    std::size_t total = 0;
    for (const OIIO::ParamValue& p : attributes)
        if (counted(p)) total += valueBytes(p);
    while (total > kRoom) {
        auto largest = attributes.end();
        for (auto it = attributes.begin(); it != attributes.end(); ++it)
            if (counted(*it) && (largest == attributes.end() || valueBytes(*it) > valueBytes(*largest))) largest = it;
        const std::size_t bytes = valueBytes(*largest);
        notes.push_back(largest->name().string() + " (" + std::to_string(bytes) +
                        " bytes) does not fit in JPEG's metadata markers (64 KB) and is left out");
        total -= bytes;
        attributes.erase(largest);
    }
}

// The pixel aspect ratio `attributes` give, as OpenEXR's writer takes it: the ratio of
// the resolutions where they are given, else PixelAspectRatio; 1 without either.
float pixelAspect(const OIIO::ParamValueList& attributes) {
    auto number = [&](const char* name) -> std::optional<float> {
        for (const OIIO::ParamValue& p : attributes)
            if (p.name() == name && p.type() == OIIO::TypeFloat) return *static_cast<const float*>(p.data());
        return std::nullopt;
    };
    const auto x = number("XResolution"), y = number("YResolution");
    if (x && y) return *y / *x;
    return number("PixelAspectRatio").value_or(1.0f);
}

// OpenEXR refuses a pixel aspect ratio outside 1e-6 to 1e6 (or one that is not a number):
// such a ratio, and the resolutions it comes from, are left out, as `notes` says.
void dropUnwritableAspect(OIIO::ParamValueList& attributes, std::vector<std::string>& notes) {
    const float aspect = pixelAspect(attributes);
    if (aspect >= 1e-6f && aspect <= 1e6f) return;
    char text[64];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(aspect));
    notes.push_back(std::string("the pixel aspect ratio ") + text +
                    " is outside what OpenEXR accepts (1e-6 to 1e6); it and the resolution are left out");
    for (const char* name : {"PixelAspectRatio", "XResolution", "YResolution", "ResolutionUnit"}) attributes.remove(name);
}

// The Exif block of `attributes` (orientation, resolution, Exif:* tags) as PNG's eXIf and
// WebP's EXIF chunks hold it, starting with its TIFF header; empty when there is nothing
// to say.
std::vector<uint8_t> exifBlock(const OIIO::ParamValueList& attributes) {
    OIIO::ImageSpec spec;
    bool any = false;
    for (const OIIO::ParamValue& p : attributes) {
        const std::string name = p.name().string();
        int tag = 0, type = 0, count = 0;
        if (name.rfind("Exif:", 0) == 0 || OIIO::exif_tag_lookup(name, tag, type, count)) {
            spec.attribute(p.name(), p.type(), p.data());
            any = true;
        }
    }
    if (!any) return {};
    std::vector<char> blob;
    OIIO::encode_exif(spec, blob, OIIO::endian::little);
    return std::vector<uint8_t>(blob.begin(), blob.end());
}

// CRC-32 as PNG chunks use it.
uint32_t pngCrc(const uint8_t* data, std::size_t size) {
    return static_cast<uint32_t>(::crc32(::crc32(0L, nullptr, 0), data, static_cast<uInt>(size)));
}

// Adds an eXIf chunk after the header chunk of the PNG just written to `file` (OpenImageIO
// 2.4 writes Exif tags only as text, which readers do not take for orientation), moving
// the rest of the file along.
void addPngExif(OutputFile& file, const OIIO::ParamValueList& attributes) {
    const std::vector<uint8_t> exif = exifBlock(attributes);
    if (exif.empty() || exif.size() > 0x7FFFFFFF) return;
    std::vector<uint8_t> chunk(12 + exif.size());
    const auto size = static_cast<uint32_t>(exif.size());
    for (int i = 0; i < 4; ++i) chunk[static_cast<std::size_t>(i)] = static_cast<uint8_t>(size >> (24 - 8 * i));
    std::memcpy(chunk.data() + 4, "eXIf", 4);
    std::memcpy(chunk.data() + 8, exif.data(), exif.size());
    const uint32_t crc = pngCrc(chunk.data() + 4, 4 + exif.size());
    for (int i = 0; i < 4; ++i) chunk[8 + exif.size() + static_cast<std::size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    // The signature (8 bytes) and IHDR (13 bytes of data in 25) come first in every PNG.
    constexpr int64_t kAfterHeader = 33;
    const int64_t end = file.size();
    if (end < kAfterHeader) return;
    std::vector<uint8_t> block(std::size_t{1} << 20);
    for (int64_t at = end; at > kAfterHeader;) {
        const auto n = static_cast<std::size_t>(std::min<int64_t>(at - kAfterHeader, static_cast<int64_t>(block.size())));
        at -= static_cast<int64_t>(n);
        if (file.readAt(block.data(), n, at) != n) return;  // the file's error says why
        file.writeAt(block.data(), n, at + static_cast<int64_t>(chunk.size()));
    }
    file.writeAt(chunk.data(), chunk.size(), kAfterHeader);
}

// `count` pixels of a picture's row y from column x (both from the frame's top left) as
// straight RGBA file values of type T, into `dst`.
template <class T>
using RowSource = std::function<void(int32_t y, int32_t x, int32_t count, T* dst)>;

// Writes the rows of `data` (in the picture `whole`) as a lossless WebP: the picture is
// gathered in 8 bits, as the format stores it, and encoded at once (libwebp takes whole
// pictures).
template <class T, class FileRow>
void writeWebp(const std::string& path, const Window& data, const Window& whole, FileRow& fileRow, OIIO::TypeDesc stored,
               const OIIO::ParamValueList& attributes) {
    const auto width = static_cast<std::size_t>(data.width);
    std::vector<uint8_t> rgba(width * static_cast<std::size_t>(data.height) * 4);
    std::vector<T> row(width * 4);
    for (int32_t y = 0; y < data.height; ++y) {
        fileRow(data.y - whole.y + y, data.x - whole.x, data.width, row.data());
        OIIO::convert_pixel_values(OIIO::BaseTypeFromC<T>::value, row.data(), stored,
                                   rgba.data() + static_cast<std::size_t>(y) * width * 4, static_cast<int>(width * 4));
    }
    WebpChunks chunks;
    for (const OIIO::ParamValue& p : attributes)
        if (p.name() == "ICCProfile") {
            const auto* bytes = static_cast<const uint8_t*>(p.data());
            chunks.icc.assign(bytes, bytes + p.type().size() * static_cast<std::size_t>(p.nvalues()));
        }
    chunks.exif = exifBlock(attributes);
    const std::vector<uint8_t> bytes = encodeLosslessWebp(path, rgba.data(), data.width, data.height, chunks);
    OutputFile file(path);
    file.writeAt(bytes.data(), bytes.size(), 0);
    if (file.error()) throw usageError(path + ": cannot write (" + std::strerror(file.error()) + ")");
    file.commit();
}

// Writes a picture of `frame` (its size and place) as writeImage describes, from file
// values of type T stored as `stored`. `rowOf` gives its rows; they are premultiplied
// here where the output holds associated colour, and encoded a band of rows at a time.
// `inputOf`, where given, gives the rows of the associated input the picture was rendered
// from: a pixel transparent in both keeps the input's colour (light without coverage, a
// glow), as un-premultiplying kept it on the way in.
template <class T>
void encodePicture(const std::string& path, const Window& frame, const FileFacts* facts, AlphaMode mode,
                   const RowSource<T>& rowOf, const RowSource<T>& inputOf, OIIO::TypeDesc stored,
                   const std::string& compression, std::vector<std::string>& notes) {
    checkOutput(path);
    const QuietStderr quiet;

    const std::string format = outputFor(path)->format_name();
    const bool associated = writesPremultiplied(format, mode, facts);
    // Row y from column x as the file gets it.
    auto fileRow = [&](int32_t y, int32_t x, int32_t count, T* dst) {
        rowOf(y, x, count, dst);
        if (!associated) return;
        premultiplyPixels(dst, static_cast<std::size_t>(count));
        if (!inputOf) return;
        thread_local std::vector<T> input;
        input.resize(static_cast<std::size_t>(count) * 4);
        inputOf(y, x, count, input.data());
        for (std::size_t i = 0; i < input.size(); i += 4)
            if (dst[i + 3] == 0 && input[i + 3] == 0) std::copy(&input[i], &input[i] + 3, dst + i);
    };
    const OIIO::TypeDesc type = OIIO::BaseTypeFromC<T>::value;

    // Where the pixels go. A format with display windows gets the input's, and a data
    // window of the pixels that are not all 0 (the effect's frame around a small data
    // window is mostly empty) that holds at least the input's data window; every other
    // format gets the whole picture, at its origin where the format keeps one.
    const Window& whole = frame;
    Window data = whole, display = whole;
    if (facts && facts->hasWindows && windowFormat(format)) {
        const Window bounds = nonZeroBounds<T>(whole, [&](int32_t y, T* dst) { fileRow(y, 0, whole.width, dst); });
        const Window kept = unite(bounds, intersect(facts->data, whole));
        const bool negative = kept.x < 0 || kept.y < 0 || facts->display.x < 0 || facts->display.y < 0;
        if (kept.width > 0 && (!negative || negativeWindowFormat(format))) {
            data = kept;
            display = facts->display;
        }
    }
    // Without windows, only PNG (its offset chunk) is given an origin: other writers drop
    // it or fail on it (OpenJPEG crashes on an image offset).
    // `data` stays in the picture's coordinates (it says which pixels are written);
    // `origin` is where the file is told they lie.
    const bool keepsOrigin = windowFormat(format) || format == "png";
    Window origin{data.x, data.y, 0, 0};
    if (!keepsOrigin || ((data.x < 0 || data.y < 0) && !negativeWindowFormat(format) && format != "png")) {
        origin = {};
        display = {0, 0, data.width, data.height};
    }

    // The input's metadata the output takes: not another format's own attributes, and not
    // what this format cannot hold (said in `notes`).
    OIIO::ParamValueList carried;
    if (facts)
        for (const OIIO::ParamValue& p : facts->attributes)
            if (appliesTo(p.name().string(), facts->format, format)) carried.push_back(p);
    if (format == "jpeg") dropOversizedForJpeg(carried, notes);
    if (format == "openexr") dropUnwritableAspect(carried, notes);

    if (format == "iff" && stored == OIIO::TypeUInt16 && splitCompression(compression).first == "rle")
        notes.push_back("16-bit IFF is written uncompressed (the library's rle encoder garbles 16-bit samples)");

    if (format == "webp") {
        writeWebp<T>(path, data, whole, fileRow, stored, carried);
        return;
    }

    // The rows written, a band at a time, in the thread's band memory (kept from one frame
    // to the next).
    const int32_t left = static_cast<int32_t>(int64_t{data.x} - whole.x);
    const int32_t top = static_cast<int32_t>(int64_t{data.y} - whole.y);
    const std::size_t rowValues = static_cast<std::size_t>(data.width) * 4;
    thread_local std::vector<T> band;
    const OIIO::stride_t pixelStride = static_cast<OIIO::stride_t>(4 * sizeof(T));

    // Writes the file with `attributes`. Returns the library's reason when it fails (the
    // file is not written), nothing once the file is in place; a failed write of the file
    // itself, a stop and running out of memory throw.
    auto attempt = [&](const OIIO::ParamValueList& attributes) -> std::optional<std::string> {
        // The encoder is destroyed before the proxy and the file it writes through.
        OutputFile file(path);
        FileProxy proxy(file);
        auto out = outputFor(path);
        // Formats without alpha (JPEG) get red, green and blue only.
        const int channels = out->supports("alpha") ? 4 : 3;
        OIIO::ImageSpec spec(data.width, data.height, channels, stored);
        spec.x = origin.x;
        spec.y = origin.y;
        spec.full_x = display.x;
        spec.full_y = display.y;
        spec.full_width = display.width;
        spec.full_height = display.height;
        for (const OIIO::ParamValue& p : attributes) spec.attribute(p.name(), p.type(), p.data());
        if (channels == 4) spec.alpha_channel = 3;
        // Colour is passed as it is: OpenImageIO converts nothing. TIFF declares what it
        // holds (ExtraSamples 1 without this attribute, 2 with it).
        if (!associated || format != "tiff") spec.attribute("oiio:UnassociatedAlpha", 1);
        // No Exif block: libtiff fails to write an empty one and OpenImageIO records that
        // as an error on files that are otherwise complete.
        spec.attribute("tiff:write_exif", 0);
        // Formats with one compression are given no name for it.
        if (!compression.empty() && std::strchr(writtenFormat(format)->compressions, ' '))
            spec.attribute("compression", compression);
        // The IFF writer's run-length encoding garbles 16-bit samples.
        if (format == "iff" && stored == OIIO::TypeUInt16) spec.attribute("compression", "none");

        bool encoded = false;
        try {
            const JpegErrorScope jpegErrors(&FileProxy::shut, &proxy);
            encoded = out->set_ioproxy(&proxy) && out->open(path, spec);
            // Writers that store tiles (IFF) take whole rows of tiles.
            const int32_t tileRows = encoded ? std::max(1, out->spec().tile_height) : 1;
            const bool tiled = encoded && out->spec().tile_width > 0;
            const std::size_t fit =
                std::max<std::size_t>(1, bandBytes() / (rowValues * sizeof(T)) / static_cast<std::size_t>(tileRows));
            const int32_t bandRows = static_cast<int32_t>(
                std::min<std::size_t>(fit * static_cast<std::size_t>(tileRows), static_cast<std::size_t>(data.height)));
            band.resize(rowValues * static_cast<std::size_t>(bandRows));
            for (int32_t y = 0; encoded && y < data.height; y += bandRows) {
                const int32_t rows = std::min(bandRows, data.height - y);
                // This thread's band: the rows are filled on others.
                T* const rowsAt = band.data();
                forRows(rows, [&](int32_t first, int32_t end) {
                    for (int32_t r = first; r < end; ++r)
                        fileRow(top + y + r, left, data.width, rowsAt + static_cast<std::size_t>(r) * rowValues);
                });
                const int y0 = spec.y + y, y1 = y0 + rows;
                encoded = tiled ? out->write_tiles(spec.x, spec.x + data.width, y0, y1, 0, 1, type, band.data(),
                                                   pixelStride, pixelStride * data.width)
                                : out->write_scanlines(y0, y1, 0, type, band.data(), pixelStride, pixelStride * data.width);
            }
            encoded = out->close() && encoded;
        } catch (const JpegLibraryError& e) {
            if (e.outOfMemory()) throw outOfMemory(path);
            if (file.error()) throw usageError(path + ": cannot write (" + std::strerror(file.error()) + ")");
            return std::string(e.what());
        }
        // A failed write of our own says more than the encoder's message about it, and
        // some encoders do not report it at all.
        if (file.error()) throw usageError(path + ": cannot write (" + std::strerror(file.error()) + ")");
        // Some writers record an error and still report success.
        if (!encoded || out->has_error()) {
            const std::string reason = out->geterror();
            if (saysAllocationFailed(reason)) throw outOfMemory(path);
            return reason.empty() ? std::string("the encoder failed") : reason;
        }
        out.reset();
        if (format == "png") addPngExif(file, attributes);
        file.commit();
        return std::nullopt;
    };
    std::optional<std::string> failure = attempt(carried);
    // Metadata never costs the picture: written without it, and said so.
    if (failure && !carried.empty()) {
        const std::string reason = firstLine(*failure);
        failure = attempt({});
        if (!failure) notes.push_back("the input's metadata cannot be written (" + reason + ") and is left out");
    }
    if (failure) throw usageError(withReason(path + ": cannot write", *failure));
}

}  // namespace

namespace {

// Encodes rows of file type T, stored as the format keeps them (storedType). Associated
// colour is premultiplied at the precision the file keeps: OpenEXR stores 8- and 16-bit
// renders as half, so their rows are widened to float first (premultiplied in 8 bits, a
// dark colour under a faint alpha would be lost).
template <class T>
void encodeRows(const std::string& path, const Window& frame, const FileFacts* facts, AlphaMode mode,
                const RowSource<T>& rowOf, const RowSource<T>& inputOf, const std::string& compression,
                std::vector<std::string>& notes) {
    const std::string format = outputFor(path)->format_name();
    const OIIO::TypeDesc stored = storedType(*writtenFormat(format), OIIO::BaseTypeFromC<T>::value);
    if constexpr (std::is_integral_v<T>) {
        if (stored == OIIO::TypeHalf && writesPremultiplied(format, mode, facts)) {
            auto widened = [](const RowSource<T>& rows) -> RowSource<float> {
                if (!rows) return nullptr;
                return [&rows](int32_t y, int32_t x, int32_t count, float* dst) {
                    thread_local std::vector<T> narrow;
                    narrow.resize(static_cast<std::size_t>(count) * 4);
                    rows(y, x, count, narrow.data());
                    for (std::size_t i = 0; i < narrow.size(); ++i)
                        dst[i] = static_cast<float>(narrow[i]) / static_cast<float>(kFileFull<T>);
                };
            };
            encodePicture<float>(path, frame, facts, mode, widened(rowOf), widened(inputOf), stored, compression, notes);
            return;
        }
    }
    encodePicture<T>(path, frame, facts, mode, rowOf, inputOf, stored, compression, notes);
}

}  // namespace

void writeImage(const std::string& path, const RgbaImage& image, AlphaMode mode) {
    std::vector<std::string> notes;
    std::visit(
        [&](const auto& px) {
            using T = typename std::decay_t<decltype(px)>::value_type;
            const auto width = static_cast<std::size_t>(image.width);
            encodeRows<T>(path, Window{image.x, image.y, image.width, image.height}, image.facts.get(), mode,
                          [&](int32_t y, int32_t x, int32_t count, T* dst) {
                              const T* src = px.data() + (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4;
                              std::copy(src, src + static_cast<std::size_t>(count) * 4, dst);
                          },
                          nullptr, "", notes);
        },
        image.pixels);
}

void writeWorld(const std::string& path, const PixelWorld& world, PixelDepth depth, int32_t x, int32_t y,
                const FileFacts* facts, AlphaMode mode, const PixelWorld* input, std::vector<std::string>* notes,
                const std::optional<std::string>& compression) {
    std::vector<std::string> unused;
    const std::string compressed = outputCompression(path, facts, compression);
    // The input's colour was associated: un-premultiplied on the way in.
    const bool inputAssociated = mode == AlphaMode::kAuto ? facts && facts->associatedAlpha : mode == AlphaMode::kPremultiplied;
    withDepth(depth, [&](auto d) {
        using D = decltype(d);
        using T = FileChannel<D>;
        auto rowsOf = [](const PixelWorld& w) {
            return [&w](int32_t row, int32_t column, int32_t count, T* dst) {
                worldRowToRgba<D>(pixelAt<D>(w, column, row), count, dst);
            };
        };
        RowSource<T> inputRows;
        if (input && inputAssociated && input->width == world.width && input->height == world.height)
            inputRows = rowsOf(*input);
        encodeRows<T>(path, Window{x, y, world.width, world.height}, facts, mode, rowsOf(world), inputRows, compressed,
                      notes ? *notes : unused);
    });
}

}  // namespace corvel::cli
