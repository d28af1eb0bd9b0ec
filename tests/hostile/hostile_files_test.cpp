// The corvel program on hostile input files (fixtures/, made by make_fixtures.py) and on
// a folder: empty files, files cut short, wrong signatures, headers claiming enormous
// pictures and headers lying about the channel count, in several formats. Each run must
// end on its own with exit code 2 and exactly one line "corvel: <input>: <reason>" on
// standard error, nothing on standard output, and leave the output folder empty: no
// output file, no temporary file. The program runs as its own process, so a crash shows
// as a signal rather than taking the test down; in the ASan build it runs instrumented.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program_support.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "corvel-hostile-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct ProgramRun {
    bool exited = false;
    int code = -1;
    int signal = 0;
    std::string out, err;
};

ProgramRun runProgram(const std::vector<std::string>& args, const fs::path& logs) {
    std::string command = quoted(CORVEL_PROGRAM);
    for (const auto& a : args) command += " " + quoted(a);
    const fs::path out = logs / "stdout.txt", err = logs / "stderr.txt";
    command += " </dev/null >" + quoted(out.string()) + " 2>" + quoted(err.string());
    const int status = std::system(command.c_str());
    ProgramRun run;
    run.exited = WIFEXITED(status);
    if (run.exited) run.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

struct Case {
    const char* file;
    const char* reason;  // part of the one line the program prints
};

const Case kCases[] = {
    {"empty.png", "not an image file"},
    {"empty.exr", "not an image file"},
    {"truncated-header.png", "not an image file"},
    {"truncated-pixels.tif", "cannot read the pixels"},
    {"truncated.exr", "not an image file"},
    {"wrong-magic.png", "not an image file"},
    {"wrong-magic.tif", "not an image file"},
    {"wrong-magic.exr", "not an image file"},
    {"enormous.png", "200000x200000 is too large"},
    {"enormous.tif", "40000x40000 is too large"},
    {"enormous.exr", "100000x3 is too large"},
    {"enormous.ppm", "2147483647x2147483647 is too large"},
    {"enormous-canvas.gif", "the canvas 23000x23000 is too large"},
    {"enormous-frame.gif", "a frame 30000x30000 is too large"},
    {"enormous-tiles.tif", "tiles of 8192x8192 pixels for a 16x16 picture are too large"},
    {"enormous-tiles.exr", "tiles of 8192x8192 pixels for a 16x16 picture are too large"},
    {"lying-channels.png", "cannot read the pixels"},
    {"lying-channels.ppm", "cannot read the pixels"},
    {"lying-channels.tif", "unsupported channel layout (200 channels)"},
    // A channel list of garbage (found by fuzzing): the library's reason names the bad
    // channel. Its garbage quotes "bad_alloc", which is no allocation failure.
    {"damaged-channels.exr", "image channel is invalid"},
    {"huge-attribute.exr", "not an image file that can be read"},
    // Tile chunks the image library trusts (found by fuzzing): one of no bytes made it take
    // 4 GB for a 3x2 picture, one of corners only crashed it, and so did a header naming more tiles than the file holds.
    {"empty-tile.iff", "a damaged IFF file (a tile chunk without pixels)"},
    {"corners-only-tile.iff", "a damaged IFF file (a tile chunk without pixels)"},
    {"too-many-tiles.iff", "a damaged IFF file (the header names 256 tiles, the file holds 1)"},
    // Tiles whose data would make the library write past its tile buffer or read past the
    // chunk, and headers it cannot read (it reads uninitialised memory, aborts, or reads
    // and writes out of bounds).
    {"overlong-run.iff", "a damaged IFF file (a compressed tile that decodes to more bytes than its pixels)"},
    {"literal-past-chunk.iff", "a damaged IFF file (a compressed tile whose packets run past its chunk)"},
    {"missing-channel.iff", "a damaged IFF file (a compressed tile that ends before its pixels)"},
    {"short-stored-tile.iff", "a damaged IFF file (a tile shorter than its pixels)"},
    {"no-colour.iff", "an IFF file without colour channels, which the image library cannot read"},
    {"black-flag.iff", "an IFF file flagged as a black picture, which the image library cannot read"},
    {"behind-a-chunk.iff", "a damaged IFF file (a compressed tile that decodes to more bytes than its pixels)"},
    {"inside-a-form.iff", "an IFF file flagged as a black picture, which the image library cannot read"},
    {"x-origin.iff", "an IFF file of a picture placed at (2, 0), which the image library cannot read"},
    // DPX sizes the library trusts: 2 GB of user data claimed in a small file took it 10 GB;
    // samples the file cannot hold it reads as a success, into uninitialised memory.
    {"huge-user-data.dpx", "a damaged DPX file (user data of 2147483647 bytes in a file of 2108 bytes)"},
    {"enormous-claim.dpx", "a damaged DPX file (a picture of 8000x8000 pixels needs 256000000 bytes from byte 2048, the file has 2108 bytes)"},
    {"truncated.dpx", "a damaged DPX file (a picture of 5x3 pixels needs 60 bytes from byte 2048, the file has 2088 bytes)"},
    {"one-bit.dpx", "a DPX file of 1-bit samples, which the image library cannot read"},
    // Found by fuzzing: padding after each line that the file cannot hold made the library
    // write out of bounds.
    {"far-offset.dpx", "the frame (data and display window together) 2034302979x2147395504 is too large"},
    {"line-padding.dpx", "a damaged DPX file (a picture of 3x256 pixels needs 42781901824 bytes from byte 0, the file has 3255 bytes)"},
};

// Checks one refused run; `input` is the path the message must name.
void expectRefused(const ProgramRun& run, const std::string& input, const std::string& reason, const fs::path& outDir) {
    ASSERT_TRUE(run.exited) << "ended by signal " << run.signal << "\n" << run.err;
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("corvel: " + input + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(!run.err.empty() && run.err.back() == '\n') << run.err;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(outDir)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << "written: " << left.front();
}

TEST(HostileFiles, EveryFixtureIsRefusedWithNothingWritten) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        const std::string input = std::string(CORVEL_HOSTILE_FIXTURES) + "/" + c.file;
        ASSERT_TRUE(fs::is_regular_file(input)) << input;
        ScratchDir logs, outDir;
        const ProgramRun run =
            runProgram({"render", input, (outDir.path() / "out.png").string(), "--edge-blur", "3"}, logs.path());
        expectRefused(run, input, c.reason, outDir.path());
    }
}

