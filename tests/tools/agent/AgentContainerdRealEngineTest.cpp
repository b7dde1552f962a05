// container-agent --watch on containerd: the private containerd of the tests
// named by the agent's --config, pod-like containers the test makes with
// `ctr -n k8s.io run -d` (a sandbox and an app joining its network
// namespace), their records, processes and events, and a host with Docker
// and containerd at once. Only the test's own containers and processes are
// judged.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "sdk/JsonUtils.h"
#include "support/EngineProxy.h"
#include "support/PrivateContainerd.h"
#include "support/RealEngine.h"
#include "support/WatchingAgent.h"

namespace {

using TestSupport::CtrContainerGuard;
using TestSupport::PrivateContainerd;
using TestSupport::RealEngine;
using TestSupport::WatchingAgent;

// Runs the agent against containers made with ctr and Docker, and judges it by the JSON lines it
// prints and its answers on the query channel. Each test starts the agent and waits for a report
// line before it creates containers, so the agent is already watching when they appear.
// IsContainer and IsProcess are the matchers given to WaitFor, and the index it returns picks the
// record out of Lines(). Those records are then compared with what ctr, /proc and the engines say.
// The fixture holds the pod's ids and pids; the restart test uses an instance of its own, because
// it kills the engine.
const auto kWait = std::chrono::seconds(30);
const std::string kUid = "3f1e2d4c-5b6a-4789-8abc-def012345678";
const std::string kDockerOwnContainerd = "/run/docker/containerd/containerd.sock";

// Queries are on because the tests call Ask, which needs the agent's stdin pipe. The shared-engine
// options come first and the two socket settings are written over them, so the values given here
// are the ones that reach the config file.
WatchingAgent::Options AgentOptions(const std::string& containerdSocket)
{
    WatchingAgent::Options options = WatchingAgent::SharedEngine(WatchingAgent::Queries::On);
    options.settings["container_module.containerd_socket"] = containerdSocket;
    options.settings["container_module.podman_socket"] = "";
    return options;
}

// Both flags must match exactly: (true, true) is a running container announced, (false, false) the
// removal of one that had stopped. A line of another kind has no "container" member; its id then
// reads as an empty string and does not match.
bool IsContainer(const Json::Value& line, const std::string& id, bool added, bool running)
{
    return line["event"].asString() == "container" && line["container"]["containerId"].asString() == id &&
           line["added"].asBool() == added && line["container"]["running"].asBool() == running;
}

// Matches announcements, not exits. The pid is the host's, the same number that ctr prints and
// /proc uses.
bool IsProcess(const Json::Value& line, const std::string& id, int pid)
{
    return line["event"].asString() == "process" && line["added"].asBool() &&
           line["process"]["containerId"].asString() == id && line["process"]["pid"].asInt() == pid;
}

// Gives the inode number in the link text, or an empty string when the link cannot be read, for
// example because the process has ended. Two unreadable links therefore compare equal, so a caller
// that compares results may also need to check for empty.
std::string NamespaceOf(int pid, const char* kind)
{
    char target[256];
    const std::string link = "/proc/" + std::to_string(pid) + "/ns/" + kind;
    // readlink adds no terminating zero, so the string is built from the returned length and not
    // from the buffer alone.
    const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    if (length <= 0) {
        return "";
    }
    const std::string text(target, static_cast<std::size_t>(length));  // "net:[4026532178]"
    const std::size_t open = text.find('[');
    // Drops the kind, both brackets and the colon. In the sample the text is 16 long and the
    // bracket is at 4, so 16 - 4 - 2 = 10 characters are taken from position 5: 4026532178.
    return open == std::string::npos ? "" : text.substr(open + 1, text.size() - open - 2);
}

// The pids of a container's processes, as `ctr task ps` lists them.
std::vector<int> TaskPids(const std::string& id)
{
    std::string listing;
    PrivateContainerd::CtrNs({"task", "ps", id}, &listing);
    std::vector<int> pids;
    std::size_t start = 0;
    while (start < listing.size()) {
        // A last line without a newline gives npos, which min cuts to the listing's size; start
        // then moves past the end and the loop stops.
        const std::size_t end = std::min(listing.find('\n', start), listing.size());
        // atoi reads the leading number and stops at the first other character. A heading such as
        // "PID INFO" gives 0 and is dropped by the check below.
        const int pid = std::atoi(listing.c_str() + start);
        if (pid > 0) {
            pids.push_back(pid);
        }
        start = end + 1;
    }
    return pids;
}

class AgentContainerdTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_PRIVATE_CONTAINERD(); }

    // A sandbox and an app in its network namespace, started while agent
    // watches.
    void RunPod()
    {
        sandbox_ = PrivateContainerd::UniqueId("agent-sandbox");
        app_ = PrivateContainerd::UniqueId("agent-app");
        // Registered before the run, so that an assertion leaving this method early still leaves
        // the id with the guard. The app is handled the same way.
        guard_.Add(sandbox_);
        ASSERT_TRUE(PrivateContainerd::RunPodContainer(sandbox_, kUid, "sandbox", "POD"));
        sandboxPid_ = PrivateContainerd::TaskPid(sandbox_);
        // The pid becomes part of the /proc path below, through which the app joins the network
        // namespace, so the sandbox's task must be running before the app is created.
        ASSERT_GT(sandboxPid_, 0);
        guard_.Add(app_);
        ASSERT_TRUE(PrivateContainerd::RunPodContainer(
            app_, kUid, "container", "app", {"--with-ns", "network:/proc/" + std::to_string(sandboxPid_) + "/ns/net"}));
        appPid_ = PrivateContainerd::TaskPid(app_);
        ASSERT_GT(appPid_, 0);
    }

    CtrContainerGuard guard_;
    std::string sandbox_;
    std::string app_;
    // Both pids stay 0 until RunPod has read them from the running tasks.
    int sandboxPid_ = 0;
    int appPid_ = 0;
};

