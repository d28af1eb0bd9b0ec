// Loads the effect library by path, checks what a host sees before and around rendering
// (exports, on Windows the PiPL and version resources, registration, global set-up,
// parameter set-up, about) and renders the test frames at every depth, printing one
// digest line per output; at 8-bit and float also in the standalone host's editing-host
// mode, in that host's BGRA formats (the ARGB render with the channels reversed). Builds for Windows and Linux from the same sources, so the two
// builds' digest lines can be compared.
//
//   corvel-library-check <library>
//   corvel-library-check <library> --replay DIR
//
// --replay renders, instead, the frames and settings corvel-abi-host wrote with
// --write-cases DIR, so the digests of the standalone host and of that independent host can
// be compared on the same library.
//
// Output: "ok <check>" or "FAIL <check>: <why>" lines, "digest ..." lines, and a last line
// "summary checks=<n> failures=<n> digests=<n>". Exit status 0 only when nothing failed.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "corvel/shell/pipl.h"
#include "corvel/standalone/standalone_host.h"
#include "effect_library.h"
#include "render_cases.h"

namespace corvel::check {
namespace {

using standalone::Host;
using standalone::WorldDepth;

// Counts and prints the outcome of each check; main turns the failure count into the exit status.
// Callers build the why text before expect() runs, even for a check that passes, so its expression
// must be valid in both cases.
class Checker {
public:
    void expect(bool passed, const std::string& check, const std::string& why) {
        ++checks_;
        if (passed) {
            std::printf("ok %s\n", check.c_str());
        } else {
            ++failures_;
            std::printf("FAIL %s: %s\n", check.c_str(), why.c_str());
        }
    }
    int failures() const { return failures_; }
    int checks() const { return checks_; }

private:
    int checks_ = 0;
    int failures_ = 0;
};

std::string hex32(int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIx32, static_cast<uint32_t>(value));
    return text;
}

std::string hex64(uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The pixel bytes of a world, row after row, without the row padding.
std::vector<unsigned char> pixelBytesOf(const EffectWorld& world, WorldDepth depth) {
    // Only the visible part of a row is counted. At 8-bit a row of 10 pixels is 40 bytes even if
    // rowbytes is 48, so worlds with different padding can give equal vectors.
    const auto rowBytes =
        static_cast<std::size_t>(world.width) * static_cast<std::size_t>(standalone::pixelSize(depth));
    std::vector<unsigned char> out;
    for (int32_t y = 0; y < world.height; ++y) {
        const auto* row =
            static_cast<const unsigned char*>(world.data) + static_cast<std::ptrdiff_t>(y) * world.rowbytes;
        out.insert(out.end(), row, row + rowBytes);
    }
    return out;
}

// Raw bytes of the host's records, read at the host's offsets rather than through our
// field names, so a field declared at the wrong offset shows.
template <class T>
T bytesAt(const void* record, size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof value);
    return value;
}

// OutData as the host hands it over: every byte a known pattern, none zero by chance.
uint8_t patternByte(size_t offset) { return static_cast<uint8_t>(0x5B ^ (offset * 29)); }

OutData patternedOutData() {
    OutData out;
    auto* bytes = reinterpret_cast<uint8_t*>(&out);
    // The value changes from byte to byte: offset 0 holds 0x5B, offset 1 holds 0x5B ^ 0x1D = 0x46.
    // A field the effect leaves alone thus keeps bytes that changedOutside() can recompute from
    // the offset.
    for (size_t i = 0; i < sizeof out; ++i) bytes[i] = patternByte(i);
    return out;
}

// The offsets outside the [from, to) ranges whose byte no longer holds the pattern.
std::string changedOutside(const OutData& out, std::initializer_list<std::pair<size_t, size_t>> written) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&out);
    std::string changed;
    for (size_t i = 0; i < sizeof out; ++i) {
        bool allowed = false;
        // Ranges are half-open: with {0, 4} a change at byte 3 is allowed and one at byte 4 is
        // reported. Offsets are joined by commas, so changes at 4 and 5 give "4,5", and an empty
        // string means no stray change was found.
        for (const auto& [from, to] : written) allowed = allowed || (i >= from && i < to);
        if (!allowed && bytes[i] != patternByte(i))
            changed += (changed.empty() ? "" : ",") + std::to_string(i);
    }
    return changed;
}

