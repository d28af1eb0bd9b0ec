#include "corvel/cli/io/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "corvel/cli/errors.h"

namespace fs = std::filesystem;

namespace corvel::cli {

namespace {

// ---- the temporaries alive, for removal from a signal handler ----
//
// A fixed table with atomic states, so the handler reads it without locks or memory
// allocation. One slot per file being written: at most one per job (1024 jobs at most).
constexpr int kSlots = 1040;
constexpr std::size_t kSlotNameBytes = 256;

struct LiveTemporary {
    std::atomic<int> state{0};  // 0 free, 1 being filled, 2 alive
    int dirFd = -1;
    uint64_t device = 0, inode = 0;
    char name[kSlotNameBytes] = {};
};
LiveTemporary gLive[kSlots];

// Removes `name` from the folder only while it is the file created here. Only calls that
// are safe in a signal handler. In a folder with the sticky bit nobody else can rename or
// remove our entry, so the check and the removal see the same file; in a folder without
// it, another user may swap the entry between the two calls, and then their entry (the
// name only, not the data it names) is what is removed.
void removeIfOurs(int dirFd, const char* name, uint64_t device, uint64_t inode) noexcept {
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && static_cast<uint64_t>(st.st_dev) == device &&
        static_cast<uint64_t>(st.st_ino) == inode)
        ::unlinkat(dirFd, name, 0);
}

int claimSlot(int dirFd, const std::string& name, uint64_t device, uint64_t inode) noexcept {
    if (name.size() >= kSlotNameBytes) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        LiveTemporary& live = gLive[i];
        if (!live.state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
        live.dirFd = dirFd;
        live.device = device;
        live.inode = inode;
        std::memcpy(live.name, name.c_str(), name.size() + 1);
        live.state.store(2, std::memory_order_release);
        return i;
    }
    return -1;  // no slot: the file is still removed on failure, only not on a signal
}

void releaseSlot(int slot) noexcept {
    if (slot >= 0) gLive[slot].state.store(0, std::memory_order_release);
}

// A temporary is created and entered in the table as one step as far as the handler is
// concerned: creators count themselves in `gCreating` around it, and the handler first
// sets `gEnding` (after which no new temporary is created) and then waits for the count
// to drop before it reads the table. A creator blocks the signals over that step, so the
// handler never runs on a thread that is inside it and waits for itself.
std::atomic<int> gCreating{0};
std::atomic<bool> gEnding{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP};

class CreationStep {
public:
    CreationStep() {
        sigset_t held;
        sigemptyset(&held);
        for (const int sig : kHandledSignals) sigaddset(&held, sig);
        ::pthread_sigmask(SIG_BLOCK, &held, &saved_);
        gCreating.fetch_add(1);
    }
    ~CreationStep() {
        gCreating.fetch_sub(1);
        ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    CreationStep(const CreationStep&) = delete;
    CreationStep& operator=(const CreationStep&) = delete;
    // False once a signal is ending the run: then nothing more may be created.
    bool allowed() const { return !gEnding.load(); }

private:
    sigset_t saved_;
};

// The signal that asked the run to stop (0: none yet), and whether the temporaries alive
// at that moment are gone.
std::atomic<int> gStopSignal{0};
std::atomic<bool> gRemoved{false};

// Gives each handled signal that is not ignored the action `handler`; with `holdOthers`
// the handled signals wait for one another on the thread that runs it.
void setHandledActions(void (*handler)(int), bool holdOthers, int flags) noexcept {
    for (const int sig : kHandledSignals) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        if (holdOthers)
            for (const int held : kHandledSignals) sigaddset(&action.sa_mask, held);
        action.sa_flags = flags;
        ::sigaction(sig, &action, nullptr);
    }
}

void restoreDefaultActions() noexcept { setHandledActions(SIG_DFL, false, 0); }

// Waits in steps of half a millisecond, at most 2 s, until `done()`; only calls that are
// safe in a signal handler.
template <class Done>
void waitBriefly(Done done) noexcept {
    for (int wait = 0; wait < 4000 && !done(); ++wait) {
        struct timespec pause {0, 500'000};
        ::nanosleep(&pause, nullptr);
    }
}

// ---- threads woken from blocked system calls once a stop is asked for ----
//
// A thread blocked in the file system (an open that waits, a read from a network file
// system that hangs) would never reach its next check. Once a stop is asked for, a waker
// thread sends every registered thread kWakeSignal, whose handler does nothing and is
// installed without SA_RESTART, so the blocked call fails with EINTR; it is sent again
// every 50 ms, since a thread may enter a blocking call just after a wake. Kernel thread
// ids are used (tgkill), which stay harmless after the thread has ended.
constexpr int kWakeSignal = SIGURG;
std::atomic<pid_t> gWoken[kSlots];
sem_t gStopPosted;  // posted by the handler of the first stop signal
static_assert(std::atomic<pid_t>::is_always_lock_free);

extern "C" void wakeUp(int) {}

void wakeThreadsAfterAStop() {
    while (::sem_wait(&gStopPosted) != 0) {
    }
    const pid_t self = static_cast<pid_t>(::gettid());
    for (;;) {
        for (std::atomic<pid_t>& woken : gWoken)
            if (const pid_t tid = woken.load(); tid != 0 && tid != self)
                ::syscall(SYS_tgkill, static_cast<pid_t>(::getpid()), tid, kWakeSignal);
        struct timespec pause {0, 50'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

// The first signal records itself, fences off new temporaries, removes the live ones and
// gives every handled signal its default action back, so that a second one ends the
// process at once; the run itself stops at its next check (stopSignal). A second signal
// that arrives on another thread while the first is still being handled waits for the
// removal (briefly), then ends the process as the signal would have; the first handler
// ends it too when it sees that one came, since the run may otherwise finish and exit
// while the second handler still waits.
std::atomic<int> gSecondSignal{0};

void raiseAgain(int signal) noexcept {
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
    ::raise(signal);
}

extern "C" void stopOnSignal(int signal) {
    const int saved = errno;
    int expected = 0;
    if (!gStopSignal.compare_exchange_strong(expected, signal)) {
        gSecondSignal.store(signal);
        waitBriefly([] { return gRemoved.load(); });
        restoreDefaultActions();
        raiseAgain(signal);
        errno = saved;
        return;
    }
    gEnding.store(true);
    // A creation step is a few system calls; the bound only keeps a stuck file system
    // from holding the stop forever.
    waitBriefly([] { return gCreating.load() == 0; });
    for (LiveTemporary& live : gLive)
        if (live.state.load(std::memory_order_acquire) == 2)
            removeIfOurs(live.dirFd, live.name, live.device, live.inode);
    gRemoved.store(true);
    restoreDefaultActions();
    if (const int second = gSecondSignal.load()) raiseAgain(second);
    ::sem_post(&gStopPosted);
    errno = saved;
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

// ---- names ----

// All `size` bytes from getrandom(), or from /dev/urandom where that call is missing.
bool randomBytes(unsigned char* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::getrandom(out + got, size - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    if (got == size) return true;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (got < size) {
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    ::close(fd);
    return got == size;
}

std::mutex gNameSourceMu;
std::function<std::string()> gNameSource;

std::string nextTemporaryName(long nameMax) {
    {
        std::lock_guard lock(gNameSourceMu);
        if (gNameSource) {
            std::string forced = gNameSource();
            if (!forced.empty()) return forced;
        }
    }
    return randomTemporaryName(nameMax);
}

}  // namespace

std::string randomTemporaryName(long nameMax) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr std::size_t kLetters = sizeof kAlphabet - 1;  // 62: 16 of them carry 95 bits
    std::string name = ".corvel-";
    std::size_t length = name.size() + 16;
    if (nameMax > 0 && static_cast<std::size_t>(nameMax) < length) {
        name = ".";
        length = std::max<std::size_t>(2, static_cast<std::size_t>(nameMax));
    }
    while (name.size() < length) {
        unsigned char bytes[32];
        if (!randomBytes(bytes, sizeof bytes)) throw usageError(std::string("no random bytes: ") + std::strerror(errno));
        // Bytes of 248 and above are dropped so that every letter is equally likely.
        for (unsigned char b : bytes)
            if (b < 248 && name.size() < length) name += kAlphabet[b % kLetters];
    }
    return name;
}

void setTemporaryNameSource(std::function<std::string()> source) {
    std::lock_guard lock(gNameSourceMu);
    gNameSource = std::move(source);
}

void stopOnSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::sem_init(&gStopPosted, 0, 0);
        struct sigaction wake {};
        wake.sa_handler = wakeUp;
        sigemptyset(&wake.sa_mask);
        wake.sa_flags = 0;  // no SA_RESTART: the interrupted call fails with EINTR
        ::sigaction(kWakeSignal, &wake, nullptr);
        // The waker takes none of the stop signals: they go to the threads doing the work.
        sigset_t held, saved;
        sigemptyset(&held);
        for (const int sig : kHandledSignals) sigaddset(&held, sig);
        ::pthread_sigmask(SIG_BLOCK, &held, &saved);
        std::thread(wakeThreadsAfterAStop).detach();
        ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        setHandledActions(stopOnSignal, true, SA_RESTART);
    });
}

void withStopSignalsHeld(const std::function<void()>& start) {
    sigset_t held, saved;
    sigemptyset(&held);
    for (const int sig : kHandledSignals) sigaddset(&held, sig);
    ::pthread_sigmask(SIG_BLOCK, &held, &saved);
    try {
        start();
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        throw;
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

WakeOnStop::WakeOnStop() {
    const auto tid = static_cast<pid_t>(::gettid());
    for (int i = 0; i < kSlots; ++i) {
        pid_t expected = 0;
        if (gWoken[i].compare_exchange_strong(expected, tid)) {
            slot_ = i;
            return;
        }
    }
}

WakeOnStop::~WakeOnStop() {
    if (slot_ >= 0) gWoken[slot_].store(0);
}

int stopSignal() noexcept { return gStopSignal.load(); }

Interrupted::Interrupted(int signal)
    : CliError(128 + signal, std::string("interrupted by ") + signalName(signal)), signal_(signal) {}

void throwIfStopped() {
    if (const int sig = gStopSignal.load()) throw Interrupted(sig);
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
    const fs::path p(path);
    name_ = p.filename().string();
    std::string folder = p.parent_path().string();
    if (folder.empty()) folder = ".";
    if (name_.empty() || name_ == "." || name_ == "..") throw usageError(path + ": not a file name");
    dirFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0)
        throw usageError(path + ": cannot open the output folder " + folder + " (" + std::strerror(errno) + ")");
    try {
        const long nameMax = ::fpathconf(dirFd_, _PC_NAME_MAX);
        // O_EXCL fails on any existing entry, links included (whether or not they lead
        // anywhere), so nothing planted under the name is ever opened; O_NOFOLLOW says the
        // same for the reader of this code.
        constexpr int kAttempts = 100;
        int lastError = EEXIST;
        for (int attempt = 0; attempt < kAttempts && fd_ < 0; ++attempt) {
            std::string candidate;
            try {
                candidate = nextTemporaryName(nameMax);
            } catch (const CliError& e) {
                throw usageError(path + ": cannot write (" + e.what() + ")");
            }
            CreationStep step;
            if (!step.allowed()) throw Interrupted(gStopSignal.load());
            const int fd = ::openat(dirFd_, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_ = fd;
                temp_ = std::move(candidate);
                // Entered in the table before the step ends, so a signal finds it.
                struct stat st {};
                if (::fstat(fd_, &st) != 0) {
                    lastError = errno;
                    ::unlinkat(dirFd_, temp_.c_str(), 0);
                    temp_.clear();
                    break;
                }
                device_ = static_cast<uint64_t>(st.st_dev);
                inode_ = static_cast<uint64_t>(st.st_ino);
                slot_ = claimSlot(dirFd_, temp_, device_, inode_);
                break;
            }
            lastError = errno;
            if (lastError != EEXIST && lastError != EINTR) break;
        }
        if (fd_ < 0 || temp_.empty()) {
            if (lastError == EEXIST)
                throw usageError(path + ": cannot write (no unused temporary file name in " + folder + " after " +
                                 std::to_string(kAttempts) + " tries)");
            throw usageError(path + ": cannot write (" + std::strerror(lastError) + ")");
        }
    } catch (...) {
        discard();
        throw;
    }
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!committed_ && !temp_.empty() && dirFd_ >= 0 && inode_ != 0) removeIfOurs(dirFd_, temp_.c_str(), device_, inode_);
    releaseSlot(slot_);
    slot_ = -1;
    if (dirFd_ >= 0) {
        ::close(dirFd_);
        dirFd_ = -1;
    }
}

void OutputFile::fail(const std::string& what, int error) {
    discard();
    // A signal that came meanwhile removed the temporary file: that is the failure.
    if (const int sig = gStopSignal.load()) throw Interrupted(sig);
    throw usageError(path_ + ": " + what + " (" + std::strerror(error) + ")");
}

std::size_t OutputFile::writeAt(const void* data, std::size_t size, int64_t offset) {
    if (fd_ < 0 || offset < 0) {
        int expected = 0;
        error_.compare_exchange_strong(expected, EBADF);
        return 0;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd_, bytes + done, size - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        int expected = 0;
        error_.compare_exchange_strong(expected, n < 0 ? errno : ENOSPC);
        break;
    }
    const int64_t end = offset + static_cast<int64_t>(done);
    for (int64_t seen = end_.load(); seen < end && !end_.compare_exchange_weak(seen, end);) {
    }
    return done;
}

std::size_t OutputFile::readAt(void* data, std::size_t size, int64_t offset) const {
    if (fd_ < 0 || offset < 0) return 0;
    auto* bytes = static_cast<unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd_, bytes + done, size - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    return done;
}

int64_t OutputFile::size() const { return end_.load(); }

int OutputFile::error() const { return error_.load(); }

void OutputFile::commit() {
    // A stopped run has already removed this file; it does not become the output.
    if (const int sig = gStopSignal.load()) {
        discard();
        throw Interrupted(sig);
    }
    if (const int e = error_.load()) fail("cannot write", e);
    // Some file systems report a full disk or a quota only when the data goes to disk.
    if (::fsync(fd_) != 0) fail("cannot write", errno);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) fail("cannot write", errno);
    // The name is renamed, not the file: in a folder without the sticky bit someone may
    // have put another entry under it. That entry is not made the output (a swap between
    // this check and the rename remains possible there, as it is for the output itself).
    struct stat st {};
    if (::fstatat(dirFd_, temp_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        static_cast<uint64_t>(st.st_dev) != device_ || static_cast<uint64_t>(st.st_ino) != inode_) {
        discard();
        if (const int sig = gStopSignal.load()) throw Interrupted(sig);
        throw usageError(path_ + ": cannot write (its temporary file was moved or replaced)");
    }
    if (::renameat(dirFd_, temp_.c_str(), dirFd_, name_.c_str()) != 0) fail("cannot replace the file", errno);
    committed_ = true;
    releaseSlot(slot_);
    slot_ = -1;
    // The new name is on disk only once the folder is.
    const int synced = ::fsync(dirFd_);
    const int syncError = errno;
    ::close(dirFd_);
    dirFd_ = -1;
    if (synced != 0 && syncError != EINVAL && syncError != EROFS)
        throw usageError(path_ + ": written, but its folder could not be synced (" + std::strerror(syncError) + ")");
}

}  // namespace corvel::cli
