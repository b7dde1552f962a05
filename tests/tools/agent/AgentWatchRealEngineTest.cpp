// End to end: the built container-agent with the built plug-in, watching the
// real Docker engine. Reads the JSON lines of --watch while the test starts,
// execs in and removes containers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Poco/Process.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "support/RealEngine.h"
#include "support/UnlistenedSocket.h"
#include "support/WatchingAgent.h"

namespace {

using TestSupport::RealEngine;
using TestSupport::WatchingAgent;

// Starts the agent as a child process, waits for particular JSON lines and judges the agent by
// their content and order. Report, ContainerLine and ProcessLine build the predicates that WaitFor
// tries on the collected lines; WaitFor gives back an index into Lines(), and a negative one means
// that nothing matched in time. Indexes also stand for output order, so comparing two of them
// tells which line came first. The longest test drives one container through run, exec and
// removal, stops the agent, and then goes over the whole output once more.
std::function<bool(const Json::Value&)> Report()
{
    return [](const Json::Value& line) { return line["event"].asString() == "report"; };
}

// Both the direction and the full id must match, so the "added" line of a container never
// satisfies a wait for its removal. The id is captured by value because the predicate outlives the
// call.
std::function<bool(const Json::Value&)> ContainerLine(const std::string& id, bool added)
{
    return [id, added](const Json::Value& line) {
        return line["event"].asString() == "container" && line["added"].asBool() == added &&
               line["container"]["containerId"].asString() == id;
    };
}

// A pid of 0 stands for any process of the container. The wait for an exec'd process to go passes
// its pid, since another process of the same container ending would match otherwise.
std::function<bool(const Json::Value&)> ProcessLine(const std::string& id, bool added, int pid = 0)
{
    return [id, added, pid](const Json::Value& line) {
        return line["event"].asString() == "process" && line["added"].asBool() == added &&
               line["process"]["containerId"].asString() == id && (pid == 0 || line["process"]["pid"].asInt() == pid);
    };
}

std::string RunContainer(const std::string& name, const std::vector<std::string>& options = {})
{
    // Options go in front of the image, because docker takes everything after the image name as
    // the container's command. The hour of sleep outlasts the waits of the test.
    std::vector<std::string> args{"run", "-d", "--name", name};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {RealEngine::kImage, "sleep", "3600"});
    std::string id;
    const int status = RealEngine::Docker(args, &id);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. Callers
    // therefore check the id themselves before they rely on it.
    EXPECT_EQ(status, 0) << "docker run " << name;
    return id;
}

TEST(AgentWatchRealEngineTest, FirstReportSaysDockerAtOnce)
{
    REQUIRE_REAL_ENGINE();
    WatchingAgent agent({}, WatchingAgent::SharedEngine());
    const int index = agent.WaitFor(Report(), std::chrono::seconds(10));
    // Must stop the test here: a negative index cast to std::size_t below would become a huge one.
    ASSERT_GE(index, 0) << "no report line";
    const Json::Value line = agent.Lines()[static_cast<std::size_t>(index)];
    EXPECT_EQ(line["type"].asString(), "container_collect_4");
    EXPECT_EQ(line["payload"]["container_type"].asString(), "docker");
    // Measured, not asserted: the first cycle runs on the first pass.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(agent.ArrivedAt(index) - agent.Started()).count();
    RecordProperty("first_report_ms", std::to_string(ms));
    EXPECT_EQ(agent.Stop(), 0);
}

TEST(AgentWatchRealEngineTest, SocketNobodyServesGivesNoDocker)
{
    REQUIRE_REAL_ENGINE();
    Poco::Process::Env env;
    // Only the agent's environment is changed, not that of the test. A report is still expected,
    // with "nodocker" as its type, so a missing engine must not silence the agent.
    env["DOCKER_HOST"] = std::string("unix://") + TestSupport::kMissingSocket;
    WatchingAgent agent(env);
    const int index = agent.WaitFor(Report(), std::chrono::seconds(10));
    ASSERT_GE(index, 0) << "no report line";
    EXPECT_EQ(agent.Lines()[static_cast<std::size_t>(index)]["payload"]["container_type"].asString(), "nodocker");
    EXPECT_EQ(agent.Stop(), 0);
}