// Compares the PiPL embedded in the library with the bytes piplBytes() generates in this program,
// then the version resource with fixed strings. main calls it only where hasResources() is true,
// since elsewhere both look-ups return empty and would fail.
void checkResources(EffectLibrary& library, Checker& checker) {
    const auto pipl = library.resource("PIPL", kPiplResourceId, kPiplLanguage);
    const std::vector<uint8_t> expected = piplBytes();
    if (!pipl) {
        checker.expect(false, "pipl-resource", "no resource PIPL 16000, language 1033");
    } else {
        size_t firstDifference = 0;
        // Stops at the first unequal byte or at the end of the shorter list. If one is a prefix of
        // the other, say 100 bytes against 120, the index reported is 100.
        while (firstDifference < pipl->size() && firstDifference < expected.size() &&
               (*pipl)[firstDifference] == expected[firstDifference]) {
            ++firstDifference;
        }
        checker.expect(*pipl == expected, "pipl-resource",
                       "resource has " + std::to_string(pipl->size()) + " bytes, generator " +
                           std::to_string(expected.size()) + ", first difference at byte " +
                           std::to_string(firstDifference));
    }

    const auto version = library.versionInfo();
    checker.expect(version && version->fileVersion == "1.0.0.1" && version->productName == "Corvel",
                   "version-resource",
                   version ? "file version " + version->fileVersion + ", product " + version->productName
                           : "no version resource");
}

// Has the host register the effect and compares what arrives with the expected entry.
// registrations must be 1 after this call, so the host must not have registered an effect before;
// main therefore runs this check first on its new host.
void checkRegistration(Host& host, Checker& checker) {
    standalone::Registration r;
    const HostError result = host.registerEffect(&r);
    const bool passed = result == kErrNone && r.contextMatched && r.name == "Corvel" &&
                        r.matchName == "ADBE Corvel" && r.category == "Pellmark" && r.entryPoint == "EffectMain" &&
                        r.kind == 0x65464B54 && r.apiMajor == 13 && r.apiMinor == 28 && r.reservedInfo == 8 &&
                        !r.supportUrlNull && r.supportUrl.empty() && host.accounts().registrations == 1;
    checker.expect(passed, "registration",
                   "result " + std::to_string(result) + ", name '" + r.name + "', match name '" + r.matchName +
                       "', category '" + r.category + "', entry '" + r.entryPoint + "', kind " + hex32(r.kind) +
                       ", api " + std::to_string(r.apiMajor) + "." + std::to_string(r.apiMinor) + ", reserved " +
                       std::to_string(r.reservedInfo) + ", url '" + r.supportUrl + "', context " +
                       (r.contextMatched ? "kept" : "changed"));
}

// The three words are assigned, not combined with the pattern already there, and no other
// byte of OutData is written.
void checkGlobalSetup(Host& host, Checker& checker) {
    // Starting from the pattern exposes a word that is combined instead of assigned: byte 0 holds
    // 0x5B, and OR-ing in the version's low byte 0x01 would leave 0x5B, not 0x01.
    OutData out = patternedOutData();
    const HostError result = host.globalSetup(&out);
    const auto version = bytesAt<uint32_t>(&out, 0);
    const auto flags = bytesAt<int32_t>(&out, 96);
    const auto flags2 = bytesAt<int32_t>(&out, 400);
    const std::string stray = changedOutside(out, {{0, 4}, {96, 100}, {400, 404}});
    checker.expect(result == kErrNone && version == 0x00080601 && flags == 0x02000000 &&
                       flags2 == 0x08001480 && stray.empty(),
                   "global-setup",
                   "result " + std::to_string(result) + ", version " + hex32(static_cast<int32_t>(version)) +
                       ", flags " + hex32(flags) + ", flags2 " + hex32(flags2) + ", other bytes written: [" +
                       stray + "]");
}

