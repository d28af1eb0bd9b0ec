// The corvel program as its own process where the behaviour is the process's: outputs in
// shared folders (links planted at the names temporary files used to get, the umask, a
// sticky world-writable folder), short writes and full disks for every output format,
// library errors, closed standard streams, checks made before any frame is read, long
// frame ranges, memory that stays bounded and running out of it.
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "corvel/cli/io/image_io.h"
#include "corvel/cli/memory_budget.h"
#include "corvel/cli/pictures.h"
#include "program_support.h"
#include "test_support.h"

namespace corvel::cli {
namespace {

namespace fs = std::filesystem;
using corvel::testing::ProgramOptions;
using corvel::testing::ProgramResult;
using corvel::testing::readFile;
using corvel::testing::runProgram;
using corvel::testing::SmallDisk;
using testing::ScratchDir;
constexpr const char* kTestVariable = kTestMemoryVariable;

// A picture of noise: it compresses badly in every format, so that files are large.
RgbaImage noise(int32_t w, int32_t h, uint32_t seed) {
    RgbaImage img = RgbaImage::make(w, h, FileType::k8);
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& v : std::get<std::vector<uint8_t>>(img.pixels)) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<uint8_t>(state >> 24);
    }
    return img;
}

// Temporary files left in a folder (links planted by a test are not counted).
std::vector<std::string> hiddenEntries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".corvel-", 0) == 0 && !fs::is_symlink(e.symlink_status()))
            names.push_back(e.path().filename().string());
    return names;
}

std::string frameName(const char* pattern, int frame) {
    char name[256];
    std::snprintf(name, sizeof name, pattern, frame);
    return name;
}

std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// ---- shared folders ----

struct PlantContext {
    char dir[1024];
    char victim[1024];
};

// In the child, before exec: links under every name the command's temporary files used
// to get (".corvel-tmp-<pid>-<n>-<output name>"), all pointing at the victim.
void plantOldNames(void* context) {
    const auto* c = static_cast<const PlantContext*>(context);
    for (int n = 0; n < 16; ++n) {
        char link[2048];
        std::snprintf(link, sizeof link, "%s/.corvel-tmp-%d-%d-out.png", c->dir, static_cast<int>(::getpid()), n);
        ::symlink(c->victim, link);
    }
}

TEST(SharedFolders, LinksAtTheOldTemporaryNamesAreNotFollowed) {
    ScratchDir dir;
    writeImage(dir / "in.png", makeSample(40, 30), AlphaMode::kStraight);
    testing::writeText(dir / "victim", "precious");
    PlantContext context{};
    std::snprintf(context.dir, sizeof context.dir, "%s", dir.path().c_str());
    std::snprintf(context.victim, sizeof context.victim, "%s", (dir / "victim").c_str());
    ProgramOptions options;
    options.inChild = plantOldNames;
    options.childContext = &context;
    const ProgramResult run = runProgram({"render", dir / "in.png", dir / "out.png", "--edge-blur", "2"}, options);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(readFile(dir / "victim"), "precious");
    EXPECT_FALSE(fs::is_symlink(dir / "out.png"));
    EXPECT_EQ(readImage(dir / "out.png", AlphaMode::kAuto).width, 40);
    int links = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (fs::is_symlink(e.symlink_status())) {
            ++links;
            EXPECT_EQ(fs::read_symlink(e.path()), dir / "victim");
        }
    EXPECT_EQ(links, 16);
}

// The finished file has the permissions a new file gets under the umask (not those of
// an exclusive temporary file).
TEST(SharedFolders, PermissionsFollowTheUmask) {
    ScratchDir dir;
    writeImage(dir / "in.png", makeSample(16, 16), AlphaMode::kStraight);
    const std::pair<mode_t, mode_t> cases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {002, 0664}, {0, 0666}};
    for (const auto& [mask, mode] : cases) {
        ProgramOptions options;
        options.umask = mask;
        const std::string out = dir / ("out" + std::to_string(mask) + ".exr");
        ASSERT_EQ(runProgram({"render", dir / "in.png", out}, options).code, 0);
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << "umask " << std::oct << mask;
    }
}

// A folder like /tmp: world-writable with the sticky bit. Another user (when the test
// runs as root: nobody) plants links under the old names beforehand; the render writes
// its own file and leaves theirs alone.
TEST(SharedFolders, StickyWorldWritableFolder) {
    ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);  // the other user reaches the shared folder
    const fs::path shared = dir.path() / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    writeImage(dir / "in.png", makeSample(24, 24), AlphaMode::kStraight);
    testing::writeText(dir / "victim", "precious");
    PlantContext context{};
    std::snprintf(context.dir, sizeof context.dir, "%s", shared.c_str());
    std::snprintf(context.victim, sizeof context.victim, "%s", (dir / "victim").c_str());
    ProgramOptions options;
    options.umask = 022;
    options.inChild = [](void* c) {
        // Planted as another user when possible: a grandchild that drops to nobody.
        const pid_t planter = ::fork();
        if (planter == 0) {
            if (::geteuid() == 0 && ::setgid(65534) == 0) (void)!::setuid(65534);
            plantOldNames(c);
            ::_exit(0);
        }
        ::waitpid(planter, nullptr, 0);
    };
    options.childContext = &context;
    for (const char* name : {"out.png", "out.tif"}) {
        const ProgramResult run = runProgram({"render", dir / "in.png", (shared / name).string()}, options);
        ASSERT_EQ(run.code, 0) << run.err;
        struct stat st {};
        ASSERT_EQ(::stat((shared / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(readImage((shared / name).string(), AlphaMode::kAuto).width, 24);
    }
    EXPECT_EQ(readFile(dir / "victim"), "precious");
    std::size_t planted = 0;
    for (const auto& e : fs::directory_iterator(shared)) {
        if (!fs::is_symlink(e.symlink_status())) continue;
        ++planted;
        EXPECT_EQ(fs::read_symlink(e.path()), dir / "victim");
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        if (::geteuid() == 0) {
            EXPECT_EQ(st.st_uid, 65534u);
        }
    }
    EXPECT_EQ(planted, 32u);  // 16 for each run
    EXPECT_TRUE(hiddenEntries(shared).empty());
}

// A signal while an output is being written stops the run with exit code 128 + the
// signal (SIGHUP is handled as SIGTERM is); the temporary file it was writing is gone,
// the outputs finished before it are complete, and what someone else planted in the
// folder is left alone.
TEST(SharedFolders, ASignalRemovesOnlyTheRunsTemporary) {
    ScratchDir dir;
    fs::create_directory(dir / "in");
    for (int f = 1; f <= 4; ++f) writeImage(dir / frameName("in/s.%04d.png", f), noise(2000, 1500, 30 + f), AlphaMode::kStraight);
    testing::writeText(dir / "victim", "precious");
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        const fs::path out = dir.path() / ("out" + std::to_string(sig));
        fs::create_directory(out);
        PlantContext context{};
        std::snprintf(context.dir, sizeof context.dir, "%s", out.c_str());
        std::snprintf(context.victim, sizeof context.victim, "%s", (dir / "victim").c_str());
        ProgramOptions options;
        options.inChild = plantOldNames;
        options.childContext = &context;
        const corvel::testing::RunningProgram program =
            corvel::testing::startProgram({"render", dir / "in/s.####.png", (out / "o.####.exr").string(), "--jobs", "1"}, options);
        // The run is stopped while a temporary file exists, so that the signal surely
        // comes while one does.
        bool caught = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!caught && std::chrono::steady_clock::now() < deadline) {
            if (!hiddenEntries(out).empty()) {
                ::kill(program.pid, SIGSTOP);
                caught = !hiddenEntries(out).empty();
                if (!caught) ::kill(program.pid, SIGCONT);
            }
            if (!caught) ::usleep(500);
        }
        ::kill(program.pid, sig);
        ::kill(program.pid, SIGCONT);
        const ProgramResult run = corvel::testing::finishProgram(program);
        ASSERT_TRUE(caught) << "no temporary file seen: " << run.err;
        EXPECT_TRUE(run.exited) << run.signal;
        EXPECT_EQ(run.code, 128 + sig) << run.err;
        EXPECT_TRUE(hiddenEntries(out).empty());
        int links = 0;
        for (const auto& e : fs::directory_iterator(out)) {
            if (fs::is_symlink(e.symlink_status())) {
                ++links;
                continue;
            }
            EXPECT_EQ(readImage(e.path().string(), AlphaMode::kAuto).width, 2000) << e.path();  // complete
        }
        EXPECT_EQ(links, 16);
    }
    EXPECT_EQ(readFile(dir / "victim"), "precious");
}

