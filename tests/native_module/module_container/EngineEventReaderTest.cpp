// The engine event reader against the fake engine: what it hands over and in
// which order, where a reconnect resumes, and the streams that fail in each
// known way: each costs one log line, a few attempts and no busy loop, and the
// reader still stops at once.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "EngineEventReader.h"
#include "sdk/DockerClient.h"
#include "support/Eventually.h"
#include "support/FakeDockerEngine.h"
#include "support/LogCapture.h"
#include "support/UnlistenedSocket.h"

namespace {

using Clock = std::chrono::steady_clock;
using Engine::EngineEventReader;
using Fault = TestSupport::FakeDockerEngine::Fault;
using Notice = EngineEventReader::Notice;
using SDK::DockerClient;

constexpr const char* kLost = "engine event stream lost";
constexpr const char* kBack = "engine event stream back";
// Bounds that only catch a hang or a loop; the figures are printed.
constexpr auto kBound = std::chrono::seconds(20);
constexpr long long kStopBoundMs = 1000;

long long MsSince(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// CPU time (user and system) of this whole process so far.
double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Json::Value Event(const std::string& id, const std::string& action, long long timeNano)
{
    Json::Value event;
    event["Type"] = "container";
    event["Action"] = action;
    event["id"] = id;
    event["timeNano"] = Json::Int64(timeNano);
    return event;
}

// The notices a reader handed over, kept under a lock (they come on the
// reader's thread).
class NoticeLog {
public:
    EngineEventReader::Handoff Handoff()
    {
        return [this](Notice notice) {
            std::lock_guard<std::mutex> lock(mutex_);
            notices_.push_back(std::move(notice));
        };
    }
    std::vector<Notice> Notices() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return notices_;
    }
    int Opens() const
    {
        int opens = 0;
        for (const Notice& notice : Notices()) opens += notice.kind == Notice::Kind::StreamOpen ? 1 : 0;
        return opens;
    }
    // "open", "open after loss" or the event's id, in order.
    std::vector<std::string> Summary() const
    {
        std::vector<std::string> summary;
        for (const Notice& notice : Notices()) {
            if (notice.kind == Notice::Kind::StreamOpen) {
                summary.push_back(notice.afterLoss ? "open after loss" : "open");
            } else {
                summary.push_back(notice.event["id"].asString());
            }
        }
        return summary;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Notice> notices_;
};

EngineEventReader::ClientFactory FactoryOn(const std::string& socket)
{
    return [socket] { return std::make_unique<DockerClient>(socket); };
}

class EngineEventReaderTest : public ::testing::Test {
protected:
    void SetUp() override { DockerClient::ResetFaultStateForTesting(); }
    void TearDown() override { DockerClient::ResetFaultStateForTesting(); }

    // Stops the reader and checks that it came back at once.
    static void StopAtOnce(EngineEventReader& reader)
    {
        const Clock::time_point stopping = Clock::now();
        reader.Stop();
        const long long stopMs = MsSince(stopping);
        std::printf("[ figures  ] the reader stopped in %lld ms\n", stopMs);
        EXPECT_LT(stopMs, kStopBoundMs);
        EXPECT_FALSE(reader.Running());
    }

    TestSupport::LogCapture log{"container_module"};
    NoticeLog notices;
};

TEST_F(EngineEventReaderTest, HandsOverOpenAndEventsThenResumesWhereTheLastEventWas)
{
    TestSupport::FakeDockerEngine engine;
    EngineEventReader reader(FactoryOn(engine.SocketPath()), notices.Handoff());
    ASSERT_TRUE(reader.Start());
    EXPECT_FALSE(reader.Start()) << "a reader runs once";
    ASSERT_TRUE(engine.WaitForEventStreams(1, 20000));
    ASSERT_TRUE(TestSupport::Eventually([&] { return notices.Opens() == 1; }, kBound));
    engine.PushEvent(Event("a", "start", 1700000000000000001LL));
    engine.PushEvent(Event("b", "die", 1700000000000000002LL));
    ASSERT_TRUE(TestSupport::Eventually([&] { return notices.Notices().size() == 3; }, kBound));

    // The engine ends the stream: one line, a reconnect that resumes at the
    // last event, and one line when it is back.
    engine.EndEventStreams();
    ASSERT_TRUE(TestSupport::Eventually([&] { return notices.Opens() == 2; }, kBound));
    engine.PushEvent(Event("c", "destroy", 1700000000000000003LL));
    ASSERT_TRUE(TestSupport::Eventually([&] { return notices.Notices().size() == 5; }, kBound));
    EXPECT_EQ(notices.Summary(), (std::vector<std::string>{"open", "a", "b", "open after loss", "c"}));
    EXPECT_EQ(notices.Notices()[1].event["Action"].asString(), "start");

    const std::vector<std::string> requests = engine.RequestLog();
    ASSERT_EQ(requests.size(), 2u) << ::testing::PrintToString(requests);
    EXPECT_EQ(requests[0].find("since="), std::string::npos) << "the first stream asks only for new events";
    EXPECT_NE(requests[1].find("since=1700000000.000000002&"), std::string::npos) << requests[1];
    EXPECT_EQ(log.Count(kLost), 1) << ::testing::PrintToString(log.Texts());
    EXPECT_EQ(log.Count(kBack), 1) << ::testing::PrintToString(log.Texts());

    StopAtOnce(reader);
    EXPECT_EQ(notices.Notices().size(), 5u) << "nothing after the stop";
}

TEST_F(EngineEventReaderTest, NoEngineWaitsInItsBackOffUntilTheStop)
{
    TestSupport::UnlistenedSocket unlistened;
    std::atomic<int> attempts{0};
    EngineEventReader reader(
        [&]() -> std::unique_ptr<DockerClient> {
            ++attempts;
            return std::make_unique<DockerClient>(unlistened.Path());
        },
        notices.Handoff());
    ASSERT_TRUE(reader.Start());
    // The first wait (kFirstRetryMs) then the second attempt.
    ASSERT_TRUE(TestSupport::Eventually([&] { return attempts.load() >= 2; }, kBound));
    EXPECT_TRUE(notices.Notices().empty());
    EXPECT_EQ(log.Count(kLost), 1) << "one line for the outage, not one per attempt";
    StopAtOnce(reader);
    EXPECT_LE(attempts.load(), 3) << "the reader waits between attempts";
}

TEST_F(EngineEventReaderTest, AFactoryWithoutClientCountsAsNoEngine)
{
    EngineEventReader reader([] { return std::unique_ptr<DockerClient>(); }, notices.Handoff());
    ASSERT_TRUE(reader.Start());
    ASSERT_TRUE(TestSupport::Eventually([&] { return log.Count(kLost) == 1; }, kBound));
    EXPECT_NE(log.Texts().back().find("connect failed"), std::string::npos) << log.Texts().back();
    StopAtOnce(reader);
}

// ----------------------------------------------------- streams that fail

struct FaultCase {
    const char* name;
    Fault fault;       // on "/events"; None: the stream opens
    bool brokenEvent;  // a broken event is pushed to every stream that opens
    const char* reason;
};

class EngineEventReaderFaultTest : public EngineEventReaderTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(EngineEventReaderFaultTest, EachFaultCostsALineAndNoBusyLoop)
{
    const FaultCase& c = GetParam();
    TestSupport::FakeDockerEngine engine;
    engine.SetFault("/events", c.fault);
    std::atomic<bool> pushing{c.brokenEvent};
    std::thread pusher([&] {
        while (pushing.load()) {
            if (engine.OpenEventStreams() > 0) engine.PushEventChunk("{\"id\":tru}\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    struct JoinPusher {
        std::atomic<bool>& pushing;
        std::thread& pusher;
        ~JoinPusher()
        {
            pushing.store(false);
            pusher.join();
        }
    } joinPusher{pushing, pusher};

    EngineEventReader reader(FactoryOn(engine.SocketPath()), notices.Handoff());
    const double cpuBefore = ProcessCpuSeconds();
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(reader.Start());
    while (MsSince(start) < 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const int attempts = engine.RequestCount("/events");
    std::printf("[ figures  ] %s: %d attempts and %.3f s CPU of the process in 5 s\n", c.name, attempts, cpu);

    EXPECT_GE(attempts, 2) << "the reader reconnects";
    // 0.5 s doubling: at most about five attempts fit into 5 s.
    EXPECT_LE(attempts, 8) << "no busy loop";
    EXPECT_LT(cpu, 0.2) << "no busy loop";
    EXPECT_GE(log.Count(kLost), 1) << ::testing::PrintToString(log.Texts());
    EXPECT_GE(log.Count(c.reason), 1) << ::testing::PrintToString(log.Texts());
    // A line for every loss and for every return, never one per wait.
    EXPECT_LE(log.Count(kLost), log.Count(kBack) + 1) << ::testing::PrintToString(log.Texts());
    EXPECT_EQ(log.Count(kBack), c.brokenEvent ? notices.Opens() - 1 : 0);
    if (!c.brokenEvent) {
        EXPECT_EQ(notices.Opens(), 0) << "a stream that never answered never opened";
    }
    StopAtOnce(reader);
}

INSTANTIATE_TEST_SUITE_P(Faults, EngineEventReaderFaultTest,
                         ::testing::Values(FaultCase{"AcceptsNeverAnswers", Fault::Hang, false, "(timed out)"},
                                           FaultCase{"ClosesAtOnce", Fault::CloseAtOnce, false, "(engine closed)"},
                                           FaultCase{"SendsABrokenEvent", Fault::None, true, "(broken event)"}),
                         [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

// ------------------------------------------- an event the reader cannot take

// The engine keeps its events: a stream resumed at or before the time of one
// the client cannot take gets it again. The reader must resume past it,
// with one line, and the stream then carries on.
struct UntakeableCase {
    const char* name;
    std::string chunk;  // the event as the engine sends it
};

class UntakeableEventTest : public EngineEventReaderTest, public ::testing::WithParamInterface<UntakeableCase> {};

// Nanoseconds since the epoch of a request's "since=", -1 without one.
long long RequestSince(const std::string& target)
{
    const std::size_t at = target.find("since=");
    if (at == std::string::npos) return -1;
    const std::string value = target.substr(at + 6, target.find('&', at) - at - 6);
    const std::size_t dot = value.find('.');
    return std::stoll(value.substr(0, dot)) * 1000000000LL +
           (dot == std::string::npos ? 0 : std::stoll(value.substr(dot + 1)));
}

long long WallNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST_P(UntakeableEventTest, IsSkippedOnceAndTheStreamRecovers)
{
    const UntakeableCase& c = GetParam();
    TestSupport::FakeDockerEngine engine;
    // Every stream the engine would replay the event to gets it once more.
    std::atomic<bool> serving{true};
    std::atomic<long long> eventNanos{0};
    std::thread replayer([&] {
        std::size_t served = 0;
        while (serving.load()) {
            const std::vector<std::string> requests = engine.RequestLog();
            if (requests.size() > served && engine.OpenEventStreams() > 0) {
                const long long since = RequestSince(requests[served]);
                ++served;
                if (eventNanos.load() == 0) eventNanos.store(WallNanos());
                if (since <= eventNanos.load()) engine.PushEventChunk(c.chunk);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    struct JoinReplayer {
        std::atomic<bool>& serving;
        std::thread& replayer;
        ~JoinReplayer()
        {
            serving.store(false);
            replayer.join();
        }
    } joinReplayer{serving, replayer};

    EngineEventReader reader(FactoryOn(engine.SocketPath()), notices.Handoff());
    ASSERT_TRUE(reader.Start());
    ASSERT_TRUE(TestSupport::Eventually([&] { return notices.Opens() == 2; }, kBound)) << "reopened after the event";
    engine.PushEvent(Event("after", "destroy", WallNanos()));
    ASSERT_TRUE(TestSupport::Eventually([&] { return notices.Notices().size() == 3; }, kBound));
    EXPECT_EQ(notices.Summary(), (std::vector<std::string>{"open", "open after loss", "after"}));
    const std::vector<std::string> requests = engine.RequestLog();
    ASSERT_EQ(requests.size(), 2u) << "the resumed stream holds: " << ::testing::PrintToString(requests);
    EXPECT_GT(RequestSince(requests[1]), eventNanos.load()) << requests[1];
    EXPECT_EQ(log.Count("the event is skipped"), 1) << ::testing::PrintToString(log.Texts());
    StopAtOnce(reader);
}

INSTANTIATE_TEST_SUITE_P(Events, UntakeableEventTest,
                         ::testing::Values(UntakeableCase{"Malformed", "{\"id\":tru}\n"},
                                           UntakeableCase{"LargerThanTheCap",
                                                          "{\"Type\":\"container\",\"Action\":\"start\",\"id\":\"" +
                                                              std::string(DockerClient::kMaxResponseBytes + 16, 'a') +
                                                              "\"}\n"}),
                         [](const ::testing::TestParamInfo<UntakeableCase>& p) { return std::string(p.param.name); });

}  // namespace
