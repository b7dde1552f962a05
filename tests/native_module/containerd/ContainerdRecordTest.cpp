/*
 * Checks how BuildRecord merges a container's metadata, its task, its image digest and its OCI
 * runtime configuration into one Record. FixtureSources supplies a common input from a captured
 * container, and the table tests then replace only the part they are about, such as the task state
 * or the configuration JSON. The tables include configurations with missing or mistyped members,
 * which must cost only the values that depend on them. ResolveParents is a second step on a
 * finished record: it replaces a network joined through a pid with the id of the container owning
 * that pid.
 */
#include "ContainerdRecord.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/PrivateContainerd.h"

namespace {

using Containerd::TaskStatus;
using ContainerdRecord::BuildRecord;
using ContainerdRecord::Record;
using ContainerdRecord::Sources;

// The expected rootfs paths below spell this namespace out, so a change here has to be repeated
// there.
const std::string kNs = "k8s.io";
// The pod uid expected from both the sandbox and the app capture; it has to match what those
// fixture files hold.
const std::string kUid = "6b1f0c2e-3d4a-4b5c-9d6e-7f8091a2b3c4";
// Every capability of the privileged fixture beyond the default set.
const std::vector<std::string> kPrivilegedCapAdd = {"cap_audit_control",
                                                    "cap_audit_read",
                                                    "cap_block_suspend",
                                                    "cap_bpf",
                                                    "cap_checkpoint_restore",
                                                    "cap_dac_read_search",
                                                    "cap_ipc_lock",
                                                    "cap_ipc_owner",
                                                    "cap_lease",
                                                    "cap_linux_immutable",
                                                    "cap_mac_admin",
                                                    "cap_mac_override",
                                                    "cap_net_admin",
                                                    "cap_net_broadcast",
                                                    "cap_perfmon",
                                                    "cap_sys_admin",
                                                    "cap_sys_boot",
                                                    "cap_sys_module",
                                                    "cap_sys_nice",
                                                    "cap_sys_pacct",
                                                    "cap_sys_ptrace",
                                                    "cap_sys_rawio",
                                                    "cap_sys_time",
                                                    "cap_sys_tty_config",
                                                    "cap_syslog",
                                                    "cap_wake_alarm"};
// Goes in as the image target and must come back unchanged as the record's imageId.
const std::string kDigest = "sha256:7c89ced796d812e9d256c0862cf35f947c73ad240e6649f4aaf593d6186ae0e4";

// Builds the input of a running container from a fixture file. The task, digest, state directory
// and start time are fixed here and do not come from the capture, so tests can compare against
// known values and override single members before calling BuildRecord.
Sources FixtureSources(const std::string& fixture)
{
    Sources sources;
    sources.container = TestSupport::ContainerFromCtrInfo(TestSupport::ContainerdFixture(fixture), kNs);
    sources.hasTask = true;
    // Needs the container to be filled first, because the task takes over its id. The pid 4242 is
    // what mainPid is compared with later.
    sources.task = Containerd::Task{sources.container.id, 4242, TaskStatus::Running};
    sources.imageTarget = kDigest;
    sources.stateDir = "/run/state";
    sources.startedAt = "2026-12-25T07:00:00.000000001Z";
    return sources;
}

// What each captured container must give (see tests/fixtures/containerd/README.md).
struct FixtureCase {
    const char* name;
    std::string fixture;
    std::string id;
    // The Kubernetes container name where there is one, otherwise the container id, as the
    // privileged capture shows.
    std::string recordName;
    // The arguments after the program: "sleep 300" is split into the path "sleep" and the args
    // {"300"}.
    std::vector<std::string> args;
    // Capabilities are given as differences from the default set. The app capture adds
    // cap_sys_ptrace and lacks cap_net_raw, so one name lands here and the other in capDrop.
    std::vector<std::string> capAdd;
    std::vector<std::string> capDrop;
    bool privileged;
    bool readonlyRootfs;
    // Destinations of the entries in info.mounts only. The app capture also has tmpfs mounts such
    // as /run, but those go to info.tmpfsMounts and must not appear here.
    std::vector<std::string> mountDestinations;
    // "private" for a network namespace of the container's own, "ns:" plus the path for one that
    // is joined, and "host" when the configuration lists no network namespace.
    std::string networkMode;
    // Maps the kind of a joined namespace to the pid in its path. The key is the name used under
    // /proc, "net", not the "network" of the OCI configuration.
    std::map<std::string, int> sharedPids;
    bool isPodSandbox;
    std::string podName;
    std::string podUid;
    std::string k8sContainerName;
};

class ContainerdFixtureTest : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(ContainerdFixtureTest, RecordOfTheCapturedContainer)
{
    const FixtureCase& c = GetParam();
    const Record record = BuildRecord(FixtureSources(c.fixture));
    const Engine::ContainerInfo& info = record.info;
    // An empty specError means that the configuration could be read; it is checked first because
    // most values below depend on it.
    EXPECT_EQ("", record.specError);
    EXPECT_EQ(kNs, record.ns);
    EXPECT_EQ("containerd", info.runtime);
    EXPECT_EQ(kNs, info.runtimeNamespace);
    EXPECT_EQ(c.id, info.containerId);
    EXPECT_EQ(c.recordName, info.name);
    EXPECT_EQ("docker.io/velmora-test/busybox:latest", info.imageName);
    EXPECT_EQ(kDigest, info.imageId);
    EXPECT_EQ("overlayfs", info.storageDriver);
    EXPECT_EQ("sleep", info.path);
    EXPECT_EQ(c.args, info.args);
    EXPECT_EQ("0:0", info.user);
    // Vectors compare element by element, so the order counts too: the expected capabilities are
    // listed alphabetically.
    EXPECT_EQ(c.capAdd, info.capAdd);
    EXPECT_EQ(c.capDrop, info.capDrop);
    EXPECT_EQ(c.privileged, info.privileged);
    EXPECT_EQ(c.readonlyRootfs, info.readonlyRootfs);
    std::vector<std::string> destinations;
    for (const Engine::MountPoint& mount : info.mounts) {
        destinations.push_back(mount.destination);
    }
    EXPECT_EQ(c.mountDestinations, destinations);
    EXPECT_EQ(c.networkMode, info.networkMode);
    // A container with its own pid namespace has an empty pidMode, whereas its own ipc namespace
    // is spelled out as "private" on the next line.
    EXPECT_EQ("", info.pidMode);
    EXPECT_EQ("private", info.ipcMode);
    EXPECT_EQ("host", info.usernsMode);
    EXPECT_EQ("host", info.cgroupnsMode);
    EXPECT_EQ(c.sharedPids, record.sharedNamespacePids);
    // ctr sets no-new-privileges and no seccomp profile on every container.
    EXPECT_EQ((std::vector<std::string>{"no-new-privileges", "seccomp=unconfined"}), info.securityOpt);
    EXPECT_EQ(c.isPodSandbox, info.isPodSandbox);
    EXPECT_EQ(c.podName, info.podName);
    EXPECT_EQ(c.podUid, info.podUid);
    EXPECT_EQ(c.k8sContainerName, info.k8sContainerName);
    // Put together from the state directory, the runtime's directory name, the namespace and the
    // container id. No such directory has to exist for the test.
    EXPECT_EQ("/run/state/io.containerd.runtime.v2.task/k8s.io/" + c.id + "/rootfs", info.rootfs);
    EXPECT_TRUE(info.running);
    EXPECT_EQ(4242, info.mainPid);
    EXPECT_EQ("2026-12-25T07:00:00.000000001Z", info.startedAt);
    EXPECT_TRUE(info.ports.empty());
}

// The three captures differ in what matters to the record: a pod sandbox, an application container
// that joins the sandbox's network through pid 25048, and a privileged container with no
// Kubernetes labels. For the last one the pod fields stay empty and the name falls back to the id.
INSTANTIATE_TEST_SUITE_P(Captured, ContainerdFixtureTest,
                         ::testing::Values(FixtureCase{"Sandbox",
                                                       "container-sandbox.json",
                                                       "cd-fixture-sandbox",
                                                       "POD",
                                                       {"300"},
                                                       {},
                                                       {},
                                                       false,
                                                       false,
                                                       {},
                                                       "private",
                                                       {},
                                                       true,
                                                       "web-0",
                                                       kUid,
                                                       "POD"},
                                           FixtureCase{"AppJoiningTheSandboxNetwork",
                                                       "container-app.json",
                                                       "cd-fixture-app",
                                                       "app",
                                                       {"300"},
                                                       {"cap_sys_ptrace"},
                                                       {"cap_net_raw"},
                                                       false,
                                                       true,
                                                       {"/data"},
                                                       "ns:/proc/25048/ns/net",
                                                       {{"net", 25048}},
                                                       false,
                                                       "web-0",
                                                       kUid,
                                                       "app"},
                                           FixtureCase{"PrivilegedWithoutKubernetesLabels",
                                                       "container-privileged.json",
                                                       "cd-fixture-privileged",
                                                       "cd-fixture-privileged",
                                                       {"300"},
                                                       kPrivilegedCapAdd,
                                                       {},
                                                       true,
                                                       false,
                                                       {},
                                                       "private",
                                                       {},
                                                       false,
                                                       "",
                                                       "",
                                                       ""}),
                         [](const ::testing::TestParamInfo<FixtureCase>& tested) { return tested.param.name; });

TEST(ContainerdRecordTest, BindMountKeepsItsOptionsAndReadOnlyFlag)
{
    const Record record = BuildRecord(FixtureSources("container-app.json"));
    ASSERT_EQ(1u, record.info.mounts.size());
    const Engine::MountPoint& mount = record.info.mounts[0];
    EXPECT_EQ("/tmp/cd-bind", mount.source);
    // The mount options are joined with commas in their original order, and "ro" among them is
    // what makes rw false.
    EXPECT_EQ("rbind,ro", mount.mode);
    EXPECT_FALSE(mount.rw);
}

struct TaskCase {
    const char* name;
    // When false, the task member still holds pid 4242 and a status from the fixture; none of it
    // may reach the record.
    bool hasTask;
    TaskStatus status;
    bool running;
    // Zero means that there is no process to look at.
    int mainPid;
    std::string statusText;
    int exitCode;  // the task exits with 3 in every case; only a stopped one says so
};

class ContainerdTaskStateTest : public ::testing::TestWithParam<TaskCase> {};

// Runs one capture through every task state, so differences in the record can come only from
// hasTask and the status.
TEST_P(ContainerdTaskStateTest, RunningAndMainPidFollowTheTask)
{
    Sources sources = FixtureSources("container-sandbox.json");
    sources.hasTask = GetParam().hasTask;
    sources.task.status = GetParam().status;
    sources.task.exitStatus = 3;
    const Record record = BuildRecord(sources);
    EXPECT_EQ(GetParam().running, record.info.running);
    EXPECT_EQ(GetParam().mainPid, record.info.mainPid);
    EXPECT_EQ(GetParam().statusText, record.info.status);
    EXPECT_EQ(GetParam().exitCode, record.info.exitCode);
}

// A paused task still counts as running. A created one does not, yet it keeps pid 4242 because its
// process already exists. A stopped one drops the pid, which the kernel may hand to another
// process, and is the only one to report exit code 3. NoTask has an empty status, which keeps it
// apart from "unknown".
INSTANTIATE_TEST_SUITE_P(States, ContainerdTaskStateTest,
                         ::testing::Values(TaskCase{"Running", true, TaskStatus::Running, true, 4242, "running", 0},
                                           TaskCase{"Paused", true, TaskStatus::Paused, true, 4242, "paused", 0},
                                           TaskCase{"Stopped", true, TaskStatus::Stopped, false, 0, "stopped", 3},
                                           TaskCase{"CreatedNotStarted", true, TaskStatus::Created, false, 4242,
                                                    "created", 0},
                                           TaskCase{"Unknown", true, TaskStatus::Unknown, false, 0, "unknown", 0},
                                           TaskCase{"NoTask", false, TaskStatus::Running, false, 0, "", 0}),
                         [](const ::testing::TestParamInfo<TaskCase>& tested) { return tested.param.name; });

// Runtime configurations containerd would never write, and what each must still give: the
// container's own members always, the runtime configuration's as far as they are readable.
// What the OCI configuration holds beside the members above: hostname,
// resources, mount types and propagation, tmpfs mounts.
struct SpecExtrasCase {
    const char* name;
    // Empty keeps the configuration of the captured container; any other text replaces it as a
    // whole.
    std::string spec;
    // hostname|memory|swap|shares|quota|period|cpus|pids|mounts(type,propagation)|tmpfs(destination,options)
    std::string expected;
};

// Flattens the fields into one string, so that a single comparison covers them all and a failure
// shows the full picture. Unset numbers print as 0 and unset texts as nothing, and the separators
// stay in place, which keeps every field at its position.
std::string SpecExtras(const Engine::ContainerInfo& i)
{
    std::string out = i.hostname + "|" + std::to_string(i.memoryLimit) + "|" + std::to_string(i.memorySwapLimit) + "|" +
                      std::to_string(i.cpuShares) + "|" + std::to_string(i.cpuQuota) + "|" +
                      std::to_string(i.cpuPeriod) + "|" + i.cpusetCpus + "|" + std::to_string(i.pidsLimit) + "|";
    // Mounts are written in record order, so a reordering fails the test as well. An empty
    // propagation leaves a trailing comma, as in "(/data,bind,)".
    for (const Engine::MountPoint& m : i.mounts) {
        out += "(" + m.destination + "," + m.type + "," + m.propagation + ")";
    }
    out += "|";
    for (const Engine::TmpfsMount& t : i.tmpfsMounts) {
        out += "(" + t.destination + "," + t.options + ")";
    }
    return out;
}

class ContainerdSpecExtrasTest : public ::testing::TestWithParam<SpecExtrasCase> {};

TEST_P(ContainerdSpecExtrasTest, FillsWhatTheConfigurationHolds)
{
    Sources sources = FixtureSources("container-app.json");
    // Without this check the CapturedApp case would overwrite the captured configuration with an
    // empty text, which BuildRecord treats as an error.
    if (!GetParam().spec.empty()) {
        sources.container.specJson = GetParam().spec;
    }
    const Record record = BuildRecord(sources);
    EXPECT_EQ(GetParam().expected, SpecExtras(record.info));
    // Holds for every case, including those that replace the whole configuration, so the image
    // reference must come from the container's own metadata.
    EXPECT_EQ("docker.io/velmora-test/busybox:latest", record.info.imageRef);
    // Not in containerd's sources: left empty.
    EXPECT_TRUE(record.info.networks.empty());
    EXPECT_TRUE(record.info.deviceMappings.empty());
    EXPECT_EQ("", record.info.createdAt);
}

// In OddTypes each value of the wrong type falls back to its default: the limit "64m" is not
// parsed and gives 0. The tmpfs entry without a destination and the entry whose type is a number
// are dropped, while /t keeps "ro", the only string among its options. In BindPropagation the
// second mount names no type, and its "bind" option makes it a bind mount.
INSTANTIATE_TEST_SUITE_P(
    Specs, ContainerdSpecExtrasTest,
    ::testing::Values(
        SpecExtrasCase{
            "CapturedApp", "",
            "|0|0|1024|0|0||0|(/data,bind,)|(/dev,nosuid,strictatime,mode=755,size=65536k)"
            "(/dev/shm,nosuid,noexec,nodev,mode=1777,size=65536k)(/run,nosuid,strictatime,mode=755,size=65536k)"},
        SpecExtrasCase{"ResourcesAndHostname",
                       R"({"hostname":"web-0","linux":{"resources":{"memory":{"limit":67108864,"swap":134217728},
                           "cpu":{"shares":512,"quota":50000,"period":100000,"cpus":"0-1"},"pids":{"limit":50}}}})",
                       "web-0|67108864|134217728|512|50000|100000|0-1|50||"},
        SpecExtrasCase{"OddTypes",
                       R"({"hostname":["x"],"linux":{"resources":{"memory":{"limit":"64m"},"cpu":[1],"pids":7}},
                           "mounts":[{"type":"tmpfs"},{"type":5,"destination":"/x"},{"type":"tmpfs","destination":"/t",
                           "options":[1,"ro",null]}]})",
                       "|0|0|0|0|0||0||(/t,ro)"},
        SpecExtrasCase{"BindPropagation",
                       R"({"mounts":[{"type":"bind","source":"/h","destination":"/c","options":["rbind","rslave","ro"]},
                           {"source":"/h2","destination":"/d","options":["bind","shared"]}]})",
                       "|0|0|0|0|0||0|(/c,bind,rslave)(/d,bind,shared)|"}),
    [](const ::testing::TestParamInfo<SpecExtrasCase>& tested) { return tested.param.name; });