// The pod's records carry what containerd knows, as `ctr containers info`
// shows it, with the pod members and the app's network parent; the main and
// exec'd processes are attributed after their container; a killed task
// reads not running, a deleted container goes.
TEST_F(AgentContainerdTest, PodContainersTheirProcessesAndTheirEnd)
{
    WatchingAgent agent({}, AgentOptions(PrivateContainerd::Socket()));
    // WaitFor returns an index, and 0 is a valid one; a timeout gives -1. Hence the comparison
    // with 0 here and below.
    ASSERT_GE(agent.WaitFor([](const Json::Value& line) { return line["event"].asString() == "report"; }, kWait), 0);
    RunPod();

    struct Expected {
        std::string id;
        int pid;
        const char* name;
        bool sandbox;
    };
    std::map<std::string, Json::Value> records;
    for (const Expected& expected :
         {Expected{sandbox_, sandboxPid_, "POD", true}, Expected{app_, appPid_, "app", false}}) {
        // The search starts at the first line, so it also finds an announcement that arrived
        // during RunPod, whichever of the two containers came first.
        const int line =
            agent.WaitFor([&](const Json::Value& l) { return IsContainer(l, expected.id, true, true); }, kWait);
        ASSERT_GE(line, 0) << expected.id;
        // Lines() returns a copy of the list, so the record is copied out too; a reference into
        // that temporary would dangle after this statement.
        const Json::Value record = agent.Lines()[line]["container"];
        records[expected.id] = record;
        EXPECT_EQ(record["runtime"].asString(), "containerd");
        EXPECT_EQ(record["runtimeNamespace"].asString(), PrivateContainerd::kNamespace);
        EXPECT_EQ(record["name"].asString(), expected.name);
        EXPECT_EQ(record["k8sContainerName"].asString(), expected.name);
        EXPECT_EQ(record["podName"].asString(), "cm-pod");
        EXPECT_EQ(record["podNamespace"].asString(), "cm-test");
        EXPECT_EQ(record["podUid"].asString(), kUid);
        EXPECT_EQ(record["isPodSandbox"].asBool(), expected.sandbox);
        EXPECT_EQ(record["mainPid"].asInt(), expected.pid);
        EXPECT_EQ(record["namespaces"]["pid"].asString(), NamespaceOf(expected.pid, "pid"));
        EXPECT_EQ(access(record["rootfs"].asString().c_str(), F_OK), 0) << record["rootfs"].asString();
        EXPECT_TRUE(record["ports"].empty()) << "ports are the CRI's, not containerd's";
        EXPECT_FALSE(record["startedAt"].asString().empty());

        std::string info;
        ASSERT_EQ(PrivateContainerd::CtrNs({"containers", "info", expected.id}, &info), 0);
        Json::Value ctr;
        ASSERT_TRUE(SDK::JsonUtils::ParseJson(info, ctr));
        EXPECT_EQ(record["imageName"].asString(), ctr["Image"].asString());
        EXPECT_EQ(record["storageDriver"].asString(), ctr["Snapshotter"].asString());
        EXPECT_EQ(record["labels"], ctr["Labels"]);
        const Json::Value& args = ctr["Spec"]["process"]["args"];
        // The record keeps the program in "path" and the rest in "args": for sleep 600, ctr shows
        // two arguments and the record one. Equal sizes after adding one also prove that args[0],
        // read next, exists.
        ASSERT_EQ(args.size(), record["args"].size() + 1);
        EXPECT_EQ(record["path"].asString(), args[0].asString());

        const int process =
            agent.WaitFor([&](const Json::Value& l) { return IsProcess(l, expected.id, expected.pid); }, kWait);
        // Both numbers index the same list and each is the first match, so a larger one means a
        // later arrival. A timeout, -1, fails here as well.
        EXPECT_GT(process, line) << "the container comes before its processes";
    }
    for (const std::string& id : {sandbox_, app_}) {
        int announced = 0;
        int renewed = 0;
        for (const Json::Value& l : agent.Lines()) {
            announced += IsContainer(l, id, true, true) ? 1 : 0;
            // A removal whose record still says running would mean that the agent withdrew a live
            // container and announced it afresh. It is counted apart from the (false, false)
            // removal awaited at the end.
            renewed += IsContainer(l, id, false, true) ? 1 : 0;
        }
        EXPECT_EQ(announced, 1) << id;
        EXPECT_EQ(renewed, 0) << id << ": a container seen before and after its start is no restart";
    }
    EXPECT_EQ(records[app_]["networkParent"].asString(), sandbox_);
    EXPECT_EQ(records[app_]["namespaces"]["net"].asString(), NamespaceOf(sandboxPid_, "net"));
    // Keeps the comparison above from passing on two empty strings.
    EXPECT_NE(records[app_]["namespaces"]["net"].asString(), "");

    // Detached, so ctr returns at once while the process lives on long enough to be listed and
    // announced.
    ASSERT_EQ(PrivateContainerd::CtrNs({"task", "exec", "-d", "--exec-id", "cm-exec", app_, "sleep", "500"}), 0);
    int exec = 0;
    for (int pid : TaskPids(app_)) {
        // Takes the pid that is not the main one: with main 100 and a listing of 100 and 140, exec
        // becomes 140. It stays 0 when the listing shows no second process.
        exec = pid != appPid_ ? pid : exec;
    }
    ASSERT_GT(exec, 0);
    EXPECT_GE(agent.WaitFor([&](const Json::Value& l) { return IsProcess(l, app_, exec); }, kWait), 0);

    ASSERT_EQ(PrivateContainerd::CtrNs({"task", "kill", "-s", "KILL", app_}), 0);
    bool stopped = false;
    // The state is polled through the query channel. The deadline is checked between rounds, so
    // the last Ask may run up to five seconds past it.
    for (auto end = std::chrono::steady_clock::now() + kWait; !stopped && std::chrono::steady_clock::now() < end;) {
        Json::Value query;
        query["query"] = "container";
        query["containerId"] = app_;
        const Json::Value answer = agent.Ask(query, std::chrono::seconds(5));
        // "found" is required because an absent container, or no answer at all, would also read as
        // not running.
        stopped = answer["found"].asBool() && !answer["container"]["running"].asBool();
        if (!stopped) {
            usleep(100 * 1000);
        }
    }
    EXPECT_TRUE(stopped) << "a killed task reads not running";

    CtrContainerGuard::Remove(app_);
    // The task was killed before the deletion, so the removal line is expected to carry running as
    // false.
    EXPECT_GE(agent.WaitFor([&](const Json::Value& l) { return IsContainer(l, app_, false, false); }, kWait), 0)
        << "a deleted container goes";
}

