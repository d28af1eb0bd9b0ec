// Outputs written through the temporary file beside them: nothing planted under a
// temporary name is ever opened, collisions are retried, only the run's own temporary is
// removed, a link at the output's name is replaced, every format the command accepts
// writes a file that reads back, and what can be checked before writing is.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <set>
#include <thread>
#include <vector>

#include "corvel/cli/errors.h"
#include "corvel/cli/io/image_io.h"
#include "corvel/cli/io/output_file.h"
#include "test_support.h"

namespace corvel::cli {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

RgbaImage picture(int32_t w, int32_t h) {
    RgbaImage img = RgbaImage::make(w, h, FileType::k8);
    auto& px = std::get<std::vector<uint8_t>>(img.pixels);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 % 251);
    return img;
}

// The entries of a folder whose name starts with `prefix`.
std::vector<std::string> entries(const fs::path& dir, const std::string& prefix = "") {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Forces the temporary names for one test, then gives random names back.
class ForcedNames {
public:
    explicit ForcedNames(std::vector<std::string> names) : names_(std::move(names)) {
        setTemporaryNameSource([this] { return next_ < names_.size() ? names_[next_++] : std::string(); });
    }
    ~ForcedNames() { setTemporaryNameSource({}); }
    std::size_t used() const { return next_; }

private:
    std::vector<std::string> names_;
    std::size_t next_ = 0;
};

TEST(TemporaryNames, RandomAndNoLongerThanTheFolderAllows) {
    std::set<std::string> seen;
    for (int i = 0; i < 500; ++i) {
        const std::string name = randomTemporaryName(255);
        ASSERT_EQ(name.size(), 24u) << name;
        ASSERT_EQ(name.rfind(".corvel-", 0), 0u) << name;
        for (std::size_t c = 8; c < name.size(); ++c) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(name[c]))) << name;
        seen.insert(name);
    }
    EXPECT_EQ(seen.size(), 500u);
    // A folder with short names still gets a hidden random name that fits.
    for (long limit : {14L, 20L}) {
        const std::string name = randomTemporaryName(limit);
        EXPECT_EQ(name.size(), static_cast<std::size_t>(limit)) << name;
        EXPECT_EQ(name[0], '.');
    }
}

// Whatever is found under the names tried (a link to someone's file, a link to nothing,
// a file, a folder) is left exactly as it was, and the next name is tried.
TEST(OutputFiles, PlantedEntriesAreNeverOpened) {
    ScratchDir dir;
    testing::writeText(dir / "victim", "precious");
    testing::writeText(dir / ".file", "someone's");
    fs::create_symlink(dir / "victim", dir / ".to-victim");
    fs::create_symlink(dir / "made-through-a-link", dir / ".to-nothing");
    fs::create_directory(dir / ".folder");
    const ForcedNames names({".to-victim", ".to-nothing", ".file", ".folder", ".free"});

    writeImage(dir / "out.png", picture(20, 10), AlphaMode::kAuto);

    EXPECT_EQ(names.used(), 5u);
    EXPECT_EQ(slurp(dir / "victim"), "precious");
    EXPECT_EQ(slurp(dir / ".file"), "someone's");
    EXPECT_FALSE(fs::exists(dir / "made-through-a-link"));
    EXPECT_EQ(fs::read_symlink(dir / ".to-victim"), dir / "victim");
    EXPECT_EQ(fs::read_symlink(dir / ".to-nothing"), dir / "made-through-a-link");
    EXPECT_TRUE(fs::is_directory(dir / ".folder"));
    EXPECT_FALSE(fs::exists(dir / ".free"));  // renamed to out.png
    EXPECT_EQ(readImage(dir / "out.png", AlphaMode::kAuto).pixels, picture(20, 10).pixels);
}

