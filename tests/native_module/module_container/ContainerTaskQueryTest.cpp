// The synchronous queries other modules make on the collection task.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ContainerTask.h"
#include "ContainerTaskTestKit.h"
#include "ContainerView.h"
#include "framework/Engine.h"
#include "framework/Module.h"
#include "support/ChildProcess.h"
#include "support/TempTree.h"

namespace {

// One row of the mapping table: a container is stored with these mounts and this rootfs, then
// asked for path. hostPath is compared only when found is true, so rows that expect a refusal
// leave it null.
struct PathCase {
    const char* name;
    std::vector<Engine::MountPoint> mounts;
    const char* rootfs;
    const char* path;
    bool found;
    const char* hostPath;  // expected when found
};

// Rows differ only in where a mount comes from and where it appears in the container, so rw is
// fixed here.
Engine::MountPoint Mount(const char* source, const char* destination)
{
    Engine::MountPoint mount;
    mount.source = source;
    mount.destination = destination;
    mount.rw = true;
    return mount;
}

// The tests never create this directory, so an expected answer under it is plain joined text:
// kRoot followed by the container path, such as /etc/passwd, once dots and repeated slashes are
// resolved.
const char* kRoot = "/var/lib/docker/overlay2/abc/merged";

// gtest builds a new fixture for each row, so a container stored for one row can't answer the
// query of another, although all rows use the same id.
class PathQueryTest : public ::testing::TestWithParam<PathCase> {
protected:
    Engine::ContainerTask task;
};

// The record is prepared first, then queried once. A found answer must carry the mapped path and
// also the container name, image name and image id of the stored record.
TEST_P(PathQueryTest, MapsThroughTheDeepestCoveringMountOrTheRootFs)
{
    const PathCase& c = GetParam();
    const std::string id = TestKit::Id64('a');
    auto record = TestKit::PutContainer(task, id, true, c.rootfs);
    // PutContainer returns the record the task itself holds, so setting the mounts through this
    // pointer changes what the query sees.
    record->mounts = c.mounts;
    // Called after the mounts are assigned and before the first query, because it works on the
    // record as it stands at that moment.
    Engine::ContainerView::PinSources(*record);

    // Four different starting values, so that a refused query that writes to even one of them
    // shows up in the joined string below.
    std::string hostPath = "untouched";
    std::string containerName = "n";
    std::string imageName = "i";
    std::string imageId = "d";
    EXPECT_EQ(task.GetPathInContainer(c.path, id, hostPath, containerName, imageName, imageId), c.found);
    if (!c.found) {
        // A false answer touches none of the four strings.
        EXPECT_EQ(hostPath + "|" + containerName + "|" + imageName + "|" + imageId, "untouched|n|i|d");
        // Leaving here also keeps the null hostPath of a refused row out of the string comparison
        // below.
        return;
    }
    EXPECT_EQ(hostPath, c.hostPath);
    EXPECT_EQ(containerName, record->name);
    EXPECT_EQ(imageName, record->imageName);
    EXPECT_EQ(imageId, record->imageId);
}

// Dots are resolved before a mount is chosen: /data/../etc/passwd becomes /etc/passwd, which /data
// doesn't cover, so the root file system answers. The deepest covering mount wins whatever the
// list order: with /a and /a/b mounted, /a/b/c gives /m/ab/c both ways, while /a/bc belongs to /a
// because bc is another component than b. A trailing slash in the query is kept, so /data/ gives
// /srv/vol/. gtest needs the row names to be unique and free of punctuation.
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
        PathCase{"MountStillWorksWithEmptyRootFs", {Mount("/srv/vol", "/data")}, "", "/data/a", true, "/srv/vol/a"},
        // A relative path is taken as if it began with "/".
        PathCase{"RelativeClimbsNoHigherThanTheRoot",
                 {},
                 kRoot,
                 "../../../../../../../etc/shadow",
                 true,
                 "/var/lib/docker/overlay2/abc/merged/etc/shadow"},
        PathCase{"RelativeWithoutSeparator",
                 {},
                 kRoot,
                 "etc/passwd",
                 true,
                 "/var/lib/docker/overlay2/abc/merged/etc/passwd"},
        PathCase{"RelativeClimbsNoHigherThanARootMount",
                 {Mount("/host", "/")},
                 kRoot,
                 "../../../../etc/shadow",
                 true,
                 "/host/etc/shadow"},
        PathCase{"RelativeIntoAMount", {Mount("/srv/vol", "/data")}, "", "data/../data/a", true, "/srv/vol/a"},
        PathCase{"RelativeOutOfTheOnlyMount", {Mount("/srv/vol", "/data")}, "", "data/../../etc/x", false, nullptr}),
    [](const ::testing::TestParamInfo<PathCase>& param) { return std::string(param.param.name); });

