// The path rules alone, without a task: when a mount covers a path, and how a
// path is resolved inside the container before it is mapped to the host.

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "PathRules.h"

namespace {

using Engine::PathRules::MountCovers;
using Engine::PathRules::NormalizeContainerPath;

constexpr std::size_t kUntouched = 999;

struct CoverCase {
    const char* name;
    const char* path;
    const char* destination;
    bool covers;
    std::size_t prefixLength;  // kUntouched when it does not cover
};

class MountCoversTable : public ::testing::TestWithParam<CoverCase> {};

TEST_P(MountCoversTable, CoversAtComponentBoundariesOnly)
{
    const CoverCase& c = GetParam();
    std::size_t prefixLength = kUntouched;
    EXPECT_EQ(MountCovers(c.path, c.destination, prefixLength), c.covers);
    EXPECT_EQ(prefixLength, c.prefixLength);
}

INSTANTIATE_TEST_SUITE_P(Cases, MountCoversTable,
                         ::testing::Values(CoverCase{"Equal", "/data", "/data", true, 5},
                                           CoverCase{"Below", "/data/x", "/data", true, 5},
                                           CoverCase{"DirectoryForm", "/data/", "/data", true, 5},
                                           CoverCase{"CommonPrefixOnly", "/database", "/data", false, kUntouched},
                                           CoverCase{"Shorter", "/dat", "/data", false, kUntouched},
                                           CoverCase{"OtherCase", "/Data/x", "/data", false, kUntouched},
                                           CoverCase{"Relative", "data/x", "/data", false, kUntouched},
                                           CoverCase{"TrailingSlashes", "/data/x", "/data//", true, 5},
                                           CoverCase{"Nested", "/a/b/c", "/a/b", true, 4},
                                           CoverCase{"RootCoversAll", "/etc/passwd", "/", true, 0},
                                           CoverCase{"RootCoversRoot", "/", "/", true, 0}),
                         [](const ::testing::TestParamInfo<CoverCase>& param) {
                             return std::string(param.param.name);
                         });

struct NormalizeCase {
    const char* name;
    const char* path;
    const char* normalized;
};

class NormalizeTable : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeTable, ResolvesInsideTheContainerRoot)
{
    const NormalizeCase& c = GetParam();
    const std::string once = NormalizeContainerPath(c.path);
    EXPECT_EQ(once, c.normalized);
    EXPECT_EQ(NormalizeContainerPath(once), once) << "a second pass changes nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeTable,
    ::testing::Values(NormalizeCase{"Plain", "/etc/passwd", "/etc/passwd"},
                      NormalizeCase{"DotDotStopsAtRoot", "/../../etc/shadow", "/etc/shadow"},
                      NormalizeCase{"DotDotClimbsOneLevel", "/data/../etc", "/etc"},
                      NormalizeCase{"DotsAndRepeatedSlashes", "//data/./a//b", "/data/a/b"},
                      NormalizeCase{"TrailingSlashKept", "/data/", "/data/"},
                      NormalizeCase{"TrailingDotDropped", "/a/b/.", "/a/b"}, NormalizeCase{"BackToRoot", "/a/../", "/"},
                      NormalizeCase{"Root", "/", "/"}, NormalizeCase{"RootDotDot", "/..", "/"},
                      NormalizeCase{"ThreeDotsIsAName", "/a/.../b", "/a/.../b"},
                      NormalizeCase{"RelativeUnchanged", "a/../b", "a/../b"}, NormalizeCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<NormalizeCase>& param) { return std::string(param.param.name); });

TEST(ToHostPathTest, NoMountAndNoRootLeavesTheAnswerUntouched)
{
    std::string hostPath = "untouched";
    const std::vector<Engine::MountPoint> mounts{{"/srv/vol", "/data", "", true}};
    EXPECT_FALSE(Engine::PathRules::ToHostPath("/data/../etc/passwd", mounts, "", hostPath));
    EXPECT_EQ(hostPath, "untouched");
    EXPECT_TRUE(Engine::PathRules::ToHostPath("/data/x/../y", mounts, "", hostPath));
    EXPECT_EQ(hostPath, "/srv/vol/y");
}

TEST(ToHostPathTest, AmongEquallyDeepMountsTheFirstListedWins)
{
    const std::vector<Engine::MountPoint> mounts{
        {"/first", "/data", "", true}, {"/second", "/data/", "", true}, {"/third", "/data", "", true}};
    std::string hostPath;
    ASSERT_TRUE(Engine::PathRules::ToHostPath("/data/x", mounts, "/root", hostPath));
    EXPECT_EQ(hostPath, "/first/x");
}

}  // namespace
