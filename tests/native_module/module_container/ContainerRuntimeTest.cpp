// The per-engine object against the fake engine: how engines are found from
// the settings and the environment, the probe that picks up a late engine and
// notices one that went, the description the reports carry, the completion
// of a record (its runtime, a Podman container's pod), and the event actions
// of both engines' spellings.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ContainerInfo.h"
#include "ContainerRuntime.h"
#include "DockerApiRuntime.h"
#include "EngineActions.h"
#include "RuntimeDiscovery.h"
#include "sdk/DockerClient.h"
#include "sdk/JsonUtils.h"
#include "sdk/PodmanClient.h"
#include "support/FakeDockerEngine.h"
#include "support/LogCapture.h"

namespace {

using Engine::ContainerRuntime;
using Kind = ContainerRuntime::Kind;
using TestSupport::FakeDockerEngine;
using TestSupport::LogCapture;

// Sets or unsets an environment variable for the lifetime of the object.
class ScopedVariable {
public:
    // Saves the variable's present value before changing it, so that the destructor can put it
    // back. The name is kept as a bare pointer and must outlive the object; the callers here pass
    // string literals.
    ScopedVariable(const char* name, const char* value) : name_(name)
    {
        // The old value is copied before setenv or unsetenv runs, because the pointer getenv
        // returns may no longer be valid after the environment changes.
        if (const char* old = std::getenv(name)) previous_ = old;
        value == nullptr ? unsetenv(name) : setenv(name, value, 1);
    }
    // A variable that was set to an empty string is set to empty again, while one that did not
    // exist is removed.
    ~ScopedVariable() { previous_ ? setenv(name_, previous_->c_str(), 1) : unsetenv(name_); }
    // A copy would restore the variable a second time, possibly over a value set in between.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    // Holds no value when the variable was unset, which is different from holding an empty string.
    std::optional<std::string> previous_;
};

// One row of the discovery table: what the settings and the two variables say, and what must come
// of it. A setting without a value was not given, while an empty one turns its engine off.
struct DiscoveryCase {
    // Becomes part of the test's name, so it must be unique within the table and use only letters,
    // digits and underscores.
    const char* name;
    std::optional<std::string> dockerSetting;
    std::optional<std::string> podmanSetting;
    const char* dockerHost;     // nullptr: unset
    const char* containerHost;  // nullptr: unset
    std::string found;          // "kind@socket" of each engine, in order
    int warnings;
};

class RuntimeDiscoveryTest : public ::testing::TestWithParam<DiscoveryCase> {};

// Both variables are put in place before the search, even when a row wants them unset, so that the
// values of the machine running the test cannot change the result.
TEST_P(RuntimeDiscoveryTest, FindsEachEngineAsItsToolsDo)
{
    const DiscoveryCase& c = GetParam();
    ScopedVariable dockerHost("DOCKER_HOST", c.dockerHost);
    ScopedVariable containerHost("CONTAINER_HOST", c.containerHost);
    // Must exist before the search, whose warnings are counted below.
    LogCapture log;
    std::string found;
    for (const auto& runtime : Engine::RuntimeDiscovery::Find(c.dockerSetting, c.podmanSetting)) {
        // Joins the engines with single spaces, as in "docker@/d.sock podman@/p.sock". The one
        // comparison then checks kinds, sockets, number and order together, and no engine at all
        // gives an empty string.
        found += std::string(found.empty() ? "" : " ") + runtime->Name() + "@" + runtime->Socket();
    }
    EXPECT_EQ(found, c.found);
    int warnings = 0;
    // Counts warnings whatever their text, so an unexpected one fails the rows that expect 0.
    for (const auto& entry : log.Entries()) warnings += entry.priority == Poco::Message::PRIO_WARNING ? 1 : 0;
    EXPECT_EQ(warnings, c.warnings);
}

const std::optional<std::string> kUnset;
const std::string kDefaults = "docker@/var/run/docker.sock podman@/run/podman/podman.sock";

// An empty variable counts as unset, and a setting wins over its variable. The ssh address is not
// a local socket, so Podman keeps its default and one warning is logged. When DOCKER_HOST names
// Podman's default socket, both engines would share it: one runtime remains, of the podman kind,
// with one warning.
INSTANTIATE_TEST_SUITE_P(
    Sources, RuntimeDiscoveryTest,
    ::testing::Values(DiscoveryCase{"Defaults", kUnset, kUnset, nullptr, nullptr, kDefaults, 0},
                      DiscoveryCase{"EnvironmentEmpty", kUnset, kUnset, "", "", kDefaults, 0},
                      DiscoveryCase{"Variables", kUnset, kUnset, "unix:///d.sock", "unix:///p.sock",
                                    "docker@/d.sock podman@/p.sock", 0},
                      DiscoveryCase{"SettingsWinOverVariables", std::string("/sd.sock"), std::string("/sp.sock"),
                                    "unix:///d.sock", "unix:///p.sock", "docker@/sd.sock podman@/sp.sock", 0},
                      DiscoveryCase{"EmptySettingTurnsDockerOff", std::string(), kUnset, "unix:///d.sock", nullptr,
                                    "podman@/run/podman/podman.sock", 0},
                      DiscoveryCase{"EmptySettingTurnsPodmanOff", kUnset, std::string(), nullptr, "unix:///p.sock",
                                    "docker@/var/run/docker.sock", 0},
                      DiscoveryCase{"BothOff", std::string(), std::string(), nullptr, nullptr, "", 0},
                      DiscoveryCase{"RemotePodmanIgnored", kUnset, kUnset, nullptr,
                                    "ssh://core@host/run/podman/podman.sock", kDefaults, 1},
                      DiscoveryCase{"DockerHostAtPodmansSocketIsPodman", kUnset, kUnset,
                                    "unix:///run/podman/podman.sock", nullptr, "podman@/run/podman/podman.sock", 1}),
    [](const ::testing::TestParamInfo<DiscoveryCase>& param) { return std::string(param.param.name); });

// containerd is found through the maker its library registers: on its
// default socket, on the one its setting names, or not at all when the
// setting is empty; its namespaces setting is split at commas. Without a
// maker (a build without gRPC) a named socket is ignored with one warning.
struct ContainerdDiscoveryCase {
    const char* name;
    // Whether a maker is set before the search; false plays a build without the containerd
    // library.
    bool registered;
    std::optional<std::string> socket;
    std::optional<std::string> namespaces;
    const char* found;           // "" when no containerd runtime is made
    // Stays "(none)" when the maker was not called, and is empty when it was called with no
    // namespaces, which stands for all of them.
    const char* namespacesMade;  // the namespaces the maker was given, joined by "|"
    int warnings;
};

class ContainerdDiscoveryTest : public ::testing::TestWithParam<ContainerdDiscoveryCase> {
protected:
    // The maker is set through a static function and would outlive the test, so it is taken back
    // to keep later tests from finding containerd through it.
    void TearDown() override { Engine::RuntimeDiscovery::SetContainerdMaker(nullptr); }
    // Plays the containerd library's maker: notes the namespaces it was given and returns a
    // runtime of the containerd kind. A Docker API runtime serves here because the test reads only
    // its name and socket. It is static so that its address can be handed over as a plain
    // function.
    static std::unique_ptr<ContainerRuntime> Make(const std::string& socket, const std::vector<std::string>& names)
    {
        // Drops the "(none)" mark, so a call with an empty list leaves an empty string behind.
        made.clear();
        for (const std::string& name : names) made += (made.empty() ? "" : "|") + name;
        return std::make_unique<Engine::DockerApiRuntime>(Kind::Containerd, socket);
    }
    // Static because Make has no fixture object to write to; each test sets it afresh before the
    // search.
    static std::string made;
};
std::string ContainerdDiscoveryTest::made;

TEST_P(ContainerdDiscoveryTest, FindsContainerdThroughItsMaker)
{
    const ContainerdDiscoveryCase& c = GetParam();
    Engine::RuntimeDiscovery::SetContainerdMaker(c.registered ? &ContainerdDiscoveryTest::Make : nullptr);
    // The mark that shows the maker was not called.
    made = "(none)";
    LogCapture log;
    std::string found;
    // The two empty settings turn Docker and Podman off, so only containerd can appear in the
    // result.
    for (const auto& runtime : Engine::RuntimeDiscovery::Find(std::string(), std::string(), c.socket, c.namespaces)) {
        found += std::string(found.empty() ? "" : " ") + runtime->Name() + "@" + runtime->Socket();
    }
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(made, c.namespacesMade);
    EXPECT_EQ(log.Count("built without containerd"), c.warnings);
}

const char* const kDefaultContainerd = "containerd@/run/containerd/containerd.sock";

// " k8s.io, default,, " splits into four pieces; trimming leaves two names and two blanks, the
// blanks are dropped, and the maker gets "k8s.io|default". " , " leaves nothing, so the maker gets
// an empty list. Without a maker only a socket named in the settings is worth a warning; the
// default one is passed over silently.
INSTANTIATE_TEST_SUITE_P(
    Settings, ContainerdDiscoveryTest,
    ::testing::Values(
        ContainerdDiscoveryCase{"DefaultSocketEveryNamespace", true, kUnset, kUnset, kDefaultContainerd, "", 0},
        ContainerdDiscoveryCase{"K3sSocket", true, std::string("/run/k3s/containerd/containerd.sock"), kUnset,
                                "containerd@/run/k3s/containerd/containerd.sock", "", 0},
        ContainerdDiscoveryCase{"EmptySettingTurnsItOff", true, std::string(), kUnset, "", "(none)", 0},
        ContainerdDiscoveryCase{"NamespacesSplitAndTrimmed", true, kUnset, std::string(" k8s.io, default,, "),
                                kDefaultContainerd, "k8s.io|default", 0},
        ContainerdDiscoveryCase{"BlankNamespacesWatchEvery", true, kUnset, std::string(" , "), kDefaultContainerd, "",
                                0},
        ContainerdDiscoveryCase{"NoMakerDefaultIsSilent", false, kUnset, kUnset, "", "(none)", 0},
        ContainerdDiscoveryCase{"NoMakerNamedSocketIsWarned", false, std::string("/run/c.sock"), kUnset, "", "(none)",
                                1}),
    [](const ::testing::TestParamInfo<ContainerdDiscoveryCase>& param) { return std::string(param.param.name); });

class ContainerRuntimeTest : public ::testing::Test {
protected:
    // The client's fault state is static and shared by the tests of this program. It is reset
    // before and after each one, so that a test whose engine does not answer cannot affect the
    // next.
    void SetUp() override { SDK::DockerClient::ResetFaultStateForTesting(); }
    void TearDown() override { SDK::DockerClient::ResetFaultStateForTesting(); }

