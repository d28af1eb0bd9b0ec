/*
 * Implements EffectLibrary on the Win32 loader. The module handle taken in the constructor serves
 * the export look-ups and resource(), while versionInfo() reads the file again by path and needs
 * no handle. A failed load or export look-up leaves its text in error_; the resource and version
 * queries only return empty.
 */
#include <windows.h>

#include <winver.h>

#include <cstdio>

#include "effect_library.h"

namespace corvel::check {

namespace {

HMODULE moduleOf(void* handle) { return static_cast<HMODULE>(handle); }

std::string lastError(const char* what) {
    char text[64];
    std::snprintf(text, sizeof text, "%s failed, error %lu", what, static_cast<unsigned long>(GetLastError()));
    return text;
}

}  // namespace

EffectLibrary::EffectLibrary(const std::string& path) : path_(path) {
    handle_ = LoadLibraryA(path.c_str());
    if (handle_ == nullptr) error_ = lastError("LoadLibrary");
}

EffectLibrary::~EffectLibrary() {
    if (handle_ != nullptr) FreeLibrary(moduleOf(handle_));
}

void* EffectLibrary::symbol(const char* name) {
    // Without a module the load error must stay in error_, because main prints it again for the
    // exports check.
    if (handle_ == nullptr) return nullptr;
    FARPROC address = GetProcAddress(moduleOf(handle_), name);
    if (address == nullptr) error_ = std::string("no export ") + name;
    return reinterpret_cast<void*>(address);
}

EffectMainFunc EffectLibrary::effectMain() { return reinterpret_cast<EffectMainFunc>(symbol("EffectMain")); }

PluginDataEntryFunction2Func EffectLibrary::registration() {
    return reinterpret_cast<PluginDataEntryFunction2Func>(symbol("PluginDataEntryFunction2"));
}

bool EffectLibrary::hasResources() { return true; }

std::optional<std::vector<uint8_t>> EffectLibrary::resource(const char* type, int32_t id, int32_t language) {
    if (handle_ == nullptr) return std::nullopt;
    HMODULE module = moduleOf(handle_);
    HRSRC info = FindResourceExA(module, type, MAKEINTRESOURCEA(id), static_cast<WORD>(language));
    if (info == nullptr) return std::nullopt;
    HGLOBAL loaded = LoadResource(module, info);
    const DWORD size = SizeofResource(module, info);
    // The pointer leads into the loaded module, so the bytes are copied out; the result then
    // outlives FreeLibrary.
    const auto* bytes = static_cast<const uint8_t*>(LockResource(loaded));
    if (bytes == nullptr) return std::nullopt;
    return std::vector<uint8_t>(bytes, bytes + size);
}

std::optional<VersionInfo> EffectLibrary::versionInfo() {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path_.c_str(), &ignored);
    if (size == 0) return std::nullopt;
    std::vector<char> block(size);
    if (!GetFileVersionInfoA(path_.c_str(), 0, size, block.data())) return std::nullopt;

    VersionInfo info;
    void* value = nullptr;
    UINT length = 0;
    if (VerQueryValueA(block.data(), "\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
        char text[64];
        std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", static_cast<unsigned long>(HIWORD(fixed->dwFileVersionMS)),
                      static_cast<unsigned long>(LOWORD(fixed->dwFileVersionMS)),
                      static_cast<unsigned long>(HIWORD(fixed->dwFileVersionLS)),
                      static_cast<unsigned long>(LOWORD(fixed->dwFileVersionLS)));
        info.fileVersion = text;
    }
    // 040904B0 is language 0x0409, US English, with code page 0x04B0, Unicode. If this query fails
    // productName stays empty, yet the result still holds a value. The returned pointer leads into
    // block, so the text is copied before block goes.
    if (VerQueryValueA(block.data(), "\\StringFileInfo\\040904B0\\ProductName", &value, &length) && length > 0) {
        info.productName = static_cast<const char*>(value);
    }
    return info;
}

}  // namespace corvel::check
