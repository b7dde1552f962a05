// The client and the cgroup parser against the Podman service that
// scripts/podman-engine.sh runs: what Podman answers for containers and pods
// this test makes (and only those), through its Docker-compatible API and its
// native one.
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/DockerClient.h"
#include "sdk/PodmanClient.h"
#include "sdk/ProcessUtils.h"
#include "support/PodmanEngine.h"

namespace {

using SDK::PodmanClient;
using SDK::ProcessUtils;
using TestSupport::PodmanEngine;
using TestSupport::PodmanGuard;
using TestSupport::RealEngine;

class PodmanRealEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PODMAN_ENGINE();
        SDK::DockerClient::ResetFaultStateForTesting();
    }

    // A running container of the test image, removed at the end; its id.
    std::string Run(const std::vector<std::string>& options)
    {
        const std::string name = RealEngine::UniqueName("podman");
        guard.AddContainer(name);
        std::vector<std::string> args{"run", "-d", "--name", name, "--network", "none"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {PodmanEngine::kImage, "sleep", "300"});
        std::string id;
        EXPECT_EQ(PodmanEngine::Podman(args, &id), 0) << id;
        return id;
    }

    // A field of `podman <command> --format FORMAT REF`.
    std::string Inspect(const std::string& ref, const std::string& format,
                        std::vector<std::string> command = {"inspect"})
    {
        command.insert(command.end(), {"--format", format, ref});
        std::string out;
        EXPECT_EQ(PodmanEngine::Podman(command, &out), 0) << ref;
        return out;
    }

    PodmanGuard guard;
};

TEST_F(PodmanRealEngineTest, VersionSaysPodmanEngine)
{
    PodmanClient client(PodmanEngine::kSocket);
    Json::Value version;
    ASSERT_TRUE(client.GetVersionInfo(version));
    EXPECT_TRUE(PodmanClient::IsPodmanVersion(version));
    std::string cli;
    ASSERT_EQ(PodmanEngine::Podman({"version", "--format", "{{.Client.Version}}"}, &cli), 0);
    EXPECT_EQ(version["Version"].asString(), cli);
}

// Every process of a Podman container, the main one and an exec'd one, is
// Podman's by its cgroup, with the container's id; the Docker-only reading
// takes none of them.
TEST_F(PodmanRealEngineTest, ProcessesOfAContainerParseAsPodmansWithItsId)
{
    const std::string id = Run({});
    ASSERT_EQ(id.size(), 64u);
    ASSERT_EQ(PodmanEngine::Podman({"exec", "-d", id, "sleep", "301"}), 0);
    std::string top;
    ASSERT_EQ(PodmanEngine::Podman({"top", id, "hpid"}, &top), 0);
    std::istringstream lines(top);
    std::vector<int> pids;
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) != 0) pids.push_back(std::stoi(line));
    }
    ASSERT_EQ(pids.size(), 2u) << top;
    EXPECT_EQ(std::to_string(pids[0]), Inspect(id, "{{.State.Pid}}"));
    for (const int pid : pids) {
        SCOPED_TRACE(pid);
        ProcessUtils::CgroupContainer container;
        ASSERT_EQ(ProcessUtils::GetContainer(pid, container), 0);
        EXPECT_EQ(container.engine, ProcessUtils::CgroupEngine::Podman);
        EXPECT_EQ(container.id, id);
        std::string dockerId = "stale";
        ASSERT_EQ(ProcessUtils::GetContainerID(pid, dockerId), 0);
        EXPECT_EQ(dockerId, "");
    }
}

// A container in a pod: the native endpoints name the pod (its id and name),
// the pod's infra container says so, and the cgroup under the pod's folder
// still names the container itself. A container in no pod has no pod.
TEST_F(PodmanRealEngineTest, PodMembershipFromTheNativeEndpoints)
{
    const std::string podName = RealEngine::UniqueName("pod");
    guard.AddPod(podName);
    ASSERT_EQ(PodmanEngine::Podman({"pod", "create", "--name", podName}), 0);
    const std::string member = Run({"--pod", podName});
    const std::string alone = Run({});
    ASSERT_EQ(member.size(), 64u);
    const std::string podId = Inspect(podName, "{{.Id}}", {"pod", "inspect"});
    const std::string infra = Inspect(podName, "{{.InfraContainerID}}", {"pod", "inspect"});
    ASSERT_EQ(infra.size(), 64u);

    PodmanClient client(PodmanEngine::kSocket);
    PodmanClient::PodMembership membership;
    ASSERT_TRUE(client.GetPodMembership(member, membership));
    EXPECT_EQ(membership.podId, podId);
    EXPECT_EQ(membership.podName, podName);
    EXPECT_FALSE(membership.isInfra);
    ASSERT_TRUE(client.GetPodMembership(infra, membership));
    EXPECT_EQ(membership.podId, podId);
    EXPECT_TRUE(membership.isInfra);
    ASSERT_TRUE(client.GetPodMembership(alone, membership));
    EXPECT_EQ(membership.podId, "");
    EXPECT_EQ(membership.podName, "");

    ProcessUtils::CgroupContainer container;
    ASSERT_EQ(ProcessUtils::GetContainer(std::stoi(Inspect(member, "{{.State.Pid}}")), container), 0);
    EXPECT_EQ(container.engine, ProcessUtils::CgroupEngine::Podman);
    EXPECT_EQ(container.id, member);
}

}  // namespace
