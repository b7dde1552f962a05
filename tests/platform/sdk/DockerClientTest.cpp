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
const std::string kContainerPath = "/containers/abc/json";

long long ElapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

Json::Value Doc(const std::string& id)
{
    Json::Value doc;
    doc["Id"] = id;
    return doc;
}

class DockerClientTest : public ::testing::Test {
protected:
    void SetUp() override { DockerClient::ResetCooldownForTesting(); }
    void TearDown() override { DockerClient::ResetCooldownForTesting(); }

    FakeDockerEngine engine;
    // Keeps a DOCKER_HOST of the environment from redirecting the clients.
    ScopedDockerHost host{engine.SocketPath()};
};

// ---------------------------------------------------------------- faults

struct FaultCase {
    const char* name;
    Fault fault;         // served on kContainerPath (None: see socket)
    const char* socket;  // "engine", "missing" or "unlistened"
    bool timesOut;       // whether the deadline (and so the cooldown) is reached
    const char* reasonFragment;
};

class DockerClientFaultTest : public DockerClientTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DockerClientFaultTest, FailsWithinTheDeadlineWithOneLineAndNoBody)
{
    const FaultCase& c = GetParam();
    UnlistenedSocket unlistened;
    std::string path = engine.SocketPath();
    if (std::string(c.socket) == "missing") path = TestSupport::kMissingSocket;
    if (std::string(c.socket) == "unlistened") path = unlistened.Path();
    ScopedDockerHost target(path);

    engine.SetContainer("abc", Doc("abc"));
    engine.SetFault(kContainerPath, c.fault);
    LogCapture log("sdk");

