// Reading a picture file: its header checked, the picture chosen of several, the facts an
// output carries on, and its pixels read a band of rows at a time into an RgbaImage or a
// world.
#include "corvel/cli/io/image_io.h"

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "alpha_policy.h"
#include "channels.h"
#include "codec_threads.h"
#include "corvel/cli/diagnostics.h"
#include "corvel/cli/errors.h"
#include "corvel/cli/io/convert.h"
#include "frame_windows.h"
#include "input_checks.h"
#include "library_errors.h"
#include "metadata.h"
#include "output_formats.h"
#include "png_profile.h"
#include "tiff_extra_samples.h"

namespace corvel::cli::io {

namespace {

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
            // Scanlines already of type T go straight into the band: the converting read
            // would take them through a buffer of its own (64 MB, mapped afresh each call).
            const bool native = spec.format == type && spec.channelformats.empty();
            read = spec.tile_width > 0
                       ? p_.in->read_tiles(p_.subimage, 0, spec.x, spec.x + spec.width, y0, y1, 0, 1, 0,
                                           spec.nchannels, type, raw.data())
                   : native ? p_.in->read_native_scanlines(p_.subimage, 0, y0, y1, 0, 0, spec.nchannels, raw.data())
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

}  // namespace corvel::cli::io

namespace corvel::cli {

using namespace io;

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

FileType fileTypeOf(const OIIO::ImageSpec& spec) {
    switch (spec.format.basetype) {
        case OIIO::TypeDesc::UINT8: return FileType::k8;
        case OIIO::TypeDesc::UINT16: return FileType::k16;
        default: return FileType::kFloat;
    }
}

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

}  // namespace corvel::cli
