// Records of Podman containers through the Docker-compatible API, against what
// `podman inspect` reports for the same containers; the event stream with the
// filter of both spellings; and a host running Docker and Podman at once, each
// engine's container inspected through its own runtime object only. Every
// assertion is about containers this test made.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ContainerInfo.h"
#include "ContainerRuntime.h"
#include "DockerApiRuntime.h"
#include "DockerUtil.h"
#include "EngineActions.h"
#include "RuntimeDiscovery.h"
#include "sdk/DockerClient.h"
#include "sdk/JsonUtils.h"
#include "sdk/StopSignal.h"
#include "support/Eventually.h"
#include "support/PodmanEngine.h"
#include "support/RealEngine.h"

namespace {

using Engine::ContainerRuntime;
using TestSupport::PodmanEngine;
using TestSupport::PodmanGuard;
using TestSupport::RealEngine;

std::string Field(const std::string& ref, const std::string& format)
{
    std::string out;
    EXPECT_EQ(PodmanEngine::Podman({"inspect", "--format", format, ref}, &out), 0) << format;
    return out;
}

std::vector<std::string> JsonList(const std::string& text)
{
    Json::Value value;
    std::vector<std::string> out;
    if (SDK::JsonUtils::ParseJson(text, value) && value.isArray()) {
        for (const Json::Value& element : value) out.push_back(element.asString());
    }
    return out;
}

class PodmanRecordRealEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PODMAN_ENGINE();
        SDK::DockerClient::ResetFaultStateForTesting();
        char pattern[] = "/tmp/pm-bind-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        bindDir = pattern;
    }
    void TearDown() override
    {
        if (!bindDir.empty()) rmdir(bindDir.c_str());
    }

    std::string Run(const std::string& name, const std::vector<std::string>& options)
    {
        guard.AddContainer(name);
        std::vector<std::string> args{"run", "-d", "--name", name};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {PodmanEngine::kImage, "sleep", "300"});
        std::string id;
        EXPECT_EQ(PodmanEngine::Podman(args, &id), 0) << id;
        return id;
    }

    Engine::DockerApiRuntime podman{ContainerRuntime::Kind::Podman, PodmanEngine::kSocket};
    PodmanGuard guard;
    std::string bindDir;
};

// What Podman's compatible inspect gives maps to the record as for Docker;
// where Podman's values differ (an empty mount mode, "shareable"/"private"
// modes, an empty cgroup namespace mode) they are kept as Podman wrote them.
TEST_F(PodmanRecordRealEngineTest, RecordEqualsWhatPodmanInspectReports)
{
    const std::string name = RealEngine::UniqueName("pm-record");
    const std::string id = Run(name, {"--network", "none", "-v", bindDir + ":/ro:ro", "-v", bindDir + ":/rw", "--label",
                                      "team=blue", "--cap-add", "SYS_PTRACE"});
    ASSERT_EQ(id.size(), 64u);

    Engine::ContainerInfo got;
    const std::unique_ptr<SDK::DockerClient> client = podman.Factory()();
    ASSERT_TRUE(DockerUtil::GetContainerInfo(*client, id, got));
    ASSERT_TRUE(podman.CompleteRecord(got));

    EXPECT_EQ(got.runtime, "podman");
    EXPECT_EQ(got.containerId, id);
    EXPECT_EQ(got.name, name);
    EXPECT_TRUE(got.running);
    EXPECT_EQ(got.path, Field(id, "{{.Path}}"));
    EXPECT_EQ(got.args, JsonList(Field(id, "{{json .Args}}")));
    EXPECT_EQ(std::to_string(got.mainPid), Field(id, "{{.State.Pid}}"));
    EXPECT_EQ(got.imageId, "sha256:" + Field(id, "{{.Image}}"));
    EXPECT_EQ(got.storageDriver, Field(id, "{{.Driver}}"));
    EXPECT_EQ(got.rootfs, Field(id, "{{.GraphDriver.Data.MergedDir}}"));
    EXPECT_EQ(got.labels.at("team"), "blue");
    // Podman's compatible inspect names capabilities without Docker's "CAP_"
    // prefix; the record keeps them as given (lower-cased).
    EXPECT_EQ(got.capAdd, std::vector<std::string>{"sys_ptrace"});
    EXPECT_EQ(got.ipcMode, "shareable");
    EXPECT_EQ(got.pidMode, "private");
    EXPECT_EQ(got.cgroupnsMode, "");
    EXPECT_EQ(got.podName, "");
    EXPECT_FALSE(got.isPodSandbox);
    ASSERT_EQ(got.mounts.size(), 2u);
    for (const Engine::MountPoint& mount : got.mounts) {
        SCOPED_TRACE(mount.destination);
        EXPECT_EQ(mount.source, bindDir);
        EXPECT_EQ(mount.mode, "");
        EXPECT_EQ(mount.rw, mount.destination == "/rw");
    }
}

