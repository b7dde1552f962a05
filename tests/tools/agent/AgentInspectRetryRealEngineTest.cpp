// End to end: container-agent --watch against the real engine through the
// test proxy, which makes one container's inspection misbehave while every
// other request passes. The other containers and their processes go on
// being announced without waiting on the bad one for more than one request
// deadline; once the proxy behaves, the bad container is announced with its
// living process within its back-off. Times are measured and printed; the
// bounds have margins for a loaded machine.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <Poco/Process.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "sdk/DockerClient.h"
#include "support/EngineProxy.h"
#include "support/Eventually.h"
#include "support/RealEngine.h"
#include "support/WatchingAgent.h"

namespace {

using Behaviour = TestSupport::EngineProxy::Behaviour;
using Clock = std::chrono::steady_clock;
using TestSupport::EngineProxy;
using TestSupport::RealEngine;
using TestSupport::WatchingAgent;

// What a loaded machine may add to any bound below (a docker exec, a busy
// scheduler); the bounds still tell one request deadline from several.
constexpr int64_t kMarginMs = 3000;
// The retry schedule of the module: the first delay and its cap.
constexpr int64_t kFirstRetryMs = 1000;
constexpr int64_t kMaxRetryMs = 30000;
// The most one timed-out request costs the task: its deadline and the probe.
constexpr int64_t kTimedOutCostMs = SDK::DockerClient::kDeadlineMs + SDK::DockerClient::kProbeDeadlineMs;
constexpr auto kLineBound = std::chrono::seconds(60);

int64_t MsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::function<bool(const Json::Value&)> ContainerLine(const std::string& id)
{
    return [id](const Json::Value& line) {
        return line["event"].asString() == "container" && line["added"].asBool() &&
               line["container"]["containerId"].asString() == id;
    };
}

std::function<bool(const Json::Value&)> ProcessLine(const std::string& id)
{
    return [id](const Json::Value& line) {
        return line["event"].asString() == "process" && line["added"].asBool() &&
               line["process"]["containerId"].asString() == id;
    };
}

// A process of the container with a pid not among known.
std::function<bool(const Json::Value&)> NewProcessLine(const std::string& id, const std::set<int>& known)
{
    return [id, known](const Json::Value& line) {
        return ProcessLine(id)(line) && known.count(line["process"]["pid"].asInt()) == 0;
    };
}

std::set<int> PidsOf(const std::vector<Json::Value>& lines, const std::string& id)
{
    std::set<int> pids;
    for (const Json::Value& line : lines) {
        if (ProcessLine(id)(line)) pids.insert(line["process"]["pid"].asInt());
    }
    return pids;
}

std::string RunContainer(const std::string& name)
{
    std::string id;
    EXPECT_EQ(RealEngine::Docker({"run", "-d", "--name", name, RealEngine::kImage, "sleep", "3600"}, &id), 0)
        << "docker run " << name;
    return id;
}

struct RetryCase {
    const char* name;
    Behaviour behaviour;
    bool timesOut;  // the client waits out its deadline for each bad answer
};

class AgentInspectRetryRealEngineTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(AgentInspectRetryRealEngineTest, OthersGoOnAndTheBadContainerFollowsOnceItAnswers)
{
    REQUIRE_REAL_ENGINE();
    const RetryCase& c = GetParam();
    const std::string good = RealEngine::UniqueName("mt-retry-good");
    const std::string bad = RealEngine::UniqueName("mt-retry-bad");
    TestSupport::ContainerGuard guard;
    guard.Add(good);
    guard.Add(bad);
    const std::string goodId = RunContainer(good);
    const std::string badId = RunContainer(bad);
    ASSERT_EQ(goodId.size(), 64u);
    ASSERT_EQ(badId.size(), 64u);

    EngineProxy proxy(RealEngine::kSocket);
    const std::string badPath = EngineProxy::ContainerInspectPath(badId);
    proxy.SetBehaviour(badPath, c.behaviour);
    Poco::Process::Env env;
    env["DOCKER_HOST"] = "unix://" + proxy.SocketPath();
    WatchingAgent agent(env, WatchingAgent::SharedEngine());

    // The snapshot holds the good container (and its main process follows)
    // although the bad one, listed with it, could not be inspected.
    const int goodLine = agent.WaitFor(ContainerLine(goodId), kLineBound);
    ASSERT_GE(goodLine, 0) << "the good container is not in the snapshot";
    ASSERT_GE(agent.WaitFor(ProcessLine(goodId), kLineBound, goodLine + 1), 0) << "its main process";
    ASSERT_FALSE(proxy.MisbehavedAt(badPath).empty()) << "the bad container was not asked for";

