#include "corvel/cli/frames.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "corvel/cli/errors.h"

namespace fs = std::filesystem;

namespace corvel::cli {

namespace {

constexpr std::size_t kMaxFrameDigits = 9;  // frames -999999999 to 999999999

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A whole number of at most kMaxFrameDigits digits after an optional '-', nothing else.
// Negative frames are common in shots with handles before the first frame (-5 to 0).
std::optional<long> parseFrame(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty() || digits.size() > kMaxFrameDigits || !std::all_of(digits.begin(), digits.end(), isDigit))
        return std::nullopt;
    long v = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return negative ? -v : v;
}

constexpr int kMaxWidth = 9;  // a padding past the longest frame number would match no file

// One placeholder in a file name: [begin, end), its padding and pad character.
struct Placeholder {
    std::size_t begin, end;
    int digits;
    char pad;
};

// The placeholders of `name`: runs of '#', and printf's %d, %Nd and %0Nd ("%%" is a
// literal '%' and never starts one). Throws CliError for a width over kMaxWidth.
std::vector<Placeholder> findPlaceholders(const std::string& name, const std::string& path) {
    std::vector<Placeholder> found;
    for (std::size_t i = 0; i < name.size();) {
        if (name[i] == '#') {
            std::size_t j = i;
            while (j < name.size() && name[j] == '#') ++j;
            if (j - i > static_cast<std::size_t>(kMaxWidth))
                throw usageError(path + ": " + name.substr(i, j - i) + " pads frame numbers to more than " +
                                 std::to_string(kMaxWidth) + " characters");
            found.push_back({i, j, static_cast<int>(j - i), '0'});
            i = j;
            continue;
        }
        if (name[i] != '%') {
            ++i;
            continue;
        }
        if (i + 1 < name.size() && name[i + 1] == '%') {
            i += 2;
            continue;
        }
        std::size_t j = i + 1;
        bool zeros = false;
        for (; j < name.size() && name[j] == '0'; ++j) zeros = true;
        std::size_t k = j;
        while (k < name.size() && isDigit(name[k])) ++k;
        if (k == name.size() || name[k] != 'd') {
            ++i;  // a '%' of no form: kept as it is
            continue;
        }
        int width = 0;
        if (k > j) {
            if (k - j > 2 || std::stoi(name.substr(j, k - j)) > kMaxWidth)
                throw usageError(path + ": " + name.substr(i, k + 1 - i) + " pads frame numbers to more than " +
                                 std::to_string(kMaxWidth) + " characters");
            width = std::stoi(name.substr(j, k - j));
        }
        found.push_back({i, k + 1, width, zeros ? '0' : ' '});
        i = k + 1;
    }
    return found;
}

// printf's reading of the text around the placeholder: "%%" is '%'.
std::string unescapePercent(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        // Skips the second '%' of a pair: "100%%" becomes "100%", and a lone '%' stays.
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
    }
    return out;
}

}  // namespace

std::string FramePattern::path(long frame) const {
    // As printf writes it: the width counts a minus sign, zeros go after it, spaces before.
    std::string number = std::to_string(frame);
    if (static_cast<int>(number.size()) < digits)
        number.insert(pad == '0' && frame < 0 ? 1 : 0, static_cast<std::size_t>(digits) - number.size(), pad);
    return prefix + number + suffix;
}