// Docker and containerd at once. With the test's containerd, each container
// comes from its own engine and no request for the containerd container goes
// to Docker; with Docker's own containerd (namespace "moby" alone), Docker's
// containers come from Docker only, never a second time as containerd's.
struct AtOnceCase {
    const char* name;
    // Chooses the containerd socket the agent is given, and whether the test also starts a
    // containerd container.
    bool dockersOwnContainerd;
};

// Adds parameters through WithParamInterface because the base fixture already derives from Test;
// TestWithParam would bring in a second Test base.
class AgentDockerAndContainerdTest : public AgentContainerdTest, public ::testing::WithParamInterface<AtOnceCase> {};

TEST_P(AgentDockerAndContainerdTest, EachContainerComesFromItsOwnEngineOnce)
{
    REQUIRE_REAL_ENGINE();
    const bool own = GetParam().dockersOwnContainerd;
    if (own && access(kDockerOwnContainerd.c_str(), F_OK) != 0) {
        GTEST_SKIP() << "Docker runs no containerd of its own on " << kDockerOwnContainerd;
    }
    // Stands between the agent and Docker to count the agent's requests. Declared before the
    // agent, it is destroyed after it and so serves it to the end.
    TestSupport::EngineProxy proxy(RealEngine::kSocket);
    WatchingAgent agent({{"DOCKER_HOST", "unix://" + proxy.SocketPath()}},
                        AgentOptions(own ? kDockerOwnContainerd : PrivateContainerd::Socket()));
    ASSERT_GE(agent.WaitFor([](const Json::Value& line) { return line["event"].asString() == "report"; }, kWait), 0);

    const std::string name = RealEngine::UniqueName("cm-cd-docker");
    TestSupport::ContainerGuard dockerGuard(name);
    std::string dockerId;
    ASSERT_EQ(RealEngine::Docker({"run", "-d", "--name", name, RealEngine::kImage, "sleep", "600"}, &dockerId), 0);
    const std::string containerdId = PrivateContainerd::UniqueId("agent-beside");
    if (!own) {
        guard_.Add(containerdId);
        ASSERT_TRUE(PrivateContainerd::RunPodContainer(containerdId, kUid, "container", "beside"));
        const int line =
            agent.WaitFor([&](const Json::Value& l) { return IsContainer(l, containerdId, true, true); }, kWait);
        ASSERT_GE(line, 0);
        EXPECT_EQ(agent.Lines()[line]["container"]["runtime"].asString(), "containerd");
    }
    const int line = agent.WaitFor([&](const Json::Value& l) { return IsContainer(l, dockerId, true, true); }, kWait);
    ASSERT_GE(line, 0);
    EXPECT_EQ(agent.Lines()[line]["container"]["runtime"].asString(), "docker");
    // A few report-free seconds for a second announcement to show.
    sleep(3);
    // WaitFor stops at the first match and cannot show a repeat, so the lines are read again after
    // the pause and counted.
    int announced = 0;
    for (const Json::Value& l : agent.Lines()) {
        announced += IsContainer(l, dockerId, true, true) ? 1 : 0;
    }
    EXPECT_EQ(announced, 1) << "Docker's container is announced once, by Docker";
    // The id was started only in the TestsContainerd row, so that is the row in which this count
    // tells something.
    EXPECT_EQ(proxy.RequestCount(TestSupport::EngineProxy::ContainerInspectPath(containerdId)), 0);
    // containerd was watched all along: what kept Docker's containers single
    // is its namespace, not an engine that did not answer.
    Json::Value query;
    query["query"] = "stats";
    // If no answer comes, Ask gives a null value; the loop then has nothing to visit and the
    // expectation below fails.
    const Json::Value stats = agent.Ask(query, std::chrono::seconds(10))["stats"];
    bool containerdAnswers = false;
    for (const Json::Value& runtime : stats["runtimes"]) {
        containerdAnswers =
            containerdAnswers || (runtime["kind"].asString() == "containerd" && runtime["answers"].asBool());
    }
    EXPECT_TRUE(containerdAnswers) << SDK::JsonUtils::JsonToString(stats);
}

