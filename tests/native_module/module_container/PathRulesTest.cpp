// The path rules alone, without a task: when a mount covers a path, how a
// path is resolved inside the container before it is mapped to the host
// (lexically, and following the container's symbolic links in a temporary
// tree that stands for a root file system and the sources of its mounts).

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "PathRules.h"
#include "support/TempTree.h"

namespace {

using Engine::PathRules::MountCovers;
using Engine::PathRules::NormalizeContainerPath;

// Longer than any destination in the table, so a length that still reads 999 after the call shows
// that MountCovers wrote nothing when it refused.
constexpr std::size_t kUntouched = 999;

struct CoverCase {
    const char* name;
    const char* path;
    const char* destination;
    bool covers;
    // Where the mount ends in path: what follows is empty or begins with a slash. "/a/b/c" under
    // "/a/b" gives 4 and leaves "/c". A destination of "/" gives 0, not 1, so that "/etc/passwd"
    // keeps its leading slash when it is appended to the source.
    std::size_t prefixLength;  // kUntouched when it does not cover
};

class MountCoversTable : public ::testing::TestWithParam<CoverCase> {};

TEST_P(MountCoversTable, CoversAtComponentBoundariesOnly)
{
    const CoverCase& c = GetParam();
    std::size_t prefixLength = kUntouched;
    EXPECT_EQ(MountCovers(c.path, c.destination, prefixLength), c.covers);
    // The preset value makes this check both outcomes: the length when the mount covers the path,
    // and that the output is left alone when it does not.
    EXPECT_EQ(prefixLength, c.prefixLength);
}

// "/database" starts with the five characters of "/data", but the next one is "b" and not a slash,
// so a plain prefix comparison would wrongly match it. "/data//" still gives 5, because trailing
// slashes of the destination do not count.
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
                             // The case name becomes part of the test's name, so googletest needs
                             // it to be unique in the table and free of spaces and punctuation.
                             return std::string(param.param.name);
                         });

struct NormalizeCase {
    const char* name;
    const char* path;
    // Begins with "/" in each case, for relative and empty input too, so it can be appended to a
    // host folder without adding a separator.
    const char* normalized;
};

class NormalizeTable : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeTable, ResolvesInsideTheContainerRoot)
{
    const NormalizeCase& c = GetParam();
    const std::string once = NormalizeContainerPath(c.path);
    EXPECT_EQ(once, c.normalized);
    // Fails if a pass leaves behind something a later pass would still remove, such as a "." or a
    // doubled slash; callers may then normalize a path twice without changing its meaning.
    EXPECT_EQ(NormalizeContainerPath(once), once) << "a second pass changes nothing";
}

// A final slash survives ("/data/"), but a final "." leaves none ("/a/b/." gives "/a/b"). In
// "/a/../" the name is added and taken away again, and the root's own slash is not doubled. A ".."
// at the root has nothing to take away and is dropped.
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
                      // A relative path is taken as if it began with "/".
                      NormalizeCase{"RelativeFromRoot", "a/../b", "/b"},
                      NormalizeCase{"RelativeClimbsNoHigherThanRoot", "../../../../etc/shadow", "/etc/shadow"},
                      NormalizeCase{"RelativeDirectory", "etc/", "/etc/"}, NormalizeCase{"Empty", "", "/"},
                      NormalizeCase{"Dot", ".", "/"}),
    [](const ::testing::TestParamInfo<NormalizeCase>& param) { return std::string(param.param.name); });

