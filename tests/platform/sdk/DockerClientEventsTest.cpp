// The engine's event stream against the fake engine: events cut out of the
// byte stream whatever the chunks, every way a stream ends with its reason
// and one log line, and a stop that ends the call at once from another thread.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include "sdk/DockerClient.h"
#include "sdk/StopSignal.h"
#include "support/Eventually.h"
#include "support/FakeDockerEngine.h"
#include "support/LogCapture.h"

using SDK::DockerClient;
using SDK::StopSignal;
using TestSupport::FakeDockerEngine;
using TestSupport::LogCapture;
using TestSupport::ScopedDockerHost;
using Fault = FakeDockerEngine::Fault;
using StreamEnd = DockerClient::StreamEnd;

namespace {

using Clock = std::chrono::steady_clock;

// Bounds that only catch a hang; the figures themselves are not asserted.
constexpr int kOpenBoundMs = 5000;
// This has to exceed the client's own deadline, because a hanging engine's stream ends only when
// that deadline runs out. The 5000 ms on top are slack for a slow machine.
constexpr int kEndBoundMs = DockerClient::kDeadlineMs + 5000;
// Shorter than the 2000 ms that the AcceptsNeverAnswers case expects in its log line, so a stop
// that merely let the deadline run out would miss this bound.
constexpr long long kStopBoundMs = 1000;

long long MsSince(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The id is what the tests tell events apart by; the other fields are fixed, so two events with
// the same id and action give the same text.
Json::Value Event(const std::string& id, const std::string& action = "start")
{
    Json::Value event;
    event["Type"] = "container";
    event["Action"] = action;
    event["id"] = id;
    // Brackets and quotes inside strings must not be taken for the event's end.
    event["Actor"]["Attributes"]["name"] = "we}ird\"{na]me[";
    // The explicit Json::Int64 picks one constructor of Json::Value. A bare long long can be
    // ambiguous where the library's 64-bit type is long, and the value does not fit an int.
    event["timeNano"] = Json::Int64(1700000000123456789LL);
    return event;
}

// An empty indentation makes the writer put the whole value on one line, so the newline added here
// is the only raw one. Cases that cut this text at a byte offset depend on that compact form.
std::string Text(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value) + "\n";
}

// StreamContainerEvents on a thread of its own, collecting what it delivers.
class StreamRun {
public:
    // Returns as soon as the thread is started, so the stream may not even be connected yet. A
    // caller that needs it open waits for the engine to count the stream, or for events to arrive.
    explicit StreamRun(const std::string& socket, std::string since = std::string(),
                       std::function<bool(const Json::Value&)> handler = nullptr)
        : client_(socket), handler_(std::move(handler))
    {
        // since is captured by value because the parameter is gone once the constructor returns,
        // while the thread may still need it. The members used through this are initialised before
        // the body starts the thread.
        thread_ = std::thread([this, since] {
            const StreamEnd end = client_.StreamContainerEvents(
                since,
                [this](const Json::Value& event) {
                    {
                        // The lock covers only the bookkeeping and is released before the handler
                        // runs, so a slow handler does not block the accessors. Recording comes
                        // first: an event whose handler returns false is still in Events().
                        std::lock_guard<std::mutex> lock(mutex_);
                        events_.push_back(event);
                        // Sticky: once an event has come while opens_ was 0, a later open does not
                        // clear the flag.
                        eventBeforeOpen_ = eventBeforeOpen_ || opens_ == 0;
                    }
                    return handler_ ? handler_(event) : true;
                },
                stop_,
                [this] {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++opens_;
                });
            // The result, the time and done_ change under one lock, so whoever sees Done() return
            // true also reads the final End() and EndedAt(). The time is taken on this thread,
            // which keeps the polling delay of WaitForEnd out of measured stop times.
            std::lock_guard<std::mutex> lock(mutex_);
            end_ = end;
            endedAt_ = Clock::now();
            done_ = true;
        });
    }
    // The stop must come before the join, since an open, idle stream would otherwise keep the
    // thread in its call. The join is needed because destroying a joinable std::thread terminates
    // the program. A test that leaves early on a failed ASSERT also ends its stream this way.
    ~StreamRun()
    {
        stop_.Stop();
        thread_.join();
    }

