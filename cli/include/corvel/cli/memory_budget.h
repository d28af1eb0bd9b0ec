// How many frames a sequence renders at once: the cores, and the memory one frame's job
// takes against the memory the system and the process's control group leave.
//
// A job holds, at its peak (measured with corvel render on 3840x2160 frames of each
// depth, one to four jobs): the effect's six frame-sized worlds at the render depth
// (input, output and four working worlds), which the file is read into and written from
// a band of rows at a time, and the bands, the codecs' buffers and the effect's threads
// (kJobOverheadBytes); a tiled file's band is a whole row of tiles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvel/cli/io/image.h"
#include "corvel/cli/io/image_io.h"
#include "corvel/ops/pixel_world.h"

namespace corvel::cli {

// What a frame's header says that its job's memory depends on.
struct FrameShape {
    int32_t width = 0;   // the frame: the data and display windows together
    int32_t height = 0;
    FileType fileType = FileType::k8;  // the type the file is read as
    int channels = 4;                  // channels stored in the file
    int tileHeight = 0;                // rows of a tile; 0: a scanline file
    int tileWidth = 0;                 // columns of a tile; 0: a scanline file
};

// The header of `path` (no pixels are read); nothing when it cannot be read or is not a
// regular file (checked before it is opened).
std::optional<FrameShape> readFrameShape(const std::string& path);

// The process apart from its jobs (its libraries and the effect's set-up), and what a
// job takes beyond its pictures.
inline constexpr uint64_t kProcessBytes = uint64_t{128} << 20;
inline constexpr uint64_t kJobOverheadBytes = uint64_t{8} << 20;

// OpenEXR's writer holds two line buffers and two compression buffers of 16 rows (its
// zip chunk) for each thread of OpenEXR's pool: 64 rows of the frame a thread, of half
// samples for 8- and 16-bit renders, float for float ones. It is the one codec buffer
// that grows with the machine's cores (31 MB for a 2048-wide float frame on 15 threads).
uint64_t exrWriterBytes(int32_t width, PixelDepth depth, int poolThreads);

// The threads the image libraries decode and encode with (setCodecThreads, OpenEXR's
// pool among them) for a run of `jobs` frames at once: kMaxCodecThreads for one frame
// (fewer where the machine has fewer cores), one for each of several (the frames already
// share the cores). The estimate counts this figure, not the cores, so that a job's
// memory is the same on every machine.
inline int codecThreads(int jobs) { return jobs > 1 ? 1 : kMaxCodecThreads; }

// What the image libraries' threads past the first add to a job (measured with corvel
// render on 2048x1152 TIFF, OpenEXR and PNG frames, one to sixteen threads): the larger
// bands read and written at once and the libraries' buffers for the strips or blocks
// each thread decodes and encodes, about four bands of kBandBytes a thread, and never
// more than four times the frame's pixels as the file holds them (`frameBytes`).
inline uint64_t codecBytes(int codecThreads, uint64_t frameBytes) {
    const uint64_t bands = static_cast<uint64_t>(kBandBytes) * static_cast<uint64_t>(codecThreads > 1 ? codecThreads - 1 : 0);
    return 4 * (bands < frameBytes ? bands : frameBytes);
}

// The bytes one job holds at its peak rendering a frame of `shape` at `depth` and
// writing it; `exrThreads` is OpenEXR's pool when the output is OpenEXR, else 0;
// `codecThreads` the image libraries' threads (the bands grow with them).
uint64_t jobBytes(const FrameShape& shape, PixelDepth depth, int exrThreads = 0, int codecThreads = 1);

// Memory the run may use, and where the figure comes from.
struct AvailableMemory {
    uint64_t bytes = 0;
    std::string source;  // "MemAvailable", "the control group's limit", or the test variable
};

// The environment variable that replaces the system's figure, for tests only: bytes, or a
// number with K, M or G (binary units).
inline constexpr const char* kTestMemoryVariable = "CORVEL_TEST_MEMORY_AVAILABLE";

// MemAvailable from `root`/proc/meminfo, in bytes.
std::optional<uint64_t> memAvailable(const std::string& root);
// Room left under the memory limits of the process's control group and its ancestors
// (the least of them), found through `root`/proc/self/cgroup and
// `root`/proc/self/mountinfo: cgroup v2 memory.max minus memory.current, or v1
// memory.limit_in_bytes minus memory.usage_in_bytes, each usage less the inactive file
// cache (memory.stat), which the kernel reclaims before it runs out. Nothing without a
// limit.
std::optional<uint64_t> controlGroupRoom(const std::string& root);
// The smaller of the two for the running system (`root` "" is /), or the test variable
// when it is set (only for the running system). Throws CliError (exit 2) on a test
// variable that is not a size.
std::optional<AvailableMemory> availableMemory(const std::string& root = "");

// Bytes of `available` that jobs may take: a tenth and the process itself kept back.
uint64_t usableBytes(uint64_t available);
// The least memory whose usable bytes hold `jobsBytes`: what a run of jobs taking that
// much together needs available, e.g. the memory a scheduler grants its task.
uint64_t neededBytes(uint64_t jobsBytes);

struct JobChoice {
    int jobs = 1;
    int byCores = 1;      // what the cores and the frames allow
    int byMemory = 0;     // what the memory allows (at least 1); 0: no figure
    bool overBudget = false;  // the memory figure says `jobs` will not fit
};

// `requested` jobs (0: choose) for `frames` frames on `cores` cores, each job taking
// `perJob` bytes of `available` (nothing: no figure, or no estimate when perJob is 0).
// Chosen: the fewer of the cores, the frames and what fits, at least 1; requested: as
// asked (up to the frames). Flagged when even that does not fit.
JobChoice chooseJobs(int requested, int cores, std::size_t frames, uint64_t perJob,
                     std::optional<uint64_t> available);

// "512 MB", "1.32 GB": decimal units, as the message reader expects from system tools.
std::string describeBytes(uint64_t bytes);

}  // namespace corvel::cli
