// End to end, through container-agent --watch --queries against the real
// engine: the records the module keeps stay true to the host. A container
// found at the start has its namespaces at once, and a container's processes
// are kept, answered and announced gone with the program they run, not with
// the runtime's init that started them.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "support/RealEngine.h"
#include "support/WatchingAgent.h"

namespace {

using TestSupport::RealEngine;
using TestSupport::WatchingAgent;

constexpr auto kBound = std::chrono::seconds(30);
// The namespaces the module reports; each must be the inode the kernel shows.
const char* const kNamespaceKinds[] = {"net", "pid", "mnt"};
// The command name of the test image's sleep; the runtime's init shows
// another one ("runc:[2:INIT]") until it executes the container's program.
const char* const kSleep = "sleep";

std::string RunSleeper(const std::string& name)
{
    std::string id;
    EXPECT_EQ(RealEngine::Docker({"run", "-d", "--name", name, RealEngine::kImage, "sleep", "3600"}, &id), 0) << name;
    return id;
}

int MainPid(const std::string& name)
{
    std::string text;
    if (RealEngine::Docker({"inspect", "--format", "{{.State.Pid}}", name}, &text) != 0) {
        return -1;
    }
    return std::stoi(text);
}

// The namespace inode of /proc/<pid>/ns/<kind> as decimal text; empty when it
// cannot be read.
std::string NamespaceInode(int pid, const std::string& kind)
{
    struct stat status {};
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/" + kind;
    return ::stat(path.c_str(), &status) == 0 ? std::to_string(status.st_ino) : std::string();
}

std::function<bool(const Json::Value&)> ProcessLine(const std::string& id, bool added, int pid, const std::string& comm)
{
    return [=](const Json::Value& line) {
        const Json::Value& process = line["process"];
        return line["event"].asString() == "process" && line["added"].asBool() == added &&
               process["containerId"].asString() == id && (pid == 0 || process["pid"].asInt() == pid) &&
               (comm.empty() || process["commName"].asString() == comm);
    };
}

std::function<bool(const Json::Value&)> ContainerLine(const std::string& id, bool added)
{
    return [id, added](const Json::Value& line) {
        return line["event"].asString() == "container" && line["added"].asBool() == added &&
               line["container"]["containerId"].asString() == id;
    };
}

Json::Value ContainerQuery(const std::string& id)
{
    Json::Value query;
    query["query"] = "container";
    query["containerId"] = id;
    return query;
}

Json::Value ProcessQuery(int pid)
{
    Json::Value query;
    query["query"] = "process";
    query["pid"] = pid;
    return query;
}

// Asks until the answer satisfies done or the bound passes; the last answer.
Json::Value AskUntil(WatchingAgent& agent, const Json::Value& query,
                     const std::function<bool(const Json::Value&)>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    Json::Value answer;
    do {
        answer = agent.Ask(query, kBound);
        if (done(answer)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return answer;
}

void ExpectNamespacesOf(const Json::Value& answer, int pid)
{
    ASSERT_TRUE(answer["found"].asBool()) << answer.toStyledString();
    const Json::Value& container = answer["container"];
    EXPECT_EQ(container["mainPid"].asInt(), pid);
    for (const char* kind : kNamespaceKinds) {
        const std::string inode = NamespaceInode(pid, kind);
        ASSERT_FALSE(inode.empty()) << kind;
        EXPECT_EQ(container["namespaces"][kind].asString(), inode) << kind;
    }
}

TEST(AgentRecordsRealEngineTest, NamespacesAtOnceAndProcessesWithTheirRealProgram)
{
    REQUIRE_REAL_ENGINE();
    const std::string early = RealEngine::UniqueName("mt-rec-early");
    const std::string later = RealEngine::UniqueName("mt-rec-later");
    TestSupport::ContainerGuard guard;
    guard.Add(early);
    guard.Add(later);
    const std::string earlyId = RunSleeper(early);
    ASSERT_EQ(earlyId.size(), 64u);
    const int earlyPid = MainPid(early);
    ASSERT_GT(earlyPid, 0);

    WatchingAgent agent({}, WatchingAgent::SharedEngine(WatchingAgent::Queries::On));
    ASSERT_GE(agent.WaitFor(ContainerLine(earlyId, true), kBound), 0) << "the early container is in the snapshot";

    // Found at the start, nothing exec'd into it: its namespaces come from
    // the main process the engine names.
    ExpectNamespacesOf(agent.Ask(ContainerQuery(earlyId), kBound), earlyPid);

    // Its main process, from the initial scan.
    const Json::Value earlyMain =
        AskUntil(agent, ProcessQuery(earlyPid), [](const Json::Value& answer) { return answer["found"].asBool(); });
    ASSERT_TRUE(earlyMain["found"].asBool()) << earlyMain.toStyledString();
    EXPECT_EQ(earlyMain["process"]["containerId"].asString(), earlyId);
    EXPECT_EQ(earlyMain["process"]["commName"].asString(), kSleep);

    // A process exec'd into it: announced first as the runtime's init, then
    // as its program; the table keeps the program.
    ASSERT_EQ(RealEngine::Docker({"exec", "-d", early, "sleep", "600"}), 0);
    const auto isExec = ProcessLine(earlyId, true, 0, kSleep);
    const int execLine = agent.WaitFor(
        [&](const Json::Value& line) { return isExec(line) && line["process"]["pid"].asInt() != earlyPid; }, kBound);
    ASSERT_GE(execLine, 0) << "the exec'd sleep is not announced";
    const int execPid = agent.Lines()[static_cast<std::size_t>(execLine)]["process"]["pid"].asInt();
    ASSERT_NE(execPid, earlyPid);
    const Json::Value execAnswer = agent.Ask(ProcessQuery(execPid), kBound);
    ASSERT_TRUE(execAnswer["found"].asBool()) << execAnswer.toStyledString();
    EXPECT_EQ(execAnswer["process"]["commName"].asString(), kSleep);
    ASSERT_EQ(::kill(execPid, SIGKILL), 0);
    const int execGone = agent.WaitFor(ProcessLine(earlyId, false, execPid, ""), kBound, execLine);
    ASSERT_GE(execGone, 0) << "the exec'd sleep is not announced gone";
    EXPECT_EQ(agent.Lines()[static_cast<std::size_t>(execGone)]["process"]["commName"].asString(), kSleep);

    // A container started now: its main process too is first reported as
    // the runtime's init.
    const std::string laterId = RunSleeper(later);
    ASSERT_EQ(laterId.size(), 64u);
    const int laterPid = MainPid(later);
    ASSERT_GT(laterPid, 0);
    const int laterLine = agent.WaitFor(ProcessLine(laterId, true, laterPid, kSleep), kBound);
    ASSERT_GE(laterLine, 0) << "the later container's sleep is not announced";
    const Json::Value laterMain = agent.Ask(ProcessQuery(laterPid), kBound);
    ASSERT_TRUE(laterMain["found"].asBool()) << laterMain.toStyledString();
    EXPECT_EQ(laterMain["process"]["commName"].asString(), kSleep);
    ExpectNamespacesOf(agent.Ask(ContainerQuery(laterId), kBound), laterPid);

    // Both main processes end with their containers and are announced gone
    // with the program they ran.
    ASSERT_EQ(RealEngine::Docker({"kill", early, later}), 0);
    for (const auto& main : {std::make_pair(earlyId, earlyPid), std::make_pair(laterId, laterPid)}) {
        const int gone = agent.WaitFor(ProcessLine(main.first, false, main.second, ""), kBound);
        ASSERT_GE(gone, 0) << "main process " << main.second << " not announced gone";
        EXPECT_EQ(agent.Lines()[static_cast<std::size_t>(gone)]["process"]["commName"].asString(), kSleep);
    }
    EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
