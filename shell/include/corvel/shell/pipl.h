// The PiPL resource (type "PIPL", id 16000, language 1033) the host reads before it runs
// any code, built from the constants in identity.h.
//
// Little-endian throughout. Header: int16 1, int32 0, int32 property count (13). Each
// property: vendor code "8BIM", key, int32 id 0, int32 data length, data, then zero bytes
// to the next multiple of four. Four-character codes are int32 with the first character in
// the most significant byte, so their bytes appear reversed. A string's length counts its
// padding; a number's length is its own size.
#pragma once

#include <cstdint>
#include <vector>

namespace corvel {

inline constexpr int32_t kPiplResourceId = 16000;
inline constexpr int32_t kPiplLanguage = 1033;

std::vector<uint8_t> piplBytes();

}  // namespace corvel
