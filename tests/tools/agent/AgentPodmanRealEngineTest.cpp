// End to end on a Podman host: the built container-agent --watch --queries
// against the Podman service of scripts/podman-engine.sh, beside the shared
// Docker engine. A Podman container's record against `podman inspect`, its
// main and exec'd processes, its stop and removal, a pod's members, and a
// host where both engines run containers. Every assertion is about the
// containers and processes this test made; delays are printed and bounded
// only generously.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "sdk/JsonUtils.h"
#include "support/PodmanEngine.h"
#include "support/RealEngine.h"
#include "support/WatchingAgent.h"

namespace {

using Clock = std::chrono::steady_clock;
using TestSupport::PodmanEngine;
using TestSupport::PodmanGuard;
using TestSupport::RealEngine;
using TestSupport::WatchingAgent;

// Four GoogleTest cases that drive a real agent process and read its JSON lines. Each starts
// containers through an engine's command line, then starts the agent, and uses the full container
// id that the run command printed as the key for everything after. ContainerLine and ProcessLine
// turn that id into predicates for WaitFor, and AskContainer puts it in a query. The fixture
// registers Podman names for removal, and each case ends by expecting exit status 0 from Stop.
constexpr auto kBound = std::chrono::seconds(10);

long long MsSince(Clock::time_point from)
{
    // The cast drops the fraction, so 1999.7 ms counts as 1999. A steady clock keeps the figure
    // right when the system time is changed.
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

// The predicate captures id by value, so it stays valid after the caller's string is gone. Lines
// of other events lack these members; jsoncpp reads a missing member as an empty string or false,
// so they simply do not match.
std::function<bool(const Json::Value&)> ContainerLine(const std::string& id, bool added)
{
    return [id, added](const Json::Value& line) {
        return line["event"].asString() == "container" && line["added"].asBool() == added &&
               line["container"]["containerId"].asString() == id;
    };
}

// Matches on container and pid together: a line that reports the right pid under another
// container, or under none, does not count.
std::function<bool(const Json::Value&)> ProcessLine(const std::string& id, int pid)
{
    return [id, pid](const Json::Value& line) {
        return line["event"].asString() == "process" && line["added"].asBool() &&
               line["process"]["containerId"].asString() == id && line["process"]["pid"].asInt() == pid;
    };
}

std::string Inspect(const std::string& ref, const std::string& format)
{
    std::string out;
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function returning
    // void. A failed inspect therefore still returns whatever was read, and the caller goes on
    // with it.
    EXPECT_EQ(PodmanEngine::Podman({"inspect", "--format", format, ref}, &out), 0) << format;
    return out;
}

// The pids whose command line is exactly argv (NUL-separated in /proc).
std::vector<int> PidsRunning(const std::vector<std::string>& argv)
{
    std::string wanted;
    // The char '\0' is appended as a real byte, where the literal "\0" would append nothing.
    // {"sleep", "3599"} becomes 11 bytes: 5 + 1 + 4 + 1.
    for (const std::string& arg : argv) wanted += arg + '\0';
    std::vector<int> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (const dirent* entry = ::readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        // atoi gives 0 for names that do not start with a number, such as "self" or "..", so only
        // process directories go on.
        if (pid <= 0) continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline");
        // A process that ended since readdir, or a kernel thread, yields empty text here, which
        // cannot equal a non-empty wanted.
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text == wanted) pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
}

WatchingAgent::Options AgentOptions()
{
    WatchingAgent::Options options;
    options.queries = WatchingAgent::Queries::On;
    options.logLevel = "debug";
    options.captureLog = true;
    return WatchingAgent::SharedEngine(options);
}

Json::Value AskContainer(WatchingAgent& agent, const std::string& id)
{
    Json::Value query;
    query["query"] = "container";
    query["containerId"] = id;
    return agent.Ask(query, kBound);
}

// GoogleTest builds a new fixture for each test, so guard holds only that test's names. TearDown
// runs before the members are destroyed.
class AgentPodmanRealEngineTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PODMAN_ENGINE(); }
    void TearDown() override
    {
        // rmdir removes only an empty directory; the tests write nothing into it.
        if (!bindDir.empty()) ::rmdir(bindDir.c_str());
    }