    // Processes exec'd into the good container while the bad inspection is
    // pending: the first as soon as the first retry has reached the proxy
    // (a hung one then holds the collection task), the second right after.
    ASSERT_TRUE(TestSupport::Eventually([&] { return proxy.MisbehavedAt(badPath).size() >= 2; }))
        << "the bad container's inspection was not retried";
    // The time to the announcement, and whether a bad answer came in the
    // meantime (on a loaded machine the docker exec can take long enough for
    // the next retry to fall due).
    struct Exec {
        int64_t ms = -1;
        bool retriedMeanwhile = false;
    };
    const auto execAndWait = [&](const char* label) -> Exec {
        const std::set<int> known = PidsOf(agent.Lines(), goodId);
        const std::size_t badBefore = proxy.MisbehavedAt(badPath).size();
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(RealEngine::Docker({"exec", "-d", good, "sh", "-c", "exec sleep 600"}), 0) << label;
        const int line = agent.WaitFor(NewProcessLine(goodId, known), kLineBound);
        EXPECT_GE(line, 0) << label << ": exec'd process not announced";
        Exec exec;
        if (line >= 0) {
            exec.ms = MsBetween(start, agent.ArrivedAt(line));
            const std::vector<Clock::time_point> answers = proxy.MisbehavedAt(badPath);
            exec.retriedMeanwhile = answers.size() > badBefore && answers[badBefore] <= agent.ArrivedAt(line);
        }
        return exec;
    };
    const Exec first = execAndWait("first exec");
    const Exec second = execAndWait("second exec");
    const int64_t firstMs = first.ms;
    const int64_t secondMs = second.ms;
    EXPECT_LT(agent.WaitFor(ContainerLine(badId), std::chrono::seconds(0)), 0)
        << "the bad container was announced while it could not be inspected";

    // The proxy behaves again: the bad container follows with its process.
    const Clock::time_point switched = Clock::now();
    proxy.BehaveWell();
    const int badLine = agent.WaitFor(ContainerLine(badId), kLineBound);
    ASSERT_GE(badLine, 0) << "the bad container was never announced";
    const int badProcess = agent.WaitFor(ProcessLine(badId), kLineBound, badLine + 1);
    EXPECT_GE(badProcess, 0) << "its living process was not announced after it";

    // Each bad answer that reached the engine doubled the delay; the last
    // one before the switch sets the back-off the recovery waits for.
    const std::vector<Clock::time_point> misbehaved = proxy.MisbehavedAt(badPath);
    const int64_t backOffMs =
        std::min<int64_t>(kFirstRetryMs << std::min<std::size_t>(misbehaved.size() - 1, 8), kMaxRetryMs);
    const int64_t lastAttemptCostMs = c.timesOut ? kTimedOutCostMs : 0;
    const int64_t recoveredMs = MsBetween(misbehaved.back(), agent.ArrivedAt(badLine));
    const int64_t afterSwitchMs = MsBetween(switched, agent.ArrivedAt(badLine));
    std::cout << "[ measured ] " << c.name << ": first exec announced after " << firstMs << " ms, second after "
              << secondMs << " ms" << (second.retriedMeanwhile ? " (a retry meanwhile)" : "") << "; bad answers "
              << misbehaved.size() << ", back-off " << backOffMs << " ms; bad container announced " << afterSwitchMs
              << " ms after the switch (" << recoveredMs << " ms after its last bad answer)" << std::endl;

    // The first exec may wait out the retry that was pending; the second
    // waits for none, unless the next retry fell due meanwhile: then for
    // that one alone.
    EXPECT_LE(firstMs, kTimedOutCostMs + 1000 + kMarginMs);
    const int64_t secondWaitMs = second.retriedMeanwhile && c.timesOut ? kTimedOutCostMs : 0;
    EXPECT_LE(secondMs, secondWaitMs + 1000 + kMarginMs) << "retried meanwhile: " << second.retriedMeanwhile;
    EXPECT_LE(recoveredMs, lastAttemptCostMs + backOffMs + 1000 + kMarginMs);
    // The attempts kept their back-off: never two bad answers within the
    // first delay (load only spreads them further apart).
    for (std::size_t i = 1; i < misbehaved.size(); ++i) {
        EXPECT_GE(MsBetween(misbehaved[i - 1], misbehaved[i]), kFirstRetryMs) << "attempt " << i + 1;
    }
    EXPECT_EQ(agent.Stop(), 0);

    // Neither container announced twice, no process before its container.
    std::map<std::string, int> announced;
    for (const Json::Value& line : agent.Lines()) {
        if (!TestSupport::ConcernsContainers(line, {goodId, badId})) continue;
        const std::string event = line["event"].asString();
        if (event == "container" && line["added"].asBool()) {
            ++announced[line["container"]["containerId"].asString()];
        } else if (event == "process" && line["added"].asBool()) {
            const std::string id = line["process"]["containerId"].asString();
            EXPECT_EQ(announced.count(id), 1u)
                << "process " << line["process"]["pid"].asInt() << " of " << id << " before its container";
        }
    }
    for (const auto& entry : announced) {
        EXPECT_EQ(entry.second, 1) << "container " << entry.first << " announced " << entry.second << " times";
    }
}

INSTANTIATE_TEST_SUITE_P(Misbehaviours, AgentInspectRetryRealEngineTest,
                         ::testing::Values(RetryCase{"Hang", Behaviour::Hang, true},
                                           RetryCase{"StallMidBody", Behaviour::StallMidBody, true},
                                           RetryCase{"Drip", Behaviour::Drip, true},
                                           RetryCase{"Status500", Behaviour::Status500, false},
                                           RetryCase{"CloseMidBody", Behaviour::CloseMidBody, false}),
                         [](const ::testing::TestParamInfo<RetryCase>& tested) { return tested.param.name; });

}  // namespace