// Headers that claim enormous pictures are refused from the header, before the image
// library takes memory for them (a GIF's canvas as the file is opened, a whole tile as it
// is read, a DPX file's user data and picture), alone and as the first frame of a sequence, whose memory estimate reads the
// header too.
TEST(HostileFiles, EnormousClaimsCostNoMemory) {
    for (const char* file : {"enormous-canvas.gif", "enormous-frame.gif", "enormous-tiles.tif", "enormous-tiles.exr",
                             "huge-user-data.dpx", "enormous-claim.dpx"}) {
        SCOPED_TRACE(file);
        ScratchDir in, outDir;
        const std::string extension = fs::path(file).extension().string();
        fs::copy_file(std::string(CORVEL_HOSTILE_FIXTURES) + "/" + file, in.path() / ("s.0001" + extension));
        for (const std::string& input : {(in.path() / ("s.0001" + extension)).string(), (in.path() / ("s.####" + extension)).string()}) {
            corvel::testing::ProgramOptions options;
            options.timeoutSeconds = 60;
            const auto run = corvel::testing::runProgram(
                {"render", input, (outDir.path() / (input.find('#') == std::string::npos ? "o.png" : "o.####.png")).string()}, options);
            EXPECT_EQ(run.code, 2) << run.err;
            EXPECT_LT(run.seconds, 20) << input;
            // The process itself takes about 135 MB; the claims would take from 650 MB to 4 GB.
            if (!corvel::testing::kSanitized) {
                EXPECT_LT(run.maxResidentKb, 300 * 1024) << input;
            }
        }
    }
}

