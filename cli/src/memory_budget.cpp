/*
 * Estimates the memory one frame's render takes, finds how much the process may still use, and
 * from the two picks how many frames run at once. The need comes from an image's header:
 * readFrameShape gives the shape that jobBytes turns into bytes. The room comes from /proc and the
 * control group's files, the smaller figure winning, unless the test variable forces one.
 * chooseJobs then divides the usable part of that room by the need of one job. An unknown room is
 * passed on as nothing, not as zero, and then sets no bound.
 */
#include "corvel/cli/memory_budget.h"

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "corvel/cli/diagnostics.h"
#include "corvel/cli/errors.h"
#include "corvel/cli/io/convert.h"
#include "corvel/cli/io/image_io.h"

namespace corvel::cli {

namespace {

uint64_t channelBytes(FileType type) { return type == FileType::k8 ? 1 : type == FileType::k16 ? 2 : 4; }

// The worlds' depth can differ from the file's: an 8-bit file rendered in float takes 4 bytes a
// channel here and 1 in channelBytes.
uint64_t worldChannelBytes(PixelDepth depth) {
    return depth == PixelDepth::k8 ? 1 : depth == PixelDepth::k16 ? 2 : 4;
}

// Reads to the end of the stream instead of asking for a size first, because files under /proc
// report a size of 0.
std::optional<std::string> readText(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The number at the start of `text`, after blanks; what follows it is ignored, so "8123456 kB"
// gives 8123456. Nothing for "max", or for a number too large for 64 bits, which strtoull reports
// through errno.
std::optional<uint64_t> parseCount(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    // strtoull would accept a sign and turn "-1" into the largest value, so the first character
    // must be a digit.
    if (start == text.size() || text[start] < '0' || text[start] > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str() + start, &end, 10);
    if (errno != 0) return std::nullopt;
    return static_cast<uint64_t>(v);
}

// The value of `key` in a "key value" listing (memory.stat) or "Key: value kB" (meminfo).
std::optional<uint64_t> field(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0) continue;
        const char after = line[key.size()];
        // The key must be the whole first word: "inactive_file" matches neither a longer name that
        // begins with it nor "total_inactive_file", as the comparison starts at the line's first
        // character.
        if (after != ' ' && after != ':' && after != '\t') continue;
        return parseCount(line.substr(key.size() + (after == ':' ? 1 : 0)));
    }
    return std::nullopt;
}

// Two separators in a row give an empty piece, but empty text gives no pieces at all.
std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::string piece;
    std::istringstream in(text);
    while (std::getline(in, piece, by)) parts.push_back(piece);
    return parts;
}

// Where a cgroup hierarchy is mounted: the mount point and the hierarchy's path that
// appears there.
struct Mount {
    std::string point;
    std::string root = "/";
};

// The cgroup v2 mount (memoryV1 false) or the v1 mount of the memory controller.
std::optional<Mount> findMount(const std::string& mountinfo, bool memoryV1) {
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        // The number of optional fields before " - " varies, so each side is split on its own. In
        // "36 25 0:31 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw" the root is before[3], the mount
        // point before[4] and the filesystem type after[0].
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        const std::vector<std::string> before = split(line.substr(0, dash), ' ');
        const std::vector<std::string> after = split(line.substr(dash + 3), ' ');
        if (before.size() < 5 || after.empty()) continue;
        if (!memoryV1 && after[0] == "cgroup2") return Mount{before[4], before[3]};
        if (memoryV1 && after[0] == "cgroup" && after.size() >= 3) {
            // Each v1 hierarchy is a mount of its own, and its controllers are listed among the
            // last field's options.
            const std::vector<std::string> options = split(after[2], ',');
            if (std::find(options.begin(), options.end(), "memory") != options.end()) return Mount{before[4], before[3]};
        }
    }
    return std::nullopt;
}

constexpr uint64_t kNoLimit = uint64_t{1} << 60;  // v1 reports "no limit" as a page-rounded 2^63 - 1

// The least room under the limits from the cgroup's folder up to the hierarchy's top.
std::optional<uint64_t> roomUpwards(const std::string& top, std::string relative, bool v1) {
    const char* limitFile = v1 ? "/memory.limit_in_bytes" : "/memory.max";
    const char* usageFile = v1 ? "/memory.usage_in_bytes" : "/memory.current";
    std::optional<uint64_t> least;
    while (true) {
        const std::string dir = top + relative;
        const auto limitText = readText(dir + limitFile);
        const auto limit = limitText ? parseCount(*limitText) : std::nullopt;  // "max": none
        if (limit && *limit < kNoLimit) {
            const auto usageText = readText(dir + usageFile);
            // An unreadable usage counts as 0, which leaves the whole limit as room.
            uint64_t used = usageText ? parseCount(*usageText).value_or(0) : 0;
            if (const auto stat = readText(dir + "/memory.stat")) {
                // In v1 the plain figure covers this group alone and the "total_" one its
                // descendants too, as the usage does; v2's plain figure already includes them.
                auto inactive = v1 ? field(*stat, "total_inactive_file") : std::nullopt;
                if (!inactive) inactive = field(*stat, "inactive_file");
                // Inactive file pages are cache the kernel can take back, so they do not count as
                // used: a 4 GiB limit with 3 GiB in use, 1 GiB of it inactive, leaves 2 GiB. The
                // min keeps the unsigned subtraction from wrapping, as the two files are read at
                // different moments.
                used -= std::min(used, inactive.value_or(0));
            }
            const uint64_t room = *limit > used ? *limit - used : 0;
            least = least ? std::min(*least, room) : room;
        }
        // Tested after the folder is read, so the top is looked at too: "/a/b" reads /a/b, then
        // /a, then the top. A parent's limit binds its children, hence the least of them all.
        if (relative.empty() || relative == "/") break;
        const auto slash = relative.find_last_of('/');
        relative = slash == std::string::npos ? "" : relative.substr(0, slash);
    }
    return least;
}

