// The collection task on its own thread, under a real framework engine,
// against an engine that misbehaves in each known way. Process events of
// uncached containers and a cycle must cost no crash, one log line per failed
// request, and no more than one deadline per hung-engine burst; the task's
// waits keep their rhythm.

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "ContainerTask.h"
#include "ContainerTaskTestKit.h"
#include "framework/Engine.h"
#include "framework/Module.h"
#include "process_collect/ProcsMessage.h"
#include "sdk/DockerClient.h"
#include "sdk/TimeUtils.h"
#include "support/Eventually.h"
#include "support/FakeDockerEngine.h"
#include "support/LogCapture.h"
#include "support/UnlistenedSocket.h"

namespace {

using TestSupport::UnlistenedSocket;

using Clock = std::chrono::steady_clock;
using Fault = TestSupport::FakeDockerEngine::Fault;
using SDK::DockerClient;

constexpr int kBurst = 20;
// What the test may take, besides the task's own work, between seeing one
// pass and the message that wakes the next.
constexpr long long kWakeSlackMs = 1000;

long long MsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The collection task, noting when each pass begins.
class PacedTask : public Engine::ContainerTask {
public:
    int Run() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            passes_.push_back(Clock::now());
        }
        return Engine::ContainerTask::Run();
    }
    std::vector<Clock::time_point> Passes() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return passes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> passes_;
};

struct FaultCase {
    const char* name;
    Fault fault;         // served on every path of the fake engine
    const char* socket;  // "engine", "missing" or "unlistened"
    bool timesOut;       // the request runs into the deadline (and the engine, silent to the probe, counts as down)
};

class ContainerTaskEngineFaultTest : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override { DockerClient::ResetFaultStateForTesting(); }
    void TearDown() override
    {
        SDK::TimeUtils::ClearTestTimestamp();
        DockerClient::ResetFaultStateForTesting();
    }

    // Polls until fn holds, up to boundMs; true when it held.
    static bool PollFor(const std::function<bool()>& fn, long long boundMs)
    {
        return TestSupport::Eventually(fn, std::chrono::milliseconds(boundMs));
    }

    static std::string InspectPath(const std::string& id) { return "/containers/" + id + "/json"; }
};

