/*
 * Checks the bytes returned by piplBytes() in three independent ways. One test compares them with
 * a resource written out by hand, another follows the property chain using only the lengths stored
 * in it, and the last searches for the constants the code shares with it. The tests keep no common
 * state; each asks for its own copy of the bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvel/shell/identity.h"
#include "corvel/shell/pipl.h"

namespace corvel {
namespace {

uint32_t readU32(const std::vector<uint8_t>& b, std::size_t at) {
    // Little-endian, lowest byte first. Each byte is widened to unsigned before the shift, so a
    // high top byte can't reach a sign bit, and at() throws if the data ends early.
    return static_cast<uint32_t>(b.at(at)) | static_cast<uint32_t>(b.at(at + 1)) << 8 |
           static_cast<uint32_t>(b.at(at + 2)) << 16 | static_cast<uint32_t>(b.at(at + 3)) << 24;
}
// The range must lie within b; the iterators are not checked.
std::string bytesAt(const std::vector<uint8_t>& b, std::size_t at, std::size_t n) {
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// The whole resource, written out byte by byte.
std::vector<uint8_t> expectedPipl() {
    std::vector<uint8_t> b = {1, 0, 0, 0, 0, 0, 13, 0, 0, 0};
    // Appends one property: signature, key, a zero word, the length, then the data. The caller
    // pads the data to a multiple of four, while length is stored as given, so the two can differ.
    auto add = [&](const char* reversedKey, uint32_t length, std::vector<uint8_t> paddedData) {
        const std::string head = std::string("MIB8") + reversedKey;
        b.insert(b.end(), head.begin(), head.end());
        for (uint32_t v : {0u, length}) {
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
        b.insert(b.end(), paddedData.begin(), paddedData.end());
    };
    auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    add("dnik", 4, text("TKFe"));
    // The count byte is a separate literal because a hex escape would swallow the C of the name as
    // another digit. 1 + 6 + 1 zero gives 8.
    add("eman", 8, text(std::string("\x06") + "Corvel" + std::string(1, '\0')));
    add("gtac", 12, text(std::string("\x08") + "Pellmark" + std::string(3, '\0')));
    add("4668", 12, text(std::string("EffectMain") + std::string(2, '\0')));
    add("RVPe", 4, {2, 0, 0, 0});
    add("RVSe", 4, {13, 0, 28, 0});
    add("REVe", 4, {0x01, 0x06, 0x08, 0x00});
    // The one entry whose length leaves out its padding: 2 is stored, 4 bytes follow.
    add("FNIe", 2, {0, 0, 0, 0});
    add("OLGe", 4, {0, 0, 0, 0x02});
    add("2LGe", 4, {0x80, 0x14, 0, 0x08});  // threaded, smart render, float colour, reveals zero alpha
    add("ANMe", 12, text(std::string("\x0B") + "ADBE Corvel"));
    add("LFea", 4, {0, 0, 0, 0});
    add("LRUe", 28, text(std::string("\x1A") + "https://corvel.dev/support" + std::string(1, '\0')));
    return b;
}

TEST(Pipl, MatchesTheResourceByteForByte) {
    const std::vector<uint8_t> bytes = piplBytes();
    const std::vector<uint8_t> expected = expectedPipl();
    // Stops here on a size mismatch, so the loop can't index past the shorter vector.
    ASSERT_EQ(bytes.size(), expected.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], expected[i]) << "byte " << i;
}

// Walks the properties as a host would: each head is 16 bytes, data padded to four.
TEST(Pipl, PropertiesChainWithPaddedData) {
    const std::vector<uint8_t> b = piplBytes();
    ASSERT_GE(b.size(), 10u);
    EXPECT_EQ(b[0] | b[1] << 8, 1);
    EXPECT_EQ(readU32(b, 2), 0u);
    ASSERT_EQ(readU32(b, 6), 13u);

    const char* keys[] = {"kind", "name", "catg", "8664", "ePVR", "eSVR", "eVER",
                          "eINF", "eGLO", "eGL2", "eMNA", "aeFL", "eURL"};
    const uint32_t lengths[] = {4, 8, 12, 12, 4, 4, 4, 2, 4, 4, 12, 4, 28};
    std::size_t at = 10;
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(readU32(b, at), static_cast<uint32_t>(fourCharCode("8BIM"))) << keys[i];
        const std::string key(keys[i]);
        EXPECT_EQ(bytesAt(b, at + 4, 4), std::string(key.rbegin(), key.rend())) << keys[i];
        EXPECT_EQ(readU32(b, at + 8), 0u) << keys[i];
        const uint32_t length = readU32(b, at + 12);
        EXPECT_EQ(length, lengths[i]) << keys[i];
        // Rounds up to four: a length of 2 advances 16 + 4 = 20 bytes.
        at += 16 + ((length + 3u) & ~3u);
    }
    EXPECT_EQ(at, b.size());
    EXPECT_EQ(b.size(), 10u + 13u * 16u + 104u);
}

// The resource carries the same identity the code reports.
TEST(Pipl, CarriesTheSharedConstants) {
    const std::vector<uint8_t> b = piplBytes();
    const std::string all(b.begin(), b.end());
    EXPECT_NE(all.find(std::string(1, static_cast<char>(std::string(kMatchName).size())) + kMatchName), std::string::npos);
    EXPECT_NE(all.find(std::string(kEntryPointName) + '\0'), std::string::npos);
    const std::size_t version = all.find("REVe");
    ASSERT_NE(version, std::string::npos);
    // The data starts 12 bytes after the key: key, zero word and length take four each.
    EXPECT_EQ(readU32(b, version + 12), static_cast<uint32_t>(kVersionWord));
    EXPECT_EQ(readU32(b, all.find("OLGe") + 12), static_cast<uint32_t>(kOutFlags));
    EXPECT_EQ(readU32(b, all.find("2LGe") + 12), static_cast<uint32_t>(kOutFlags2));
    // Stored lowest byte first, this value reads TKFe, the data of the first property.
    EXPECT_EQ(kEffectKind, 0x65464B54);
    EXPECT_EQ(kVersionWord, 0x00080601);
}

}  // namespace
}  // namespace corvel
