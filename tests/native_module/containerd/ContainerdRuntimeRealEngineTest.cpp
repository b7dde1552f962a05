// containerd on the engine seam, against the private containerd of the
// tests and against a socket nobody serves: what the collection task and
// the cache read of it (state, list, outcomes, presence, confirmations).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ContainerInfo.h"
#include "ContainerdRuntime.h"
#include "RuntimeDiscovery.h"
#include "support/PrivateContainerd.h"
#include "support/UnlistenedSocket.h"

namespace {

using Containerd::ContainerdRuntime;
using Engine::ContainerRuntime;
using TestSupport::CtrContainerGuard;
using TestSupport::PrivateContainerd;
using Candidate = SDK::ProcessUtils::CgroupContainer;
using CgroupEngine = SDK::ProcessUtils::CgroupEngine;

// Each call makes a separate runtime that has not been probed yet; a test has to call Probe on it
// before it can expect Confirm to say yes.
std::unique_ptr<ContainerdRuntime> RuntimeOn(const std::string& socket)
{
    Containerd::EngineOptions options = Containerd::OptionsFor(socket, {});
    options.deadline = std::chrono::seconds(5);
    return std::make_unique<ContainerdRuntime>(options);
}

TEST(ContainerdRuntimeTest, TheStateFolderIsTheSocketsAndTheMakerIsRegistered)
{
    // The state folder is the socket's path without its last part, so a socket in an unusual place
    // brings its own folder along.
    EXPECT_EQ(Containerd::OptionsFor("/run/k3s/containerd/containerd.sock", {}).stateDir, "/run/k3s/containerd");
    EXPECT_EQ(Containerd::OptionsFor("/run/containerd/containerd.sock", {"k8s.io"}).namespaces,
              std::vector<std::string>{"k8s.io"});
    ASSERT_TRUE(Containerd::RegisteredWithDiscovery());
    // Nothing is named here, neither a string nor an option. The size is asserted rather than
    // expected because found[0] would read past an empty vector.
    const auto found = Engine::RuntimeDiscovery::Find(std::string(), std::string(), std::nullopt, std::nullopt);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->GetKind(), ContainerRuntime::Kind::Containerd);
    EXPECT_EQ(found[0]->Socket(), "/run/containerd/containerd.sock");
}

// The threads of this process named as gRPC names its own.
int GrpcThreads()
{
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    // If opendir fails, entry starts as null and the body never runs, so readdir is not called on
    // a null stream.
    for (dirent* entry = tasks != nullptr ? readdir(tasks) : nullptr; entry != nullptr; entry = readdir(tasks)) {
        // A thread that ends between readdir and this open leaves comm empty, which counts as 0;
        // the "." entry ends the same way.
        std::ifstream file(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string comm;
        std::getline(file, comm);
        // The whole || chain is the condition, so a thread adds 1 at most. rfind with position 0
        // is a prefix test: "grpc_x" counts, "my_grpc" does not.
        count += comm.rfind("grpc", 0) == 0 || comm == "timer_manager" || comm == "event_engine" ? 1 : 0;
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return count;
}

// A socket nobody serves: nothing answers, every question fails at once as
// unreachable (retried, never taken for gone), no candidate is confirmed,
// and gRPC is never started (no threads, no timers) for a containerd that
// is not there.
TEST(ContainerdRuntimeTest, NobodyOnTheSocketIsUnreachableNeverGone)
{
    // The count covers the whole process, so threads left by an earlier test would spoil the
    // comparison with 0 at the end.
    ASSERT_EQ(GrpcThreads(), 0) << "this test runs before any other starts gRPC";
    const std::unique_ptr<ContainerdRuntime> runtime = RuntimeOn(TestSupport::kMissingSocket);
    EXPECT_FALSE(runtime->Answers());
    EXPECT_FALSE(runtime->Probe());
    std::vector<std::string> ids;
    EXPECT_FALSE(runtime->ListRunning(ids));
    Engine::ContainerInfo record;
    // Starts as the opposite of what is expected, so the check below passes only if Inspect writes
    // the outcome itself.
    ContainerRuntime::Outcome outcome = ContainerRuntime::Outcome::Ok;
    EXPECT_FALSE(runtime->Inspect("cm-any", record, outcome));
    EXPECT_EQ(outcome, ContainerRuntime::Outcome::Unreachable);
    EXPECT_EQ(runtime->StateOf("cm-any"), ContainerRuntime::Presence::Unknown);
    EXPECT_FALSE(runtime->Confirm(Candidate{CgroupEngine::Containerd, "cm-any", "k8s.io", ""}));
    // Start succeeds although nobody serves the socket, and Stop has to return; the count after it
    // covers the event source too.
    std::unique_ptr<ContainerRuntime::EventSource> events = runtime->MakeEventSource([](ContainerRuntime::Notice) {});
    EXPECT_TRUE(events->Start());
    events->Stop();
    EXPECT_EQ(GrpcThreads(), 0);
}

// Gives each test a runtime on the private containerd and one running container of its own.
class ContainerdRuntimeRealTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_CONTAINERD();
        runtime_ = RuntimeOn(PrivateContainerd::Socket());
        id_ = PrivateContainerd::UniqueId("runtime");
        // The guard is told the id before the container is run, so it holds it even when a failed
        // assertion ends SetUp early.
        guard_.Add(id_);
        // The first eight digits of this pod id, 5e4d3c2b, come back as the last field of a
        // candidate in the Confirm table.
        ASSERT_TRUE(PrivateContainerd::RunPodContainer(id_, "5e4d3c2b-1a09-4f8e-8d7c-6b5a49382716", "container", "rt"));
        pid_ = PrivateContainerd::TaskPid(id_);
        ASSERT_GT(pid_, 0);
    }

    std::unique_ptr<ContainerdRuntime> runtime_;
    CtrContainerGuard guard_;
    std::string id_;
    int pid_ = 0;
};

