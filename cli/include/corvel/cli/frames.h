// Frame-numbered file names and frame ranges.
//
// A pattern names one frame number in its file name: a run of N '#' (frame padded with
// zeros to N digits) or one of printf's forms %d, %Nd (padded with spaces to N
// characters) and %0Nd (padded with zeros; "%0004d" is "%04d"), N from 1 to 9 (for
// '#' too). Negative frames are written as printf writes them: "-002" for -2 in ####. In a
// pattern "%%" is a literal '%'; a '%' that starts none of these forms is kept as it is.
// The folder is normalised (doubled and trailing slashes, "/./"), so that
// "/x//a.####.png" and "/x/a.####.png" name the same frames. Ranges are "A-B" (both
// included) or a single frame "A"; a chunk "K/N" keeps the K-th of N nearly equal
// consecutive parts of a range, so that N machines can share one shot.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvel::cli {

struct FramePattern {
    std::string prefix;  // everything before the frame number
    std::string suffix;  // everything after it
    int digits = 0;      // padding to this many characters; 0: none
    char pad = '0';      // '0', or ' ' for printf's %Nd

    std::string path(long frame) const;
    // The frame number if `path` is this pattern's file for some frame.
    std::optional<long> match(const std::string& path) const;
};

// The pattern in `path`'s file name, or nothing when it names one plain file. A path
// with more than one frame placeholder, or a width over 9, throws CliError (exit 2).
std::optional<FramePattern> parsePattern(const std::string& path);

// `path` with runs of '/' as one and "/./" as '/', without a trailing '/' (except for
// "/" itself); ".." and links are left alone, since resolving them lexically can name
// another folder.
std::string normalFolders(const std::string& path);

struct FrameRange {
    long first = 0;
    long last = 0;
    long count() const { return last - first + 1; }
};

// "A-B" or "A", frames -999999999 to 999999999 with A <= B ("-10--1", "-5-20");
// throws CliError (exit 2).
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
// is refused by name rather than passed over). None when the folder does not exist;
// throws CliError (exit 2) when it cannot be listed.
std::vector<long> existingFrames(const FramePattern& pattern);

// How a render's IN and OUT are read: each one file (nothing) or a frame pattern.
struct RenderNames {
    std::optional<FramePattern> in, out;
    std::string note;  // said when a name that reads as a pattern was taken as a file
};
// An IN that names an existing entry is that file, whatever characters its name holds;
// only a name that does not exist is read as a frame pattern. `literal` (--literal)
// takes both names as they are. A pattern IN needs a pattern OUT; a file IN takes OUT as
// one file when it exists or holds no placeholder (else OUT is refused, since frames
// would be written to one file). Throws CliError (exit 2) saying which reading was taken.
RenderNames readRenderNames(const std::string& in, const std::string& out, bool literal);

// Whether `path` is read as a frame pattern: it names no existing entry and its file
// name holds a frame number placeholder (one that parsePattern accepts).
bool readsAsPattern(const std::string& path);

// Runs of frames in order, e.g. "3 6-9 12": at most `limit` runs, then " ...".
// Neighbouring runs are joined.
std::string describeRuns(std::vector<FrameRange> runs, std::size_t limit);

}  // namespace corvel::cli
