// Frame patterns, ranges and chunks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tuple>

#include "corvel/cli/errors.h"
#include "corvel/cli/frames.h"
#include "test_support.h"

namespace corvel::cli {
namespace {

TEST(Pattern, PlaceholdersAndPaths) {
    struct Case {
        const char* pattern;
        long frame;
        const char* path;
    };
    const Case cases[] = {
        {"shot.####.exr", 1001, "shot.1001.exr"},
        {"shot.####.exr", 7, "shot.0007.exr"},
        {"shot.####.exr", 123456, "shot.123456.exr"},
        {"a/b/shot_%04d.png", 12, "a/b/shot_0012.png"},
        {"x%d.tif", 5, "x5.tif"},
        {"##.png", 3, "03.png"},
        {"dir.####/f.#.png", 4, "dir.####/f.4.png"},  // only the file name carries the frame
        // printf's forms: a width pads with spaces, a 0 flag (given once or more) with zeros
        {"s.%4d.png", 7, "s.   7.png"},
        {"s.%0004d.png", 7, "s.0007.png"},
        {"s.%9d.png", 12345, "s.    12345.png"},
        {"s.%0d.png", 42, "s.42.png"},
        // "%%" is one '%', also beside the frame number and in the folder
        {"50%%done.%04d.png", 3, "50%done.0003.png"},
        {"a%%/%%%d.png", 8, "a%/%8.png"},
        {"a%%b.%03d.png", 1, "a%b.001.png"},
        {"odd%.#.png", 2, "odd%.2.png"},  // a '%' of no form is kept
        // doubled, trailing and "." folder parts are one spelling
        {"/x//y///a.####.png", 5, "/x/y/a.0005.png"},
        {"/x/./a.####.png", 5, "/x/a.0005.png"},
        {"./a.####.png", 5, "./a.0005.png"},
        {"//a.##.png", 5, "/a.05.png"},
        // negative frames as printf writes them: the width counts the sign
        {"shot.####.exr", -2, "shot.-002.exr"},
        {"shot.####.exr", -12345, "shot.-12345.exr"},
        {"s.%04d.png", -7, "s.-007.png"},
        {"s.%4d.png", -7, "s.  -7.png"},
        {"x%d.tif", -5, "x-5.tif"},
        {"s.#########.png", -999999999, "s.-999999999.png"},
    };
    for (const auto& c : cases) {
        const auto p = parsePattern(c.pattern);
        ASSERT_TRUE(p) << c.pattern;
        EXPECT_EQ(p->path(c.frame), c.path) << c.pattern;
        EXPECT_EQ(p->match(c.path), c.frame) << c.pattern;
    }
}

TEST(Pattern, PlainNamesAndBadPatterns) {
    for (const char* plain : {"shot.exr", "100%.png", "50%%done.png", "a%-5d.png", "a%+d.png", "dir/%s.png", "a%5x.png"})
        EXPECT_FALSE(parsePattern(plain)) << plain;
    EXPECT_THROW(parsePattern("a.##.b.##.png"), CliError);
    EXPECT_THROW(parsePattern("a.%04d.%d.png"), CliError);
    EXPECT_THROW(parsePattern("take#2.%03d.png"), CliError);  // a # and a %d
    for (const char* wide : {"a.%10d.png", "a.%012d.png", "a.%123d.png", "a.##########.png"}) {
        try {
            parsePattern(wide);
            ADD_FAILURE() << wide;
        } catch (const CliError& e) {
            EXPECT_NE(std::string(e.what()).find("more than 9 characters"), std::string::npos) << e.what();
        }
    }
}

TEST(Pattern, NormalFolders) {
    const std::pair<const char*, const char*> cases[] = {
        {"/x/", "/x"},   {"/x//", "/x"}, {"//x///y/", "/x/y"}, {"/", "/"},     {"//", "/"},
        {"a/./b", "a/b"}, {"a/.", "a"},  {"./a", "./a"},       {"a/../b", "a/../b"}, {".", "."},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalFolders(in), out) << in;
}

TEST(Pattern, MatchOnlyTheWrittenSpelling) {
    const auto p = parsePattern("s.####.png");
    EXPECT_FALSE(p->match("s.12.png"));    // not padded as the pattern writes it
    EXPECT_FALSE(p->match("s.01a2.png"));
    EXPECT_FALSE(p->match("s..png"));
    EXPECT_FALSE(p->match("t.0012.png"));
    EXPECT_EQ(p->match("s.0012.png"), 12);
    const auto spaced = parsePattern("s.%3d.png");
    EXPECT_EQ(spaced->match("s.  7.png"), 7);
    EXPECT_EQ(spaced->match("s.1234.png"), 1234);
    EXPECT_FALSE(spaced->match("s.007.png"));
    EXPECT_FALSE(spaced->match("s. 7.png"));
    EXPECT_FALSE(spaced->match("s.   .png"));
    EXPECT_FALSE(p->match("s.00-2.png"));
    EXPECT_FALSE(p->match("s.-0.png"));
    EXPECT_FALSE(p->match("s.-0002.png"));
    EXPECT_EQ(p->match("s.-002.png"), -2);
    EXPECT_FALSE(spaced->match("s.- 7.png"));
    EXPECT_EQ(spaced->match("s. -7.png"), -7);
}

TEST(Range, Parse) {
    EXPECT_EQ(parseFrameRange("1001-1100").first, 1001);
    EXPECT_EQ(parseFrameRange("1001-1100").last, 1100);
    EXPECT_EQ(parseFrameRange("7").count(), 1);
    const std::tuple<const char*, long, long> signed_[] = {
        {"-3", -3, -3}, {"-10--1", -10, -1}, {"-5-20", -5, 20}, {"-999999999-999999999", -999999999, 999999999}};
    for (const auto& [text, first, last] : signed_) {
        EXPECT_EQ(parseFrameRange(text).first, first) << text;
        EXPECT_EQ(parseFrameRange(text).last, last) << text;
    }
    for (const char* bad : {"", "-", "a-b", "5-2", "1-", "--3", "-3-", "-1--3", "1-2-3", "1.5-3", "1 - 3", "1234567890",
                            "-1234567890"})
        EXPECT_THROW(parseFrameRange(bad), CliError) << bad;
}

TEST(Chunk, ParseAndSplit) {
    EXPECT_EQ(parseChunk("2/4").index, 2);
    EXPECT_EQ(parseChunk("2/4").count, 4);
    for (const char* bad : {"", "0/4", "5/4", "2", "2/", "/4", "a/b", "1/0"}) EXPECT_THROW(parseChunk(bad), CliError) << bad;

    // 10 frames in 4 chunks: 3, 3, 2, 2, covering each frame once and in order.
    const FrameRange range{1001, 1010};
    std::vector<long> all;
    const std::size_t sizes[] = {3, 3, 2, 2};
    for (int k = 1; k <= 4; ++k) {
        const auto frames = chunkFrames(range, {k, 4});
        EXPECT_EQ(frames.size(), sizes[k - 1]) << k;
        all.insert(all.end(), frames.begin(), frames.end());
    }
    ASSERT_EQ(all.size(), 10u);
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], 1001 + static_cast<long>(i));

