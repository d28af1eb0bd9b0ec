// Loads the effect library the way a host does: by path, then its two exports by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvel/shell/entry.h"

namespace corvel::check {

struct VersionInfo {
    std::string fileVersion;  // from the fixed file info, "a.b.c.d"
    std::string productName;  // from the US English string table
};

class EffectLibrary {
public:
    explicit EffectLibrary(const std::string& path);
    ~EffectLibrary();
    EffectLibrary(const EffectLibrary&) = delete;
    EffectLibrary& operator=(const EffectLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // Why loading or a look-up failed.
    const std::string& error() const { return error_; }

    // Null when the export is missing.
    EffectMainFunc effectMain();
    PluginDataEntryFunction2Func registration();

    // Whether the platform's libraries carry resources (Windows) at all.
    static bool hasResources();
    // The bytes of the resource of the given type, id and language; empty when missing.
    std::optional<std::vector<uint8_t>> resource(const char* type, int32_t id, int32_t language);
    // The file's version resource; empty when missing.
    std::optional<VersionInfo> versionInfo();

private:
    void* symbol(const char* name);

    void* handle_ = nullptr;
    std::string path_;
    std::string error_;
};

}  // namespace corvel::check
