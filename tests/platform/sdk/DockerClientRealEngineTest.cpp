#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/DockerClient.h"
#include "support/RealEngine.h"

using SDK::DockerClient;
using TestSupport::ContainerGuard;
using TestSupport::RealEngine;

namespace {

class DockerClientRealEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_REAL_ENGINE();
        unsetenv("DOCKER_HOST");
        DockerClient::ResetCooldownForTesting();
    }
};

TEST_F(DockerClientRealEngineTest, EngineAnswersInfoAndVersion)
{
    DockerClient client(RealEngine::kSocket);
    EXPECT_TRUE(client.IsConnected());
    Json::Value info;
    Json::Value version;
    EXPECT_TRUE(client.GetSystemInfo(info));
    ASSERT_TRUE(client.GetVersionInfo(version));
    std::string cliVersion;
    ASSERT_EQ(0, RealEngine::Docker({"version", "--format", "{{.Server.Version}}"}, &cliVersion));
    EXPECT_EQ(cliVersion, version["Version"].asString());
}

TEST_F(DockerClientRealEngineTest, StartedContainerIsListedAndInspectedByIdAndName)
{
    const std::string name = RealEngine::UniqueName("dockerclient");
    ContainerGuard guard(name);
    std::string id;
    ASSERT_EQ(0, RealEngine::Docker({"run", "-d", "--name", name, RealEngine::kImage, "sleep", "300"}, &id));
    ASSERT_EQ(64u, id.size());

    DockerClient client(RealEngine::kSocket);
    Json::Value list;
    ASSERT_TRUE(client.ListContainers(list));
    int listed = 0;
    for (const Json::Value& entry : list) listed += entry["Id"].asString() == id ? 1 : 0;
    EXPECT_EQ(1, listed);

    // By full id, short id and name: the engine resolves each.
    for (const std::string& reference : {id, id.substr(0, 12), name}) {
        SCOPED_TRACE(reference);
        Json::Value document;
        ASSERT_TRUE(client.InspectContainer(reference, document));
        EXPECT_EQ(id, document["Id"].asString());
        EXPECT_EQ("/" + name, document["Name"].asString());
        EXPECT_TRUE(document["State"]["Running"].asBool());
    }
}

TEST_F(DockerClientRealEngineTest, ImageIsInspectedByIdAndByRepositoryAndTag)
{
    std::string imageId;
    ASSERT_EQ(0, RealEngine::Docker({"image", "inspect", "--format", "{{.Id}}", RealEngine::kImage}, &imageId));
    ASSERT_EQ(0u, imageId.rfind("sha256:", 0));

    DockerClient client(RealEngine::kSocket);
    // "/" and ":" travel percent-encoded inside one segment.
    for (const std::string& reference : {std::string(RealEngine::kImage), imageId, imageId.substr(7)}) {
        SCOPED_TRACE(reference);
        Json::Value document;
        ASSERT_TRUE(client.InspectImage(reference, document));
        EXPECT_EQ(imageId, document["Id"].asString());
    }
}

TEST_F(DockerClientRealEngineTest, ReferencesThatWouldLeaveTheirSegmentFindNothing)
{
    DockerClient client(RealEngine::kSocket);
    const std::vector<std::string> references = {"..", ".", "../../info", "x?all=1", "x#y", "no such name"};
    for (const std::string& reference : references) {
        SCOPED_TRACE(reference);
        Json::Value document;
        EXPECT_FALSE(client.InspectContainer(reference, document));
        EXPECT_FALSE(client.InspectImage(reference, document));
        EXPECT_TRUE(document.isNull());
    }
    EXPECT_TRUE(client.IsConnected());  // none of these started a cooldown
    Json::Value info;
    EXPECT_TRUE(client.GetSystemInfo(info));
}

}  // namespace
