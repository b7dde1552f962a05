/*
 * Checks the string helpers against tables of inputs with their expected results. The split, trim
 * and number helpers write through an argument, so the tests preload or reuse that argument and
 * then look at what it holds after the call. The tables put ordinary input next to the edges:
 * empty text, empty separators, blanks, bounds and overflow.
 */
#include "sdk/StrUtils.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using SDK::StrUtils;
using Pieces = std::vector<std::string>;

// One text and separator with two expected results: split keeps empty pieces, easySplit drops
// them.
struct SplitCase {
    std::string text;
    std::string separator;
    Pieces split;
    Pieces easySplit;
};

TEST(StrUtilsTest, SplitAndEasySplit)
{
    // Empty text gives no pieces at all, whereas ":" alone gives two empty ones from Split. An
    // empty separator leaves the text whole. Separators match from the left as a unit, so "a=>>b"
    // leaves ">b" as its second piece.
    const std::vector<SplitCase> cases = {
        {"", ":", {}, {}},
        {"abc", ":", {"abc"}, {"abc"}},
        {"a:b", ":", {"a", "b"}, {"a", "b"}},
        {":b", ":", {"", "b"}, {"b"}},
        {"a:", ":", {"a", ""}, {"a"}},
        {":", ":", {"", ""}, {}},
        {"a::b", ":", {"a", "", "b"}, {"a", "b"}},
        {"/dev/sda1", "/", {"", "dev", "sda1"}, {"dev", "sda1"}},
        {"k=>v=>w", "=>", {"k", "v", "w"}, {"k", "v", "w"}},
        {"a=>>b", "=>", {"a", ">b"}, {"a", ">b"}},
        {"abc", "", {"abc"}, {"abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.text + "' by '" + c.separator + "'");
        // The old element must vanish, which proves that the call replaces the vector's contents
        // and does not append to them.
        Pieces pieces = {"stale"};
        StrUtils::Split(c.text, c.separator, pieces);
        EXPECT_EQ(pieces, c.split);
        pieces = {"stale"};
        StrUtils::EasySplit(c.text, c.separator, pieces);
        EXPECT_EQ(pieces, c.easySplit);
    }
}

TEST(StrUtilsTest, TrimAndMakeLowerInPlace)
{
    const std::vector<std::pair<std::string, std::string>> trims = {
        {"", ""}, {" \t\n\r\v\f", ""}, {"  a b  ", "a b"}, {"x", "x"}, {"\tx\n", "x"},
    };
    for (const auto& [in, out] : trims) {
        std::string text = in;
        StrUtils::Trim(text);
        EXPECT_EQ(text, out) << "'" << in << "'";
    }
    // The explicit length counts five ASCII characters and three high bytes. Those bytes must come
    // back unchanged, so lowering works on ASCII letters alone and cannot damage UTF-8 sequences.
    std::string text = std::string("AbC-Z\xc3\x89\x80", 8);
    StrUtils::MakeLower(text);
    EXPECT_EQ(text, std::string("abc-z\xc3\x89\x80", 8));
}

TEST(StrUtilsTest, StartWithAndEndWith)
{
    struct Case {
        std::string text;
        std::string part;
        bool start;
        bool end;
    };
    // An empty part matches any text here, even an empty one; a part longer than the text never
    // matches, and case counts.
    const std::vector<Case> cases = {
        {"docker-abc.scope", "docker-", true, false},
        {"docker-abc.scope", ".scope", false, true},
        {"abc", "", true, true},
        {"", "", true, true},
        {"ab", "abc", false, false},
        {"abc", "abc", true, true},
        {"Abc", "a", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StrUtils::StartWith(c.text, c.part), c.start) << c.text << " / " << c.part;
        EXPECT_EQ(StrUtils::EndWith(c.text, c.part), c.end) << c.text << " / " << c.part;
    }
}

// Whole decimal numbers within bounds, as every setting is read: digits
// alone, blanks around them; anything a looser parser would take is refused
// and leaves the value as it was.
struct WholeNumberCase {
    const char* text;
    bool accepted;
    unsigned long long value;  // when accepted
};

TEST(StrUtilsTest, ParseWholeNumberTakesDecimalDigitsAlone)
{
    constexpr unsigned long long kMin = 1;
    constexpr unsigned long long kMax = 4096;
    // Both bounds are inclusive: 1 and 4096 pass, 0 and 4097 fail. The long row of nines does not
    // fit in 64 bits and must be refused, not wrapped into range.
    const std::vector<WholeNumberCase> cases = {
        {"12", true, 12},   {" 12", true, 12},   {"12\t\n", true, 12},
        {"007", true, 7},   {"1", true, kMin},   {"4096", true, kMax},
        {"0", false, 0},    {"4097", false, 0},  {"0x100", false, 0},
        {"0X10", false, 0}, {"1e3", false, 0},   {"-0", false, 0},
        {"-5", false, 0},   {"+12", false, 0},   {"12abc", false, 0},
        {"1 2", false, 0},  {"1,000", false, 0}, {"12.0", false, 0},
        {"", false, 0},     {"   ", false, 0},   {"99999999999999999999999", false, 0},
    };
    for (const WholeNumberCase& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        // No accepted row yields 99, so a refused input that still wrote its result would show up.
        unsigned long long value = 99;
        EXPECT_EQ(StrUtils::ParseWholeNumber(c.text, kMin, kMax, value), c.accepted);
        EXPECT_EQ(value, c.accepted ? c.value : 99u);
    }
    unsigned long long value = 0;
    // The largest 64-bit value sits right at the overflow limit and must still be accepted.
    EXPECT_TRUE(StrUtils::ParseWholeNumber("18446744073709551615", 0, ~0ULL, value)) << "the widest value";
    EXPECT_EQ(value, ~0ULL);
}

}  // namespace