    // Polls until the stream has ended; false after boundMs.
    bool WaitForEnd(long long boundMs) const
    {
        return TestSupport::Eventually([this] { return Done(); }, std::chrono::milliseconds(boundMs));
    }
    // Satisfied by count events or more, so a test that needs an exact list compares Ids()
    // afterwards.
    bool WaitForEvents(std::size_t count, long long boundMs) const
    {
        return TestSupport::Eventually([&] { return Events().size() >= count; }, std::chrono::milliseconds(boundMs));
    }
    void Stop() { stop_.Stop(); }

    bool Done() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }
    StreamEnd End() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return end_;
    }
    Clock::time_point EndedAt() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return endedAt_;
    }
    // Returns a copy, because the stream's thread may still append and a reference would outlive
    // the lock.
    std::vector<Json::Value> Events() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::string> Ids() const
    {
        std::vector<std::string> ids;
        // Goes through Events() without taking the lock itself: std::mutex is not recursive, so
        // holding it here would deadlock. The temporary vector lives until the loop ends.
        for (const Json::Value& event : Events()) ids.push_back(event["id"].asString());
        return ids;
    }
    // How often the stream was reported open, and whether an event came
    // before that.
    int Opens() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return opens_;
    }
    bool EventBeforeOpen() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return eventBeforeOpen_;
    }
    // Read only once the stream has ended.
    const DockerClient& Client() const { return client_; }

private:
    DockerClient client_;
    StopSignal stop_;
    std::function<bool(const Json::Value&)> handler_;
    mutable std::mutex mutex_;
    std::vector<Json::Value> events_;
    // Stopped is also a real result, so End() means something only after Done() is true.
    StreamEnd end_ = StreamEnd::Stopped;
    Clock::time_point endedAt_;
    bool done_ = false;
    int opens_ = 0;
    bool eventBeforeOpen_ = false;
    std::thread thread_;
};

// The fault state is reset through a static call and so does not belong to one client. Clearing it
// before and after each test keeps a fault provoked in one case from changing how the next one
// behaves.
class DockerClientEventsTest : public ::testing::Test {
protected:
    void SetUp() override { DockerClient::ResetFaultStateForTesting(); }
    void TearDown() override { DockerClient::ResetFaultStateForTesting(); }

    FakeDockerEngine engine;
    // Initialised from the engine's socket path, so it must stay declared after engine. Members
    // are destroyed in reverse order, so the host setting goes before the engine does.
    ScopedDockerHost host{engine.SocketPath()};
};

// ------------------------------------------------------------ how it ends

struct StreamCase {
    const char* name;
    // Runs before StreamRun is built, so the first request already meets the fault. Null leaves
    // the engine as the fixture made it.
    std::function<void(FakeDockerEngine&)> before;  // faults and answers before the stream starts
    // Pushes once the stream is open (null: it never opens); may wait for
    // what the run has delivered.
    std::function<void(FakeDockerEngine&, StreamRun&)> during;
    StreamEnd end;
    std::vector<std::string> ids;  // events delivered, in order
    // Matched as a part of the log text, so it may be just the telling piece of the line.
    const char* reason;            // in the one line that tells why it ended
};

class DockerClientStreamEndTest : public DockerClientEventsTest, public ::testing::WithParamInterface<StreamCase> {};