// What each added record holds at the host's offsets: id 0, type 12, name 16; a float
// slider's value 56, valid range 104/108, slider range 112/116, default 120, precision 124
// and curve tolerance 132. The host's type codes: 4 checkbox, 5 colour, 7 popup, 10 float
// slider, 13 group start, 14 group end.
struct ExpectedParam {
    int32_t type;
    const char* name;
    double sliderDefault;
};
// The order is part of the check: row i, counted from 0, is matched with the record added at that
// place, whose id must be i + 1. "Custom Color" of type 13 opens a group that the unnamed type 14
// row closes, so the rows between them sit inside it.
constexpr ExpectedParam kExpectedParams[] = {
    {10, "Edge Blur", 0.0},  {7, "Blur Direction", 0},    {10, "Edge Dilate", 0.0},
    {4, "Invert Dilate", 0}, {13, "Custom Color", 0},     {4, "Custom Dilate Color", 0},
    {5, "Dilate Color", 0},  {10, "Inner Feather", 10.0}, {14, "", 0},
};
constexpr int32_t kFloatSliderType = 10;

std::string paramRecordProblem(const ParamDef& def, int32_t id, const ExpectedParam& e) {
    const void* p = &def;
    // The read is limited to 32 bytes, and strnlen stops there if no terminator was written.
    const std::string name(static_cast<const char*>(p) + 16, strnlen(static_cast<const char*>(p) + 16, 32));
    if (bytesAt<int32_t>(p, 0) != id || bytesAt<int32_t>(p, 12) != e.type || name != e.name) {
        return "id " + std::to_string(bytesAt<int32_t>(p, 0)) + ", type " +
               std::to_string(bytesAt<int32_t>(p, 12)) + ", name '" + name + "'";
    }
    if (e.type != kFloatSliderType) return "";
    // The default appears twice, as a double value at 56 and as a float at 120, and both must
    // agree with the table: 10.0 for "Inner Feather". The curve tolerance is compared by its bits;
    // 0x3D4CCCCD is the float nearest to 0.05.
    const bool sliderOk = bytesAt<double>(p, 56) == e.sliderDefault && bytesAt<float>(p, 104) == 0.0f &&
                          bytesAt<float>(p, 108) == 100.0f && bytesAt<float>(p, 112) == 0.0f &&
                          bytesAt<float>(p, 116) == 50.0f &&
                          bytesAt<float>(p, 120) == static_cast<float>(e.sliderDefault) &&
                          bytesAt<int16_t>(p, 124) == 1 && bytesAt<uint32_t>(p, 132) == 0x3D4CCCCDu;
    return sliderOk ? "" : "slider fields of '" + name + "'";
}

void checkParamsSetup(Host& host, Checker& checker) {
    OutData out = patternedOutData();
    std::vector<ParamDef> recorded;
    const HostError result = host.paramsSetup(&out, &recorded);
    // The size is settled first because the loop indexes kExpectedParams by the record number. A
    // wrong count leaves records non-empty, so the loop body never runs; otherwise the loop ends
    // at the first bad record.
    std::string records = recorded.size() == std::size(kExpectedParams) ? "" : "wrong number of records";
    for (size_t i = 0; records.empty() && i < recorded.size(); ++i) {
        records = paramRecordProblem(recorded[i], static_cast<int32_t>(i + 1), kExpectedParams[i]);
        // Each add call must pass index -1, which asks the host to append, so the order of the
        // calls alone decides a parameter's place.
        if (records.empty() && host.addParamCalls()[i].index != -1) records = "not appended";
        if (!records.empty()) records = "record " + std::to_string(i + 1) + ": " + records;
    }
    // The effect reports one more than the nine records it adds, since index 0 belongs to the
    // input layer. The four bytes at 48 are the only ones it may change in OutData.
    const int32_t count = bytesAt<int32_t>(&out, 48);
    const std::string stray = changedOutside(out, {{48, 52}});
    checker.expect(result == kErrNone && count == 10 && records.empty() && stray.empty(), "params-setup",
                   "result " + std::to_string(result) + ", " + std::to_string(recorded.size()) +
                       " parameters added, count " + std::to_string(count) + ", " + records +
                       ", other bytes written: [" + stray + "]");
}

