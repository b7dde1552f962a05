/*
 * Checks the containerd engine as its users see it: listing, inspecting, confirming candidates
 * from cgroups and handing over notices, against live containerd instances. The pod fixture starts
 * the engine, waits for its stream to open and only then makes containers, so that their events
 * are seen. Notices arrive on the engine's thread and are kept in a locked list, which the tests
 * wait on before they inspect or compare. One test kills and restarts a containerd of its own to
 * watch the engine reconnect, and the last looks at Docker's containerd, whose containers must not
 * show up.
 */
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "ContainerInfo.h"
#include "ContainerdEngine.h"
#include "sdk/JsonUtils.h"
#include "sdk/ProcessUtils.h"
#include "support/ChildProcess.h"
#include "support/PrivateContainerd.h"
#include "support/RealEngine.h"

namespace {

using Containerd::ContainerdEngine;
using TestSupport::CtrContainerGuard;
using TestSupport::PrivateContainerd;
using Kind = SDK::ProcessUtils::CgroupEngine;
using Notice = ContainerdEngine::Notice;

const char* const kNs = PrivateContainerd::kNamespace;
const std::string kUid = "7c2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5";
// An upper limit and not a pause: the waits return as soon as a notice matches.
const auto kWait = std::chrono::seconds(20);

// The retry times are short so that the engine reconnects well within kWait after a restart.
Containerd::EngineOptions Options(const std::string& socket, const std::string& stateDir)
{
    Containerd::EngineOptions options;
    options.socketPath = socket;
    options.stateDir = stateDir;
    options.deadline = std::chrono::seconds(5);
    options.firstRetryMs = 100;
    options.maxRetryMs = 400;
    return options;
}

// The notices the engine hands over, collected on its thread.
class Notices {
public:
    // The returned function holds a pointer to this object, so the object must outlive the engine
    // that calls it.
    ContainerdEngine::Handoff Handoff()
    {
        return [this](Notice notice) {
            std::lock_guard<std::mutex> lock(mutex_);
            notices_.push_back(std::move(notice));
            changed_.notify_all();
        };
    }
    // Waits (bounded) for a notice that matches; the first one.
    bool WaitFor(const std::function<bool(const Notice&)>& match, Notice* out = nullptr)
    {
        // The whole list is scanned on each wake-up, older notices included, so a wait that begins
        // after the notice has come succeeds at once.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] {
            for (const Notice& notice : notices_) {
                if (match(notice)) {
                    if (out != nullptr) {
                        *out = notice;
                    }
                    return true;
                }
            }
            return false;
        });
    }
    // The flag separates the first opening of the stream from one that follows a loss. Without it,
    // a wait after a restart would be satisfied by the old opening still in the list.
    bool WaitForOpen(bool afterLoss)
    {
        return WaitFor(
            [afterLoss](const Notice& n) { return n.kind == Notice::Kind::StreamOpen && n.afterLoss == afterLoss; });
    }
    // The event is JSON in the style of Docker's events, with "Action" and "id" at the top level.
    bool WaitForAction(const std::string& action, const std::string& id, Notice* out = nullptr)
    {
        return WaitFor(
            [&](const Notice& n) {
                return n.kind == Notice::Kind::Event && n.event["Action"].asString() == action &&
                       n.event["id"].asString() == id;
            },
            out);
    }
    // The actions of one container in the order of arrival, as a copy. Call it after waiting for
    // the last action expected, since it does not wait itself.
    std::vector<std::string> ActionsOf(const std::string& id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> actions;
        for (const Notice& notice : notices_) {
            if (notice.kind == Notice::Kind::Event && notice.event["id"].asString() == id) {
                actions.push_back(notice.event["Action"].asString());
            }
        }
        return actions;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Notice> notices_;
};

// Gives an empty text when the process is gone, as the file can then not be opened.
std::string CgroupOf(int pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/cgroup");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool RunPodContainer(const std::string& id, const std::string& kind, const std::string& name,
                     const std::vector<std::string>& options = {})
{
    // The cgroup path has the kubelet's form for a burstable pod and ends in the container id, so
    // ParseContainerFromCgroup can give back the id and pod UID that the Confirm test compares.
    std::vector<std::string> args{"run",      "-d",
                                  "--label",  "io.kubernetes.pod.name=cm-engine-pod",
                                  "--label",  "io.kubernetes.pod.namespace=cm-test",
                                  "--label",  "io.kubernetes.pod.uid=" + kUid,
                                  "--label",  "io.kubernetes.container.name=" + name,
                                  "--label",  "io.cri-containerd.kind=" + kind,
                                  "--cgroup", "/kubepods/burstable/pod" + kUid + "/" + id};
    // Must stay ahead of the image: ctr treats what follows the id as the command to run.
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {PrivateContainerd::kImage, id, "sleep", "300"});
    return PrivateContainerd::CtrNs(args) == 0;
}