    // A Podman container of this test running sleep, its id.
    std::string Run(const std::string& name, const std::vector<std::string>& options = {})
    {
        // Registered before the run, so that a container left behind by a run that fails halfway
        // is covered too.
        guard.AddContainer(name);
        std::vector<std::string> args{"run", "-d", "--name", name};
        // Options must come before the image: Podman takes what follows the image as the
        // container's command.
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {PodmanEngine::kImage, "sleep", "3600"});
        std::string id;
        EXPECT_EQ(PodmanEngine::Podman(args, &id), 0) << id;
        return id;
    }

    PodmanGuard guard;
    // Stays empty unless the test made a directory; TearDown then has nothing to remove.
    std::string bindDir;
};

TEST_F(AgentPodmanRealEngineTest, RecordAgreesWithPodmanInspectAndProcessesAreAttributed)
{
    // A writable array, since mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/pm-agent-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    bindDir = pattern;
    const std::string name = RealEngine::UniqueName("pm-agent-rec");
    // One host directory is mounted twice, so only the destination tells the mounts apart and the
    // access mode has to be read per mount.
    const std::string id = Run(name, {"--network", "none", "-v", bindDir + ":/ro:ro", "-v", bindDir + ":/rw"});
    ASSERT_EQ(id.size(), 64u);
    // stoi throws when the text holds no number, which ends the test as failed.
    const int mainPid = std::stoi(Inspect(id, "{{.State.Pid}}"));

    WatchingAgent agent({}, AgentOptions());
    const int line = agent.WaitFor(ContainerLine(id, true), kBound);
    ASSERT_GE(line, 0) << "the Podman container was not announced";
    const Json::Value record = agent.Lines()[line]["container"];
    EXPECT_EQ(record["runtime"].asString(), "podman");
    EXPECT_EQ(record["name"].asString(), name);
    EXPECT_EQ(record["imageName"].asString(), Inspect(id, "{{.ImageName}}"));
    EXPECT_EQ(record["mainPid"].asInt(), mainPid);
    EXPECT_TRUE(record["running"].asBool());
    std::map<std::string, bool> rw;
    for (const Json::Value& mount : record["mounts"]) {
        rw[mount["destination"].asString()] = mount["rw"].asBool();
    }
    // Comparing whole maps also fails on a missing or an additional destination, not just on a
    // wrong mode.
    EXPECT_EQ(rw, (std::map<std::string, bool>{{"/ro", false}, {"/rw", true}})) << record.toStyledString();

    EXPECT_GE(agent.WaitFor(ProcessLine(id, mainPid), kBound), 0) << "the main process " << mainPid;

    // An exec'd process enters the container's cgroup: attributed to it too.
    const std::vector<std::string> execArgv{"sleep", "3599"};
    // 3599 differs from the main process's 3600, so PidsRunning can tell the two sleeps apart by
    // command line.
    ASSERT_EQ(PodmanEngine::Podman({"exec", "-d", id, "sleep", "3599"}), 0);
    std::vector<int> execPids;
    // A detached exec may return before its program runs, so /proc is scanned again until the
    // command line shows up or 10 seconds pass.
    for (const Clock::time_point began = Clock::now(); execPids.empty() && MsSince(began) < 10000;) {
        execPids = PidsRunning(execArgv);
    }
    ASSERT_EQ(execPids.size(), 1u) << "the exec'd process is not found on the host";
    EXPECT_GE(agent.WaitFor(ProcessLine(id, execPids.front()), kBound), 0) << "the exec'd process " << execPids[0];

    EXPECT_EQ(agent.Stop(), 0);
}