TEST(OutputFiles, GivesUpWhenEveryNameIsTaken) {
    ScratchDir dir;
    testing::writeText(dir / ".taken", "someone's");
    testing::writeText(dir / "out.png", "existing");
    const ForcedNames names(std::vector<std::string>(1000, ".taken"));
    try {
        writeImage(dir / "out.png", picture(4, 4), AlphaMode::kAuto);
        ADD_FAILURE() << "written";
    } catch (const CliError& e) {
        EXPECT_EQ(e.exitCode(), kExitUsage);
        EXPECT_EQ(std::string(e.what()), dir / "out.png" + ": cannot write (no unused temporary file name in " +
                                             dir.path().string() + " after 100 tries)");
    }
    EXPECT_EQ(slurp(dir / "out.png"), "existing");
    EXPECT_EQ(slurp(dir / ".taken"), "someone's");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{".taken", "out.png"}));
}

// A failed write removes the temporary file it made; a file someone else put under that
// name in the meantime (a folder without the sticky bit allows it) is left alone.
TEST(OutputFiles, RemovesOnlyItsOwnTemporary) {
    ScratchDir dir;
    const char byte = 'x';
    {
        const ForcedNames names({".mine"});
        OutputFile file(dir / "out.bin");
        EXPECT_EQ(file.temporaryName(), ".mine");
        EXPECT_EQ(file.writeAt(&byte, 1, 0), 1u);
        EXPECT_EQ(file.writeAt(&byte, 1, -1), 0u);  // a failed write
        EXPECT_NE(file.error(), 0);
        EXPECT_THROW(file.commit(), CliError);
        EXPECT_FALSE(fs::exists(dir / ".mine"));
    }
    {
        const ForcedNames names({".swapped"});
        OutputFile file(dir / "out.bin");
        fs::rename(dir / ".swapped", dir / "moved-away");
        testing::writeText(dir / ".swapped", "theirs");
        EXPECT_EQ(file.writeAt(&byte, 1, -1), 0u);
        EXPECT_THROW(file.commit(), CliError);
        EXPECT_EQ(slurp(dir / ".swapped"), "theirs");
    }
    {
        // Swapped before a commit that would have succeeded: their entry does not
        // become the output.
        const ForcedNames names({".replaced"});
        OutputFile file(dir / "out.bin");
        EXPECT_EQ(file.writeAt(&byte, 1, 0), 1u);
        fs::rename(dir / ".replaced", dir / "moved-too");
        fs::create_symlink(dir / "moved-away", dir / ".replaced");
        try {
            file.commit();
            ADD_FAILURE() << "committed";
        } catch (const CliError& e) {
            EXPECT_EQ(std::string(e.what()), dir / "out.bin" + ": cannot write (its temporary file was moved or replaced)");
        }
        EXPECT_TRUE(fs::is_symlink(dir / ".replaced"));
    }
    {
        const ForcedNames names({".dropped"});
        const OutputFile file(dir / "out.bin");  // never committed
    }
    EXPECT_FALSE(fs::exists(dir / ".dropped"));
    EXPECT_FALSE(fs::exists(dir / "out.bin"));
}

// A signal that comes while several threads create, write and commit temporary files
// leaves none behind, whenever it comes: a file just created is already known to the
// handler, nothing new is created once the handler has started, and a file being written
// then is not renamed into place. The writers see the stop and the process ends with
// 128 + the signal.
TEST(OutputFiles, ASignalAmidBusyWritersLeavesNoTemporary) {
    ScratchDir dir;
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const int sig = round % 3 == 0 ? SIGINT : SIGTERM;
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            stopOnSignals();
            (void)!::write(ready[1], "r", 1);
            std::vector<std::thread> writers;
            for (int t = 0; t < 4; ++t)
                writers.emplace_back([&dir, t] {
                    const std::string out = dir / ("out" + std::to_string(t) + ".bin");
                    const std::vector<char> bytes(4096, 'x');
                    for (unsigned n = 0; stopSignal() == 0; ++n) {
                        try {
                            OutputFile file(out);
                            file.writeAt(bytes.data(), bytes.size(), 0);
                            if (n % 2 == 0) file.commit();
                        } catch (const Interrupted&) {
                        } catch (const CliError&) {
                        }
                    }
                });
            for (std::thread& w : writers) w.join();
            ::_exit(128 + stopSignal());
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // the handler is in place
        ::close(ready[0]);
        ::usleep(static_cast<useconds_t>(2000 + (round % 10) * 1500));
        ::kill(child, sig);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        EXPECT_EQ(entries(dir.path(), ".corvel-"), std::vector<std::string>{});
    }
}

