// Readers other than OpenImageIO (exrheader, tiffdump, tiffinfo, exiftool) run on the
// files the command writes, so that facts about a file are checked against a reader that
// shares no code with the writer. scripts/lib.sh installs them; a test run without one
// (outside CI) skips those checks and says so.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace corvel::cli::testing {

inline bool onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// What `name args...` prints on standard output (standard error dropped), or nothing
// when the tool is not installed: a failure in CI (CI=true), a note elsewhere.
inline std::optional<std::string> tool(const std::string& name, const std::vector<std::string>& args) {
    if (!onPath(name)) {
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") ADD_FAILURE() << name << " is not installed (scripts/lib.sh installs it)";
        else std::fprintf(stderr, "note: %s is not installed; its checks are skipped\n", name.c_str());
        return std::nullopt;
    }
    std::string command = name;
    for (const std::string& a : args) {
        command += " '";
        for (char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "'";
    }
    command += " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

}  // namespace corvel::cli::testing