struct BadSpecCase {
    const char* name;
    std::string spec;
    // True only if the text as a whole is unusable: empty, not JSON, or not an object. Members of
    // the wrong type inside an object are not an error.
    bool specError;
    std::string path;
    std::string user;
    // Empty if the configuration could not be read, so that nothing is claimed about the network.
    // A readable one without a network namespace gives "host", because under OCI rules such a
    // container stays in the namespace of the runtime.
    std::string networkMode;
};

class ContainerdBadSpecTest : public ::testing::TestWithParam<BadSpecCase> {};

// The id, name, pod name and rootfs come from the container's metadata and the state directory, so
// they have to survive any configuration. Path, user and network mode depend on it and are
// compared case by case.
TEST_P(ContainerdBadSpecTest, KeepsWhatIsReadable)
{
    Sources sources = FixtureSources("container-app.json");
    sources.container.specJson = GetParam().spec;
    const Record record = BuildRecord(sources);
    // Only the presence of an error is compared, not its wording; the text is printed when the
    // check fails.
    EXPECT_EQ(GetParam().specError, !record.specError.empty()) << record.specError;
    EXPECT_EQ("cd-fixture-app", record.info.containerId);
    EXPECT_EQ("app", record.info.name);
    EXPECT_EQ("web-0", record.info.podName);
    EXPECT_EQ("/run/state/io.containerd.runtime.v2.task/k8s.io/cd-fixture-app/rootfs", record.info.rootfs);
    EXPECT_EQ(GetParam().path, record.info.path);
    EXPECT_EQ(GetParam().user, record.info.user);
    EXPECT_EQ(GetParam().networkMode, record.info.networkMode);
    // Privilege must be shown by the configuration, so an unreadable or partial one never makes a
    // container privileged.
    EXPECT_FALSE(record.info.privileged);
}