// ---- short writes and full disks ----

// For every format the command writes: the output file may hold half of what the format
// needs (RLIMIT_FSIZE: the write that crosses the limit is cut short, the next one fails).
// The command says so naming the output, exits 2, leaves the existing file and no
// temporary behind.
TEST(ShortWrites, EveryOutputFormat) {
    ScratchDir dir;
    writeImage(dir / "in.png", noise(256, 192, 1), AlphaMode::kStraight);
    for (const OutputFormat& format : outputFormats()) {
        const std::string out = dir / (std::string("out.") + format.extension);
        SCOPED_TRACE(out);
        ProgramResult run = runProgram({"render", dir / "in.png", out, "--edge-blur", "1"});
        ASSERT_EQ(run.code, 0) << run.err;
        const auto size = fs::file_size(out);
        ASSERT_GT(size, 4096u);
        testing::writeText(out, "existing");
        ProgramOptions options;
        options.fileSizeLimit = size / 2;
        run = runProgram({"render", dir / "in.png", out, "--edge-blur", "1"}, options);
        EXPECT_EQ(run.code, 2);
        const std::string lost = outputLosses(out, PixelDepth::k8);
        EXPECT_EQ(run.err, (lost.empty() ? "" : "corvel: " + out + ": " + lost + "\n") + "corvel: " + out +
                               ": cannot write (File too large)\n");
        EXPECT_EQ(readFile(out), "existing");
        EXPECT_TRUE(hiddenEntries(dir.path()).empty());
    }
}

// An input rendered onto itself survives a failed write intact.
TEST(ShortWrites, AnInputRenderedOntoItselfSurvives) {
    ScratchDir dir;
    writeImage(dir / "shot.png", noise(300, 200, 2), AlphaMode::kStraight);
    const std::string original = readFile(dir / "shot.png");
    ProgramOptions options;
    options.fileSizeLimit = original.size() / 2;
    const ProgramResult run = runProgram({"render", dir / "shot.png", dir / "shot.png", "--edge-blur", "2"}, options);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, "corvel: " + dir / "shot.png" + ": cannot write (File too large)\n");
    EXPECT_EQ(readFile(dir / "shot.png"), original);
    EXPECT_TRUE(hiddenEntries(dir.path()).empty());
}

