// The test proxy in front of the fake engine: a path told to misbehave gets
// its misbehaviour while every other request passes, and passes again once
// it is told to behave; event streams pass through.

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <json/value.h>

#include "sdk/DockerClient.h"
#include "sdk/StopSignal.h"
#include "support/EngineProxy.h"
#include "support/Eventually.h"
#include "support/FakeDockerEngine.h"
#include "support/TestIds.h"

namespace {

using Behaviour = TestSupport::EngineProxy::Behaviour;
using Outcome = SDK::DockerClient::Outcome;
using TestSupport::EngineProxy;
using TestSupport::FullId;

// Upper limit on the pusher's wait for the stream to open; it is reached only when the test is
// failing.
constexpr int kStreamOpenBoundMs = 20000;

// The Id is what Inspect compares, which proves that the answer belongs to the container asked
// for.
Json::Value Document(const std::string& id)
{
    Json::Value document(Json::objectValue);
    document["Id"] = id;
    document["Name"] = "/proxied";
    return document;
}

// The engine is declared before the proxy because the proxy needs its socket path. Members are
// destroyed in reverse order, so the proxy goes before the engine it relays to.
class EngineProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The client's fault state outlives a single client object, so it is cleared before and
        // after each test to keep one test's failures out of the next.
        SDK::DockerClient::ResetFaultStateForTesting();
        engine_.SetContainer(bad_, Document(bad_));
        engine_.SetContainer(good_, Document(good_));
    }
    void TearDown() override { SDK::DockerClient::ResetFaultStateForTesting(); }

    // Makes a fresh client for each call, checks that the return value and the recorded outcome
    // agree, and hands back the outcome for the caller to judge.
    Outcome Inspect(const std::string& id)
    {
        SDK::DockerClient client(proxy_.SocketPath());
        Json::Value document;
        const bool ok = client.InspectContainer(id, document);
        EXPECT_EQ(ok, client.LastOutcome() == Outcome::Ok);
        if (ok) {
            EXPECT_EQ(document["Id"].asString(), id);
        }
        return client.LastOutcome();
    }

    const std::string bad_ = FullId(1);
    const std::string good_ = FullId(2);
    TestSupport::FakeDockerEngine engine_;
    EngineProxy proxy_{engine_.SocketPath()};
};

// The name becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores.
struct ProxyCase {
    const char* name;
    Behaviour behaviour;
    Outcome outcome;  // what the engine client makes of it
};

class EngineProxyFaultTest : public EngineProxyTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(EngineProxyFaultTest, OnlyTheChosenPathMisbehavesUntilToldOtherwise)
{
    const ProxyCase& c = GetParam();
    const std::string path = EngineProxy::ContainerInspectPath(bad_);
    proxy_.SetBehaviour(path, c.behaviour);

    EXPECT_EQ(Inspect(bad_), c.outcome);
    EXPECT_EQ(Inspect(good_), Outcome::Ok) << "another container while the first misbehaves";
    // A size of exactly 1 also shows that the client did not repeat the failed request and that
    // the good container's request was not recorded here.
    EXPECT_EQ(proxy_.MisbehavedAt(path).size(), 1u);

    proxy_.SetBehaviour(path, Behaviour::Forward);
    SDK::DockerClient::ResetFaultStateForTesting();  // the client's own back-off of the object
    EXPECT_EQ(Inspect(bad_), Outcome::Ok);
    // One request was spoiled and one passed on; both count, while the recorded misbehaviours stay
    // at 1.
    EXPECT_EQ(proxy_.RequestCount(path), 2);
    EXPECT_EQ(proxy_.MisbehavedAt(path).size(), 1u);
    // Hang and Status500 return from the proxy before any upstream connection, so the engine sees
    // only the second inspection. The other three fetch the real answer first, so it sees both.
    EXPECT_EQ(engine_.RequestCount(path), c.behaviour == Behaviour::Hang || c.behaviour == Behaviour::Status500 ? 1 : 2)
        << "misbehaviours that break the engine's answer still ask the engine";
}

// Behaviours that withhold or delay bytes run into the client's time limit. CloseMidBody ends the
// connection early instead, so the client reports a bad body without waiting.
INSTANTIATE_TEST_SUITE_P(Behaviours, EngineProxyFaultTest,
                         ::testing::Values(ProxyCase{"Hang", Behaviour::Hang, Outcome::TimedOut},
                                           ProxyCase{"StallMidBody", Behaviour::StallMidBody, Outcome::TimedOut},
                                           ProxyCase{"Drip", Behaviour::Drip, Outcome::TimedOut},
                                           ProxyCase{"Status500", Behaviour::Status500, Outcome::HttpError},
                                           ProxyCase{"CloseMidBody", Behaviour::CloseMidBody, Outcome::BadBody}),
                         [](const ::testing::TestParamInfo<ProxyCase>& tested) { return tested.param.name; });

TEST_F(EngineProxyTest, PathsMatchWithoutQueryOrVersionPrefixAndBehaveWellRestoresAll)
{
    proxy_.SetBehaviour("/containers/json", Behaviour::Status500);
    proxy_.SetBehaviour("/_ping", Behaviour::Status500);
    SDK::DockerClient client(proxy_.SocketPath());
    Json::Value list;
    EXPECT_FALSE(client.ListContainers(list));
    EXPECT_EQ(client.LastStatus(), 500);

    proxy_.BehaveWell();
    // Without a list set, the fake engine answers this path with 404 and the second call would
    // fail for the wrong reason.
    engine_.SetContainerList(Json::Value(Json::arrayValue));
    EXPECT_TRUE(client.ListContainers(list));
    // Both listings count, and the one misbehaviour remains on record after BehaveWell.
    EXPECT_EQ(proxy_.RequestCount("/containers/json"), 2);
    EXPECT_EQ(proxy_.MisbehavedAt("/containers/json").size(), 1u);
}

TEST_F(EngineProxyTest, EventStreamsPassThroughUntilTheClientEndsThem)
{
    SDK::StopSignal stop;
    // The event has to be pushed after the stream opens, since a stream sends only later writes;
    // the main thread is busy inside the streaming call, so another thread does it.
    std::thread pusher([&] {
        if (engine_.WaitForEventStreams(1, kStreamOpenBoundMs)) {
            Json::Value event(Json::objectValue);
            event["id"] = "first";
            engine_.PushEvent(event);
        } else {
            // Ends the streaming call below if no stream ever opened, so that the test fails
            // instead of hanging.
            stop.Stop();
        }
    });
    SDK::DockerClient client(proxy_.SocketPath());
    std::string seen;
    const auto end = client.StreamContainerEvents(
        "",
        [&](const Json::Value& event) {
            seen = event["id"].asString();
            // Returning false ends the stream from the client's side.
            return false;
        },
        stop);
    // The thread uses locals by reference, so it must finish before they go.
    pusher.join();
    EXPECT_EQ(end, SDK::DockerClient::StreamEnd::Stopped);
    // This tells the two ways of stopping apart: if the pusher gave up, nothing was seen.
    EXPECT_EQ(seen, "first");
    // The proxy closes the engine's side once the client has gone.
    EXPECT_TRUE(TestSupport::Eventually([&] { return engine_.OpenEventStreams() == 0; }));
}

}  // namespace
