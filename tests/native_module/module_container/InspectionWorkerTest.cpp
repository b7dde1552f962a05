// An engine's inspection worker on its own: a gated fetch stands for the
// engine, so that the test decides when each request is answered. Order,
// the one-at-a-time rule, the joining of requests for one container, the
// bound of the queue, posted jobs and their replies, and a stop while the
// engine hangs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "InspectionWorker.h"
#include "sdk/DockerClient.h"
#include "support/Eventually.h"
#include "support/FakeDockerEngine.h"
#include "support/TestIds.h"

namespace {

using Engine::InspectionWorker;
using Admission = InspectionWorker::Admission;
using Outcome = SDK::DockerClient::Outcome;
using TestSupport::FullId;

// A fetch that waits until the test opens the gate for it, one request at a
// time, and notes how many ran at once.
class Gate {
public:
    InspectionWorker::Result Fetch(const std::string& id)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        started_.push_back(id);
        ++running_;
        maxRunning_ = std::max(maxRunning_, running_);
        changed_.notify_all();
        changed_.wait(lock, [this] { return opened_ > 0; });
        --opened_;
        --running_;
        InspectionWorker::Result result;
        result.outcome = id == failing ? Outcome::HttpError : Outcome::Ok;
        if (result.outcome == Outcome::Ok) {
            result.record = std::make_shared<Engine::ContainerInfo>();
            result.record->containerId = id;
        }
        return result;
    }
    void Open(int count = 1)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        opened_ += count;
        changed_.notify_all();
    }
    // Waits until count fetches have started.
    bool Started(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return started_.size() >= count; });
    }
    std::vector<std::string> StartedIds()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }
    int MaxRunning()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return maxRunning_;
    }

    std::string failing;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> started_;
    int opened_ = 0;
    int running_ = 0;
    int maxRunning_ = 0;
};

class WorkerTest : public ::testing::Test {
protected:
    // Whatever still waits at the gate goes through, so that the worker
    // stops also after a failure.
    ~WorkerTest() override { gate.Open(1 << 20); }

    // Takes results until count have come (or 5 s passed).
    std::vector<InspectionWorker::Result> Collect(std::size_t count)
    {
        std::vector<InspectionWorker::Result> all;
        TestSupport::Eventually([&] {
            for (auto& result : worker.TakeResults()) all.push_back(std::move(result));
            return all.size() >= count;
        });
        return all;
    }

    Gate gate;
    std::atomic<int> wakes{0};
    InspectionWorker worker{"docker", [this](const std::string& id) { return gate.Fetch(id); }, [this] { ++wakes; }};
};

TEST_F(WorkerTest, RequestsRunOneAtATimeInTheOrderAskedAndEachContainerOnce)
{
    const std::vector<std::string> ids{FullId(3), FullId(1), FullId(2)};
    gate.failing = ids[1];
    for (const std::string& id : ids) {
        EXPECT_EQ(worker.Ask(id), Admission::Queued);
    }
    ASSERT_TRUE(gate.Started(1));
    // Asked again while queued, under way, or answered and not taken: each
    // joins the request there is.
    EXPECT_EQ(worker.Ask(ids[0]), Admission::Pending);
    EXPECT_EQ(worker.Ask(ids[2]), Admission::Pending);
    EXPECT_EQ(worker.Outstanding(), 3u);
    gate.Open(3);

    const auto results = Collect(3);
    ASSERT_EQ(results.size(), 3u);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(results[i].containerId, ids[i]);
        EXPECT_EQ(results[i].record != nullptr, ids[i] != gate.failing);
    }
    EXPECT_EQ(results[1].outcome, Outcome::HttpError);
    EXPECT_EQ(gate.StartedIds(), ids) << "no container was fetched twice";
    EXPECT_EQ(gate.MaxRunning(), 1);
    EXPECT_GE(wakes.load(), 1);
    EXPECT_EQ(worker.Outstanding(), 0u);
    EXPECT_FALSE(worker.IsPending(ids[0]));
    // Once taken, a container may be asked for anew.
    EXPECT_EQ(worker.Ask(ids[0]), Admission::Queued);
    gate.Open();
    EXPECT_EQ(Collect(1).size(), 1u);
}

