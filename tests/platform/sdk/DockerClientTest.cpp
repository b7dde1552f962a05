/*
 * Drives DockerClient against a fake engine on a Unix socket and checks the boolean result, the
 * outcome, the log lines and the requests that arrived. A test usually sets answers or faults on
 * the engine, starts a LogCapture, then builds a client, which picks its socket from DOCKER_HOST
 * at construction. Back-offs and the engine-down mark are shared by the clients of the process, so
 * the fixture resets them around each test. The parameterised suites cover single faults and
 * DOCKER_HOST values, while the others cover back-off scope, recovery, the operations and path
 * encoding.
 */
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sdk/DockerClient.h"
#include "support/Eventually.h"
#include "support/FakeDockerEngine.h"
#include "support/LogCapture.h"
#include "support/UnlistenedSocket.h"

using SDK::DockerClient;
using TestSupport::FakeDockerEngine;
using TestSupport::LogCapture;
using TestSupport::ScopedDockerHost;
using Fault = FakeDockerEngine::Fault;

namespace {

using TestSupport::UnlistenedSocket;

// Failing requests may take the deadline plus this much (scheduling, teardown
// of the connection); the figure itself is measured in the benchmark.
constexpr int kSlackMs = 1000;
// The path InspectContainer("abc") requests, so a fault or answer set here concerns that one
// container.
const std::string kContainerPath = "/containers/abc/json";

// Reads the steady clock, so a change of the system time cannot distort a measured deadline. The
// cast drops fractions: 1999.9 ms counts as 1999.
long long ElapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Builds the smallest object a test needs. The id goes into the content, so comparing documents
// also shows whose answer came back.
Json::Value Doc(const std::string& id)
{
    Json::Value doc;
    doc["Id"] = id;
    return doc;
}

// Gives each test its own engine and a cleared fault state. The members are initialised in
// declaration order, and host needs the path of an engine that already exists.
class DockerClientTest : public ::testing::Test {
protected:
    // The fault state outlives a client object. Without the reset, a timeout in one test could
    // make requests of the next one fail before they are sent.
    void SetUp() override { DockerClient::ResetFaultStateForTesting(); }
    void TearDown() override { DockerClient::ResetFaultStateForTesting(); }

    FakeDockerEngine engine;
    // Keeps a DOCKER_HOST of the environment from redirecting the clients.
    ScopedDockerHost host{engine.SocketPath()};
};

// ---------------------------------------------------------------- faults

struct FaultCase {
    // Ends up in the test name through the generator at the bottom of the table, so it must be
    // unique and free of spaces.
    const char* name;
    Fault fault;         // served on kContainerPath (None: see socket)
    const char* socket;  // "engine", "missing" or "unlistened"
    bool timesOut;       // whether the deadline (and so the back-off) is reached
    // Text that must be counted exactly once in the log. The value "failed:" asks for no more than
    // the common failure line, for cases whose reason is not pinned down.
    const char* reasonFragment;
    // Outcome of the first request only; what the second one should give follows from timesOut.
    DockerClient::Outcome outcome;
};

class DockerClientFaultTest : public DockerClientTest, public ::testing::WithParamInterface<FaultCase> {};

// Works in two steps: the first request meets the fault and must fail in time, with one log line
// and an untouched document. Then the fault is lifted and a second request shows whether the first
// one left a back-off behind.
TEST_P(DockerClientFaultTest, FailsWithinTheDeadlineWithOneLineAndNoBody)
{
    const FaultCase& c = GetParam();
    UnlistenedSocket unlistened;
    std::string path = engine.SocketPath();
    // The field is wrapped in a std::string because == on two char pointers would compare
    // addresses, not text.
    if (std::string(c.socket) == "missing") path = TestSupport::kMissingSocket;
    if (std::string(c.socket) == "unlistened") path = unlistened.Path();
    // The client below is made for the default socket, which follows DOCKER_HOST, so this override
    // is what leads it to path. It has to stand before the client is built.
    ScopedDockerHost target(path);

    engine.SetContainer("abc", Doc("abc"));
    engine.SetContainer("other", Doc("other"));
    // For the "missing" and "unlistened" rows this sets no fault, as the client talks to another
    // path and the failure comes from connecting.
    engine.SetFault(kContainerPath, c.fault);
    LogCapture log("sdk");

    DockerClient client("/var/run/docker.sock");
    // A marker that differs from the container's document. It must survive the call, which shows
    // that a failed request leaves the caller's value alone.
    Json::Value document = "untouched";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.InspectContainer("abc", document));
    // With the 2000 ms that the expected log texts name, the call has to be back in under 3000 ms.
    EXPECT_LT(ElapsedMs(start), DockerClient::kDeadlineMs + kSlackMs);
    EXPECT_EQ(Json::Value("untouched"), document);
    EXPECT_EQ(c.outcome, client.LastOutcome()) << DockerClient::OutcomeName(client.LastOutcome());

