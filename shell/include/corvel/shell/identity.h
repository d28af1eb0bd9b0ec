// The effect's identity and global flags: one source for the registration call, global
// set-up, the about text and the PiPL resource bytes.
#pragma once

#include <cstdint>

#include "corvel/host/host_api.h"

namespace corvel {

inline constexpr const char* kEffectName = "Corvel";
inline constexpr const char* kMatchName = "ADBE Corvel";  // identity in saved projects: never change
inline constexpr const char* kCategory = "Pellmark";
inline constexpr const char* kEntryPointName = "EffectMain";
inline constexpr const char* kSupportUrl = "https://corvel.dev/support";  // PiPL only
inline constexpr const char* kRegistrationSupportUrl = "";

// A four-character code as the host reads it: first character in the most significant byte.
constexpr int32_t fourCharCode(const char (&code)[5]) {
    return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16) |
                                (static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8) |
                                static_cast<uint32_t>(static_cast<uint8_t>(code[3])));
}

inline constexpr int32_t kEffectKind = fourCharCode("eFKT");  // 0x65464B54

// Version: major.minor.patch, stage, build, packed into the host's version word:
// bits 0-8 build, 9-10 stage, 11-14 patch, 15-18 minor, 19-21 major (low three bits).
inline constexpr int32_t kMajorVersion = 1;
inline constexpr int32_t kMinorVersion = 0;
inline constexpr int32_t kPatchVersion = 0;
inline constexpr int32_t kStageRelease = 3;
inline constexpr int32_t kBuildVersion = 1;
inline constexpr int32_t kVersionWord = ((kMajorVersion & 7) << 19) | ((kMinorVersion & 15) << 15) |
                                        ((kPatchVersion & 15) << 11) | ((kStageRelease & 3) << 9) |
                                        (kBuildVersion & 511);
static_assert(kVersionWord == 0x00080601);

inline constexpr int32_t kOutFlags = kOutFlagDeepColorAware;        // 0x02000000
// Smart rendering brings float worlds and regions; the dilate and the edge-colour spread
// make transparent pixels visible, so the host must not trim them from the layer first.
inline constexpr int32_t kOutFlags2 = kOutFlag2ThreadedRendering | kOutFlag2SupportsSmartRender |
                                      kOutFlag2FloatColorAware | kOutFlag2RevealsZeroAlpha;
static_assert(kOutFlags2 == 0x08001480);

// The effect API version the effect is written against.
inline constexpr int32_t kApiMajorVersion = 13;
inline constexpr int32_t kApiMinorVersion = 28;
// The PiPL version.
inline constexpr int16_t kPiplMajorVersion = 2;
inline constexpr int16_t kPiplMinorVersion = 0;
// Reserved info: each place keeps its own value.
inline constexpr int32_t kPiplReservedInfo = 0;
inline constexpr int32_t kRegistrationReservedInfo = 8;

}  // namespace corvel
