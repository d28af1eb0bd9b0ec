// An image as a file holds it: interleaved red, green, blue, alpha in one of three
// channel types. The command reads every file into this form and writes from it.
#pragma once

#include <OpenImageIO/paramlist.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "corvel/runner/convert.h"

namespace corvel::cli {

using runner::FileType;
using runner::kFileFull;

// A rectangle of pixels in a file's coordinates: OpenEXR's data or display window.
struct Window {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Window&) const = default;
};

// What a file says beyond its pixels, carried from an input to the outputs made from it.
struct FileFacts {
    std::string format;       // OpenImageIO's name of the input's format
    Window data;              // the input's data window: where its stored pixels lie
    Window display;           // the frame they belong to (the data window without one)
    bool hasWindows = false;  // the format keeps a display window apart from the data
    // Colour of the input file was associated with alpha: declared (TIFF ExtraSamples 1,
    // Targa alpha type 4) or by the format's convention (OpenEXR).
    bool associatedAlpha = false;
    // How its pixels were compressed, in the name OpenImageIO's writer of its format takes
    // ("zip", "dwaa:45", "none"); empty where the reader does not say.
    std::string compression;
    // Metadata to write again (orientation, colour profile, resolution, the format's own
    // attributes), less what describes only how the input was stored.
    OIIO::ParamValueList attributes;
};

struct RgbaImage {
    int32_t width = 0;
    int32_t height = 0;
    // RGBA, row after row, no padding; the vector's element type is the FileType.
    std::variant<std::vector<uint8_t>, std::vector<uint16_t>, std::vector<float>> pixels;
    // Where the top-left pixel lies in the file's coordinates (OpenEXR's data window).
    int32_t x = 0, y = 0;
    // The file this picture was read from (or rendered from); nullptr for a picture made
    // here, which is written at the origin with no metadata.
    std::shared_ptr<const FileFacts> facts;

    FileType type() const { return static_cast<FileType>(pixels.index()); }
    std::size_t channelCount() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4; }

    // A cleared image of the given size and type.
    static RgbaImage make(int32_t width, int32_t height, FileType type);

    // The pixel values as T, to be refilled: the vector in place (its memory kept) when it
    // already holds T, else a new empty one.
    template <class T>
    std::vector<T>& reusePixels() {
        if (!std::holds_alternative<std::vector<T>>(pixels)) pixels = std::vector<T>();
        return std::get<std::vector<T>>(pixels);
    }
};

}  // namespace corvel::cli
