// container-agent with the built plug-in against a fake engine listing 40
// containers: a --config file that raises the cache capacity lets all of them
// in, a bad value keeps the capacity at 32, the counters line follows the
// report line, and the query channel answers the counters.

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "sdk/JsonUtils.h"
#include "support/ChildProcess.h"
#include "support/FakeDockerEngine.h"
#include "support/Fixtures.h"
#include "support/TempTree.h"
#include "support/TestIds.h"
#include "support/WatchingAgent.h"

namespace {

constexpr unsigned kListed = 40;

// A fake engine listing kListed running containers, each with a document.
class FortyContainers {
public:
    FortyContainers()
    {
        Json::Value container = TestSupport::DockerFixture("container-first.json");
        const Json::Value image = TestSupport::DockerFixture("image-busybox.json");
        engine_.SetImage(container["Image"].asString(), image);
        engine_.SetImage(image["RepoTags"][0].asString(), image);
        Json::Value list(Json::arrayValue);
        for (unsigned i = 0; i < kListed; ++i) {
            const std::string id = TestSupport::FullId(300 + i);
            ids_.insert(id);
            container["Id"] = id;
            container["State"]["Running"] = true;
            container["GraphDriver"]["Data"]["MergedDir"] = "/";
            engine_.SetContainer(id, container);
            list.append(Json::Value(Json::objectValue))["Id"] = id;
        }
        engine_.SetContainerList(list);
        engine_.SetJson("/info", Json::Value(Json::objectValue));
    }

    std::string DockerHost() const { return "unix://" + engine_.SocketPath(); }
    // The distinct listed containers among the lines' new containers.
    std::size_t Announced(const std::vector<Json::Value>& lines) const
    {
        std::set<std::string> seen;
        for (const Json::Value& line : lines) {
            const std::string id = line["container"]["containerId"].asString();
            if (line["event"].asString() == "container" && line["added"].asBool() && ids_.count(id) != 0) {
                seen.insert(id);
            }
        }
        return seen.size();
    }

private:
    TestSupport::FakeDockerEngine engine_;
    std::set<std::string> ids_;
};

struct ConfigCase {
    const char* name;
    const char* file;
    const char* content;
    std::size_t announced;
};

class AgentCapacityTest : public ::testing::TestWithParam<ConfigCase> {};

// The agent runs for a few seconds with the file; its snapshot shows what
// the cache took in. Every report line is followed by a counters line.
TEST_P(AgentCapacityTest, TheConfigFileSetsTheCacheCapacity)
{
    const ConfigCase& c = GetParam();
    FortyContainers engine;
    const TestSupport::TempTree folder("agent_config");
    folder.File(c.file, c.content);
    const std::string config = folder.Path(c.file);

    std::vector<std::string> env = TestSupport::EnvironmentWithout("DOCKER_HOST");
    env.push_back("DOCKER_HOST=" + engine.DockerHost());
    std::string output;
    const int exitCode = TestSupport::RunProgram({std::string(CM_BUILD_BIN_DIR) + "/container-agent", "--watch",
                                                  "--config", config, "--duration", "3", "--log-level", "error"},
                                                 env, &output);
    EXPECT_EQ(exitCode, 0);

    std::vector<Json::Value> lines;
    std::vector<std::string> reportTypes;
    std::istringstream in(output);
    for (std::string text; std::getline(in, text);) {
        Json::Value line;
        ASSERT_TRUE(SDK::JsonUtils::ParseJson(text, line)) << text;
        if (line["event"].asString() == "report") {
            reportTypes.push_back(line["type"].asString());
            if (reportTypes.back() == "container_collect_stats") {
                EXPECT_TRUE(line["payload"].isObject()) << text;
                EXPECT_TRUE(line["payload"]["inspections"].isUInt64()) << text;
            }
        }
        lines.push_back(line);
    }
    EXPECT_EQ(engine.Announced(lines), c.announced);
    ASSERT_FALSE(reportTypes.empty()) << "the first cycle reports";
    for (std::size_t i = 0; i < reportTypes.size(); ++i) {
        EXPECT_EQ(reportTypes[i], i % 2 == 0 ? "container_collect_4" : "container_collect_stats") << i;
    }
    EXPECT_EQ(reportTypes.size() % 2, 0u) << "the last report has its counters";
}

INSTANTIATE_TEST_SUITE_P(
    Files, AgentCapacityTest,
    ::testing::Values(
        ConfigCase{"PropertiesRaiseIt", "agent.properties", "container_module.cache_capacity = 64\n", 40},
        ConfigCase{"IniRaisesIt", "agent.ini", "[container_module]\ncache_capacity = 40\n", 40},
        ConfigCase{"IniKeyInAnotherCaseIsIgnored", "agent.ini", "[container_module]\nCache_Capacity = 40\n", 32},
        ConfigCase{"BadValueKeepsTheDefault", "agent.properties", "container_module.cache_capacity = lots\n", 32},
        ConfigCase{"OtherKeysOnly", "agent.properties", "process_collect.receive_buffer_bytes = 65536\n", 32}),
    [](const ::testing::TestParamInfo<ConfigCase>& param) { return std::string(param.param.name); });

// Without a file the cache takes 32 of the 40; the stats query says so. The
// containers of other processes on this machine can only add refusals, since
// the cache is full before any process event is handled.
TEST(AgentStatsQueryTest, TheQueryChannelAnswersTheCounters)
{
    FortyContainers engine;
    Poco::Process::Env env{{"DOCKER_HOST", engine.DockerHost()}};
    TestSupport::WatchingAgent agent(env, TestSupport::WatchingAgent::Queries::On);
    ASSERT_TRUE(agent.WaitUntil([&](const std::vector<Json::Value>& lines) { return engine.Announced(lines) == 32; },
                                std::chrono::seconds(30)));
    agent.Ask("{\"query\":\"stats\"}");
    const int answer = agent.WaitFor(
        [](const Json::Value& line) {
            return line["event"].asString() == "answer" && line["query"].asString() == "stats";
        },
        std::chrono::seconds(30));
    ASSERT_GE(answer, 0);
    const Json::Value stats = agent.Lines()[answer]["stats"];
    ASSERT_TRUE(stats.isObject()) << agent.Lines()[answer].toStyledString();
    EXPECT_EQ(stats["inspections"].asUInt64(), 32u);
    EXPECT_EQ(stats["inspections_failed"].asUInt64(), 0u);
    EXPECT_EQ(stats["containers_stored"].asUInt64(), 32u);
    EXPECT_GE(stats["containers_refused_capacity"].asUInt64(), 8u);
    EXPECT_EQ(stats["containers_removed"].asUInt64(), 0u);
    EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