    EXPECT_EQ(chunkFrames(range, {1, 1}).size(), 10u);
    EXPECT_EQ(chunkFrames({5, 6}, {3, 3}).size(), 0u);  // more chunks than frames

    // The same parts as ranges, without a frame list: the last of four parts of the
    // widest range, and an empty part.
    const auto last = chunkRange({0, 999999999}, {4, 4});
    ASSERT_TRUE(last);
    EXPECT_EQ(last->first, 750000000);
    EXPECT_EQ(last->last, 999999999);
    const auto second = chunkRange(range, {2, 4});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first, 1004);
    EXPECT_EQ(second->last, 1006);
    EXPECT_FALSE(chunkRange({5, 6}, {3, 3}));
}

TEST(Runs, JoinedSortedAndCut) {
    EXPECT_EQ(describeRuns({}, 20), "");
    EXPECT_EQ(describeRuns({{6, 6}, {3, 3}}, 20), "3 6");
    EXPECT_EQ(describeRuns({{7, 9}, {2, 4}, {5, 6}, {12, 12}}, 20), "2-9 12");
    EXPECT_EQ(describeRuns({{7, 9}, {2, 4}, {12, 12}}, 20), "2-4 7-9 12");
    EXPECT_EQ(describeRuns({{6, 999999999}, {2, 4}}, 20), "2-4 6-999999999");
    EXPECT_EQ(describeRuns({{1, 1}, {3, 3}, {5, 5}, {7, 7}}, 2), "1 3 ...");
}