// Digits and at most one suffix letter, in binary units: "2G" is 2147483648. "G", "2GB" and empty
// text give nothing.
std::optional<uint64_t> parseSize(const std::string& text) {
    std::size_t end = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == 0 || end + 1 < text.size()) return std::nullopt;
    const auto n = parseCount(text.substr(0, end));
    if (!n) return std::nullopt;
    int shift = 0;
    if (end < text.size()) {
        switch (text[end]) {
            case 'K': case 'k': shift = 10; break;
            case 'M': case 'm': shift = 20; break;
            case 'G': case 'g': shift = 30; break;
            default: return std::nullopt;
        }
    }
    // Refuses a number whose shift would lose high bits; with G the largest accepted is 2^34 - 1.
    if (*n > (~uint64_t{0} >> shift)) return std::nullopt;
    return *n << shift;
}

}  // namespace

std::optional<FrameShape> readFrameShape(const std::string& path) {
    // A FIFO or a device is never opened: it is refused by name when its frame is read.
    // A header that claims more than the reader accepts is refused when its frame is read.
    std::unique_ptr<OIIO::ImageInput> in;
    try {
        checkInput(path);
        const QuietStderr quiet;
        in = OIIO::ImageInput::open(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!in) {
        // Takes the pending message out of OpenImageIO, so that it does not turn up with a later,
        // unrelated error.
        OIIO::geterror();
        return std::nullopt;
    }
    const OIIO::ImageSpec& spec = in->spec();
    if (spec.width <= 0 || spec.height <= 0) return std::nullopt;
    FrameShape shape;
    // The frame the render gets: the data and display windows together where the format
    // keeps windows.
    const FrameExtent frame = frameExtent(spec, in->format_name());
    if (frame.width > std::numeric_limits<int32_t>::max() || frame.height > std::numeric_limits<int32_t>::max())
        return std::nullopt;  // refused by the reader anyway
    shape.width = static_cast<int32_t>(frame.width);
    shape.height = static_cast<int32_t>(frame.height);
    shape.channels = std::max(1, spec.nchannels);
    // Both tile sizes are 0 for a file stored in scanlines, which makes the tile term in jobBytes
    // vanish.
    shape.tileHeight = spec.tile_width > 0 ? std::max(1, spec.tile_height) : 0;
    shape.tileWidth = spec.tile_width > 0 ? spec.tile_width : 0;
    shape.fileType = fileTypeOf(spec);
    return shape;
}

// Counts 64 rows of four channels for each pool thread: 1920 pixels wide in float with 8 threads
// is 15,728,640 bytes. The 8-bit depth counts 2 bytes a sample, like 16-bit. Callers pass 0
// threads when the output is not OpenEXR, which gives 0.
uint64_t exrWriterBytes(int32_t width, PixelDepth depth, int poolThreads) {
    const uint64_t sampleBytes = depth == PixelDepth::kFloat ? 4 : 2;
    return 64 * static_cast<uint64_t>(std::max(poolThreads, 0)) * static_cast<uint64_t>(std::max(width, 0)) * 4 * sampleBytes;
}

// The largest part is six four-channel pictures at the render's depth: 1920x1080 in float makes
// 199,065,600 bytes before the overhead, writer, codec and tile terms. Width and height must be
// positive, as readFrameShape ensures, because they are cast to unsigned.
uint64_t jobBytes(const FrameShape& shape, PixelDepth depth, int exrThreads, int codecThreads) {
    const uint64_t pixels = static_cast<uint64_t>(shape.width) * static_cast<uint64_t>(shape.height);
    uint64_t bytes = 6 * pixels * 4 * worldChannelBytes(depth) + kJobOverheadBytes +
                     exrWriterBytes(shape.width, depth, exrThreads) +
                     codecBytes(codecThreads, pixels * static_cast<uint64_t>(shape.channels) * channelBytes(shape.fileType));
    // A row of whole tiles read at once, beyond the scanline band the overhead holds.
    const uint64_t tileWidth = static_cast<uint64_t>(std::max(1, shape.tileWidth));
    // Rounds the width up to whole tiles: 1000 pixels in tiles of 256 give 1024.
    const uint64_t rowOfTiles = (static_cast<uint64_t>(shape.width) + tileWidth - 1) / tileWidth * tileWidth;
    bytes += rowOfTiles * static_cast<uint64_t>(shape.tileHeight) * static_cast<uint64_t>(shape.channels) *
             channelBytes(shape.fileType);
    return bytes;
}

std::optional<uint64_t> memAvailable(const std::string& root) {
    const auto text = readText(root + "/proc/meminfo");
    if (!text) return std::nullopt;
    const auto kb = field(*text, "MemAvailable");
    if (!kb) return std::nullopt;
    return *kb * 1024;
}

// `root` goes before every path read here, so a folder holding copies of these files can stand in
// for the system; it is empty for the real one.
std::optional<uint64_t> controlGroupRoom(const std::string& root) {
    const auto cgroups = readText(root + "/proc/self/cgroup");
    if (!cgroups) return std::nullopt;
    const std::string mountinfo = readText(root + "/proc/self/mountinfo").value_or("");
    // "ID:controllers:path": the v1 hierarchy with the memory controller when there is
    // one (a hybrid system keeps memory there), else the v2 one ("0::path").
    std::optional<std::string> v1Path, v2Path;
    std::istringstream lines(*cgroups);
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty() && line.compare(0, first, "0") == 0) v2Path = path;
        const std::vector<std::string> names = split(controllers, ',');
        if (std::find(names.begin(), names.end(), "memory") != names.end()) v1Path = path;
    }
    const bool v1 = v1Path.has_value();
    if (!v1 && !v2Path) return std::nullopt;
    std::string path = v1 ? *v1Path : *v2Path;
    // Without a matching mount in mountinfo, the customary mount points are used.
    Mount mount = findMount(mountinfo, v1).value_or(Mount{v1 ? "/sys/fs/cgroup/memory" : "/sys/fs/cgroup", "/"});
    // A mount of a subtree of the hierarchy shows the paths below its root.
    if (mount.root != "/" && path.compare(0, mount.root.size(), mount.root) == 0) path = path.substr(mount.root.size());
    if (path == "/") path.clear();
    return roomUpwards(root + mount.point, path, v1);
}

