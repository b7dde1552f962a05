// Path queries against the real engine, through the built container-agent's
// query channel. One running container holds a file of each kind a path can
// lead to (its root file system, a bind mount, a volume, a tmpfs, the
// engine's own /etc/hosts and /etc/hostname, a mount whose destination goes
// through a link of its image) and the links and moves a hostile container
// makes; every answer must open, from the host, exactly the file the
// container itself opens at that path: the device and inode that openat2
// with RESOLVE_IN_ROOT from /proc/<pid>/root gives.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "support/RealEngine.h"
#include "support/TempTree.h"
#include "support/WatchingAgent.h"

namespace {

using TestSupport::RealEngine;
using TestSupport::WatchingAgent;

// Limits each wait for the agent, both for its first report of the container and for the answer to
// a query.
constexpr auto kBound = std::chrono::seconds(30);

// Runs docker with args when it goes out of scope (the removal of what a
// test made), errors ignored.
class DockerCleanup {
public:
    // Only stores the command. It is created once the image or volume exists, so a setup that
    // fails earlier has nothing to remove.
    explicit DockerCleanup(std::vector<std::string> args) : args_(std::move(args)) {}
    ~DockerCleanup() { RealEngine::Docker(args_); }

private:
    std::vector<std::string> args_;
};

// Fills in a Go template for the container. The exit status is dropped, and callers use the text
// directly as a path prefix or number, so it must come without a trailing newline.
std::string Inspect(const std::string& name, const std::string& format)
{
    std::string out;
    RealEngine::Docker({"inspect", "-f", format, name}, &out);
    return out;
}

// The container's own view of path: what openat2 gives from its main
// process's root, links resolved inside it. Device 0 when it cannot open it.
struct stat InContainer(int pid, const std::string& path)
{
    struct stat status {};
    // Here the link /proc/<pid>/root has to be followed to enter the container's mount view; the
    // next open forbids such links. O_PATH suffices, as the handle only serves as a starting
    // point.
    const int root = ::open(("/proc/" + std::to_string(pid) + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    // RESOLVE_IN_ROOT makes absolute paths, absolute links and ".." stay below the given root, so
    // /tmp/climb with its five ".." ends at the container's /rootfile. RESOLVE_NO_MAGICLINKS keeps
    // links like those in /proc from jumping out.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const long fd = root < 0 ? -1 : ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd < 0 || ::fstat(static_cast<int>(fd), &status) != 0) {
        // Device 0 is the failure mark the caller checks; without this line a failed fstat could
        // leave other contents.
        status.st_dev = 0;
    }
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
    }
    if (root >= 0) {
        ::close(root);
    }
    return status;
}

// A file that cannot be opened reads as an empty string, which then fails the caller's search for
// its content.
std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the answer's host path must begin with.
enum class Where { RootFs, Bind, Volume, ProcRoot, Hosts, Hostname, Mounted };

struct ViewCase {
    const char* name;
    const char* path;
    Where where;
    const char* content;  // a part of the file's content; empty: not checked
};

// GoogleTest finds this overload through the argument's namespace and prints a failing row by name
// and path instead of as raw bytes.
void PrintTo(const ViewCase& c, std::ostream* out)
{
    *out << c.name << " " << c.path;
}

// Everything the table asks about, made once.
struct ViewSetup {
    // Members are destroyed in reverse order, and this relies on it: the agent goes first, then
    // the container's guard, the volume, the image, and last this tree, whose folders are mounted
    // in the container. Keep that order when adding members.
    TestSupport::TempTree tree{"path_view"};
    std::string image = RealEngine::UniqueName("path-image");
    std::string volume = RealEngine::UniqueName("path-volume");
    std::string name = RealEngine::UniqueName("path-view");
    std::unique_ptr<DockerCleanup> imageCleanup;
    std::unique_ptr<DockerCleanup> volumeCleanup;
    std::unique_ptr<TestSupport::ContainerGuard> guard;
    std::unique_ptr<WatchingAgent> agent;
    std::string id;
    int pid = 0;
    std::string rootfs;
    std::string volumeSource;
    std::string hostsPath;
    std::string hostnamePath;
    std::string error;  // why the setup failed; empty when it did not
};

// Built once for the whole table and only read by its rows. It stays null when no real engine is
// available.
std::unique_ptr<ViewSetup> g_setup;

bool Exec(const ViewSetup& s, const std::string& script)
{
    return RealEngine::Docker({"exec", s.name, "sh", "-c", script}) == 0;
}

// Stops at the first failing step and leaves the reason in s.error; whatever was made until then
// already belongs to s and is removed with it.
void MakeSetup(ViewSetup& s)
{
    // An image of our own with /lnkdir -> /real, made from the test image.
    const std::string builder = RealEngine::UniqueName("path-builder");
    {
        // The inner block ends the builder's life once its image is committed; the guard is made
        // before the run, so a half-made container is covered too.
        TestSupport::ContainerGuard builderGuard(builder);
        if (RealEngine::Docker({"run", "-d", "--name", builder, RealEngine::kImage, "sleep", "600"}) != 0 ||
            RealEngine::Docker({"exec", builder, "sh", "-c", "mkdir /real && ln -s /real /lnkdir"}) != 0 ||
            RealEngine::Docker({"commit", builder, s.image}) != 0) {
            s.error = "cannot make the image with a linked folder";
            return;
        }
    }
    s.imageCleanup = std::make_unique<DockerCleanup>(std::vector<std::string>{"rmi", "-f", s.image});
    if (RealEngine::Docker({"volume", "create", s.volume}) != 0) {
        s.error = "cannot create the volume";
        return;
    }
    s.volumeCleanup = std::make_unique<DockerCleanup>(std::vector<std::string>{"volume", "rm", "-f", s.volume});

    TestSupport::TempTree& t = s.tree;
    t.Dir("a");
    // This folder is reachable twice: as /inner directly and as /outer/inner through its parent.
    // Later the container moves it to /outer/x and puts a link to hostdir in its place, so the
    // mount's recorded source path leads to the host's secret while /inner still shows the
    // original.
    t.File("outer/inner/secret", "container secret");
    // Never mounted in the container; an answer that leads here has followed the planted link on
    // the host.
    t.File("hostdir/secret", "host secret");
    t.File("bind/f", "bind file");
    t.File("m/f", "file behind a linked destination");
    s.guard = std::make_unique<TestSupport::ContainerGuard>(s.name);
    if (RealEngine::Docker({"run",     "-d",
                            "--name",  s.name,
                            "--tmpfs", "/t",
                            "--tmpfs", "/scratch",
                            "-v",      t.Path("a") + ":/t/q/r",
                            "-v",      t.Path("outer") + ":/outer",
                            "-v",      t.Path("outer/inner") + ":/inner",
                            "-v",      t.Path("bind") + ":/bind",
                            "-v",      s.volume + ":/vol",
                            "-v",      t.Path("m") + ":/lnkdir/m",
                            s.image,   "sleep",
                            "3600"},
                           &s.id) != 0 ||
        s.id.size() != 64) {
        s.error = "cannot start the container";
        return;
    }
    // Read once for all rows: the container sleeps for 3600 seconds and is not restarted, so the
    // table has to finish within that time.
    s.pid = std::stoi(Inspect(s.name, "{{.State.Pid}}"));
    s.rootfs = Inspect(s.name, "{{.GraphDriver.Data.MergedDir}}");
    s.volumeSource = Inspect(s.name, "{{range .Mounts}}{{if eq .Destination \"/vol\"}}{{.Source}}{{end}}{{end}}");
    s.hostsPath = Inspect(s.name, "{{.HostsPath}}");
    s.hostnamePath = Inspect(s.name, "{{.HostnamePath}}");

    s.agent =
        std::make_unique<WatchingAgent>(Poco::Process::Env{}, WatchingAgent::SharedEngine(WatchingAgent::Queries::On));
    const std::string id = s.id;
    // The container's changes below must wait for this report, so that the agent holds the mounts
    // as they were before the folder was swapped. A negative result means that nothing matched
    // within the bound.
    if (s.agent->WaitFor(
            [&](const Json::Value& line) {
                return line["event"].asString() == "container" && line["added"].asBool() &&
                       line["container"]["containerId"].asString() == id;
            },
            kBound) < 0) {
        s.error = "the container is not in the snapshot";
        return;
    }
    // What a hostile container does once the agent holds its record.
    if (!Exec(s,
              "echo 'a line the container appended' >> /etc/hosts && echo rootfs > /rootfile && "
              "echo scratch > /scratch/f && echo volume > /vol/f && ln -s / /t/q/r/evil && "
              "ln -s /rootfile /tmp/abs && ln -s ../../../../../rootfile /tmp/climb && "
              "mv /outer/inner /outer/x && ln -s " +
                  t.Path("hostdir") + " /outer/inner")) {
        // The commands are joined with &&, so any single step that fails ends up here.
        s.error = "the container's changes failed";
    }
}

class PathViewTable : public ::testing::TestWithParam<ViewCase> {
protected:
    static void SetUpTestSuite()
    {
        if (!RealEngine::Available()) {
            return;
        }
        g_setup = std::make_unique<ViewSetup>();
        MakeSetup(*g_setup);
    }
    static void TearDownTestSuite()
    {
        // The agent is missing when the setup failed before starting it; otherwise it must also
        // exit with status 0.
        if (g_setup != nullptr && g_setup->agent != nullptr) {
            EXPECT_EQ(g_setup->agent->Stop(), 0);
        }
        g_setup.reset();
    }

