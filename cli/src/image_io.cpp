#include "corvel/cli/image_io.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "corvel/cli/convert.h"
#include "corvel/cli/diagnostics.h"
#include "corvel/cli/errors.h"
#include "corvel/cli/output_file.h"
#include "jpeg_errors.h"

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

// A library's failure: "<path>: <what> (<its first line>)", exit 2; a library that ran out
// of memory and says so with the exception's text is reported as out of memory, exit 1.
CliError libraryError(const std::string& path, const std::string& what, const std::string& reason) {
    if (reason.find("bad_alloc") != std::string::npos) return outOfMemory(path);
    return usageError(withReason(path + ": " + what, reason));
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
        if (!read || in.has_error()) throw libraryError(path, "cannot read the pixels", in.geterror());
        appendRgba(raw.data(), width * static_cast<std::size_t>(rows), spec.nchannels, m, rgba);
    }
    image.width = spec.width;
    image.height = spec.height;
}

const char* fileKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

// Only regular files are read: a FIFO would block the open (and a whole sequence with
// it), a device such as /dev/zero never ends. The type is checked before anything is
// opened, then again on a descriptor opened without blocking, in case the name was
// replaced in between.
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

constexpr OutputFormat kOutputFormats[] = {
    {"openexr", "exr"}, {"tiff", "tif"}, {"png", "png"},     {"jpeg", "jpg"},     {"dpx", "dpx"},
    {"targa", "tga"},   {"bmp", "bmp"},  {"pnm", "ppm"},     {"hdr", "hdr"},      {"webp", "webp"},
    {"gif", "gif"},     {"iff", "iff"},  {"jpeg2000", "jp2"},
};

bool writesFormat(const std::string& name) {
    return std::any_of(std::begin(kOutputFormats), std::end(kOutputFormats),
                       [&](const OutputFormat& f) { return name == f.name; });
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

}  // namespace

bool isPremultiplied(const std::string& path, AlphaMode mode) {
    if (mode != AlphaMode::kAuto) return mode == AlphaMode::kPremultiplied;
    auto out = OIIO::ImageOutput::create(path);
    return out && premultipliedFormat(out->format_name(), mode);
}

std::span<const OutputFormat> outputFormats() { return kOutputFormats; }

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
    if (!in) throw libraryError(path, "not an image file that can be read", OIIO::geterror());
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
}

void writeImage(const std::string& path, const RgbaImage& source, AlphaMode mode) {
    checkOutput(path);
    const QuietStderr quiet;

    const RgbaImage* image = &source;
    RgbaImage premultiplied;
    const std::string format = outputFor(path)->format_name();
    if (premultipliedFormat(format, mode)) {
        premultiplied = source;
        premultiply(premultiplied);
        image = &premultiplied;
    }
    const OIIO::TypeDesc type = image->type() == FileType::k8    ? OIIO::TypeUInt8
                                : image->type() == FileType::k16 ? OIIO::TypeUInt16
                                                                  : OIIO::TypeFloat;

    // The encoder is destroyed before the proxy and the file it writes through.
    OutputFile file(path);
    FileProxy proxy(file);
    auto out = outputFor(path);
    // Formats without alpha (JPEG) get red, green and blue only.
    const int channels = out->supports("alpha") ? 4 : 3;
    OIIO::ImageSpec spec(image->width, image->height, channels, type);
    if (channels == 4) spec.alpha_channel = 3;
    if (!premultipliedFormat(format, mode)) spec.attribute("oiio:UnassociatedAlpha", 1);
    // No Exif block: libtiff fails to write an empty one and OpenImageIO records that as
    // an error on files that are otherwise complete.
    spec.attribute("tiff:write_exif", 0);

    const void* data = std::visit([](const auto& px) { return static_cast<const void*>(px.data()); }, image->pixels);
    const OIIO::stride_t pixelStride = static_cast<OIIO::stride_t>(4 * type.size());
    bool encoded = false;
    try {
        const JpegErrorScope jpegErrors(&FileProxy::shut, &proxy);
        encoded = out->set_ioproxy(&proxy) && out->open(path, spec) && out->write_image(type, data, pixelStride);
        encoded = out->close() && encoded;
    } catch (const JpegLibraryError& e) {
        if (e.outOfMemory()) throw outOfMemory(path);
        throw usageError(withReason(path + ": cannot write", e.what()));
    }
    // A failed write of our own says more than the encoder's message about it, and some
    // encoders do not report it at all.
    if (file.error()) throw usageError(path + ": cannot write (" + std::strerror(file.error()) + ")");
    // Some writers record an error and still report success.
    if (!encoded || out->has_error()) throw libraryError(path, "cannot write", out->geterror());
    out.reset();
    file.commit();
}

}  // namespace corvel::cli