    EXPECT_EQ(1, log.Count("GET " + kContainerPath + " failed")) << ::testing::PrintToString(log.Texts());
    EXPECT_EQ(1, log.Count(c.reasonFragment)) << ::testing::PrintToString(log.Texts());
    // Pieces of an answer's body must not reach the log, whatever the reason for the failure.
    for (const std::string& text : log.Texts()) {
        EXPECT_EQ(std::string::npos, text.find("not json")) << text;
        EXPECT_EQ(std::string::npos, text.find("fake engine failure")) << text;
        EXPECT_EQ(std::string::npos, text.find("aaaa")) << text;
        EXPECT_EQ(std::string::npos, text.find("cccc")) << text;
    }
    // Only a deadline starts a back-off, and only for the object that timed
    // out (the engine still answers its probe); other failures leave the next
    // request alone.
    EXPECT_EQ(c.timesOut ? 1 : 0, log.Count("docker container abc timed out while the engine answers; its requests "
                                            "fail for 1000 ms"));
    // One slow container must not condemn the engine: that mark would also block the requests for
    // "other" below.
    EXPECT_EQ(0, log.Count("does not answer"));
    if (std::string(c.socket) == "engine") {
        // With the fault gone the engine would answer, so if the next request still fails, the
        // cause is the back-off.
        engine.SetFault(kContainerPath, Fault::None);
        // Taken after the first request, so only the second one is measured: the count stays at
        // before when it was held back and is before + 1 when it went out.
        const int before = engine.RequestCount(kContainerPath);
        EXPECT_EQ(!c.timesOut, client.InspectContainer("abc", document));
        EXPECT_EQ(c.timesOut ? DockerClient::Outcome::BackedOff : DockerClient::Outcome::Ok, client.LastOutcome());
        EXPECT_EQ(before + (c.timesOut ? 0 : 1), engine.RequestCount(kContainerPath)) << "a back-off sends nothing";
        // Another object is never held back by this one's fault.
        EXPECT_TRUE(client.InspectContainer("other", document));
        EXPECT_EQ(Doc("other"), document);
    } else {
        // A refused or missing socket starts no back-off, so a further attempt really tries to
        // connect and reports Unreachable again instead of BackedOff.
        EXPECT_FALSE(client.IsConnected());
        EXPECT_EQ(DockerClient::Outcome::Unreachable, client.LastOutcome());
    }
}

using Outcome = DockerClient::Outcome;