    // Builds a /version answer. The first component's name is what tells a Podman service ("Podman
    // Engine") from another engine; the version numbers are the same for both.
    static Json::Value Version(const char* engineComponent)
    {
        Json::Value version;
        version["Version"] = "4.3.1";
        version["ApiVersion"] = "1.41";
        version["Components"][0]["Name"] = engineComponent;
        return version;
    }

    // A new engine for each test, with no /version answer until the test gives it one.
    FakeDockerEngine engine;
};

// An engine that does not answer at the start is picked up by the first
// probe that gets an answer, once; one that stops answering is noticed and
// picked up again when it is back.
TEST_F(ContainerRuntimeTest, ProbePicksUpALateEngineOnceAndNoticesItGoing)
{
    LogCapture log;
    Engine::DockerApiRuntime runtime(Kind::Podman, engine.SocketPath());
    // Probe returns true only when the engine goes from not answering to answering. False
    // therefore means either "no answer" or "nothing new", and Status tells which.
    EXPECT_FALSE(runtime.Probe()) << "no /version answer yet";
    EXPECT_FALSE(runtime.Status().answers);
    EXPECT_FALSE(runtime.Status().everAnswered);

    engine.SetJson("/version", Version("Podman Engine"));
    EXPECT_TRUE(runtime.Probe());
    EXPECT_FALSE(runtime.Probe()) << "already answering";
    const ContainerRuntime::State up = runtime.Status();
    EXPECT_TRUE(up.answers);
    EXPECT_TRUE(up.podmanService);
    EXPECT_EQ(up.version, "4.3.1");
    EXPECT_EQ(up.apiVersion, "1.41");
    EXPECT_EQ(log.Count("podman engine answers on " + engine.SocketPath() + " (version 4.3.1, API 1.41)"), 1);

    engine.RemoveResponse("/version");
    EXPECT_FALSE(runtime.Probe());
    EXPECT_FALSE(runtime.Status().answers);
    // Losing the engine clears the version but not the memory that it once answered.
    EXPECT_TRUE(runtime.Status().everAnswered);
    EXPECT_EQ(runtime.Status().version, "");
    EXPECT_EQ(log.Count("stopped answering"), 1);
    engine.SetJson("/version", Version("Podman Engine"));
    EXPECT_TRUE(runtime.Probe());
    // Covers the whole test: a Podman service on a Podman runtime's socket gives no mismatch
    // warning.
    EXPECT_EQ(log.Count("served by"), 0);
}

TEST_F(ContainerRuntimeTest, AnEngineOfAnotherKindOnTheSocketIsWarnedAbout)
{
    engine.SetJson("/version", Version("Podman Engine"));
    LogCapture log;
    Engine::DockerApiRuntime docker(Kind::Docker, engine.SocketPath());
    // The mismatch is only warned about; the engine still counts as picked up.
    EXPECT_TRUE(docker.Probe());
    EXPECT_EQ(log.Count("the docker socket " + engine.SocketPath() + " is served by a Podman service"), 1);
}

TEST_F(ContainerRuntimeTest, DescribesItselfForTheReports)
{
    Engine::DockerApiRuntime runtime(Kind::Docker, engine.SocketPath());
    Json::Value expected;
    expected["kind"] = "docker";
    expected["socket"] = engine.SocketPath();
    expected["answers"] = false;
    expected["version"] = "";
    expected["apiVersion"] = "";
    // Compares the whole object, so a missing or extra key fails too. Before any answer the
    // versions are present but empty.
    EXPECT_EQ(runtime.Describe(), expected);
    engine.SetJson("/version", Version("Engine"));
    runtime.Probe();
    expected["answers"] = true;
    expected["version"] = "4.3.1";
    expected["apiVersion"] = "1.41";
    EXPECT_EQ(runtime.Describe(), expected);
}

// Each engine's clients go to its own socket only, whatever DOCKER_HOST says.
TEST_F(ContainerRuntimeTest, ClientsTalkToTheEnginesOwnSocket)
{
    FakeDockerEngine other;
    TestSupport::ScopedDockerHost elsewhere(other.SocketPath());
    for (const Kind kind : {Kind::Docker, Kind::Podman}) {
        Engine::DockerApiRuntime runtime(kind, engine.SocketPath());
        EXPECT_EQ(runtime.Factory()()->GetSocketPath(), engine.SocketPath());
        // The cast gives null for a client that is not a Podman one, so the comparison checks both
        // ways: Podman gets the Podman client and Docker does not.
        EXPECT_EQ(dynamic_cast<SDK::PodmanClient*>(runtime.Factory()().get()) != nullptr, kind == Kind::Podman);
    }
}

struct RecordCase {
    const char* name;
    Kind kind;
    const char* native;  // the native container answer; nullptr: 404
    // False only when Podman gives no native answer; the runtime's name is filled in even then.
    bool completed;
    std::string runtime;
    std::string podName;
    std::string podUid;
    bool isPodSandbox;
};

// The parameter comes through WithParamInterface because the fixture already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class CompleteRecordTest : public ContainerRuntimeTest, public ::testing::WithParamInterface<RecordCase> {};

// A record gets its engine's name; a Podman container's pod comes from the
// native endpoints and replaces nothing when it is in no pod (nor when Podman
// cannot say).
TEST_P(CompleteRecordTest, SetsTheRuntimeAndAPodmanContainersPod)
{
    const RecordCase& c = GetParam();
    const std::string id(64, 'a');
    const std::string pod(64, 'b');
    if (c.native != nullptr) {
        engine.SetResponse(std::string(SDK::PodmanClient::kNativeApi) + "/containers/" + id + "/json", 200, c.native);
    }
    Json::Value podDocument;
    podDocument["Name"] = "web";
    // Served in every case, so a pod name that stays "from-label" is not due to a missing pod
    // document.
    engine.SetJson(std::string(SDK::PodmanClient::kNativeApi) + "/pods/" + pod + "/json", podDocument);

    Engine::ContainerInfo info;
    info.containerId = id;
    // A value set beforehand, to tell a replaced pod name from one left alone.
    info.podName = "from-label";
    Engine::DockerApiRuntime runtime(c.kind, engine.SocketPath());
    EXPECT_EQ(runtime.CompleteRecord(info), c.completed);
    EXPECT_EQ(info.runtime, c.runtime);
    EXPECT_EQ(info.podName, c.podName);
    EXPECT_EQ(info.podUid, c.podUid);
    EXPECT_EQ(info.isPodSandbox, c.isPodSandbox);
    if (c.kind == Kind::Docker) {
        EXPECT_EQ(engine.TotalRequests(), 0) << "Docker needs no native request";
    }
}

// Must equal both the id spelled out in the JSON below and the one the test builds its pod address
// from.
const std::string kPodId(64, 'b');

// In PodmanInAPod the container's answer gives the pod's id, the pod's document gives "web", and
// that replaces "from-label". An empty "Pod" or a 404 leaves the label's name and an empty podUid,
// but only the 404 makes the completion report false.
INSTANTIATE_TEST_SUITE_P(
    Records, CompleteRecordTest,
    ::testing::Values(
        RecordCase{"Docker", Kind::Docker, nullptr, true, "docker", "from-label", "", false},
        RecordCase{"PodmanInAPod", Kind::Podman,
                   R"({"Pod":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","IsInfra":false})",
                   true, "podman", "web", kPodId, false},
        RecordCase{"PodmanInfra", Kind::Podman,
                   R"({"Pod":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","IsInfra":true})", true,
                   "podman", "web", kPodId, true},
        RecordCase{"PodmanInNoPod", Kind::Podman, R"({"Pod":"","IsInfra":false})", true, "podman", "from-label", "",
                   false},
        RecordCase{"PodmanCannotSay", Kind::Podman, nullptr, false, "podman", "from-label", "", false}),
    [](const ::testing::TestParamInfo<RecordCase>& param) { return std::string(param.param.name); });