void checkAbout(Host& host, Checker& checker) {
    // Zeroed rather than patterned, so a message that was never written reads as empty text.
    // strnlen keeps the read within the field when no terminator is there.
    OutData out{};
    const HostError result = host.about(&out);
    const std::string expected = "Corvel v1.0\rFast edge blur, dilate / erode and custom edge color.";
    const std::string text(out.message, strnlen(out.message, sizeof out.message));
    checker.expect(result == kErrNone && text == expected, "about",
                   "result " + std::to_string(result) + ", text '" + text + "'");
}

// Renders `params` into `output`, checks the host's accounts and prints the digest line.
void renderAndDigest(Host& host, std::vector<ParamDef>& params, EffectWorld* output, WorldDepth depth,
                     const RenderCase& renderCase, Checker& checker) {
    // The counts must cover this render alone; without the reset, a fault in set-up or an earlier
    // render would be blamed on this case.
    host.resetAccounts();
    const HostError result = host.render(params, output);
    const standalone::Accounts& accounts = host.accounts();
    checker.expect(
        result == kErrNone && accounts.worldsAlive == 0 && accounts.suitesHeld == 0 &&
            accounts.badCalls == 0 && accounts.guardFaults == 0 && host.allGuardsIntact(),
        std::string("render ") + depthName(depth) + "/" + renderCase.name,
        "result " + std::to_string(result) + ", worlds alive " + std::to_string(accounts.worldsAlive) +
            ", suites held " + std::to_string(accounts.suitesHeld) + ", bad calls " +
            std::to_string(accounts.badCalls) + ", guard faults " + std::to_string(accounts.guardFaults));
    // Printed whether or not the check passed, so a failed case still has a line to compare with
    // the other build's. The caller adds it to the total.
    std::printf("%s\n", digestLine(depth, renderCase, digestPixels(*output, depth)).c_str());
}

// The smart commands on the same frame: the whole layer gives the render's bytes; a part
// gives those bytes inside it and leaves the rest of the output alone (its digest is
// printed); at half resolution both roads agree (digest printed). Returns the digest lines
// printed.
int checkSmartRoad(Host& host, std::vector<ParamDef>& params, EffectWorld* output, WorldDepth depth,
                   const RenderCase& renderCase, Checker& checker) {
    const std::string name = std::string(depthName(depth)) + "/" + renderCase.name;
    // On entry output must still hold the full-resolution result of render() for these params. Its
    // digest and bytes are saved now because the smart render below writes into the same world.
    const uint64_t whole = digestPixels(*output, depth);
    const std::vector<unsigned char> wholeBytes = pixelBytesOf(*output, depth);
    EffectWorld* part = host.newWorld(depth, kFrameWidth, kFrameHeight, renderCase.padding);
    // The counts run over both smart renders that follow, which is why preRenderDataDeleted is
    // expected to be 2: one for each.
    host.resetAccounts();
    HostError smart = host.smartRender(params, output, standalone::SmartRequest{{0, 0, kFrameWidth, kFrameHeight}});
    const uint64_t smartWhole = digestPixels(*output, depth);
    // Right and bottom are exclusive, so the part covers columns 5 to 26 and rows 4 to 18, which
    // is 22 by 15 pixels.
    const HostRect rect{5, 4, 27, 19};
    const HostError partResult = host.smartRender(params, part, standalone::SmartRequest{rect});
    const std::vector<unsigned char> partBytes = pixelBytesOf(*part, depth);
    const std::size_t px = static_cast<std::size_t>(standalone::pixelSize(depth));
    bool partOk = true;
    for (int32_t y = 0; y < kFrameHeight; ++y)
        for (int32_t x = 0; x < kFrameWidth; ++x) {
            const bool inside = x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
            // Both byte lists are packed, so the index uses the frame width, not rowbytes. At
            // 8-bit, with 4 bytes a pixel, pixel (5, 4) starts at (4 * kFrameWidth + 5) * 4.
            // Outside the rectangle each byte must be 0, the state expected of the new world.
            const std::size_t at = (static_cast<std::size_t>(y) * kFrameWidth + static_cast<std::size_t>(x)) * px;
            for (std::size_t b = 0; b < px; ++b)
                if (partBytes[at + b] != (inside ? wholeBytes[at + b] : 0)) partOk = false;
        }
    const standalone::Accounts& a = host.accounts();
    checker.expect(smart == kErrNone && partResult == kErrNone && smartWhole == whole && partOk &&
                       a.worldsAlive == 0 && a.suitesHeld == 0 && a.badCalls == 0 && a.guardFaults == 0 &&
                       a.paramsNotCheckedIn == 0 && a.preRenderDataDeleted == 2,
                   "smart " + name,
                   "results " + std::to_string(smart) + " " + std::to_string(partResult) +
                       (smartWhole == whole ? "" : ", whole layer differs from render") +
                       (partOk ? "" : ", part differs from render"));
    std::printf("%s\n", ("digest " + name + "/part " + hex64(digestPixels(*part, depth))).c_str());

    // From here output is overwritten by a half-resolution render(), whose digest is taken before
    // the smart render replaces it. The smart request still names the whole frame by its full
    // size.
    host.setDownsample(HostRatio{1, 2}, HostRatio{1, 2});
    const HostError half = host.render(params, output);
    const uint64_t halfDigest = digestPixels(*output, depth);
    smart = host.smartRender(params, output, standalone::SmartRequest{{0, 0, kFrameWidth, kFrameHeight}});
    checker.expect(half == kErrNone && smart == kErrNone && digestPixels(*output, depth) == halfDigest,
                   "half resolution " + name, "the smart commands and render differ at 1/2");
    std::printf("%s\n", ("digest " + name + "/half " + hex64(halfDigest)).c_str());
    // Put back to 1/1, so a later render through this host is not scaled down.
    host.setDownsample(HostRatio{1, 1}, HostRatio{1, 1});
    host.disposeWorld(part);
    // Two lines were printed, part and half; the whole-layer digest is only compared.
    return 2;
}