// A sandbox and an app joining its network namespace, started after the
// engine's stream is open so that their events are seen.
class ContainerdEngineRealTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_CONTAINERD();
        engine_ =
            std::make_unique<ContainerdEngine>(Options(PrivateContainerd::Socket(), PrivateContainerd::StateDir()));
        ASSERT_TRUE(engine_->Start(notices_.Handoff()));
        // Events sent before the subscription opens would be lost, and with them the start notice
        // that later checks wait for.
        ASSERT_TRUE(notices_.WaitForOpen(false));
        sandbox_ = PrivateContainerd::UniqueId("eng-sandbox");
        app_ = PrivateContainerd::UniqueId("eng-app");
        // Each id is registered before its run, so a run that fails halfway leaves nothing behind.
        guard_.Add(sandbox_);
        ASSERT_TRUE(RunPodContainer(sandbox_, "sandbox", "POD"));
        sandboxPid_ = PrivateContainerd::TaskPid(sandbox_);
        ASSERT_GT(sandboxPid_, 0);
        guard_.Add(app_);
        // The app joins the sandbox's network namespace through the sandbox's pid, so that pid
        // must be known first; the Inspect test expects the sandbox as its network parent.
        ASSERT_TRUE(RunPodContainer(app_, "container", "app",
                                    {"--with-ns", "network:/proc/" + std::to_string(sandboxPid_) + "/ns/net"}));
        appPid_ = PrivateContainerd::TaskPid(app_);
        ASSERT_GT(appPid_, 0);
    }
    // GoogleTest also calls this when SetUp was skipped or failed, and the engine may not have
    // been made then.
    void TearDown() override
    {
        if (engine_) {
            engine_->Stop();
        }
    }

    // Declared ahead of the engine and so destroyed after it, because the engine's thread writes
    // into it.
    Notices notices_;
    std::unique_ptr<ContainerdEngine> engine_;
    CtrContainerGuard guard_;
    std::string sandbox_;
    std::string app_;
    int sandboxPid_ = 0;
    int appPid_ = 0;
};

// Compares the engine's view with ctr's description of the same containers, field by field for the
// app and briefly for the sandbox.
TEST_F(ContainerdEngineRealTest, ListsAndInspectsWhatTheTestMade)
{
    EXPECT_TRUE(engine_->Probe());
    EXPECT_TRUE(engine_->Describe()["answers"].asBool());
    std::vector<ContainerdEngine::Listed> listed;
    ASSERT_TRUE(engine_->List(listed).Ok());
    for (const auto& expected : {std::make_pair(sandbox_, sandboxPid_), std::make_pair(app_, appPid_)}) {
        const auto found = std::find_if(listed.begin(), listed.end(),
                                        [&](const ContainerdEngine::Listed& c) { return c.id == expected.first; });
        // Fatal, because the entry is dereferenced in the next checks.
        ASSERT_NE(found, listed.end()) << expected.first;
        EXPECT_EQ(kNs, found->ns);
        EXPECT_EQ(expected.second, found->mainPid);
    }

    Notice started;
    // Inspect is called only after the start event has come, since the start time it reports is
    // compared with that event below.
    ASSERT_TRUE(notices_.WaitForAction("start", app_, &started));
    Engine::ContainerInfo info;
    ASSERT_TRUE(engine_->Inspect(app_, info).Ok());
    std::string ctrInfo;
    ASSERT_EQ(0, PrivateContainerd::CtrNs({"containers", "info", app_}, &ctrInfo));
    const Containerd::Container expected = TestSupport::ContainerFromCtrInfo(ctrInfo, kNs);
    Json::Value spec;
    ASSERT_TRUE(SDK::JsonUtils::ParseJson(expected.specJson, spec));
    EXPECT_EQ(app_, info.containerId);
    EXPECT_EQ("containerd", info.runtime);
    EXPECT_EQ(kNs, info.runtimeNamespace);
    EXPECT_EQ("app", info.name);
    EXPECT_EQ(expected.image, info.imageName);
    EXPECT_EQ(0u, info.imageId.find("sha256:"));
    EXPECT_EQ(expected.snapshotter, info.storageDriver);
    // The engine splits the command as Docker does: from ["sleep", "300"] the path is "sleep" and
    // the arguments are ["300"], hence the size of 2 against 1 + 1.
    EXPECT_EQ(spec["process"]["args"][0].asString(), info.path);
    // Fatal, so that the first argument is not read from an empty list.
    ASSERT_EQ(spec["process"]["args"].size(), info.args.size() + 1);
    EXPECT_EQ(spec["process"]["args"][1].asString(), info.args[0]);
    EXPECT_EQ(expected.labels.at("io.kubernetes.pod.name"), info.podName);
    EXPECT_EQ(kUid, info.podUid);
    EXPECT_EQ("app", info.k8sContainerName);
    EXPECT_FALSE(info.isPodSandbox);
    EXPECT_EQ(sandbox_, info.networkParent);
    EXPECT_TRUE(info.running);
    EXPECT_EQ(appPid_, info.mainPid);
    // The start time must be the event's nanosecond stamp in the engine's text form. The next
    // check keeps two empty texts from passing as equal.
    EXPECT_EQ(ContainerdEngine::FormatTime(started.event["timeNano"].asInt64()), info.startedAt);
    EXPECT_FALSE(info.startedAt.empty());
    EXPECT_TRUE(info.ports.empty());

    Engine::ContainerInfo sandbox;
    ASSERT_TRUE(engine_->Inspect(sandbox_, sandbox).Ok());
    EXPECT_TRUE(sandbox.isPodSandbox);
    // The sandbox owns the network namespace that the app joins, so it has no parent itself.
    EXPECT_EQ("", sandbox.networkParent);
    EXPECT_EQ(Containerd::CallResult::Code::NotFound, engine_->Inspect(app_ + "-none", info).code);
}

