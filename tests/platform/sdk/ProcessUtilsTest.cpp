/*
 * Checks liveness and start times of processes, and the recognition of container ids in cgroup
 * files. The first half starts real children, brings each into a state such as zombie, reaped or
 * main thread gone, and asks ProcessUtils about it. The second half feeds text to the cgroup
 * parsers and compares the engine, id, namespace and pod uid they find; its last test ties the
 * parsers to the real files under /proc. Many outputs start with stale values, so that a result
 * which was not reset is noticed.
 */
#include "sdk/ProcessUtils.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/PrivateContainerd.h"

namespace {

using SDK::ProcessUtils;

using Child = TestSupport::HeldChild;
using TestSupport::MainThreadExitedChild;

TEST(ProcessUtilsTest, IsProcessAlive)
{
    EXPECT_TRUE(ProcessUtils::IsProcessAlive(::getpid()));
    // Unless the test runs as root, it may not signal pid 1; a refused signal must not be taken
    // for a missing process.
    EXPECT_TRUE(ProcessUtils::IsProcessAlive(1));
    // kill() takes 0 and negative numbers as process groups, so they could seem alive if they were
    // passed on. INT_MAX lies above the pids that Linux hands out.
    for (const int pid : {0, -1, INT_MIN, INT_MAX}) {
        EXPECT_FALSE(ProcessUtils::IsProcessAlive(pid)) << pid;
    }

    // The state follows the last ')': a command name may itself hold ") Z (".
    Child child(") Z (x");
    ASSERT_GT(child.Pid(), 0);
    // The name makes the stat line look like "123 () Z (x) S ...". A reader that stops at the
    // first ')' would find Z and call a running child a zombie.
    EXPECT_TRUE(ProcessUtils::IsProcessAlive(child.Pid()));
    // An ended child keeps its pid and its /proc entry until it is reaped, so the existence of
    // either does not prove that it is alive.
    ASSERT_TRUE(child.EndWithoutReaping());
    EXPECT_FALSE(ProcessUtils::IsProcessAlive(child.Pid())) << "a zombie has ended";
    child.Reap();
    EXPECT_FALSE(ProcessUtils::IsProcessAlive(child.Pid()));
}

// One process in one situation, with what liveness must answer about it.
struct Situation {
    // Stays -1 until StartChild fills it in; the test insists on a positive pid before it asks
    // anything.
    int pid = -1;
    bool startTimeReadable = false;
    uint64_t startTime = 0;      // read before the situation was reached
    // A shared_ptr<void> can hold either kind of child and still runs the right destructor, since
    // the deleter is fixed when the pointer is made.
    std::shared_ptr<void> keep;  // owns the child until the case ends
};

struct LivenessCase {
    const char* name;
    // A function and not a ready child, so that the process is started when its case runs and not
    // when the table is built.
    std::function<void(Situation&)> arrange;
    bool alive;
    bool sameWithItsStartTime;    // IsSameProcessAlive with the start time read while it ran
    // One tick up or down is enough to make it another process: the start time has to match
    // exactly.
    int startTimeOffset;          // added to the start time for the "same" question
    bool startTimeReadableAfter;  // GetProcessStartTime once the situation is reached
};

class ProcessLivenessTest : public ::testing::TestWithParam<LivenessCase> {};

TEST_P(ProcessLivenessTest, AliveWhileAnyThreadRunsAndSameOnlyWithItsStartTime)
{
    const LivenessCase& c = GetParam();
    Situation situation;
    c.arrange(situation);
    // A failed ASSERT inside arrange returns from that lambda only. Without this check the test
    // would go on with a child that did not reach its state.
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_GT(situation.pid, 0);
    ASSERT_TRUE(situation.startTimeReadable);
    // The cast through a signed type turns -1 into the largest unsigned value, and the addition
    // wraps around: 5000 plus 2^64 - 1 gives 4999. The offset thus works in both directions
    // without a signed sum.
    const uint64_t asked = situation.startTime + static_cast<uint64_t>(static_cast<int64_t>(c.startTimeOffset));

    EXPECT_EQ(ProcessUtils::IsProcessAlive(situation.pid), c.alive);
    EXPECT_EQ(ProcessUtils::IsSameProcessAlive(situation.pid, asked), c.sameWithItsStartTime);
    // An arbitrary mark: when the start time cannot be read, the output must keep it.
    uint64_t ticks = 12345;
    EXPECT_EQ(ProcessUtils::GetProcessStartTime(situation.pid, ticks), c.startTimeReadableAfter);
    EXPECT_EQ(ticks, c.startTimeReadableAfter ? situation.startTime : 12345u);
}

// Either kind of child: a held one or one whose main thread exits.
template <typename ChildKind>
void StartChild(Situation& s, const std::shared_ptr<ChildKind>& child)
{
    // Ownership goes to the situation first, so the child outlives the arrange lambda, whose own
    // pointer ends with it.
    s.keep = child;
    s.pid = child->Pid();
    // Has to happen while the child runs. The rows that end it later ask about this earlier value,
    // as a caller would who remembered it.
    s.startTimeReadable = ProcessUtils::GetProcessStartTime(s.pid, s.startTime);
}

// Liveness and a readable start time are separate questions. A zombie is not alive, yet its stat
// file still gives the start time; once it is reaped, that is gone too. The wrong start times
// leave the process alive but make it not the same one, which is how a reused pid is told apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessLivenessTest,
    ::testing::Values(
        LivenessCase{"Running", [](Situation& s) { StartChild(s, std::make_shared<Child>()); }, true, true, 0, true},
        LivenessCase{"WrongStartTimeAbove", [](Situation& s) { StartChild(s, std::make_shared<Child>()); }, true, false,
                     1, true},
        LivenessCase{"WrongStartTimeBelow", [](Situation& s) { StartChild(s, std::make_shared<Child>()); }, true, false,
                     -1, true},
        LivenessCase{"Zombie",
                     [](Situation& s) {
                         auto child = std::make_shared<Child>();
                         StartChild(s, child);
                         // Only ends the child. It stays a zombie until the situation is
                         // destroyed, so its start time can still be read.
                         ASSERT_TRUE(child->EndWithoutReaping());
                     },
                     false, false, 0, true},
        LivenessCase{"ExitedAndReaped",
                     [](Situation& s) {
                         auto child = std::make_shared<Child>();
                         StartChild(s, child);
                         ASSERT_TRUE(child->EndWithoutReaping());
                         // Removes the zombie and with it the /proc entry, which is why this row
                         // expects no readable start time.
                         child->Reap();
                     },
                     false, false, 0, false},
        LivenessCase{"MainThreadExitedSecondRuns",
                     [](Situation& s) {
                         auto child = std::make_shared<MainThreadExitedChild>();
                         StartChild(s, child);
                         // Linux shows a process whose main thread has exited as a zombie,
                         // although its other threads go on. State Z alone therefore does not
                         // prove the end of the process; this row fails if the remaining thread is
                         // not taken into account.
                         ASSERT_TRUE(child->WaitForMainThreadExit()) << "the main thread did not exit";
                     },
                     true, true, 0, true},
        LivenessCase{"MainThreadExitedThenLastThread",
                     [](Situation& s) {
                         auto child = std::make_shared<MainThreadExitedChild>();
                         StartChild(s, child);
                         ASSERT_TRUE(child->WaitForMainThreadExit());
                         child->Release();
                         siginfo_t exited{};
                         // Waits until the whole process has exited. WNOWAIT leaves it unreaped,
                         // so it is still a zombie with a readable stat file when the questions
                         // are asked; a plain wait would turn this row into the reaped case.
                         ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(s.pid), &exited, WEXITED | WNOWAIT), 0);
                     },
                     false, false, 0, true}),
    [](const ::testing::TestParamInfo<LivenessCase>& p) { return std::string(p.param.name); });