TEST(ToHostPathTest, NoMountAndNoRootLeavesTheAnswerUntouched)
{
    std::string hostPath = "untouched";
    const std::vector<Engine::MountPoint> mounts{{"/srv/vol", "/data", "", true}};
    // The path has to be normalized before mounts are matched. It becomes "/etc/passwd", which
    // /data does not cover, and the empty root leaves nothing else to map it to. Matching the raw
    // text first would accept it as a path below /data and climb out of /srv/vol.
    EXPECT_FALSE(Engine::PathRules::ToHostPath("/data/../etc/passwd", mounts, "", hostPath));
    EXPECT_EQ(hostPath, "untouched");
    // Normalizes to "/data/y"; the mount takes 5 characters and the remaining "/y" is appended to
    // its source.
    EXPECT_TRUE(Engine::PathRules::ToHostPath("/data/x/../y", mounts, "", hostPath));
    EXPECT_EQ(hostPath, "/srv/vol/y");
}

TEST(ToHostPathTest, AmongEquallyDeepMountsTheFirstListedWins)
{
    // All three destinations are equally deep once the trailing slash is ignored. Choosing by raw
    // text length would give /second/x, and letting a later equal match replace an earlier one
    // would give /third/x.
    const std::vector<Engine::MountPoint> mounts{
        {"/first", "/data", "", true}, {"/second", "/data/", "", true}, {"/third", "/data", "", true}};
    std::string hostPath;
    ASSERT_TRUE(Engine::PathRules::ToHostPath("/data/x", mounts, "/root", hostPath));
    EXPECT_EQ(hostPath, "/first/x");
}

// The lexical form takes a relative path as if it began with "/", so it can
// never be glued onto the root or a mount's source as text.
struct LexicalCase {
    const char* name;
    // In each entry the first string is the source on the host and the second the destination in
    // the container.
    std::vector<Engine::MountPoint> mounts;
    const char* path;
    const char* hostPath;
};

class LexicalTable : public ::testing::TestWithParam<LexicalCase> {};

// No test creates this folder: the lexical mapping joins text, so it answers for paths that do not
// exist.
constexpr const char* kLexicalRoot = "/var/lib/docker/overlay2/id/merged";

TEST_P(LexicalTable, RelativePathsStayInsideTheRootOrTheMount)
{
    const LexicalCase& c = GetParam();
    std::string hostPath;
    // With a root given, a path that no mount covers still has an answer, so false is an error in
    // each of these cases.
    ASSERT_TRUE(Engine::PathRules::ToHostPath(c.path, c.mounts, kLexicalRoot, hostPath));
    EXPECT_EQ(hostPath, c.hostPath);
}

// In ClimbOutOfAMount "data" is entered, the first ".." leaves it and the other two stay at the
// root, so the path is "/etc/shadow" and no longer below /data: it maps to the root. In
// ClimbOutOfARootMount the mount on "/" covers that same path with length 0, so the answer lies
// below /host even though a root was given.
INSTANTIATE_TEST_SUITE_P(
    Cases, LexicalTable,
    ::testing::Values(
        LexicalCase{"ClimbOutOfTheRoot",
                    {},
                    "../../../../../../../etc/shadow",
                    "/var/lib/docker/overlay2/id/merged/etc/shadow"},
        LexicalCase{"NoSeparator", {}, "etc/passwd", "/var/lib/docker/overlay2/id/merged/etc/passwd"},
        LexicalCase{"Empty", {}, "", "/var/lib/docker/overlay2/id/merged/"},
        LexicalCase{"IntoAMount", {{"/srv/vol", "/data", "", true}}, "data/x", "/srv/vol/x"},
        LexicalCase{"ClimbOutOfARootMount", {{"/host", "/", "", true}}, "../../../etc/shadow", "/host/etc/shadow"},
        LexicalCase{"ClimbOutOfAMount",
                    {{"/srv/vol", "/data", "", true}},
                    "data/../../../etc/shadow",
                    "/var/lib/docker/overlay2/id/merged/etc/shadow"}),
    [](const ::testing::TestParamInfo<LexicalCase>& param) { return std::string(param.param.name); });

// Resolution against a tree that stands for a container: "root" is its root
// file system, "vol" the source of its mount on /data, "vol2" a second
// source. The links are what a container could plant in its own files.
std::unique_ptr<TestSupport::TempTree> g_tree;