// Ids match only in full and in exact case. Besides the empty id and one that was never stored,
// the loop tries the first 12 characters of the stored id and its upper-case form, and each must
// be refused.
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

// Comparing shared pointers compares addresses, so a lookup that returned an equal copy instead of
// the stored record would fail here.
TEST(QueryTest, LookupsShareTheStoredRecords)
{
    Engine::ContainerTask task;
    EXPECT_FALSE(task.IsDockerConnected()) << "before the first cycle";
    const auto record = TestKit::PutContainer(task, TestKit::Id64('d'), true);
    std::shared_ptr<Engine::ContainerInfo> info;
    EXPECT_TRUE(task.GetContainer(TestKit::Id64('d'), info));
    EXPECT_EQ(info, record);

    // A living process: a lookup answers only a process that still runs.
    const int self = static_cast<int>(getpid());
    auto proc = std::make_shared<Engine::ContainerProcInfo>();
    proc->pid = self;
    // A pid can be reused, so the record also carries the start time of this process; the two
    // together tell it from a later process with the same pid.
    proc->auxValue = TestKit::StartTime(self);
    // Put straight into the table, past the event intake and its postponing, so that only the
    // lookup is exercised.
    task.processTable.procs[self] = proc;
    std::shared_ptr<Engine::ContainerProcInfo> found;
    // Nothing was stored under the next pid, so the answer is false whether or not the host
    // happens to run a process with that number.
    EXPECT_FALSE(task.GetContainerProc(self + 1, found));
    EXPECT_FALSE(found);
    EXPECT_TRUE(task.GetContainerProc(self, found));
    EXPECT_EQ(found, proc);

    // The test process is still running, so the false answer below comes from the removed entry
    // and not from the check that a process is alive.
    task.processTable.Exit(self);
    std::shared_ptr<Engine::ContainerProcInfo> gone;
    EXPECT_FALSE(task.GetContainerProc(self, gone));
    EXPECT_EQ(found->pid, self) << "the caller's share outlives the entry";
}

// A container that planted links in its own root file system and in a
// volume: the answers follow them inside the container.
class LinkQueryTest : public ::testing::Test {
protected:
    // Lays out three places side by side in one temporary tree: root is the container's root file
    // system, vol is mounted at /data, and outside belongs to the host alone. The links must exist
    // before the queries, and the mounts must be set before PinSources is called.
    void SetUp() override
    {
        tree.File("root/etc/shadow", "container shadow");
        // Followed by the host, this absolute link would lead to the host's own /etc/shadow;
        // followed inside the container it leads to root/etc/shadow.
        tree.Link("root/tmp/x", "/etc/shadow");
        // Climbs six levels from /tmp, which is only one level deep. The surplus steps stay at the
        // container's root, so the target is again root/etc/shadow.
        tree.Link("root/tmp/y", "../../../../../../etc/shadow");
        // Points to itself, so following it never reaches a file.
        tree.Link("root/loop", "/loop");
        tree.File("vol/f", "volume file");
        // The slash means the root of the container, not of the volume: /data/up/etc/shadow leaves
        // the mount and ends at root/etc/shadow.
        tree.Link("vol/up", "/");
        tree.File("outside", "host file");
        record = TestKit::PutContainer(task, id, true, tree.Path("root"));
        record->mounts = {Mount(tree.Path("vol").c_str(), "/data")};
        Engine::ContainerView::PinSources(*record);
    }

    // Opens relative from root the way a careful caller does: the kernel
    // keeps every step, links included, inside root. -1 with errno set when
    // it cannot; skips the test on a kernel without openat2.
    static int OpenInRoot(const std::string& root, const std::string& relative)
    {
        // O_PATH is enough, since the descriptor serves only as the starting point for openat2 and
        // is never read.
        const int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            return -1;
        }
        // Zeroed because openat2 rejects a nonzero mode when no file is to be created.
        open_how how{};
        how.flags = O_RDONLY | O_CLOEXEC;
        // Makes the kernel treat dir as the root directory for absolute links and for steps
        // upwards, so neither can lead above it.
        how.resolve = RESOLVE_IN_ROOT;
        const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
        // close may overwrite errno, and the caller needs the value from openat2 to tell a missing
        // system call from a failed open.
        const int saved = errno;
        ::close(dir);
        errno = saved;
        return static_cast<int>(fd);
    }

    // A file that can't be opened reads as an empty string, so the caller's comparison fails
    // instead of an exception being thrown.
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    TestSupport::TempTree tree{"query_links"};
    Engine::ContainerTask task;
    const std::string id = TestKit::Id64('e');
    std::shared_ptr<Engine::ContainerInfo> record;
};

