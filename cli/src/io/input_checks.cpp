#include "input_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "corvel/cli/errors.h"
#include "corvel/cli/io/image_io.h"
#include "corvel/cli/io/output_file.h"
#include "output_formats.h"

namespace fs = std::filesystem;

namespace corvel::cli::io {

namespace {

const char* fileKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

// A GIF's sizes as its blocks declare them: the logical screen, which the image library
// allocates as a canvas when the file is opened (a 43-byte file can claim 23000x23000),
// and each image's. Throws CliError naming the file for one too large; a file that is
// not a GIF, or ends early, is left to the library.
void checkGifSizes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    unsigned char head[13];
    if (!file.read(reinterpret_cast<char*>(head), sizeof head)) return;
    if (std::memcmp(head, "GIF87a", 6) != 0 && std::memcmp(head, "GIF89a", 6) != 0) return;
    auto u16 = [](const unsigned char* b) { return int64_t{b[0]} | (int64_t{b[1]} << 8); };
    if (!fits(u16(head + 6), u16(head + 8))) throw usageError(tooLarge(path, "the canvas ", u16(head + 6), u16(head + 8)));
    auto skipTable = [&](unsigned char flags) {
        if (flags & 0x80) file.seekg(3 * (std::streamoff{2} << (flags & 7)), std::ios::cur);
    };
    auto skipSubBlocks = [&] {
        for (int size; (size = file.get()) > 0;) file.seekg(size, std::ios::cur);
    };
    skipTable(head[10]);
    for (int block; file && (block = file.get()) != std::char_traits<char>::eof();) {
        if (block == 0x3B) return;  // the trailer
        if (block == 0x21) {        // an extension: its label, then sub-blocks
            file.get();
            skipSubBlocks();
        } else if (block == 0x2C) {  // an image: its place and size
            unsigned char image[9];
            if (!file.read(reinterpret_cast<char*>(image), sizeof image)) return;
            if (!fits(u16(image + 4), u16(image + 6))) throw usageError(tooLarge(path, "a frame ", u16(image + 4), u16(image + 6)));
            skipTable(image[8]);
            file.get();  // the LZW code size
            skipSubBlocks();
        } else {
            return;
        }
    }
}

// A Maya IFF compressed tile's data: one run-length stream per channel and byte of a
// sample (`planes`), each decoding to exactly `pixels` bytes. A packet's header byte
// holds its count less one in the low seven bits; with the high bit set it repeats the
// next byte, otherwise that many bytes follow. The image library decodes into a buffer of
// the tile's size and trusts the stream: a run past a channel's bytes writes past that
// buffer, a packet past the chunk reads past it. Returns what is wrong, or nullptr.
const char* iffRleDamage(const std::vector<unsigned char>& data, int64_t pixels, int64_t planes) {
    std::size_t at = 0;
    for (int64_t plane = 0; plane < planes; ++plane) {
        for (int64_t left = pixels; left > 0;) {
            if (at >= data.size()) return "a compressed tile that ends before its pixels";
            const unsigned char header = data[at++];
            const int64_t count = (header & 0x7f) + 1;
            if (count > left) return "a compressed tile that decodes to more bytes than its pixels";
            const std::size_t bytes = header & 0x80 ? 1 : static_cast<std::size_t>(count);
            if (bytes > data.size() - at) return "a compressed tile whose packets run past its chunk";
            at += bytes;
            left -= count;
        }
    }
    return nullptr;  // bytes after the last channel's are never read
}

// Where a Maya IFF picture's form ("FOR4" <size> "CIMG") starts, or -1. The image library
// takes any file with one, whatever its name, and finds it as it walks the file's chunks
// from the start: each a tag and a size, skipped to the next four-byte boundary, other
// forms entered (8 bytes of anything before the form, or an empty form of another type,
// found by fuzzing, are chunks it passes).
int64_t iffPictureStart(std::ifstream& file, int64_t size) {
    std::vector<unsigned char> block(1 << 16);
    int64_t blockAt = 0, blockEnd = 0;
    for (int64_t pos = 0; pos + 12 <= size;) {
        if (pos < blockAt || pos + 12 > blockEnd) {
            blockAt = pos;
            file.clear();
            file.seekg(pos);
            file.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
            blockEnd = blockAt + file.gcount();
            if (pos + 12 > blockEnd) return -1;
        }
        const unsigned char* h = block.data() + (pos - blockAt);
        if (std::memcmp(h, "FOR4", 4) == 0 && std::memcmp(h + 8, "CIMG", 4) == 0) return pos;
        // Another form is entered: its chunks follow its type.
        if (std::memcmp(h, "FOR4", 4) == 0) {
            pos += 12;
            continue;
        }
        const uint32_t length = (uint32_t{h[4]} << 24) | (uint32_t{h[5]} << 16) | (uint32_t{h[6]} << 8) | h[7];
        // A size of 0xFFFFFFFF takes it to the next chunk's place as -1 would.
        const int64_t next = (pos + 8 + static_cast<int32_t>(length) + 3) / 4 * 4;
        if (next <= pos) return -1;
        pos = next;
    }
    return -1;
}

// A Maya IFF picture's header and tiles as their chunks declare them. The image library
// trusts a tile chunk's size and corners and a compressed tile's runs: a chunk too short
// for its corners, a tile with no data, one outside the picture, one shorter than its
// pixels or of runs that do not make them exactly makes it allocate gigabytes (a 567-byte
// file took 4 GB) or read and write out of bounds. Such a file is damaged and is refused
// before the library reads it; so is a header the library cannot read (no colour
// channels: it reads uninitialised memory; the black-picture flag: it aborts; a picture
// placed anywhere but at (0, 0): it reads and writes out of bounds, found by fuzzing; it
// writes (0, 0) itself). A file that is not an IFF picture, or ends early, is left to the
// library.
void checkIffTiles(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    file.seekg(0, std::ios::end);
    const int64_t size = file.tellg();
    const int64_t start = iffPictureStart(file, size);
    if (start < 0) return;
    file.clear();
    auto be = [](const unsigned char* b, int n) {
        int64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
        return v;
    };
    auto refused = [&](const std::string& why) { throw usageError(path + ": " + why); };
    auto damaged = [&](const std::string& why) { refused("a damaged IFF file (" + why + ")"); };
    // The library reads chunks to the end of the file, whatever size the form declares.
    const int64_t formEnd = size;
    auto next = [](int64_t end) { return (end + 3) / 4 * 4; };
    // The chunk at `pos`: its tag and the offsets of its data and its end, or false past
    // the group's end.
    struct Chunk {
        char tag[4];
        int64_t data, end;
    };
    auto chunkAt = [&](int64_t pos, int64_t groupEnd, Chunk& c) {
        unsigned char h[8];
        if (pos + 8 > groupEnd) return false;
        file.seekg(pos);
        if (!file.read(reinterpret_cast<char*>(h), sizeof h)) return false;
        std::memcpy(c.tag, h, 4);
        c.data = pos + 8;
        c.end = c.data + be(h + 4, 4);
        if (c.end > groupEnd) damaged("a chunk runs past the end of its group");
        return true;
    };
    // From the header: the picture's size, its tile count, the bytes a pixel of a tile
    // takes (each channel at one or two bytes a sample) and whether tiles are compressed.
    int64_t width = -1, height = -1, tiles = 0, found = 0, pixelBytes = 0, x = 0, y = 0;
    bool compressed = false;
    constexpr int64_t kRgb = 0x1, kAlpha = 0x2, kBlack = 0x10;
    std::vector<unsigned char> data;
    Chunk c{};
    for (int64_t pos = start + 12; chunkAt(pos, formEnd, c); pos = next(c.end)) {
        if (std::memcmp(c.tag, "TBHD", 4) == 0) {
            unsigned char h[32];
            if (c.end - c.data < 32) damaged("a header too short for the picture's size, tiles, compression and place");
            file.seekg(c.data);
            if (!file.read(reinterpret_cast<char*>(h), sizeof h)) return;
            width = be(h, 4);
            height = be(h + 4, 4);
            const int64_t flags = be(h + 12, 4);
            if (!(flags & kRgb)) refused("an IFF file without colour channels, which the image library cannot read");
            if (flags & kBlack) refused("an IFF file flagged as a black picture, which the image library cannot read");
            pixelBytes = (flags & kAlpha ? 4 : 3) * (be(h + 16, 2) != 0 ? 2 : 1);
            tiles = be(h + 18, 2);
            compressed = be(h + 20, 4) == 1;
            x = static_cast<int32_t>(be(h + 24, 4));
            y = static_cast<int32_t>(be(h + 28, 4));
            continue;
        }
        if (std::memcmp(c.tag, "FOR4", 4) != 0) continue;
        char type[4];
        file.seekg(c.data);
        if (!file.read(type, sizeof type)) return;
        if (std::memcmp(type, "TBMP", 4) != 0) continue;
        Chunk tile{};
        for (int64_t at = c.data + 4; chunkAt(at, c.end, tile); at = next(tile.end)) {
            if (std::memcmp(tile.tag, "RGBA", 4) != 0) continue;
            if (width < 0) damaged("tiles before the picture's header");
            if (tile.end - tile.data <= 8) damaged("a tile chunk without pixels");
            unsigned char corners[8];
            file.seekg(tile.data);
            if (!file.read(reinterpret_cast<char*>(corners), sizeof corners)) return;
            const int64_t x1 = be(corners, 2), y1 = be(corners + 2, 2), x2 = be(corners + 4, 2),
                          y2 = be(corners + 6, 2);
            if (x1 > x2 || y1 > y2 || x2 >= width || y2 >= height) damaged("a tile outside the picture");
            ++found;
            // A tile of at least its pixels' bytes is stored as it is; a shorter one is a
            // compressed tile's runs, or damaged.
            const int64_t pixels = (x2 - x1 + 1) * (y2 - y1 + 1), stored = tile.end - tile.data - 8;
            if (stored >= pixels * pixelBytes) continue;
            if (!compressed) damaged("a tile shorter than its pixels");
            data.resize(static_cast<std::size_t>(stored));
            if (!file.read(reinterpret_cast<char*>(data.data()), stored)) return;
            if (const char* why = iffRleDamage(data, pixels, pixelBytes)) damaged(why);
        }
    }
    // The library reads as many tiles as the header names, past the last one there is.
    if (width >= 0 && found != tiles)
        damaged("the header names " + std::to_string(tiles) + " tiles, the file holds " + std::to_string(found));
    if (x != 0 || y != 0)
        refused("an IFF file of a picture placed at (" + std::to_string(x) + ", " + std::to_string(y) +
                "), which the image library cannot read");
}

// The bytes a DPX image element's samples take at least, from its header: lines of
// `width` pixels of `components` samples at `bits` bits, 10-bit samples filled three to a
// 32-bit word (packing 1 and 2), 12-bit ones to 16 bits, others packed. Lines are not
// rounded to whole words: this is a lower bound.
int64_t dpxDataBytes(int64_t width, int64_t height, int64_t components, int64_t bits, int64_t packing) {
    const int64_t samples = width * components;
    int64_t line = (samples * bits + 7) / 8;
    if (packing == 1 || packing == 2) {
        if (bits == 10) line = (samples + 2) / 3 * 4;
        if (bits == 12) line = samples * 2;
    }
    return line * height;
}

// The samples a pixel of a DPX image element stores for its descriptor: 4:2:2 video
// (100, 101) stores colour difference at half the pixels, user-defined layouts of 2 to 8
// samples are 150 to 156; every single-component or unknown descriptor is one.
int64_t dpxComponents(int descriptor) {
    switch (descriptor) {
        case 50: case 102: return 3;
        case 51: case 52: case 103: return 4;
        case 100: return 2;
        case 101: return 3;
        default: return descriptor >= 150 && descriptor <= 156 ? descriptor - 148 : 1;
    }
}

// A DPX file's sizes as its header declares them. The image library trusts them: it
// allocates a user data block of any declared length (2 GB of them in a 4 KB file took
// 10 GB and 17 s), reads an element whose samples the file cannot hold into
// uninitialised memory, reporting success, and writes out of bounds on line padding the
// file cannot hold (found by fuzzing). Such a file is damaged and is refused before
// the library reads it, and so is an element of a bit depth DPX does not define or of
// 1-bit samples, which the library reads into uninitialised memory too. A file that is
// not DPX, or ends within its header, is left to the library.
void checkDpxHeader(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    unsigned char h[1416];  // the file and image information headers, the picture's place
    if (!file.read(reinterpret_cast<char*>(h), sizeof h)) return;
    bool big;
    if (std::memcmp(h, "SDPX", 4) == 0) {
        big = true;
    } else if (std::memcmp(h, "XPDS", 4) == 0) {
        big = false;
    } else {
        return;
    }
    auto u = [&](int at, int n) {
        int64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | h[big ? at + i : at + n - 1 - i];
        return v;
    };
    constexpr int64_t kUndefined = 0xFFFFFFFF;
    auto damaged = [&](const std::string& why) { throw usageError(path + ": a damaged DPX file (" + why + ")"); };
    file.seekg(0, std::ios::end);
    const int64_t size = file.tellg();
    if (const int64_t user = u(32, 4); user != kUndefined && user > size)
        damaged("user data of " + std::to_string(user) + " bytes in a file of " + std::to_string(size) + " bytes");
    // Elements as the library counts them: 2 to 8 are pictures, any other count one.
    const int64_t count = u(770, 2), elements = count >= 2 && count <= 8 ? count : 1;
    const int64_t width = u(772, 4), height = u(776, 4);
    if (width == 0 || height == 0 || width == kUndefined || height == kUndefined)
        damaged("a picture of " + std::to_string(width) + "x" + std::to_string(height) + " pixels");
    if (!fits(width, height)) throw usageError(tooLarge(path, "", width, height));
    for (int64_t e = 0; e < elements; ++e) {
        const int at = 780 + 72 * static_cast<int>(e);
        const int64_t bits = h[at + 23], packing = u(at + 24, 2), offset = u(at + 28, 4), eol = u(at + 32, 4);
        if (bits == 1)
            throw usageError(path + ": a DPX file of 1-bit samples, which the image library cannot read");
        if (bits != 8 && bits != 10 && bits != 12 && bits != 16 && bits != 32 && bits != 64)
            damaged("samples of " + std::to_string(bits) + " bits");
        // Padding after each line but the last lies between the samples too.
        const int64_t needs = dpxDataBytes(width, height, dpxComponents(h[at + 20]), bits, packing) +
                              (eol == kUndefined ? 0 : eol * (height - 1));
        if (offset > size || needs > size - offset)
            damaged("a picture of " + std::to_string(width) + "x" + std::to_string(height) + " pixels needs " +
                    std::to_string(needs) + " bytes from byte " + std::to_string(offset) + ", the file has " +
                    std::to_string(size) + " bytes");
    }
    // The picture's place in its frame: the library reads it as the data window's corner,
    // and wrote out of bounds with one near 2^31 (found by fuzzing). A frame that large is
    // refused anyway; here before the library reads.
    const int64_t x = u(1408, 4), y = u(1412, 4);
    const int64_t right = x == kUndefined ? width : x + width, bottom = y == kUndefined ? height : y + height;
    if (!fits(right, bottom))
        throw usageError(tooLarge(path, "the frame (data and display window together) ", right, bottom));
}

}  // namespace