INSTANTIATE_TEST_SUITE_P(Hosts, AgentDockerAndContainerdTest,
                         ::testing::Values(AtOnceCase{"TestsContainerd", false},
                                           AtOnceCase{"DockersOwnContainerd", true}),
                         [](const auto& param) { return std::string(param.param.name); });

// containerd restarting under the agent (an instance of this test's own):
// the stream comes back and is counted as a reconnect, a task that ended
// while containerd was down reads not running, and a container started
// afterwards is announced.
TEST(AgentContainerdRestartTest, ARestartedContainerdIsPickedUpAndReconciled)
{
    REQUIRE_PRIVATE_CONTAINERD();
    TestSupport::OwnContainerd own("containerd-agent");
    ASSERT_TRUE(own.Start());
    WatchingAgent::Options options = AgentOptions(own.Socket());
    options.logLevel = "information";
    // The log is kept so that the reconnect assertion below can print it when it fails.
    options.captureLog = true;
    WatchingAgent agent({}, options);
    ASSERT_GE(agent.WaitFor([](const Json::Value& line) { return line["event"].asString() == "report"; }, kWait), 0);
    const std::string before = PrivateContainerd::UniqueId("agent-before");
    ASSERT_EQ(own.Ctr({"run", "-d", PrivateContainerd::kImage, before, "sleep", "600"}), 0);
    const int line = agent.WaitFor([&](const Json::Value& l) { return IsContainer(l, before, true, true); }, kWait);
    ASSERT_GE(line, 0);
    // Taken from the agent's record while containerd is up and kept for the kill below, when
    // containerd is down and cannot be asked.
    const int mainPid = agent.Lines()[line]["container"]["mainPid"].asInt();
    // The pid goes to kill() below, where 0 would signal the test's own process group and -1
    // nearly all processes on the host.
    ASSERT_GT(mainPid, 0);

    ASSERT_TRUE(own.Kill());
    // The order matters: containerd goes first, so the task ends while it is down. A result of 0
    // also shows that the task outlived containerd.
    ASSERT_EQ(::kill(mainPid, SIGKILL), 0);
    ASSERT_TRUE(own.Start());
    // The stream comes back after its back-off; until then the container's
    // processes could announce it alone.
    Json::Value query;
    query["query"] = "stats";
    uint64_t reconnects = 0;
    Json::Value stats;
    for (auto end = std::chrono::steady_clock::now() + kWait;
         reconnects == 0 && std::chrono::steady_clock::now() < end;) {
        stats = agent.Ask(query, std::chrono::seconds(5));
        for (const Json::Value& runtime : stats["stats"]["runtimes"]) {
            // Adds up the counters of the containerd entries; an unanswered query adds nothing and
            // the loop asks again until the deadline.
            reconnects +=
                runtime["kind"].asString() == "containerd" ? runtime["event_stream_reconnects"].asUInt64() : 0;
        }
        if (reconnects == 0) {
            usleep(200 * 1000);
        }
    }
    std::string log;
    for (const std::string& text : agent.LogLines()) {
        log += text + "\n";
    }
    ASSERT_GE(reconnects, 1u) << "the stream of the restarted containerd; the agent's log:\n"
                              << log << SDK::JsonUtils::JsonToString(stats);
    const std::string after = PrivateContainerd::UniqueId("agent-after");
    ASSERT_EQ(own.Ctr({"run", "-d", PrivateContainerd::kImage, after, "sleep", "600"}), 0);
    EXPECT_GE(agent.WaitFor([&](const Json::Value& l) { return IsContainer(l, after, true, true); }, kWait), 0);

    query = Json::Value();
    query["query"] = "container";
    query["containerId"] = before;
    // Asked once, without polling: the reconnect and the later container have been seen by now, so
    // the old task's end must already be known.
    const Json::Value answer = agent.Ask(query, std::chrono::seconds(5));
    // Without this check, a forgotten container would pass the next one, since a missing "running"
    // reads as false.
    EXPECT_TRUE(answer["found"].asBool());
    EXPECT_FALSE(answer["container"]["running"].asBool()) << "the task that ended while containerd was down";
}

}  // namespace
