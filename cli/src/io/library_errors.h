// How a library's failure while it reads or writes a file becomes the command's error: a
// bad input (exit 2) naming the file, or the machine out of memory (exit 1).
#pragma once

#include <OpenImageIO/imageio.h>

#include <cstddef>
#include <string>

#include "corvel/cli/errors.h"

namespace corvel::cli::io {

// OpenImageIO's messages may run over several lines; the command prints one.
std::string firstLine(std::string text);

// "message (the first line of reason)", or the message alone without a reason.
std::string withReason(const std::string& message, const std::string& reason);

// The machine ran out of memory while working on `path` (exit 1).
CliError outOfMemory(const std::string& path);

// Whether a library's message is an allocation failure's own text ("OpenEXR exception:
// std::bad_alloc"), not merely one that quotes those letters (a damaged file's channel
// name can hold anything).
bool saysAllocationFailed(const std::string& reason);

// An allocation that failed inside a library while it read `path`: the machine ran out of
// memory (exit 1) only when what the picture itself needs (`need` bytes, its pixels as
// stored, 0 before its header is known) and kHeaderBytes cannot be had either; otherwise
// the file made the library ask for memory its picture does not need: it is damaged
// (exit 2).
CliError allocationFailure(const std::string& path, const std::string& what, std::size_t need);

// A library's failure: "<path>: <what> (<its first line>)", exit 2; an allocation failure
// as allocationFailure tells it (`need`: the picture's pixels as stored).
CliError libraryError(const std::string& path, const std::string& what, const std::string& reason,
                      std::size_t need = 0);

// The bytes of a picture's pixels as `spec` stores them.
std::size_t storedBytes(const OIIO::ImageSpec& spec);

}  // namespace corvel::cli::io