std::string tooLarge(const std::string& path, const std::string& what, int64_t width, int64_t height) {
    return path + ": " + what + std::to_string(width) + "x" + std::to_string(height) + " is too large (at most " +
           std::to_string(kMaxImageSide) + " pixels a side and " + std::to_string(kMaxImagePixels) + " pixels)";
}

bool fits(int64_t width, int64_t height) {
    return width <= kMaxImageSide && height <= kMaxImageSide && width * height <= kMaxImagePixels;
}

}  // namespace corvel::cli::io

namespace corvel::cli {

using namespace io;

// The type is checked before anything is opened, then again on a descriptor opened
// without blocking, in case the name was replaced in between.
void checkReadable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw usageError(path + ": no such file");
        throw usageError(path + ": cannot open (" + std::strerror(errno) + ")");
    }
    if (S_ISDIR(st.st_mode)) throw usageError(path + ": is a folder, not an image file");
    if (!S_ISREG(st.st_mode)) throw usageError(path + ": not a regular file (" + fileKind(st.st_mode) + ")");
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw usageError(path + ": cannot open (" + std::strerror(errno) + ")");
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) throw usageError(path + ": not a regular file (" + fileKind(st.st_mode) + ")");
}

void checkInput(const std::string& path) {
    checkReadable(path);
    checkGifSizes(path);
    checkIffTiles(path);
    checkDpxHeader(path);
}

void checkOutput(const std::string& path) {
    fs::path folder = fs::path(path).parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    if (!fs::exists(status)) throw usageError(path + ": the output folder " + folder.string() + " does not exist");
    if (!fs::is_directory(status)) throw usageError(path + ": " + folder.string() + " is not a folder");
    if (fs::is_directory(fs::status(path, ec))) throw usageError(path + ": is a folder, not an image file");
    const std::string name = fs::path(path).filename().string();
    if (name.empty()) throw usageError(path + ": not a file name");
    outputFor(path);
    // The temporary file's name is never longer than the folder's limit (OutputFile), so
    // the output's own name is the one to check.
    const long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (nameMax > 0 && name.size() > static_cast<std::size_t>(nameMax))
        throw usageError(path + ": the file name is " + std::to_string(name.size()) +
                         " bytes long; the folder takes names of at most " + std::to_string(nameMax) + " bytes");
    // Whether a file can be made in the folder at all (permissions, a read-only mount,
    // root's as much as anyone's): a temporary file made and removed at once, as the
    // render will make its own.
    OutputFile probe(path);
}

}  // namespace corvel::cli