// Each path reaches the same file by another route: an absolute link, a climbing link, a relative
// query, a link from the volume back to the root, and the last two kinds of link combined.
TEST_F(LinkQueryTest, PlantedLinksAreAnsweredInsideTheContainer)
{
    for (const char* path : {"/tmp/x", "/tmp/y", "tmp/x", "/data/up/etc/shadow", "/data/up/tmp/y"}) {
        std::string hostPath;
        std::string name;
        std::string image;
        std::string imageId;
        ASSERT_TRUE(task.GetPathInContainer(path, id, hostPath, name, image, imageId)) << path;
        EXPECT_EQ(hostPath, tree.Path("root/etc/shadow")) << path;
        // The host opens this path with its own rules, so the right content shows that the planted
        // links were already resolved in the answer.
        EXPECT_EQ(Read(hostPath), "container shadow") << path;
        EXPECT_EQ(name, record->name);
        EXPECT_EQ(image, record->imageName);
        EXPECT_EQ(imageId, record->imageId);
    }
}

// Both queries must refuse the loop, whether it stands in the middle of the path or at its end,
// and leave the caller's strings alone.
TEST_F(LinkQueryTest, ALoopAnswersFalseAndTouchesNothing)
{
    std::string hostPath = "h";
    std::string name = "n";
    std::string image = "i";
    std::string imageId = "d";
    EXPECT_FALSE(task.GetPathInContainer("/loop/etc", id, hostPath, name, image, imageId));
    EXPECT_EQ(hostPath + name + image + imageId, "hnid");
    std::string root = "r";
    std::string relative = "p";
    EXPECT_FALSE(task.GetPathRootInContainer("/loop", id, root, relative));
    // Here the path is good and the id is unknown, so the refusal comes from the container lookup.
    EXPECT_FALSE(task.GetPathRootInContainer("/tmp/x", TestKit::Id64('f'), root, relative));
    EXPECT_EQ(root + relative, "rp");
}