// The same frame in the editing host's BGRA format of the depth (registered at its global
// set-up): the ARGB render `argb` with every pixel's channels reversed. Prints its digest.
int checkEditingHost(EffectLibrary& library, WorldDepth depth, const RenderCase& renderCase,
                     const std::vector<unsigned char>& argb, Checker& checker) {
    // A host of its own, because the kind has to be set before globalSetup(), where the effect
    // registers its pixel formats. The caller's host has already rendered without that kind.
    Host host(library.effectMain(), library.registration());
    host.setHostKind(standalone::HostKind::kEditing);
    host.setIterateThreads(renderCase.iterateThreads);
    OutData setup{};
    const HostError registered = host.globalSetup(&setup);
    // Only float and 8-bit are told apart, so the caller must leave 16-bit out, as renderAll()
    // does.
    const uint32_t format = depth == WorldDepth::kFloat ? kPixelFormatBgra128 : kPixelFormatBgra32;
    EffectWorld* input = host.newWorldOfFormat(format, kFrameWidth, kFrameHeight, renderCase.padding);
    EffectWorld* output = host.newWorldOfFormat(format, kFrameWidth, kFrameHeight, renderCase.padding);
    EffectWorld* frame = host.newWorld(depth, kFrameWidth, kFrameHeight);
    fillFrame(*frame, depth);
    // Swaps channel 0 with 3 and 1 with 2, keeping the byte order inside a channel. An 8-bit pixel
    // 1 2 3 4 becomes 4 3 2 1; at float, bytes 0 to 3 trade places with 12 to 15, and 4 to 7 with
    // 8 to 11. The argument is a copy, so argb itself stays unchanged.
    const auto reversed = [depth](std::vector<unsigned char> bytes) {
        const auto channel = static_cast<std::size_t>(standalone::pixelSize(depth) / 4);
        for (std::size_t p = 0; p < bytes.size(); p += 4 * channel)
            for (std::size_t c = 0; c < 2; ++c)
                for (std::size_t b = 0; b < channel; ++b) std::swap(bytes[p + c * channel + b], bytes[p + (3 - c) * channel + b]);
        return bytes;
    };
    const std::vector<unsigned char> bgra = reversed(pixelBytesOf(*frame, depth));
    const auto rowBytes = static_cast<std::size_t>(kFrameWidth * standalone::pixelSize(depth));
    // The reversed rows are packed while the input world may have padding, so each row is copied
    // to its own start.
    for (int32_t y = 0; y < kFrameHeight; ++y)
        std::memcpy(static_cast<unsigned char*>(input->data) + static_cast<std::ptrdiff_t>(y) * input->rowbytes,
                    bgra.data() + rowBytes * static_cast<std::size_t>(y), rowBytes);
    std::vector<ParamDef> params = host.defaultParams(*input);
    applyCase(renderCase, params);
    host.resetAccounts();
    const HostError result = host.render(params, output);
    const standalone::Accounts& a = host.accounts();
    const std::string name = std::string("editing ") + depthName(depth) + "/" + renderCase.name;
    // The set-up result is tested here too, since it has no check line of its own. Padding is left
    // out of the comparison by pixelBytesOf().
    checker.expect(registered == kErrNone && host.registeredFormats().size() == 3 && result == kErrNone &&
                       a.worldsAlive == 0 && a.suitesHeld == 0 && a.badCalls == 0 && a.guardFaults == 0 &&
                       host.allGuardsIntact() && pixelBytesOf(*output, depth) == reversed(argb),
                   name, "result " + std::to_string(result) + ", or not the ARGB render with the channels reversed");
    std::printf("%s\n", ("digest editing/" + std::string(depthName(depth)) + "/" + renderCase.name + " " +
                         hex64(digestPixels(*output, depth))).c_str());
    return 1;
}