// An allocation that fails inside the image library while it reads a file is the file's
// fault when the machine still has the memory the picture needs: a header claiming a 2 GB
// attribute, read under an address space limit of 1.5 GB, is refused as damaged (exit
// 2), not reported as out of memory. (A picture the memory cannot hold is out of memory,
// exit 1: Memory.OutOfMemoryIsSaidSo in the command's tests.)
TEST(HostileFiles, ALibrarysFailedAllocationIsTheFilesFault) {
    if (corvel::testing::kSanitized) GTEST_SKIP() << "an address space limit cannot be set under a sanitizer";
    const std::string input = std::string(CORVEL_HOSTILE_FIXTURES) + "/huge-attribute.exr";
    ScratchDir outDir;
    corvel::testing::ProgramOptions options;
    options.addressSpaceLimit = rlim_t{3} << 29;
    const auto run = corvel::testing::runProgram({"render", input, (outDir.path() / "out.png").string()}, options);
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_EQ(run.err, "corvel: " + input +
                           ": not an image file that can be read (damaged: reading it made the image library ask for "
                           "more memory than its picture needs)\n");
    EXPECT_TRUE(fs::is_empty(outDir.path()));
}

TEST(HostileFiles, AFolderIsRefused) {
    ScratchDir logs, outDir;
    const fs::path folder = logs.path() / "frame.png";
    fs::create_directory(folder);
    for (const char* command : {"render", "preview"}) {
        SCOPED_TRACE(command);
        const ProgramRun run = runProgram({command, folder.string(), (outDir.path() / "out.png").string()}, logs.path());
        expectRefused(run, folder.string(), "is a folder", outDir.path());
    }
}

TEST(HostileFiles, AnExistingOutputIsLeftAsItWas) {
    // One file of each kind, for the render and the preview command, over an output
    // file already there: it keeps its bytes and no other file appears.
    const char* const files[] = {"empty.exr", "truncated-pixels.tif", "wrong-magic.png", "enormous.tif",
                                 "lying-channels.png"};
    ScratchDir logs, outDir;
    const fs::path out = outDir.path() / "out.tif";
    for (const char* file : files) {
        for (const char* command : {"render", "preview"}) {
            SCOPED_TRACE(std::string(command) + " " + file);
            { std::ofstream(out, std::ios::binary) << "earlier frame"; }
            const std::string input = std::string(CORVEL_HOSTILE_FIXTURES) + "/" + file;
            const ProgramRun run = runProgram({command, input, out.string(), "--edge-dilate", "2"}, logs.path());
            ASSERT_TRUE(run.exited) << "ended by signal " << run.signal;
            EXPECT_EQ(run.code, 2) << run.err;
            EXPECT_EQ(slurp(out), "earlier frame");
            EXPECT_EQ(std::distance(fs::directory_iterator(outDir.path()), fs::directory_iterator()), 1);
        }
    }
}

// Inputs that are not regular files are refused at once, without being opened for
// reading: a FIFO would block the open forever, a device such as /dev/zero or
// /dev/urandom never ends, a socket cannot be read as a file. Each run has a minute
// before it is killed, and must be done in well under that.
ProgramRun timedRun(const std::vector<std::string>& args) {
    corvel::testing::ProgramOptions options;
    options.timeoutSeconds = 60;
    const corvel::testing::ProgramResult result = corvel::testing::runProgram(args, options);
    EXPECT_LT(result.seconds, 30) << args.front();
    ProgramRun run;
    run.exited = result.exited;
    run.code = result.code;
    run.signal = result.signal;
    run.out = result.out;
    run.err = result.err;
    return run;
}

