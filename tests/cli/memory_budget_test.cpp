// The memory figures a sequence's job count is chosen from: the system's and the control
// group's (read from folders laid out as /proc and /sys/fs/cgroup are), the test
// variable, frame headers, and the choice itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "corvel/cli/errors.h"
#include "corvel/cli/io/image_io.h"
#include "corvel/cli/memory_budget.h"
#include "test_support.h"

namespace corvel::cli {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// The path must have no leading slash: joined to the root, an absolute path would replace the
// scratch folder and name the real system file.
void put(const ScratchDir& root, const std::string& path, const std::string& text) {
    const fs::path file = root.path() / path;
    fs::create_directories(file.parent_path());
    testing::writeText(file.string(), text);
}

const char* const kMeminfo = "MemTotal:       24683496 kB\nMemFree:        21535096 kB\nMemAvailable:    8388608 kB\n";

// mountinfo lines as the kernel writes them.
const char* const kV2Mount = "31 22 0:28 / /sys/fs/cgroup rw,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
// The memory controller sits on the third line. The cpu line before it and the cgroup2 line after
// it have to be passed over when v1 memory limits are looked for.
const char* const kV1Mounts =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

// The cgroup files of the machines a farm runs on, and the room each leaves.
TEST(ControlGroups, RoomUnderTheLimits) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        // No value means that no limit was found, while 0 means a limit that is used up.
        std::optional<uint64_t> room;
    };
    // A cgroup's files lie at the mount point followed by the cgroup's own path. If the mount
    // shows a subtree, its root is taken off first: with root /farm.slice, /farm.slice/job-7.scope
    // is found at /sys/fs/cgroup/job-7.scope.
    const std::string v2 = "sys/fs/cgroup/farm.slice/job-7.scope/";
    const std::string v1 = "sys/fs/cgroup/memory/farm/job-7/";
    // In the first case 4294967296 - 1073741824 + 73741824 leaves 3294967296 bytes; the active
    // file cache gets no credit. The parent case leaves 3221225472 - 2147483648 = 1 GiB although
    // the child is unlimited. Usage of 1100000000 over a limit of 1073741824 must give 0, where
    // plain unsigned subtraction would wrap to a huge figure. The v1 case takes
    // total_inactive_file, not inactive_file: 3072 - 1152 + 128 MiB is 2 GiB.
    const Case cases[] = {
        {"v2 with a limit: max - current + inactive file cache",
         {{"proc/self/cgroup", "0::/farm.slice/job-7.scope\n"},
          {"proc/self/mountinfo", kV2Mount},
          {v2 + "memory.max", "4294967296\n"},
          {v2 + "memory.current", "1073741824\n"},
          {v2 + "memory.stat", "anon 700000000\nfile 373741824\nactive_file 300000000\ninactive_file 73741824\n"}},
         4 * kGiB - kGiB + 73741824},
        {"v2 without a limit",
         {{"proc/self/cgroup", "0::/farm.slice/job-7.scope\n"},
          {"proc/self/mountinfo", kV2Mount},
          {v2 + "memory.max", "max\n"},
          {v2 + "memory.current", "1073741824\n"}},
         std::nullopt},
        {"v2: a parent's lower limit counts",
         {{"proc/self/cgroup", "0::/farm.slice/job-7.scope\n"},
          {"proc/self/mountinfo", kV2Mount},
          {v2 + "memory.max", "max\n"},
          {v2 + "memory.current", "1073741824\n"},
          {"sys/fs/cgroup/farm.slice/memory.max", "3221225472\n"},
          {"sys/fs/cgroup/farm.slice/memory.current", "2147483648\n"}},
         kGiB},
        {"v2: usage over the limit leaves nothing",
         {{"proc/self/cgroup", "0::/farm.slice/job-7.scope\n"},
          {"proc/self/mountinfo", kV2Mount},
          {v2 + "memory.max", "1073741824\n"},
          {v2 + "memory.current", "1100000000\n"}},
         0},
        {"v2 inside a namespace: the cgroup is the mount's top",
         {{"proc/self/cgroup", "0::/\n"},
          {"proc/self/mountinfo", kV2Mount},
          {"sys/fs/cgroup/memory.max", "2147483648\n"},
          {"sys/fs/cgroup/memory.current", "536870912\n"}},
         2 * kGiB - 512 * kMiB},
        {"v2 mounted from below the hierarchy's top",
         {{"proc/self/cgroup", "0::/farm.slice/job-7.scope\n"},
          {"proc/self/mountinfo", "31 22 0:28 /farm.slice /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
          {"sys/fs/cgroup/job-7.scope/memory.max", "2147483648\n"},
          {"sys/fs/cgroup/job-7.scope/memory.current", "1073741824\n"}},
         kGiB},
        {"v1 (hybrid: memory on the v1 hierarchy), total_inactive_file credited",
         {{"proc/self/cgroup", "9:name=systemd:/\n4:memory:/farm/job-7\n1:cpu,cpuacct:/\n0::/\n"},
          {"proc/self/mountinfo", kV1Mounts},
          {v1 + "memory.limit_in_bytes", "3221225472\n"},
          {v1 + "memory.usage_in_bytes", "1207959552\n"},
          {v1 + "memory.stat", "cache 200000000\ninactive_file 1000\ntotal_inactive_file 134217728\n"},
          {"sys/fs/cgroup/memory/farm/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
         3 * kGiB - 1152 * kMiB + 128 * kMiB},
        {"v1 without a limit (the page-rounded largest value)",
         {{"proc/self/cgroup", "4:memory:/farm/job-7\n"},
          {"proc/self/mountinfo", kV1Mounts},
          {v1 + "memory.limit_in_bytes", "9223372036854771712\n"},
          {v1 + "memory.usage_in_bytes", "1207959552\n"}},
         std::nullopt},
        {"no cgroup file", {{"proc/meminfo", kMeminfo}}, std::nullopt},
        {"the cgroup's files missing",
         {{"proc/self/cgroup", "0::/farm.slice/job-7.scope\n"}, {"proc/self/mountinfo", kV2Mount}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir root;
        for (const auto& [path, text] : c.files) put(root, path, text);
        EXPECT_EQ(controlGroupRoom(root.path().string()), c.room);
    }
}

TEST(ControlGroups, TheSmallerFigureIsTheOneUsed) {
    ScratchDir root;
    put(root, "proc/meminfo", kMeminfo);  // 8 GiB available
    EXPECT_EQ(memAvailable(root.path().string()), 8 * kGiB);
    auto available = availableMemory(root.path().string());
    ASSERT_TRUE(available);
    EXPECT_EQ(available->bytes, 8 * kGiB);
    EXPECT_EQ(available->source, "MemAvailable");

    put(root, "proc/self/cgroup", "0::/job\n");
    put(root, "proc/self/mountinfo", kV2Mount);
    put(root, "sys/fs/cgroup/job/memory.max", "2147483648\n");
    put(root, "sys/fs/cgroup/job/memory.current", "0\n");
    available = availableMemory(root.path().string());
    ASSERT_TRUE(available);
    EXPECT_EQ(available->bytes, 2 * kGiB);
    EXPECT_EQ(available->source, "the control group's limit");

    put(root, "sys/fs/cgroup/job/memory.max", "17179869184\n");  // above what the machine has
    EXPECT_EQ(availableMemory(root.path().string())->source, "MemAvailable");

    // With neither meminfo nor cgroup files there is no figure at all, which is not the same as 0
    // bytes: chooseJobs then sets no bound by memory.
    ScratchDir empty;
    EXPECT_FALSE(availableMemory(empty.path().string()));
}

// The variable replaces the system's figure; a value that is not a size is a mistake
// said so, not ignored.
TEST(ControlGroups, TheTestVariable) {
    const char* saved = std::getenv(kTestMemoryVariable);
    // The text is copied because setenv may overwrite or free what getenv pointed to. From here on
    // saved just tells whether the variable was set.
    const std::string keep = saved ? saved : "";
    // Suffixes count in powers of 1024: 300M is 314572800 bytes and 64k is 65536. A number without
    // a suffix is in bytes.
    const std::pair<const char*, uint64_t> sizes[] = {
        {"1234", 1234}, {"300M", 300 * kMiB}, {"2G", 2 * kGiB}, {"64k", 64 * 1024}};
    for (const auto& [text, bytes] : sizes) {
        ::setenv(kTestMemoryVariable, text, 1);
        const auto available = availableMemory();
        ASSERT_TRUE(available) << text;
        EXPECT_EQ(available->bytes, bytes) << text;
        EXPECT_EQ(available->source, kTestMemoryVariable);
    }
    // No number, an unknown suffix, a sign, a space inside, and a number beyond 64 bits even
    // before its G is applied. These must throw, not wrap or be cut at the first odd character.
    for (const char* bad : {"lots", "2T", "-5", "5 G", "99999999999999999999G"}) {
        ::setenv(kTestMemoryVariable, bad, 1);
        EXPECT_THROW(availableMemory(), CliError) << bad;
    }
    // The environment belongs to the whole process, so later tests would see what is left here.
    // Unset and empty are kept apart.
    if (saved) ::setenv(kTestMemoryVariable, keep.c_str(), 1);
    else ::unsetenv(kTestMemoryVariable);
}

TEST(Jobs, ChosenFromCoresFramesAndMemory) {
    constexpr uint64_t job = 1200 * kMiB;  // a 3840x2160 float frame
    // Solves for the memory that just holds the jobs when nine tenths of what remains beside
    // kProcessBytes may be used. For 3 jobs that is 3600 x 10 / 9 = 4000 MiB, plus 1 MiB against
    // rounding. Taking 2 MiB off leaves 3999, of which nine tenths is 3599.1, too little for a
    // third job.
    const auto fits = [](int jobs) { return kProcessBytes + (jobs * job) * 10 / 9 + kMiB; };
    struct Case {
        const char* name;
        int requested, cores;
        std::size_t frames;
        uint64_t perJob;
        std::optional<uint64_t> available;
        // byMemory is how many jobs memory allows, and is 1 even if not one fits. 0 stands for no
        // bound, because the available figure or the size of a job is unknown.
        int jobs, byMemory;
        bool overBudget;
    };
    // With 0 requested, the smallest of cores, frames and the memory bound wins, and one job runs
    // even if it does not fit. A request overrides cores and memory but not the frames: 16 asked
    // for with 2 cores and 3 frames gives 3. Nine tenths of 64 GiB is 58982 MiB, room for 49 jobs
    // of 1200 MiB, and kProcessBytes does not change that.
    const Case cases[] = {
        {"plenty of memory: the cores", 0, 32, 100, job, 64 * kGiB, 32, 49, false},
        {"fewer frames than cores", 0, 32, 4, job, 64 * kGiB, 4, 49, false},
        {"memory for 3 of 32", 0, 32, 100, job, fits(3), 3, 3, false},
        {"just short of 3", 0, 32, 100, job, fits(3) - 2 * kMiB, 2, 2, false},
        {"not even one fits: one", 0, 32, 100, job, 512 * kMiB, 1, 1, true},
        {"no memory figure: the cores", 0, 8, 100, job, std::nullopt, 8, 0, false},
        {"no estimate: the cores", 0, 8, 100, 0, 4 * kGiB, 8, 0, false},
        {"asked for and fits", 4, 32, 100, job, fits(4), 4, 4, false},
        {"asked for more than fits: honoured", 4, 32, 100, job, fits(2), 4, 2, true},
        {"asked for more than the frames", 16, 2, 3, job, 64 * kGiB, 3, 49, false},
        {"one core", 0, 1, 100, job, 64 * kGiB, 1, 49, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JobChoice choice = chooseJobs(c.requested, c.cores, c.frames, c.perJob, c.available);
        EXPECT_EQ(choice.jobs, c.jobs);
        EXPECT_EQ(choice.byMemory, c.byMemory);
        EXPECT_EQ(choice.overBudget, c.overBudget);
    }
}

// The memory a task must be granted is the least whose usable part holds its jobs.
TEST(Jobs, NeededBytesIsTheLeastThatHoldsTheJobs) {
    EXPECT_EQ(neededBytes(0), kProcessBytes);
    // These are byte totals, not numbers of jobs. 8, 9 and 10 lie where a nine-tenths share is
    // rounded, so an error of one byte shows.
    for (const uint64_t jobs : {uint64_t{1}, uint64_t{8}, uint64_t{9}, uint64_t{10}, 34 * kMiB + 7, 3 * 1200 * kMiB}) {
        SCOPED_TRACE(jobs);
        EXPECT_GE(usableBytes(neededBytes(jobs)), jobs);
        EXPECT_LT(usableBytes(neededBytes(jobs) - 1), jobs);
    }
}

// What a header tells about a frame's memory, for each type a file is read as.
TEST(Jobs, FrameShapesFromHeaders) {
    ScratchDir dir;
    struct Case {
        const char* name;
        FileType written, read;
    };
    const Case cases[] = {{"s.png", FileType::k8, FileType::k8},
                          {"s.tif", FileType::k16, FileType::k16},
                          {"s.exr", FileType::kFloat, FileType::kFloat}};
    for (const Case& c : cases) {
        writeImage(dir / c.name, RgbaImage::make(96, 40, c.written), AlphaMode::kStraight);
        const auto shape = readFrameShape(dir / c.name);
        ASSERT_TRUE(shape) << c.name;
        EXPECT_EQ(shape->width, 96) << c.name;
        EXPECT_EQ(shape->height, 40) << c.name;
        EXPECT_EQ(shape->fileType, c.read) << c.name;
        EXPECT_EQ(shape->channels, 4) << c.name;
        EXPECT_EQ(shape->tileHeight, 0) << c.name;
    }
    // A tiled file is read a row of tiles at a time: its tile height counts.
    {
        OIIO::ImageSpec spec(96, 40, 3, OIIO::TypeHalf);
        spec.tile_width = spec.tile_height = 32;
        auto out = OIIO::ImageOutput::create(dir / "t.exr");
        ASSERT_TRUE(out && out->open(dir / "t.exr", spec));
        ASSERT_TRUE(out->write_image(OIIO::TypeFloat, std::vector<float>(96 * 40 * 3, 0.5f).data()));
        ASSERT_TRUE(out->close());
        const auto shape = readFrameShape(dir / "t.exr");
        ASSERT_TRUE(shape);
        EXPECT_EQ(shape->tileHeight, 32);
        EXPECT_EQ(shape->channels, 3);
        // Subtracting the same shape without tiles leaves the cost of one row of tiles: 96 x 32
        // pixels x 3 channels x 4 bytes is 36864. A value counts 4 bytes although the file holds
        // halves, because they are read as float.
        EXPECT_EQ(jobBytes(*shape, PixelDepth::kFloat) - jobBytes(FrameShape{96, 40, FileType::kFloat, 3, 0}, PixelDepth::kFloat),
                  uint64_t{96} * 32 * 3 * 4);
        // Tiles are read whole: a row of them is as wide as the tiles that cover the picture.
        EXPECT_EQ(shape->tileWidth, 32);
        // A picture 100 wide needs 4 tiles of 32, so the row is 128 wide: 128 x 32 x 3 x 4 is
        // 49152 bytes. Using the picture's own width would give too little.
        const FrameShape wider{100, 40, FileType::kFloat, 3, 32, 32};
        EXPECT_EQ(jobBytes(wider, PixelDepth::kFloat) - jobBytes(FrameShape{100, 40, FileType::kFloat, 3, 0, 0}, PixelDepth::kFloat),
                  uint64_t{128} * 32 * 3 * 4);
    }
    testing::writeText(dir / "broken.png", "not a picture");
    // A file that cannot be read gives no shape and no exception, so the caller has to test the
    // result.
    EXPECT_FALSE(readFrameShape(dir / "broken.png"));
    EXPECT_FALSE(readFrameShape(dir / "absent.png"));
}

// The units are powers of 1000, unlike the suffixes of the test variable: 420000000 bytes are 420
// MB, though about 400.5 in units of 1048576. The zero case is given in MB too.
TEST(Jobs, BytesAreDescribedInDecimalUnits) {
    EXPECT_EQ(describeBytes(420'000'000), "420 MB");
    EXPECT_EQ(describeBytes(1'320'000'000), "1.32 GB");
    EXPECT_EQ(describeBytes(0), "0 MB");
}

}  // namespace
}  // namespace corvel::cli
