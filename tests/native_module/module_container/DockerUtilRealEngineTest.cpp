// Golden tests against the real engine: containers started here are inspected
// through DockerUtil, and every member of the record is compared with what the
// docker CLI reports for the same container.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "DockerUtil.h"
#include "sdk/DockerClient.h"
#include "sdk/JsonUtils.h"
#include "support/RealEngine.h"
#include "support/RecordDump.h"

namespace {

using TestSupport::Dump;
using TestSupport::List;

using TestSupport::RealEngine;

std::string Cli(const std::vector<std::string>& args)
{
    std::string out;
    const int status = RealEngine::Docker(args, &out);
    EXPECT_EQ(status, 0) << args.back();
    return out;
}

std::string Field(const std::string& ref, const std::string& format)
{
    return Cli({"inspect", "--format", format, ref});
}

// A list of strings from a "{{json ...}}" field; null gives an empty list.
std::vector<std::string> JsonList(const std::string& text, bool lower = false)
{
    Json::Value value;
    std::vector<std::string> out;
    if (!SDK::JsonUtils::ParseJson(text, value) || !value.isArray()) {
        return out;
    }
    for (const auto& element : value) {
        std::string s = element.asString();
        if (lower) {
            std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        }
        out.push_back(s);
    }
    return out;
}

// The members every container of the test image shares, as the CLI reports them.
Engine::ContainerInfo CommonExpectation(const std::string& id)
{
    Engine::ContainerInfo want;
    want.containerId = id;
    want.name = Field(id, "{{.Name}}").substr(1);
    want.path = Field(id, "{{.Path}}");
    want.args = JsonList(Field(id, "{{json .Args}}"));
    want.entrypoint = JsonList(Field(id, "{{json .Config.Entrypoint}}"));
    want.storageDriver = Field(id, "{{.Driver}}");
    want.running = Field(id, "{{.State.Running}}") == "true";
    want.privileged = Field(id, "{{.HostConfig.Privileged}}") == "true";
    want.publishAllPorts = Field(id, "{{.HostConfig.PublishAllPorts}}") == "true";
    want.capAdd = JsonList(Field(id, "{{json .HostConfig.CapAdd}}"), true);
    want.securityOpt = JsonList(Field(id, "{{json .HostConfig.SecurityOpt}}"), true);
    want.sandboxKey = Field(id, "{{.NetworkSettings.SandboxKey}}");
    want.rootfs = Field(id, "{{.GraphDriver.Data.MergedDir}}");
    const std::string image = RealEngine::kImage;
    want.imageId = Cli({"image", "inspect", "--format", "{{.Id}}", image});
    want.imageName = JsonList(Cli({"image", "inspect", "--format", "{{json .RepoTags}}", image})).at(0);
    want.imageCmd = JsonList(Cli({"image", "inspect", "--format", "{{json .Config.Cmd}}", image}));
    want.imageEntrypoint = JsonList(Cli({"image", "inspect", "--format", "{{json .Config.Entrypoint}}", image}));
    return want;
}

class DockerUtilRealEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/du-bind-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        bindDir = pattern;
    }
    void TearDown() override
    {
        if (!bindDir.empty()) {
            rmdir(bindDir.c_str());
        }
    }

    std::string Run(const std::vector<std::string>& options)
    {
        std::vector<std::string> args{"run", "-d"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {RealEngine::kImage, "sleep", "300"});
        std::string id;
        EXPECT_EQ(RealEngine::Docker(args, &id), 0) << id;
        return id;
    }

    std::string bindDir;
};