TEST_F(WorkerTest, TheQueueIsBoundedAndTheRequestUnderWayDoesNotCount)
{
    ASSERT_EQ(worker.Ask(FullId(0)), Admission::Queued);
    ASSERT_TRUE(gate.Started(1));
    for (std::size_t n = 1; n <= InspectionWorker::kMaxQueued; ++n) {
        ASSERT_EQ(worker.Ask(FullId(static_cast<unsigned>(n))), Admission::Queued) << n;
    }
    EXPECT_EQ(worker.Ask(FullId(9999)), Admission::Full);
    EXPECT_FALSE(worker.IsPending(FullId(9999)));
    EXPECT_EQ(worker.Ask(FullId(5)), Admission::Pending) << "a queued one still joins";
    gate.Open(1);
    ASSERT_TRUE(gate.Started(2));
    EXPECT_EQ(worker.Ask(FullId(9999)), Admission::Queued) << "room again";
    gate.Open(static_cast<int>(InspectionWorker::kMaxQueued) + 1);
    EXPECT_EQ(Collect(InspectionWorker::kMaxQueued + 2).size(), InspectionWorker::kMaxQueued + 2);
}

// A posted job waits its turn behind the fetch under way, runs on the
// worker's thread, and its reply runs only where it is taken; it counts as
// outstanding until then. A job that answers nothing is done once it ran.
TEST_F(WorkerTest, AJobRunsInTurnAndItsReplyWhereItIsTaken)
{
    ASSERT_EQ(worker.Ask(FullId(1)), Admission::Queued);
    ASSERT_TRUE(gate.Started(1));
    std::atomic<bool> jobRan{false};
    std::thread::id jobThread;
    std::vector<std::string> applied;
    EXPECT_EQ(worker.Post([&]() -> InspectionWorker::Reply {
        jobThread = std::this_thread::get_id();
        jobRan = true;
        return [&applied] { applied.push_back("first"); };
    }),
              Admission::Queued);
    EXPECT_EQ(worker.Post([]() { return InspectionWorker::Reply(); }), Admission::Queued);
    EXPECT_EQ(
        worker.Post([&applied]() -> InspectionWorker::Reply { return [&applied] { applied.push_back("third"); }; }),
        Admission::Queued);
    EXPECT_EQ(worker.Outstanding(), 4u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(jobRan.load()) << "the job waits behind the fetch under way";

    gate.Open();
    ASSERT_EQ(Collect(1).size(), 1u);
    ASSERT_TRUE(TestSupport::Eventually([&] { return worker.Outstanding() == 2u; }));
    EXPECT_TRUE(applied.empty()) << "replies run only when taken";
    for (const InspectionWorker::Reply& reply : worker.TakeReplies()) reply();
    EXPECT_EQ(applied, (std::vector<std::string>{"first", "third"}));
    EXPECT_NE(jobThread, std::this_thread::get_id());
    EXPECT_EQ(worker.Outstanding(), 0u);
    worker.Stop();
    EXPECT_EQ(worker.Post([]() { return InspectionWorker::Reply(); }), Admission::Stopped);
}

// The engine accepts the request and never answers: the worker stops at once
// all the same, well before the request's deadline, and nothing is delivered
// after the stop.
TEST(WorkerStopTest, StopsWhileItsEngineHangs)
{
    TestSupport::FakeDockerEngine engine;
    engine.SetFault("*", TestSupport::FakeDockerEngine::Fault::Hang);
    std::atomic<int> wakes{0};
    InspectionWorker worker(
        "docker",
        [&engine](const std::string& id) {
            SDK::DockerClient client(engine.SocketPath());
            Json::Value document;
            InspectionWorker::Result result;
            if (!client.InspectContainer(id, document)) {
                result.outcome = client.LastOutcome();
            }
            return result;
        },
        [&wakes] { ++wakes; });
    ASSERT_EQ(worker.Ask(FullId(1)), Admission::Queued);
    ASSERT_EQ(worker.Ask(FullId(2)), Admission::Queued);
    ASSERT_TRUE(TestSupport::Eventually([&] { return engine.TotalRequests() >= 1; }));

    const auto began = std::chrono::steady_clock::now();
    worker.Stop();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    std::printf("[ figures  ] stop with a request hanging: %lld ms\n", static_cast<long long>(ms));
    EXPECT_LT(ms, SDK::DockerClient::kDeadlineMs) << "the stop ended the request, not its deadline";
    EXPECT_EQ(wakes.load(), 0);
    EXPECT_TRUE(worker.TakeResults().empty());
    EXPECT_EQ(engine.TotalRequests(), 1) << "the queued request was dropped";
    EXPECT_EQ(worker.Ask(FullId(3)), Admission::Stopped);
    SDK::DockerClient::ResetFaultStateForTesting();
}

}  // namespace