TEST(ProcessUtilsTest, StartTimeIsField22AfterTheLastParenthesis)
{
    // A command name that imitates the fields after it must not shift them.
    Child child(") S 1 2 3 4 (");
    ASSERT_GT(child.Pid(), 0);
    uint64_t ticks = 0;
    ASSERT_TRUE(ProcessUtils::GetProcessStartTime(child.Pid(), ticks));
    // The same field read independently: the 20th field after the last ')'.
    std::ifstream file("/proc/" + std::to_string(child.Pid()) + "/stat");
    std::stringstream text;
    text << file.rdbuf();
    const std::string stat = text.str();
    // Adding 2 skips the ')' and the space after it, so the stream starts at field 3, the state.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Reads 20 words, for fields 3 to 22, each over the one before, so the last one left is field
    // 22.
    for (int i = 3; i <= 22; ++i) fields >> field;
    EXPECT_EQ(std::to_string(ticks), field);
    uint64_t self = 0;
    EXPECT_TRUE(ProcessUtils::GetProcessStartTime(::getpid(), self));
    // Both times count clock ticks since boot. A child started within the same tick has an equal
    // value, so this cannot be a strict comparison.
    EXPECT_LE(self, ticks) << "the child started after this process";
    for (const int pid : {0, -1, INT_MAX}) {
        EXPECT_FALSE(ProcessUtils::GetProcessStartTime(pid, ticks)) << pid;
        // ticks still holds the child's start time, a plausible value, so it is the pid that has
        // to be refused.
        EXPECT_FALSE(ProcessUtils::IsSameProcessAlive(pid, ticks)) << pid;
    }
}