// Bad entries are skipped one by one: the args [1,"sleep",null,"9"] give the path "sleep", and the
// namespaces [7,{"type":"network"}] still give "private". A uid of -1 or "0" is not accepted,
// which leaves the user empty instead of naming root by mistake.
INSTANTIATE_TEST_SUITE_P(
    Specs, ContainerdBadSpecTest,
    ::testing::Values(
        BadSpecCase{"Missing", "", true, "", "", ""}, BadSpecCase{"NotJson", "{\"process\":", true, "", "", ""},
        BadSpecCase{"AnArray", "[1,2]", true, "", "", ""}, BadSpecCase{"EmptyObject", "{}", false, "", "", "host"},
        BadSpecCase{"ArgsNotAnArray", R"({"process":{"args":"sleep 1"}})", false, "", "", "host"},
        BadSpecCase{"ArgsWithNonStrings", R"({"process":{"args":[1,"sleep",null,"9"]}})", false, "sleep", "", "host"},
        BadSpecCase{"NegativeUid", R"({"process":{"user":{"uid":-1,"gid":0}}})", false, "", "", "host"},
        BadSpecCase{"UidAsText", R"({"process":{"user":{"uid":"0","gid":"0"}}})", false, "", "", "host"},
        BadSpecCase{"NamespacesNotAnArray", R"({"linux":{"namespaces":{"type":"network"}}})", false, "", "", "host"},
        BadSpecCase{"NamespaceEntriesOfOtherTypes", R"({"linux":{"namespaces":[7,{"type":"network"}]}})", false, "", "",
                    "private"},
        BadSpecCase{"NestedMembersOfOtherTypes", R"({"process":[],"root":"x","mounts":{},"linux":{"maskedPaths":3}})",
                    false, "", "", "host"}),
    [](const ::testing::TestParamInfo<BadSpecCase>& tested) { return tested.param.name; });