struct ActionCase {
    const char* name;
    const char* action;
    const char* canonical;
};

class EngineActionsTest : public ::testing::TestWithParam<ActionCase> {};

TEST_P(EngineActionsTest, PodmansSpellingsMeanDockersActions)
{
    EXPECT_EQ(Engine::EngineActions::Canonical(GetParam().action), GetParam().canonical);
}

// Only "died" and "remove" are translated, to "die" and "destroy"; other actions pass through
// unchanged, the empty one included. "Died" and "removed" show that the match is on the whole word
// and minds the case.
INSTANTIATE_TEST_SUITE_P(
    Actions, EngineActionsTest,
    ::testing::Values(ActionCase{"Died", "died", "die"}, ActionCase{"Remove", "remove", "destroy"},
                      ActionCase{"Die", "die", "die"}, ActionCase{"Destroy", "destroy", "destroy"},
                      ActionCase{"Start", "start", "start"}, ActionCase{"Rename", "rename", "rename"},
                      ActionCase{"Create", "create", "create"}, ActionCase{"Empty", "", ""},
                      ActionCase{"CaseKept", "Died", "Died"}, ActionCase{"Prefixed", "removed", "removed"}),
    [](const ::testing::TestParamInfo<ActionCase>& param) { return std::string(param.param.name); });

}  // namespace