// After a stop: a new temporary file is refused with Interrupted, and one that was being
// written is gone and never becomes the output (an existing output stays as it was).
// A second signal, of either kind, ends the process by that signal.
TEST(OutputFiles, AfterAStopNothingIsWrittenAndASecondSignalEnds) {
    ScratchDir dir;
    testing::writeText(dir / "out.bin", "existing");
    for (const auto& [first, second] : {std::pair{SIGTERM, SIGINT}, std::pair{SIGINT, SIGINT}, std::pair{SIGHUP, SIGTERM}}) {
        SCOPED_TRACE(std::to_string(first) + " then " + std::to_string(second));
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            stopOnSignals();
            int failures = 0;
            {
                OutputFile open(dir / "out.bin");
                open.writeAt("new", 3, 0);
                ::raise(first);
                if (stopSignal() != first) ++failures;
                if (::faccessat(AT_FDCWD, (dir / open.temporaryName()).c_str(), F_OK, 0) == 0) ++failures;
                try {
                    open.commit();
                    ++failures;
                } catch (const Interrupted& e) {
                    if (e.exitCode() != 128 + first) ++failures;
                }
            }
            try {
                OutputFile refused(dir / "other.bin");
                ++failures;
            } catch (const Interrupted&) {
            }
            const char report = static_cast<char>(failures);
            (void)!::write(ready[1], &report, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char report = -1;
        ASSERT_EQ(::read(ready[0], &report, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(report, 0);
        ::kill(child, second);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), second);
        EXPECT_EQ(slurp(dir / "out.bin"), "existing");
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.bin"});
    }
}

// A thread blocked in the file system (here an open of a FIFO nobody writes to, which
// waits for ever) is woken by a stop: the call fails with EINTR, whichever thread the
// signal was delivered to, so the run reaches its next check and ends.
TEST(OutputFiles, AStopWakesAThreadBlockedInAnOpen) {
    ScratchDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(30);
        stopOnSignals();
        std::atomic<int> openError{-1};
        std::thread blocked([&] {
            const WakeOnStop wake;
            const int fd = ::open((dir / "fifo").c_str(), O_RDONLY | O_CLOEXEC);
            openError = fd < 0 ? errno : 0;
        });
        ::usleep(200'000);  // the thread is in its open by now
        ::raise(SIGTERM);   // delivered to this thread, not the blocked one
        blocked.join();
        ::_exit(openError == EINTR && stopSignal() == SIGTERM ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Written bytes land at their offsets (some writers go back to fill in a header), and
// the committed file replaces the output.
TEST(OutputFiles, CommitReplacesTheOutput) {
    ScratchDir dir;
    testing::writeText(dir / "out.bin", "old contents");
    OutputFile file(dir / "out.bin");
    EXPECT_EQ(file.writeAt("world", 5, 6), 5u);
    EXPECT_EQ(file.writeAt("hello ", 6, 0), 6u);
    EXPECT_EQ(file.size(), 11);
    char back[5] = {};
    EXPECT_EQ(file.readAt(back, 5, 0), 5u);
    EXPECT_EQ(std::string(back, 5), "hello");
    file.commit();
    EXPECT_EQ(slurp(dir / "out.bin"), "hello world");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"out.bin"}));
}

// A link at the output's name is replaced by the new file, not written through.
TEST(OutputFiles, ALinkAtTheOutputNameIsReplaced) {
    ScratchDir dir;
    testing::writeText(dir / "victim.png", "precious");
    fs::create_symlink(dir / "victim.png", dir / "out.png");
    writeImage(dir / "out.png", picture(8, 8), AlphaMode::kAuto);
    EXPECT_FALSE(fs::is_symlink(dir / "out.png"));
    EXPECT_EQ(slurp(dir / "victim.png"), "precious");
    EXPECT_EQ(readImage(dir / "out.png", AlphaMode::kAuto).width, 8);
}

// Every format the command accepts writes a file that reads back at its size.
TEST(OutputFormats, EachWritesAFileThatReadsBack) {
    ScratchDir dir;
    ASSERT_FALSE(outputFormats().empty());
    for (const OutputFormat& format : outputFormats()) {
        const std::string out = dir / (std::string("o.") + format.extension);
        writeImage(out, picture(70, 50), AlphaMode::kAuto);
        auto in = OIIO::ImageInput::open(out);
        ASSERT_TRUE(in) << out;
        EXPECT_EQ(in->format_name(), std::string(format.name)) << out;
        EXPECT_EQ(in->spec().width, 70) << out;
        EXPECT_EQ(in->spec().height, 50) << out;
    }
    EXPECT_EQ(entries(dir.path(), "."), std::vector<std::string>{});
}

// The JPEG library's fatal error (here: wider than JPEG allows) comes back as an ordinary
// error of that write; the process goes on and writes the next JPEG file.
TEST(OutputFormats, AJpegLibraryErrorIsAnOrdinaryError) {
    ScratchDir dir;
    testing::writeText(dir / "wide.jpg", "existing");
    try {
        writeImage(dir / "wide.jpg", RgbaImage::make(65501, 1, FileType::k8), AlphaMode::kAuto);
        ADD_FAILURE() << "written";
    } catch (const CliError& e) {
        EXPECT_EQ(e.exitCode(), kExitUsage);
        EXPECT_EQ(std::string(e.what()),
                  dir / "wide.jpg" + ": cannot write (Maximum supported image dimension is 65500 pixels)");
    }
    EXPECT_EQ(slurp(dir / "wide.jpg"), "existing");
    writeImage(dir / "next.jpg", picture(16, 16), AlphaMode::kAuto);
    EXPECT_EQ(readImage(dir / "next.jpg", AlphaMode::kAuto).width, 16);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"next.jpg", "wide.jpg"}));
}