// A FIFO, a socket and a link to /dev/zero named like images in `dir`.
void makeOddFiles(const fs::path& dir, int* socketFd) {
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.png");
    *socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir / "socket.png").string();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(*socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

TEST(HostileFiles, OnlyRegularFilesAreRead) {
    ScratchDir in, outDir;
    int socketFd = -1;
    makeOddFiles(in.path(), &socketFd);
    const std::pair<std::string, const char*> cases[] = {
        {(in.path() / "fifo.png").string(), "a FIFO"},
        {(in.path() / "socket.png").string(), "a socket"},
        {(in.path() / "zero.png").string(), "a character device"},
        {"/dev/urandom", "a character device"},
    };
    for (const auto& [input, kind] : cases) {
        for (const char* command : {"render", "preview"}) {
            SCOPED_TRACE(std::string(command) + " " + input);
            const ProgramRun run = timedRun({command, input, (outDir.path() / "out.png").string()});
            expectRefused(run, input, std::string("not a regular file (") + kind + ")", outDir.path());
        }
    }
    ::close(socketFd);
}

// In a sequence such frames are named and refused; the others still render.
TEST(HostileFiles, SequencesRefuseFramesThatAreNotFiles) {
    ScratchDir in, outDir;
    int socketFd = -1;
    makeOddFiles(in.path(), &socketFd);
    for (int f : {1, 4}) {
        const std::string frame = (in.path() / ("s.000" + std::to_string(f) + ".png")).string();
        ASSERT_EQ(timedRun({"make-sample", frame, "--width", "32", "--height", "24"}).code, 0);
    }
    fs::rename(in.path() / "fifo.png", in.path() / "s.0002.png");
    fs::rename(in.path() / "zero.png", in.path() / "s.0003.png");
    fs::rename(in.path() / "socket.png", in.path() / "s.0005.png");
    for (const std::vector<std::string>& frames : {std::vector<std::string>{}, std::vector<std::string>{"--frames", "1-5"}}) {
        std::vector<std::string> args = {"render", (in.path() / "s.####.png").string(),
                                         (outDir.path() / "o.####.png").string(), "--jobs", "2"};
        args.insert(args.end(), frames.begin(), frames.end());
        const ProgramRun run = timedRun(args);
        ASSERT_TRUE(run.exited) << "ended by signal " << run.signal;
        EXPECT_EQ(run.code, 2) << run.err;
        const std::pair<int, const char*> refused[] = {{2, "a FIFO"}, {3, "a character device"}, {5, "a socket"}};
        for (const auto& [frame, kind] : refused) {
            const std::string line = "corvel: frame " + std::to_string(frame) + ": " +
                                     (in.path() / ("s.000" + std::to_string(frame) + ".png")).string() +
                                     ": not a regular file (" + kind + ")\n";
            EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
        }
        EXPECT_NE(run.err.find("corvel: 2 of 5 frames rendered"), std::string::npos) << run.err;
        EXPECT_TRUE(fs::is_regular_file(outDir.path() / "o.0001.png"));
        EXPECT_TRUE(fs::is_regular_file(outDir.path() / "o.0004.png"));
        EXPECT_EQ(std::distance(fs::directory_iterator(outDir.path()), fs::directory_iterator()), 2);
    }
    ::close(socketFd);
}

// A FIFO as the first frame of a sequence, where the frames' memory is estimated from the
// first frame's header: refused by name like any other frame, never opened; the run
// goes on at once.
TEST(HostileFiles, AFifoAsTheFirstFrameIsRefused) {
    ScratchDir in, outDir;
    ASSERT_EQ(::mkfifo((in.path() / "s.0001.png").c_str(), 0600), 0);
    const std::string second = (in.path() / "s.0002.png").string();
    ASSERT_EQ(timedRun({"make-sample", second, "--width", "32", "--height", "24"}).code, 0);
    for (const std::vector<std::string>& jobs : {std::vector<std::string>{}, std::vector<std::string>{"--jobs", "1"}}) {
        std::vector<std::string> args = {"render", (in.path() / "s.####.png").string(), (outDir.path() / "o.####.png").string()};
        args.insert(args.end(), jobs.begin(), jobs.end());
        const ProgramRun run = timedRun(args);
        ASSERT_TRUE(run.exited) << "ended by signal " << run.signal;
        EXPECT_EQ(run.code, 2) << run.err;
        EXPECT_NE(run.err.find("corvel: frame 1: " + (in.path() / "s.0001.png").string() + ": not a regular file (a FIFO)\n"),
                  std::string::npos) << run.err;
        EXPECT_NE(run.err.find("corvel: 1 of 2 frames rendered"), std::string::npos) << run.err;
        EXPECT_TRUE(fs::is_regular_file(outDir.path() / "o.0002.png"));
    }
}

}  // namespace
