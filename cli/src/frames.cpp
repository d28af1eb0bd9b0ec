#include "corvel/cli/frames.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "corvel/cli/errors.h"

namespace fs = std::filesystem;

namespace corvel::cli {

namespace {

constexpr std::size_t kMaxFrameDigits = 9;  // frames 0 to 999999999

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A whole non-negative number of at most kMaxFrameDigits digits, nothing else.
std::optional<long> parseFrame(std::string_view text) {
    if (text.empty() || text.size() > kMaxFrameDigits || !std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
    long v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

// Finds one placeholder in `name`: [begin, end) and its padding.
struct Placeholder {
    std::size_t begin, end;
    int digits;
};

std::vector<Placeholder> findPlaceholders(const std::string& name) {
    std::vector<Placeholder> found;
    for (std::size_t i = 0; i < name.size();) {
        if (name[i] == '#') {
            std::size_t j = i;
            while (j < name.size() && name[j] == '#') ++j;
            found.push_back({i, j, static_cast<int>(j - i)});
            i = j;
        } else if (name[i] == '%') {
            std::size_t j = i + 1;
            int digits = 0;
            if (j < name.size() && name[j] == '0') {
                ++j;
                std::size_t k = j;
                while (k < name.size() && isDigit(name[k])) ++k;
                if (k == j || k - j > 2) {
                    ++i;
                    continue;
                }
                digits = std::stoi(name.substr(j, k - j));
                j = k;
            }
            if (j < name.size() && name[j] == 'd') {
                found.push_back({i, j + 1, digits});
                i = j + 1;
            } else {
                ++i;
            }
        } else {
            ++i;
        }
    }
    return found;
}

}  // namespace

std::string FramePattern::path(long frame) const {
    std::string number = std::to_string(frame);
    if (static_cast<int>(number.size()) < digits) number.insert(0, static_cast<std::size_t>(digits) - number.size(), '0');
    return prefix + number + suffix;
}

std::optional<long> FramePattern::match(const std::string& candidate) const {
    if (candidate.size() <= prefix.size() + suffix.size()) return std::nullopt;
    if (candidate.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    if (candidate.compare(candidate.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
    const std::string number = candidate.substr(prefix.size(), candidate.size() - prefix.size() - suffix.size());
    const auto frame = parseFrame(number);
    // Only the spelling this pattern writes counts, so that the file read is the file named.
    if (!frame || path(*frame) != candidate) return std::nullopt;
    return frame;
}

std::optional<FramePattern> parsePattern(const std::string& path) {
    const std::size_t nameStart = path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1;
    const std::string name = path.substr(nameStart);
    const auto found = findPlaceholders(name);
    if (found.empty()) return std::nullopt;
    if (found.size() > 1) throw usageError(path + ": more than one frame number placeholder");
    const Placeholder& p = found.front();
    FramePattern pattern;
    pattern.prefix = path.substr(0, nameStart) + name.substr(0, p.begin);
    pattern.suffix = name.substr(p.end);
    pattern.digits = p.digits;
    return pattern;
}

FrameRange parseFrameRange(const std::string& text) {
    const auto bad = [&](const std::string& why) {
        return usageError("--frames " + text + ": " + why + " (expected A-B or A, frames 0 to 999999999)");
    };
    const auto dash = text.find('-');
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
    if (!k || !n || *k < 1 || *n < *k || *n > 10000) throw bad();
    return {static_cast<int>(*k), static_cast<int>(*n)};
}

std::optional<FrameRange> chunkRange(const FrameRange& range, const Chunk& chunk) {
    const long total = range.count();
    const long n = chunk.count;
    const long k = chunk.index - 1;
    const long base = total / n;
    const long extra = total % n;
    const long begin = range.first + k * base + std::min(k, extra);
    const long size = base + (k < extra ? 1 : 0);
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
    std::sort(runs.begin(), runs.end(), [](const FrameRange& a, const FrameRange& b) { return a.first < b.first; });
    std::vector<FrameRange> joined;
    for (const FrameRange& r : runs) {
        if (!joined.empty() && r.first <= joined.back().last + 1) joined.back().last = std::max(joined.back().last, r.last);
        else joined.push_back(r);
    }
    std::string text;
    for (std::size_t i = 0; i < joined.size(); ++i) {
        if (i == limit) return text + " ...";
        if (i) text += ' ';
        text += std::to_string(joined[i].first);
        if (joined[i].last != joined[i].first) text += "-" + std::to_string(joined[i].last);
    }
    return text;
}

std::vector<long> existingFrames(const FramePattern& pattern) {
    const fs::path folderPart = fs::path(pattern.prefix).parent_path();
    const fs::path folder = folderPart.empty() ? fs::path(".") : folderPart;
    std::vector<long> frames;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entryError;  // a link to nothing is a frame (refused as missing), not the end of the listing
        if (it->is_directory(entryError)) continue;
        const std::string candidate =
            folderPart.empty() ? it->path().filename().string() : (folderPart / it->path().filename()).string();
        if (const auto frame = pattern.match(candidate)) frames.push_back(*frame);
    }
    std::sort(frames.begin(), frames.end());
    return frames;
}

}  // namespace corvel::cli
