#include "corvel/cli/image_io.h"

#include <OpenImageIO/imageio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "corvel/cli/convert.h"
#include "corvel/cli/diagnostics.h"
#include "corvel/cli/errors.h"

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

bool premultipliedFormat(const std::string& formatName, AlphaMode mode) {
    if (mode == AlphaMode::kAuto) return formatName == "openexr";
    return mode == AlphaMode::kPremultiplied;
}

// Which file channels become red, green, blue and alpha (-1: none).
struct ChannelMap {
    int r = -1, g = -1, b = -1, a = -1;
};

ChannelMap mapChannels(const OIIO::ImageSpec& spec, const std::string& path) {
    ChannelMap m;
    auto named = [&](const char* name) {
        for (int c = 0; c < spec.nchannels; ++c)
            if (c < static_cast<int>(spec.channelnames.size()) && spec.channelnames[c] == name) return c;
        return -1;
    };
    const int r = named("R"), g = named("G"), b = named("B");
    if (r >= 0 && g >= 0 && b >= 0) {
        m = {r, g, b, named("A")};
        if (m.a < 0 && spec.nchannels == 4 && spec.alpha_channel >= 0) m.a = spec.alpha_channel;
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

// Appends `count` pixels of `nchannels` values each as RGBA.
template <class T>
void appendRgba(const T* src, std::size_t count, int nchannels, const ChannelMap& m, std::vector<T>& dst) {
    std::size_t i = dst.size();
    dst.resize(i + count * 4);
    for (std::size_t p = 0; p < count; ++p, i += 4) {
        const T* s = src + p * static_cast<std::size_t>(nchannels);
        dst[i] = s[m.r];
        dst[i + 1] = s[m.g];
        dst[i + 2] = s[m.b];
        dst[i + 3] = m.a >= 0 ? s[m.a] : kFileFull<T>;
    }
}

// Raw values read at once from a scanline file.
constexpr std::size_t kBandBytes = std::size_t{16} << 20;

template <class T>
void readPixels(OIIO::ImageInput& in, const OIIO::ImageSpec& spec, const ChannelMap& m, OIIO::TypeDesc type,
                const std::string& path, RgbaImage& image) {
    const std::size_t width = static_cast<std::size_t>(spec.width);
    const std::size_t rowValues = width * static_cast<std::size_t>(spec.nchannels);
    // Scanline files are read a band of rows at a time, so a header that claims far more
    // pixels than the file holds fails at the first missing band, before the whole
    // picture is in memory; tiled files are read whole.
    const bool tiled = spec.tile_width > 0;
    const int32_t bandRows =
        tiled ? spec.height
              : static_cast<int32_t>(std::clamp<std::size_t>(kBandBytes / (rowValues * sizeof(T)), 1,
                                                             static_cast<std::size_t>(spec.height)));
    // The band buffer and the picture keep their memory from one frame to the next.
    thread_local std::vector<T> raw;
    std::vector<T>& rgba = image.reusePixels<T>();
    image.width = 0;
    image.height = 0;
    rgba.clear();
    rgba.reserve(width * static_cast<std::size_t>(spec.height) * 4);
    for (int32_t y = 0; y < spec.height; y += bandRows) {
        const int32_t rows = std::min(bandRows, spec.height - y);
        raw.resize(rowValues * static_cast<std::size_t>(rows));
        const bool read = tiled ? in.read_image(0, 0, 0, spec.nchannels, type, raw.data())
                                : in.read_scanlines(0, 0, spec.y + y, spec.y + y + rows, 0, 0, spec.nchannels, type,
                                                    raw.data());
        // Some readers (TIFF) fill a strip that the file cuts short with zeros, record the
        // shortfall as an error and still report success: missing pixels are a failed read.
        if (!read || in.has_error()) throw usageError(withReason(path + ": cannot read the pixels", in.geterror()));
        appendRgba(raw.data(), width * static_cast<std::size_t>(rows), spec.nchannels, m, rgba);
    }
    image.width = spec.width;
    image.height = spec.height;
}

void checkReadable(const std::string& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (!fs::exists(status)) throw usageError(path + ": no such file");
    if (fs::is_directory(status)) throw usageError(path + ": is a folder, not an image file");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw usageError(path + ": cannot open (" + std::strerror(errno) + ")");
    std::fclose(f);
}

std::string tempNameBeside(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    const std::string name = ".corvel-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                             target.filename().string();
    return (target.parent_path() / name).string();
}

}  // namespace

bool isPremultiplied(const std::string& path, AlphaMode mode) {
    if (mode != AlphaMode::kAuto) return mode == AlphaMode::kPremultiplied;
    auto out = OIIO::ImageOutput::create(path);
    return out && premultipliedFormat(out->format_name(), mode);
}

RgbaImage readImage(const std::string& path, AlphaMode mode) {
    RgbaImage image;
    readImage(path, mode, image);
    return image;
}

void readImage(const std::string& path, AlphaMode mode, RgbaImage& image) {
    checkReadable(path);
    const QuietStderr quiet;
    OIIO::ImageSpec config;
    // Keep straight alpha as it is stored: the colour under alpha 0 matters.
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    if (!in) throw usageError(withReason(path + ": not an image file that can be read", OIIO::geterror()));
    const OIIO::ImageSpec spec = in->spec();
    if (spec.deep) throw usageError(path + ": deep images are not supported");
    if (spec.width <= 0 || spec.height <= 0 || spec.depth != 1)
        throw usageError(path + ": the picture has no pixels or is a volume");
    if (spec.width > kMaxImageSide || spec.height > kMaxImageSide ||
        int64_t{spec.width} * spec.height > kMaxImagePixels)
        throw usageError(path + ": " + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
                         " is too large (at most " + std::to_string(kMaxImageSide) + " pixels a side and " +
                         std::to_string(kMaxImagePixels) + " pixels)");
    if (spec.nchannels < 1 || spec.nchannels > 64)
        throw usageError(path + ": unsupported channel layout (" + std::to_string(spec.nchannels) + " channels)");
    const ChannelMap m = mapChannels(spec, path);

    switch (spec.format.basetype) {
        case OIIO::TypeDesc::UINT8: readPixels<uint8_t>(*in, spec, m, OIIO::TypeUInt8, path, image); break;
        case OIIO::TypeDesc::UINT16: readPixels<uint16_t>(*in, spec, m, OIIO::TypeUInt16, path, image); break;
        default: readPixels<float>(*in, spec, m, OIIO::TypeFloat, path, image); break;
    }
    in->close();
    if (m.a >= 0 && premultipliedFormat(in->format_name(), mode)) unpremultiply(image);
}

void checkOutputFolder(const std::string& path) {
    fs::path folder = fs::path(path).parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    if (!fs::exists(status)) throw usageError(path + ": the output folder " + folder.string() + " does not exist");
    if (!fs::is_directory(status)) throw usageError(path + ": " + folder.string() + " is not a folder");
    if (fs::is_directory(fs::status(path, ec))) throw usageError(path + ": is a folder, not an image file");
}

void writeImage(const std::string& path, const RgbaImage& source, AlphaMode mode) {
    checkOutputFolder(path);
    const QuietStderr quiet;
    auto out = OIIO::ImageOutput::create(path);
    if (!out) throw usageError(path + ": no image format for this file name");

    const RgbaImage* image = &source;
    RgbaImage premultiplied;
    if (premultipliedFormat(out->format_name(), mode)) {
        premultiplied = source;
        premultiply(premultiplied);
        image = &premultiplied;
    }
    const OIIO::TypeDesc type = image->type() == FileType::k8    ? OIIO::TypeUInt8
                                : image->type() == FileType::k16 ? OIIO::TypeUInt16
                                                                  : OIIO::TypeFloat;
    // Formats without alpha (JPEG) get red, green and blue only.
    const int channels = out->supports("alpha") ? 4 : 3;
    OIIO::ImageSpec spec(image->width, image->height, channels, type);
    if (channels == 4) spec.alpha_channel = 3;
    if (!premultipliedFormat(out->format_name(), mode)) spec.attribute("oiio:UnassociatedAlpha", 1);

    const std::string temp = tempNameBeside(fs::path(path));
    auto fail = [&](const std::string& message, const std::string& reason) {
        std::error_code ec;
        fs::remove(temp, ec);
        return usageError(withReason(message, reason));
    };
    if (!out->open(temp, spec)) throw fail(path + ": cannot write", out->geterror());
    const void* data = std::visit([](const auto& px) { return static_cast<const void*>(px.data()); }, image->pixels);
    const OIIO::stride_t pixelStride = static_cast<OIIO::stride_t>(4 * type.size());
    const bool written = out->write_image(type, data, pixelStride);
    const bool closed = out->close();
    if (!written || !closed) throw fail(path + ": cannot write", out->geterror());
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) throw fail(path + ": cannot replace the file", ec.message());
}

}  // namespace corvel::cli