// The members beside labels and posture come through the same mapping;
// where Podman writes them otherwise than Docker (the image reference with
// its registry, tmpfs options with its own defaults added, no device
// permissions, swap at twice the memory) they are kept as Podman wrote them.
TEST_F(PodmanRecordRealEngineTest, RecordMembersAsPodmanWritesThem)
{
    const std::string name = RealEngine::UniqueName("pm-members");
    const std::string id = Run(name, {"--network", "none", "--security-opt", "label=type:Container_T", "--memory",
                                      "64m", "--cpu-shares", "512", "--pids-limit", "50", "--hostname", "Probe-Host",
                                      "--tmpfs", "/run:rw,noexec,size=64k", "--device", "/dev/null:/dev/mynull:r"});
    ASSERT_EQ(id.size(), 64u);

    Engine::ContainerInfo got;
    ASSERT_TRUE(DockerUtil::GetContainerInfo(*podman.Factory()(), id, got));
    EXPECT_EQ(got.imageRef, Field(id, "{{.ImageName}}"));
    EXPECT_EQ(got.hostname, "Probe-Host");
    EXPECT_EQ(got.status, "running");
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_FALSE(got.oomKilled);
    EXPECT_FALSE(got.createdAt.empty());
    EXPECT_EQ(got.memoryLimit, 64LL << 20);
    EXPECT_EQ(got.memorySwapLimit, 128LL << 20);
    EXPECT_EQ(got.cpuShares, 512);
    EXPECT_EQ(got.pidsLimit, 50);
    EXPECT_NE(std::find(got.securityOpt.begin(), got.securityOpt.end(), "label=type:Container_T"),
              got.securityOpt.end());
    ASSERT_EQ(got.tmpfsMounts.size(), 1u);
    EXPECT_EQ(got.tmpfsMounts[0].destination, "/run");
    EXPECT_EQ(got.tmpfsMounts[0].options.rfind("rw,noexec,size=64k", 0), 0u) << got.tmpfsMounts[0].options;
    ASSERT_EQ(got.deviceMappings.size(), 1u);
    EXPECT_EQ(got.deviceMappings[0].pathOnHost, "/dev/null");
    EXPECT_EQ(got.deviceMappings[0].pathInContainer, "/dev/mynull");
    EXPECT_EQ(got.deviceMappings[0].permissions, "");
    EXPECT_TRUE(got.networks.empty());
}

TEST_F(PodmanRecordRealEngineTest, PodMembersOfTheRecordFromTheNativeEndpoints)
{
    const std::string podName = RealEngine::UniqueName("pm-pod");
    guard.AddPod(podName);
    ASSERT_EQ(PodmanEngine::Podman({"pod", "create", "--name", podName}), 0);
    const std::string id = Run(RealEngine::UniqueName("pm-member"), {"--pod", podName});
    std::string podId;
    ASSERT_EQ(PodmanEngine::Podman({"pod", "inspect", "--format", "{{.Id}}", podName}, &podId), 0);

    Engine::ContainerInfo got;
    ASSERT_TRUE(DockerUtil::GetContainerInfo(*podman.Factory()(), id, got));
    ASSERT_TRUE(podman.CompleteRecord(got));
    EXPECT_EQ(got.podName, podName);
    EXPECT_EQ(got.podUid, podId);
    EXPECT_FALSE(got.isPodSandbox);
    EXPECT_EQ(got.podNamespace, "") << "Podman has no pod namespace: nothing is guessed";
}