TEST(AgentWatchRealEngineTest, SnapshotLaterContainersExecProcessesAndRemoval)
{
    REQUIRE_REAL_ENGINE();
    const std::string before = RealEngine::UniqueName("mt-before");
    const std::string later = RealEngine::UniqueName("mt-later");
    TestSupport::ContainerGuard guard;
    // Both names are known to the guard before either container exists, so an assertion that ends
    // the test early leaves no container it has not been told of.
    guard.Add(before);
    guard.Add(later);
    const std::string beforeId = RunContainer(before);
    // Docker's full id has 64 characters. The predicates compare ids whole, so a shortened id or a
    // trailing line break would only show up as a timeout.
    ASSERT_EQ(beforeId.size(), 64u);

    WatchingAgent agent({}, WatchingAgent::SharedEngine());
    ASSERT_GE(agent.WaitFor(ContainerLine(beforeId, true), std::chrono::seconds(15)), 0)
        << "a container running before the start is in the snapshot";

    // A container started now is announced after its first process, with
    // its full record, before any of its processes.
    const std::string laterId = RunContainer(later, {"--label", "com.docker.compose.project=shop"});
    ASSERT_EQ(laterId.size(), 64u);
    const int announced = agent.WaitFor(ContainerLine(laterId, true), std::chrono::seconds(15));
    ASSERT_GE(announced, 0) << "new container not announced";
    const Json::Value record = agent.Lines()[static_cast<std::size_t>(announced)]["container"];
    EXPECT_EQ(record["name"].asString(), later);
    EXPECT_EQ(record["imageName"].asString(), RealEngine::kImage);
    EXPECT_TRUE(record["running"].asBool());
    EXPECT_FALSE(record["rootfs"].asString().empty());
    EXPECT_TRUE(record["namespaces"].isMember("pid"));
    // The one label given to docker run must show up twice, among the labels and as the compose
    // project taken from it.
    EXPECT_EQ(record["labels"]["com.docker.compose.project"].asString(), "shop");
    EXPECT_EQ(record["composeProject"].asString(), "shop");
    EXPECT_EQ(record["restartCount"].asInt(), 0);
    const int firstProcess = agent.WaitFor(ProcessLine(laterId, true), std::chrono::seconds(15));
    ASSERT_GE(firstProcess, 0) << "the container's process is announced";
    // A process line printed ahead of the container's own line would have the smaller index and
    // fail here.
    EXPECT_GT(firstProcess, announced);

    // A process started with docker exec comes and goes.
    std::string out;
    // The two seconds give the agent time to see the shell. The echo after the sleep keeps sh
    // alive as a process of its own, where a lone last command could replace it. Without -d the
    // call returns only when the command has ended, so both lines may already be there when the
    // waits begin.
    ASSERT_EQ(RealEngine::Docker({"exec", later, "sh", "-c", "sleep 2; echo done"}, &out), 0);
    const int execAdded = agent.WaitFor(
        [&](const Json::Value& line) {
            return ProcessLine(laterId, true)(line) && line["process"]["commName"].asString() == "sh";
        },
        std::chrono::seconds(10), firstProcess + 1);
    ASSERT_GE(execAdded, 0) << "exec'd process not announced";
    const int execPid = agent.Lines()[static_cast<std::size_t>(execAdded)]["process"]["pid"].asInt();
    EXPECT_GE(agent.WaitFor(ProcessLine(laterId, false, execPid), std::chrono::seconds(10), execAdded + 1), 0)
        << "exec'd process not announced gone";

    // Removal is noticed by the next refresh (every 30 s).
    ASSERT_EQ(RealEngine::Docker({"rm", "-f", later}), 0);
    // 45 s covers one whole refresh period of 30 s with 15 s to spare.
    EXPECT_GE(agent.WaitFor(ContainerLine(laterId, false), std::chrono::seconds(45)), 0)
        << "removed container not announced gone";
    EXPECT_EQ(agent.Stop(), 0);

    // No process or container of the test's goes before it came. Processes
    // are told apart by pid and start time (pids are reused).
    std::set<std::pair<int, uint64_t>> addedProcesses;
    std::set<std::string> addedContainers;
    for (const Json::Value& line : agent.Lines()) {
        // Other containers may come and go on the same engine, some of them already running at the
        // start, so their lines say nothing here.
        if (!TestSupport::ConcernsContainers(line, {beforeId, laterId})) continue;
        if (line["event"].asString() == "process") {
            // With pid 500 added at start time 10, a "gone" for pid 500 with start time 20 is
            // another key and fails, though the pid was seen before.
            const std::pair<int, uint64_t> key(line["process"]["pid"].asInt(), line["process"]["auxValue"].asUInt64());
            if (line["added"].asBool()) {
                addedProcesses.insert(key);
            } else {
                EXPECT_EQ(addedProcesses.count(key), 1u) << "pid " << key.first << " gone without an added before it";
            }
        } else {
            const std::string id = line["container"]["containerId"].asString();
            if (line["added"].asBool()) {
                addedContainers.insert(id);
            } else {
                EXPECT_EQ(addedContainers.count(id), 1u) << id;
            }
        }
    }
}

}  // namespace