// Whether during is set also decides what is expected: a case with it must report the stream open
// exactly once, a case without it not at all.
TEST_P(DockerClientStreamEndTest, EndsWithItsReasonAndOneLine)
{
    const StreamCase& c = GetParam();
    LogCapture log("sdk");
    if (c.before) c.before(engine);
    StreamRun run(engine.SocketPath());
    if (c.during) {
        ASSERT_TRUE(engine.WaitForEventStreams(1, kOpenBoundMs));
        c.during(engine, run);
    }
    ASSERT_TRUE(run.WaitForEnd(kEndBoundMs)) << "the stream did not end";
    EXPECT_EQ(c.end, run.End()) << DockerClient::StreamEndName(run.End());
    EXPECT_EQ(c.ids, run.Ids());
    // Reported open exactly when the engine answered, before any event.
    EXPECT_EQ(c.during ? 1 : 0, run.Opens());
    EXPECT_FALSE(run.EventBeforeOpen());
    // Counting the common beginning of the line catches a second line with another reason; the
    // count of c.reason below then checks that the one line gives the right one.
    EXPECT_EQ(1, log.Count("docker event stream on " + engine.SocketPath() + " ended"))
        << testing::PrintToString(log.Texts());
    EXPECT_EQ(1, log.Count(c.reason)) << testing::PrintToString(log.Texts());
    // A stream's fault never backs off requests, nor (while the engine
    // answers its probe) takes the engine for down.
    EXPECT_EQ(0, log.Count("its requests fail for"));
    EXPECT_EQ(0, log.Count("does not answer"));
    // The run of x comes from the oversized event of EventLargerThanTheCap: the log must tell the
    // reason without quoting the event's content.
    for (const std::string& text : log.Texts()) EXPECT_EQ(std::string::npos, text.find("xxxxxxxx")) << text;
}

// Keys are written in sorted order, so these 40 bytes are {"Action":"start","Actor":{"Attributes":
// and stop right after the colon. Two braces are open at that point, which makes it a truly
// unfinished event.
const std::string kHalf = Text(Event("b")).substr(0, 40);

