/*
 * Builds the effect's property list in memory as a byte vector. piplBytes calls one writer method
 * per property; each method writes a header with begin, then the value, and closes the entry with
 * end, which pads and counts it. Numbers go out low byte first, the four-character codes included.
 * The total is not known until the last property, so the constructor reserves its place and finish
 * fills it in and hands the bytes over.
 */
#include "corvel/shell/pipl.h"

#include <cstring>

#include "corvel/shell/identity.h"

namespace corvel {

namespace {

class PiplWriter {
public:
    PiplWriter() {
        u16(1);
        u32(0);  // property-list version
        // Two bytes and then four come before, so the count sits at offset 6 and the first
        // property starts at offset 10.
        countAt_ = bytes_.size();
        u32(0);  // property count, filled in by finish()
    }

    void fourCharProperty(const char (&key)[5], const char (&code)[5]) {
        begin(key, 4);
        fourCC(code);
        end();
    }
    void u32Property(const char (&key)[5], uint32_t value) {
        begin(key, 4);
        u32(value);
        end();
    }
    void u16Property(const char (&key)[5], uint16_t value) {
        // The length says 2 although end() adds two zero bytes: here the padding is not counted,
        // unlike in the two string methods.
        begin(key, 2);
        u16(value);
        end();
    }
    void u16PairProperty(const char (&key)[5], uint16_t first, uint16_t second) {
        begin(key, 4);
        u16(first);
        u16(second);
        end();
    }
    // One length byte and the characters; the length counts the padding.
    void countedStringProperty(const char (&key)[5], const char* text) {
        const auto n = static_cast<uint32_t>(std::strlen(text));
        // A six-character text needs 1 + 6 = 7 bytes, so the length is 8 and end() adds one zero
        // byte. The text may have at most 255 bytes to fit its length byte.
        begin(key, padded(1 + n));
        bytes_.push_back(static_cast<uint8_t>(n));
        bytes_.insert(bytes_.end(), text, text + n);
        end();
    }
    // The characters and a zero byte; the length counts the padding.
    void cStringProperty(const char (&key)[5], const char* text) {
        const auto n = static_cast<uint32_t>(std::strlen(text));
        begin(key, padded(n + 1));
        bytes_.insert(bytes_.end(), text, text + n + 1);
        end();
    }

    std::vector<uint8_t> finish() {
        const uint32_t count = properties_;
        for (int i = 0; i < 4; ++i) bytes_[countAt_ + static_cast<std::size_t>(i)] = static_cast<uint8_t>(count >> (8 * i));
        // Moves the buffer out, so finish() must be the last call on a writer.
        return std::move(bytes_);
    }

private:
    static uint32_t padded(uint32_t n) { return (n + 3u) & ~3u; }

    void u16(uint16_t v) {
        bytes_.push_back(static_cast<uint8_t>(v));
        bytes_.push_back(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void fourCC(const char (&code)[5]) { u32(static_cast<uint32_t>(fourCharCode(code))); }

    void begin(const char (&key)[5], uint32_t length) {
        fourCC("8BIM");
        fourCC(key);
        u32(0);  // property id
        u32(length);
        // Padding is measured from here and not from the start of the buffer: the first property's
        // data begins at offset 26, which is no multiple of four.
        dataStart_ = bytes_.size();
    }
    // Zero bytes up to the next multiple of four bytes of data.
    void end() {
        while ((bytes_.size() - dataStart_) % 4 != 0) bytes_.push_back(0);
        ++properties_;
    }

    std::vector<uint8_t> bytes_;
    std::size_t countAt_ = 0;
    std::size_t dataStart_ = 0;
    uint32_t properties_ = 0;
};

}  // namespace

std::vector<uint8_t> piplBytes() {
    PiplWriter w;
    w.fourCharProperty("kind", "eFKT");
    w.countedStringProperty("name", kEffectName);
    w.countedStringProperty("catg", kCategory);
    w.cStringProperty("8664", kEntryPointName);
    w.u16PairProperty("ePVR", static_cast<uint16_t>(kPiplMajorVersion), static_cast<uint16_t>(kPiplMinorVersion));
    w.u16PairProperty("eSVR", static_cast<uint16_t>(kApiMajorVersion), static_cast<uint16_t>(kApiMinorVersion));
    w.u32Property("eVER", static_cast<uint32_t>(kVersionWord));
    w.u16Property("eINF", 0);
    w.u32Property("eGLO", static_cast<uint32_t>(kOutFlags));
    w.u32Property("eGL2", static_cast<uint32_t>(kOutFlags2));
    w.countedStringProperty("eMNA", kMatchName);
    w.u32Property("aeFL", static_cast<uint32_t>(kPiplReservedInfo));
    w.countedStringProperty("eURL", kSupportUrl);
    return w.finish();
}

}  // namespace corvel
