// Writing a picture file: its windows, metadata and alpha as the format keeps them, encoded
// a band of rows at a time into an OutputFile that takes the file's place only when it is
// complete.
#include "corvel/cli/io/image_io.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "alpha_policy.h"
#include "codec_threads.h"
#include "corvel/cli/diagnostics.h"
#include "corvel/cli/errors.h"
#include "corvel/cli/io/convert.h"
#include "corvel/cli/io/output_file.h"
#include "frame_windows.h"
#include "jpeg_errors.h"
#include "library_errors.h"
#include "metadata.h"
#include "output_formats.h"
#include "webp_output.h"

namespace corvel::cli::io {

namespace {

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

}  // namespace corvel::cli::io

namespace corvel::cli {

using namespace io;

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
