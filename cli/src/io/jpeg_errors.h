// JPEG library errors as ordinary errors.
//
// OpenImageIO 2.4 writes JPEG files with the JPEG library's standard error handler
// (jpeg_std_error), whose error_exit prints the message and calls exit(): a picture too
// wide for JPEG, an exhausted heap or a failed write would end the whole command, with
// the other frames never attempted and no summary. This program provides its own
// jpeg_std_error, which the dynamic linker prefers to the library's: it returns the
// library's handler with error_exit replaced. Inside a JpegErrorScope that error_exit
// frees the compressor's memory, calls the scope's release function (the writer makes
// the output's I/O proxy report itself closed, so that OpenImageIO's close() and
// destructor skip the JPEG library instead of calling it on a destroyed compressor) and
// throws JpegLibraryError up through the library to the caller. Outside a scope the
// library's own error_exit runs as before. Readers (OpenImageIO's and libtiff's) install
// their own error_exit and are not affected.
#pragma once

#include <stdexcept>
#include <string>

namespace corvel::cli {

class JpegLibraryError : public std::runtime_error {
public:
    JpegLibraryError(const std::string& message, bool outOfMemory)
        : std::runtime_error(message), outOfMemory_(outOfMemory) {}
    bool outOfMemory() const { return outOfMemory_; }

private:
    bool outOfMemory_;
};

// While alive, JPEG library errors on this thread throw JpegLibraryError after calling
// release(context). Scopes do not nest.
class JpegErrorScope {
public:
    JpegErrorScope(void (*release)(void*), void* context);
    ~JpegErrorScope();
    JpegErrorScope(const JpegErrorScope&) = delete;
    JpegErrorScope& operator=(const JpegErrorScope&) = delete;
};

}  // namespace corvel::cli
