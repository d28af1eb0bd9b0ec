/*
 * Keeps a private duplicate of standard error for the command's own messages, so that descriptor 2
 * can point at /dev/null while a library is noisy. The duplicate is taken once, by the first call
 * that touches the shared state, so prepareStandardStreams belongs ahead of code that redirects
 * descriptor 2. Quiet guards may nest; a count under one mutex decides which of them switches.
 */
#include "corvel/cli/diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace corvel::cli {

namespace {

struct Streams {
    std::mutex mu;
    int quietCount = 0;
    int savedFd = -1;  // a duplicate of the original standard error
    std::FILE* messages = stderr;
    std::FILE* redirected = nullptr;

    Streams() {
        // Asking for 3 or higher keeps the duplicate off the standard descriptors, even when one
        // of them is closed.
        savedFd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (savedFd >= 0) {
            if (std::FILE* f = ::fdopen(savedFd, "w")) {
                std::setvbuf(f, nullptr, _IOLBF, 0);
                messages = f;
            }
        }
    }
};

Streams& streams() {
    static Streams s;
    return s;
}

}  // namespace

void prepareStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open takes the lowest free number, which is normally `fd` itself, as the lower ones were
        // filled first.
        const int opened = ::open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
    streams();  // keeps standard error as it is now
}

std::FILE* diagnostics() {
    Streams& s = streams();
    return s.redirected ? s.redirected : s.messages;
}

void setDiagnostics(std::FILE* stream) { streams().redirected = stream; }

QuietStderr::QuietStderr() {
    Streams& s = streams();
    std::lock_guard lock(s.mu);
    // Only the outermost guard redirects, and only if there is a duplicate to restore from.
    if (s.quietCount++ == 0 && s.savedFd >= 0) {
        std::fflush(stderr);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDERR_FILENO);
            ::close(null);
        }
    }
}

QuietStderr::~QuietStderr() {
    Streams& s = streams();
    std::lock_guard lock(s.mu);
    if (--s.quietCount == 0 && s.savedFd >= 0) {
        // Flushed before the switch back, so text still buffered goes to /dev/null too.
        std::fflush(stderr);
        ::dup2(s.savedFd, STDERR_FILENO);
    }
}

}  // namespace corvel::cli
