// Frame-numbered file names and frame ranges.
//
// A pattern names one frame number in its file name: a run of N '#' (frame padded with
// zeros to N digits) or printf's %0Nd or %d. Ranges are "A-B" (both included) or a
// single frame "A"; a chunk "K/N" keeps the K-th of N nearly equal consecutive parts
// of a range, so that N machines can share one shot.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvel::cli {

struct FramePattern {
    std::string prefix;  // everything before the frame number
    std::string suffix;  // everything after it
    int digits = 0;      // zero padding; 0: none

    std::string path(long frame) const;
    // The frame number if `path` is this pattern's file for some frame.
    std::optional<long> match(const std::string& path) const;
};

// The pattern in `path`'s file name, or nothing when it names one plain file. A path
// with more than one frame placeholder throws CliError (exit 2).
std::optional<FramePattern> parsePattern(const std::string& path);

struct FrameRange {
    long first = 0;
    long last = 0;
    long count() const { return last - first + 1; }
};

// "A-B" or "A", frames 0 to 999999999 with A <= B; throws CliError (exit 2).
FrameRange parseFrameRange(const std::string& text);

struct Chunk {
    int index = 1;  // 1-based
    int count = 1;
};
// "K/N" with 1 <= K <= N; throws CliError (exit 2).
Chunk parseChunk(const std::string& text);

// The frames of chunk K of N, consecutive: the first (count % N) chunks hold one frame
// more than the others. Nothing when N exceeds the number of frames and K is past them.
std::optional<FrameRange> chunkRange(const FrameRange& range, const Chunk& chunk);
// The same frames one by one.
std::vector<long> chunkFrames(const FrameRange& range, const Chunk& chunk);

// The frames whose files are in the pattern's folder, in increasing order: every entry
// of the pattern's spelling except folders (so that a FIFO or a device named as a frame
// is refused by name rather than passed over).
std::vector<long> existingFrames(const FramePattern& pattern);

// Runs of frames in order, e.g. "3 6-9 12": at most `limit` runs, then " ...".
// Neighbouring runs are joined.
std::string describeRuns(std::vector<FrameRange> runs, std::size_t limit);

}  // namespace corvel::cli
