#include "jpeg_errors.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace corvel::cli {

namespace jpeg_abi {

// The leading members of the JPEG library's jpeg_error_mgr, unchanged since libjpeg 6
// (the ABI of libjpeg.so.62), and the first member of every compressor and decompressor
// record. Declared here so that the command builds without the library's headers.
struct ErrorManagerHead {
    void (*errorExit)(void* cinfo);
    void (*emitMessage)(void* cinfo, int level);
    void (*outputMessage)(void* cinfo);
    void (*formatMessage)(void* cinfo, char* buffer);
    void (*resetErrorManager)(void* cinfo);
};
struct CommonHead {
    ErrorManagerHead* err;
};
constexpr std::size_t kMessageLength = 200;  // the library's JMSG_LENGTH_MAX

}  // namespace jpeg_abi

namespace {

using jpeg_abi::CommonHead;
using jpeg_abi::ErrorManagerHead;

using StdErrorFunc = ErrorManagerHead* (*)(ErrorManagerHead*);
using DestroyFunc = void (*)(void*);

struct Scope {
    void (*release)(void*);
    void* context;
};
thread_local Scope tlsScope{nullptr, nullptr};  // active while release is set

// The library's own error_exit, as its jpeg_std_error sets it.
std::atomic<void (*)(void*)> gLibraryErrorExit{nullptr};

void throwingErrorExit(void* cinfo) {
    const Scope scope = tlsScope;
    if (!scope.release) {
        if (auto exitHandler = gLibraryErrorExit.load()) exitHandler(cinfo);
        std::abort();  // error_exit must not return
    }
    auto* common = static_cast<CommonHead*>(cinfo);
    char message[jpeg_abi::kMessageLength] = {};
    common->err->formatMessage(cinfo, message);
    // JERR_OUT_OF_MEMORY's text; its message code differs between library versions.
    const bool outOfMemory = std::strncmp(message, "Insufficient memory", 19) == 0;
    // Frees every pool of the compressor; the record itself is the caller's.
    static const auto destroy = reinterpret_cast<DestroyFunc>(::dlsym(RTLD_DEFAULT, "jpeg_destroy"));
    if (destroy) destroy(cinfo);
    scope.release(scope.context);
    throw JpegLibraryError(message, outOfMemory);
}

}  // namespace

// The library's jpeg_std_error with error_exit replaced.
jpeg_abi::ErrorManagerHead* standardErrorManager(jpeg_abi::ErrorManagerHead* err) {
    static const auto library = reinterpret_cast<StdErrorFunc>(::dlsym(RTLD_NEXT, "jpeg_std_error"));
    if (!library) std::abort();  // only the JPEG library calls this, so it is loaded
    ErrorManagerHead* result = library(err);
    gLibraryErrorExit.store(result->errorExit);
    result->errorExit = throwingErrorExit;
    return result;
}

JpegErrorScope::JpegErrorScope(void (*release)(void*), void* context) { tlsScope = Scope{release, context}; }

JpegErrorScope::~JpegErrorScope() { tlsScope = Scope{nullptr, nullptr}; }

}  // namespace corvel::cli

// Found before the JPEG library's by the dynamic linker: OpenImageIO's calls land here.
extern "C" __attribute__((visibility("default"))) corvel::cli::jpeg_abi::ErrorManagerHead* jpeg_std_error(
    corvel::cli::jpeg_abi::ErrorManagerHead* err) {
    return corvel::cli::standardErrorManager(err);
}
