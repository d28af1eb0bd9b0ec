/*
 * Walks a PNG's chunks from the signature on, seeking past those it has no use for, and inflates
 * the profile once it meets iCCP. The chunk's declared length and the inflated data are held to
 * the same 16 MiB cap. A file without a profile, one that cannot be read and one that fails a
 * check all give the same empty result.
 */
#include "png_profile.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>

namespace corvel::cli::io {

namespace {

// A zlib stream's data, at most `limit` bytes; nothing for anything malformed or larger.
// For the one compressed chunk OpenImageIO 2.4 does not read: a PNG's colour profile.
std::optional<std::vector<unsigned char>> inflateAtMost(const unsigned char* data, std::size_t size, std::size_t limit) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return std::nullopt;
    std::vector<unsigned char> out;
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
    int status = Z_OK;
    while (status == Z_OK) {
        const std::size_t have = out.size();
        if (have >= limit) break;
        // Grows by at most 64 KiB a pass and never past the limit, so memory follows what the
        // stream really yields.
        out.resize(std::min(limit, have + 65536));
        stream.next_out = out.data() + have;
        stream.avail_out = static_cast<uInt>(out.size() - have);
        status = inflate(&stream, Z_NO_FLUSH);
        out.resize(out.size() - stream.avail_out);
        if (status == Z_BUF_ERROR && stream.avail_in == 0) break;  // the stream ends early
    }
    inflateEnd(&stream);
    // Z_STREAM_END means the whole stream was decoded and its checksum matched. A stream cut short
    // leaves the loop with Z_BUF_ERROR, one still running at the limit with Z_OK.
    if (status != Z_STREAM_END) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::vector<unsigned char>> pngColourProfile(const std::string& path) {
    constexpr std::size_t kMaxProfile = std::size_t{16} << 20;
    std::ifstream file(path, std::ios::binary);
    unsigned char signature[8];
    if (!file.read(reinterpret_cast<char*>(signature), 8) || std::memcmp(signature, "\x89PNG\r\n\x1a\n", 8) != 0)
        return std::nullopt;
    for (int chunks = 0; chunks < 10000; ++chunks) {
        unsigned char head[8];
        if (!file.read(reinterpret_cast<char*>(head), 8)) return std::nullopt;
        // Big-endian: 00 00 0C 48 is 3144 bytes.
        const uint32_t length = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
        const std::string type(reinterpret_cast<char*>(head + 4), 4);
        if (type == "IDAT" || type == "IEND" || type == "PLTE") return std::nullopt;  // iCCP comes before these
        if (type != "iCCP") {
            file.seekg(static_cast<std::streamoff>(length) + 4, std::ios::cur);  // data and CRC
            continue;
        }
        // Checked before the buffer is allocated, since the length is whatever the file claims.
        if (length > kMaxProfile) return std::nullopt;
        std::vector<unsigned char> data(length);
        if (!file.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(length))) return std::nullopt;
        // A name of 1 to 79 bytes, its NUL, compression method 0, then the zlib stream.
        const auto nul = std::find(data.begin(), data.begin() + std::min<std::size_t>(data.size(), 80), 0);
        if (nul == data.end() || nul == data.begin() || nul + 2 > data.end() || nul[1] != 0) return std::nullopt;
        // The name "ICC Profile" has its NUL at 11, so the zlib stream starts at 13.
        const std::size_t at = static_cast<std::size_t>(nul - data.begin()) + 2;
        return inflateAtMost(data.data() + at, data.size() - at, kMaxProfile);
    }
    return std::nullopt;
}

}  // namespace corvel::cli::io