TEST_F(DockerUtilRealEngine, RecordsEqualWhatTheEngineReports)
{
    REQUIRE_REAL_ENGINE();
    const std::string firstName = RealEngine::UniqueName("du-first");
    const std::string secondName = RealEngine::UniqueName("du-second");
    TestSupport::ContainerGuard guard;
    guard.Add(firstName);
    guard.Add(secondName);

    const std::string first = Run({"--name", firstName, "-p", "127.0.0.1::80/tcp", "-p", "127.0.0.1::53/udp",
                                   "--expose", "9000", "-v", bindDir + ":/data:ro", "--cap-add", "SYS_PTRACE",
                                   "--security-opt", "no-new-privileges", "--pid", "host", "--ipc", "shareable"});
    ASSERT_EQ(first.size(), 64u) << first;
    const std::string shared = "container:" + firstName;
    const std::string second = Run({"--name", secondName, "--network", shared, "--pid", shared, "--ipc", shared});
    ASSERT_EQ(second.size(), 64u) << second;

    SDK::DockerClient client(RealEngine::kSocket);

    // The first container: ports, a read-only bind mount, capabilities,
    // security options, host pid namespace, shareable ipc.
    Engine::ContainerInfo want = CommonExpectation(first);
    want.pidMode = Field(first, "{{.HostConfig.PidMode}}");
    want.ipcMode = Field(first, "{{.HostConfig.IpcMode}}");
    want.networkMode = Field(first, "{{.HostConfig.NetworkMode}}");
    const auto hostPort = [&first](const std::string& key) {
        return std::stoi(Field(first, "{{(index (index .NetworkSettings.Ports \"" + key + "\") 0).HostPort}}"));
    };
    want.ports = {{53, hostPort("53/udp"), "udp"}, {80, hostPort("80/tcp"), "tcp"}, {9000, -1, "tcp"}};
    EXPECT_EQ(Field(first, "{{json (index .NetworkSettings.Ports \"9000/tcp\")}}"), "null");
    want.mounts = {{Field(first, "{{(index .Mounts 0).Source}}"), Field(first, "{{(index .Mounts 0).Destination}}"),
                    Field(first, "{{(index .Mounts 0).Mode}}"), Field(first, "{{(index .Mounts 0).RW}}") == "true"}};

    Engine::ContainerInfo got;
    ASSERT_TRUE(DockerUtil::GetContainerInfo(client, first, got));
    EXPECT_EQ(Dump(got), Dump(want));
    // What the CLI is known to store, so that the comparison above is not
    // vacuous.
    EXPECT_EQ(List(got.capAdd), "[cap_sys_ptrace]");
    EXPECT_NE(std::find(got.securityOpt.begin(), got.securityOpt.end(), "no-new-privileges"), got.securityOpt.end());
    EXPECT_NE(std::find(got.securityOpt.begin(), got.securityOpt.end(), "label=disable"), got.securityOpt.end());
    EXPECT_EQ(got.pidMode, "host");
    EXPECT_EQ(got.ipcMode, "shareable");
    EXPECT_FALSE(got.mounts.at(0).rw);
    EXPECT_TRUE(got.running);

    // The root file system: from "GraphDriver", and from the layer database
    // when the record has none.
    ASSERT_EQ(got.storageDriver, "overlay2");
    struct stat st {};
    EXPECT_EQ(stat(got.rootfs.c_str(), &st), 0) << got.rootfs;
    std::string fromLayers;
    EXPECT_TRUE(DockerUtil::GetRootfsPath(first, got.storageDriver, fromLayers));
    EXPECT_EQ(fromLayers, want.rootfs);

    // The second container shares the first one's namespaces.
    Engine::ContainerInfo wantSecond = CommonExpectation(second);
    wantSecond.networkParent = first;
    wantSecond.pidParent = first;
    wantSecond.ipcParent = first;
    EXPECT_EQ(Field(second, "{{.HostConfig.PidMode}}"), "container:" + first);
    EXPECT_EQ(Field(second, "{{.NetworkSettings.SandboxKey}}"), "");
    Engine::ContainerInfo gotSecond;
    ASSERT_TRUE(DockerUtil::GetContainerInfo(client, secondName, gotSecond));
    wantSecond.containerId = secondName;  // the reference as passed, here the name
    EXPECT_EQ(Dump(gotSecond), Dump(wantSecond));
    std::string secondFromLayers;
    EXPECT_TRUE(DockerUtil::GetRootfsPath(second, "overlay2", secondFromLayers));
    EXPECT_EQ(secondFromLayers, wantSecond.rootfs);

    // Listing, version and image id.
    std::vector<std::string> ids;
    DockerUtil::GetContainerList(client, ids);
    EXPECT_NE(std::find(ids.begin(), ids.end(), first), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), second), ids.end());
    EXPECT_EQ(DockerUtil::GetDockerVersion(client), Cli({"version", "--format", "{{.Server.Version}}"}));
    EXPECT_EQ(DockerUtil::GetImageId(client, RealEngine::kImage), want.imageId);
}

TEST_F(DockerUtilRealEngine, UnknownContainerFails)
{
    REQUIRE_REAL_ENGINE();
    SDK::DockerClient client(RealEngine::kSocket);
    Engine::ContainerInfo info;
    EXPECT_FALSE(DockerUtil::GetContainerInfo(client, RealEngine::UniqueName("du-absent"), info));
    EXPECT_TRUE(info.containerId.empty());
}

}  // namespace
