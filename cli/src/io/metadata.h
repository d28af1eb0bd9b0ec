// The input's metadata carried to its outputs: what goes along, what stays behind, what a
// format cannot hold, and the Exif block PNG and WebP are given.
#pragma once

#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corvel/cli/io/output_file.h"

namespace corvel::cli::io {

// The metadata of an input to carry to its outputs.
OIIO::ParamValueList carriedAttributes(const OIIO::ImageSpec& spec);

// Whether an input attribute applies to an output of `format`: another format's own
// attributes ("tiff:...", "dpx:...") and the input format's colour space notes stay
// behind when the format changes.
bool appliesTo(const std::string& name, const std::string& inputFormat, const std::string& format);

// JPEG keeps metadata in markers of at most 65533 bytes (Exif, IPTC, the comment), and a
// longer one fails the encoder. The largest attributes are left out until what is left
// fits one marker, whichever marker each goes to; the colour profile does not count (the
// JPEG library spreads it over as many markers as it needs).
void dropOversizedForJpeg(OIIO::ParamValueList& attributes, std::vector<std::string>& notes);

// OpenEXR refuses a pixel aspect ratio outside 1e-6 to 1e6 (or one that is not a number):
// such a ratio, and the resolutions it comes from, are left out, as `notes` says.
void dropUnwritableAspect(OIIO::ParamValueList& attributes, std::vector<std::string>& notes);

// The Exif block of `attributes` (orientation, resolution, Exif:* tags) as PNG's eXIf and
// WebP's EXIF chunks hold it, starting with its TIFF header; empty when there is nothing
// to say.
std::vector<uint8_t> exifBlock(const OIIO::ParamValueList& attributes);

// Adds an eXIf chunk after the header chunk of the PNG just written to `file` (OpenImageIO
// 2.4 writes Exif tags only as text, which readers do not take for orientation), moving
// the rest of the file along.
void addPngExif(OutputFile& file, const OIIO::ParamValueList& attributes);

}  // namespace corvel::cli::io