// The pair is checked in two ways: opened through openat2 it must reach the file that the plain
// host path names, and it must still stay inside after the container has changed that file.
TEST_F(LinkQueryTest, RootAndRelativePathOpenTheAnsweredFileAndNothingOutside)
{
    struct {
        const char* path;
        const char* root;
        const char* relative;
    } const cases[] = {{"/tmp/x", "root", "etc/shadow"}, {"/data/f", "vol", "f"}, {"/", "root", "."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string root;
        std::string relative;
        ASSERT_TRUE(task.GetPathRootInContainer(c.path, id, root, relative));
        EXPECT_EQ(root, tree.Path(c.root));
        EXPECT_EQ(relative, c.relative);
        std::string hostPath;
        std::string name;
        std::string image;
        std::string imageId;
        ASSERT_TRUE(task.GetPathInContainer(c.path, id, hostPath, name, image, imageId));
        const int fd = OpenInRoot(root, relative);
        // Only a missing system call skips the test; another failure to open falls through to the
        // assertion. The skip leaves the whole test body, so the second half isn't run either.
        if (fd < 0 && errno == ENOSYS) {
            GTEST_SKIP() << "no openat2 on this kernel";
        }
        ASSERT_GE(fd, 0) << relative;
        struct stat opened {};
        struct stat answered {};
        ASSERT_EQ(::fstat(fd, &opened), 0);
        ::close(fd);
        ASSERT_EQ(::stat(hostPath.c_str(), &answered), 0);
        // Compares the files reached and not the text of the paths.
        EXPECT_EQ(opened.st_ino, answered.st_ino);
    }

    // The answer is a snapshot. The container now turns the answered file
    // into a link to a host path: the host path of the answer leads out of
    // the container, the root and relative path opened with openat2 do not.
    std::string root;
    std::string relative;
    // Asked before the file is replaced, so the pair describes the state the container then
    // changes.
    ASSERT_TRUE(task.GetPathRootInContainer("/tmp/x", id, root, relative));
    tree.Link("root/etc/shadow", tree.Path("outside"));
    // An ordinary open follows the new link out of the root.
    EXPECT_EQ(Read(root + "/" + relative), "host file") << "the hazard the helper exists for";
    const int fd = OpenInRoot(root, relative);
    EXPECT_LT(fd, 0) << "openat2 resolved the link inside the root, where nothing is";
    // The expectation above doesn't stop the test, so a descriptor opened against it is still
    // closed.
    if (fd >= 0) {
        ::close(fd);
    }
}

// What queries wait for: the first report (also one that found no Docker),
// and the start of collection, whose scan stores the processes at once, so
// that a process query right after it finds a container's process. A caller
// already waiting is woken when collection starts.
class QueryReadinessTest : public TestKit::CyclingTaskTest {};

// Two cycles are driven by hand. The first finds Docker unreachable, which satisfies Reported but
// not Collected; the second finds it, starts collection and wakes the thread that has been waiting
// since before the first.
TEST_F(QueryReadinessTest, ReportedAfterTheFirstReportCollectedOnceCollectionStarted)
{
    using Readiness = Engine::ContainerMetaInfo::Readiness;
    Framework::Engine agent;
    for (const char* name : {"container_process_timer_task", "procs_real_task", "data_comm_report_task"}) {
        probes.Add(name);
    }
    TestKit::Probe* watcher = probes.Add("readiness_watcher");
    task.eventWaiter.Cancel();
    LoadFirstContainer();
    const std::string id = TestKit::Id64('d');
    Serve(id);
    List({id});
    auto* full = new TestKit::ScriptedFullTask();
    // A living process, so that the sweep of the starting cycle keeps it.
    TestSupport::HeldChild child;
    ASSERT_GT(child.Pid(), 0);
    const int pid = child.Pid();
    // The scripted scan reports this one process as belonging to the container. It is set before
    // the cycle that starts collection, since that cycle's scan has to find it.
    full->processes[pid] = TestKit::MakeProc(pid, id, "sh", "/bin/sh");
    full->processes[pid]->auxValue = TestKit::StartTime(pid);
    Framework::Module scanModule("readiness_scan_module");
    scanModule.RegisterTask(full, false);

    // A limit of 0 asks for the present state without waiting.
    EXPECT_FALSE(task.WaitReady(Readiness::Reported, 0));
    EXPECT_FALSE(task.WaitReady(Readiness::Collected, 0));
    std::atomic<bool> collected{false};
    // Waits on a thread of its own because the cycles that must wake it run on this one. Its
    // result is kept, so a wait that merely runs out of time fails the check after the join.
    std::thread waiter([&] { collected = task.WaitReady(Readiness::Collected, 20000); });
    {
        // The outage lasts only for this block, so Docker answers again by the second cycle.
        TestSupport::ScriptedDockerEngine::ScopedOutage outage(engine);
        task.Run();
    }
    EXPECT_TRUE(task.WaitReady(Readiness::Reported, 0)) << "a report that found no Docker answers too";
    Engine::ContainerRegisterMessage message;
    message.sender = watcher;
    // A consumer now asks for processes, yet that alone doesn't make collection count as started.
    message.wantProcesses = true;
    task.Receive(message);
    EXPECT_FALSE(task.WaitReady(Readiness::Collected, 0)) << "nothing starts while Docker is unreachable";

    // Moves the test clock just past one full cycle, without sleeping, so that the next run is
    // due.
    SDK::TimeUtils::AdvanceTestTimestampMS(Engine::ContainerTask::kCycleMs + 1);
    task.Run();  // the eager report finds Docker and starts collection
    ASSERT_TRUE(task.started);
    // Joined before collected is read, so the waiter has stored its result by then.
    waiter.join();
    EXPECT_TRUE(collected);
    EXPECT_TRUE(task.WaitReady(Readiness::Collected, 0));
    std::shared_ptr<Engine::ContainerProcInfo> proc;
    // Checked first, so that a container missing from the cache isn't mistaken for a process the
    // scan failed to store.
    ASSERT_EQ(task.cache.containers.count(id), 1u);
    ASSERT_TRUE(task.GetContainerProc(pid, proc)) << "stored by the scan, not postponed";
    EXPECT_EQ(proc->containerId, id);
}

}  // namespace