// Has to run before a case calls g_tree->Path. The absolute link targets are meant from the
// container's root; if the kernel followed them on the host they would name the host's own files.
void BuildResolveTree()
{
    g_tree = std::make_unique<TestSupport::TempTree>("path_rules_resolve");
    TestSupport::TempTree& t = *g_tree;
    t.File("root/etc/passwd", "container passwd");
    t.File("root/etc/shadow", "container shadow");
    t.File("root/usr/lib/libc.so");
    // Has the same container path as vol/f, so an answer in "root" for /data/f would show that the
    // mount was not applied.
    t.File("root/data/f", "hidden by the mount");
    t.Dir("root/tmp");
    t.Link("root/tmp/abs", "/etc/shadow");
    // The link lies one folder deep, so the first ".." already reaches the container's root and
    // the other five must stay there.
    t.Link("root/tmp/climb", "../../../../../../etc/shadow");
    t.Link("root/lib64", "usr/lib");
    // The chain mixes absolute and relative targets: c1 names "/c2", c2 names "c3" beside itself,
    // and c3 names the file.
    t.Link("root/c1", "/c2");
    t.Link("root/c2", "c3");
    t.Link("root/c3", "/etc/passwd");
    // The two links name each other, so following them never reaches a file and Resolve has to
    // give up and return false.
    t.Link("root/loop1", "/loop2");
    t.Link("root/loop2", "loop1");
    // n0 takes 41 links to reach a file, n1 takes 40.
    for (int i = 0; i < Engine::PathRules::kMaxSymlinks; ++i) {
        t.Link("root/n" + std::to_string(i), "/n" + std::to_string(i + 1));
    }
    // The last link of the chain, which makes one more than kMaxSymlinks in total: n1 stays just
    // within the limit and n0 goes one past it.
    t.Link("root/n" + std::to_string(Engine::PathRules::kMaxSymlinks), "/etc/passwd");
    t.Link("root/tmp/tovol", "/data/f");
    t.File("vol/f", "volume file");
    t.Link("vol/up", "/");
    // The container sees this link as /data/back, so its first ".." leads to the container's root
    // and not to the host folder that holds vol. The answer therefore changes from the mount to
    // the root file system.
    t.Link("vol/back", "../../../etc/shadow");
    t.File("vol2/f", "second volume file");
    // A mount source given to the engine as a host link: the engine resolved
    // it when it mounted it, so it is not the container's link.
    t.Link("vollink", t.Path("vol"));
    // vol3 is mounted below folders the root file system lacks (they lie in
    // a tmpfs, or the container renamed them).
    t.Link("vol3/evil", "/");
    t.File("vol3/f", "third volume file");
}

struct ResolveCase {
    const char* name;
    const char* path;
    // When false, the three expected strings below are not read, and the location must come back
    // unchanged.
    bool found;
    const char* root;      // "root", "vol" or "vol2" of the tree
    const char* relative;  // below root
    // Not always a slash and relative: for the top of a mount relative is "." and this is empty,
    // while for the container's root relative is "." and this is "/".
    const char* hostTail;  // hostPath after root
    // Mounts as (source in the tree, destination); the default is vol on /data.
    std::vector<std::pair<const char*, const char*>> mounts = {{"vol", "/data"}};
    // False passes an empty root, so only the mounts can give an answer and a link that leaves its
    // mount makes Resolve fail.
    bool withRootfs = true;
};

class ResolveTable : public ::testing::TestWithParam<ResolveCase> {
protected:
    // The tree is built once for the whole suite, since the cases only read it; a case that
    // changed it would affect those that run after it.
    static void SetUpTestSuite() { BuildResolveTree(); }
    static void TearDownTestSuite() { g_tree.reset(); }
};

