/*
 * Backs EffectLibrary with the dynamic linker: one handle, opened in the constructor and closed in
 * the destructor, serves both export look-ups, and the resource queries answer empty.
 */
#include <dlfcn.h>

#include "effect_library.h"

namespace corvel::check {

EffectLibrary::EffectLibrary(const std::string& path) : path_(path) {
    // RTLD_NOW resolves the library's undefined function references here, so an unmet one fails
    // the load instead of a later call in mid-render.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* message = dlerror();
        error_ = message != nullptr ? message : "dlopen failed";
    }
}

EffectLibrary::~EffectLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
}

void* EffectLibrary::symbol(const char* name) {
    // Returning early keeps the load error in error_.
    if (handle_ == nullptr) return nullptr;
    void* address = dlsym(handle_, name);
    if (address == nullptr) error_ = std::string("no export ") + name;
    return address;
}

EffectMainFunc EffectLibrary::effectMain() { return reinterpret_cast<EffectMainFunc>(symbol("EffectMain")); }

PluginDataEntryFunction2Func EffectLibrary::registration() {
    return reinterpret_cast<PluginDataEntryFunction2Func>(symbol("PluginDataEntryFunction2"));
}

bool EffectLibrary::hasResources() { return false; }

std::optional<std::vector<uint8_t>> EffectLibrary::resource(const char*, int32_t, int32_t) { return std::nullopt; }

std::optional<VersionInfo> EffectLibrary::versionInfo() { return std::nullopt; }

}  // namespace corvel::check