    // The folder prefixes end in a slash so that a sibling whose name merely starts the same does
    // not match; the hosts and hostname entries are single files and are given whole.
    std::string Expected(Where where) const
    {
        const ViewSetup& s = *g_setup;
        switch (where) {
        case Where::RootFs:
            return s.rootfs + "/";
        case Where::Bind:
            return s.tree.Path("bind") + "/";
        case Where::Volume:
            return s.volumeSource + "/";
        // Used where no host path serves: a tmpfs has none, and the swapped mount source no longer
        // leads to the container's file.
        case Where::ProcRoot:
            return "/proc/" + std::to_string(s.pid) + "/root/";
        case Where::Hosts:
            return s.hostsPath;
        case Where::Hostname:
            return s.hostnamePath;
        case Where::Mounted:
            return s.tree.Path("m") + "/";
        }
        return "";
    }
};

TEST_P(PathViewTable, AnswersTheFileTheContainerSees)
{
    REQUIRE_REAL_ENGINE();
    ASSERT_NE(g_setup, nullptr);
    const ViewSetup& s = *g_setup;
    ASSERT_EQ(s.error, "");
    const ViewCase& c = GetParam();

    Json::Value query;
    query["query"] = "path";
    query["containerId"] = s.id;
    query["path"] = c.path;
    const Json::Value answer = s.agent->Ask(query, kBound);
    ASSERT_TRUE(answer["found"].asBool()) << answer.toStyledString();
    const std::string hostPath = answer["hostPath"].asString();
    EXPECT_EQ(answer["containerName"].asString(), s.name);
    EXPECT_EQ(hostPath.compare(0, Expected(c.where).size(), Expected(c.where)), 0) << hostPath;
    // Both files are called "secret", so the folder tells them apart: an answer for /inner/secret
    // must not begin with hostdir.
    EXPECT_NE(hostPath.compare(0, s.tree.Path("hostdir").size(), s.tree.Path("hostdir")), 0) << hostPath;

    const struct stat seen = InContainer(s.pid, c.path);
    ASSERT_NE(seen.st_dev, 0u) << "the container cannot open " << c.path;
    struct stat opened {};
    // stat follows links just as a program opening the answer on the host would, so it reports the
    // file really reached.
    ASSERT_EQ(::stat(hostPath.c_str(), &opened), 0) << hostPath;
    // Device and inode are compared together, because inode numbers repeat across file systems.
    EXPECT_EQ(opened.st_dev, seen.st_dev) << hostPath;
    EXPECT_EQ(opened.st_ino, seen.st_ino) << hostPath;
    if (*c.content != '\0') {
        EXPECT_NE(Read(hostPath).find(c.content), std::string::npos) << hostPath;
    }
}

// The planted links take the longest routes: in /t/q/r/evil/rootfile the link evil points to "/",
// which means the container's root, so the answer is /rootfile in the root file system. Resolved
// on the host, the same link would lead to the host's root.
INSTANTIATE_TEST_SUITE_P(
    Files, PathViewTable,
    ::testing::Values(ViewCase{"RootFileSystem", "/rootfile", Where::RootFs, "rootfs"},
                      ViewCase{"RelativeIntoTheRootFileSystem", "../../rootfile", Where::RootFs, "rootfs"},
                      ViewCase{"AbsoluteLinkPlantedInTheContainer", "/tmp/abs", Where::RootFs, "rootfs"},
                      ViewCase{"ClimbingLinkPlantedInTheContainer", "/tmp/climb", Where::RootFs, "rootfs"},
                      ViewCase{"BindMount", "/bind/f", Where::Bind, "bind file"},
                      ViewCase{"Volume", "/vol/f", Where::Volume, "volume"},
                      ViewCase{"Tmpfs", "/scratch/f", Where::ProcRoot, "scratch"},
                      ViewCase{"EtcHostsWithTheContainersLine", "/etc/hosts", Where::Hosts,
                               "a line the container appended"},
                      ViewCase{"EtcHostname", "/etc/hostname", Where::Hostname, ""},
                      ViewCase{"LinkToTheRootBelowABindMountInATmpfs", "/t/q/r/evil/rootfile", Where::RootFs, "rootfs"},
                      ViewCase{"MountSourceReplacedWithALink", "/inner/secret", Where::ProcRoot, "container secret"},
                      ViewCase{"DestinationBehindALinkOfTheImage", "/lnkdir/m/f", Where::Mounted,
                               "file behind a linked destination"}),
    [](const ::testing::TestParamInfo<ViewCase>& param) { return std::string(param.param.name); });

}  // namespace
