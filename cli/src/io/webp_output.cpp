/*
 * Turns packed RGBA pixels into the bytes of a WebP file, held in memory; the path given only
 * names the file in error messages. The pixels are imported into a libwebp picture and encoded
 * through a memory writer, and that output is returned directly when there is no metadata.
 * Otherwise it goes into a mux object together with the chunks, and the assembled container is
 * returned. Failures throw, and the scope structs free libwebp's buffers while the stack unwinds.
 */
#include "webp_output.h"

#include <webp/encode.h>
#include <webp/mux.h>

#include <memory>

#include "corvel/cli/errors.h"

namespace corvel::cli {

namespace {

// libwebp's objects, released on every way out.
struct PictureScope {
    WebPPicture picture;
    ~PictureScope() { WebPPictureFree(&picture); }
};
struct MemoryScope {
    WebPMemoryWriter writer;
    ~MemoryScope() { WebPMemoryWriterClear(&writer); }
};
struct MuxDelete {
    void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};
struct DataScope {
    WebPData data;
    ~DataScope() { WebPDataClear(&data); }
};

// Memory errors exit with kExitRender, apart from the usageError cases: a larger machine could
// encode the same picture.
[[noreturn]] void encodeFailed(const std::string& path, WebPEncodingError error) {
    if (error == VP8_ENC_ERROR_OUT_OF_MEMORY || error == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY)
        throw CliError(kExitRender, path + ": out of memory");
    if (error == VP8_ENC_ERROR_BAD_DIMENSION)
        throw usageError(path + ": cannot write (WebP holds at most " + std::to_string(WEBP_MAX_DIMENSION) +
                         " pixels a side)");
    throw usageError(path + ": cannot write (WebP encoder error " + std::to_string(static_cast<int>(error)) + ")");
}

}  // namespace

std::vector<uint8_t> encodeLosslessWebp(const std::string& path, const uint8_t* rgba, int width, int height,
                                        const WebpChunks& chunks) {
    WebPConfig config;
    if (!WebPConfigInit(&config)) encodeFailed(path, VP8_ENC_ERROR_INVALID_CONFIGURATION);
    config.lossless = 1;
    config.exact = 1;  // colour under alpha 0 is kept, not cleaned up
    config.quality = 75;  // for lossless: the effort, libwebp's default
    config.method = 4;

    PictureScope picture;
    if (!WebPPictureInit(&picture.picture)) encodeFailed(path, VP8_ENC_ERROR_INVALID_CONFIGURATION);
    picture.picture.use_argb = 1;  // stays in RGB: no conversion to YUV on the way in
    picture.picture.width = width;
    picture.picture.height = height;
    // Checked before the import, so width * 4 cannot overflow: at most 16383 * 4 = 65532.
    if (width < 1 || height < 1 || width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION)
        encodeFailed(path, VP8_ENC_ERROR_BAD_DIMENSION);
    if (!WebPPictureImportRGBA(&picture.picture, rgba, width * 4)) encodeFailed(path, VP8_ENC_ERROR_OUT_OF_MEMORY);
    MemoryScope memory;
    WebPMemoryWriterInit(&memory.writer);
    picture.picture.writer = WebPMemoryWrite;
    picture.picture.custom_ptr = &memory.writer;
    if (!WebPEncode(&config, &picture.picture)) encodeFailed(path, picture.picture.error_code);

    // The encoder's output is already a complete file, so the container step is needed only for
    // metadata.
    if (chunks.icc.empty() && chunks.exif.empty() && chunks.xmp.empty())
        return std::vector<uint8_t>(memory.writer.mem, memory.writer.mem + memory.writer.size);

    const std::unique_ptr<WebPMux, MuxDelete> mux(WebPMuxNew());
    if (!mux) encodeFailed(path, VP8_ENC_ERROR_OUT_OF_MEMORY);
    // The mux refers to this buffer without copying it (last argument 0), so `memory` has to
    // outlive `mux`; it does, being declared first.
    const WebPData image{memory.writer.mem, memory.writer.size};
    WebPMuxError status = WebPMuxSetImage(mux.get(), &image, 0);
    // The first failure stays in `status` and turns the later calls into no-ops, so one check
    // after assembly covers them all.
    auto chunk = [&](const char* fourcc, const std::vector<uint8_t>& bytes) {
        if (status != WEBP_MUX_OK || bytes.empty()) return;
        const WebPData data{bytes.data(), bytes.size()};
        status = WebPMuxSetChunk(mux.get(), fourcc, &data, 0);
    };
    chunk("ICCP", chunks.icc);
    chunk("EXIF", chunks.exif);
    // A chunk name is exactly four characters, so the trailing space belongs to it.
    chunk("XMP ", chunks.xmp);
    DataScope assembled{};
    WebPDataInit(&assembled.data);
    if (status == WEBP_MUX_OK) status = WebPMuxAssemble(mux.get(), &assembled.data);
    if (status == WEBP_MUX_MEMORY_ERROR) encodeFailed(path, VP8_ENC_ERROR_OUT_OF_MEMORY);
    if (status != WEBP_MUX_OK)
        throw usageError(path + ": cannot write (WebP container error " + std::to_string(static_cast<int>(status)) + ")");
    return std::vector<uint8_t>(assembled.data.bytes, assembled.data.bytes + assembled.data.size);
}

}  // namespace corvel::cli