// The rows with timesOut set are those that expect "within 2000 ms" and TimedOut. A broken or
// oversized answer ends in BadBody without a back-off, and a 500 in HttpError. The first two rows
// never reach the fake engine and end in Unreachable. The lambda turns the name field into the
// test name.
INSTANTIATE_TEST_SUITE_P(
    Faults, DockerClientFaultTest,
    ::testing::Values(
        FaultCase{"NoSocket", Fault::None, "missing", false, "failed:", Outcome::Unreachable},
        FaultCase{"NobodyAccepting", Fault::None, "unlistened", false, "refused", Outcome::Unreachable},
        FaultCase{"AcceptsNeverAnswers", Fault::Hang, "engine", true, "within 2000 ms", Outcome::TimedOut},
        FaultCase{"HeadersThenStall", Fault::HeadersThenStall, "engine", true, "within 2000 ms", Outcome::TimedOut},
        FaultCase{"ClosesMidBody", Fault::CloseMidBody, "engine", false, "announced bytes", Outcome::BadBody},
        FaultCase{"ClosesAtOnce", Fault::CloseAtOnce, "engine", false, "failed:", Outcome::BadBody},
        FaultCase{"Status500", Fault::Status500, "engine", false, "status 500", Outcome::HttpError},
        FaultCase{"InvalidJson", Fault::InvalidJson, "engine", false, "invalid JSON", Outcome::BadBody},
        FaultCase{"HugeBody", Fault::HugeBody, "engine", false, "larger than", Outcome::BadBody},
        FaultCase{"SlowDrip", Fault::SlowDrip, "engine", true, "within 2000 ms", Outcome::TimedOut},
        // Broken answers: the library's chunked stream ends quietly on these,
        // which would pass half a document, or none, as the answer.
        FaultCase{"ChunkedBodyCutBeforeItsLastChunk", Fault::ChunkedTruncated, "engine", false,
                  "chunked body ended before its last chunk", Outcome::BadBody},
        FaultCase{"BadChunkSizeLine", Fault::BadChunkSize, "engine", false, "bad chunk-size line", Outcome::BadBody},
        FaultCase{"ChunkLongerThanItsSize", Fault::ChunkOverrun, "engine", false, "chunk data longer than its size",
                  Outcome::BadBody},
        FaultCase{"BytesAfterTheDocument", Fault::TrailingBytes, "engine", false, "bytes after the document",
                  Outcome::BadBody},
        FaultCase{"SecondDocument", Fault::SecondDocument, "engine", false, "bytes after the document",
                  Outcome::BadBody},
        FaultCase{"NulThenDocument", Fault::NulThenDocument, "engine", false, "NUL byte", Outcome::BadBody}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

TEST_F(DockerClientTest, ChunkedBodyAboveTheCapIsRefused)
{
    // The two quotes make this a valid JSON string of kMaxResponseBytes + 2 bytes, so size alone
    // is a reason to refuse it before the document's type is looked at.
    engine.SetResponse(kContainerPath, 200, "\"" + std::string(DockerClient::kMaxResponseBytes, 'x') + "\"");
    LogCapture log("sdk");
    DockerClient client(engine.SocketPath());
    Json::Value document;
    EXPECT_FALSE(client.InspectContainer("abc", document));
    EXPECT_EQ(1, log.Count("larger than"));
}

// Both bodies are valid JSON with status 200, so only the check of the top-level type can reject
// them: an object where a list is wanted, and a list where an object is wanted.
TEST_F(DockerClientTest, AnswerOfTheWrongJsonTypeIsRefused)
{
    engine.SetJson("/containers/json", Doc("not-a-list"));
    engine.SetResponse(kContainerPath, 200, "[1,2]");
    DockerClient client(engine.SocketPath());
    Json::Value document;
    EXPECT_FALSE(client.ListContainers(document));
    EXPECT_EQ(DockerClient::Outcome::BadBody, client.LastOutcome());
    EXPECT_FALSE(client.InspectContainer("abc", document));
    EXPECT_EQ(DockerClient::Outcome::BadBody, client.LastOutcome());
    // Two refused answers later the document is still null, so neither was handed over before its
    // type was checked.
    EXPECT_TRUE(document.isNull());
}

// The log line must name the type the operation expected, which differs between the list call and
// the others.
TEST_F(DockerClientTest, AnswerOfTheWrongJsonTypeNamesTheTypeItWanted)
{
    engine.SetJson("/containers/json", Doc("not-a-list"));
    engine.SetResponse("/version", 200, "[1]");
    engine.SetResponse("/images/img/json", 200, "[1]");
    LogCapture log("sdk");
    DockerClient client(engine.SocketPath());
    Json::Value document;
    EXPECT_FALSE(client.ListContainers(document));
    EXPECT_FALSE(client.GetVersionInfo(document));
    EXPECT_EQ(DockerClient::Outcome::BadBody, client.LastOutcome());
    // The HTTP status is kept even though the body was refused. A caller therefore has to look at
    // the outcome; a 200 alone does not mean success.
    EXPECT_EQ(200, client.LastStatus());
    EXPECT_FALSE(client.InspectImage("img", document));
    EXPECT_EQ(1, log.Count("docker request GET /containers/json failed: answer is not a JSON array"));
    EXPECT_EQ(1, log.Count("docker request GET /version failed: answer is not a JSON object"));
    EXPECT_EQ(1, log.Count("docker request GET /images/img/json failed: answer is not a JSON object"));
}

// ---------------------------------------------------------- fault scope

// Polls fn every few milliseconds until it holds; false after boundMs.
template <typename Fn>
bool PollFor(Fn fn, long long boundMs)
{
    const auto start = std::chrono::steady_clock::now();
    // The condition is tried before the clock is looked at, so fn runs at least once, even with a
    // bound of 0.
    while (!fn()) {
        // Checked only after a failed try, so the total wait can exceed boundMs by one call of fn
        // and one pause. A last try that succeeds counts even if it ends late.
        if (ElapsedMs(start) > boundMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Follows one container through a whole cycle: timeout, 1000 ms back-off, a retry that times out
// and doubles it to 2000 ms, then an answer that ends it. Request counts prove what was held back,
// log lines prove the durations.
TEST_F(DockerClientTest, ObjectBackOffDoublesAfterEachTimeoutAndEndsWithTheFirstAnswer)
{
    engine.SetContainer("abc", Doc("abc"));
    engine.SetImage("img", Doc("img"));
    engine.SetJson("/info", Doc("info"));
    // Only this path hangs. The probe is still answered, which is why the timeout is charged to
    // the container and not to the engine.
    engine.SetFault(kContainerPath, Fault::Hang);
    LogCapture log("sdk");
    Json::Value document;

    // The client is a temporary that is gone after this line, so the back-off seen below cannot be
    // stored in it.
    EXPECT_FALSE(DockerClient(engine.SocketPath()).InspectContainer("abc", document));
    EXPECT_EQ(1, log.Count("docker container abc timed out while the engine answers; its requests fail for 1000 ms"));

    // During the back-off the object fails at once, from any client, and
    // nothing reaches the engine for it; everything else goes ahead.
    {
        DockerClient client(engine.SocketPath());
        EXPECT_FALSE(client.InspectContainer("abc", document));
        EXPECT_EQ(DockerClient::Outcome::BackedOff, client.LastOutcome());
        EXPECT_TRUE(client.InspectImage("img", document));
        EXPECT_TRUE(client.GetSystemInfo(document));
        EXPECT_TRUE(client.IsConnected());
    }
    // Still the one request that timed out; the call inside the block was refused without being
    // sent.
    EXPECT_EQ(1, engine.RequestCount(kContainerPath));

    // The first request after the back-off goes out; timing out again doubles it.
    bool retried = PollFor(
        [&] {
            // The result is ignored on purpose, since this request is expected to time out again.
            // Any outcome other than BackedOff means that it was let through, and that ends the
            // polling.
            DockerClient client(engine.SocketPath());
            client.InspectContainer("abc", document);
            return client.LastOutcome() != DockerClient::Outcome::BackedOff;
        },
        10 * DockerClient::kFirstBackOffMs);
    // Fatal, because the counts and the doubled duration below mean nothing if no retry went out.
    ASSERT_TRUE(retried);
    // The first request and the retry; the polls in between added nothing.
    EXPECT_EQ(2, engine.RequestCount(kContainerPath));
    EXPECT_EQ(1, log.Count("its requests fail for 2000 ms"));

    // Once it answers, its back-off is over (one line) and it is served again.
    engine.SetFault(kContainerPath, Fault::None);
    // The back-off now lasts twice the first one, so the bound is doubled as well. Polls made
    // before it ends fail at once and cost little more than the pause.
    const bool answered = PollFor([&] { return DockerClient(engine.SocketPath()).InspectContainer("abc", document); },
                                  10 * 2 * DockerClient::kFirstBackOffMs);
    ASSERT_TRUE(answered);
    EXPECT_EQ(Doc("abc"), document);
    EXPECT_EQ(1, log.Count("docker container abc answers again; its back-off of 2000 ms is over"));
    EXPECT_EQ(0, log.Count("does not answer"));
}

// Here the probe fails too, so the whole socket is marked down and each of its requests is
// refused, whichever object it names. The mark goes away once a probe is answered.
TEST_F(DockerClientTest, EngineThatAnswersNothingFailsEveryRequestUntilAProbeAnswers)
{
    // A second engine that works, to show that the mark belongs to one socket and not to the
    // process.
    FakeDockerEngine healthy;
    healthy.SetJson("/info", Doc("other"));
    engine.SetJson("/info", Doc("info"));
    engine.SetContainer("abc", Doc("abc"));
    engine.SetFault("*", Fault::Hang);  // the probe GET /_ping hangs as well
    LogCapture log("sdk");

    Json::Value document;
    {
        DockerClient client(engine.SocketPath());
        EXPECT_FALSE(client.GetSystemInfo(document));
        // The request that discovers the silence reports its own timeout; EngineDown is for those
        // refused afterwards.
        EXPECT_EQ(DockerClient::Outcome::TimedOut, client.LastOutcome());
    }
    EXPECT_EQ(1, engine.RequestCount("/info"));
    EXPECT_EQ(1, engine.RequestCount("/_ping"));
    EXPECT_EQ(1, log.Count("does not answer (GET /_ping got no answer within 300 ms"));

    // While it stays silent every request fails at once, from new clients as
    // well, nothing but probes reaches it, at most one per interval, and only
    // one line announced it.
    const auto burst = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        // A new client in each round shows that the mark is found by socket and not remembered by
        // a client.
        DockerClient client(engine.SocketPath());
        EXPECT_FALSE(client.GetSystemInfo(document));
        EXPECT_EQ(DockerClient::Outcome::EngineDown, client.LastOutcome());
        EXPECT_FALSE(client.InspectContainer("abc", document));
        EXPECT_EQ(DockerClient::Outcome::EngineDown, client.LastOutcome());
        EXPECT_FALSE(client.IsConnected());
    }
    const long long burstMs = ElapsedMs(burst);
    EXPECT_EQ(1, engine.RequestCount("/info"));
    // This container was never asked for before the mark, so a count of 0 means that its first
    // request was already refused.
    EXPECT_EQ(0, engine.RequestCount(kContainerPath));
    // The first probe is subtracted, then one is allowed per full interval plus one that may fall
    // due at the start. A burst of half an interval allows 0 + 1 = 1 more, one of two and a half
    // intervals 2 + 1 = 3.
    EXPECT_LE(engine.RequestCount("/_ping") - 1, burstMs / DockerClient::kProbeIntervalMs + 1);
    EXPECT_EQ(1, log.Count("does not answer"));

    // Another socket is not affected.
    {
        // Redirects the default socket for this block only; the tests' main engine is still marked
        // down meanwhile.
        ScopedDockerHost other(healthy.SocketPath());
        EXPECT_TRUE(DockerClient(DockerClient::kDefaultSocket).GetSystemInfo(document));
    }

    engine.SetFault("*", Fault::None);
    // Lifting the fault does not clear the mark by itself. Requests keep failing until the next
    // probe is due and answered, hence the polling.
    const bool recovered = PollFor([&] { return DockerClient(engine.SocketPath()).GetSystemInfo(document); },
                                   10 * DockerClient::kProbeIntervalMs);
    EXPECT_TRUE(recovered);
    EXPECT_EQ(Doc("info"), document);
    EXPECT_EQ(1, log.Count("answers again; requests go ahead"));
    EXPECT_TRUE(DockerClient(engine.SocketPath()).IsConnected());
}

// Several requests time out at about the same moment and each finds the engine silent, yet the
// change must be announced once.
TEST_F(DockerClientTest, ConcurrentTimeoutsMarkTheEngineDownOnce)
{
    engine.SetFault("*", Fault::Hang);
    LogCapture log("sdk");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // Each thread has its own client and document, so what they share is the process-wide
        // fault state, the engine and the log.
        threads.emplace_back([this] {
            Json::Value document;
            EXPECT_FALSE(DockerClient(engine.SocketPath()).GetVersionInfo(document));
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(1, log.Count("does not answer"));
    // The fault covers the probe as well, so no back-off for a single object may be started.
    EXPECT_EQ(0, log.Count("its requests fail for"));
}

TEST_F(DockerClientTest, ConnectThatTimesOutMarksTheEngineDown)
{
    // A listener that never accepts and whose queue is full: a connect waits
    // for room until the deadline, as with an engine too busy to accept.
    char templ[] = "/tmp/dc-full-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why templ is a writable array. From
    // here on it holds the directory's name, used again by rmdir.
    ASSERT_NE(nullptr, mkdtemp(templ));
    const std::string path = std::string(templ) + "/docker.sock";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds. The structure was zeroed above, so the
    // last byte stays 0 and the path is terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    // The smallest backlog, so that very few waiting connections fill the queue.
    ASSERT_EQ(0, listen(listener, 0));
    std::vector<int> queued;
    for (int i = 0; i < 8; ++i) {
        // Non-blocking, because a blocking connect would hang the test itself once the queue is
        // full; this one fails instead and ends the loop.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            break;
        }
        // Kept open until the end, as the waiting connections are what occupies the queue.
        queued.push_back(fd);
    }
    LogCapture log("sdk");
    {
        ScopedDockerHost full(path);
        DockerClient client(DockerClient::kDefaultSocket);
        const auto start = std::chrono::steady_clock::now();
        // Even a plain connection check has to obey the deadline while it waits for room in the
        // queue.
        EXPECT_FALSE(client.IsConnected());
        EXPECT_LT(ElapsedMs(start), DockerClient::kDeadlineMs + kSlackMs);
        EXPECT_EQ(DockerClient::Outcome::TimedOut, client.LastOutcome());
        EXPECT_EQ(1, log.Count("does not answer (did not accept a connection within 2000 ms)"));
        Json::Value document;
        // A connect that timed out is enough to mark the engine down, so this request is refused
        // without waiting for the deadline again.
        EXPECT_FALSE(client.GetSystemInfo(document));
        EXPECT_EQ(DockerClient::Outcome::EngineDown, client.LastOutcome());
    }
    // The descriptors are plain integers and need closing by hand. The socket file must go before
    // the directory, since rmdir removes only empty ones.
    for (const int fd : queued) close(fd);
    close(listener);
    unlink(path.c_str());
    rmdir(templ);
}

// --------------------------------------------------------- success paths

struct OperationCase {
    const char* name;
    // Used twice: the answer is registered under it, and it must be the only entry in the request
    // log.
    std::string path;
    // Wraps one client operation with its argument, so that the loop can treat them all alike.
    std::function<bool(DockerClient&, Json::Value&)> call;
    Json::Value answer;
};

// Produces an answer too large for a single piece and with nested content, to compare it in full
// after reassembly.
Json::Value LargeInspect()
{
    // Above 2 KB, so the answer comes chunked.
    Json::Value doc = Doc(std::string(64, 'f'));
    // The entries alone have 10 * 16 + 90 * 17 + 100 * 18 = 3490 characters, from
    // "VARIABLE_0=value" to "VARIABLE_199=value". The first append turns the null member into an
    // array.
    for (int i = 0; i < 200; ++i) doc["Config"]["Env"].append("VARIABLE_" + std::to_string(i) + "=value");
    return doc;
}

TEST_F(DockerClientTest, EachOperationSendsItsRequestAndReturnsTheDocument)
{
    // Declared as an array from the start, because ListContainers accepts no other type.
    Json::Value list(Json::arrayValue);
    list.append(Doc("one"));
    list.append(Doc("two"));
    Json::Value version;
    version["Version"] = "20.10.24";
    const std::vector<OperationCase> cases = {
        {"info", "/info", [](DockerClient& c, Json::Value& d) { return c.GetSystemInfo(d); }, Doc("info")},
        {"version", "/version", [](DockerClient& c, Json::Value& d) { return c.GetVersionInfo(d); }, version},
        {"list", "/containers/json", [](DockerClient& c, Json::Value& d) { return c.ListContainers(d); }, list},
        {"container", "/containers/abc123/json",
         [](DockerClient& c, Json::Value& d) { return c.InspectContainer("abc123", d); }, LargeInspect()},
        {"image", "/images/sha256%3Aabcdef/json",
         [](DockerClient& c, Json::Value& d) { return c.InspectImage("sha256:abcdef", d); }, Doc("sha256:abcdef")},
    };
    for (const OperationCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the log of the previous operation, so that the comparison below sees this one's
        // requests alone.
        engine.ResetCounts();
        engine.SetJson(c.path, c.answer);
        DockerClient client(engine.SocketPath());
        Json::Value document;
        EXPECT_TRUE(c.call(client, document));
        EXPECT_EQ(c.answer, document);
        // Comparing with a one-element list proves the path and also that no probe, second try or
        // other request was sent along.
        EXPECT_EQ(std::vector<std::string>{c.path}, engine.RequestLog());
    }
}

// A 404 is a normal answer with an outcome of its own, NotFound, apart from HttpError. It starts
// no back-off, so the same client gets the container as soon as it exists.
TEST_F(DockerClientTest, MissingObjectIsAFalseResultWithTheStatus)
{
    LogCapture log("sdk");
    DockerClient client(engine.SocketPath());
    Json::Value document;
    EXPECT_FALSE(client.InspectContainer("missing", document));
    EXPECT_EQ(DockerClient::Outcome::NotFound, client.LastOutcome());
    EXPECT_EQ(404, client.LastStatus());
    EXPECT_FALSE(client.InspectImage("missing", document));
    EXPECT_EQ(DockerClient::Outcome::NotFound, client.LastOutcome());
    EXPECT_EQ(1, log.Count("GET /containers/missing/json failed: status 404"));
    EXPECT_EQ(1, log.Count("GET /images/missing/json failed: status 404"));
    EXPECT_EQ(0, log.Count("requests fail for"));
    // Nothing about the earlier 404 may be remembered, or the next call would still fail.
    engine.SetContainer("missing", Doc("missing"));
    EXPECT_TRUE(client.InspectContainer("missing", document));
    EXPECT_EQ(DockerClient::Outcome::Ok, client.LastOutcome());
    EXPECT_EQ(200, client.LastStatus());
}

TEST_F(DockerClientTest, StatusOutsideTheKnownRangeIsAFailureWithItsNumber)
{
    // 800 lies beyond every status the HTTP library names.
    engine.SetResponse(kContainerPath, 800, "{\"Id\":\"x\"}");
    // An uncommon code, but within 200 to 299, so its body has to be accepted.
    engine.SetResponse("/images/img/json", 250, "{\"Id\":\"x\"}");
    LogCapture log("sdk");
    DockerClient client(engine.SocketPath());
    Json::Value document;
    EXPECT_FALSE(client.InspectContainer("abc", document));
    // The body was a valid object, so it is the status that keeps it from the caller.
    EXPECT_TRUE(document.isNull());
    EXPECT_EQ(1, log.Count("failed: status 800"));
    EXPECT_EQ(DockerClient::Outcome::HttpError, client.LastOutcome());
    EXPECT_EQ(800, client.LastStatus());
    // Any 2xx is an answer.
    EXPECT_TRUE(client.InspectImage("img", document));
}

// An empty name would leave an empty segment between the slashes, so it is refused before anything
// is sent. The count of 0 covers both calls.
TEST_F(DockerClientTest, EmptyReferenceSendsNothing)
{
    DockerClient client(engine.SocketPath());
    Json::Value document;
    EXPECT_FALSE(client.InspectContainer("", document));
    EXPECT_EQ(DockerClient::Outcome::InvalidReference, client.LastOutcome());
    EXPECT_FALSE(client.InspectImage("", document));
    EXPECT_EQ(DockerClient::Outcome::InvalidReference, client.LastOutcome());
    EXPECT_EQ(0, engine.TotalRequests());
}

TEST_F(DockerClientTest, IsConnectedFollowsWhetherAnyoneAccepts)
{
    UnlistenedSocket unlistened;
    // Takes the way through DOCKER_HOST and the default socket. The override ends with the call,
    // so one path does not affect the next check.
    const auto connected = [](const std::string& path) {
        ScopedDockerHost target(path);
        return DockerClient(DockerClient::kDefaultSocket).IsConnected();
    };
    EXPECT_TRUE(connected(engine.SocketPath()));
    EXPECT_FALSE(connected(unlistened.Path()));
    EXPECT_FALSE(connected(TestSupport::kMissingSocket));
    // The same path that was accepted above must now be reported as not connected, so the answer
    // is not taken from an earlier check.
    engine.Stop();
    EXPECT_FALSE(connected(engine.SocketPath()));
}

// A connection closed by the other side is an ordinary failure, not a timeout, so neither kind of
// hold may follow from it.
TEST_F(DockerClientTest, StoppingTheFakeEndsAHungRequestWithoutADeadline)
{
    engine.SetFault("*", Fault::Hang);
    LogCapture log("sdk");
    // Starts as true, so that only the call's own failure can make it false. The thread writes it
    // and it is read after join, so the two never overlap.
    bool result = true;
    std::thread request([&] {
        Json::Value document;
        result = DockerClient(engine.SocketPath()).GetSystemInfo(document);
    });
    // Waits until the request has arrived. If Stop came earlier, the client would fail to connect
    // and the hung case would not be tested.
    TestSupport::Eventually([this] { return engine.RequestCount("/info") > 0; }, std::chrono::seconds(5));
    engine.Stop();  // closes the hung connection instead of waiting for the client
    request.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(0, log.Count("requests fail for"));
    EXPECT_EQ(0, log.Count("does not answer"));
}

// ------------------------------------------------------------ references

TEST_F(DockerClientTest, EveryReferenceStaysOnePathSegment)
{
    // Pairs of a raw reference and its encoded form. Encoding goes byte by byte, so the two bytes
    // of the accented letter give %C3%A9, and a percent sign is encoded too, so "%2F" becomes
    // "%252F". Dots are encoded only if they are the whole reference: "../../info" keeps them,
    // because its encoded slashes already make it one segment.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"velmora-test/busybox:latest", "velmora-test%2Fbusybox%3Alatest"},
        {"a?b=c", "a%3Fb%3Dc"},
        {"x#frag", "x%23frag"},
        {"100%", "100%25"},
        {"%2F", "%252F"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"../../info", "..%2F..%2Finfo"},
        {"name with spaces", "name%20with%20spaces"},
        {"line\r\nHost: evil", "line%0D%0AHost%3A%20evil"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {"my-box_1.v2~", "my-box_1.v2~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(c.second, DockerClient::EncodePathSegment(c.first));
        // Needed in each round, as the log is compared as a whole with the two paths of this
        // reference.
        engine.ResetCounts();
        engine.SetContainer(c.first, Doc(c.first));
        // The prefix makes the two documents differ, so an answer taken from the wrong kind of
        // object is noticed.
        engine.SetImage(c.first, Doc("image " + c.first));
        DockerClient client(engine.SocketPath());
        Json::Value container;
        Json::Value image;
        EXPECT_TRUE(client.InspectContainer(c.first, container));
        EXPECT_TRUE(client.InspectImage(c.first, image));
        EXPECT_EQ(Doc(c.first), container);
        EXPECT_EQ(Doc("image " + c.first), image);
        // Order matters here: the container is requested first, then the image.
        const std::vector<std::string> expected = {"/containers/" + c.second + "/json",
                                                   "/images/" + c.second + "/json"};
        EXPECT_EQ(expected, engine.RequestLog());
    }
}

// ----------------------------------------------------------- DOCKER_HOST

struct DockerHostCase {
    const char* name;
    const char* dockerHost;  // nullptr: unset
    const char* given;       // the socket the client is made for; "engine": the fake engine's
    const char* expected;    // the socket it talks to; "engine": the fake engine's
    int ignoredLines;        // "DOCKER_HOST ignored" lines of two clients built in a row
};

class DockerHostTest : public DockerClientTest, public ::testing::WithParamInterface<DockerHostCase> {};

// Only Docker's default socket follows DOCKER_HOST; a client made for any
// other socket (another engine's) talks to exactly that one, so a DOCKER_HOST
// naming Podman cannot send Docker's requests there or the other way round.
TEST_P(DockerHostTest, OnlyTheDefaultSocketFollowsDockerHost)
{
    const DockerHostCase& c = GetParam();
    // The fake engine's path is not known when the table is built, so the table says "engine" and
    // the real path is filled in here.
    const auto resolve = [this](const char* text) {
        return std::string(text) == "engine" ? engine.SocketPath() : std::string(text);
    };
    LogCapture log("sdk");
    if (c.dockerHost == nullptr) {
        // Unset and empty are separate rows, since getenv tells them apart while the client should
        // treat both as no setting.
        unsetenv("DOCKER_HOST");
    } else {
        const std::string value = c.dockerHost;
        setenv("DOCKER_HOST", (value == "unix://engine" ? "unix://" + engine.SocketPath() : value).c_str(), 1);
    }
    EXPECT_EQ(resolve(c.expected), DockerClient(resolve(c.given)).GetSocketPath());
    // Built a second time on purpose: where ignoredLines is 1, the repeated construction must
    // resolve the same way without logging again.
    EXPECT_EQ(resolve(c.expected), DockerClient(resolve(c.given)).GetSocketPath());
    EXPECT_EQ(c.ignoredLines, log.Count("DOCKER_HOST ignored"));
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, DockerHostTest,
    ::testing::Values(
        DockerHostCase{"DefaultFollowsAUnixUrl", "unix://engine", DockerClient::kDefaultSocket, "engine", 0},
        DockerHostCase{"DefaultWithoutDockerHost", nullptr, DockerClient::kDefaultSocket, DockerClient::kDefaultSocket,
                       0},
        DockerHostCase{"DefaultWithAnEmptyOne", "", DockerClient::kDefaultSocket, DockerClient::kDefaultSocket, 0},
        DockerHostCase{"OtherSocketIsKept", "unix://engine", "/run/podman/podman.sock", "/run/podman/podman.sock", 0},
        DockerHostCase{"TcpIgnoredOnce", "tcp://127.0.0.1:2375", DockerClient::kDefaultSocket,
                       DockerClient::kDefaultSocket, 1},
        DockerHostCase{"BareSchemeIgnoredOnce", "unix://", DockerClient::kDefaultSocket, DockerClient::kDefaultSocket,
                       1},
        DockerHostCase{"PipeIgnoredOnce", "npipe:////./pipe/docker", DockerClient::kDefaultSocket,
                       DockerClient::kDefaultSocket, 1},
        DockerHostCase{"OtherSocketNeverReadsIt", "tcp://127.0.0.2:2375", "/given.sock", "/given.sock", 0}),
    [](const ::testing::TestParamInfo<DockerHostCase>& param) { return std::string(param.param.name); });

TEST_F(DockerClientTest, DockerHostIsReadWhenTheClientIsBuilt)
{
    engine.SetJson("/info", Doc("info"));
    DockerClient client(DockerClient::kDefaultSocket);  // built while DOCKER_HOST names the engine
    // Nothing is expected to listen at this path, so a successful request proves that the client
    // kept the socket it was built with.
    ScopedDockerHost elsewhere("/tmp/dc-no-such-dir/other.sock");
    Json::Value document;
    EXPECT_TRUE(client.GetSystemInfo(document));
    // The static function looks at the environment when called, so unlike the client it gives the
    // new value.
    EXPECT_EQ("/tmp/dc-no-such-dir/other.sock", DockerClient::DockerSocket());
}

}  // namespace