TEST_P(ResolveTable, FollowsLinksAsTheContainerWould)
{
    const ResolveCase& c = GetParam();
    std::vector<Engine::MountPoint> mounts;
    // Keeps the order of the case, because the first listed of equally deep mounts wins.
    for (const auto& mount : c.mounts) {
        mounts.push_back(Engine::MountPoint{g_tree->Path(mount.first), mount.second, "", true});
    }
    const std::string rootfs = c.withRootfs ? g_tree->Path("root") : std::string();

    // Three different letters, so that one comparison of the joined fields shows a change to any
    // of them after a failure.
    Engine::PathRules::HostLocation location{"r", "p", "h"};
    ASSERT_EQ(Engine::PathRules::Resolve(c.path, mounts, rootfs, location), c.found);
    if (!c.found) {
        EXPECT_EQ(location.root + location.relative + location.hostPath, "rph") << "untouched";
        return;
    }
    // The root is the mount's source as it was given: for "vollink" the answer names the link
    // itself and not the folder it points to.
    EXPECT_EQ(location.root, g_tree->Path(c.root));
    EXPECT_EQ(location.relative, c.relative);
    EXPECT_EQ(location.hostPath, g_tree->Path(c.root) + c.hostTail);
}

// ".." applies to where a link led: "/lib64/../etc" goes to usr/lib, up to usr, and ends at
// usr/etc, where the lexical form would say /etc. A missing name does not fail, it is kept in the
// answer, and a later ".." takes it away again. In DeeperMountWins vol2 is mounted on /data/f
// itself, so nothing is left below it and relative is ".". Below /t/q/r the mount must be found
// although the root file system has no /t.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveTable,
    ::testing::Values(
        ResolveCase{"NoLinks", "/etc/passwd", true, "root", "etc/passwd", "/etc/passwd"},
        ResolveCase{"AbsoluteLinkStartsAtTheContainerRoot", "/tmp/abs", true, "root", "etc/shadow", "/etc/shadow"},
        ResolveCase{"RelativeLinkClimbsNoHigherThanTheRoot", "/tmp/climb", true, "root", "etc/shadow", "/etc/shadow"},
        ResolveCase{"LinkToAFolderThenMore", "/lib64/libc.so", true, "root", "usr/lib/libc.so", "/usr/lib/libc.so"},
        ResolveCase{"DotDotAfterALinkedFolder", "/lib64/../etc", true, "root", "usr/etc", "/usr/etc"},
        ResolveCase{"DirectoryThroughALink", "/lib64/", true, "root", "usr/lib/", "/usr/lib/"},
        ResolveCase{"ChainOfLinks", "/c1", true, "root", "etc/passwd", "/etc/passwd"},
        ResolveCase{"Loop", "/loop1", false, "", "", ""},
        ResolveCase{"FortyLinks", "/n1", true, "root", "etc/passwd", "/etc/passwd"},
        ResolveCase{"FortyOneLinks", "/n0", false, "", "", ""},
        ResolveCase{"LinkIntoAMount", "/tmp/tovol", true, "vol", "f", "/f"},
        ResolveCase{"MountLinkToTheContainerRoot", "/data/up/etc/shadow", true, "root", "etc/shadow", "/etc/shadow"},
        ResolveCase{"MountRelativeLinkClimbsToTheContainerRoot", "/data/back", true, "root", "etc/shadow",
                    "/etc/shadow"},
        ResolveCase{"MountRoot", "/data", true, "vol", ".", ""},
        ResolveCase{"ContainerRoot", "/", true, "root", ".", "/"},
        ResolveCase{"MissingFinalComponent", "/etc/newfile", true, "root", "etc/newfile", "/etc/newfile"},
        ResolveCase{"MissingMiddleComponent", "/nodir/sub/file", true, "root", "nodir/sub/file", "/nodir/sub/file"},
        ResolveCase{"MissingThenBackToALink", "/nodir/../tmp/abs", true, "root", "etc/shadow", "/etc/shadow"},
        ResolveCase{"MissingThenClimbing", "/nodir/x/../../../../etc/x", true, "root", "etc/x", "/etc/x"},
        ResolveCase{"RelativePathThroughALink", "tmp/abs", true, "root", "etc/shadow", "/etc/shadow"},
        ResolveCase{"RelativePathClimbing", "../../tmp/../etc/passwd", true, "root", "etc/passwd", "/etc/passwd"},
        ResolveCase{"EquallyDeepMountsFirstListedWins",
                    "/data/f",
                    true,
                    "vol2",
                    "f",
                    "/f",
                    {{"vol2", "/data"}, {"vol", "/data/"}}},
        ResolveCase{"DeeperMountWins", "/data/f", true, "vol2", ".", "", {{"vol", "/data"}, {"vol2", "/data/f"}}},
        ResolveCase{"MountSourceIsAHostLink", "/data/f", true, "vollink", "f", "/f", {{"vollink", "/data"}}},
        ResolveCase{"NoRootfsLinkInsideTheMount", "/data/f", true, "vol", "f", "/f", {{"vol", "/data"}}, false},
        ResolveCase{"NoRootfsLinkOutOfTheMount", "/data/up/etc/shadow", false, "", "", "", {{"vol", "/data"}}, false},
        ResolveCase{"LinkBelowAMountUnderMissingFolders",
                    "/t/q/r/evil/etc/shadow",
                    true,
                    "root",
                    "etc/shadow",
                    "/etc/shadow",
                    {{"vol3", "/t/q/r"}}},
        ResolveCase{"FileBelowAMountUnderMissingFolders", "/t/q/r/f", true, "vol3", "f", "/f", {{"vol3", "/t/q/r"}}},
        ResolveCase{"MissingFolderBesideAMount", "/t/x/../q/r/f", true, "vol3", "f", "/f", {{"vol3", "/t/q/r"}}},
        ResolveCase{
            "MissingFolderLeadingNowhere", "/t/q/x/y", true, "root", "t/q/x/y", "/t/q/x/y", {{"vol3", "/t/q/r"}}},
        ResolveCase{"LinkBelowAMountUnderMissingFoldersWithoutRootfs",
                    "/t/q/r/evil/etc/shadow",
                    false,
                    "",
                    "",
                    "",
                    {{"vol3", "/t/q/r"}},
                    false}),
    [](const ::testing::TestParamInfo<ResolveCase>& param) { return std::string(param.param.name); });

