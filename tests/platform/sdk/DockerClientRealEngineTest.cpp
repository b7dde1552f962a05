/*
 * Runs the client against a real engine and checks its answers against what the docker command
 * line reports or does. The tests create containers through the command line and then read them
 * back through the client, by listing, inspecting or streaming events. Event streams run on a
 * thread of their own inside a collector, which shares its event list with the test under a mutex
 * and has to be stopped and joined before the stream's end can be read. The fixture clears the
 * shared fault state first, so that one test's back-off cannot hold up the next.
 */
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/DockerClient.h"
#include "sdk/StopSignal.h"
#include "support/Eventually.h"
#include "support/RealEngine.h"

using SDK::DockerClient;
using TestSupport::ContainerGuard;
using TestSupport::RealEngine;

namespace {

class DockerClientRealEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_REAL_ENGINE();
        // Docker's command line takes its engine from this variable, so an inherited value could
        // make it talk to a different engine than the client does.
        unsetenv("DOCKER_HOST");
        DockerClient::ResetFaultStateForTesting();
    }
};

TEST_F(DockerClientRealEngineTest, EngineAnswersInfoAndVersion)
{
    DockerClient client(RealEngine::kSocket);
    EXPECT_TRUE(client.IsConnected());
    Json::Value info;
    Json::Value version;
    EXPECT_TRUE(client.GetSystemInfo(info));
    ASSERT_TRUE(client.GetVersionInfo(version));
    std::string cliVersion;
    // The command line is the independent witness here: both sides must name the same server
    // version.
    ASSERT_EQ(0, RealEngine::Docker({"version", "--format", "{{.Server.Version}}"}, &cliVersion));
    EXPECT_EQ(cliVersion, version["Version"].asString());
}

TEST_F(DockerClientRealEngineTest, StartedContainerIsListedAndInspectedByIdAndName)
{
    const std::string name = RealEngine::UniqueName("dockerclient");
    // Made before the container, so its destructor also runs when a failing ASSERT leaves the test
    // early.
    ContainerGuard guard(name);
    std::string id;
    ASSERT_EQ(0, RealEngine::Docker({"run", "-d", "--name", name, RealEngine::kImage, "sleep", "300"}, &id));
    // A full container id has 64 hex digits; a trailing line break or extra output would break the
    // comparisons below.
    ASSERT_EQ(64u, id.size());

    DockerClient client(RealEngine::kSocket);
    Json::Value list;
    ASSERT_TRUE(client.ListContainers(list));
    int listed = 0;
    // The engine may hold other containers, so only entries with this id are counted. Exactly one
    // is expected: neither missing nor listed twice.
    for (const Json::Value& entry : list) listed += entry["Id"].asString() == id ? 1 : 0;
    EXPECT_EQ(1, listed);

    // By full id, short id and name: the engine resolves each.
    for (const std::string& reference : {id, id.substr(0, 12), name}) {
        SCOPED_TRACE(reference);
        Json::Value document;
        ASSERT_TRUE(client.InspectContainer(reference, document));
        EXPECT_EQ(id, document["Id"].asString());
        // The engine reports container names with a leading slash.
        EXPECT_EQ("/" + name, document["Name"].asString());
        EXPECT_TRUE(document["State"]["Running"].asBool());
    }
}

TEST_F(DockerClientRealEngineTest, ImageIsInspectedByIdAndByRepositoryAndTag)
{
    std::string imageId;
    ASSERT_EQ(0, RealEngine::Docker({"image", "inspect", "--format", "{{.Id}}", RealEngine::kImage}, &imageId));
    // A search from the end that may only match at position 0, which makes it a test for the
    // prefix. The prefix is 7 characters long, so substr(7) below yields the bare hex digits.
    ASSERT_EQ(0u, imageId.rfind("sha256:", 0));

    DockerClient client(RealEngine::kSocket);
    // "/" and ":" travel percent-encoded inside one segment.
    for (const std::string& reference : {std::string(RealEngine::kImage), imageId, imageId.substr(7)}) {
        SCOPED_TRACE(reference);
        Json::Value document;
        ASSERT_TRUE(client.InspectImage(reference, document));
        EXPECT_EQ(imageId, document["Id"].asString());
    }
}

TEST_F(DockerClientRealEngineTest, ReferencesThatWouldLeaveTheirSegmentFindNothing)
{
    DockerClient client(RealEngine::kSocket);
    // Put into the path unencoded, the dots would climb to another resource, "?" would start a
    // query and "#" a fragment. "../../info" could then get a valid answer from a different
    // endpoint.
    const std::vector<std::string> references = {"..", ".", "../../info", "x?all=1", "x#y", "no such name"};
    for (const std::string& reference : references) {
        SCOPED_TRACE(reference);
        Json::Value document;
        EXPECT_FALSE(client.InspectContainer(reference, document));
        EXPECT_FALSE(client.InspectImage(reference, document));
        // The same document went through both calls, so neither of them may fill it when it fails.
        EXPECT_TRUE(document.isNull());
    }
    EXPECT_TRUE(client.IsConnected());  // none of these started a back-off
    Json::Value info;
    EXPECT_TRUE(client.GetSystemInfo(info));
}

