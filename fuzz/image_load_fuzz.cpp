// Fuzz target: the command's image loading (corvel::cli::readImage) on fuzzed files. The
// first byte picks the file name's extension, which picks the reader OpenImageIO tries
// first; the rest is the file. A file that cannot be used must end in the command's
// CliError with exit code 2; one that loads must give a picture within the command's
// limits with exactly four channels a pixel.
#include <OpenImageIO/imageio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "corvel/cli/errors.h"
#include "corvel/cli/io/image_io.h"

namespace {

// Every format the command reads. New formats go at the end, so that the seeds' first
// bytes keep their meaning.
const char* const kExtensions[] = {".png", ".tif", ".exr", ".ppm", ".pgm", ".tga", ".bmp",
                                   ".jpg", ".webp", ".gif", ".hdr", ".iff", ".jp2", ".dpx"};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "image load fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Only the reader of the file name's extension: when it fails, OpenImageIO would try
    // every other reader on the same bytes, which costs far more than it finds (the first
    // byte already reaches each reader).
    OIIO::attribute("try_all_readers", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string ext = kExtensions[data[0] % std::size(kExtensions)];
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvel-fuzz-" + std::to_string(::getpid()) + ext;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail("cannot write the temporary file");
    if (size > 1 && std::fwrite(data + 1, 1, size - 1, f) != size - 1) fail("cannot write the temporary file");
    std::fclose(f);

    const auto mode = static_cast<corvel::cli::AlphaMode>(data[0] / std::size(kExtensions) % 3);
    try {
        const corvel::cli::RgbaImage image = corvel::cli::readImage(path, mode);
        if (image.width <= 0 || image.height <= 0 || image.width > corvel::cli::kMaxImageSide ||
            image.height > corvel::cli::kMaxImageSide ||
            int64_t{image.width} * image.height > corvel::cli::kMaxImagePixels)
            fail("a picture outside the limits was loaded");
        const std::size_t n = std::visit([](const auto& px) { return px.size(); }, image.pixels);
        if (n != image.channelCount()) fail("the pixel count does not match the size");
    } catch (const corvel::cli::CliError& e) {
        if (e.exitCode() != corvel::cli::kExitUsage) fail("a load error with an exit code other than 2");
    }
    std::remove(path.c_str());
    return 0;
}
