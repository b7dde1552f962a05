// Path queries against the real engine, through the built container-agent's
// query channel: links a running container planted in its own root file
// system are answered inside that root, never on the host's own files.

#include <limits.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "support/RealEngine.h"
#include "support/WatchingAgent.h"

namespace {

using TestSupport::RealEngine;
using TestSupport::WatchingAgent;

constexpr auto kBound = std::chrono::seconds(30);

// The host's own view of path, links followed; empty when it does not exist.
std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

TEST(PathQueryRealEngineTest, PlantedLinksAreAnsweredInsideTheContainersRoot)
{
    REQUIRE_REAL_ENGINE();
    const std::string name = RealEngine::UniqueName("path-links");
    TestSupport::ContainerGuard guard(name);
    std::string id;
    ASSERT_EQ(RealEngine::Docker({"run", "-d", "--name", name, RealEngine::kImage, "sleep", "3600"}, &id), 0);
    ASSERT_EQ(id.size(), 64u);
    // An absolute link and one that climbs, both aimed at a file the host has
    // as well.
    ASSERT_EQ(RealEngine::Docker({"exec", name, "busybox", "ln", "-s", "/etc/hostname", "/tmp/x"}), 0);
    ASSERT_EQ(RealEngine::Docker({"exec", name, "busybox", "ln", "-s", "../../../../../../../etc/hostname", "/tmp/y"}),
              0);

    WatchingAgent agent({}, WatchingAgent::SharedEngine(WatchingAgent::Queries::On));
    const int announced = agent.WaitFor(
        [&](const Json::Value& line) {
            return line["event"].asString() == "container" && line["added"].asBool() &&
                   line["container"]["containerId"].asString() == id;
        },
        kBound);
    ASSERT_GE(announced, 0) << "the container is not in the snapshot";
    const std::string rootfs = agent.Lines()[static_cast<std::size_t>(announced)]["container"]["rootfs"].asString();
    ASSERT_FALSE(rootfs.empty());
    const std::string rootReal = RealPath(rootfs);
    ASSERT_FALSE(rootReal.empty()) << "the root file system is not visible here: " << rootfs;

    int from = announced + 1;
    for (const char* path : {"/tmp/x", "/tmp/y", "tmp/x"}) {
        SCOPED_TRACE(path);
        agent.Ask(std::string("{\"query\":\"path\",\"containerId\":\"") + id + "\",\"path\":\"" + path + "\"}");
        const int answered = agent.WaitFor(
            [](const Json::Value& line) {
                return line["event"].asString() == "answer" && line["query"].asString() == "path";
            },
            kBound, from);
        ASSERT_GE(answered, 0) << "no answer";
        from = answered + 1;
        const Json::Value answer = agent.Lines()[static_cast<std::size_t>(answered)];
        ASSERT_TRUE(answer["found"].asBool()) << answer.toStyledString();
        const std::string hostPath = answer["hostPath"].asString();
        EXPECT_EQ(hostPath, rootfs + "/etc/hostname");
        EXPECT_EQ(answer["containerName"].asString(), name);
        // Whatever the host makes of the answer stays inside the root.
        const std::string real = RealPath(hostPath);
        if (!real.empty()) {
            EXPECT_EQ(real.compare(0, rootReal.size() + 1, rootReal + "/"), 0) << real;
        }
    }
    EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