// Events of one container, collected from a stream on a thread of its own
// until the container's destroy event (or a bound) comes.
class ContainerEvents {
public:
    ContainerEvents(std::string since, std::string name) : since_(std::move(since)), name_(std::move(name))
    {
        // Started in the constructor's body, when the members the thread uses are already
        // initialised. The lambda holds this, so the object must stay where it is until the thread
        // is joined.
        thread_ = std::thread([this] {
            DockerClient client(RealEngine::kSocket);
            end_ = client.StreamContainerEvents(
                since_,
                [this](const Json::Value& event) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    events_.push_back(event);
                    const Json::Value& attributes = event["Actor"]["Attributes"];
                    // The stream may carry events of other containers, so the name is compared as
                    // well. The destroy event bears the name the container has at the end, which
                    // is the new one after a rename.
                    if (event["Action"] == "destroy" && attributes["name"].asString() == name_) destroyed_ = true;
                    // Even the destroy event does not end the stream from here; that is left to
                    // stop_, so a normal run ends as Stopped.
                    return true;
                },
                stop_);
        });
    }
    // Destroying a thread that is still joinable would terminate the process, for example after a
    // failed ASSERT that skipped the explicit Finish.
    ~ContainerEvents() { Finish(); }

    // Polls until the named container's destroy event came; false after boundMs.
    bool WaitForDestroy(long long boundMs)
    {
        return TestSupport::Eventually(
            [this] {
                std::lock_guard<std::mutex> lock(mutex_);
                return destroyed_;
            },
            std::chrono::milliseconds(boundMs));
    }
    // Stops the stream, waits for the thread and returns how the stream ended. The stop must come
    // before the join, or the join could wait for a stream nobody ends. Reading end_ needs no
    // lock, because the thread that wrote it is finished. A second call, as from the destructor,
    // skips the join and gives the same answer.
    DockerClient::StreamEnd Finish()
    {
        stop_.Stop();
        if (thread_.joinable()) thread_.join();
        return end_;
    }
    // The events of one container id, in the order they came.
    std::vector<Json::Value> Of(const std::string& id) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Json::Value> mine;
        for (const Json::Value& event : events_) {
            if (event["Actor"]["ID"].asString() == id) mine.push_back(event);
        }
        return mine;
    }

private:
    std::string since_;
    std::string name_;
    SDK::StopSignal stop_;
    // Guards events_ and destroyed_, which the stream's thread writes while the test polls;
    // mutable so that the const Of can lock it.
    mutable std::mutex mutex_;
    std::vector<Json::Value> events_;
    bool destroyed_ = false;
    // Starts as something other than Stopped, so the tests' check for Stopped passes only if the
    // stream itself returned it.
    DockerClient::StreamEnd end_ = DockerClient::StreamEnd::EngineClosed;
    std::thread thread_;
};

std::vector<std::string> Actions(const std::vector<Json::Value>& events)
{
    std::vector<std::string> actions;
    for (const Json::Value& event : events) actions.push_back(event["Action"].asString());
    return actions;
}

TEST_F(DockerClientRealEngineTest, EventStreamShowsAContainersLifeInOrderAndResumesAtAnEvent)
{
    constexpr long long kBoundMs = 30000;
    const std::string name = RealEngine::UniqueName("events");
    const std::string renamed = name + "-renamed";
    ContainerGuard guard(name);
    // The container carries either name, depending on how far the test gets, so the guard has to
    // know both.
    guard.Add(renamed);
    // From a second ago on the engine's clock (this host's): the stream
    // cannot miss the create event however late it connects.
    ContainerEvents stream(std::to_string(std::time(nullptr) - 1), renamed);
    std::string id;
    ASSERT_EQ(0, RealEngine::Docker(
                     {"run", "-d", "--network", "none", "--name", name, RealEngine::kImage, "sleep", "300"}, &id));
    ASSERT_EQ(0, RealEngine::Docker({"rename", name, renamed}));
    // Removing the running container by force stops it first, which is where the die event ahead
    // of destroy comes from.
    ASSERT_EQ(0, RealEngine::Docker({"rm", "-f", renamed}));
    ASSERT_TRUE(stream.WaitForDestroy(kBoundMs)) << "no destroy event";
    EXPECT_EQ(DockerClient::StreamEnd::Stopped, stream.Finish());

    const std::vector<std::string> expected = {"create", "start", "rename", "die", "destroy"};
    const std::vector<Json::Value> events = stream.Of(id);
    // The whole list is compared, so a missing, repeated, additional or misplaced event of this
    // container fails the test.
    EXPECT_EQ(expected, Actions(events));
    for (const Json::Value& event : events) EXPECT_EQ("container", event["Type"].asString());
    // Calling front() on an empty vector is undefined, so the test must end here if nothing came.
    ASSERT_FALSE(events.empty());

    // Resumed at the create event's own time, the engine replays from it on,
    // that event included.
    const std::string since = DockerClient::EventSince(events.front());
    ASSERT_FALSE(since.empty());
    // The container is gone by now, so what this second stream collects about it can only be the
    // engine's replay of past events.
    ContainerEvents resumed(since, renamed);
    ASSERT_TRUE(resumed.WaitForDestroy(kBoundMs));
    EXPECT_EQ(DockerClient::StreamEnd::Stopped, resumed.Finish());
    EXPECT_EQ(expected, Actions(resumed.Of(id)));
}

}  // namespace
