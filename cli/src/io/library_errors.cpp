/*
 * Turns a library's failure text into a CliError that names the file. libraryError keeps an
 * ordinary reason in brackets, but passes text ending in an allocation failure to
 * allocationFailure, which drops it and probes the heap to tell exhausted memory from a damaged
 * file. storedBytes derives a pixel size from a spec, suited to the `need` argument.
 */
#include "library_errors.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "corvel/cli/errors.h"

namespace corvel::cli::io {

namespace {

// Memory a library may ask for while it reads a file's header, and what a picture's own
// reading needs at most beside its pixels.
constexpr std::size_t kHeaderBytes = std::size_t{64} << 20;

// Whether `bytes` of memory can be had now (reserved, not touched).
bool memoryAvailable(std::size_t bytes) {
    void* probe = std::malloc(bytes);
    std::free(probe);
    return probe != nullptr;
}

}  // namespace

std::string firstLine(std::string text) {
    // Cutting before trimming also removes a carriage return ahead of the newline; text starting
    // with a newline becomes empty, which withReason takes as no reason.
    const auto end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

std::string withReason(const std::string& message, const std::string& reason) {
    const std::string r = firstLine(reason);
    return r.empty() ? message : message + " (" + r + ")";
}

CliError outOfMemory(const std::string& path) { return CliError(kExitRender, path + ": out of memory"); }

bool saysAllocationFailed(const std::string& reason) {
    const std::string line = firstLine(reason);
    constexpr std::string_view kText = "bad_alloc";
    // The size test keeps the subtraction from wrapping; "std::bad_alloc" (14 characters) is
    // compared from offset 5.
    return line.size() >= kText.size() && line.compare(line.size() - kText.size(), kText.size(), kText) == 0;
}

CliError allocationFailure(const std::string& path, const std::string& what, std::size_t need) {
    if (!memoryAvailable(need + kHeaderBytes)) return outOfMemory(path);
    return usageError(path + ": " + what +
                      " (damaged: reading it made the image library ask for more memory than its picture needs)");
}

CliError libraryError(const std::string& path, const std::string& what, const std::string& reason,
                      std::size_t need) {
    if (saysAllocationFailed(reason)) return allocationFailure(path, what, need);
    return usageError(withReason(path + ": " + what, reason));
}

std::size_t storedBytes(const OIIO::ImageSpec& spec) {
    // Negative dimensions count as 0, as the cast would make them huge; 1920x1080 with 3 two-byte
    // channels gives 12441600.
    return static_cast<std::size_t>(std::max(spec.width, 0)) * static_cast<std::size_t>(std::max(spec.height, 0)) *
           static_cast<std::size_t>(std::max(spec.nchannels, 0)) * std::max<std::size_t>(spec.format.size(), 1);
}

}  // namespace corvel::cli::io
