/*
 * Opens the TIFF through libtiff with silenced handlers, moves to the page asked for and copies
 * its ExtraSamples values out.
 */
#include "tiff_extra_samples.h"

#include <tiffio.h>

#include <cstdarg>

namespace corvel::cli::io {

ExtraSamples tiffExtraSamples(const std::string& path, int page) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return std::nullopt;
    // Returning 1 marks the message as handled, so libtiff does not pass it on to its global
    // handlers.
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
    // `kinds` points into memory the handle owns, so the copy must come before this.
    TIFFClose(tiff);
    return extra;
}

}  // namespace corvel::cli::io