// Walks deeper than the handles a walk keeps open, with ".." and links that
// climb back through the released folders, and targets that climb and come
// down again many times over.
struct DeepCase {
    const char* name;
    std::string path;
    bool found;
    // Compared only when found is true.
    std::string relative;  // below the root file system
};

// Three times the handles a walk holds, so by the bottom at least two thirds of the folders have
// been released and a climb must reach them without their old handles.
constexpr int kDeep = 3 * static_cast<int>(Engine::HandleWalk::kHeld);

// Gives an empty string when times is zero or less.
std::string Repeat(const std::string& text, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

// d/d/.../d (kDeep folders) under root/deep, a file at the bottom, a link
// there that climbs every folder back to the root, and a chain of links
// whose targets climb and come down again before the next link.
std::unique_ptr<TestSupport::TempTree> g_deep;

class DeepTable : public ::testing::TestWithParam<DeepCase> {
protected:
    static void SetUpTestSuite()
    {
        g_deep = std::make_unique<TestSupport::TempTree>("path_rules_deep");
        const std::string bottom = "root/deep" + Repeat("/d", kDeep);
        g_deep->File(bottom + "/f", "bottom");
        g_deep->File("root/etc/passwd", "passwd");
        // The bottom lies kDeep + 1 folders below the root, "deep" and the kDeep folders named d,
        // so this many climbs end exactly at the root.
        g_deep->Link(bottom + "/up", Repeat("../", kDeep + 1) + "etc/passwd");
        g_deep->Dir("root/w");
        // Each "w/../" enters a folder that exists and leaves it again, so the walk ends where it
        // began. 400 of them make 2000 characters, which still fits in a Linux link target.
        const std::string climb = Repeat("w/../", 400);
        for (int i = 0; i < Engine::HandleWalk::kMaxSymlinks - 1; ++i) {
            g_deep->Link("root/h" + std::to_string(i), climb + "h" + std::to_string(i + 1));
        }
        // Ends the chain at a file. From h0 the walk follows exactly kMaxSymlinks links, the most
        // that is allowed, and goes down and up 400 times in each.
        g_deep->Link("root/h" + std::to_string(Engine::HandleWalk::kMaxSymlinks - 1), climb + "etc/passwd");
    }
    static void TearDownTestSuite() { g_deep.reset(); }
};

TEST_P(DeepTable, ResolvesAcrossReleasedHandles)
{
    const DeepCase& c = GetParam();
    Engine::PathRules::HostLocation location;
    ASSERT_EQ(Engine::PathRules::Resolve(c.path, {}, g_deep->Path("root"), location), c.found);
    if (c.found) {
        EXPECT_EQ(location.relative, c.relative);
    }
}

// DownUpDown comes back up to /deep and then goes down two folders to "x", which is missing and
// still named. TooLong is 4200 characters, more than Linux's PATH_MAX of 4096; its missing folders
// alone would not make it fail, as MissingMiddleComponent shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeepTable,
    ::testing::Values(
        DeepCase{"Bottom", "/deep" + Repeat("/d", kDeep) + "/f", true, "deep" + Repeat("/d", kDeep) + "/f"},
        DeepCase{"LinkClimbingEveryFolder", "/deep" + Repeat("/d", kDeep) + "/up", true, "etc/passwd"},
        DeepCase{"DownUpDown", "/deep" + Repeat("/d", kDeep) + Repeat("/..", kDeep) + "/d/d/x", true, "deep/d/d/x"},
        DeepCase{"ClimbAndComeDownThroughFortyLinks", "/h0", true, "etc/passwd"},
        DeepCase{"TooLong", Repeat("/d", 2100), false, ""}),
    [](const ::testing::TestParamInfo<DeepCase>& param) { return std::string(param.param.name); });