// What can be known about an output is checked before anything is written; a name as
// long as the folder allows is written (the temporary name never is longer).
TEST(OutputChecks, RefusedBeforeWriting) {
    ScratchDir dir;
    fs::create_directory(dir / "folder.png");
    struct Case {
        std::string path, says;
    };
    const Case cases[] = {
        {dir / "o.sgi", "o.sgi: sgi files are read but not written (output formats: exr, tif, png, jpg"},
        {dir / "o.fits", "fits files are read but not written"},
        {dir / "o.nosuchformat", "o.nosuchformat: no image format for this file name"},
        {dir / "nowhere/o.png", "the output folder"},
        {dir / "folder.png", "folder.png: is a folder"},
        {dir / (std::string(252, 'n') + ".png"), ".png: the file name is 256 bytes long; the folder takes names of at most 255 bytes"},
    };
    for (const Case& c : cases) {
        try {
            checkOutput(c.path);
            ADD_FAILURE() << c.path;
        } catch (const CliError& e) {
            EXPECT_EQ(e.exitCode(), kExitUsage);
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(c.path, 0), 0u) << e.what();
        }
        EXPECT_THROW(writeImage(c.path, picture(2, 2), AlphaMode::kAuto), CliError) << c.path;
    }
    const std::string longest = dir / (std::string(251, 'n') + ".png");
    writeImage(longest, picture(2, 2), AlphaMode::kAuto);
    EXPECT_TRUE(fs::is_regular_file(longest));
    EXPECT_EQ(entries(dir.path()).size(), 2u);  // the folder and the file
}

// Inputs that are not regular files are refused without being opened for reading.
TEST(Inputs, OnlyRegularFiles) {
    ScratchDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir / "socket.png";
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink("/dev/zero", dir / "zero.png");
    struct Case {
        std::string path, kind;
    };
    const Case cases[] = {
        {dir / "fifo.png", "a FIFO"},
        {socketPath, "a socket"},
        {dir / "zero.png", "a character device"},
        {"/dev/urandom", "a character device"},
    };
    for (const Case& c : cases) {
        try {
            readImage(c.path, AlphaMode::kAuto);
            ADD_FAILURE() << c.path;
        } catch (const CliError& e) {
            EXPECT_EQ(e.exitCode(), kExitUsage);
            EXPECT_EQ(std::string(e.what()), c.path + ": not a regular file (" + c.kind + ")");
        }
    }
    ::close(sock);
}

}  // namespace
}  // namespace corvel::cli
