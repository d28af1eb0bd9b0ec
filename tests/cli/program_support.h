// Running the built corvel program as its own process under conditions a test sets up:
// a umask, a file size or address space limit, closed or redirected standard streams,
// extra environment, files planted by the child itself (which knows its own process id,
// kept across exec), a time limit; and a small tmpfs for a full disk. Used by the
// command's tests and the hostile-input tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace corvel::testing {

// Whether this build runs under a sanitizer: address space limits cannot be used there
// (the sanitizers reserve terabytes of shadow memory) and resident memory is inflated.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct ProgramOptions {
    std::optional<mode_t> umask;
    std::optional<rlim_t> fileSizeLimit;      // RLIMIT_FSIZE in bytes, SIGXFSZ at its default action
    std::optional<rlim_t> addressSpaceLimit;  // RLIMIT_AS in bytes
    bool closeStdout = false;
    bool closeStderr = false;
    std::string stdoutPath;                   // instead of capturing it, e.g. /dev/full
    std::vector<std::string> environment;     // NAME=value, added to this process's
    // Runs in the child between fork and exec (keep it to plain system calls).
    void (*inChild)(void* context) = nullptr;
    void* childContext = nullptr;
    unsigned timeoutSeconds = 300;            // the child is killed by SIGALRM after this
};

struct ProgramResult {
    bool exited = false;
    int code = -1;
    int signal = 0;
    std::string out, err;
    long maxResidentKb = 0;
    double seconds = 0;
};

// A started program: its process id and where its output goes.
struct RunningProgram {
    pid_t pid = -1;
    std::string outName, errName;
    std::chrono::steady_clock::time_point start;
};

// Starts CORVEL_PROGRAM with `args`; standard input is /dev/null.
inline RunningProgram startProgram(const std::vector<std::string>& args, const ProgramOptions& options = {}) {
    char outName[] = "/tmp/corvel-program-out-XXXXXX";
    char errName[] = "/tmp/corvel-program-err-XXXXXX";
    const int outFd = ::mkstemp(outName);
    const int errFd = ::mkstemp(errName);
    std::vector<std::string> argStore = args;
    argStore.insert(argStore.begin(), CORVEL_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    envStore.insert(envStore.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    RunningProgram program;
    program.outName = outName;
    program.errName = errName;
    program.start = std::chrono::steady_clock::now();
    program.pid = ::fork();
    if (program.pid == 0) {
        // The signals a test sends take their default course unless the program says otherwise.
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        if (!options.stdoutPath.empty()) ::dup2(::open(options.stdoutPath.c_str(), O_WRONLY), 1);
        else ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        if (options.closeStdout) ::close(1);
        if (options.closeStderr) ::close(2);
        if (options.umask) ::umask(*options.umask);
        // A batch system's file size limit leaves SIGXFSZ as it is: by default it ends
        // the process that writes past the limit.
        if (options.fileSizeLimit) {
            ::signal(SIGXFSZ, SIG_DFL);
            const rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.addressSpaceLimit) {
            const rlimit limit{*options.addressSpaceLimit, *options.addressSpaceLimit};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        if (options.inChild) options.inChild(options.childContext);
        ::alarm(options.timeoutSeconds);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outFd);
    ::close(errFd);
    return program;
}

// Waits for a started program to end and collects what it printed.
inline ProgramResult finishProgram(const RunningProgram& program) {
    ProgramResult result;
    int status = 0;
    rusage usage{};
    ::wait4(program.pid, &status, 0, &usage);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - program.start).count();
    result.exited = WIFEXITED(status);
    if (result.exited) result.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.maxResidentKb = usage.ru_maxrss;
    result.out = readFile(program.outName);
    result.err = readFile(program.errName);
    ::unlink(program.outName.c_str());
    ::unlink(program.errName.c_str());
    return result;
}

inline ProgramResult runProgram(const std::vector<std::string>& args, const ProgramOptions& options = {}) {
    return finishProgram(startProgram(args, options));
}

// A tmpfs of a given size mounted on a fresh folder (root only), unmounted and removed
// with the object. Tests that need a full disk skip when it cannot be had, with the
// reason, except in CI (CI=true), which runs as root and must run them.
class SmallDisk {
public:
    explicit SmallDisk(std::size_t kilobytes) {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvel-small-disk-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            reason_ = "no scratch folder";
            return;
        }
        path_ = pattern;
        if (::geteuid() != 0) {
            reason_ = "a full disk needs a small tmpfs, and mounting one needs root";
            return;
        }
        const std::string data = "size=" + std::to_string(kilobytes) + "k,mode=0755";
        if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
            reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_, reason_;
    bool mounted_ = false;
};

inline bool inCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

}  // namespace corvel::testing

// Skips the test when `disk` could not be mounted, or fails it in CI.
#define CORVEL_REQUIRE_DISK(disk)                                                                   \
    do {                                                                                            \
        if (!(disk).mounted()) {                                                                    \
            if (::corvel::testing::inCi()) FAIL() << "full-disk test cannot run in CI: " << (disk).reason(); \
            GTEST_SKIP() << "full-disk test skipped: " << (disk).reason();                           \
        }                                                                                           \
    } while (0)
