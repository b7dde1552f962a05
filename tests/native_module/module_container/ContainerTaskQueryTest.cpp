// The synchronous queries other modules make on the collection task.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ContainerTask.h"
#include "ContainerTaskTestKit.h"

namespace {

struct PathCase {
    const char* name;
    std::vector<Engine::MountPoint> mounts;
    const char* rootfs;
    const char* path;
    bool found;
    const char* hostPath;  // expected when found
};

Engine::MountPoint Mount(const char* source, const char* destination)
{
    Engine::MountPoint mount;
    mount.source = source;
    mount.destination = destination;
    mount.rw = true;
    return mount;
}

const char* kRoot = "/var/lib/docker/overlay2/abc/merged";

class PathQueryTest : public ::testing::TestWithParam<PathCase> {
protected:
    Engine::ContainerTask task;
};

TEST_P(PathQueryTest, MapsThroughTheDeepestCoveringMountOrTheRootFs)
{
    const PathCase& c = GetParam();
    const std::string id = TestKit::Id64('a');
    auto record = TestKit::PutContainer(task, id, true, c.rootfs);
    record->mounts = c.mounts;

    std::string hostPath = "untouched";
    std::string containerName;
    std::string imageName;
    std::string imageId;
    EXPECT_EQ(task.GetPathInContainer(c.path, id, hostPath, containerName, imageName, imageId), c.found);
    EXPECT_EQ(hostPath, c.found ? std::string(c.hostPath) : std::string("untouched"));
    EXPECT_EQ(containerName, record->name);
    EXPECT_EQ(imageName, record->imageName);
    EXPECT_EQ(imageId, record->imageId);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PathQueryTest,
    ::testing::Values(
        PathCase{"InsideMount", {Mount("/srv/vol", "/data")}, kRoot, "/data/app.log", true, "/srv/vol/app.log"},
        PathCase{"EqualToDestination", {Mount("/srv/vol", "/data")}, kRoot, "/data", true, "/srv/vol"},
        PathCase{"DirectoryForm", {Mount("/srv/vol", "/data")}, kRoot, "/data/", true, "/srv/vol/"},
        // A plain character prefix is no boundary: /database is not under /data.
        PathCase{"SiblingWithCommonPrefix",
                 {Mount("/srv/vol", "/data")},
                 kRoot,
                 "/database/x",
                 true,
                 "/var/lib/docker/overlay2/abc/merged/database/x"},
        PathCase{"ShorterThanDestination",
                 {Mount("/srv/vol", "/data")},
                 kRoot,
                 "/dat",
                 true,
                 "/var/lib/docker/overlay2/abc/merged/dat"},
        PathCase{"NestedListedAfter", {Mount("/m/a", "/a"), Mount("/m/ab", "/a/b")}, kRoot, "/a/b/c", true, "/m/ab/c"},
        PathCase{"NestedListedBefore", {Mount("/m/ab", "/a/b"), Mount("/m/a", "/a")}, kRoot, "/a/b/c", true, "/m/ab/c"},
        PathCase{"OuterOnly", {Mount("/m/a", "/a"), Mount("/m/ab", "/a/b")}, kRoot, "/a/bc", true, "/m/a/bc"},
        PathCase{"TrailingSlashDestination", {Mount("/srv/vol", "/data/")}, kRoot, "/data/x", true, "/srv/vol/x"},
        PathCase{"RootMountCoversAll", {Mount("/host", "/")}, kRoot, "/etc/x", true, "/host/etc/x"},
        PathCase{"RootMountLosesToDeeper",
                 {Mount("/host", "/"), Mount("/srv/vol", "/data")},
                 kRoot,
                 "/data/x",
                 true,
                 "/srv/vol/x"},
        PathCase{"NoMountIntoRootFs", {}, kRoot, "/etc/passwd", true, "/var/lib/docker/overlay2/abc/merged/etc/passwd"},
        // Without a root file system the answer would be the host's own file.
        PathCase{"NoMountEmptyRootFs", {}, "", "/etc/passwd", false, nullptr},
        PathCase{"DotDotStopsAtTheContainerRoot",
                 {},
                 kRoot,
                 "/../../etc/shadow",
                 true,
                 "/var/lib/docker/overlay2/abc/merged/etc/shadow"},
        PathCase{"DotDotLeavesTheMount",
                 {Mount("/srv/vol", "/data")},
                 kRoot,
                 "/data/../etc/passwd",
                 true,
                 "/var/lib/docker/overlay2/abc/merged/etc/passwd"},
        PathCase{"DotDotWithinTheMount", {Mount("/srv/vol", "/data")}, kRoot, "/data/x/../y", true, "/srv/vol/y"},
        PathCase{"RepeatedSlashesAndDots", {Mount("/srv/vol", "/data")}, kRoot, "//data/./a//b", true, "/srv/vol/a/b"},
        PathCase{"MountStillWorksWithEmptyRootFs", {Mount("/srv/vol", "/data")}, "", "/data/a", true, "/srv/vol/a"}),
    [](const ::testing::TestParamInfo<PathCase>& param) { return std::string(param.param.name); });

TEST(QueryTest, UnknownOrEmptyIdsLeaveEveryOutParameterUntouched)
{
    Engine::ContainerTask task;
    TestKit::PutContainer(task, TestKit::Id64('b'), true);
    for (const std::string& id :
         {std::string(), TestKit::Id64('c'), TestKit::Id64('b').substr(0, 12), TestKit::Id64('B')}) {
        std::string hostPath = "h";
        std::string name = "n";
        std::string image = "i";
        std::string imageId = "d";
        EXPECT_FALSE(task.GetPathInContainer("/etc/passwd", id, hostPath, name, image, imageId)) << id;
        EXPECT_EQ(hostPath + name + image + imageId, "hnid");
        std::shared_ptr<Engine::ContainerInfo> info;
        EXPECT_FALSE(task.GetContainer(id, info));
        EXPECT_FALSE(info);
    }
}

TEST(QueryTest, LookupsShareTheStoredRecords)
{
    Engine::ContainerTask task;
    EXPECT_FALSE(task.IsDockerConnected()) << "before the first cycle";
    const auto record = TestKit::PutContainer(task, TestKit::Id64('d'), true);
    std::shared_ptr<Engine::ContainerInfo> info;
    EXPECT_TRUE(task.GetContainer(TestKit::Id64('d'), info));
    EXPECT_EQ(info, record);

    auto proc = std::make_shared<Engine::ContainerProcInfo>();
    proc->pid = 77;
    task.procs[77] = proc;
    std::shared_ptr<Engine::ContainerProcInfo> found;
    EXPECT_FALSE(task.GetContainerProc(78, found));
    EXPECT_FALSE(found);
    EXPECT_TRUE(task.GetContainerProc(77, found));
    EXPECT_EQ(found, proc);

    task.ExitProcess(77);
    std::shared_ptr<Engine::ContainerProcInfo> gone;
    EXPECT_FALSE(task.GetContainerProc(77, gone));
    EXPECT_EQ(found->pid, 77) << "the caller's share outlives the entry";
}

}  // namespace