// The record the cache stores: complete from the engine, its bundle's root
// found where the state folder is not the socket's, a start time that stays
// the task's when asked again; the container's presence through its end.
TEST_F(ContainerdRuntimeRealTest, RecordsPresenceAndTheirEnd)
{
    // This Probe is also what lets runtime_ confirm candidates further down.
    EXPECT_TRUE(runtime_->Probe());
    EXPECT_TRUE(runtime_->Status().answers);
    EXPECT_FALSE(runtime_->Status().version.empty());
    std::vector<std::string> ids;
    ASSERT_TRUE(runtime_->ListRunning(ids));
    EXPECT_NE(std::find(ids.begin(), ids.end(), id_), ids.end());

    Engine::ContainerInfo first;
    Engine::ContainerInfo again;
    // Starts with a failure so that Inspect has to write Ok.
    ContainerRuntime::Outcome outcome = ContainerRuntime::Outcome::HttpError;
    ASSERT_TRUE(runtime_->Inspect(id_, first, outcome));
    EXPECT_EQ(outcome, ContainerRuntime::Outcome::Ok);
    ASSERT_TRUE(runtime_->Inspect(id_, again, outcome));
    EXPECT_TRUE(runtime_->CompleteRecord(first));
    EXPECT_EQ(first.runtime, "containerd");
    EXPECT_EQ(first.mainPid, pid_);
    // The added slash keeps a sibling folder whose name merely begins like the state folder from
    // matching.
    EXPECT_EQ(first.rootfs.rfind(PrivateContainerd::StateDir() + "/", 0), 0u) << first.rootfs;
    EXPECT_EQ(access((first.rootfs + "/bin/busybox").c_str(), F_OK), 0) << first.rootfs;
    EXPECT_FALSE(first.startedAt.empty());
    EXPECT_EQ(again.startedAt, first.startedAt);
    EXPECT_EQ(runtime_->StateOf(id_), ContainerRuntime::Presence::Running);

    // A second runtime on the same engine: the same candidate is refused before Probe and
    // confirmed after it, so the probe alone makes the difference.
    const std::unique_ptr<ContainerdRuntime> unprobed = RuntimeOn(PrivateContainerd::Socket());
    const Candidate own{CgroupEngine::Containerd, id_, PrivateContainerd::kNamespace, ""};
    EXPECT_FALSE(unprobed->Confirm(own)) << "a containerd that has not answered a probe is not asked";
    EXPECT_TRUE(unprobed->Probe());
    EXPECT_TRUE(unprobed->Confirm(own));

    struct Asked {
        Candidate candidate;
        bool confirmed;
    };
    // An empty namespace is accepted when the pod's leading digits fit. A wrong namespace, an
    // unknown id or another engine is refused, the last although the id exists.
    for (const Asked& asked : {Asked{{CgroupEngine::Containerd, id_, PrivateContainerd::kNamespace, ""}, true},
                               Asked{{CgroupEngine::Containerd, id_, "", "5e4d3c2b"}, true},
                               Asked{{CgroupEngine::Containerd, id_, "default", ""}, false},
                               Asked{{CgroupEngine::Containerd, id_, "moby", ""}, false},
                               Asked{{CgroupEngine::Containerd, id_ + "-none", "", ""}, false},
                               Asked{{CgroupEngine::Docker, id_, "", ""}, false}}) {
        EXPECT_EQ(runtime_->Confirm(asked.candidate), asked.confirmed)
            << asked.candidate.id << " in \"" << asked.candidate.ns << "\"";
    }

    // Killing the task leaves the container itself in place, which is why Stopped is seen before
    // Gone.
    ASSERT_EQ(PrivateContainerd::CtrNs({"task", "kill", "-s", "KILL", id_}), 0);
    ContainerRuntime::Presence presence = ContainerRuntime::Presence::Running;
    // Waits 5 s at most, 100 rounds of 50 ms. Any answer but Running ends the loop, so Unknown
    // would end it too and fail the check below.
    for (int n = 0; n < 100 && presence == ContainerRuntime::Presence::Running; ++n) {
        usleep(50 * 1000);
        presence = runtime_->StateOf(id_);
    }
    EXPECT_EQ(presence, ContainerRuntime::Presence::Stopped);
    CtrContainerGuard::Remove(id_);
    EXPECT_EQ(runtime_->StateOf(id_), ContainerRuntime::Presence::Gone);
    Engine::ContainerInfo gone;
    // outcome still holds Ok from the second Inspect, so NotFound must come from this call.
    EXPECT_FALSE(runtime_->Inspect(id_, gone, outcome));
    EXPECT_EQ(outcome, ContainerRuntime::Outcome::NotFound) << "gone, not retried";
}

}  // namespace