struct ParentCase {
    const char* name;
    // Container ids by the pid of their task, as ResolveParents looks them up.
    std::map<int, std::string> containerOfPid;
    std::string networkMode;
    std::string networkParent;
};

class ContainerdParentTest : public ::testing::TestWithParam<ParentCase> {};

// ResolveParents works on the record BuildRecord has made, whose network mode is
// "ns:/proc/25048/ns/net" at that point. Only the network is shared here, so the pid parent and
// the ipc mode must stay untouched.
TEST_P(ContainerdParentTest, SharedNetworkGoesToTheOwnerOfThePid)
{
    Record record = BuildRecord(FixtureSources("container-app.json"));
    ContainerdRecord::ResolveParents(record, GetParam().containerOfPid);
    EXPECT_EQ(GetParam().networkMode, record.info.networkMode);
    EXPECT_EQ(GetParam().networkParent, record.info.networkParent);
    EXPECT_EQ("", record.info.pidParent);
    EXPECT_EQ("private", record.info.ipcMode);
}

// With 25048 in the map the parent is set and the mode is emptied, so the record never holds both.
// If the pid is not in the map, the "ns:" form stays as the only trace of the sharing. A pid that
// leads back to the container itself is ignored, since it would become its own parent.
INSTANTIATE_TEST_SUITE_P(
    Owners, ContainerdParentTest,
    ::testing::Values(ParentCase{"OwnerKnown", {{25048, "cd-fixture-sandbox"}, {1, "other"}}, "", "cd-fixture-sandbox"},
                      ParentCase{"OwnerUnknown", {{1, "other"}}, "ns:/proc/25048/ns/net", ""},
                      ParentCase{"NoTasks", {}, "ns:/proc/25048/ns/net", ""},
                      ParentCase{"PidOwnedByItself", {{25048, "cd-fixture-app"}}, "ns:/proc/25048/ns/net", ""}),
    [](const ::testing::TestParamInfo<ParentCase>& tested) { return tested.param.name; });