    DockerClient client("/var/run/docker.sock");
    Json::Value document = "untouched";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.InspectContainer("abc", document));
    EXPECT_LT(ElapsedMs(start), DockerClient::kDeadlineMs + kSlackMs);
    EXPECT_EQ(Json::Value("untouched"), document);

    EXPECT_EQ(1, log.Count("GET " + kContainerPath + " failed")) << ::testing::PrintToString(log.Texts());
    EXPECT_EQ(1, log.Count(c.reasonFragment)) << ::testing::PrintToString(log.Texts());
    for (const std::string& text : log.Texts()) {
        EXPECT_EQ(std::string::npos, text.find("not json")) << text;
        EXPECT_EQ(std::string::npos, text.find("fake engine failure")) << text;
        EXPECT_EQ(std::string::npos, text.find("aaaa")) << text;
    }
    // Only a deadline starts the cooldown; other failures leave the next request alone.
    EXPECT_EQ(c.timesOut ? 1 : 0, log.Count("requests fail for"));
    if (std::string(c.socket) == "engine") {
        engine.SetFault(kContainerPath, Fault::None);
        EXPECT_EQ(!c.timesOut, client.InspectContainer("abc", document));
    } else {
        EXPECT_FALSE(client.IsConnected());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DockerClientFaultTest,
    ::testing::Values(FaultCase{"NoSocket", Fault::None, "missing", false, "failed:"},
                      FaultCase{"NobodyAccepting", Fault::None, "unlistened", false, "refused"},
                      FaultCase{"AcceptsNeverAnswers", Fault::Hang, "engine", true, "within 2000 ms"},
                      FaultCase{"HeadersThenStall", Fault::HeadersThenStall, "engine", true, "within 2000 ms"},
                      FaultCase{"ClosesMidBody", Fault::CloseMidBody, "engine", false, "announced bytes"},
                      FaultCase{"Status500", Fault::Status500, "engine", false, "status 500"},
                      FaultCase{"InvalidJson", Fault::InvalidJson, "engine", false, "invalid JSON"},
                      FaultCase{"HugeBody", Fault::HugeBody, "engine", false, "larger than"},
                      FaultCase{"SlowDrip", Fault::SlowDrip, "engine", true, "within 2000 ms"}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

TEST_F(DockerClientTest, ChunkedBodyAboveTheCapIsRefused)
{
    engine.SetResponse(kContainerPath, 200, "\"" + std::string(DockerClient::kMaxResponseBytes, 'x') + "\"");
    LogCapture log("sdk");
    DockerClient client(engine.SocketPath());
    Json::Value document;
    EXPECT_FALSE(client.InspectContainer("abc", document));
    EXPECT_EQ(1, log.Count("larger than"));
}

TEST_F(DockerClientTest, AnswerOfTheWrongJsonTypeIsRefused)
{
    engine.SetJson("/containers/json", Doc("not-a-list"));
    engine.SetResponse(kContainerPath, 200, "[1,2]");
    DockerClient client(engine.SocketPath());
    Json::Value document;
    EXPECT_FALSE(client.ListContainers(document));
    EXPECT_FALSE(client.InspectContainer("abc", document));
    EXPECT_TRUE(document.isNull());
}

// -------------------------------------------------------------- cooldown

TEST_F(DockerClientTest, TimeoutStartsACooldownThatFailsFastThenRecovers)
{
    FakeDockerEngine healthy;
    healthy.SetJson("/info", Doc("other"));
    engine.SetJson("/info", Doc("info"));
    engine.SetFault("*", Fault::Hang);
    LogCapture log("sdk");

    Json::Value document;
    EXPECT_FALSE(DockerClient(engine.SocketPath()).GetSystemInfo(document));
    EXPECT_EQ(1, engine.RequestCount("/info"));
    EXPECT_EQ(1, log.Count("requests fail for 1000 ms"));

    // The engine is healthy again, but during the cooldown nothing reaches it,
    // from a new client as well, and only one line announced the cooldown.
    engine.SetFault("*", Fault::None);
    for (int i = 0; i < 3; ++i) {
        DockerClient client(engine.SocketPath());
        EXPECT_FALSE(client.GetSystemInfo(document));
        EXPECT_FALSE(client.IsConnected());
    }
    EXPECT_EQ(1, engine.TotalRequests());
    EXPECT_EQ(1, log.Count("requests fail for"));

    // Another socket is not affected.
    {
        ScopedDockerHost other(healthy.SocketPath());
        EXPECT_TRUE(DockerClient("/unused").GetSystemInfo(document));
    }

    const auto start = std::chrono::steady_clock::now();
    bool recovered = false;
    while (!recovered && ElapsedMs(start) < 10 * DockerClient::kCooldownMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        recovered = DockerClient(engine.SocketPath()).GetSystemInfo(document);
    }
    EXPECT_TRUE(recovered);
    EXPECT_EQ(Doc("info"), document);
}

TEST_F(DockerClientTest, ConcurrentTimeoutsStartOneCooldown)
{
    engine.SetFault("*", Fault::Hang);
    LogCapture log("sdk");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([this] {
            Json::Value document;
            EXPECT_FALSE(DockerClient(engine.SocketPath()).GetVersionInfo(document));
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(1, log.Count("requests fail for"));
}

// --------------------------------------------------------- success paths

struct OperationCase {
    const char* name;
    std::string path;
    std::function<bool(DockerClient&, Json::Value&)> call;
    Json::Value answer;
};

Json::Value LargeInspect()
{
    // Above 2 KB, so the answer comes chunked.
    Json::Value doc = Doc(std::string(64, 'f'));
    for (int i = 0; i < 200; ++i) doc["Config"]["Env"].append("VARIABLE_" + std::to_string(i) + "=value");
    return doc;
}

TEST_F(DockerClientTest, EachOperationSendsItsRequestAndReturnsTheDocument)
{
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
        engine.ResetCounts();
        engine.SetJson(c.path, c.answer);
        DockerClient client(engine.SocketPath());
        Json::Value document;
        EXPECT_TRUE(c.call(client, document));
        EXPECT_EQ(c.answer, document);
        EXPECT_EQ(std::vector<std::string>{c.path}, engine.RequestLog());
    }
}

TEST_F(DockerClientTest, MissingObjectIsAFalseResultWithTheStatus)
{
    LogCapture log("sdk");
    DockerClient client(engine.SocketPath());
    Json::Value document;
    EXPECT_FALSE(client.InspectContainer("missing", document));
    EXPECT_FALSE(client.InspectImage("missing", document));
    EXPECT_EQ(1, log.Count("GET /containers/missing/json failed: status 404"));
    EXPECT_EQ(1, log.Count("GET /images/missing/json failed: status 404"));
    EXPECT_EQ(0, log.Count("requests fail for"));
}

TEST_F(DockerClientTest, StatusOutsideTheKnownRangeIsAFailureWithItsNumber)
{
    // 800 lies beyond every status the HTTP library names.
    engine.SetResponse(kContainerPath, 800, "{\"Id\":\"x\"}");
    engine.SetResponse("/images/img/json", 250, "{\"Id\":\"x\"}");
    LogCapture log("sdk");
    DockerClient client(engine.SocketPath());
    Json::Value document;
    EXPECT_FALSE(client.InspectContainer("abc", document));
    EXPECT_TRUE(document.isNull());
    EXPECT_EQ(1, log.Count("failed: status 800"));
    // Any 2xx is an answer.
    EXPECT_TRUE(client.InspectImage("img", document));
}

TEST_F(DockerClientTest, EmptyReferenceSendsNothing)
{
    DockerClient client(engine.SocketPath());
    Json::Value document;
    EXPECT_FALSE(client.InspectContainer("", document));
    EXPECT_FALSE(client.InspectImage("", document));
    EXPECT_EQ(0, engine.TotalRequests());
}

TEST_F(DockerClientTest, IsConnectedFollowsWhetherAnyoneAccepts)
{
    UnlistenedSocket unlistened;
    const auto connected = [](const std::string& path) {
        ScopedDockerHost target(path);
        return DockerClient("/unused").IsConnected();
    };
    EXPECT_TRUE(connected(engine.SocketPath()));
    EXPECT_FALSE(connected(unlistened.Path()));
    EXPECT_FALSE(connected(TestSupport::kMissingSocket));
    engine.Stop();
    EXPECT_FALSE(connected(engine.SocketPath()));
}

TEST_F(DockerClientTest, StoppingTheFakeEndsAHungRequestWithoutADeadline)
{
    engine.SetFault("*", Fault::Hang);
    LogCapture log("sdk");
    bool result = true;
    std::thread request([&] {
        Json::Value document;
        result = DockerClient(engine.SocketPath()).GetSystemInfo(document);
    });
    const auto start = std::chrono::steady_clock::now();
    while (engine.RequestCount("/info") == 0 && ElapsedMs(start) < 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    engine.Stop();  // closes the hung connection instead of waiting for the client
    request.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(0, log.Count("requests fail for"));
}

// ------------------------------------------------------------ references

TEST_F(DockerClientTest, EveryReferenceStaysOnePathSegment)
{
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
        engine.ResetCounts();
        engine.SetContainer(c.first, Doc(c.first));
        engine.SetImage(c.first, Doc("image " + c.first));
        DockerClient client(engine.SocketPath());
        Json::Value container;
        Json::Value image;
        EXPECT_TRUE(client.InspectContainer(c.first, container));
        EXPECT_TRUE(client.InspectImage(c.first, image));
        EXPECT_EQ(Doc(c.first), container);
        EXPECT_EQ(Doc("image " + c.first), image);
        const std::vector<std::string> expected = {"/containers/" + c.second + "/json",
                                                   "/images/" + c.second + "/json"};
        EXPECT_EQ(expected, engine.RequestLog());
    }
}

// ----------------------------------------------------------- DOCKER_HOST

TEST_F(DockerClientTest, DockerHostReplacesTheSocketWhenItIsAUnixUrl)
{
    engine.SetJson("/info", Doc("info"));
    {
        ScopedDockerHost redirect(engine.SocketPath());
        DockerClient client(TestSupport::kMissingSocket);
        EXPECT_EQ(engine.SocketPath(), client.GetSocketPath());
        Json::Value document;
        EXPECT_TRUE(client.GetSystemInfo(document));
    }
    const std::vector<std::string> ignored = {"tcp://127.0.0.1:2375", "unix://", "npipe:////./pipe/docker"};
    for (const std::string& value : ignored) {
        SCOPED_TRACE(value);
        LogCapture log("sdk");
        setenv("DOCKER_HOST", value.c_str(), 1);
        EXPECT_EQ("/given.sock", DockerClient("/given.sock").GetSocketPath());
        EXPECT_EQ("/given.sock", DockerClient("/given.sock").GetSocketPath());
        EXPECT_EQ(1, log.Count("DOCKER_HOST ignored"));
    }
}

TEST_F(DockerClientTest, DockerHostIsReadWhenTheClientIsBuilt)
{
    engine.SetJson("/info", Doc("info"));
    DockerClient client(TestSupport::kMissingSocket);  // built while DOCKER_HOST names the engine
    ScopedDockerHost elsewhere("/tmp/dc-no-such-dir/other.sock");
    Json::Value document;
    EXPECT_TRUE(client.GetSystemInfo(document));
}

}  // namespace