TEST_F(ContainerdEngineRealTest, ConfirmsItsCandidatesAndRefusesForeignOnes)
{
    SDK::ProcessUtils::CgroupContainer candidate;
    ASSERT_TRUE(SDK::ProcessUtils::ParseContainerFromCgroup(CgroupOf(appPid_), candidate));
    ASSERT_EQ(Kind::Containerd, candidate.engine);
    EXPECT_EQ(app_, candidate.id);
    EXPECT_EQ(kUid, candidate.podUid);
    // Refusals are asked for twice as well: a remembered answer must not turn a no into a yes.
    for (int twice = 0; twice < 2; ++twice) {  // the second answer comes from memory
        EXPECT_TRUE(engine_->Confirm(candidate));
        EXPECT_TRUE(engine_->Confirm({Kind::Containerd, sandbox_, kNs, ""}));
        EXPECT_FALSE(engine_->Confirm({Kind::Containerd, app_ + "-none", "", ""}));
        // The third value is the namespace. A known id under the wrong namespace must be refused
        // just like an unknown id.
        EXPECT_FALSE(engine_->Confirm({Kind::Containerd, app_, "default", ""}));
        EXPECT_FALSE(engine_->Confirm({Kind::Containerd, app_, "moby", ""}));
    }
    // This test's own process is on the host: whatever its cgroup reads as,
    // the engine does not own it.
    SDK::ProcessUtils::CgroupContainer self;
    // On a host whose cgroup does not read as a containerd container there is no candidate to
    // refuse, and the check is passed over.
    if (SDK::ProcessUtils::ParseContainerFromCgroup(CgroupOf(::getpid()), self) && self.engine == Kind::Containerd) {
        EXPECT_FALSE(engine_->Confirm(self));
    }
}

TEST_F(ContainerdEngineRealTest, EventsFollowTheContainersLife)
{
    ASSERT_TRUE(notices_.WaitForAction("start", app_));
    // An exec's exit is not the container's.
    ASSERT_EQ(0, PrivateContainerd::CtrNs({"tasks", "exec", "--exec-id", "cm-probe", app_, "true"}));
    ASSERT_EQ(0, PrivateContainerd::CtrNs({"tasks", "kill", "-s", "SIGKILL", app_}));
    Notice died;
    ASSERT_TRUE(notices_.WaitForAction("die", app_, &died));
    EXPECT_EQ(std::to_string(appPid_), died.event["Actor"]["Attributes"]["pid"].asString());
    // 137 is 128 plus 9, for SIGKILL. Pid and exit code are texts here, as Docker's event
    // attributes are.
    EXPECT_EQ("137", died.event["Actor"]["Attributes"]["exitCode"].asString());
    Engine::ContainerInfo stopped;
    // The container outlives its task: it can still be inspected after the kill, but it is not
    // running and its pid is 0.
    ASSERT_TRUE(engine_->Inspect(app_, stopped).Ok());
    EXPECT_FALSE(stopped.running);
    EXPECT_EQ(0, stopped.mainPid);
    CtrContainerGuard::Remove(app_);
    ASSERT_TRUE(notices_.WaitForAction("destroy", app_));
    // The single "die" proves that the exec's exit was not reported as the container's.
    EXPECT_EQ((std::vector<std::string>{"start", "die", "destroy"}), notices_.ActionsOf(app_));
    Engine::ContainerInfo gone;
    EXPECT_EQ(Containerd::CallResult::Code::NotFound, engine_->Inspect(app_, gone).code);
    // A removed container must no longer be confirmed, even with the right id and namespace.
    EXPECT_FALSE(engine_->Confirm({Kind::Containerd, app_, kNs, ""}));
}