TEST(FullDisk, AnInputRenderedOntoItselfSurvives) {
    ScratchDir dir;
    writeImage(dir / "shot.png", noise(800, 600, 3), AlphaMode::kStraight);
    const std::string original = readFile(dir / "shot.png");
    // Room for the input and a third of it more.
    SmallDisk disk(original.size() * 4 / 3 / 1024);
    CORVEL_REQUIRE_DISK(disk);
    fs::copy_file(dir / "shot.png", disk / "shot.png");
    const ProgramResult run = runProgram({"render", disk / "shot.png", disk / "shot.png"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, "corvel: " + disk / "shot.png" + ": cannot write (No space left on device)\n");
    EXPECT_EQ(readFile(disk / "shot.png"), original);
    EXPECT_TRUE(hiddenEntries(disk.path()).empty());
}

// A sequence whose outputs fill the disk half-way: the frames that fit are complete
// (byte for byte what a render with room writes), the others are named, absent, and
// counted in the summary; JPEG errors end no run.
TEST(FullDisk, SequenceOutputsAreCompleteOrAbsent) {
    ScratchDir dir;
    fs::create_directory(dir / "in");
    for (int f = 1; f <= 6; ++f) writeImage(dir / frameName("in/s.%04d.png", f), noise(300, 300, 10 + f), AlphaMode::kStraight);
    for (const char* ext : {"png", "jpg", "tga"}) {
        SCOPED_TRACE(ext);
        const std::string pattern = std::string("o.####.") + ext;
        fs::create_directory(dir / ext);
        ProgramResult run = runProgram({"render", dir / "in/s.####.png", dir / (std::string(ext) + "/" + pattern), "--jobs", "2"});
        ASSERT_EQ(run.code, 0) << run.err;
        std::uintmax_t total = 0;
        for (const auto& e : fs::directory_iterator(dir / ext)) total += e.file_size();

        SmallDisk disk(total / 2 / 1024);
        CORVEL_REQUIRE_DISK(disk);
        run = runProgram({"render", dir / "in/s.####.png", disk / pattern, "--jobs", "2"});
        EXPECT_EQ(run.code, 2) << run.err;
        int written = 0;
        for (int f = 1; f <= 6; ++f) {
            const std::string name = frameName((std::string("o.%04d.") + ext).c_str(), f);
            if (!fs::exists(disk / name)) {
                EXPECT_NE(run.err.find("frame " + std::to_string(f) + ": " + disk / name + ": cannot write (No space left on device)"),
                          std::string::npos) << run.err;
                continue;
            }
            ++written;
            EXPECT_EQ(readFile(disk / name), readFile(dir / (std::string(ext) + "/" + name))) << name;
        }
        EXPECT_GT(written, 0);
        EXPECT_LT(written, 6);
        EXPECT_NE(run.err.find("corvel: " + std::to_string(written) + " of 6 frames rendered"), std::string::npos) << run.err;
        const std::size_t warnings = outputLosses(disk / pattern, PixelDepth::k8).empty() ? 0 : 1;  // JPEG: no alpha
        EXPECT_EQ(lines(run.err), static_cast<std::size_t>(6 - written + 1) + warnings) << run.err;
        EXPECT_TRUE(hiddenEntries(disk.path()).empty());
    }
}

// ---- libraries ----

// A preview wider than JPEG allows: the JPEG library's fatal error is an ordinary
// failure of the write, exit 2, with the existing output left alone.
TEST(LibraryErrors, AJpegLibraryErrorEndsNothing) {
    ScratchDir dir;
    writeImage(dir / "wide.png", noise(21830, 2, 4), AlphaMode::kStraight);  // preview: 65506 pixels wide
    testing::writeText(dir / "preview.jpg", "existing");
    const ProgramResult run = runProgram({"preview", dir / "wide.png", dir / "preview.jpg"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, "corvel: " + dir / "preview.jpg" + ": cannot write (Maximum supported image dimension is 65500 pixels)\n");
    EXPECT_EQ(readFile(dir / "preview.jpg"), "existing");
    EXPECT_TRUE(hiddenEntries(dir.path()).empty());
}

// With standard error (and output) closed, nothing printed by the command or the image
// libraries lands in an image: a broken frame makes libpng print, and the frames around
// it are exactly what a run with standard error open writes.
TEST(LibraryErrors, ClosedStandardStreamsNeverReachAnImage) {
    ScratchDir dir;
    fs::create_directory(dir / "in");
    for (int f : {1, 3, 4}) writeImage(dir / frameName("in/s.%04d.png", f), noise(64, 48, 20 + f), AlphaMode::kStraight);
    {
        const std::string good = readFile(dir / "in/s.0001.png");
        testing::writeText(dir / "in/s.0002.png", good.substr(0, good.size() / 2));  // libpng complains
    }
    fs::create_directory(dir / "reference");
    const ProgramResult reference = runProgram({"render", dir / "in/s.####.png", dir / "reference/o.####.png", "--jobs", "2"});
    ASSERT_EQ(reference.code, 2);
    for (const bool closeStdout : {false, true}) {
        const std::string out = dir / (closeStdout ? "both" : "stderr");
        fs::create_directory(out);
        ProgramOptions options;
        options.closeStderr = true;
        options.closeStdout = closeStdout;
        const ProgramResult run = runProgram({"render", dir / "in/s.####.png", out + "/o.####.png", "--jobs", "2"}, options);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.err, "");
        for (int f : {1, 3, 4}) {
            const std::string name = frameName("o.%04d.png", f);
            const std::string bytes = readFile(out + "/" + name);
            EXPECT_EQ(bytes, readFile(dir / ("reference/" + name))) << name;
            EXPECT_EQ(bytes.find("corvel"), std::string::npos);
            EXPECT_EQ(bytes.find("libpng"), std::string::npos);
        }
        EXPECT_FALSE(fs::exists(out + "/o.0002.png"));
    }
}

// ---- standard output ----

TEST(StandardOutput, InformationCommandsFailWhenItCannotBeWritten) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"params"}, std::vector<std::string>{"about"},
                                                 std::vector<std::string>{"--version"},
                                                 std::vector<std::string>{"render", "--help"}}) {
        SCOPED_TRACE(args.front());
        ProgramOptions full;
        full.stdoutPath = "/dev/full";
        ProgramResult run = runProgram(args, full);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.err.rfind("corvel: cannot write to standard output", 0), 0u) << run.err;
        ProgramOptions closed;
        closed.closeStdout = true;
        run = runProgram(args, closed);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.err.rfind("corvel: cannot write to standard output", 0), 0u) << run.err;
        EXPECT_EQ(runProgram(args).code, 0);
    }
}

// In the child, before exec: the streams in `context` (1 standard output, 2 standard
// error, 3 both) go to a pipe whose reader is gone, as in `corvel ... 2>&1 | head -1` once
// head has ended.
void toAClosedPipe(void* context) {
    const int streams = *static_cast<const int*>(context);
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(126);
    ::close(fds[0]);
    for (const int fd : {1, 2})
        if (streams & fd) ::dup2(fds[1], fd);
    ::close(fds[1]);
}

// A reader that goes away ends nothing: the information commands say standard output
// could not be written (exit 2), and a sequence whose messages are lost still renders
// every frame and ends with its own exit code, no temporary file left.
TEST(StandardOutput, AReaderThatGoesAwayEndsNothing) {
    int stdoutOnly = 1, both = 3;
    for (const char* command : {"params", "about", "--version"}) {
        SCOPED_TRACE(command);
        ProgramOptions options;
        options.inChild = toAClosedPipe;
        options.childContext = &stdoutOnly;
        const ProgramResult run = runProgram({command}, options);
        EXPECT_TRUE(run.exited) << "signal " << run.signal;
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.err.rfind("corvel: cannot write to standard output", 0), 0u) << run.err;
        EXPECT_EQ(lines(run.err), 1u) << run.err;
    }
    ScratchDir dir;
    fs::create_directory(dir / "in");
    for (int f : {1, 3, 4, 5}) writeImage(dir / frameName("in/s.%04d.png", f), noise(64, 48, 60 + f), AlphaMode::kStraight);
    testing::writeText(dir / "in/s.0002.png", "broken");  // its failure is the first message
    fs::create_directory(dir / "out");
    ProgramOptions options;
    options.inChild = toAClosedPipe;
    options.childContext = &both;
    const ProgramResult run = runProgram({"render", dir / "in/s.####.png", dir / "out/o.####.png", "--jobs", "2"}, options);
    EXPECT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.code, 2);
    for (int f : {1, 3, 4, 5}) EXPECT_EQ(readImage(dir / frameName("out/o.%04d.png", f), AlphaMode::kAuto).width, 64) << f;
    EXPECT_FALSE(fs::exists(dir / "out/o.0002.png"));
    EXPECT_TRUE(hiddenEntries(dir / "out").empty());
}

// ---- before any frame ----