INSTANTIATE_TEST_SUITE_P(
    Ends, DockerClientStreamEndTest,
    ::testing::Values(StreamCase{"EventsWhateverTheChunksThenTheEngineEnds",
                                 nullptr,
                                 [](FakeDockerEngine& e, StreamRun&) {
                                     e.PushEvent(Event("a"));
                                     const std::string b = Text(Event("b"));  // one event over two chunks
                                     e.PushEventChunk(b.substr(0, 40));
                                     e.PushEventChunk(b.substr(40));
                                     // The spaces and line ends between c and d, and the blank
                                     // line after e, must be skipped as white space. Any other
                                     // byte there ends the stream, as the x in BytesBetweenEvents
                                     // does.
                                     e.PushEventChunk(Text(Event("c")) + "  \r\n" +
                                                      Text(Event("d")));               // two in one chunk
                                     e.PushEventChunk(Text(Event("e")).substr(0, 1));  // one byte, then the rest
                                     e.PushEventChunk(Text(Event("e")).substr(1) + "\n\n");
                                     e.EndEventStreams();
                                 },
                                 StreamEnd::EngineClosed,
                                 {"a", "b", "c", "d", "e"},
                                 "ended (engine closed): the engine ended the stream"},
                      StreamCase{"EngineGoneInTheMiddleOfAnEvent",
                                 nullptr,
                                 [](FakeDockerEngine& e, StreamRun& run) {
                                     e.PushEvent(Event("a"));
                                     e.PushEventChunk(kHalf);
                                     // Without this wait the engine could be gone before a was
                                     // delivered, and the expected ids would depend on timing. A
                                     // failed ASSERT leaves only this lambda; the test body goes
                                     // on.
                                     ASSERT_TRUE(run.WaitForEvents(1, kOpenBoundMs));
                                     e.Stop();
                                 },
                                 StreamEnd::EngineClosed,
                                 {"a"},
                                 "closed the stream in the middle of an event"},
                      StreamCase{"AcceptsNeverAnswers",
                                 [](FakeDockerEngine& e) { e.SetFault("/events", Fault::Hang); },
                                 nullptr,
                                 StreamEnd::TimedOut,
                                 {},
                                 "no status and headers within 2000 ms"},
                      StreamCase{"ClosesAtOnce",
                                 [](FakeDockerEngine& e) { e.SetFault("/events", Fault::CloseAtOnce); },
                                 nullptr,
                                 StreamEnd::EngineClosed,
                                 {},
                                 "ended (engine closed)"},
                      StreamCase{"Status500",
                                 [](FakeDockerEngine& e) { e.SetFault("/events", Fault::Status500); },
                                 nullptr,
                                 StreamEnd::HttpError,
                                 {},
                                 "ended (http error): status 500"},
                      StreamCase{"NoEngine",
                                 [](FakeDockerEngine& e) { e.Stop(); },
                                 nullptr,
                                 StreamEnd::ConnectFailed,
                                 {},
                                 "ended (connect failed)"},
                      StreamCase{"BrokenEvent",
                                 nullptr,
                                 [](FakeDockerEngine& e, StreamRun&) {
                                     e.PushEvent(Event("a"));
                                     // The braces balance, so this is cut out as a complete event
                                     // and it is the JSON parser that refuses tru. The event
                                     // pushed after it must not be delivered.
                                     e.PushEventChunk("{\"id\":tru}\n");
                                     e.PushEvent(Event("never"));
                                 },
                                 StreamEnd::BrokenEvent,
                                 {"a"},
                                 "ended (broken event): broken event: invalid JSON"},
                      StreamCase{"BytesBetweenEvents",
                                 nullptr,
                                 [](FakeDockerEngine& e, StreamRun&) {
                                     e.PushEvent(Event("a"));
                                     e.PushEventChunk("x" + Text(Event("never")));
                                 },
                                 StreamEnd::BrokenEvent,
                                 {"a"},
                                 "bytes that are not a JSON object between events"},
                      StreamCase{"ArrayInsteadOfAnEvent",
                                 nullptr,
                                 [](FakeDockerEngine& e, StreamRun&) { e.PushEventChunk("[1,2]\n"); },
                                 StreamEnd::BrokenEvent,
                                 {},
                                 "bytes that are not a JSON object between events"},
                      StreamCase{"BadChunkFraming",
                                 nullptr,
                                 [](FakeDockerEngine& e, StreamRun&) {
                                     e.PushEvent(Event("a"));
                                     // Written as raw stream bytes, because the fault is in the
                                     // framing itself: a chunk size is a hexadecimal number, and
                                     // zz is not one.
                                     e.PushStreamBytes("zz\r\n" + Text(Event("never")) + "\r\n");
                                 },
                                 StreamEnd::BrokenEvent,
                                 {"a"},
                                 "broken chunked stream: bad chunk-size line"},
                      StreamCase{"EventLargerThanTheCap",
                                 nullptr,
                                 [](FakeDockerEngine& e, StreamRun&) {
                                     e.PushEvent(Event("a"));
                                     // Six bytes open the object and two close it, so with
                                     // kMaxResponseBytes of x it is 8 bytes over the cap. The
                                     // expected reason spells the cap out as 16777216 (16 * 1024 *
                                     // 1024), so changing the constant means changing that text
                                     // too.
                                     e.PushEventChunk("{\"a\":\"" + std::string(DockerClient::kMaxResponseBytes, 'x') +
                                                      "\"}\n");
                                 },
                                 StreamEnd::BrokenEvent,
                                 {"a"},
                                 "event larger than 16777216 bytes"}),
    [](const ::testing::TestParamInfo<StreamCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- stopping

TEST_F(DockerClientEventsTest, IdleStreamOutlivesTheDeadlineAndStopsAtOnce)
{
    LogCapture log("sdk");
    StreamRun run(engine.SocketPath());
    ASSERT_TRUE(engine.WaitForEventStreams(1, kOpenBoundMs));
    // Idle for longer than any request may take: an idle stream is normal.
    const Clock::time_point opened = Clock::now();
    // Leaves the loop early if the stream ends, so a failure shows at once instead of after the
    // whole wait.
    while (MsSince(opened) < DockerClient::kDeadlineMs + 500 && !run.Done()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(run.Done());
    EXPECT_EQ(1, run.Opens()) << "an idle open stream is told apart from one still connecting";
    // An event that still arrives after the idle time shows that the connection works, not merely
    // that its end went unnoticed.
    engine.PushEvent(Event("late"));
    ASSERT_TRUE(run.WaitForEvents(1, kOpenBoundMs));

    const Clock::time_point stopped = Clock::now();
    run.Stop();
    ASSERT_TRUE(run.WaitForEnd(kStopBoundMs));
    const long long stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(run.EndedAt() - stopped).count();
    std::printf("[ figures  ] idle stream: stop took %lld ms\n", stopMs);
    EXPECT_LT(stopMs, kStopBoundMs);
    EXPECT_EQ(StreamEnd::Stopped, run.End());
    EXPECT_EQ(std::vector<std::string>{"late"}, run.Ids());
    // A stop is not recorded as a failure: the outcome and status remain those of the answer that
    // opened the stream.
    EXPECT_EQ(DockerClient::Outcome::Ok, run.Client().LastOutcome());
    EXPECT_EQ(200, run.Client().LastStatus());
}

TEST_F(DockerClientEventsTest, StopWhileTheEngineHangsEndsBeforeTheDeadline)
{
    engine.SetFault("/events", Fault::Hang);
    LogCapture log("sdk");
    StreamRun run(engine.SocketPath());
    // Waits until the request has reached the engine, so that the stop meets a client waiting for
    // an answer and not one still connecting.
    TestSupport::Eventually([this] { return engine.RequestCount("/events") > 0; },
                            std::chrono::milliseconds(kOpenBoundMs));
    const Clock::time_point stopped = Clock::now();
    run.Stop();
    ASSERT_TRUE(run.WaitForEnd(kStopBoundMs));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(run.EndedAt() - stopped).count(), kStopBoundMs);
    EXPECT_EQ(StreamEnd::Stopped, run.End());
    EXPECT_EQ(0, engine.RequestCount("/_ping")) << "a stop is not a timeout";
    EXPECT_EQ(0, log.Count("does not answer"));
}

TEST_F(DockerClientEventsTest, StopRaisedBeforeTheCallSendsNothing)
{
    StopSignal stop;
    stop.Stop();
    DockerClient client(engine.SocketPath());
    int calls = 0;
    EXPECT_EQ(StreamEnd::Stopped, client.StreamContainerEvents(
                                      "", [&](const Json::Value&) { return ++calls > 0; }, stop));
    EXPECT_EQ(0, calls);
    EXPECT_EQ(0, engine.TotalRequests());
    // The signal stays raised after the call, so a wait of 0 ms reports it at once.
    EXPECT_TRUE(stop.WaitMs(0));
}

TEST_F(DockerClientEventsTest, ThrowingHandlersEndTheStreamAndPassTheirExceptionOn)
{
    StopSignal stop;
    DockerClient client(engine.SocketPath());
    EXPECT_THROW(client.StreamContainerEvents(
                     "", [](const Json::Value&) { return true; }, stop, [] { throw std::runtime_error("open"); }),
                 std::runtime_error);
    // Pushed until the call returns: the first stream may still count as open
    // on the engine's side for a moment.
    std::atomic<bool> returned{false};
    // The call below blocks this thread until an event reaches its handler, so the events have to
    // come from another one.
    std::thread pusher([&] {
        while (!returned.load()) {
            engine.PushEvent(Event("a"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // The same client and signal serve a second stream, so the exception from the first call must
    // have left both usable. EXPECT rather than ASSERT matters here: returning early would destroy
    // the joinable pusher.
    EXPECT_THROW(client.StreamContainerEvents(
                     "", [](const Json::Value&) -> bool { throw std::runtime_error("event"); }, stop, [] {}),
                 std::runtime_error);
    // Must come before the join, or the pusher would loop without end.
    returned.store(true);
    pusher.join();
    EXPECT_FALSE(stop.Stopped());
}

TEST_F(DockerClientEventsTest, HandlerEndsTheStreamByReturningFalse)
{
    StreamRun run(engine.SocketPath(), "", [](const Json::Value& event) { return event["id"] != "last"; });
    ASSERT_TRUE(engine.WaitForEventStreams(1, kOpenBoundMs));
    // All three events come in one chunk, so the third may already have been received when the
    // handler returns false; it must still not be delivered.
    engine.PushEventChunk(Text(Event("first")) + Text(Event("last")) + Text(Event("never")));
    ASSERT_TRUE(run.WaitForEnd(kEndBoundMs));
    EXPECT_EQ(StreamEnd::Stopped, run.End());
    EXPECT_EQ((std::vector<std::string>{"first", "last"}), run.Ids());
}

// ------------------------------------------------------------- the request

TEST_F(DockerClientEventsTest, AsksForContainerEventsSinceTheGivenTime)
{
    for (const std::string& since : {std::string("1700000000.000000001"), std::string()}) {
        SCOPED_TRACE(since);
        engine.ResetCounts();
        {
            // The inner block ends the run, and its destructor stops and joins the thread, before
            // the request log is read.
            StreamRun run(engine.SocketPath(), since);
            TestSupport::Eventually([this] { return engine.RequestCount("/events") > 0; },
                                    std::chrono::milliseconds(kOpenBoundMs));
        }
        const std::vector<std::string> log = engine.RequestLog();
        ASSERT_EQ(1u, log.size());
        // An empty since leaves the parameter out altogether instead of sending it without a
        // value.
        const std::string expected = "/events?" + (since.empty() ? std::string() : "since=" + since + "&") +
                                     "filters=" + DockerClient::EncodePathSegment(DockerClient::kEventFilters);
        EXPECT_EQ(expected, log[0]);
    }
    Json::Value filters;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    const std::string text = DockerClient::kEventFilters;
    ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &filters, &errors));
    Json::Value expected;
    expected["type"].append("container");
    // The order matters: JSON arrays are compared element by element, so kEventFilters must list
    // the actions in this same order.
    for (const char* action : {"create", "start", "die", "died", "destroy", "remove", "rename"}) {
        expected["event"].append(action);
    }
    EXPECT_EQ(expected, filters);
}

TEST(DockerClientEventSinceTest, ResumesAtTheEventsOwnTime)
{
    const auto with = [](const char* key, Json::Value value) {
        Json::Value event(Json::objectValue);
        event[key] = value;
        return event;
    };
    Json::Value both = with("timeNano", Json::Int64(1700000000000000001LL));
    both["time"] = 1700000000;
    Json::Value negative = with("timeNano", -1);
    negative["time"] = 5;
    // Nanoseconds split into seconds and a remainder padded to nine digits: 5 gives 0.000000005,
    // where an unpadded 0.5 would mean half a second. timeNano wins over time, a negative one
    // falls back to time, and a value of the wrong kind gives an empty string, with which a stream
    // is asked for without since.
    const std::vector<std::pair<Json::Value, std::string>> cases = {
        {both, "1700000000.000000001"},
        {with("timeNano", Json::Int64(5)), "0.000000005"},
        {with("timeNano", Json::UInt64(1800000000999999999ULL)), "1800000000.999999999"},
        {with("time", 1700000000), "1700000000"},
        {negative, "5"},
        {with("timeNano", "1700000000"), ""},
        {Json::Value(Json::objectValue), ""},
        {Json::Value(Json::arrayValue), ""},
        {Json::Value("text"), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, DockerClient::EventSince(c.first)) << c.first.toStyledString();
}

}  // namespace