std::string Repeat(const std::string& unit, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += unit;
    }
    return text;
}

const std::string kId = "3f1c2b9a8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3";
// Sixteen characters four times make another full id of 64. It differs from kId, so a test can
// tell which of two containers in a text was chosen.
const std::string kInner = Repeat("0123456789abcdef", 4);

std::string Upper(std::string text)
{
    for (char& c : text) {
        // toupper is undefined for negative values other than EOF, which a plain char can be;
        // hence the detour through unsigned char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

struct CgroupCase {
    const char* what;
    std::string text;
    // Empty means that no container is expected; the test derives the expected return value from
    // this.
    std::string id;
};

TEST(ProcessUtilsTest, ParseContainerIdFromRealWorldCgroupLines)
{
    ASSERT_EQ(kId.size(), 64u);
    const std::string v1Host = "9:name=systemd:/\n8:pids:/\n7:blkio:/\n6:freezer:/\n5:devices:/\n";
    // An id counts only as exactly 64 lower-case hex digits, either as a whole path segment right
    // after a segment "docker", or in a segment docker-<id>.scope. Hence the near misses:
    // substr(1) leaves 63 digits, an added "0" makes 65, and "mydocker", "docker-compose" or
    // ".scope.bak" spoil the segment. Within one path the innermost container wins, so
    // /docker/<kId>/docker/<kInner> gives kInner. Across lines the first with a container wins,
    // and lines without both colons are skipped.
    const std::vector<CgroupCase> cases = {
        {"v1 cgroupfs", "4:memory:/docker/" + kId + "\n", kId},
        {"v1 file of this host's shape", v1Host + "4:memory:/docker/" + kId + "\n3:cpuset:/\n0::/\n", kId},
        {"v2 cgroupfs", "0::/docker/" + kId + "\n", kId},
        {"v2 systemd", "0::/system.slice/docker-" + kId + ".scope\n", kId},
        {"v1 systemd", "1:name=systemd:/system.slice/docker-" + kId + ".scope\n", kId},
        {"systemd inside container", "0::/system.slice/docker-" + kId + ".scope/init.scope\n", kId},
        {"rootless", "0::/user.slice/user-1000.slice/user@1000.service/user.slice/docker-" + kId + ".scope\n", kId},
        {"kubepods slice",
         "0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod0b1c2d3e_4f5a_6b7c.slice/docker-" + kId +
             ".scope\n",
         kId},
        {"nested cgroupfs: innermost", "0::/docker/" + kId + "/docker/" + kInner + "\n", kInner},
        {"nested under systemd: innermost", "0::/system.slice/docker-" + kId + ".scope/docker/" + kInner, kInner},
        {"no trailing newline, CRLF", "0::/docker/" + kId + "\r\n", kId},
        {"junk lines first", "garbage\n\n::\n:::\n0:\n/docker/" + kInner + "\n12:cpu:/docker/" + kId + "\n", kId},
        {"first container line wins", "0::/\n4:memory:/docker/" + kId + "\n3:cpu:/docker/" + kInner + "\n", kId},

        {"empty", "", ""},
        {"v2 root", "0::/\n", ""},
        {"v2 init.scope", "0::/init.scope\n", ""},
        {"host session", "0::/user.slice/user-0.slice/session-3.scope\n", ""},
        {"this host's own process", v1Host + "4:memory:/process_api/990fea5d340e7cd89e504e739b87f0db\n0::/\n", ""},
        {"63 hex", "0::/docker/" + kId.substr(1) + "\n", ""},
        {"65 hex", "0::/docker/" + kId + "0\n", ""},
        {"upper-case hex", "0::/docker/" + Upper(kId) + "\n", ""},
        {"upper-case scope", "0::/system.slice/docker-" + Upper(kId) + ".scope\n", ""},
        {"short scope", "0::/system.slice/docker-" + kId.substr(0, 12) + ".scope\n", ""},
        {"non-hex", "0::/docker/" + kId.substr(0, 63) + "g\n", ""},
        {"docker inside a segment", "0::/mydocker/" + kId + "\n", ""},
        {"docker-compose segment", "0::/docker-compose/" + kId + "\n", ""},
        {"docker glued to the id", "0::/docker" + kId + "\n", ""},
        {"suffix on the id", "0::/docker/" + kId + "-init\n", ""},
        {"scope with a prefix", "0::/system.slice/xdocker-" + kId + ".scope\n", ""},
        {"scope with a suffix", "0::/system.slice/docker-" + kId + ".scope.bak\n", ""},
        {"other runtimes",
         "0::/system.slice/cri-containerd-" + kId + ".scope\n0::/machine.slice/libpod-" + kId + ".scope\n", ""},
        {"bare kubepods id", "0::/kubepods/besteffort/pod0b1c2d3e/" + kId + "\n", ""},
        {"docker without id", "0::/docker/\n0::/docker\n", ""},
        {"no path field", "/docker/" + kId + "\n", ""},
    };
    for (const auto& c : cases) {
        // Set again for each row, since a row without a container has to clear it.
        std::string id = "stale";
        EXPECT_EQ(ProcessUtils::ParseContainerIdFromCgroup(c.text, id), !c.id.empty()) << c.what;
        EXPECT_EQ(id, c.id) << c.what;
    }
}

// One cgroup file, the container and engine its form names, and what the
// Docker-only reading makes of it.
struct EngineCgroupCase {
    const char* name;
    std::string text;
    ProcessUtils::CgroupEngine engine;
    std::string id;
    // May differ from id: for a Podman container inside a Docker one, id names the inner container
    // and this the outer.
    std::string dockerId;
};

class CgroupEngineTest : public ::testing::TestWithParam<EngineCgroupCase> {};

TEST_P(CgroupEngineTest, NamesTheContainerAndItsEngine)
{
    const EngineCgroupCase& c = GetParam();
    // Starts as a complete Docker result, so the rows that expect None also prove that the engine
    // is reset and not only the strings.
    ProcessUtils::CgroupContainer found{ProcessUtils::CgroupEngine::Docker, "stale", "stale", "stale"};
    EXPECT_EQ(ProcessUtils::ParseContainerFromCgroup(c.text, found), !c.id.empty());
    EXPECT_EQ(found.engine, c.engine);
    EXPECT_EQ(found.id, c.id);
    // The namespace and the pod uid come from containerd's path forms; a Docker or Podman path
    // leaves both empty, even under a kubepods slice.
    EXPECT_EQ(found.ns, "");
    EXPECT_EQ(found.podUid, "");
    std::string dockerId = "stale";
    EXPECT_EQ(ProcessUtils::ParseContainerIdFromCgroup(c.text, dockerId), !c.dockerId.empty());
    EXPECT_EQ(dockerId, c.dockerId);
}

using Kind = ProcessUtils::CgroupEngine;
// Podman's lines as this host's rootful service (cgroupfs manager) writes
// them, every hierarchy alike; systemd hosts put the scope under machine.slice.
const std::string kPod = Repeat("fedcba9876543210", 4);
const std::string kPodmanV1 = "9:name=systemd:/libpod_parent/libpod-" + kId + "\n4:memory:/libpod_parent/libpod-" +
                              kId + "\n0::/libpod_parent/libpod-" + kId + "\n";

// The two readings part where engines mix. For /docker/<kId>/libpod_parent/libpod-<kInner> the
// general one takes the innermost, Podman's kInner, and the Docker-only one takes kId. In
// FirstLineDecidesAcrossEngines the general one stops at the libpod line with kId, while the
// Docker-only one passes over that line and finds kInner in the next. Podman's monitor, conmon, is
// not a container, even when its scope carries a full id, and neither is a pod's folder.
INSTANTIATE_TEST_SUITE_P(
    Forms, CgroupEngineTest,
    ::testing::Values(
        EngineCgroupCase{"DockerCgroupfs", "4:memory:/docker/" + kId + "\n", Kind::Docker, kId, kId},
        EngineCgroupCase{"DockerSystemd", "0::/system.slice/docker-" + kId + ".scope\n", Kind::Docker, kId, kId},
        EngineCgroupCase{"PodmanCgroupfs", kPodmanV1, Kind::Podman, kId, ""},
        EngineCgroupCase{"PodmanInAPod", "0::/libpod_parent/" + kPod + "/libpod-" + kId + "\n", Kind::Podman, kId, ""},
        EngineCgroupCase{"PodmanSystemd", "0::/machine.slice/libpod-" + kId + ".scope\n", Kind::Podman, kId, ""},
        EngineCgroupCase{"PodmanSystemdSplit", "0::/machine.slice/libpod-" + kId + ".scope/container\n", Kind::Podman,
                         kId, ""},
        EngineCgroupCase{"PodmanRootless",
                         "0::/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + kId + ".scope\n",
                         Kind::Podman, kId, ""},
        EngineCgroupCase{"PodmanInsideDocker", "0::/docker/" + kId + "/libpod_parent/libpod-" + kInner + "\n",
                         Kind::Podman, kInner, kId},
        EngineCgroupCase{"DockerInsidePodman", "0::/libpod_parent/libpod-" + kId + "/docker/" + kInner + "\n",
                         Kind::Docker, kInner, kInner},
        EngineCgroupCase{"FirstLineDecidesAcrossEngines",
                         "0::/\n4:memory:/libpod_parent/libpod-" + kId + "\n3:cpu:/docker/" + kInner + "\n",
                         Kind::Podman, kId, kInner},
        EngineCgroupCase{"Conmon", "0::/libpod_parent/conmon\n", Kind::None, "", ""},
        EngineCgroupCase{"ConmonScope", "0::/machine.slice/libpod-conmon-" + kId + ".scope\n", Kind::None, "", ""},
        EngineCgroupCase{"PodFolderAlone", "0::/libpod_parent/" + kPod + "\n", Kind::None, "", ""},
        EngineCgroupCase{"BareIdUnderLibpodParent", "0::/libpod_parent/" + kId + "/x\n", Kind::None, "", ""},
        EngineCgroupCase{"PodmanShortId", "0::/libpod_parent/libpod-" + kId.substr(0, 12) + "\n", Kind::None, "", ""},
        EngineCgroupCase{"PodmanUpperCase", "0::/libpod_parent/libpod-" + Upper(kId) + "\n", Kind::None, "", ""},
        EngineCgroupCase{"PodmanSuffix", "0::/libpod_parent/libpod-" + kId + ".scope.bak\n", Kind::None, "", ""},
        EngineCgroupCase{"PodmanPrefix", "0::/libpod_parent/xlibpod-" + kId + "\n", Kind::None, "", ""},
        EngineCgroupCase{"HostProcess", "0::/init.scope\n", Kind::None, "", ""},
        // Paths of two segments that containerd's "/<namespace>/<id>" would
        // also match stay their own engines'.
        EngineCgroupCase{"DockerOverNamespaced", "0::/docker/" + kId + "\n", Kind::Docker, kId, kId},
        EngineCgroupCase{"DockerScopeInKubepodsSlice",
                         "0::/kubepods.slice/kubepods-pod0b1c2d3e.slice/docker-" + kId + ".scope\n", Kind::Docker, kId,
                         kId},
        EngineCgroupCase{"KubepodsInsideDocker", "0::/docker/" + kId + "/kubepods/besteffort/pod0b1c/app\n",
                         Kind::Docker, kId, kId},
        EngineCgroupCase{"DockerFolderShortId", "0::/docker/abc\n", Kind::None, "", ""}),
    [](const ::testing::TestParamInfo<EngineCgroupCase>& param) { return std::string(param.param.name); });

// One cgroup path of containerd's forms and the candidate it names (engine
// Containerd) or None.
struct ContainerdPathCase {
    const char* name;
    std::string path;
    Kind engine;
    std::string id;
    // Filled only by the "/<namespace>/<id>" form; the kubepods and scope forms do not tell the
    // namespace.
    std::string ns;
    // Spelled with dashes, even where the path writes it with underscores.
    std::string podUid;
};

class ContainerdCgroupTest : public ::testing::TestWithParam<ContainerdPathCase> {};

TEST_P(ContainerdCgroupTest, NamesTheCandidate)
{
    const ContainerdPathCase& c = GetParam();
    // Each path is tried alone, and again in a file whose first line is a bare root, with the path
    // on a v1 line and on a last line that has no newline. The answer must be the same, so neither
    // the hierarchy nor the line end matters.
    for (const std::string& text : {"0::" + c.path + "\n", "12:cpu:/\n4:memory:" + c.path + "\n0::" + c.path}) {
        ProcessUtils::CgroupContainer found{Kind::Docker, "stale", "stale", "stale"};
        EXPECT_EQ(ProcessUtils::ParseContainerFromCgroup(text, found), c.engine != Kind::None) << text;
        EXPECT_EQ(found.engine, c.engine) << text;
        EXPECT_EQ(found.id, c.id) << text;
        EXPECT_EQ(found.ns, c.ns) << text;
        EXPECT_EQ(found.podUid, c.podUid) << text;
    }
    std::string dockerId;
    EXPECT_FALSE(ProcessUtils::ParseContainerIdFromCgroup("0::" + c.path, dockerId)) << "never Docker's";
}

const std::string kUid = "6b1f0c2e-3d4a-4b5c-9d6e-7f8091a2b3c4";
// The same uid as kUid in the spelling of a systemd slice, where a dash separates the levels of
// slices. The parser has to turn the underscores back, as the rows expect kUid for both.
const std::string kUidSlice = "6b1f0c2e_3d4a_4b5c_9d6e_7f8091a2b3c4";

// A path of two segments is read as namespace and id, so /k8s.io/web gives "web" in "k8s.io";
// systemd units such as cron.service are kept out of that rule. Under kubepods an optional
// besteffort or burstable may come before pod<uid>, and another word there, such as "gold", is
// refused. An id has at most 76 characters, so 77 fail, and consists of letters and digits with
// single separators between them: "-web", "web_" and "we..b" are no ids. Outside the pod forms, a
// third level rules the path out.
INSTANTIATE_TEST_SUITE_P(
    Forms, ContainerdCgroupTest,
    ::testing::Values(
        ContainerdPathCase{"Namespaced", "/k8s.io/web", Kind::Containerd, "web", "k8s.io", ""},
        ContainerdPathCase{"NamespacedHexId", "/default/" + kId, Kind::Containerd, kId, "default", ""},
        ContainerdPathCase{"NamespacedTrailingSlash", "/k8s.io/web/", Kind::Containerd, "web", "k8s.io", ""},
        ContainerdPathCase{"BestEffort", "/kubepods/besteffort/pod" + kUid + "/" + kId, Kind::Containerd, kId, "",
                           kUid},
        ContainerdPathCase{"Burstable", "/kubepods/burstable/pod" + kUid + "/app", Kind::Containerd, "app", "", kUid},
        ContainerdPathCase{"GuaranteedHasNoQos", "/kubepods/pod" + kUid + "/app", Kind::Containerd, "app", "", kUid},
        ContainerdPathCase{"KubepodsUnderAParent", "/system/kubepods/besteffort/pod" + kUid + "/app", Kind::Containerd,
                           "app", "", kUid},
        ContainerdPathCase{"SystemdScope",
                           "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + kUidSlice +
                               ".slice/cri-containerd-" + kId + ".scope",
                           Kind::Containerd, kId, "", kUid},
        ContainerdPathCase{"SystemdScopeGuaranteed",
                           "/kubepods.slice/kubepods-pod" + kUidSlice + ".slice/cri-containerd-" + kId + ".scope",
                           Kind::Containerd, kId, "", kUid},
        ContainerdPathCase{"SystemdScopeWithoutPod", "/system.slice/cri-containerd-" + kId + ".scope", Kind::Containerd,
                           kId, "", ""},
        ContainerdPathCase{"IdAtLengthLimit", "/k8s.io/" + std::string(76, 'a'), Kind::Containerd, std::string(76, 'a'),
                           "k8s.io", ""},
        // Paths that only look like one of the forms.
        ContainerdPathCase{"Root", "/", Kind::None, "", "", ""},
        ContainerdPathCase{"OneSegment", "/web", Kind::None, "", "", ""},
        ContainerdPathCase{"SystemdService", "/system.slice/cron.service", Kind::None, "", "", ""},
        ContainerdPathCase{"UserSlice", "/user.slice/user-0.slice", Kind::None, "", "", ""},
        ContainerdPathCase{"ThreeLevels", "/a/b/c", Kind::None, "", "", ""},
        ContainerdPathCase{"KubepodsWithoutPod", "/kubepods/besteffort/app", Kind::None, "", "", ""},
        ContainerdPathCase{"PodWithoutKubepods", "/besteffort/pod" + kUid + "/app", Kind::None, "", "", ""},
        ContainerdPathCase{"KubepodsPodLevelOnly", "/kubepods/besteffort/pod" + kUid, Kind::None, "", "", ""},
        ContainerdPathCase{"KubepodsUnknownQos", "/kubepods/gold/pod" + kUid + "/app", Kind::None, "", "", ""},
        ContainerdPathCase{"ScopeWithEmptyId", "/system.slice/cri-containerd-.scope", Kind::None, "", "", ""},
        ContainerdPathCase{"ScopeWithBadId", "/system.slice/cri-containerd-a..b.scope", Kind::None, "", "", ""},
        ContainerdPathCase{"PodmanParentFolder", "/libpod_parent/conmon", Kind::None, "", "", ""},
        ContainerdPathCase{"DotDot", "/k8s.io/..", Kind::None, "", "", ""},
        ContainerdPathCase{"IdStartingWithSeparator", "/k8s.io/-web", Kind::None, "", "", ""},
        ContainerdPathCase{"IdEndingWithSeparator", "/k8s.io/web_", Kind::None, "", "", ""},
        ContainerdPathCase{"IdWithDoubleSeparator", "/k8s.io/we..b", Kind::None, "", "", ""},
        ContainerdPathCase{"IdWithOtherCharacters", "/k8s.io/we b", Kind::None, "", "", ""},
        ContainerdPathCase{"IdTooLong", "/k8s.io/" + std::string(77, 'a'), Kind::None, "", "", ""}),
    [](const ::testing::TestParamInfo<ContainerdPathCase>& param) { return std::string(param.param.name); });

TEST(ProcessUtilsTest, ContainerdCandidatesOfCapturedFiles)
{
    ProcessUtils::CgroupContainer found;
    // The same result object is used for the calls that follow, so each success has to overwrite
    // what the one before it left.
    ASSERT_TRUE(ProcessUtils::ParseContainerFromCgroup(TestSupport::ContainerdFixture("cgroup-kubepods.txt"), found));
    EXPECT_EQ(found.engine, Kind::Containerd);
    EXPECT_EQ(found.id, "cd-fixture-app");
    EXPECT_EQ(found.podUid, kUid);
    ASSERT_TRUE(ProcessUtils::ParseContainerFromCgroup(TestSupport::ContainerdFixture("cgroup-namespaced.txt"), found));
    EXPECT_EQ(found.engine, Kind::Containerd);
    EXPECT_EQ(found.id, "cd-fixture-privileged");
    EXPECT_EQ(found.ns, "k8s.io");
    // The first line with a form decides, whichever engine's it is.
    ASSERT_TRUE(ProcessUtils::ParseContainerFromCgroup("0::/k8s.io/web\n1:cpu:/docker/" + kId + "\n", found));
    EXPECT_EQ(found.engine, Kind::Containerd);
    // The same two lines in the other order give the other engine: the position decides, with no
    // preference for Docker.
    ASSERT_TRUE(ProcessUtils::ParseContainerFromCgroup("1:cpu:/docker/" + kId + "\n0::/k8s.io/web\n", found));
    EXPECT_EQ(found.engine, Kind::Docker);
}

TEST(ProcessUtilsTest, CgroupEngineNames)
{
    // EXPECT_STREQ compares the characters, where EXPECT_EQ would compare addresses. It also tells
    // null from "", so None has to give a real empty string.
    EXPECT_STREQ(ProcessUtils::CgroupEngineName(Kind::Docker), "docker");
    EXPECT_STREQ(ProcessUtils::CgroupEngineName(Kind::Podman), "podman");
    EXPECT_STREQ(ProcessUtils::CgroupEngineName(Kind::Containerd), "containerd");
    EXPECT_STREQ(ProcessUtils::CgroupEngineName(Kind::None), "");
}

TEST(ProcessUtilsTest, ParseContainerIdFromLongCgroupFile)
{
    // Each line has 58 bytes, so 5000 of them put about 290,000 bytes ahead of the one line that
    // matters. A size limit or a fixed buffer would lose it.
    const std::string junk = Repeat("7:blkio:/system.slice/some-service.service/with/deep/path\n", 5000);
    std::string id;
    EXPECT_TRUE(ProcessUtils::ParseContainerIdFromCgroup(junk + "4:memory:/docker/" + kId + "\n", id));
    EXPECT_EQ(id, kId);
    // A last line of 100000 slashes has no colons and nothing but empty segments. It must give no
    // id, and the id found by the call before must be cleared.
    EXPECT_FALSE(ProcessUtils::ParseContainerIdFromCgroup(junk + Repeat("/", 100000), id));
    EXPECT_EQ(id, "");
}

TEST(ProcessUtilsTest, GetContainerIdReadsProc)
{
    std::string id = "stale";
    ASSERT_EQ(ProcessUtils::GetContainerID(::getpid(), id), 0);
    // This test may itself run inside a container: whatever the file says
    // must be what the reader returns, and it is either nothing or a full id.
    std::string expected;
    std::string text;
    {
        FILE* file = std::fopen("/proc/self/cgroup", "r");
        ASSERT_NE(file, nullptr);
        char buffer[4096];
        std::size_t got;
        // Reads in pieces until nothing more comes, because files under /proc report a size of 0
        // and cannot be measured first.
        while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
            text.append(buffer, got);
        }
        std::fclose(file);
    }
    // The return value does not matter here: outside a Docker container expected stays empty, and
    // that is then the right answer.
    ProcessUtils::ParseContainerIdFromCgroup(text, expected);
    EXPECT_EQ(id, expected);
    EXPECT_TRUE(id.empty() || id.size() == 64u);
    ProcessUtils::CgroupContainer container;
    ProcessUtils::CgroupContainer expectedContainer;
    // The reader opens the file again, so the comparison relies on this process staying in the
    // same cgroup during the test.
    ASSERT_EQ(ProcessUtils::GetContainer(::getpid(), container), 0);
    ProcessUtils::ParseContainerFromCgroup(text, expectedContainer);
    EXPECT_EQ(container.engine, expectedContainer.engine);
    EXPECT_EQ(container.id, expectedContainer.id);

    Child child;
    ASSERT_TRUE(child.EndWithoutReaping());
    // After this the pid has no /proc entry, so opening its cgroup file fails; a zombie would
    // still have one.
    child.Reap();
    for (const int pid : {child.Pid(), INT_MAX, -1}) {
        id = "stale";
        EXPECT_NE(ProcessUtils::GetContainerID(pid, id), 0) << pid;
        // A failed read clears the output, unlike GetProcessStartTime, which leaves it alone. A
        // caller that ignores the return code thus sees no container instead of an old one.
        EXPECT_TRUE(id.empty());
        ProcessUtils::CgroupContainer gone{Kind::Docker, "stale", "stale", "stale"};
        EXPECT_NE(ProcessUtils::GetContainer(pid, gone), 0) << pid;
        // GetContainer follows the same rule for the whole result: the engine goes back to None
        // together with the strings.
        EXPECT_EQ(gone.engine, Kind::None);
        EXPECT_TRUE(gone.id.empty());
        EXPECT_TRUE(gone.ns.empty());
    }
}

}  // namespace
