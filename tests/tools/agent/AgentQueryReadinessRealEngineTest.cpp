// End to end against the real Docker engine: queries sent the moment the
// agent starts wait until the module knows what they ask about, so an
// operator's first question gets the true answer.

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/Process.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "sdk/JsonUtils.h"
#include "support/ChildProcess.h"
#include "support/RealEngine.h"
#include "support/WatchingAgent.h"

namespace {

using TestSupport::RealEngine;
using TestSupport::WatchingAgent;

std::vector<Json::Value> Answers(const std::vector<Json::Value>& lines)
{
    std::vector<Json::Value> answers;
    for (const Json::Value& line : lines) {
        if (line["event"].asString() == "answer") {
            answers.push_back(line);
        }
    }
    return answers;
}

// An operator's first question: a docker query piped in as the agent starts.
TEST(AgentQueryReadinessRealEngineTest, APipedDockerQueryAnswersConnected)
{
    REQUIRE_REAL_ENGINE();
    const std::string agent = std::string(CM_BUILD_BIN_DIR) + "/container-agent";
    std::string output;
    const int status = TestSupport::RunProgram(
        {"sh", "-c", "echo '{\"query\":\"docker\"}' | '" + agent + "' --queries --duration 3 --log-level error"},
        &output);
    EXPECT_EQ(status, 0);
    Json::Value answer;
    ASSERT_TRUE(SDK::JsonUtils::ParseJson(output.substr(0, output.find('\n')), answer)) << output;
    EXPECT_EQ(answer["query"].asString(), "docker") << output;
    EXPECT_TRUE(answer["connected"].asBool()) << output;
    EXPECT_FALSE(answer.isMember("ready")) << output;
}

// A container and one of its processes, asked about in the first lines the
// agent reads: both are found, with no "ready":false.
TEST(AgentQueryReadinessRealEngineTest, FirstQueriesFindARunningContainerAndItsProcess)
{
    REQUIRE_REAL_ENGINE();
    const std::string name = RealEngine::UniqueName("ready-query");
    TestSupport::ContainerGuard guard(name);
    std::string id;
    ASSERT_EQ(RealEngine::Docker({"run", "-d", "--name", name, RealEngine::kImage, "sleep", "300"}, &id), 0);
    std::string pidText;
    ASSERT_EQ(RealEngine::Docker({"inspect", "-f", "{{.State.Pid}}", name}, &pidText), 0);
    const int pid = std::atoi(pidText.c_str());
    ASSERT_GT(pid, 0);

    WatchingAgent agent({}, WatchingAgent::SharedEngine(WatchingAgent::Queries::On));
    agent.Ask("{\"query\":\"docker\"}");
    agent.Ask("{\"query\":\"process\",\"pid\":" + std::to_string(pid) + "}");
    agent.Ask("{\"query\":\"container\",\"containerId\":\"" + id + "\"}");
    ASSERT_TRUE(agent.WaitUntil([](const std::vector<Json::Value>& lines) { return Answers(lines).size() >= 3; },
                                std::chrono::seconds(30)));
    const std::vector<Json::Value> answers = Answers(agent.Lines());
    ASSERT_EQ(answers.size(), 3u);
    for (const Json::Value& answer : answers) {
        EXPECT_FALSE(answer.isMember("ready")) << answer.toStyledString();
    }
    EXPECT_TRUE(answers[0]["connected"].asBool()) << answers[0].toStyledString();
    EXPECT_TRUE(answers[1]["found"].asBool()) << answers[1].toStyledString();
    EXPECT_EQ(answers[1]["process"]["containerId"].asString(), id);
    EXPECT_EQ(answers[1]["process"]["pid"].asInt(), pid);
    EXPECT_TRUE(answers[2]["found"].asBool()) << answers[2].toStyledString();
    EXPECT_EQ(answers[2]["container"]["name"].asString(), name);
    EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