TEST(ContainerdEngineRestartTest, ARestartedContainerdIsPickedUpAgain)
{
    REQUIRE_PRIVATE_CONTAINERD();
    // A containerd of its own, so that killing it does not disturb the instance the other tests
    // share.
    TestSupport::OwnContainerd own("containerd-engine");
    ASSERT_TRUE(own.Start());
    ContainerdEngine engine(Options(own.Socket(), own.StateDir()));
    Notices notices;
    ASSERT_TRUE(engine.Start(notices.Handoff()));
    ASSERT_TRUE(notices.WaitForOpen(false));
    ASSERT_TRUE(own.Kill());
    ASSERT_TRUE(own.Start());
    // Asks for an opening after a loss, which the first opening in the list cannot satisfy.
    ASSERT_TRUE(notices.WaitForOpen(true));
    // The new stream carries the restarted instance's events.
    const std::string id = PrivateContainerd::UniqueId("restarted");
    bool seen = false;
    // A probe may come and go before the new subscription takes effect, so further ones are made
    // until one's removal is seen.
    for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
        // Each attempt has its own id, ending in -0, -1 and so on, so a wait matches only its own
        // probe.
        const std::string probe = id + "-" + std::to_string(attempt);
        ASSERT_EQ(0, own.Ctr({"containers", "create", PrivateContainerd::kImage, probe}));
        ASSERT_EQ(0, own.Ctr({"containers", "delete", probe}));
        seen = notices.WaitFor([&probe](const Notice& n) {
            return n.kind == Notice::Kind::Event && n.event["Action"].asString() == "destroy" &&
                   n.event["id"].asString() == probe;
        });
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(engine.Probe());
    // The stream is idle and waiting at this point. Stop has to interrupt it: sitting out the five
    // second deadline would break the limit of one second.
    const auto before = std::chrono::steady_clock::now();
    engine.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

// Docker's own containerd keeps Docker's containers in "moby": an engine on
// that socket sees none of them.
TEST(ContainerdEngineDockerTest, DockersContainersAreNotDoubled)
{
    REQUIRE_REAL_ENGINE();
    const std::string socket = "/var/run/docker/containerd/containerd.sock";
    // The socket is there only where Docker runs a containerd of its own; where it uses the
    // system's, the test is skipped.
    if (::access(socket.c_str(), F_OK) != 0) {
        GTEST_SKIP() << "Docker's containerd is not on " << socket;
    }
    const std::string name = TestSupport::RealEngine::UniqueName("cd-moby");
    TestSupport::ContainerGuard guard(name);
    std::string id;
    ASSERT_EQ(0, TestSupport::RealEngine::Docker(
                     {"run", "-d", "--name", name, TestSupport::RealEngine::kImage, "sleep", "300"}, &id));
    // Start is not called: List, Inspect and Confirm work without the event stream.
    ContainerdEngine engine(Options(socket, "/var/run/docker/containerd/daemon"));
    std::vector<ContainerdEngine::Listed> listed;
    // Must be Ok, or an empty list from a failed call would pass the loop below without checking a
    // thing.
    ASSERT_TRUE(engine.List(listed).Ok());
    for (const ContainerdEngine::Listed& container : listed) {
        EXPECT_NE(id, container.id);
        EXPECT_NE("moby", container.ns);
    }
    Engine::ContainerInfo info;
    EXPECT_EQ(Containerd::CallResult::Code::NotFound, engine.Inspect(id, info).code);
    // Refused both when the candidate names Docker's namespace and when it names none, so knowing
    // the id alone does not help.
    EXPECT_FALSE(engine.Confirm({Kind::Containerd, id, "moby", ""}));
    EXPECT_FALSE(engine.Confirm({Kind::Containerd, id, "", ""}));
}

}  // namespace