std::optional<AvailableMemory> availableMemory(const std::string& root) {
    if (root.empty()) {
        // Honoured only for the real system, not for a given `root`. A malformed value is an
        // error, so a mistyped size cannot pass unnoticed.
        if (const char* forced = std::getenv(kTestMemoryVariable); forced && *forced) {
            const auto bytes = parseSize(forced);
            if (!bytes)
                throw usageError(std::string(kTestMemoryVariable) + "=" + forced + ": expected a size in bytes (e.g. 2G)");
            return AvailableMemory{*bytes, kTestMemoryVariable};
        }
    }
    const auto system = memAvailable(root);
    const auto group = controlGroupRoom(root);
    if (group && (!system || *group < *system)) return AvailableMemory{*group, "the control group's limit"};
    if (system) return AvailableMemory{*system, "MemAvailable"};
    return std::nullopt;
}

// What jobs may use: the process's own share comes off first, then a tenth stays in reserve.
// Dividing before multiplying avoids overflow.
uint64_t usableBytes(uint64_t available) {
    return available > kProcessBytes ? (available - kProcessBytes) / 10 * 9 : 0;
}

// The reverse of usableBytes, rounded up so that the result has room for the jobs: 91 bytes ask
// for 110 above the process's share, of which 99 are usable.
uint64_t neededBytes(uint64_t jobsBytes) { return kProcessBytes + (jobsBytes + 8) / 9 * 10; }

JobChoice chooseJobs(int requested, int cores, std::size_t frames, uint64_t perJob, std::optional<uint64_t> available) {
    // No frames count as one, so the clamp below never gets an upper bound under 1.
    const int frameCap = static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(frames, 1), 1024));
    JobChoice choice;
    choice.byCores = std::clamp(cores, 1, frameCap);
    if (available && perJob > 0)
        choice.byMemory = static_cast<int>(std::clamp<uint64_t>(usableBytes(*available) / perJob, 1, 1024));
    // A requested count is cut only to the frames there are, not to the memory; overBudget reports
    // that it may not fit. Otherwise the smaller bound wins: 16 cores with room for 5 jobs gives
    // 5. byMemory is clamped to at least 1, so a single frame can be over budget as well.
    if (requested > 0) choice.jobs = std::min(requested, frameCap);
    else choice.jobs = choice.byMemory > 0 ? std::min(choice.byCores, choice.byMemory) : choice.byCores;
    choice.overBudget =
        available && perJob > 0 && static_cast<uint64_t>(choice.jobs) * perJob > usableBytes(*available);
    return choice;
}

// Decimal units, unlike parseSize: a forced "2G" is shown as "2.15 GB".
std::string describeBytes(uint64_t bytes) {
    char buf[32];
    if (bytes >= 1'000'000'000) std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(bytes) / 1e9);
    else std::snprintf(buf, sizeof buf, "%.0f MB", static_cast<double>(bytes) / 1e6);
    return buf;
}

}  // namespace corvel::cli