// The inverse of path(): strips prefix, suffix and space padding, parses the rest and writes it
// back to compare. With four digits "00012" parses as 12, but path(12) has "0012", so that file is
// refused.
std::optional<long> FramePattern::match(const std::string& candidate) const {
    // Demands at least one character between prefix and suffix; it also keeps the two from
    // overlapping and the subtractions below from wrapping around.
    if (candidate.size() <= prefix.size() + suffix.size()) return std::nullopt;
    if (candidate.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    if (candidate.compare(candidate.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
    std::string_view number(candidate);
    number = number.substr(prefix.size(), candidate.size() - prefix.size() - suffix.size());
    // For nothing but spaces the search returns npos; std::min cuts that to the length, and
    // parseFrame then refuses the empty text.
    if (pad == ' ') number.remove_prefix(std::min(number.find_first_not_of(' '), number.size()));
    const auto frame = parseFrame(number);
    // Only the spelling this pattern writes counts, so that the file read is the file named.
    if (!frame || path(*frame) != candidate) return std::nullopt;
    return frame;
}

// Works on the text alone: ".." and links are left as they are, and so is a leading "./".
// "a//b/./c/" becomes "a/b/c", and "/" stays "/".
std::string normalFolders(const std::string& path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/') {
            if (!out.empty() && out.back() == '/') continue;  // "//" is "/"
            // "/./" is "/": the '.' already written is taken back
            if (out.size() >= 2 && out.back() == '.' && out[out.size() - 2] == '/') {
                out.pop_back();
                continue;
            }
        }
        out += path[i];
    }
    if (out.size() >= 2 && out.back() == '.' && out[out.size() - 2] == '/') out.pop_back();  // a final "/."
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::optional<FramePattern> parsePattern(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // Placeholders count only in the last path component; a '#' in a folder name is plain text.
    const std::string name = path.substr(nameStart);
    const auto found = findPlaceholders(name, path);
    if (found.empty()) return std::nullopt;
    if (found.size() > 1) throw usageError(path + ": more than one frame number placeholder");
    const Placeholder& p = found.front();
    // The slash is passed along so that the root folder arrives as "/" rather than as nothing.
    // Other folders lose it in normalFolders and get it back below.
    std::string folder = slash == std::string::npos ? std::string() : normalFolders(path.substr(0, nameStart));
    if (!folder.empty() && folder.back() != '/') folder += '/';
    FramePattern pattern;
    // Unescaping waits until now because p.begin and p.end index the escaped name. It covers the
    // folder too, where "%%" also stands for '%'.
    pattern.prefix = unescapePercent(folder + name.substr(0, p.begin));
    pattern.suffix = unescapePercent(name.substr(p.end));
    pattern.digits = p.digits;
    pattern.pad = p.pad;
    return pattern;
}

FrameRange parseFrameRange(const std::string& text) {
    const auto bad = [&](const std::string& why) {
        return usageError("--frames " + text + ": " + why + " (expected A-B or A, frames -999999999 to 999999999)");
    };
    const auto dash = text.find('-', 1);  // a first '-' is the first frame's sign
    const auto first = parseFrame(std::string_view(text).substr(0, dash));
    const auto last = dash == std::string::npos ? first : parseFrame(std::string_view(text).substr(dash + 1));
    if (!first || !last) throw bad("not a frame range");
    if (*last < *first) throw bad("the last frame comes before the first");
    return {*first, *last};
}

Chunk parseChunk(const std::string& text) {
    const auto slash = text.find('/');
    const auto bad = [&] { return usageError("--chunk " + text + ": expected K/N with 1 <= K <= N <= 10000"); };
    if (slash == std::string::npos) throw bad();
    const auto k = parseFrame(std::string_view(text).substr(0, slash));
    const auto n = parseFrame(std::string_view(text).substr(slash + 1));
    // The upper limit also makes the narrowing to int below lossless.
    if (!k || !n || *k < 1 || *n < *k || *n > 10000) throw bad();
    return {static_cast<int>(*k), static_cast<int>(*n)};
}

// Splits the range into chunk.count contiguous parts whose sizes differ by at most one, the longer
// ones first: 1-10 in three chunks is 1-4, 5-7 and 8-10. The chunk must satisfy 1 <= index <=
// count, as parseChunk ensures; a count of 0 would divide by zero.
std::optional<FrameRange> chunkRange(const FrameRange& range, const Chunk& chunk) {
    const long total = range.count();
    const long n = chunk.count;
    const long k = chunk.index - 1;
    const long base = total / n;
    const long extra = total % n;
    // std::min(k, extra) is how many of the chunks before this one took an extra frame.
    const long begin = range.first + k * base + std::min(k, extra);
    const long size = base + (k < extra ? 1 : 0);
    // With more chunks than frames the later ones are empty: three frames in five chunks leave
    // nothing for chunks 4 and 5.
    if (size <= 0) return std::nullopt;
    return FrameRange{begin, begin + size - 1};
}

std::vector<long> chunkFrames(const FrameRange& range, const Chunk& chunk) {
    std::vector<long> frames;
    if (const auto part = chunkRange(range, chunk))
        for (long f = part->first; f <= part->last; ++f) frames.push_back(f);
    return frames;
}

std::string describeRuns(std::vector<FrameRange> runs, std::size_t limit) {
    // Once sorted by first frame, a run can only touch the last joined one, so a single pass is
    // enough.
    std::sort(runs.begin(), runs.end(), [](const FrameRange& a, const FrameRange& b) { return a.first < b.first; });
    std::vector<FrameRange> joined;
    for (const FrameRange& r : runs) {
        // The + 1 joins neighbours as well as overlaps: 1-3 and 4-6 become 1-6. std::max keeps the
        // longer end when one run lies inside another, as 2-3 does in 1-10.
        if (!joined.empty() && r.first <= joined.back().last + 1) joined.back().last = std::max(joined.back().last, r.last);
        else joined.push_back(r);
    }
    std::string text;
    for (std::size_t i = 0; i < joined.size(); ++i) {
        // `limit` counts joined runs, and the dots appear only if at least one more is left.
        if (i == limit) return text + " ...";
        if (i) text += ' ';
        text += std::to_string(joined[i].first);
        if (joined[i].last != joined[i].first) text += "-" + std::to_string(joined[i].last);
    }
    return text;
}

namespace {

bool entryExists(const std::string& path) {
    std::error_code ec;
    // The link itself is looked at, not its target, so a dangling link counts as existing. An
    // entry that cannot be examined counts as absent.
    return fs::exists(fs::symlink_status(path, ec));
}

// The pattern `path` would be read as, or nothing (also for a name that fails as one).
std::optional<FramePattern> patternIfAny(const std::string& path) {
    try {
        return parsePattern(path);
    } catch (const CliError&) {
        return std::nullopt;
    }
}

}  // namespace

bool readsAsPattern(const std::string& path) { return !entryExists(path) && patternIfAny(path); }

// What exists on disk wins over how a name reads. On return either both patterns are set or
// neither is, which means one file in and one file out.
RenderNames readRenderNames(const std::string& in, const std::string& out, bool literal) {
    RenderNames names;
    if (literal) return names;
    if (entryExists(in)) {
        if (patternIfAny(in))
            names.note = in + ": an existing file, read as that one file, not as a frame pattern";
        if (!entryExists(out) && patternIfAny(out))
            throw usageError(out + ": the input " + in +
                             " is one existing file, so the output is one file too; this name reads as a frame "
                             "pattern (--literal writes a file of this very name)");
        return names;
    }
    // Unlike patternIfAny, this lets the error of a malformed pattern through, as there is no file
    // of that name to fall back on.
    names.in = parsePattern(in);
    if (!names.in) {
        if (!entryExists(out) && patternIfAny(out))
            throw usageError(in + ": no such file, and not a frame pattern, while the output " + out +
                             " names frames (#### or %04d)");
        return names;
    }
    names.out = parsePattern(out);
    if (!names.out)
        throw usageError(out + ": the output must name frames too (#### or %04d), since no file is named " + in +
                         " and it is read as a frame pattern");
    return names;
}

std::vector<long> existingFrames(const FramePattern& pattern) {
    // The folder as the pattern spells it (normalised by parsePattern), so that each
    // entry's name is compared in the very spelling the pattern writes.
    const std::size_t slash = pattern.prefix.find_last_of('/');
    const std::string folderPart = slash == std::string::npos ? std::string() : pattern.prefix.substr(0, slash + 1);
    const fs::path folder = folderPart.empty() ? fs::path(".") : fs::path(folderPart);
    std::vector<long> frames;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that is not there holds no frame; one that cannot be listed says why.
    const auto refuse = [&] {
        return usageError(folder.string() + ": cannot list the folder of the frames (" + ec.message() + ")");
    };
    if (ec && ec != std::errc::no_such_file_or_directory) throw refuse();
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code entryError;  // a link to nothing is a frame (refused as missing), not the end of the listing
        if (it->is_directory(entryError)) continue;
        const std::string candidate = folderPart + it->path().filename().string();
        if (const auto frame = pattern.match(candidate)) frames.push_back(*frame);
    }
    if (ec) throw refuse();
    std::sort(frames.begin(), frames.end());
    return frames;
}

}  // namespace corvel::cli
