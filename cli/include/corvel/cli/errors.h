// The command's failures, each carrying the exit code it ends the program with.
#pragma once

#include <stdexcept>
#include <string>

namespace corvel::cli {

enum ExitCode : int {
    kExitOk = 0,
    kExitRender = 1,  // the effect returned a host error
    kExitUsage = 2,   // bad command line, unreadable input, unwritable output
};

class CliError : public std::runtime_error {
public:
    CliError(int exitCode, const std::string& message) : std::runtime_error(message), exitCode_(exitCode) {}
    int exitCode() const { return exitCode_; }

private:
    int exitCode_;
};

// Usage and input/output problems: exit code 2.
inline CliError usageError(const std::string& message) { return CliError(kExitUsage, message); }

}  // namespace corvel::cli