// A bad output format or name is found before any frame is read: one line about the
// output, nothing about the frames (frame 2 is broken and would be reported if read).
TEST(FailBeforeWork, OutputsAreCheckedFirst) {
    ScratchDir dir;
    fs::create_directory(dir / "in");
    for (int f : {1, 3}) writeImage(dir / frameName("in/s.%04d.png", f), makeSample(20, 20), AlphaMode::kStraight);
    testing::writeText(dir / "in/s.0002.png", "broken");
    const std::string longName(251, 'n');
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"render", dir / "in/s.####.png", dir / "o.####.sgi"}, dir / "o.0001.sgi: sgi files are read but not written"},
        {{"render", dir / "in/s.####.png", dir / "o.####.xyz"}, dir / "o.0001.xyz: no image format for this file name"},
        {{"render", dir / "in/s.####.png", dir / (longName + ".####.png")}, ".0001.png: the file name is 260 bytes long"},
        {{"render", dir / "in/s.0002.png", dir / "o.xyz"}, dir / "o.xyz: no image format"},
        {{"preview", dir / "in/s.0002.png", dir / "o.sgi"}, dir / "o.sgi: sgi files are read but not written"},
    };
    for (const Case& c : cases) {
        const ProgramResult run = runProgram(c.args);
        EXPECT_EQ(run.code, 2);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(lines(run.err), 1u) << run.err;
        EXPECT_EQ(run.err.find("frame"), std::string::npos) << run.err;
    }
    // A name as long as the folder allows is fine: the temporary name is no longer.
    const std::string longest = dir / (longName + ".png");
    const ProgramResult run = runProgram({"render", dir / "in/s.0001.png", longest});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(fs::is_regular_file(longest));
}

// A folder the render cannot write in, or a frames' folder it cannot list, is said
// before any frame is read (frame 2 is broken and would be reported if read). Root may
// write and list anything, so as root the command runs as nobody.
TEST(FailBeforeWork, FoldersThatCannotBeWrittenOrListed) {
    ScratchDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);  // nobody reaches the folders below
    for (const char* folder : {"in", "out", "hidden"}) fs::create_directory(dir / folder);
    for (const std::string folder : {"in", "hidden"}) {
        for (int f : {1, 3}) writeImage(dir / frameName((folder + "/s.%04d.png").c_str(), f), makeSample(20, 20), AlphaMode::kStraight);
        testing::writeText(dir / (folder + "/s.0002.png"), "broken");
    }
    const bool root = ::geteuid() == 0;
    ASSERT_EQ(::chmod((dir / "out").c_str(), root ? 0755 : 0555), 0);  // root's own: nobody cannot write
    ASSERT_EQ(::chmod((dir / "hidden").c_str(), root ? 0711 : 0311), 0);  // reached, not listed
    ProgramOptions options;
    options.inChild = [](void*) {
        if (::geteuid() == 0 && ::setgid(65534) == 0) (void)!::setuid(65534);
    };
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"render", dir / "in/s.####.png", dir / "out/o.####.png"}, dir / "out/o.0001.png: cannot write (Permission denied)"},
        {{"render", dir / "in/s.0001.png", dir / "out/o.png"}, dir / "out/o.png: cannot write (Permission denied)"},
        {{"preview", dir / "in/s.0001.png", dir / "out/o.png"}, dir / "out/o.png: cannot write (Permission denied)"},
        {{"render", dir / "hidden/s.####.png", dir / "o.####.png"},
         dir / "hidden/: cannot list the folder of the frames (Permission denied)"},
        {{"render", dir / "hidden/s.####.png", dir / "o.####.png", "--frames", "1-3"},
         dir / "hidden/: cannot list the folder of the frames (Permission denied)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        const ProgramResult run = runProgram(c.args, options);
        EXPECT_EQ(run.code, 2) << run.err;
        EXPECT_EQ(run.err, "corvel: " + c.says + "\n");
    }
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

// ---- what outputs keep ----

