#include "sdk/StrUtils.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using SDK::StrUtils;
using Pieces = std::vector<std::string>;

struct SplitCase {
    std::string text;
    std::string separator;
    Pieces split;
    Pieces easySplit;
};

TEST(StrUtilsTest, SplitAndEasySplit)
{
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

}  // namespace
