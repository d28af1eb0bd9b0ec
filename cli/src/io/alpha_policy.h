// Which files hold associated (premultiplied) colour: declared by the file (TIFF's
// ExtraSamples, Targa's alpha type), by its format's convention (OpenEXR, IFF), or chosen
// with the alpha mode; for inputs and for outputs.
#pragma once

#include <OpenImageIO/imageio.h>

#include <string>

#include "corvel/cli/io/image_io.h"
#include "tiff_extra_samples.h"

namespace corvel::cli::io {

// Formats whose files hold associated colour by convention, declaring nothing: OpenEXR,
// and IFF (Maya's, whose renders and readers, OpenImageIO's among them, take its colour
// as premultiplied).
bool associatedFormat(const std::string& format);

// Whether a file of `formatName` is taken to hold associated colour under `mode`.
bool premultipliedFormat(const std::string& formatName, AlphaMode mode);

// Whether the file just opened declares its alpha channel `a` associated (or its format
// always holds associated colour).
bool declaresAssociatedAlpha(const OIIO::ImageSpec& spec, const std::string& format, const ExtraSamples& extra, int a);

// Whether an output of `format` holds premultiplied colour.
bool writesPremultiplied(const std::string& format, AlphaMode mode, const FileFacts* facts);

}  // namespace corvel::cli::io
