// Loads the effect library by path, checks what a host sees before and around rendering
// (exports, on Windows the PiPL and version resources, registration, global set-up,
// parameter set-up, about) and renders the test frames at every depth, printing one
// digest line per output. Builds for Windows and Linux from the same sources, so the two
// builds' digest lines can be compared.
//
//   corvel-library-check <library>
//
// Output: "ok <check>" or "FAIL <check>: <why>" lines, "digest ..." lines, and a last line
// "summary checks=<n> failures=<n> digests=<n>". Exit status 0 only when nothing failed.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "corvel/shell/pipl.h"
#include "corvel/standalone/standalone_host.h"
#include "effect_library.h"
#include "render_cases.h"

namespace corvel::check {
namespace {

using standalone::Host;
using standalone::WorldDepth;

// Tallies results for the whole run. One instance is passed by reference through all the checks,
// so main can take the summary counts and the exit status from it.
class Checker {
public:
    // Records one check whether it passes or not, so failures can never exceed checks. Callers
    // build the why text before the call even when the check passes, so that expression must be
    // valid in both outcomes.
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

// Formats the bit pattern, zero-padded to eight digits: -1 gives 0xffffffff and 0x80601 gives
// 0x00080601. The cast matches the unsigned type PRIx32 expects, and the longest result is ten
// characters plus the terminator, which fits the buffer.
std::string hex32(int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIx32, static_cast<uint32_t>(value));
    return text;
}

// Makes exactly two checks on every path, so a build that skips this function reports two fewer in
// its summary.
void checkResources(EffectLibrary& library, Checker& checker) {
    const auto pipl = library.resource("PIPL", kPiplResourceId, kPiplLanguage);
    const std::vector<uint8_t> expected = piplBytes();
    if (!pipl) {
        checker.expect(false, "pipl-resource", "no resource PIPL 16000, language 1033");
    } else {
        // Walks the common prefix, stopping at the first mismatch or at the end of the shorter
        // sequence. If the resource has 10 bytes and the generator 12, and the first 10 agree, the
        // result is 10. It only serves the failure text; the vector comparison decides the check,
        // so a difference in length fails too.
        size_t firstDifference = 0;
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
    // Both the condition and the message test version before dereferencing it, because the message
    // is built even when there is no version resource.
    checker.expect(version && version->fileVersion == "1.0.0.1" && version->productName == "Corvel",
                   "version-resource",
                   version ? "file version " + version->fileVersion + ", product " + version->productName
                           : "no version resource");
}

// The accounts must show exactly one registration, so this needs a host on which no earlier
// registration has been counted. The message spells out the fields because a single mismatch fails
// the whole check.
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

void checkGlobalSetup(Host& host, Checker& checker) {
    OutData out{};
    out.version = -1;  // assigned, not combined with what was there
    // With every bit already set, OR-ing a flag in would leave 0xffffffff, so the exact
    // comparisons below pass only if the effect overwrites the fields.
    out.outFlags = -1;
    out.outFlags2 = -1;
    const HostError result = host.globalSetup(&out);
    checker.expect(result == kErrNone && out.version == 0x00080601 && out.outFlags == 0x02000000 &&
                       out.outFlags2 == 0x08000000,
                   "global-setup",
                   "result " + std::to_string(result) + ", version " + hex32(out.version) + ", flags " +
                       hex32(out.outFlags) + ", flags2 " + hex32(out.outFlags2));
}

// Expects nine added parameters but a reported count of ten, since an effect's count also includes
// its input layer, which is not added here.
void checkParamsSetup(Host& host, Checker& checker) {
    OutData out{};
    std::vector<ParamDef> recorded;
    const HostError result = host.paramsSetup(&out, &recorded);
    // Doubles as the loop guard: a wrong number of parameters skips the loop, and the first bad
    // entry ends it. Ids must run from 1 to 9 in the order added, each with index -1 in the
    // matching add call.
    bool idsInOrder = recorded.size() == 9;
    for (size_t i = 0; idsInOrder && i < recorded.size(); ++i) {
        idsInOrder = recorded[i].id == static_cast<int32_t>(i + 1) && host.addParamCalls()[i].index == -1;
    }
    checker.expect(result == kErrNone && out.numParams == 10 && idsInOrder, "params-setup",
                   "result " + std::to_string(result) + ", " + std::to_string(recorded.size()) +
                       " parameters added, count " + std::to_string(out.numParams));
}

void checkAbout(Host& host, Checker& checker) {
    OutData out{};
    const HostError result = host.about(&out);
    const std::string expected = "Corvel v1.0\rFast edge blur, dilate / erode and custom edge color.";
    // The length is bounded by the array, so a message that fills it without a terminator is not
    // read past its end.
    const std::string text(out.message, strnlen(out.message, sizeof out.message));
    checker.expect(result == kErrNone && text == expected, "about",
                   "result " + std::to_string(result) + ", text '" + text + "'");
}

// Renders every case at every depth through fresh hosts and prints the digests.
int renderAll(EffectLibrary& library, Checker& checker) {
    int digests = 0;
    for (WorldDepth depth : allDepths()) {
        for (const RenderCase& renderCase : renderCases()) {
            const std::string name = std::string("render ") + depthName(depth) + "/" + renderCase.name;
            // A new host for each case keeps accounts, worlds and the thread setting of one render
            // from affecting the next.
            Host host(library.effectMain(), library.registration());
            host.setIterateThreads(renderCase.iterateThreads);
            EffectWorld* input = host.newWorld(depth, kFrameWidth, kFrameHeight, renderCase.padding);
            EffectWorld* output = host.newWorld(depth, kFrameWidth, kFrameHeight, renderCase.padding);
            fillFrame(*input, depth);
            std::vector<ParamDef> params = host.defaultParams(*input);
            applyCase(renderCase, params);
            // Reset after the frames and parameters are prepared, so that the accounts checked
            // below cover the render call alone.
            host.resetAccounts();

            const HostError result = host.render(params, output);
            const standalone::Accounts& accounts = host.accounts();
            // A successful result is not enough: the effect must also have released every world
            // and suite it took, made no bad calls and left the guards intact.
            checker.expect(result == kErrNone && accounts.worldsAlive == 0 && accounts.suitesHeld == 0 &&
                               accounts.badCalls == 0 && accounts.guardFaults == 0 && host.allGuardsIntact(),
                           name,
                           "result " + std::to_string(result) + ", worlds alive " +
                               std::to_string(accounts.worldsAlive) + ", suites held " +
                               std::to_string(accounts.suitesHeld) + ", bad calls " +
                               std::to_string(accounts.badCalls) + ", guard faults " +
                               std::to_string(accounts.guardFaults));
            // Printed even when the check above failed, so each depth and case pair yields a
            // digest line and two builds' outputs still line up.
            std::printf("%s\n", digestLine(depth, renderCase, digestPixels(*output, depth)).c_str());
            ++digests;
        }
    }
    return digests;
}

}  // namespace
}  // namespace corvel::check

int main(int argc, char** argv) {
    using namespace corvel::check;
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvel-library-check <effect library>\n");
        // Status 2 separates wrong usage from a run with failed checks, which returns 1.
        return 2;
    }
    Checker checker;
    // Declared before any host, so it is destroyed after them; the hosts are given entry points
    // that come from this library.
    EffectLibrary library(argv[1]);
    checker.expect(library.loaded(), "load", library.error());
    EffectMainFunc effectMain = library.effectMain();
    PluginDataEntryFunction2Func registration = library.registration();
    checker.expect(effectMain != nullptr && registration != nullptr, "exports", library.error());

    int digests = 0;
    // Without both entry points no host can be driven, so the remaining checks are skipped. The
    // summary is still printed, with digests=0, and the failed exports check makes the exit status
    // 1.
    if (effectMain != nullptr && registration != nullptr) {
        if (EffectLibrary::hasResources()) checkResources(library, checker);
        // The four checks below share this host, with registration first; rendering creates its
        // own hosts.
        corvel::standalone::Host host(effectMain, registration);
        checkRegistration(host, checker);
        checkGlobalSetup(host, checker);
        checkParamsSetup(host, checker);
        checkAbout(host, checker);
        digests = renderAll(library, checker);
    }
    std::printf("summary checks=%d failures=%d digests=%d\n", checker.checks(), checker.failures(), digests);
    std::fflush(stdout);
    return checker.failures() == 0 ? 0 : 1;
}
