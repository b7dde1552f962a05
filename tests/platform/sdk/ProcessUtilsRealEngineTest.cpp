#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "sdk/NamespaceUtils.h"
#include "sdk/ProcessUtils.h"
#include "support/RealEngine.h"

namespace {

using TestSupport::RealEngine;

// A process of a real container: its id comes back from its cgroup file,
// its namespaces are its own, and it stops being alive once removed (told
// by its start time too: on a host that forks hard, its pid is soon another
// process's).
TEST(ProcessUtilsRealEngineTest, ContainerProcessOfTheRealEngine)
{
    REQUIRE_REAL_ENGINE();
    const std::string name = RealEngine::UniqueName("sdk-process");
    TestSupport::ContainerGuard guard(name);
    std::string id;
    ASSERT_EQ(RealEngine::Docker({"run", "-d", "--name", name, RealEngine::kImage, "sleep", "300"}, &id), 0);
    std::string pidText;
    ASSERT_EQ(RealEngine::Docker({"inspect", "-f", "{{.State.Pid}}", name}, &pidText), 0);
    const int pid = std::stoi(pidText);
    ASSERT_GT(pid, 0);

    EXPECT_TRUE(SDK::ProcessUtils::IsProcessAlive(pid));
    uint64_t startTime = 0;
    ASSERT_TRUE(SDK::ProcessUtils::GetProcessStartTime(pid, startTime));
    EXPECT_TRUE(SDK::ProcessUtils::IsSameProcessAlive(pid, startTime));
    std::string found;
    ASSERT_EQ(SDK::ProcessUtils::GetContainerID(pid, found), 0);
    EXPECT_EQ(found, id);

    std::map<std::string, std::string> own;
    std::map<std::string, std::string> theirs;
    ASSERT_GT(SDK::NamespaceUtils::GetProcessNamespace(::getpid(), own), 0);
    ASSERT_GT(SDK::NamespaceUtils::GetProcessNamespace(pid, theirs), 0);
    for (const char* kind : {"mnt", "pid", "net", "uts", "ipc"}) {
        EXPECT_NE(theirs[kind], own[kind]) << kind;
    }

    ASSERT_EQ(RealEngine::Docker({"rm", "-f", name}), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (SDK::ProcessUtils::IsSameProcessAlive(pid, startTime) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(SDK::ProcessUtils::IsSameProcessAlive(pid, startTime));
}

}  // namespace