struct NamespacePathCase {
    const char* name;
    std::string path;
    std::string kind;
    // 0 means that the path names no process for this kind.
    int pid;
};

class NamespacePathTest : public ::testing::TestWithParam<NamespacePathCase> {};

// The path must match as a whole, /proc/<pid>/ns/<kind>, with a pid of digits only.
TEST_P(NamespacePathTest, PidOfAProcPathOfThatKind)
{
    EXPECT_EQ(GetParam().pid, ContainerdRecord::PidOfNamespacePath(GetParam().path, GetParam().kind));
}

// The rejected paths each break one part of the form: another kind, a file outside /proc, a
// missing, worded or signed pid, or text after the kind, where "net2" must not pass as "net". The
// pid 12345678901 has digits only but does not fit a 32-bit int, so it must give 0 and not an
// overflowed number.
INSTANTIATE_TEST_SUITE_P(Paths, NamespacePathTest,
                         ::testing::Values(NamespacePathCase{"Net", "/proc/25048/ns/net", "net", 25048},
                                           NamespacePathCase{"Ipc", "/proc/7/ns/ipc", "ipc", 7},
                                           NamespacePathCase{"OtherKind", "/proc/7/ns/net", "ipc", 0},
                                           NamespacePathCase{"NetnsFile", "/var/run/netns/cni-1234", "net", 0},
                                           NamespacePathCase{"NoPid", "/proc//ns/net", "net", 0},
                                           NamespacePathCase{"Self", "/proc/self/ns/net", "net", 0},
                                           NamespacePathCase{"SignedPid", "/proc/-7/ns/net", "net", 0},
                                           NamespacePathCase{"PidTooLong", "/proc/12345678901/ns/net", "net", 0},
                                           NamespacePathCase{"Suffixed", "/proc/7/ns/net2", "net", 0},
                                           NamespacePathCase{"Empty", "", "net", 0}),
                         [](const ::testing::TestParamInfo<NamespacePathCase>& tested) { return tested.param.name; });

// A network namespace can also be joined through a file that names no process. The path then
// becomes the sandbox key and still shows in the network mode, but there is no pid from which a
// parent could be found. The user entry has no path, so it counts as a namespace of the
// container's own.
TEST(ContainerdRecordTest, NetworkNamespaceFileIsTheSandboxKey)
{
    Sources sources = FixtureSources("container-app.json");
    sources.container.specJson =
        R"({"linux":{"namespaces":[{"type":"network","path":"/var/run/netns/cni-1"},{"type":"user"}]}})";
    const Record record = BuildRecord(sources);
    EXPECT_EQ("/var/run/netns/cni-1", record.info.sandboxKey);
    EXPECT_EQ("ns:/var/run/netns/cni-1", record.info.networkMode);
    EXPECT_EQ("private", record.info.usernsMode);
    EXPECT_TRUE(record.sharedNamespacePids.empty());
}

}  // namespace
