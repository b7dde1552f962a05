// The container's view without an engine: sources pinned when a record is
// stored and what a later change of them does to the answers, and how the
// main process (pid and start time) decides which view answers.

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ContainerView.h"
#include "sdk/ProcessUtils.h"
#include "support/TempTree.h"

namespace {

using Engine::PathRules::HostLocation;

// A container that does not run: "root" is its root file system, "vol" the
// source of its mount on /data, "hosts" the engine's hosts file.
class StoppedView : public ::testing::Test {
protected:
    void SetUp() override
    {
        tree.File("root/etc/passwd", "passwd");
        tree.File("root/etc/hosts", "the root file system's copy");
        tree.File("vol/f", "volume file");
        tree.File("hosts", "engine hosts");
        tree.File("elsewhere/f", "host file");
        record.rootfs = tree.Path("root");
        record.mounts = {Engine::MountPoint{tree.Path("vol"), "/data", "", true}};
        record.hostsPath = tree.Path("hosts");
        Engine::ContainerView::PinSources(record);
    }

    bool Locate(const std::string& path, HostLocation& location) const
    {
        return Engine::ContainerView::Locate(record, path, location);
    }

    TestSupport::TempTree tree{"container_view"};
    Engine::ContainerInfo record;
};

TEST_F(StoppedView, PinsEverySourceWithItsIdentity)
{
    ASSERT_TRUE(record.sourcesPinned);
    EXPECT_TRUE(record.rootfsPin.present);
    EXPECT_EQ(record.rootfsPin.destination, "/");
    ASSERT_EQ(record.mountPins.size(), 2u) << "the mount, then the engine's hosts file";
    EXPECT_EQ(record.mountPins[0].destination, "/data");
    EXPECT_EQ(record.mountPins[1].destination, "/etc/hosts");
    EXPECT_EQ(record.mountPins[1].path, tree.Path("hosts"));
    EXPECT_NE(record.mountPins[0].inode, 0u);
}

TEST_F(StoppedView, AnswersThroughPinnedSourcesAndEngineFiles)
{
    struct {
        const char* path;
        std::string hostPath;
    } const cases[] = {{"/etc/passwd", tree.Path("root/etc/passwd")},
                       {"/data/f", tree.Path("vol/f")},
                       {"/etc/hosts", tree.Path("hosts")},
                       {"/data/new", tree.Path("vol/new")}};
    for (const auto& c : cases) {
        HostLocation location;
        ASSERT_TRUE(Locate(c.path, location)) << c.path;
        EXPECT_EQ(location.hostPath, c.hostPath) << c.path;
    }
}

TEST_F(StoppedView, ASourceThatNoLongerMatchesIsNotUsed)
{
    // The mount's source is moved away and a link to a host folder takes
    // its place: nothing below the mount is answered, the rest still is.
    ASSERT_EQ(::rename(tree.Path("vol").c_str(), tree.Path("moved").c_str()), 0);
    tree.Link("vol", tree.Path("elsewhere"));
    HostLocation location{"r", "p", "h"};
    EXPECT_FALSE(Locate("/data/f", location));
    EXPECT_EQ(location.root + location.relative + location.hostPath, "rph");
    ASSERT_TRUE(Locate("/etc/passwd", location));
    EXPECT_EQ(location.hostPath, tree.Path("root/etc/passwd"));

    // A folder where the root file system was: nothing is answered.
    ASSERT_EQ(::rename(tree.Path("root").c_str(), tree.Path("oldroot").c_str()), 0);
    tree.File("root/etc/passwd", "another");
    EXPECT_FALSE(Locate("/etc/passwd", location));
}

TEST_F(StoppedView, ASourceMissingWhenPinnedMustStayMissing)
{
    Engine::ContainerInfo late;
    late.rootfs = tree.Path("root");
    late.mounts = {Engine::MountPoint{tree.Path("later"), "/later", "", true}};
    Engine::ContainerView::PinSources(late);
    HostLocation location;
    ASSERT_TRUE(Engine::ContainerView::Locate(late, "/later/x", location)) << "still missing: joined as text";
    EXPECT_EQ(location.hostPath, tree.Path("later/x"));
    tree.Link("later", tree.Path("elsewhere"));
    EXPECT_FALSE(Engine::ContainerView::Locate(late, "/later/f", location));
}

TEST_F(StoppedView, ARecordNeverPinnedIsNotAnswered)
{
    Engine::ContainerInfo unpinned;
    unpinned.rootfs = tree.Path("root");
    HostLocation location;
    EXPECT_FALSE(Engine::ContainerView::Locate(unpinned, "/etc/passwd", location));
}

// The test's own process stands for a running container's main process: its
// root is the host's "/", which is not the pinned root file system, so an
// answer of the running view goes through /proc/<pid>/root.
TEST_F(StoppedView, TheMainProcessDecidesByPidAndStartTime)
{
    uint64_t startTime = 0;
    ASSERT_TRUE(SDK::ProcessUtils::GetProcessStartTime(::getpid(), startTime));
    const std::string procRoot = "/proc/" + std::to_string(::getpid()) + "/root";
    struct Case {
        const char* name;
        uint64_t startTime;
        std::string path;
        std::string hostPath;
        std::string root;
    } const cases[] = {
        // The process's view is the host's: the path counts from its "/".
        {"SameProcess", startTime, tree.Path("root/etc/passwd"), procRoot + tree.Path("root/etc/passwd"), procRoot},
        {"PidOfAnotherProcess", startTime + 1, "/etc/passwd", tree.Path("root/etc/passwd"), tree.Path("root")},
        {"NoStartTimeNoted", 0, "/etc/passwd", tree.Path("root/etc/passwd"), tree.Path("root")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record.mainPid = ::getpid();
        record.mainPidStartTime = c.startTime;
        HostLocation location;
        ASSERT_TRUE(Locate(c.path, location));
        EXPECT_EQ(location.hostPath, c.hostPath);
        EXPECT_EQ(location.root, c.root);
    }
}

}  // namespace