// A stopped Podman container answers not running, a removed one goes: both
// through Podman's own event names ("died", "remove").
TEST_F(AgentPodmanRealEngineTest, StopAndRemovalAreSeenAtOnce)
{
    const std::string name = RealEngine::UniqueName("pm-agent-stop");
    const std::string id = Run(name);
    WatchingAgent agent({}, AgentOptions());
    const int announced = agent.WaitFor(ContainerLine(id, true), kBound);
    ASSERT_GE(announced, 0);
    // The stop below must not happen before the streams are open, or its event could be missed.
    // Two such log lines are awaited, one per engine.
    ASSERT_TRUE(agent.WaitForLog("engine event stream open", 2, kBound)) << "both engines' streams open";

    Clock::time_point began = Clock::now();
    // No grace period: sleep as the container's first process does not react to the stop signal,
    // and the default wait would exceed the 5000 ms limit below, as the clock is already running.
    ASSERT_EQ(PodmanEngine::Podman({"stop", "-t", "0", name}), 0);
    Json::Value answer;
    while (MsSince(began) < 10000) {
        answer = AskContainer(agent, id);
        // Both conditions are needed, since an answer without a container also reads as not
        // running. If the record vanished, the loop would run out its 10 seconds and the found
        // check below would fail.
        if (answer["found"].asBool() && !answer["container"]["running"].asBool()) break;
    }
    const long long stopMs = MsSince(began);
    std::printf("[ figures  ] podman stop to a query answering not running: %lld ms\n", stopMs);
    EXPECT_TRUE(answer["found"].asBool()) << "a stopped container stays until it is removed";
    EXPECT_FALSE(answer["container"]["running"].asBool()) << answer.toStyledString();
    EXPECT_LT(stopMs, 5000);

    began = Clock::now();
    ASSERT_EQ(PodmanEngine::Podman({"rm", name}), 0);
    // The search starts after the line that announced the container.
    const int gone = agent.WaitFor(ContainerLine(id, false), kBound, announced + 1);
    ASSERT_GE(gone, 0) << "the removal was not announced";
    const long long rmMs = MsSince(began);
    std::printf("[ figures  ] podman rm (from its start) to the gone message: %lld ms\n", rmMs);
    EXPECT_LT(rmMs, 5000);
    EXPECT_FALSE(AskContainer(agent, id)["found"].asBool());
    EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(AgentPodmanRealEngineTest, PodMembersCarryThePodAndTheInfraContainerIsItsSandbox)
{
    const std::string podName = RealEngine::UniqueName("pm-agent-pod");
    // Registered before the pod is created, as Run does for containers.
    guard.AddPod(podName);
    ASSERT_EQ(PodmanEngine::Podman({"pod", "create", "--name", podName}), 0);
    std::string podId;
    std::string infraId;
    ASSERT_EQ(PodmanEngine::Podman({"pod", "inspect", "--format", "{{.Id}}", podName}, &podId), 0);
    ASSERT_EQ(PodmanEngine::Podman({"pod", "inspect", "--format", "{{.InfraContainerID}}", podName}, &infraId), 0);
    const std::string memberId = Run(RealEngine::UniqueName("pm-agent-member"), {"--pod", podName});
    ASSERT_FALSE(infraId.empty());

    WatchingAgent agent({}, AgentOptions());
    const struct {
        std::string id;
        bool sandbox;
    } members[] = {{memberId, false}, {infraId, true}};
    for (const auto& member : members) {
        SCOPED_TRACE(member.id);
        const int line = agent.WaitFor(ContainerLine(member.id, true), kBound);
        ASSERT_GE(line, 0);
        const Json::Value record = agent.Lines()[line]["container"];
        EXPECT_EQ(record["runtime"].asString(), "podman");
        EXPECT_EQ(record["podName"].asString(), podName);
        EXPECT_EQ(record["podUid"].asString(), podId);
        EXPECT_EQ(record["isPodSandbox"].asBool(), member.sandbox);
        // A missing podNamespace reads as an empty string too, so either form passes.
        EXPECT_EQ(record["podNamespace"].asString(), "");
    }
    EXPECT_EQ(agent.Stop(), 0);
}

// Docker and Podman at once: each container comes from its own engine, and
// neither engine is asked about the other's containers (no inspection of
// either fails).
TEST_F(AgentPodmanRealEngineTest, DockerAndPodmanContainersEachComeFromTheirOwnEngine)
{
    // SetUp covers only Podman; this case also needs the Docker engine.
    REQUIRE_REAL_ENGINE();
    const std::string dockerName = RealEngine::UniqueName("pm-agent-dk");
    TestSupport::ContainerGuard dockerGuard(dockerName);
    std::string dockerId;
    ASSERT_EQ(RealEngine::Docker({"run", "-d", "--name", dockerName, RealEngine::kImage, "sleep", "3600"}, &dockerId),
              0);
    const std::string podmanId = Run(RealEngine::UniqueName("pm-agent-pm"));

    WatchingAgent agent({}, AgentOptions());
    // Keyed by id, so the checks run in id order, not in the order the containers were started.
    const std::map<std::string, std::string> engineOf{{dockerId, "docker"}, {podmanId, "podman"}};
    for (const auto& entry : engineOf) {
        SCOPED_TRACE(entry.second);
        const int line = agent.WaitFor(ContainerLine(entry.first, true), kBound);
        ASSERT_GE(line, 0);
        EXPECT_EQ(agent.Lines()[line]["container"]["runtime"].asString(), entry.second);
    }
    // Containers started under the agent: their processes come through the
    // intake, which asks the engine whose cgroup form names them.
    const std::string laterDocker = RealEngine::UniqueName("pm-agent-dk2");
    dockerGuard.Add(laterDocker);
    std::string laterDockerId;
    ASSERT_EQ(
        RealEngine::Docker({"run", "-d", "--name", laterDocker, RealEngine::kImage, "sleep", "3600"}, &laterDockerId),
        0);
    const std::string laterPodmanId = Run(RealEngine::UniqueName("pm-agent-pm2"));
    const std::map<std::string, std::string> laterOf{{laterDockerId, "docker"}, {laterPodmanId, "podman"}};
    for (const auto& entry : laterOf) {
        SCOPED_TRACE(entry.second);
        const int line = agent.WaitFor(ContainerLine(entry.first, true), kBound);
        ASSERT_GE(line, 0);
        EXPECT_EQ(agent.Lines()[line]["container"]["runtime"].asString(), entry.second);
        // Taken from the agent's own record, so this ties the announced process to the announced
        // container without asking the engine.
        const int mainPid = agent.Lines()[line]["container"]["mainPid"].asInt();
        EXPECT_GE(agent.WaitFor(ProcessLine(entry.first, mainPid), kBound), 0) << "main process " << mainPid;
    }
    for (const std::string& id : {dockerId, podmanId, laterDockerId, laterPodmanId}) {
        // The text has to match the agent's log message word for word. By now all four containers
        // have been announced, so their inspections are behind us.
        EXPECT_EQ(agent.LogCount("insert container " + id + " get container info failed"), 0) << id;
    }
    Json::Value query;
    query["query"] = "runtimes";
    const Json::Value answer = agent.Ask(query, kBound);
    std::map<std::string, Json::Value> engines;
    // Keyed by kind: if a kind came twice, the later entry would replace the earlier.
    for (const Json::Value& engine : answer["runtimes"]) engines[engine["kind"].asString()] = engine;
    const std::map<std::string, std::string> sockets{{"docker", RealEngine::kSocket},
                                                     {"podman", PodmanEngine::kSocket}};
    for (const auto& entry : sockets) {
        SCOPED_TRACE(entry.first);
        // Must stop the test here, because operator[] below would insert a null value for a
        // missing kind.
        ASSERT_EQ(engines.count(entry.first), 1u) << answer.toStyledString();
        const Json::Value& engine = engines[entry.first];
        EXPECT_EQ(engine["socket"].asString(), entry.second);
        EXPECT_TRUE(engine["answers"].asBool());
        EXPECT_FALSE(engine["version"].asString().empty());
        EXPECT_FALSE(engine["apiVersion"].asString().empty());
    }
    EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