// What an output format cannot keep of the render is said once, before the frames, for a
// sequence as for one file; a format that keeps everything says nothing.
TEST(Warnings, WhatAnOutputCannotKeepIsSaidOnce) {
    ScratchDir dir;
    for (int f = 1; f <= 3; ++f) writeImage(dir / frameName("s.%04d.png", f), makeSample(32, 24), AlphaMode::kStraight);
    ProgramResult run = runProgram({"render", dir / "s.####.png", dir / "o.####.ppm", "--jobs", "2"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err.rfind("corvel: " + dir / "o.####.ppm" + ": PPM cannot keep alpha (the matte is dropped)\n", 0), 0u)
        << run.err;
    EXPECT_EQ(lines(run.err), 2u) << run.err;
    run = runProgram({"render", dir / "s.0001.png", dir / "one.gif", "--depth", "16"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "corvel: " + dir / "one.gif" +
                           ": GIF cannot keep soft alpha or more than 256 colours (alpha is on or off) or 16 bits "
                           "(values are rounded to 8)\n");
    run = runProgram({"render", dir / "s.0001.png", dir / "one.tif"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
}

// Metadata an output format cannot hold never costs the picture: a description longer
// than a JPEG marker, a pixel aspect ratio OpenEXR refuses. The output is written without
// it, and one line says what was left out.
TEST(Warnings, MetadataAFormatCannotHoldIsLeftOut) {
    ScratchDir dir;
    OIIO::ImageSpec spec(32, 24, 4, OIIO::TypeUInt8);
    spec.attribute("ImageDescription", std::string(70000, 'd'));
    auto out = OIIO::ImageOutput::create(dir / "described.png");
    ASSERT_TRUE(out && out->open(dir / "described.png", spec));
    const std::vector<uint8_t> pixels(32 * 24 * 4, 128);
    ASSERT_TRUE(out->write_image(OIIO::TypeUInt8, pixels.data()) && out->close());
    spec = OIIO::ImageSpec(32, 24, 4, OIIO::TypeUInt8);
    spec.attribute("XResolution", 1.0f);
    spec.attribute("YResolution", 1e9f);
    spec.attribute("ResolutionUnit", "cm");
    out = OIIO::ImageOutput::create(dir / "stretched.png");
    ASSERT_TRUE(out && out->open(dir / "stretched.png", spec));
    ASSERT_TRUE(out->write_image(OIIO::TypeUInt8, pixels.data()) && out->close());
    out.reset();

    ProgramResult run = runProgram({"render", dir / "described.png", dir / "described.jpg"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("corvel: " + dir / "described.jpg" +
                           ": ImageDescription (70000 bytes) does not fit in JPEG's metadata markers (64 KB) and is left out\n"),
              std::string::npos) << run.err;
    EXPECT_EQ(readImage(dir / "described.jpg", AlphaMode::kAuto).width, 32);

    run = runProgram({"render", dir / "stretched.png", dir / "stretched.exr"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("corvel: " + dir / "stretched.exr" + ": the pixel aspect ratio "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" is outside what OpenEXR accepts (1e-6 to 1e6); it and the resolution are left out\n"),
              std::string::npos) << run.err;
    EXPECT_EQ(lines(run.err), 1u) << run.err;
    EXPECT_EQ(readImage(dir / "stretched.exr", AlphaMode::kAuto).width, 32);

    // In a sequence the line comes once.
    for (int f = 1; f <= 3; ++f) fs::copy_file(dir / "described.png", dir / frameName("s.%04d.png", f));
    run = runProgram({"render", dir / "s.####.png", dir / "o.####.jpg", "--jobs", "2"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(lines(run.err), 3u) << run.err;  // no alpha, the description, the summary
}

// ---- frame ranges and memory ----

// A range of a billion frames with two files: the missing ones are summarised in runs,
// and the run takes no time or memory to speak of.
TEST(Frames, AHugeRangeWithFewFilesEndsQuickly) {
    ScratchDir dir;
    for (int f : {1, 5}) writeImage(dir / frameName("s.%04d.png", f), makeSample(20, 20), AlphaMode::kStraight);
    ProgramOptions options;
    if (!corvel::testing::kSanitized) options.addressSpaceLimit = rlim_t{2} << 30;
    options.timeoutSeconds = 120;
    const std::string in = dir / "s.####.png";
    const ProgramResult run = runProgram({"render", in, dir / "o.####.png", "--frames", "1-999999999"}, options);
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_LT(run.seconds, 60);
    EXPECT_LT(run.maxResidentKb, 1024 * 1024);
    EXPECT_NE(run.err.find("corvel: frames 2-4: " + in + ": no such file\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("corvel: frames 6-999999999: " + in + ": no such file\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("corvel: 2 of 999999999 frames rendered in "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(", 999999997 failed: 2-4 6-999999999\n"), std::string::npos) << run.err;
    EXPECT_EQ(lines(run.err), 3u) << run.err;
    EXPECT_TRUE(fs::exists(dir / "o.0001.png"));
    EXPECT_TRUE(fs::exists(dir / "o.0005.png"));
}

// Frames alternating between two sizes: the peak memory of 16 frames is that of 4, give
// or take the allocator (each frame used to keep two more frame-sized worlds).
TEST(Memory, FramesChangingSizeStayBounded) {
    ScratchDir dir;
    ProgramOptions options;
    // Under AddressSanitizer freed memory would otherwise be held back in quarantine.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                                  "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    long peak[2] = {};
    for (int run = 0; run < 2; ++run) {
        const int frames = run == 0 ? 4 : 16;
        const std::string folder = dir / std::to_string(frames);
        fs::create_directory(folder);
        for (int f = 1; f <= frames; ++f)
            writeImage(folder + frameName("/s.%04d.png", f), makeSample(768, f % 2 ? 768 : 767), AlphaMode::kStraight);
        const ProgramResult result = runProgram({"render", folder + "/s.####.png", folder + "/o.####.exr", "--depth", "float",
                                                 "--edge-blur", "1", "--jobs", "1"},
                                                options);
        ASSERT_EQ(result.code, 0) << result.err;
        peak[run] = result.maxResidentKb;
    }
    // One more pair of 768x768 float worlds is 18 MB; twelve more frames used to add 216 MB.
    EXPECT_LT(peak[1] - peak[0], 64 * 1024) << peak[0] << " KB for 4 frames, " << peak[1] << " KB for 16";
}

// A frame too large for the memory the process may have is reported as out of memory
// (exit 1), never with a library's exception text, and the other frames still render.
TEST(Memory, OutOfMemoryIsSaidSo) {
    if (corvel::testing::kSanitized) GTEST_SKIP() << "an address space limit cannot be set under a sanitizer";
    ScratchDir dir;
    writeImage(dir / "s.0001.png", makeSample(64, 64), AlphaMode::kStraight);
    writeImage(dir / "s.0002.png", RgbaImage::make(8192, 8192, FileType::k8), AlphaMode::kStraight);
    writeImage(dir / "s.0003.png", makeSample(64, 64), AlphaMode::kStraight);
    ProgramOptions options;
    options.addressSpaceLimit = rlim_t{3} << 29;  // 1.5 GB; the large frame needs 2.4 GB at float
    options.environment.push_back("MALLOC_ARENA_MAX=1");
    const std::vector<std::string> common = {"--depth", "float", "--jobs", "1", "--threads", "1"};
    std::vector<std::string> args = {"render", dir / "s.####.png", dir / "o.####.exr"};
    args.insert(args.end(), common.begin(), common.end());
    ProgramResult run = runProgram(args, options);
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("corvel: frame 2: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(": out of memory\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("alloc"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("corvel: 2 of 3 frames rendered"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::exists(dir / "o.0001.exr"));
    EXPECT_TRUE(fs::exists(dir / "o.0003.exr"));

    args = {"render", dir / "s.0002.png", dir / "single.exr"};
    args.insert(args.end(), common.begin(), common.end());
    run = runProgram(args, options);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err.rfind("corvel: ", 0), 0u);
    EXPECT_NE(run.err.find("out of memory\n"), std::string::npos) << run.err;
    EXPECT_EQ(lines(run.err), 1u) << run.err;
    EXPECT_FALSE(fs::exists(dir / "single.exr"));
}

// ---- stopping, retries and jobs ----

// Whether the process has its own handler for `sig` (SigCgt in /proc/PID/status): before
// that, a signal would end it by its default action, which is not what is tested.
bool catches(pid_t pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

template <class Done>
bool waitUntil(Done done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::usleep(1000);
    }
    return true;
}

// The summary's "N of T frames rendered" count.
int renderedCount(const std::string& err) {
    const auto at = err.rfind("corvel: ");
    return at == std::string::npos ? -1 : std::atoi(err.c_str() + at + 8);
}

const std::vector<std::string> kHeavy = {"--edge-blur", "20", "--edge-dilate", "10"};

std::vector<std::string> renderArgs(const std::string& in, const std::string& out, std::vector<std::string> more) {
    std::vector<std::string> args = {"render", in, out};
    args.insert(args.end(), kHeavy.begin(), kHeavy.end());
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A signal in the middle of a sequence: the run stops after at most the frames in flight
// (abandoned, not written), exits 128 + the signal, leaves no temporary file, and every
// output it wrote is whole (byte for byte what an undisturbed run writes). The summary
// names what was rendered and what was not. Run again with --skip-existing, it leaves the
// finished outputs untouched and renders the rest.
TEST(Stopping, ASequenceStopsCleanlyAndARetryFinishesIt) {
    ScratchDir dir;
    fs::create_directory(dir / "in");
    for (int f = 1; f <= 6; ++f) writeImage(dir / frameName("in/s.%04d.png", f), noise(1600, 1200, 40 + f), AlphaMode::kStraight);
    fs::create_directory(dir / "ref");
    const ProgramResult reference = runProgram(renderArgs(dir / "in/s.####.png", dir / "ref/o.####.png", {"--jobs", "2"}));
    ASSERT_EQ(reference.code, 0) << reference.err;
    const std::pair<int, const char*> cases[] = {{SIGINT, "2"}, {SIGTERM, "1"}, {SIGHUP, "2"}};
    for (const auto& [sig, jobs] : cases) {
        SCOPED_TRACE(std::string(strsignal(sig)) + ", --jobs " + jobs);
        const fs::path out = dir.path() / ("out" + std::to_string(sig));
        fs::create_directory(out);
        const std::string pattern = (out / "o.####.png").string();
        const corvel::testing::RunningProgram program =
            corvel::testing::startProgram(renderArgs(dir / "in/s.####.png", pattern, {"--jobs", jobs}));
        ASSERT_TRUE(waitUntil([&] { return fs::exists(out / "o.0001.png"); }));
        ::kill(program.pid, sig);
        const auto signalled = std::chrono::steady_clock::now();
        const ProgramResult run = corvel::testing::finishProgram(program);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count(), 60);
        ASSERT_TRUE(run.exited) << run.signal;
        EXPECT_EQ(run.code, 128 + sig) << run.err;
        EXPECT_TRUE(hiddenEntries(out).empty());
        std::vector<ino_t> finished;
        for (int f = 1; f <= 6; ++f) {
            const fs::path name = out / frameName("o.%04d.png", f);
            if (!fs::exists(name)) continue;
            EXPECT_EQ(readFile(name), readFile(dir / ("ref/" + frameName("o.%04d.png", f)))) << name;
            struct stat st {};
            ASSERT_EQ(::stat(name.c_str(), &st), 0);
            finished.push_back(st.st_ino);
        }
        const int written = static_cast<int>(finished.size());
        ASSERT_GE(written, 1);
        ASSERT_LT(written, 6);
        const std::string summary = "corvel: " + std::to_string(written) + " of 6 frames rendered in ";
        EXPECT_NE(run.err.find(summary), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(std::string(", interrupted by SIG") + (sig == SIGINT ? "INT" : sig == SIGTERM ? "TERM" : "HUP") +
                               ": " + std::to_string(6 - written) + " not rendered: "),
                  std::string::npos) << run.err;
        EXPECT_EQ(lines(run.err), 1u) << run.err;

        const ProgramResult retry = runProgram(renderArgs(dir / "in/s.####.png", pattern, {"--jobs", jobs, "--skip-existing"}));
        EXPECT_EQ(retry.code, 0) << retry.err;
        EXPECT_EQ(renderedCount(retry.err), 6 - written) << retry.err;
        EXPECT_NE(retry.err.find(" of 6 frames rendered in "), std::string::npos) << retry.err;
        EXPECT_NE(retry.err.find(", " + std::to_string(written) + " skipped (output exists)\n"), std::string::npos) << retry.err;
        std::vector<ino_t> kept;
        for (int f = 1; f <= 6; ++f) {
            const fs::path name = out / frameName("o.%04d.png", f);
            EXPECT_EQ(readFile(name), readFile(dir / ("ref/" + frameName("o.%04d.png", f)))) << name;
            struct stat st {};
            ASSERT_EQ(::stat(name.c_str(), &st), 0);
            kept.push_back(st.st_ino);
        }
        EXPECT_TRUE(std::equal(finished.begin(), finished.end(), kept.begin()));  // not rewritten
    }
}

// The first signal asks for a stop; a second one ends the process at once, by that
// signal, with nothing left behind. The two are sent while the process is held
// (SIGSTOP), so that the second surely comes before the stop is done: the kernel
// delivers them one after the other once it goes on.
TEST(Stopping, ASecondSignalEndsAtOnce) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer keeps its own handler and drops a signal whose action is the default";
#endif
    ScratchDir dir;
    writeImage(dir / "s.0001.png", noise(64, 64, 50), AlphaMode::kStraight);
    writeImage(dir / "s.0002.png", noise(3000, 2000, 51), AlphaMode::kStraight);
    for (const auto& [first, second] : {std::pair{SIGTERM, SIGINT}, std::pair{SIGINT, SIGHUP}}) {
        SCOPED_TRACE(std::string(strsignal(first)) + " then " + strsignal(second));
        fs::remove(dir / "o.0001.png");
        const corvel::testing::RunningProgram program =
            corvel::testing::startProgram(renderArgs(dir / "s.####.png", dir / "o.####.png", {"--jobs", "1"}));
        ASSERT_TRUE(waitUntil([&] { return fs::exists(dir / "o.0001.png"); }));
        ::kill(program.pid, SIGSTOP);
        ::kill(program.pid, first);
        ::kill(program.pid, second);
        ::kill(program.pid, SIGCONT);
        const ProgramResult run = corvel::testing::finishProgram(program);
        // Which of the two the kernel hands over first is its choice.
        EXPECT_TRUE(run.signal == first || run.signal == second) << run.code << " " << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_FALSE(fs::exists(dir / "o.0002.png"));
        EXPECT_TRUE(hiddenEntries(dir.path()).empty());
    }
}

// One file: a stop before the output is in place leaves no output and no temporary file,
// and says so. --skip-existing leaves an existing output alone.
TEST(Stopping, ASingleFileAndSkippingIt) {
    ScratchDir dir;
    writeImage(dir / "in.png", noise(3000, 2000, 52), AlphaMode::kStraight);
    const corvel::testing::RunningProgram program = corvel::testing::startProgram(renderArgs(dir / "in.png", dir / "out.png", {}));
    ASSERT_TRUE(waitUntil([&] { return catches(program.pid, SIGTERM); }));
    ::kill(program.pid, SIGTERM);
    ProgramResult run = corvel::testing::finishProgram(program);
    EXPECT_EQ(run.code, 143) << run.signal;
    EXPECT_EQ(run.err, "corvel: interrupted by SIGTERM\n");
    EXPECT_FALSE(fs::exists(dir / "out.png"));
    EXPECT_TRUE(hiddenEntries(dir.path()).empty());

    writeImage(dir / "out.png", RgbaImage::make(3000, 2000, FileType::k8), AlphaMode::kStraight);
    const std::string existing = readFile(dir / "out.png");
    run = runProgram({"render", dir / "in.png", dir / "out.png", "--skip-existing"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "corvel: " + dir / "out.png" + " exists, skipped\n");
    EXPECT_EQ(readFile(dir / "out.png"), existing);
}

// --skip-existing keeps only outputs that are pictures of the input's size: an empty
// file, one cut short in its header, text, or a picture of another size (what another
// tool's crash or a placeholder leaves) is named and rendered over, for a sequence as for
// one file.
TEST(Stopping, SkippingKeepsOnlyFinishedOutputs) {
    ScratchDir dir;
    for (int f = 1; f <= 5; ++f) writeImage(dir / frameName("s.%04d.png", f), noise(40, 30, 60 + f), AlphaMode::kStraight);
    ASSERT_EQ(runProgram({"render", dir / "s.0001.png", dir / "o.0001.png"}).code, 0);
    const std::string finished = readFile(dir / "o.0001.png");
    testing::writeText(dir / "o.0002.png", "");
    testing::writeText(dir / "o.0003.png", finished.substr(0, 20));
    testing::writeText(dir / "o.0004.png", "placeholder");
    writeImage(dir / "o.0005.png", noise(30, 40, 7), AlphaMode::kStraight);
    const ProgramResult run = runProgram({"render", dir / "s.####.png", dir / "o.####.png", "--skip-existing"});
    EXPECT_EQ(run.code, 0) << run.err;
    for (int f = 2; f <= 5; ++f) {
        EXPECT_NE(run.err.find(dir / frameName("o.%04d.png", f) + ": exists but is not a readable picture of the input's size: rendered again\n"),
                  std::string::npos) << run.err;
        const RgbaImage out = readImage(dir / frameName("o.%04d.png", f), AlphaMode::kAuto);
        EXPECT_EQ(out.width, 40);
        EXPECT_EQ(out.height, 30);
    }
    EXPECT_NE(run.err.find("corvel: 4 of 5 frames rendered in "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(", 1 skipped (output exists)"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(dir / "o.0001.png"), finished);

    testing::writeText(dir / "one.png", "");
    const ProgramResult one = runProgram({"render", dir / "s.0001.png", dir / "one.png", "--skip-existing"});
    EXPECT_EQ(one.code, 0) << one.err;
    EXPECT_EQ(one.err, "corvel: " + dir / "one.png" + ": exists but is not a readable picture of the input's size: rendered again\n");
    EXPECT_EQ(readFile(dir / "one.png"), finished);
}

// Without --jobs the memory figure can hold the frames at once below the cores, said in
// one line; an explicit --jobs is honoured and warned about when it will not fit. The
// figure comes from the test variable here. Every frame renders either way.
TEST(Jobs, TheMemoryFigureDecidesHowManyFramesRenderAtOnce) {
    ScratchDir dir;
    for (int f = 1; f <= 3; ++f) {
        RgbaImage frame = RgbaImage::make(512, 512, FileType::kFloat);
        auto& px = std::get<std::vector<float>>(frame.pixels);
        for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<float>((i * 13 + f) % 97) / 96.0f;
        writeImage(dir / frameName("s.%04d.exr", f), frame, AlphaMode::kStraight);
    }
    // As many frames at once as the cores allow, up to the three there are.
    const unsigned byCores = std::min(3u, std::max(1u, std::thread::hardware_concurrency()));
    // One 512x512 float job takes about 34 MB beside others, 55 MB alone (the image
    // libraries then have eight threads' buffers and bands): 192M leaves room for one,
    // not two.
    struct Case {
        const char* memory;
        std::vector<std::string> jobs;
        std::string says;  // "" : nothing but the summary
        int code;
    };
    const std::string alone = "about 55 MB (512x512 at float) and ";
    const std::string beside = "about 34 MB (512x512 at float) and ";
    const Case cases[] = {
        {"64G", {}, "", 0},
        {"192M", {}, byCores >= 2 ? "corvel: 1 frame at a time, not " + std::to_string(byCores) +
                                        ", for memory: each takes " + alone + "201 MB is available (" + kTestVariable + ")\n"
                                  : "", 0},
        {"1M", {}, "corvel: one frame at a time, and even that may not fit in memory: it takes " + alone, 0},
        {"181M", {"--jobs", "2"}, "corvel: --jobs 2 may not fit in memory: each frame takes " + beside + "190 MB is available", 0},
        {"64G", {"--jobs", "2"}, "", 0},
        {"lots", {}, "corvel: CORVEL_TEST_MEMORY_AVAILABLE=lots: expected a size in bytes (e.g. 2G)\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.memory) + (c.jobs.empty() ? "" : " --jobs 2"));
        ProgramOptions options;
        options.environment.push_back(std::string(kTestVariable) + "=" + c.memory);
        std::vector<std::string> args = {"render", dir / "s.####.exr", dir / "o.####.exr", "--edge-blur", "2"};
        args.insert(args.end(), c.jobs.begin(), c.jobs.end());
        const ProgramResult run = runProgram(args, options);
        EXPECT_EQ(run.code, c.code) << run.err;
        if (c.code != 0) {
            EXPECT_EQ(run.err, c.says);
            continue;
        }
        EXPECT_EQ(lines(run.err), c.says.empty() ? 1u : 2u) << run.err;
        EXPECT_EQ(run.err.rfind(c.says, 0), 0u) << run.err;
        EXPECT_NE(run.err.find("corvel: 3 of 3 frames rendered in "), std::string::npos) << run.err;
    }
}

// The estimate a job count is chosen from is what a job really takes: the peak resident
// memory of a two-frame render, less that of the process doing nothing, for each depth
// and the format it is usually kept in.
TEST(Jobs, TheEstimateIsWhatAJobTakes) {
    if (corvel::testing::kSanitized) GTEST_SKIP() << "resident memory is inflated under a sanitizer";
    ScratchDir dir;
    const RgbaImage source = noise(2048, 1152, 53);
    const auto& bytes = std::get<std::vector<uint8_t>>(source.pixels);
    struct Case {
        const char* extension;
        FileType type;
    };
    const ProgramResult idle = runProgram({"params"});
    ASSERT_EQ(idle.code, 0);
    for (const Case& c : {Case{"png", FileType::k8}, Case{"tif", FileType::k16}, Case{"exr", FileType::kFloat}}) {
        SCOPED_TRACE(c.extension);
        RgbaImage frame = RgbaImage::make(source.width, source.height, c.type);
        std::visit(
            [&](auto& px) {
                using T = typename std::decay_t<decltype(px)>::value_type;
                for (std::size_t i = 0; i < px.size(); ++i)
                    px[i] = std::is_floating_point_v<T> ? static_cast<T>(bytes[i] / 255.0) : static_cast<T>(bytes[i] * (sizeof(T) == 1 ? 1 : 257));
            },
            frame.pixels);
        const std::string pattern = std::string("s.####.") + c.extension;
        for (int f = 1; f <= 2; ++f) writeImage(dir / frameName((std::string("s.%04d.") + c.extension).c_str(), f), frame, AlphaMode::kStraight);
        ProgramOptions options;
        options.environment.push_back(std::string(kTestVariable) + "=1");  // the message gives the estimate
        const ProgramResult run = runProgram(renderArgs(dir / pattern, dir / (std::string("o.####.") + c.extension), {"--jobs", "1"}), options);
        ASSERT_EQ(run.code, 0) << run.err;
        const auto at = run.err.find("takes about ");
        ASSERT_NE(at, std::string::npos) << run.err;
        double estimate = 0;
        char unit[3] = {};
        ASSERT_EQ(std::sscanf(run.err.c_str() + at + 12, "%lf %2s", &estimate, unit), 2) << run.err;
        estimate *= std::string(unit) == "GB" ? 1e9 : 1e6;
        const double measured = static_cast<double>(run.maxResidentKb - idle.maxResidentKb) * 1024;
        // Within a tenth above (the codecs' buffers vary with the file's layout) and a
        // quarter below (the fixed share weighs more on a small frame).
        EXPECT_GT(measured, estimate * 0.75) << measured << " bytes measured, " << estimate << " estimated";
        EXPECT_LT(measured, estimate * 1.1) << measured << " bytes measured, " << estimate << " estimated";
    }
}

// --memory-estimate reads only the first frame's header and renders nothing. Its
// frame_bytes is six planes of four channels at the render depth plus 8 MiB, OpenEXR's
// writer's 64 rows a thread of its pool (eight threads for one frame, one beside others)
// and, for one frame, four bands of 1 MiB for each image library thread past the first
// (at most four times the file's pixels), and its
// memory_bytes is exactly what the command's own budget needs: with that much available
// a run of --jobs frames at once fits without a word, with a byte less it is warned about.
TEST(Jobs, TheMemoryEstimateIsWhatTheBudgetNeeds) {
    ScratchDir dir;
    // Frames of different widths, so that the frame the estimate reads shows.
    for (int f = 1; f <= 3; ++f)
        writeImage(dir / frameName("s.%04d.exr", f), RgbaImage::make(64 * f, 48, FileType::kFloat), AlphaMode::kStraight);
    const auto planes = [](uint64_t w, uint64_t bytesPerChannel, uint64_t threads = 8) {
        const uint64_t exrSample = bytesPerChannel == 4 ? 4 : 2;  // half for 8- and 16-bit renders
        const uint64_t filePixels = w * 48 * 4 * 4;                // float RGBA in the file
        const uint64_t bands = 4 * std::min<uint64_t>((threads - 1) << 20, filePixels);
        return 6 * w * 48 * 4 * bytesPerChannel + (8u << 20) + 64 * threads * w * 4 * exrSample + bands;
    };
    struct Case {
        std::vector<std::string> options;
        std::string size, depth;
        uint64_t frameBytes;
        int jobs;
    };
    const Case cases[] = {
        {{}, "64x48", "float", planes(64, 4), 1},
        {{"--jobs", "2", "--depth", "8"}, "64x48", "8", planes(64, 1, 1), 2},
        {{"--jobs", "8", "--depth", "16"}, "64x48", "16", planes(64, 2, 1), 3},  // no more than the frames
        {{"--chunk", "2/3"}, "128x48", "float", planes(128, 4), 1},
        {{"--frames", "3-9"}, "192x48", "float", planes(192, 4), 1},
        {{"--chunk", "4/4"}, "none", "none", 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render", dir / "s.####.exr", dir / "o.####.exr", "--memory-estimate"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(args.back());
        const ProgramResult run = runProgram(args);
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const uint64_t memory = kProcessBytes + (c.jobs * c.frameBytes + 8) / 9 * 10;
        EXPECT_EQ(run.out, "frame_size " + c.size + "\ndepth " + c.depth + "\nframe_bytes " + std::to_string(c.frameBytes) +
                               "\nprocess_bytes " + std::to_string(kProcessBytes) + "\njobs " + std::to_string(c.jobs) +
                               "\nmemory_bytes " + std::to_string(memory) + "\n");
        if (c.jobs < 2) continue;
        for (const uint64_t available : {memory, memory - 1}) {
            ProgramOptions options;
            options.environment.push_back(std::string(kTestVariable) + "=" + std::to_string(available));
            std::vector<std::string> render = {"render", dir / "s.####.exr", dir / "o.####.exr", "--jobs", std::to_string(c.jobs)};
            render.insert(render.end(), c.options.begin() + 2, c.options.end());
            const ProgramResult budget = runProgram(render, options);
            ASSERT_EQ(budget.code, 0) << budget.err;
            EXPECT_EQ(budget.err.find("may not fit") != std::string::npos, available < memory) << available << "\n" << budget.err;
            for (int f = 1; f <= 3; ++f) fs::remove(dir / frameName("o.%04d.exr", f));
        }
    }
    EXPECT_FALSE(fs::exists(dir / "o.0001.exr"));

    // What cannot be estimated is refused like the render would refuse it.
    testing::writeText(dir / "text.png", "not a picture");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        std::vector<std::string> args;
        std::string says;
    } refusals[] = {
        {{"render", dir / "text.png", dir / "o.png", "--memory-estimate"},
         "corvel: " + dir / "text.png" + ": cannot read the picture's size from the file\n"},
        {{"render", dir / "fifo", dir / "o.png", "--memory-estimate"}, "corvel: " + dir / "fifo" + ": not a regular file (a FIFO)\n"},
        {{"render", dir / "s.0001.exr", dir / "o.png", "--memory-estimate", "--frames", "1-2"},
         "corvel: --frames and --chunk need a frame pattern (#### or %04d) in IN and OUT\n"},
        {{"render", dir / "s.####.exr", dir / "o.####.exr", "--memory-estimate", "--frames", "5-9"},
         "corvel: " + dir / "s.####.exr" + ": no file for frames 5-9\n"},
    };
    for (const auto& r : refusals) {
        const ProgramResult run = runProgram(r.args);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, r.says);
    }
}

}  // namespace
}  // namespace corvel::cli
