// The host's records and suite tables as the host sees them: every field is written
// through our declarations, then read back as raw bytes at the host's offsets. Bytes that
// no named field covers must keep the fill, so a field that is too wide or misplaced shows
// even where the compile-time asserts would have let it through.
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "corvel/host/host_api.h"

namespace corvel::testing {
namespace {

// The host is x86-64: every multi-byte field is stored low byte first.
static_assert(std::endian::native == std::endian::little);

// Background byte for every record before its fields are written. A misplaced field is noticed
// only if it differs from this byte, which is why expectRows rejects any row whose value contains
// 0xEE.
constexpr unsigned char kFill = 0xEE;

// Rows hold their values as uint64_t, so floating-point values are given by their bit pattern;
// 1.0f becomes 0x3F800000. The overload follows the literal: leaving out the f suffix gives an
// eight-byte pattern, which expectRows refuses for a four-byte row if its high half is not zero.
constexpr uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
constexpr uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

// Stores `v` in a field of any of the records' kinds: integers and characters by value,
// floating-point fields by bit pattern, pointers (data or function) as addresses.
template <class F>
void put(F& field, uint64_t v) {
    // The branches must be chosen at compile time, since a cast that suits a pointer does not
    // compile for a float and the reverse. The made-up addresses are only stored and read back,
    // never followed.
    if constexpr (std::is_pointer_v<F>) {
        field = reinterpret_cast<F>(static_cast<uintptr_t>(v));
    } else if constexpr (std::is_same_v<F, float>) {
        field = std::bit_cast<float>(static_cast<uint32_t>(v));
    } else if constexpr (std::is_same_v<F, double>) {
        field = std::bit_cast<double>(v);
    } else {
        // Enums, arrays and nested records stop the build here, so a row has to name a single
        // scalar, such as extent.left or name[0].
        static_assert(std::is_integral_v<F>);
        // A field narrower than its row loses the high bytes of the value, and the read-back then
        // differs. A bool would turn 0x1A into 1 and fail in the same way, so one-byte rows with
        // values above 1 also show that the field is a plain byte.
        field = static_cast<F>(v);
    }
}

// One field: where the host keeps it, how wide it is there, the value written through
// our declaration, and the writer.
template <class T>
struct Row {
    const char* field;
    // Counted from the start of T, not of the enclosing record; expectRows adds its base to it.
    std::size_t offset;
    std::size_t size;
    uint64_t value;
    // A plain function pointer is enough because the lambda that ROW supplies captures nothing. It
    // lets rows for fields of different types share one table.
    void (*write)(T&, uint64_t);
};

// clang-format off
#define ROW(T, member, offset, size, value) \
    Row<T>{#member, offset, size, value, [](T& r, uint64_t v) { put(r.member, v); }}
// clang-format on

template <class T>
T& whole(T& r) {
    // Stands in for the part picker when the rows describe the whole record.
    return r;
}

// Writes every row into a record of type Record (through `part`, which picks the part of
// the record the rows name, at `base` bytes into it), then checks the record's raw bytes.
template <class Record, class Part>
void expectRows(std::span<const Row<Part>> rows, std::size_t pageSize, std::size_t base,
                Part& (*part)(Record&)) {
    // Fatal assertions here return from this function only, so a test that calls it for several
    // records still goes on to the next one.
    ASSERT_EQ(sizeof(Record), pageSize);

    // The table itself: inside the record, distinct values, no byte of a value equal to
    // the fill (it would hide a misplaced field), no value wider than its field.
    std::set<uint64_t> values;
    // The whole table is checked before anything is written, because the steps below index and
    // copy by its offsets and sizes without further tests.
    for (const Row<Part>& row : rows) {
        SCOPED_TRACE(row.field);
        ASSERT_TRUE(row.size == 1 || row.size == 2 || row.size == 4 || row.size == 8);
        // Keeps the later memcpy and the marks in `named` inside the record.
        ASSERT_LE(base + row.offset + row.size, pageSize);
        // The size test comes first because shifting a 64-bit value by 64 bits is undefined. For a
        // two-byte row, 0x0920 >> 16 is 0 and passes, while 0x10920 would leave 1 and stop the
        // test.
        ASSERT_TRUE(row.size == 8 || row.value >> (8 * row.size) == 0);
        for (std::size_t k = 0; k < row.size; ++k) ASSERT_NE((row.value >> (8 * k)) & 0xFF, kFill);
        // If two fields shared a value, swapping them would leave the same bytes and go unnoticed.
        ASSERT_TRUE(values.insert(row.value).second) << "value used twice";
    }

    Record record;
    // Filling the object representation covers padding and unnamed members too, which a
    // member-by-member initialisation could miss.
    std::memset(&record, kFill, sizeof record);
    // All rows are written before the first is read, so when two fields overlap the later write
    // damages the earlier value and the read-back shows it.
    for (const Row<Part>& row : rows) row.write(part(record), row.value);

    unsigned char bytes[sizeof(Record)];
    std::memcpy(bytes, &record, sizeof record);
    std::vector<bool> named(sizeof(Record), false);
    for (const Row<Part>& row : rows) {
        const std::size_t at = base + row.offset;
        // Starts at zero because only row.size bytes are copied in. On a little-endian machine
        // they land in the low end: the bytes 20 09 of a two-byte field read back as 0x0920, with
        // nothing sign-extended.
        uint64_t got = 0;
        std::memcpy(&got, bytes + at, row.size);
        EXPECT_EQ(got, row.value) << row.field << ": " << row.size << " bytes at offset " << at;
        for (std::size_t k = 0; k < row.size; ++k) named[at + k] = true;
    }
    // Covers padding as well as members that have no row. A field wider than its row spills into
    // such bytes, or over a neighbour whose own read-back then fails.
    for (std::size_t i = 0; i < sizeof(Record); ++i) {
        if (named[i]) continue;
        // Converted to int so that a failure prints numbers and not raw characters.
        EXPECT_EQ(int{bytes[i]}, int{kFill}) << "byte " << i << " lies outside every named field but changed";
    }
}

// Callers must spell out T, as in expectRows<InData>(rows, 408): a span's element type cannot be
// deduced from an array, but with T given the array converts.
template <class T>
void expectRows(std::span<const Row<T>> rows, std::size_t pageSize) {
    expectRows<T, T>(rows, pageSize, 0, &whole<T>);
}

// ---- records ----

TEST(HostRecordLayout, InData) {
    // Long arrays are pinned by their first and last elements. reserved3[0] at 24 and
    // reserved3[18] at 168 lie 144 bytes apart, which is 18 slots of 8, and slots 4 to 20 between
    // them must keep the fill. Bytes 212 to 215, 348 to 351 and 404 to 407 have no row either and
    // are checked the same way.
    const Row<InData> rows[] = {
        // The block of 22 interaction callbacks: parameter check-out and check-in in slots 0
        // and 1, add-parameter in slot 2, and its end.
        ROW(InData, interact.checkoutParam, 0 * 8, 8, 0x00007F0000C0FF00),
        ROW(InData, interact.checkinParam, 1 * 8, 8, 0x00007F0000C0FF08),
        ROW(InData, interact.addParam, 2 * 8, 8, 0x00007F0000C0FF10),
        ROW(InData, interact.reserved3[0], 3 * 8, 8, 0x00007F0000C0FF18),
        ROW(InData, interact.reserved3[18], 21 * 8, 8, 0x00007F0000C0FFA8),
        ROW(InData, utilityCallbacks, 176, 8, 0x0000600000001760),
        ROW(InData, effectRef, 184, 8, 0x0000600000001840),
        ROW(InData, quality, 192, 4, 0x01020304),
        ROW(InData, hostApiVersion, 196, 4, 0x05060708),
        ROW(InData, serial, 200, 4, 0x090A0B0C),
        ROW(InData, appId, 204, 4, 0x0D0F1011),
        ROW(InData, numParams, 208, 4, 0x12131415),
        ROW(InData, cpu, 216, 4, 0x16171819),
        ROW(InData, fpu, 220, 4, 0x1A1B1C1D),
        ROW(InData, currentTime, 224, 4, 0x1E1F2021),
        ROW(InData, timeStep, 228, 4, 0x22232425),
        ROW(InData, totalTime, 232, 4, 0x26272829),
        ROW(InData, localTimeStep, 236, 4, 0x2A2B2C2D),
        ROW(InData, timeScale, 240, 4, 0xF2F3F4F5),
        ROW(InData, field, 244, 4, 0x2E2F3031),
        ROW(InData, shutterAngle, 248, 4, 0x32333435),
        ROW(InData, width, 252, 4, 0x36373839),
        ROW(InData, height, 256, 4, 0x3A3B3C3D),
        ROW(InData, extent.left, 260 + 0, 4, 0x3E3F4041),
        ROW(InData, extent.top, 260 + 4, 4, 0x42434445),
        ROW(InData, extent.right, 260 + 8, 4, 0x46474849),
        ROW(InData, extent.bottom, 260 + 12, 4, 0x4A4B4C4D),
        ROW(InData, outputOriginX, 276, 4, 0x4E4F5051),
        ROW(InData, outputOriginY, 280, 4, 0x52535455),
        ROW(InData, downsampleX.num, 284, 4, 0x56575859),
        ROW(InData, downsampleX.den, 288, 4, 0xF6F7F8F9),
        ROW(InData, downsampleY.num, 292, 4, 0x5B5C5D5F),
        ROW(InData, downsampleY.den, 296, 4, 0xFAFBFCFD),
        ROW(InData, pixelAspectRatio.num, 300, 4, 0x60616263),
        ROW(InData, pixelAspectRatio.den, 304, 4, 0xE1E2E3E4),
        ROW(InData, inFlags, 308, 4, 0x64656667),
        ROW(InData, globalData, 312, 8, 0x0000600000003120),
        ROW(InData, sequenceData, 320, 8, 0x0000600000003200),
        ROW(InData, frameData, 328, 8, 0x0000600000003280),
        ROW(InData, startSample, 336, 4, 0x68696A6B),
        ROW(InData, durationSample, 340, 4, 0x6C6D6F70),
        ROW(InData, totalSamples, 344, 4, 0x71727374),
        ROW(InData, sourceSound.reserved[0], 352, 8, 0x7576777879797A7B),
        ROW(InData, sourceSound.reserved[3], 352 + 24, 8, 0x7C7D7F8081828384),
        ROW(InData, basicSuite, 384, 8, 0x0000600000003840),
        ROW(InData, preEffectOriginX, 392, 4, 0x85868788),
        ROW(InData, preEffectOriginY, 396, 4, 0x898A8B8C),
        ROW(InData, shutterPhase, 400, 4, 0x8D8F9091),
    };
    expectRows<InData>(rows, 408);
}

TEST(HostRecordLayout, OutData) {
    // The two flag words use values listed in HostCodes: 0x02400000 is deep-colour aware together
    // with force re-render, and 0x08000000 is threaded rendering. The text arrays are held at both
    // ends: name covers 4 to 35, and message covers 100 to 355, directly before startSample at
    // 356.
    const Row<OutData> rows[] = {
        ROW(OutData, version, 0, 4, 0x00080601),
        ROW(OutData, name[0], 4, 1, 'N'),
        ROW(OutData, name[31], 4 + 31, 1, 'z'),
        ROW(OutData, globalData, 40, 8, 0x0000600000000400),
        ROW(OutData, numParams, 48, 4, 0x11121314),
        ROW(OutData, sequenceData, 56, 8, 0x0000600000000560),
        ROW(OutData, flatSequenceDataSize, 64, 4, 0x15161718),
        ROW(OutData, frameData, 72, 8, 0x0000600000000720),
        ROW(OutData, width, 80, 4, 0x191A1B1C),
        ROW(OutData, height, 84, 4, 0x1D1F2021),
        ROW(OutData, originX, 88, 4, 0x22232425),
        ROW(OutData, originY, 88 + 4, 4, 0x26272829),
        ROW(OutData, outFlags, 96, 4, 0x02400000),
        ROW(OutData, message[0], 100, 1, 'C'),
        ROW(OutData, message[255], 100 + 255, 1, '!'),
        ROW(OutData, startSample, 356, 4, 0x2A2B2C2D),
        ROW(OutData, durationSample, 360, 4, 0x2F303132),
        ROW(OutData, destSound.reserved[0], 368, 8, 0x3334353637383939),
        ROW(OutData, destSound.reserved[3], 368 + 24, 8, 0x3A3B3C3D3F404142),
        ROW(OutData, outFlags2, 400, 4, 0x08000000),
    };
    expectRows<OutData>(rows, 408);
}

// The world's fields; also the layer part of a parameter record, 56 bytes further on.
const Row<EffectWorld> kWorldRows[] = {
    ROW(EffectWorld, reserved0, 0, 8, 0x0000500000000001),
    ROW(EffectWorld, reserved8, 8, 8, 0x0000500000000008),
    ROW(EffectWorld, worldFlags, 16, 4, 0x00000003),
    ROW(EffectWorld, data, 24, 8, 0x00005000DA7A0000),
    ROW(EffectWorld, rowbytes, 32, 4, 0x00012340),
    ROW(EffectWorld, width, 36, 4, 0x00004321),
    ROW(EffectWorld, height, 40, 4, 0x00001234),
    ROW(EffectWorld, extentHint.left, 44 + 0, 4, 0x01010101),
    ROW(EffectWorld, extentHint.top, 44 + 4, 4, 0x02020202),
    ROW(EffectWorld, extentHint.right, 44 + 8, 4, 0x03030303),
    ROW(EffectWorld, extentHint.bottom, 44 + 12, 4, 0x04040404),
    ROW(EffectWorld, platformRef, 64, 8, 0x0000500000000064),
    ROW(EffectWorld, reserved72, 72, 4, 0x72727272),
    ROW(EffectWorld, reserved80, 80, 8, 0x0000500000000080),
    ROW(EffectWorld, pixelAspectRatio.num, 88, 4, 0x00000011),
    ROW(EffectWorld, pixelAspectRatio.den, 88 + 4, 4, 0x00000013),
    ROW(EffectWorld, reserved96, 96, 8, 0x0000500000000096),
    ROW(EffectWorld, originX, 104, 4, 0x10410410),
    ROW(EffectWorld, originY, 108, 4, 0x10810810),
    ROW(EffectWorld, reserved112, 112, 4, 0x11211211),
    ROW(EffectWorld, layerDefault, 116, 4, 0x11611611),
};

// Bytes 20 to 23, 60 to 63 and 76 to 79 have no row and must stay untouched. A change to the
// shared table also affects ParamDefLayerHoldsTheWholeWorld, which reads the same rows at base 56.
TEST(HostRecordLayout, World) { expectRows<EffectWorld>(kWorldRows, 120); }

// The fields every parameter has, before the type-specific part.
TEST(HostRecordLayout, ParamDefCommonFields) {
    // No row reaches past byte 55, so writing the common fields must leave the whole union, bytes
    // 56 to 175, at the fill.
    const Row<ParamDef> rows[] = {
        ROW(ParamDef, id, 0, 4, 0x00000007),         ROW(ParamDef, uiFlags, 4, 4, 0x0A0B0C0D),
        ROW(ParamDef, uiWidth, 8, 2, 0x1234),        ROW(ParamDef, uiHeight, 10, 2, 0x5678),
        ROW(ParamDef, paramType, 12, 4, 0x0000000A), ROW(ParamDef, name[0], 16, 1, 'E'),
        ROW(ParamDef, name[31], 16 + 31, 1, 'r'),    ROW(ParamDef, flags, 48, 4, 0x00000040),
        ROW(ParamDef, unused52, 52, 4, 0x52525252),
    };
    expectRows<ParamDef>(rows, 176);
    // The rows here say nothing about the union itself, so its size and alignment are checked
    // apart. 56 is a multiple of 8, so the union follows the common fields without a gap, and 56 +
    // 120 gives the record's 176 bytes.
    EXPECT_EQ(sizeof(ParamDefUnion), 120u);
    EXPECT_EQ(alignof(ParamDefUnion), 8u);
}

// Type-specific parts: offset = 56 + the offset within the union.
TEST(HostRecordLayout, ParamDefFloatSlider) {
    // valueDesc takes 16 to 47 within the union, which puts validMin at 48. useExponent is a
    // single byte at 80 with exponent at 84, so the three bytes between them must keep the fill,
    // as must everything after this part, from byte 144 of the record.
    const Row<ParamDef> rows[] = {
        ROW(ParamDef, u.floatSlider.value, 56 + 0, 8, bits(1234.5)),
        ROW(ParamDef, u.floatSlider.phase, 56 + 8, 8, bits(-0.375)),
        ROW(ParamDef, u.floatSlider.valueDesc[0], 56 + 16, 1, 'p'),
        ROW(ParamDef, u.floatSlider.valueDesc[31], 56 + 16 + 31, 1, 'x'),
        ROW(ParamDef, u.floatSlider.validMin, 56 + 48, 4, bits(-1.5f)),
        ROW(ParamDef, u.floatSlider.validMax, 56 + 52, 4, bits(100.0f)),
        ROW(ParamDef, u.floatSlider.sliderMin, 56 + 56, 4, bits(0.25f)),
        ROW(ParamDef, u.floatSlider.sliderMax, 56 + 60, 4, bits(50.0f)),
        ROW(ParamDef, u.floatSlider.defaultValue, 56 + 64, 4, bits(10.0f)),
        ROW(ParamDef, u.floatSlider.precision, 56 + 68, 2, 0x0102),
        ROW(ParamDef, u.floatSlider.displayFlags, 56 + 70, 2, 0x0304),
        ROW(ParamDef, u.floatSlider.sliderFlags, 56 + 72, 4, 0xC5C6C7C8),
        ROW(ParamDef, u.floatSlider.curveTolerance, 56 + 76, 4, bits(0.05f)),
        ROW(ParamDef, u.floatSlider.useExponent, 56 + 80, 1, 0x01),
        ROW(ParamDef, u.floatSlider.exponent, 56 + 84, 4, bits(2.5f)),
    };
    expectRows<ParamDef>(rows, 176);
    // The record's total size cannot reveal a change in the length of this part, because the union
    // is as large as its largest member. The other type-specific tests check their sizes for the
    // same reason.
    EXPECT_EQ(sizeof(FloatSliderDef), 88u);
}

TEST(HostRecordLayout, ParamDefPopup) {
    // The two 16-bit fields fill bytes 4 to 7, so the choices pointer starts at 8 with no padding
    // before it. Widening either of them would push it along.
    const Row<ParamDef> rows[] = {
        ROW(ParamDef, u.popup.value, 56 + 0, 4, 0x00000002),
        ROW(ParamDef, u.popup.numChoices, 56 + 4, 2, 0x0003),
        ROW(ParamDef, u.popup.defaultValue, 56 + 6, 2, 0x0001),
        ROW(ParamDef, u.popup.choices, 56 + 8, 8, 0x00004000C0C0C0C0),
    };
    expectRows<ParamDef>(rows, 176);
    EXPECT_EQ(sizeof(PopupDef), 16u);
}

TEST(HostRecordLayout, ParamDefCheckbox) {
    // The default is written as 2 and not 1, so a field that can hold only true or false would not
    // pass. With the two reserved members, bytes 4 to 7 are fully covered.
    const Row<ParamDef> rows[] = {
        ROW(ParamDef, u.checkbox.value, 56 + 0, 4, 0x00000001),
        ROW(ParamDef, u.checkbox.defaultValue, 56 + 4, 1, 0x02),
        ROW(ParamDef, u.checkbox.reserved5, 56 + 5, 1, 0x05),
        ROW(ParamDef, u.checkbox.reserved6, 56 + 6, 2, 0x0606),
        ROW(ParamDef, u.checkbox.label, 56 + 8, 8, 0x00004000AB1E0000),
    };
    expectRows<ParamDef>(rows, 176);
    EXPECT_EQ(sizeof(CheckboxDef), 16u);
}

TEST(HostRecordLayout, ParamDefColor) {
    // Alpha is the first byte of both colours, so an RGBA order would fail on every channel. Eight
    // different values also show if value and defaultValue change places.
    const Row<ParamDef> rows[] = {
        ROW(ParamDef, u.color.value.alpha, 56 + 0, 1, 0xA1),
        ROW(ParamDef, u.color.value.red, 56 + 1, 1, 0xA2),
        ROW(ParamDef, u.color.value.green, 56 + 2, 1, 0xA3),
        ROW(ParamDef, u.color.value.blue, 56 + 3, 1, 0xA4),
        ROW(ParamDef, u.color.defaultValue.alpha, 56 + 4, 1, 0xD1),
        ROW(ParamDef, u.color.defaultValue.red, 56 + 5, 1, 0xD2),
        ROW(ParamDef, u.color.defaultValue.green, 56 + 6, 1, 0xD3),
        ROW(ParamDef, u.color.defaultValue.blue, 56 + 7, 1, 0xD4),
    };
    expectRows<ParamDef>(rows, 176);
    EXPECT_EQ(sizeof(ColorDef), 8u);
}

// Selects the union's layer part, so that rows written for a bare world can be applied inside a
// parameter record.
EffectWorld& layerOf(ParamDef& def) { return def.u.layer; }

TEST(HostRecordLayout, ParamDefLayerHoldsTheWholeWorld) {
    // Each offset moves by 56: the data pointer, at 24 in a world, is looked for at byte 80. The
    // world ends at 56 + 120 = 176, the end of the record, while the 56 bytes before it must keep
    // the fill.
    expectRows<ParamDef, EffectWorld>(kWorldRows, 176, 56, &layerOf);
}

TEST(HostRecordLayout, ChangedParamRecord) {
    const Row<UserChangedParamExtra> rows[] = {
        ROW(UserChangedParamExtra, paramIndex, 0, 4, 0x00000007),
    };
    expectRows<UserChangedParamExtra>(rows, 4);
}

// ---- the smart-rendering records ----

TEST(HostRecordLayout, RenderRequest) {
    // preserveRgbOfZeroAlpha is one byte wide, so 25 to 27 must keep the fill; a four-byte flag
    // would clear them. reserved28 then runs from 28 through four elements of 4 bytes to the end
    // at 44.
    const Row<RenderRequest> rows[] = {
        ROW(RenderRequest, rect.left, 0, 4, 0x01020304),
        ROW(RenderRequest, rect.top, 4, 4, 0x05060708),
        ROW(RenderRequest, rect.right, 8, 4, 0x090A0B0C),
        ROW(RenderRequest, rect.bottom, 12, 4, 0x0D0F1011),
        ROW(RenderRequest, field, 16, 4, 0x12131415),
        ROW(RenderRequest, channelMask, 20, 4, 0x16171819),
        ROW(RenderRequest, preserveRgbOfZeroAlpha, 24, 1, 0x1A),
        ROW(RenderRequest, reserved28[0], 28, 4, 0x1B1C1D1F),
        ROW(RenderRequest, reserved28[3], 40, 4, 0x20212223),
    };
    expectRows<RenderRequest>(rows, 44);
}

TEST(HostRecordLayout, PreRenderInputAndOutput) {
    // The embedded request is held by its first and last fields only, since the RenderRequest test
    // covers its inside. Its 44 bytes put bitDepth directly behind it, and 46 to 47 are padding
    // before the pointer at 48.
    const Row<PreRenderInput> in[] = {
        ROW(PreRenderInput, outputRequest.rect.left, 0, 4, 0x01020304),
        ROW(PreRenderInput, outputRequest.reserved28[3], 40, 4, 0x05060708),
        ROW(PreRenderInput, bitDepth, 44, 2, 0x0920),
        ROW(PreRenderInput, gpuData, 48, 8, 0x0000600000001760),
        ROW(PreRenderInput, gpuKind, 56, 4, 0x0A0B0C0D),
        ROW(PreRenderInput, deviceIndex, 60, 4, 0x0F101112),
    };
    expectRows<PreRenderInput>(in, 64);
    // Values may repeat those of the table above, because distinctness is checked within one
    // expectRows call. Here 36 to 39 is the gap that brings preRenderData to a multiple of 8.
    const Row<PreRenderOutput> out[] = {
        ROW(PreRenderOutput, resultRect.left, 0, 4, 0x01020304),
        ROW(PreRenderOutput, resultRect.bottom, 12, 4, 0x05060708),
        ROW(PreRenderOutput, maxResultRect.left, 16, 4, 0x090A0B0C),
        ROW(PreRenderOutput, maxResultRect.bottom, 28, 4, 0x0D0F1011),
        ROW(PreRenderOutput, solid, 32, 1, 0x12),
        ROW(PreRenderOutput, reserved33, 33, 1, 0x13),
        ROW(PreRenderOutput, flags, 34, 2, 0x1415),
        ROW(PreRenderOutput, preRenderData, 40, 8, 0x0000600000001840),
        ROW(PreRenderOutput, deletePreRenderData, 48, 8, 0x00007F0000C0FF00),
    };
    expectRows<PreRenderOutput>(out, 56);
}

TEST(HostRecordLayout, CheckoutResult) {
    // solid is a single byte at 40, so 41 to 43 must stay at the fill. The six reserved words are
    // held at both ends: 52 + 5 * 4 = 72, and the last one closes the record at 76.
    const Row<CheckoutResult> rows[] = {
        ROW(CheckoutResult, resultRect.left, 0, 4, 0x01020304),
        ROW(CheckoutResult, resultRect.bottom, 12, 4, 0x05060708),
        ROW(CheckoutResult, maxResultRect.left, 16, 4, 0x090A0B0C),
        ROW(CheckoutResult, maxResultRect.bottom, 28, 4, 0x0D0F1011),
        ROW(CheckoutResult, pixelAspect.num, 32, 4, 0x12131415),
        ROW(CheckoutResult, pixelAspect.den, 36, 4, 0x16171819),
        ROW(CheckoutResult, solid, 40, 1, 0x1A),
        ROW(CheckoutResult, referenceWidth, 44, 4, 0x1B1C1D1F),
        ROW(CheckoutResult, referenceHeight, 48, 4, 0x20212223),
        ROW(CheckoutResult, reserved52[0], 52, 4, 0x24252627),
        ROW(CheckoutResult, reserved52[5], 72, 4, 0x28292A2B),
    };
    expectRows<CheckoutResult>(rows, 76);
}

TEST(HostRecordLayout, SmartRenderInput) {
    // The start matches PreRenderInput up to bitDepth, but preRenderData then takes offset 48 and
    // moves gpuData to 56, gpuKind to 64 and deviceIndex to 68. Reading one record through the
    // other's type would therefore take the wrong pointer.
    const Row<SmartRenderInput> rows[] = {
        ROW(SmartRenderInput, outputRequest.rect.left, 0, 4, 0x01020304),
        ROW(SmartRenderInput, outputRequest.channelMask, 20, 4, 0x05060708),
        ROW(SmartRenderInput, bitDepth, 44, 2, 0x0920),
        ROW(SmartRenderInput, preRenderData, 48, 8, 0x0000600000001760),
        ROW(SmartRenderInput, gpuData, 56, 8, 0x0000600000001840),
        ROW(SmartRenderInput, gpuKind, 64, 4, 0x0A0B0C0D),
        ROW(SmartRenderInput, deviceIndex, 68, 4, 0x0F101112),
    };
    expectRows<SmartRenderInput>(rows, 72);
}

TEST(HostRecordLayout, SmartCallbacksAndExtras) {
    // The four records are plain runs of pointers without gaps, so each size is 8 times the number
    // of rows. Swapping two members of the same type would still compile; only the different
    // values reveal it.
    const Row<PreRenderCallbacks> pre[] = {
        ROW(PreRenderCallbacks, checkoutLayer, 0, 8, 0x00007F0000C0FF00),
        ROW(PreRenderCallbacks, reserved8, 8, 8, 0x00007F0000C0FF08),
    };
    expectRows<PreRenderCallbacks>(pre, 16);
    const Row<PreRenderExtra> preExtra[] = {
        ROW(PreRenderExtra, input, 0, 8, 0x0000600000001760),
        ROW(PreRenderExtra, output, 8, 8, 0x0000600000001840),
        ROW(PreRenderExtra, callbacks, 16, 8, 0x0000600000001920),
    };
    expectRows<PreRenderExtra>(preExtra, 24);
    const Row<SmartRenderCallbacks> render[] = {
        ROW(SmartRenderCallbacks, checkoutLayerPixels, 0, 8, 0x00007F0000C0FF00),
        ROW(SmartRenderCallbacks, checkinLayerPixels, 8, 8, 0x00007F0000C0FF08),
        ROW(SmartRenderCallbacks, checkoutOutput, 16, 8, 0x00007F0000C0FF10),
    };
    expectRows<SmartRenderCallbacks>(render, 24);
    const Row<SmartRenderExtra> renderExtra[] = {
        ROW(SmartRenderExtra, input, 0, 8, 0x0000600000001760),
        ROW(SmartRenderExtra, callbacks, 8, 8, 0x0000600000001840),
    };
    expectRows<SmartRenderExtra>(renderExtra, 16);
}

TEST(HostRecordLayout, Pixels) {
    // All three depths keep the order alpha, red, green, blue and differ only in channel width: 1,
    // 2 and 4 bytes, giving pixels of 4, 8 and 16 bytes with no padding.
    const Row<Pixel8> rows8[] = {
        ROW(Pixel8, alpha, 0, 1, 0x11),
        ROW(Pixel8, red, 1, 1, 0x22),
        ROW(Pixel8, green, 2, 1, 0x33),
        ROW(Pixel8, blue, 3, 1, 0x44),
    };
    expectRows<Pixel8>(rows8, 4);
    const Row<Pixel16> rows16[] = {
        ROW(Pixel16, alpha, 0, 2, 0x1101),
        ROW(Pixel16, red, 2, 2, 0x2202),
        ROW(Pixel16, green, 4, 2, 0x3303),
        ROW(Pixel16, blue, 6, 2, 0x4404),
    };
    expectRows<Pixel16>(rows16, 8);
    const Row<PixelFloat> rowsFloat[] = {
        ROW(PixelFloat, alpha, 0, 4, bits(1.0f)),
        ROW(PixelFloat, red, 4, 4, bits(0.5f)),
        ROW(PixelFloat, green, 8, 4, bits(0.25f)),
        ROW(PixelFloat, blue, 12, 4, bits(-2.0f)),
    };
    expectRows<PixelFloat>(rowsFloat, 16);
}

TEST(HostRecordLayout, Rectangle) {
    // As a signed 32-bit number the value for top is -10. It compares equal because expectRows
    // copies the four bytes into a zeroed 64-bit variable, which leaves the upper half at 0.
    const Row<HostRect> rows[] = {
        ROW(HostRect, left, 0, 4, 0x0000000A),
        ROW(HostRect, top, 4, 4, 0xFFFFFFF6),
        ROW(HostRect, right, 8, 4, 0x00000400),
        ROW(HostRect, bottom, 12, 4, 0x00000300),
    };
    expectRows<HostRect>(rows, 16);
}

// ---- suite tables: the named functions at slot * 8, every other slot untouched ----

TEST(HostSuiteLayout, BasicSuite) {
    // A table of 56 bytes has seven slots. The five without a row must still exist, since the size
    // counts them, and must keep the fill.
    const Row<BasicSuite> rows[] = {
        ROW(BasicSuite, acquireSuite, 0 * 8, 8, 0x00007F0000B00000),
        ROW(BasicSuite, releaseSuite, 1 * 8, 8, 0x00007F0000B00008),
    };
    expectRows<BasicSuite>(rows, 56);
}

TEST(HostSuiteLayout, AnsiSuite1) {
    // A function is found by its position alone, so the placeholders before it matter: slot 15 is
    // byte 120 of a 152-byte table of 19 slots. Removing one earlier slot would make a call reach
    // a different function.
    const Row<AnsiSuite1> rows[] = {
        ROW(AnsiSuite1, sprintf, 15 * 8, 8, 0x00007F0000A50120),
    };
    expectRows<AnsiSuite1>(rows, 152);
}

TEST(HostSuiteLayout, WorldSuite1) {
    const Row<WorldSuite1> rows[] = {
        ROW(WorldSuite1, newWorld, 0 * 8, 8, 0x00007F0000101000),
        ROW(WorldSuite1, disposeWorld, 1 * 8, 8, 0x00007F0000101008),
    };
    expectRows<WorldSuite1>(rows, 16);
}

TEST(HostSuiteLayout, WorldSuite2) {
    // The tables for versions 1 and 2 start with the same two slots, but getPixelFormat exists
    // only here, as a third. Calling it through a version 1 table would read past that table's 16
    // bytes.
    const Row<WorldSuite2> rows[] = {
        ROW(WorldSuite2, newWorld, 0 * 8, 8, 0x00007F0000202000),
        ROW(WorldSuite2, disposeWorld, 1 * 8, 8, 0x00007F0000202008),
        ROW(WorldSuite2, getPixelFormat, 2 * 8, 8, 0x00007F0000202010),
    };
    expectRows<WorldSuite2>(rows, 24);
}

TEST(HostSuiteLayout, WorldTransformSuite1) {
    // Slot 3 is byte 24, with three slots before it and three after it in the 56-byte table.
    const Row<WorldTransformSuite1> rows[] = {
        ROW(WorldTransformSuite1, copy, 3 * 8, 8, 0x00007F0000C09718),
    };
    expectRows<WorldTransformSuite1>(rows, 56);
}

TEST(HostSuiteLayout, IterateSuites) {
    // The 8-bit table has five slots with iterateGeneric in the last one, at byte 32. The 16-bit
    // and float tables have three each, and only their first is named, so iterateGeneric has no
    // row there.
    const Row<Iterate8Suite2> rows8[] = {
        ROW(Iterate8Suite2, iterate, 0 * 8, 8, 0x00007F0000108000),
        ROW(Iterate8Suite2, iterateGeneric, 4 * 8, 8, 0x00007F0000108200),
    };
    expectRows<Iterate8Suite2>(rows8, 40);
    const Row<Iterate16Suite1> rows16[] = {
        ROW(Iterate16Suite1, iterate, 0 * 8, 8, 0x00007F0000116000),
    };
    expectRows<Iterate16Suite1>(rows16, 24);
    const Row<IterateFloatSuite1> rowsFloat[] = {
        ROW(IterateFloatSuite1, iterate, 0 * 8, 8, 0x00007F000011F000),
    };
    expectRows<IterateFloatSuite1>(rowsFloat, 24);
}

TEST(HostSuiteLayout, UtilityCallbacks) {
    // Offsets are given in bytes here, unlike the slot products of the other tables; divided by 8
    // they are slots 8, 11, 14, 15, 57 and 63 of 69. Long unnamed runs lie between them, so one
    // entry too many or too few in a run shifts every function behind it.
    const Row<UtilityCallbacks> rows[] = {
        ROW(UtilityCallbacks, copy, 64, 8, 0x00007F0000C11040),
        ROW(UtilityCallbacks, iterate8, 88, 8, 0x00007F0000C11058),
        ROW(UtilityCallbacks, newWorld, 112, 8, 0x00007F0000C11070),
        ROW(UtilityCallbacks, disposeWorld, 120, 8, 0x00007F0000C11078),
        ROW(UtilityCallbacks, iterateGeneric, 456, 8, 0x00007F0000C111C8),
        ROW(UtilityCallbacks, iterate16, 504, 8, 0x00007F0000C111F8),
    };
    expectRows<UtilityCallbacks>(rows, 552);
}

TEST(HostSuiteLayout, PixelFormatSuite1) {
    // The five named functions fill bytes 0 to 39; the remaining three slots, up to 64, have to be
    // present and untouched.
    const Row<PixelFormatSuite1> rows[] = {
        ROW(PixelFormatSuite1, addSupportedFormat, 0 * 8, 8, 0x00007F0000F00000),
        ROW(PixelFormatSuite1, clearSupportedFormats, 1 * 8, 8, 0x00007F0000F00008),
        ROW(PixelFormatSuite1, newWorld, 2 * 8, 8, 0x00007F0000F00010),
        ROW(PixelFormatSuite1, disposeWorld, 3 * 8, 8, 0x00007F0000F00018),
        ROW(PixelFormatSuite1, getPixelFormat, 4 * 8, 8, 0x00007F0000F00020),
    };
    expectRows<PixelFormatSuite1>(rows, 64);
}

// ---- codes ----

TEST(HostCodes, ValuesAreTheHosts) {
    struct Code {
        const char* what;
        // 64 bits wide so that signed error numbers and unsigned 32-bit codes are both held
        // without changing value.
        int64_t ours;
        int64_t host;
    };
    // Two errors share 516, bad callback parameter and missing suite, so a caller cannot tell them
    // apart by number and a switch cannot have a case for both. The flags are single bits meant to
    // be combined: deep 1 and writeable 2 together make the 3 used for worldFlags in the world's
    // rows.
    const Code codes[] = {
        {"error: none", kErrNone, 0},
        {"error: out of memory", kErrOutOfMemory, 4},
        {"error: internal structure damaged", kErrInternalStructDamaged, 512},
        {"error: invalid index", kErrInvalidIndex, 513},
        {"error: unrecognised parameter type", kErrUnrecognizedParamType, 514},
        {"error: invalid callback", kErrInvalidCallback, 515},
        {"error: bad callback parameter", kErrBadCallbackParam, 516},
        {"error: missing suite", kErrMissingSuite, 516},
        {"out flag: deep-colour aware", kOutFlagDeepColorAware, 0x02000000},
        {"out flag: force re-render", kOutFlagForceRerender, 0x00400000},
        {"out flag 2: threaded rendering", kOutFlag2ThreadedRendering, 0x08000000},
        {"parameter flag: supervise", kParamFlagSupervise, 0x40},
        {"command: about", kCmdAbout, 0},
        {"command: global set-up", kCmdGlobalSetup, 1},
        {"command: parameter set-up", kCmdParamsSetup, 4},
        {"command: render", kCmdRender, 11},
        {"command: user changed parameter", kCmdUserChangedParam, 13},
        {"command: smart pre-render", kCmdSmartPreRender, 23},
        {"command: smart render", kCmdSmartRender, 24},
        {"out flag 2: supports smart render", kOutFlag2SupportsSmartRender, 0x400},
        {"out flag 2: float colour aware", kOutFlag2FloatColorAware, 0x1000},
        {"out flag 2: reveals zero alpha", kOutFlag2RevealsZeroAlpha, 0x80},
        {"channel mask: alpha", kChannelAlpha, 1},
        {"channel mask: red", kChannelRed, 2},
        {"channel mask: green", kChannelGreen, 4},
        {"channel mask: blue", kChannelBlue, 8},
        {"pre-render flag: returns extra pixels", kPreRenderReturnsExtraPixels, 1},
        {"parameter type: layer", kParamLayer, 0},
        {"parameter type: checkbox", kParamCheckbox, 4},
        {"parameter type: colour", kParamColor, 5},
        {"parameter type: popup", kParamPopup, 7},
        {"parameter type: float slider", kParamFloatSlider, 10},
        {"parameter type: group start", kParamGroupStart, 13},
        {"parameter type: group end", kParamGroupEnd, 14},
        {"pixel format: 8-bit", kPixelFormatArgb32, 0x62677261},
        {"pixel format: 16-bit", kPixelFormatArgb64, 0x36316561},
        {"pixel format: float", kPixelFormatArgb128, 0x32336561},
        {"pixel format: BGRA 8-bit", kPixelFormatBgra32, 0x61726762},
        {"pixel format: BGRA float", kPixelFormatBgra128, 0x61724742},
        {"application id: editing host", kAppIdEditingHost, 0x50724D72},
        {"application id: compositing host", kAppIdCompositingHost, 0x46585443},
        {"world flag: deep", kWorldFlagDeep, 1},
        {"world flag: writeable", kWorldFlagWriteable, 2},
        {"new-world flag: clear", kNewWorldClear, 1},
        {"new-world flag: deep", kNewWorldDeep, 2},
    };
    for (const Code& c : codes) EXPECT_EQ(c.ours, c.host) << c.what;
}

TEST(HostCodes, PixelFormatBytesInMemory) {
    struct Format {
        uint32_t code;
        const char* bytes;
    };
    // The numbers in ValuesAreTheHosts read backwards as text because the low byte comes first in
    // memory: 0x62677261 is stored as 61 72 67 62, which is "argb". The two BGRA formats differ
    // only in the case of their first two letters.
    const Format formats[] = {
        {kPixelFormatArgb32, "argb"},
        {kPixelFormatArgb64, "ae16"},
        {kPixelFormatArgb128, "ae32"},
        {kPixelFormatBgra32, "bgra"},
        {kPixelFormatBgra128, "BGra"},
    };
    for (const Format& f : formats) {
        // Four characters with no terminator, so the string below is built with an explicit
        // length.
        char memory[sizeof f.code];
        std::memcpy(memory, &f.code, sizeof f.code);
        EXPECT_EQ(std::string(memory, sizeof memory), f.bytes);
    }
}

TEST(HostCodes, SuiteNamesAndVersions) {
    struct Suite {
        const char* ours;
        int32_t ourVersion;
        const char* host;
        int32_t hostVersion;
    };
    const Suite suites[] = {
        {kAnsiSuiteName, kAnsiSuiteVersion, "PF ANSI Suite", 1},
        {kWorldSuiteName, kWorldSuiteVersion1, "PF World Suite", 1},
        {kWorldSuiteName, kWorldSuiteVersion2, "PF World Suite", 2},
        {kWorldTransformSuiteName, kWorldTransformSuiteVersion, "PF World Transform Suite", 1},
        {kIterate8SuiteName, kIterate8SuiteVersion, "PF Iterate8 Suite", 2},
        {kIterate16SuiteName, kIterate16SuiteVersion, "PF iterate16 Suite", 1},
        {kIterateFloatSuiteName, kIterateFloatSuiteVersion, "PF iterateFloat Suite", 1},
        {kPixelFormatSuiteName, kPixelFormatSuiteVersion, "PF Pixel Format Suite", 1},
    };
    for (const Suite& s : suites) {
        // Compares the characters, not the pointers, and is case-sensitive.
        EXPECT_STREQ(s.ours, s.host);
        EXPECT_EQ(s.ourVersion, s.hostVersion) << s.host;
    }
}

}  // namespace
}  // namespace corvel::testing