// Podman's compatible stream with the filter of both spellings delivers a
// container's start, end and removal, which read as Docker's actions.
TEST_F(PodmanRecordRealEngineTest, EventStreamDeliversStartDieAndRemoval)
{
    const std::string name = RealEngine::UniqueName("pm-events");
    SDK::StopSignal stop;
    std::mutex mutex;
    std::vector<Json::Value> events;
    std::thread reader([&] {
        podman.Factory()()->StreamContainerEvents(
            std::to_string(std::time(nullptr) - 1),
            [&](const Json::Value& event) {
                std::lock_guard<std::mutex> lock(mutex);
                events.push_back(event);
                return true;
            },
            stop);
    });
    const std::string id = Run(name, {"--network", "none"});
    EXPECT_EQ(PodmanEngine::Podman({"stop", "-t", "0", id}), 0);
    EXPECT_EQ(PodmanEngine::Podman({"rm", id}), 0);
    const auto actions = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> mine;
        for (const Json::Value& event : events) {
            if (event["Actor"]["ID"].asString() == id) {
                mine.push_back(Engine::EngineActions::Canonical(event["Action"].asString()));
            }
        }
        return mine;
    };
    const std::vector<std::string> expected = {"create", "start", "die", "destroy"};
    EXPECT_TRUE(
        TestSupport::Eventually([&] { return actions().size() >= expected.size(); }, std::chrono::milliseconds(30000)));
    stop.Stop();
    reader.join();
    EXPECT_EQ(actions(), expected);
}

// Docker and Podman at once, found as the discovery finds them: each
// container is inspected through its own engine's runtime, and the other
// engine does not know it.
TEST_F(PodmanRecordRealEngineTest, DockerAndPodmanEachServeTheirOwnContainers)
{
    REQUIRE_REAL_ENGINE();
    auto runtimes = Engine::RuntimeDiscovery::Find(std::string(RealEngine::kSocket), std::nullopt);
    ASSERT_EQ(runtimes.size(), 2u);
    auto& docker = dynamic_cast<Engine::DockerApiRuntime&>(*runtimes[0]);
    auto& pod = dynamic_cast<Engine::DockerApiRuntime&>(*runtimes[1]);
    EXPECT_EQ(pod.Socket(), PodmanEngine::kSocket);
    EXPECT_TRUE(docker.Probe());
    EXPECT_TRUE(pod.Probe());
    EXPECT_FALSE(docker.Status().podmanService);
    EXPECT_TRUE(pod.Status().podmanService);

    const std::string dockerName = RealEngine::UniqueName("both-docker");
    TestSupport::ContainerGuard dockerGuard(dockerName);
    std::string dockerId;
    ASSERT_EQ(
        RealEngine::Docker({"run", "-d", "--network", "none", "--name", dockerName, RealEngine::kImage, "sleep", "300"},
                           &dockerId),
        0);
    const std::string podmanId = Run(RealEngine::UniqueName("both-podman"), {"--network", "none"});

    const struct {
        Engine::DockerApiRuntime& runtime;
        const std::string& own;
        const std::string& other;
    } engines[] = {{docker, dockerId, podmanId}, {pod, podmanId, dockerId}};
    for (const auto& engine : engines) {
        SCOPED_TRACE(engine.runtime.Name());
        Engine::ContainerInfo info;
        const std::unique_ptr<SDK::DockerClient> client = engine.runtime.Factory()();
        ASSERT_TRUE(DockerUtil::GetContainerInfo(*client, engine.own, info));
        ASSERT_TRUE(engine.runtime.CompleteRecord(info));
        EXPECT_EQ(info.runtime, engine.runtime.Name());
        EXPECT_EQ(info.containerId, engine.own);
        Json::Value document;
        EXPECT_FALSE(client->InspectContainer(engine.other, document));
        EXPECT_EQ(client->LastOutcome(), SDK::DockerClient::Outcome::NotFound);
    }
}

}  // namespace