TEST(Existing, FindsFramesOfThePatternOnly) {
    testing::ScratchDir dir;
    for (const char* name : {"s.0003.png", "s.0001.png", "s.12.png", "s.0002.tif", "t.0004.png"})
        testing::writeText(dir / name, "x");
    std::filesystem::create_directory(dir / "s.0005.png");  // a folder is no frame
    // A FIFO and a link to nothing are frames, so that reading them fails by name.
    ASSERT_EQ(::mkfifo((dir / "s.0006.png").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "nothing", dir / "s.0007.png");
    testing::writeText(dir / "s.0008.png", "x");
    const auto frames = existingFrames(*parsePattern(dir / "s.####.png"));
    EXPECT_EQ(frames, (std::vector<long>{1, 3, 6, 7, 8}));
}

// A folder given with a trailing or doubled slash finds the same frames, named in the
// pattern's own spelling.
TEST(Existing, FolderSpellingDoesNotMatter) {
    testing::ScratchDir dir;
    for (const char* name : {"a.0001.png", "a.0002.png", "b.0003.png"}) testing::writeText(dir / name, "x");
    const std::string folder = dir.path().string();
    for (const std::string& spelling : {folder + "/", folder + "//", folder + "/./", folder + "///"}) {
        const auto p = parsePattern(spelling + "a.####.png");
        ASSERT_TRUE(p) << spelling;
        EXPECT_EQ(existingFrames(*p), (std::vector<long>{1, 2})) << spelling;
        EXPECT_EQ(p->path(1), folder + "/a.0001.png");
    }
}

// Which reading a render's IN and OUT get: an existing file is that file, a name that
// does not exist may be a pattern, --literal takes both as names.
TEST(Names, ExistingFilesBeforePatterns) {
    testing::ScratchDir dir;
    for (const char* name : {"take#2.png", "50%done.png", "s.0001.png", "out#.png"}) testing::writeText(dir / name, "x");
    struct Case {
        std::string in, out;
        bool literal;
        bool inPattern;     // IN read as a pattern
        const char* note;   // text the note holds, "" for none
        const char* error;  // text the refusal holds, nullptr when accepted
    };
    const Case cases[] = {
        {"take#2.png", "o.png", false, false, "an existing file, read as that one file", nullptr},
        {"50%done.png", "o.png", false, false, "an existing file", nullptr},
        {"plain.png", "o.png", false, false, "", nullptr},  // missing: refused later as no such file
        {"s.####.png", "o.####.png", false, true, "", nullptr},
        {"s.%04d.png", "o.%d.png", false, true, "", nullptr},
        {"s.####.png", "o.png", false, false, "", "the output must name frames too"},
        {"take#2.png", "o.####.png", false, false, "", "--literal writes a file of this very name"},
        {"take#2.png", "out#.png", false, false, "an existing file", nullptr},  // OUT exists: replaced
        {"plain.png", "o.####.png", false, false, "", "not a frame pattern, while the output"},
        {"s.####.png", "o.####.png", true, false, "", nullptr},
        {"take#2.png", "o.####.png", true, false, "", nullptr},
        {"s.%10d.png", "o.png", false, false, "", "more than 9 characters"},
    };
    for (const auto& c : cases) {
        const std::string label = c.in + " " + c.out + (c.literal ? " --literal" : "");
        try {
            const RenderNames names = readRenderNames(dir / c.in, dir / c.out, c.literal);
            EXPECT_FALSE(c.error) << label;
            EXPECT_EQ(names.in.has_value(), c.inPattern) << label;
            EXPECT_EQ(names.out.has_value(), c.inPattern) << label;
            if (*c.note) EXPECT_NE(names.note.find(c.note), std::string::npos) << label << ": " << names.note;
            else EXPECT_EQ(names.note, "") << label;
        } catch (const CliError& e) {
            ASSERT_TRUE(c.error) << label << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << label << ": " << e.what();
            EXPECT_EQ(e.exitCode(), kExitUsage);
        }
    }
}

}  // namespace
}  // namespace corvel::cli
