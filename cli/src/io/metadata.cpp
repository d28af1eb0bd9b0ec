#include "metadata.h"

#include <OpenImageIO/tiffutils.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>

namespace corvel::cli::io {

namespace {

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

// CRC-32 as PNG chunks use it.
uint32_t pngCrc(const uint8_t* data, std::size_t size) {
    return static_cast<uint32_t>(::crc32(::crc32(0L, nullptr, 0), data, static_cast<uInt>(size)));
}

}  // namespace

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

void dropUnwritableAspect(OIIO::ParamValueList& attributes, std::vector<std::string>& notes) {
    const float aspect = pixelAspect(attributes);
    if (aspect >= 1e-6f && aspect <= 1e6f) return;
    char text[64];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(aspect));
    notes.push_back(std::string("the pixel aspect ratio ") + text +
                    " is outside what OpenEXR accepts (1e-6 to 1e6); it and the resolution are left out");
    for (const char* name : {"PixelAspectRatio", "XResolution", "YResolution", "ResolutionUnit"}) attributes.remove(name);
}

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

}  // namespace corvel::cli::io