TEST(ResolveTest, APathHoldingANulByteIsRefused)
{
    TestSupport::TempTree tree("path_rules_nul");
    // Stands at the part before the NUL byte, so a path cut short there would follow this link and
    // succeed.
    tree.Link("root/x", "/etc/passwd");
    Engine::PathRules::HostLocation location{"r", "p", "h"};
    // The length is passed because the string would otherwise end at the NUL byte; the 13
    // characters include it.
    EXPECT_FALSE(Engine::PathRules::Resolve(std::string("/x\0/../../etc", 13), {}, tree.Path("root"), location));
    EXPECT_EQ(location.root + location.relative + location.hostPath, "rph");
}

TEST(ResolveTest, WithoutLinksTheAnswerIsTheLexicalOne)
{
    TestSupport::TempTree tree("path_rules_plain");
    tree.File("root/etc/passwd");
    // "vol" is never created in this tree, so both forms have to answer for a mount whose source
    // is missing.
    const std::vector<Engine::MountPoint> mounts{{tree.Path("vol"), "/data", "", true}};
    // Covers a path with dots, one in the mount, a relative folder with its final slash, a missing
    // folder that is left again, and the empty path, which means the container's root.
    for (const char* path : {"/etc/passwd", "/etc/../etc/./passwd", "/data/x", "etc/", "/missing/../etc", ""}) {
        std::string lexical;
        ASSERT_TRUE(Engine::PathRules::ToHostPath(path, mounts, tree.Path("root"), lexical)) << path;
        Engine::PathRules::HostLocation location;
        ASSERT_TRUE(Engine::PathRules::Resolve(path, mounts, tree.Path("root"), location)) << path;
        EXPECT_EQ(location.hostPath, lexical) << path;
    }
}

}  // namespace
