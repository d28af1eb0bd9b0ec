// The command handlers behind EffectMain and the effect's string table. Each returns a
// host error code; none keeps state between calls.
#pragma once

#include <cstdint>

#include "corvel/host/host_api.h"

namespace corvel {

// The string table: entry i holds id i; entry 0 is empty.
struct EffectStringEntry {
    int32_t id;
    char text[256];
};
enum EffectStringId : int32_t { kStringNone = 0, kStringName = 1, kStringDescription = 2, kStringCount = 3 };
extern const EffectStringEntry EffectStrings[kStringCount];

// The text of string `id`; the empty string for an id outside the table.
const char* effectString(int32_t id);

// Writes "Corvel v1.0", a carriage return and the description into outData->message with
// the host's "PF ANSI Suite" 1. A missing suite throws HostErrorException (516) with the
// message left as it was.
HostError handleAbout(const InData* inData, OutData* outData);

// The editing host's pixel formats the effect takes, in order of preference: float first,
// so that a 32-bit sequence reaches the effect unclamped.
inline constexpr uint32_t kEditingHostFormats[] = {kPixelFormatBgra128, kPixelFormatBgra32, kPixelFormatArgb32};

// In the editing host (InData's application id), registers kEditingHostFormats through "PF
// Pixel Format Suite" 1: clear, then add each. Nothing elsewhere, and nothing when the suite
// is refused (the host then sends 8-bit ARGB). Results of the suite's calls are ignored.
void registerPixelFormats(const InData* inData);

// Assigns the version word and both out-flag words (the same in every host), then
// registers the editing host's pixel formats.
HostError handleGlobalSetup(const InData* inData, OutData* outData);

// Adds the nine parameters (ids 1 to 9) with the host's add-parameter callback, then sets
// the parameter count to 10. The first non-zero callback result is returned at once and
// the count is left unwritten.
HostError handleParamsSetup(const InData* inData, OutData* outData);

// `changed` is the host's changed-parameter record (may be null: nothing changes). A change
// of Dilate Color sets the force-re-render out flag, keeping the other bits.
HostError handleUserChangedParam(OutData* outData, const UserChangedParamExtra* changed);

}  // namespace corvel
