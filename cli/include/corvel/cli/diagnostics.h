// Where the command's own messages go, and a way to keep libraries quiet.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace corvel::cli {

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that no file the
// command opens (an output among them) can get one of those numbers and receive what is
// printed to standard output or error. Standard output is opened read-only: writing to
// it still fails, as it would have, and the commands that print there say so. Called
// first thing by the command.
void prepareStandardStreams();

// The command's standard error, for its own messages and progress bar. It stays on the
// terminal while QuietStderr is in force. When standard error was closed, messages go
// nowhere.
std::FILE* diagnostics();
// Sends the command's messages to `stream` instead (tests read them from a file);
// nullptr restores standard error.
void setDiagnostics(std::FILE* stream);

// `text` with its control characters written as escapes: \n, \r, \t, \e and \xHH for
// the others (DEL included), and the two-byte UTF-8 forms of U+0080 to U+009F (which some
// terminals obey as controls) as \u0080 to \u009F. Other bytes are kept as they are.
std::string printable(std::string_view text);

// Prints "corvel: " `text` and a newline on diagnostics(), `text` made printable: a name
// in a message (a file name may hold a newline or a terminal escape) can neither start a
// line of its own, so forging a summary, nor drive the terminal.
void say(std::string_view text);

// While at least one QuietStderr lives (in any thread), file descriptor 2 points at
// /dev/null, so that image libraries cannot print their own lines (libpng prints
// "libpng error: ..." before OpenImageIO reports the same failure, which the command
// turns into its one-line message).
class QuietStderr {
public:
    QuietStderr();
    ~QuietStderr();
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;
};

}  // namespace corvel::cli