TEST_P(ContainerTaskEngineFaultTest, EventsAndCyclesFailWithOneLineEachAndKeepTheRhythm)
{
    const FaultCase& c = GetParam();
    TestSupport::FakeDockerEngine engine;
    UnlistenedSocket unlistened;
    std::string socket = engine.SocketPath();
    if (std::string(c.socket) == "missing") {
        socket = TestSupport::kMissingSocket;
    } else if (std::string(c.socket) == "unlistened") {
        socket = unlistened.Path();
    }
    TestSupport::ScopedDockerHost host(socket);
    engine.SetFault("*", c.fault);
    SDK::TimeUtils::SetTestTimestampMS(1000000);

    Framework::Engine agent;
    // After the engine: the application object sets the loggers up.
    TestSupport::LogCapture sdkLog("sdk");
    TestSupport::LogCapture moduleLog("container_module");
    // Stops (and deletes) the task before the captures go, also on failure.
    struct StopFirst {
        Framework::Engine& engine;
        ~StopFirst() { engine.StopTasks(); }
    } stopFirst{agent};
    auto* module = new Framework::Module("test_fault_module");
    auto* task = new PacedTask();
    module->RegisterTask(task, false);
    agent.AddModule(module);
    agent.StartTasks();
    // A pass sleeps until the next cycle is due unless a message comes: an
    // exit of a process the table does not hold ends a wait and does
    // nothing else.
    const auto wake = [&] {
        task->EnqueueMsg(std::make_shared<Engine::ProcsMessage>(TestKit::DeadPid(), Engine::kProcsEventExit, nullptr));
    };

    // The first pass runs the first cycle, and the waiting message ends its
    // wait; a bound of a few deadlines catches a hang.
    wake();
    const long long hangBoundMs = 4LL * DockerClient::kDeadlineMs;
    ASSERT_TRUE(PollFor([&] { return task->Passes().size() >= 2; }, hangBoundMs)) << "the first cycle hung";

    // A burst of exec events of runtime processes in uncached containers.
    std::vector<std::string> ids;
    const int pid = TestKit::DeadPid();
    const Clock::time_point burstStart = Clock::now();
    for (int i = 0; i < kBurst; ++i) {
        ids.push_back(std::string(56, 'e') + std::to_string(10000000 + i));
        auto info = TestKit::MakeProc(pid, ids.back(), "runc", "/usr/bin/runc");
        task->EnqueueMsg(std::make_shared<Engine::ProcsMessage>(pid, Engine::kProcsEventExec, info));
    }
    auto handled = [&] { return moduleLog.Count("get container info failed") >= kBurst; };
    ASSERT_TRUE(PollFor(handled, hangBoundMs)) << ::testing::PrintToString(moduleLog.Texts());
    const long long burstMs = MsBetween(burstStart, Clock::now());

    // One more cycle on the task's own thread, then two more passes, each
    // woken by a message.
    const std::size_t passesBefore = task->Passes().size();
    SDK::TimeUtils::AdvanceTestTimestampMS(Engine::ContainerTask::kCycleMs + 1);
    for (std::size_t woken = 1; woken <= 3; ++woken) {
        wake();
        ASSERT_TRUE(PollFor([&] { return task->Passes().size() >= passesBefore + woken; }, hangBoundMs));
    }

    // Rhythm: the longest gap between the starts of two passes.
    const std::vector<Clock::time_point> passes = task->Passes();
    long long maxGapMs = 0;
    for (std::size_t i = 1; i < passes.size(); ++i) {
        maxGapMs = std::max(maxGapMs, MsBetween(passes[i - 1], passes[i]));
    }
    RecordProperty("burst_ms", std::to_string(burstMs));
    RecordProperty("max_pass_gap_ms", std::to_string(maxGapMs));
    std::printf("[ figures  ] %s: burst of %d events %lld ms, longest gap between passes %lld ms\n", c.name, kBurst,
                burstMs, maxGapMs);
    // A pass holds at most one deadline for the cycle and one for the
    // events it handles, besides the time the test takes to wake it: more
    // than that is a hang.
    EXPECT_LT(maxGapMs, kWakeSlackMs + 2 * DockerClient::kDeadlineMs);
    // The burst costs at most one deadline, not one per event.
    EXPECT_LT(burstMs, DockerClient::kDeadlineMs + kWakeSlackMs);

    // One sdk line for each event's request: its failure or its skip
    // while the engine counts as down.
    for (const std::string& id : ids) {
        EXPECT_EQ(sdkLog.Count(InspectPath(id)), 1) << id << ::testing::PrintToString(sdkLog.Texts());
    }
    const int skipped = sdkLog.Count("skipped: the engine timed out moments ago");
    if (c.timesOut) {
        EXPECT_GE(sdkLog.Count("requests fail for"), 1);
        int reached = 0;
        for (const std::string& id : ids) {
            reached += engine.RequestCount(InspectPath(id));
        }
        EXPECT_LE(reached, 1) << "a down engine lets at most the first event of the burst reach it";
        EXPECT_GE(skipped, kBurst - 1);
    } else {
        EXPECT_EQ(skipped, 0);
        EXPECT_EQ(sdkLog.Count("requests fail for"), 0);
    }
    // Nothing was stored or reported as connected (through the
    // queries other threads use).
    for (const std::string& id : ids) {
        std::shared_ptr<Engine::ContainerInfo> info;
        EXPECT_FALSE(task->GetContainer(id, info)) << id;
    }
    EXPECT_FALSE(task->IsDockerConnected());
}

INSTANTIATE_TEST_SUITE_P(Faults, ContainerTaskEngineFaultTest,
                         ::testing::Values(FaultCase{"NoSocket", Fault::None, "missing", false},
                                           FaultCase{"NobodyAccepting", Fault::None, "unlistened", false},
                                           FaultCase{"AcceptsNeverAnswers", Fault::Hang, "engine", true},
                                           FaultCase{"HeadersThenStall", Fault::HeadersThenStall, "engine", true},
                                           FaultCase{"ClosesMidBody", Fault::CloseMidBody, "engine", false},
                                           FaultCase{"Status500", Fault::Status500, "engine", false},
                                           FaultCase{"InvalidJson", Fault::InvalidJson, "engine", false},
                                           FaultCase{"HugeBody", Fault::HugeBody, "engine", false},
                                           FaultCase{"SlowDrip", Fault::SlowDrip, "engine", true}),
                         [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

}  // namespace
