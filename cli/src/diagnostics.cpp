/*
 * Keeps the command's messages visible while standard error is pointed at /dev/null. Messages go
 * out through a duplicate of descriptor 2, taken on the first call of streams(), so that call has
 * to come before the descriptor is redirected. QuietStderr scopes share one count and lock, and
 * say() escapes its text before writing to the current message stream.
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
        // The minimum of 3 keeps the duplicate clear of the standard descriptors. If this fails,
        // messages stay on stderr and QuietStderr redirects nothing.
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
    // open() returns the lowest free descriptor, so going upwards normally fills each gap
    // directly.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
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

// Null switches back to the saved stream.
void setDiagnostics(std::FILE* stream) { streams().redirected = stream; }

QuietStderr::QuietStderr() {
    Streams& s = streams();
    std::lock_guard lock(s.mu);
    // Overlapping scopes count 0, 1, 2, 1, 0: only the first redirects and only the last restores.
    if (s.quietCount++ == 0 && s.savedFd >= 0) {
        // Text buffered earlier must leave before the descriptor changes.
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
        // Flushed before restoring, so text buffered during the quiet time still goes to
        // /dev/null.
        std::fflush(stderr);
        ::dup2(s.savedFd, STDERR_FILENO);
    }
}

std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            const auto d = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += kHex[d >> 4];
            out += kHex[d & 15];
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == 0x1B) {
            out += "\\e";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void say(std::string_view text) {
    // The newline is added after escaping, so each message stays on one line.
    const std::string line = "corvel: " + printable(text) + "\n";
    std::fputs(line.c_str(), diagnostics());
}

}  // namespace corvel::cli
