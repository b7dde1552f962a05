// The Podman client's native requests against the fake engine: the pod of a
// container from the native container and pod inspects, every way those
// answers can fall short, and how a Podman service's version is told apart.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/JsonUtils.h"
#include "sdk/PodmanClient.h"
#include "support/FakeDockerEngine.h"

namespace {

using SDK::DockerClient;
using SDK::PodmanClient;
using TestSupport::FakeDockerEngine;

// Both ids have the usual 64 characters, but 'p' is not a hex digit, so the client must take the
// pod id as the engine gives it. The JSON rows below spell the same 64 letters out, and must
// change together with kPod.
const std::string kId = std::string(64, 'c');
const std::string kPod = std::string(64, 'p');
const std::string kContainerPath = std::string(PodmanClient::kNativeApi) + "/containers/" + kId + "/json";
const std::string kPodPath = std::string(PodmanClient::kNativeApi) + "/pods/" + kPod + "/json";

Json::Value Parse(const char* text)
{
    Json::Value value;
    EXPECT_TRUE(SDK::JsonUtils::ParseJson(text, value)) << text;
    return value;
}

struct PodCase {
    const char* name;
    const char* container;  // the native container answer; nullptr: 404
    const char* pod;        // the pod answer; nullptr: 404
    bool answered;
    DockerClient::Outcome outcome;
    // What the membership must hold after the call, even when it was not answered: a pod that is
    // gone still leaves the id that the container named, without a name.
    std::string podId;
    std::string podName;
    bool isInfra;
    std::vector<std::string> requests;  // paths asked, in order
};

class PodMembershipTest : public ::testing::TestWithParam<PodCase> {
protected:
    // The fault state belongs to the class and not to one client, so a failure provoked by one
    // case could otherwise affect the next.
    void SetUp() override { DockerClient::ResetFaultStateForTesting(); }
    FakeDockerEngine engine;
};

TEST_P(PodMembershipTest, FromTheNativeContainerAndPodDocuments)
{
    const PodCase& c = GetParam();
    if (c.container != nullptr) engine.SetResponse(kContainerPath, 200, c.container);
    if (c.pod != nullptr) engine.SetResponse(kPodPath, 200, c.pod);
    PodmanClient client(engine.SocketPath());
    // Each field starts with a value that no row expects in full, so a field the call forgets to
    // reset shows up, above all for containers in no pod.
    PodmanClient::PodMembership membership{"stale", "stale", true};
    EXPECT_EQ(client.GetPodMembership(kId, membership), c.answered);
    EXPECT_EQ(client.LastOutcome(), c.outcome);
    EXPECT_EQ(membership.podId, c.podId);
    EXPECT_EQ(membership.podName, c.podName);
    EXPECT_EQ(membership.isInfra, c.isInfra);
    // Proves the order of the requests, and that the pod is asked for only after the container has
    // named one.
    EXPECT_EQ(engine.RequestLog(), c.requests);
}

using Outcome = DockerClient::Outcome;
const std::vector<std::string> kBoth = {kContainerPath, kPodPath};
const std::vector<std::string> kContainerOnly = {kContainerPath};

// A member of the wrong type counts as absent and is no error: with "Pod":7 the container is in no
// pod, the call succeeds and no second request goes out. An answer that is not an object at all is
// a BadBody. A pod name of another type leaves the name empty while the id stays.
INSTANTIATE_TEST_SUITE_P(
    Answers, PodMembershipTest,
    ::testing::Values(
        PodCase{"InAPod",
                R"({"Pod":"pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp","IsInfra":false})",
                R"({"Name":"web"})", true, Outcome::Ok, kPod, "web", false, kBoth},
        PodCase{"InfraOfAPod",
                R"({"Pod":"pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp","IsInfra":true})",
                R"({"Name":"web"})", true, Outcome::Ok, kPod, "web", true, kBoth},
        PodCase{"InNoPod", R"({"Pod":"","IsInfra":false})", nullptr, true, Outcome::Ok, "", "", false, kContainerOnly},
        PodCase{"NoPodMember", R"({"Id":"x"})", nullptr, true, Outcome::Ok, "", "", false, kContainerOnly},
        PodCase{"OddTypes", R"({"Pod":7,"IsInfra":"yes"})", nullptr, true, Outcome::Ok, "", "", false, kContainerOnly},
        PodCase{"PodNameOfAnotherType", R"({"Pod":"pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"})",
                R"({"Name":["web"]})", true, Outcome::Ok, kPod, "", false, kBoth},
        PodCase{"PodGone", R"({"Pod":"pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"})", nullptr,
                false, Outcome::NotFound, kPod, "", false, kBoth},
        PodCase{"ContainerGone", nullptr, nullptr, false, Outcome::NotFound, "", "", false, kContainerOnly},
        PodCase{"ContainerNotAnObject", R"(["Pod"])", nullptr, false, Outcome::BadBody, "", "", false, kContainerOnly}),
    [](const ::testing::TestParamInfo<PodCase>& param) { return std::string(param.param.name); });

TEST(PodmanClientTest, EmptyReferenceIsNotSent)
{
    FakeDockerEngine engine;
    PodmanClient client(engine.SocketPath());
    PodmanClient::PodMembership membership;
    Json::Value document;
    EXPECT_FALSE(client.GetPodMembership("", membership));
    EXPECT_EQ(client.LastOutcome(), Outcome::InvalidReference);
    EXPECT_FALSE(client.InspectPod("", document));
    // Refusing after a request would satisfy the checks above too; the count shows that nothing
    // reached the engine. An empty reference would otherwise leave a hole in the middle of the
    // request path.
    EXPECT_EQ(engine.TotalRequests(), 0);
}

struct VersionCase {
    const char* name;
    const char* document;
    bool podman;
};

class PodmanVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(PodmanVersionTest, ToldByTheEngineComponent)
{
    // Parse gives any valid JSON, not just objects, so the check has to cope with an array at the
    // top level.
    EXPECT_EQ(PodmanClient::IsPodmanVersion(Parse(GetParam().document)), GetParam().podman);
}

// What counts is a component named "Podman Engine", at whatever position. The version number says
// nothing, and neither does the same text outside a component's Name. In OddElements, null, a
// number, an object with a numeric Name and a nested array all have to be passed over without an
// exception.
INSTANTIATE_TEST_SUITE_P(
    Versions, PodmanVersionTest,
    ::testing::Values(
        VersionCase{"Podman", R"({"Version":"4.3.1","Components":[{"Name":"Podman Engine"},{"Name":"Conmon"}]})", true},
        VersionCase{"PodmanNotFirst", R"({"Components":[{"Name":"Conmon"},{"Name":"Podman Engine"}]})", true},
        VersionCase{"Docker", R"({"Version":"20.10.24","Components":[{"Name":"Engine"},{"Name":"containerd"}]})",
                    false},
        VersionCase{"NoComponents", R"({"Version":"4.3.1"})", false},
        VersionCase{"ComponentsNotAnArray", R"({"Components":{"Name":"Podman Engine"}})", false},
        VersionCase{"OddElements", R"({"Components":[null,7,{"Name":7},["Podman Engine"]]})", false},
        VersionCase{"NotAnObject", R"(["Podman Engine"])", false}),
    [](const ::testing::TestParamInfo<VersionCase>& param) { return std::string(param.param.name); });

}  // namespace