// Renders every case at every depth through fresh hosts and prints the digests.
int renderAll(EffectLibrary& library, Checker& checker) {
    int digests = 0;
    for (WorldDepth depth : allDepths()) {
        for (const RenderCase& renderCase : renderCases()) {
            // A fresh host for each case keeps the settings and accounts of one case from reaching
            // the next.
            Host host(library.effectMain(), library.registration());
            host.setIterateThreads(renderCase.iterateThreads);
            EffectWorld* input = host.newWorld(depth, kFrameWidth, kFrameHeight, renderCase.padding);
            EffectWorld* output = host.newWorld(depth, kFrameWidth, kFrameHeight, renderCase.padding);
            fillFrame(*input, depth);
            std::vector<ParamDef> params = host.defaultParams(*input);
            applyCase(renderCase, params);
            renderAndDigest(host, params, output, depth, renderCase, checker);
            ++digests;
            // Copied before checkSmartRoad() runs, because that leaves a half-resolution frame in
            // output, while checkEditingHost() needs the full one.
            const std::vector<unsigned char> argb = pixelBytesOf(*output, depth);
            digests += checkSmartRoad(host, params, output, depth, renderCase, checker);
            // A case adds 4 digest lines at 8-bit and float (1 render, 2 smart, 1 editing) and 3
            // at 16-bit.
            if (depth != WorldDepth::k16) digests += checkEditingHost(library, depth, renderCase, argb, checker);
        }
    }
    return digests;
}

// One render of DIR/cases.txt, as corvel-abi-host writes it:
//   depth case width height input-padding output-padding blur direction dilate invert custom
//   alpha red green blue feather frame-file
// The frame file holds the input's rows, packed.
int replayCases(EffectLibrary& library, const std::string& dir, Checker& checker) {
    std::ifstream list(dir + "/cases.txt");
    // If the list cannot be opened the loop body below never runs, and the final check fails as
    // well, so this gives two FAIL lines.
    checker.expect(list.good(), "replay", "cannot read " + dir + "/cases.txt");
    int digests = 0;
    std::string line;
    for (int number = 1; std::getline(list, line); ++number) {
        std::istringstream fields(line);
        std::string depthText, name, frameFile;
        int32_t width = 0, height = 0, inputPadding = 0, outputPadding = 0, direction = 0, invert = 0,
                custom = 0;
        // Read as int because extracting into a uint8_t would take a single character, '2' from
        // "255", instead of the number.
        int alpha = 0, red = 0, green = 0, blue = 0;
        double blur = 0, dilate = 0, feather = 0;
        // Fields are split at white space, so names cannot contain spaces. One missing or
        // malformed field puts the stream in a failed state, which the test of fields below
        // catches; an empty line counts as unusable in the same way.
        fields >> depthText >> name >> width >> height >> inputPadding >> outputPadding >> blur >>
            direction >> dilate >> invert >> custom >> alpha >> red >> green >> blue >> feather >> frameFile;
        const WorldDepth* depth = nullptr;
        for (const WorldDepth& d : allDepths())
            if (depthText == depthName(d)) depth = &d;
        // The exact length the frame file must have: 4 by 3 pixels at 8-bit need 4 * 3 * 4 = 48
        // bytes. An unknown depth counts as 0 bytes a pixel so that no null pointer is read; the
        // test below rejects the line anyway.
        const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height) *
                            static_cast<size_t>(depth ? standalone::pixelSize(*depth) : 0);
        std::ifstream frame(dir + "/" + frameFile, std::ios::binary);
        const std::vector<char> pixels{std::istreambuf_iterator<char>(frame),
                                       std::istreambuf_iterator<char>()};
        if (!fields || depth == nullptr || width <= 0 || height <= 0 || pixels.size() != size) {
            checker.expect(false, "replay",
                           "line " + std::to_string(number) + " or its frame file is unusable");
            continue;
        }

        Host host(library.effectMain(), library.registration());
        EffectWorld* input = host.newWorld(*depth, width, height, inputPadding);
        EffectWorld* output = host.newWorld(*depth, width, height, outputPadding);
        // height is above 0 after the test above, and size is a multiple of it, so the division is
        // exact: 48 bytes in 3 rows give 16.
        const size_t rowBytes = size / static_cast<size_t>(height);
        for (int32_t y = 0; y < height; ++y) {
            std::memcpy(static_cast<char*>(input->data) + static_cast<std::ptrdiff_t>(y) * input->rowbytes,
                        pixels.data() + static_cast<size_t>(y) * rowBytes, rowBytes);
        }
        const RenderCase renderCase{name.c_str(),
                                    blur,
                                    direction,
                                    dilate,
                                    invert != 0,
                                    custom != 0,
                                    ColorArgb8{static_cast<uint8_t>(alpha), static_cast<uint8_t>(red),
                                               static_cast<uint8_t>(green), static_cast<uint8_t>(blue)},
                                    feather,
                                    0,
                                    1};
        std::vector<ParamDef> params = host.defaultParams(*input);
        applyCase(renderCase, params);
        renderAndDigest(host, params, output, *depth, renderCase, checker);
        ++digests;
    }
    // An empty list must not pass: with no digest printed there would be nothing to compare.
    checker.expect(digests > 0, "replay", "no renders listed");
    return digests;
}

}  // namespace
}  // namespace corvel::check

int main(int argc, char** argv) {
    using namespace corvel::check;
    const bool replay = argc == 4 && std::strcmp(argv[2], "--replay") == 0;
    if (argc != 2 && !replay) {
        std::fprintf(stderr, "usage: corvel-library-check <effect library> [--replay DIR]\n");
        return 2;
    }
    Checker checker;
    // Declared ahead of the hosts, so it is destroyed after them: they are built on function
    // pointers into the library.
    EffectLibrary library(argv[1]);
    checker.expect(library.loaded(), "load", library.error());
    EffectMainFunc effectMain = library.effectMain();
    PluginDataEntryFunction2Func registration = library.registration();
    // After a failed load both look-ups return null and leave the load error in place, so it is
    // printed for this check too. If both exports are missing, the text names the second.
    checker.expect(effectMain != nullptr && registration != nullptr, "exports", library.error());

    int digests = 0;
    // Without both exports nothing can be rendered, but the summary is still printed, with
    // digests=0.
    if (effectMain != nullptr && registration != nullptr && replay) {
        digests = replayCases(library, argv[3], checker);
    } else if (effectMain != nullptr && registration != nullptr) {
        if (EffectLibrary::hasResources()) checkResources(library, checker);
        corvel::standalone::Host host(effectMain, registration);
        checkRegistration(host, checker);
        checkGlobalSetup(host, checker);
        checkParamsSetup(host, checker);
        checkAbout(host, checker);
        digests = renderAll(library, checker);
    }
    std::printf("summary checks=%d failures=%d digests=%d\n", checker.checks(), checker.failures(), digests);
    // Flushed while the library is still loaded, so the lines are out even if unloading it ends
    // the process.
    std::fflush(stdout);
    return checker.failures() == 0 ? 0 : 1;
}
