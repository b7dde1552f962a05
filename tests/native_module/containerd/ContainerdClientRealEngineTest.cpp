/*
 * Checks the containerd client, the record built from its answers and the event stream against a
 * live private containerd, with the ctr command line as the second opinion. The pod fixture starts
 * a sandbox and an app container through ctr; its tests then ask the client for the same objects
 * and compare pids, labels, specs and files. Building a record needs the container, task and image
 * answers first, and a map of pids to containers after that. The event test runs the stream on a
 * second thread, which fills a locked log that the test thread waits on.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "ContainerdClient.h"
#include "ContainerdEventStream.h"
#include "ContainerdRecord.h"
#include "sdk/JsonUtils.h"
#include "sdk/ProcessUtils.h"
#include "support/PrivateContainerd.h"

namespace {

using TestSupport::CtrContainerGuard;
using TestSupport::PrivateContainerd;

// The namespace that ctr and the client must share: containerd keeps containers apart by
// namespace, so another one here would show nothing the tests made.
const char* const kNs = PrivateContainerd::kNamespace;
// The pod UID goes into both a label and the cgroup path, so the record and the cgroup parser can
// be checked against one value.
const std::string kUid = "0c1d2e3f-4a5b-4c6d-8e7f-90a1b2c3d4e5";

Containerd::Client MakeClient()
{
    return Containerd::Client(Containerd::ClientOptions{PrivateContainerd::Socket(), std::chrono::seconds(5)});
}

// Runs a container of the test image as the kubelet would place it: pod
// labels and a kubelet-style cgroup parent; extra ctr options before the image.
bool RunPodContainer(const std::string& id, const std::string& kind, const std::string& name,
                     const std::vector<std::string>& options = {})
{
    // The cgroup path ends in the pod UID and the container id, as in
    // /kubepods/besteffort/pod0c1d2e3f-.../<id>. RecordFromTheLiveData parses both back out of the
    // process's cgroup file, so the shape of this path matters.
    std::vector<std::string> args{"run",      "-d",
                                  "--label",  "io.kubernetes.pod.name=cm-pod",
                                  "--label",  "io.kubernetes.pod.namespace=cm-test",
                                  "--label",  "io.kubernetes.pod.uid=" + kUid,
                                  "--label",  "io.kubernetes.container.name=" + name,
                                  "--label",  "io.cri-containerd.kind=" + kind,
                                  "--cgroup", "/kubepods/besteffort/pod" + kUid + "/" + id};
    // ctr takes what follows the image and id as the container's command, so options added any
    // later would end up as arguments of sleep.
    args.insert(args.end(), options.begin(), options.end());
    // The main process sleeps for five minutes, so its pid and its /proc entries stay readable
    // while a test looks at them.
    args.insert(args.end(), {PrivateContainerd::kImage, id, "sleep", "300"});
    return PrivateContainerd::CtrNs(args) == 0;
}

// Reports bad JSON with EXPECT, since a fatal ASSERT needs a void function; the caller still gets
// a value and goes on. The message is cut to 200 characters because a container spec is long.
Json::Value Parse(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(SDK::JsonUtils::ParseJson(text, value)) << text.substr(0, 200);
    return value;
}

// A pod of two: a sandbox and an app container that joins its network
// namespace, removed however the test ends.
class ContainerdPodTest : public ::testing::Test {
protected:
    // The order is fixed: the sandbox must run and have a pid before the app can be told which
    // network namespace to join. A failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        REQUIRE_PRIVATE_CONTAINERD();
        sandbox_ = PrivateContainerd::UniqueId("sandbox");
        app_ = PrivateContainerd::UniqueId("app");
        // Registered before the run, so that a container left behind by a run that fails halfway
        // is removed as well.
        guard_.Add(sandbox_);
        ASSERT_TRUE(RunPodContainer(sandbox_, "sandbox", "POD"));
        sandboxPid_ = PrivateContainerd::TaskPid(sandbox_);
        // A pid of 0 would turn the namespace path below into /proc/0/ns/net, so the set-up stops
        // here instead.
        ASSERT_GT(sandboxPid_, 0);
        guard_.Add(app_);
        // For a sandbox with pid 4321 the option reads network:/proc/4321/ns/net. The network is
        // thus named by pid and not by container id, which is why the record test has to supply a
        // pid map.
        ASSERT_TRUE(RunPodContainer(app_, "container", "app",
                                    {"--with-ns", "network:/proc/" + std::to_string(sandboxPid_) + "/ns/net"}));
        appPid_ = PrivateContainerd::TaskPid(app_);
        ASSERT_GT(appPid_, 0);
    }

    std::string sandbox_;
    std::string app_;
    int sandboxPid_ = 0;
    int appPid_ = 0;
    // As a member it is destroyed with the fixture, after the test body, even when an ASSERT has
    // left that body early.
    CtrContainerGuard guard_;
};

// Takes ctr's description of each container as the expected side and holds both the list entry and
// the single lookup against it, so a field that only one of the two calls fills is noticed.
TEST_F(ContainerdPodTest, ContainersAgreeWithCtr)
{
    const Containerd::Client client = MakeClient();
    std::vector<std::string> namespaces;
    ASSERT_TRUE(client.ListNamespaces(namespaces).Ok());
    EXPECT_NE(std::find(namespaces.begin(), namespaces.end(), kNs), namespaces.end());

    std::vector<Containerd::Container> listed;
    ASSERT_TRUE(client.ListContainers(kNs, listed).Ok());
    for (const std::string& id : {sandbox_, app_}) {
        const auto found = std::find_if(listed.begin(), listed.end(), [&id](const auto& c) { return c.id == id; });
        // Fatal, because the iterator is dereferenced below.
        ASSERT_NE(found, listed.end()) << id;
        Containerd::Container got;
        ASSERT_TRUE(client.GetContainer(kNs, id, got).Ok());
        std::string info;
        ASSERT_EQ(0, PrivateContainerd::CtrNs({"containers", "info", id}, &info));
        const Containerd::Container expected = TestSupport::ContainerFromCtrInfo(info, kNs);
        for (const Containerd::Container* c : {&*found, &got}) {
            EXPECT_EQ(kNs, c->ns);
            EXPECT_EQ(expected.labels, c->labels);
            EXPECT_EQ(expected.image, c->image);
            EXPECT_EQ(expected.runtime, c->runtime);
            EXPECT_EQ(expected.snapshotter, c->snapshotter);
            EXPECT_EQ(expected.snapshotKey, c->snapshotKey);
            // Compared as parsed values, so that key order and spacing in the two texts do not
            // count.
            EXPECT_EQ(Parse(expected.specJson), Parse(c->specJson));
            EXPECT_GT(c->createdAtNanos, 0);
        }
    }
}

TEST_F(ContainerdPodTest, TasksAgreeWithCtr)
{
    const Containerd::Client client = MakeClient();
    Containerd::Task task;
    ASSERT_TRUE(client.GetTask(kNs, app_, task).Ok());
    EXPECT_EQ(app_, task.containerId);
    EXPECT_EQ(appPid_, task.pid);
    EXPECT_EQ(Containerd::TaskStatus::Running, task.status);
    EXPECT_EQ(0, task.exitedAtNanos);  // containerd sends Go's zero time while it runs

    std::vector<Containerd::Task> tasks;
    ASSERT_TRUE(client.ListTasks(kNs, tasks).Ok());
    // Gives 0 for a container without a task. That cannot pass for a match, since SetUp has
    // already required both pids to be above 0.
    const auto pidOf = [&tasks](const std::string& id) {
        const auto found =
            std::find_if(tasks.begin(), tasks.end(), [&id](const auto& t) { return t.containerId == id; });
        return found == tasks.end() ? 0 : found->pid;
    };
    EXPECT_EQ(sandboxPid_, pidOf(sandbox_));
    EXPECT_EQ(appPid_, pidOf(app_));
}

// Collects the same sources by hand that a record is built from, then checks the result against
// the pod's labels, ctr's image list and the files of the running process.
TEST_F(ContainerdPodTest, RecordFromTheLiveData)
{
    const Containerd::Client client = MakeClient();
    ContainerdRecord::Sources sources;
    ASSERT_TRUE(client.GetContainer(kNs, app_, sources.container).Ok());
    ASSERT_TRUE(client.GetTask(kNs, app_, sources.task).Ok());
    // The task is a plain value that cannot show whether it was filled, so its presence is stated
    // separately.
    sources.hasTask = true;
    // Needs the container lookup above to have succeeded: the image name comes from its answer.
    ASSERT_TRUE(client.GetImageTarget(kNs, sources.container.image, sources.imageTarget).Ok());
    sources.stateDir = PrivateContainerd::StateDir();
    std::vector<Containerd::Task> tasks;
    ASSERT_TRUE(client.ListTasks(kNs, tasks).Ok());
    // Covers the tasks of the whole namespace, so the sandbox is in it too: with pids 4321 and
    // 4400 it maps 4321 to the sandbox and 4400 to the app.
    std::map<int, std::string> containerOfPid;
    for (const Containerd::Task& task : tasks) {
        containerOfPid[task.pid] = task.containerId;
    }

    ContainerdRecord::Record record = ContainerdRecord::BuildRecord(sources);
    // A separate step after BuildRecord, which sees one container's sources only and has no pid
    // map to find the sandbox with.
    ContainerdRecord::ResolveParents(record, containerOfPid);
    const Engine::ContainerInfo& info = record.info;
    EXPECT_EQ("", record.specError);
    EXPECT_EQ("app", info.name);
    EXPECT_EQ("cm-pod", info.podName);
    EXPECT_EQ(kUid, info.podUid);
    EXPECT_FALSE(info.isPodSandbox);
    EXPECT_EQ(sandbox_, info.networkParent);
    EXPECT_EQ(appPid_, info.mainPid);
    EXPECT_TRUE(info.running);

    std::string images;
    ASSERT_EQ(0, PrivateContainerd::CtrNs({"images", "ls"}, &images));
    // An empty id would be found in any text; the prefix check below is what rules that out.
    EXPECT_NE(std::string::npos, images.find(info.imageId)) << info.imageId;
    EXPECT_EQ(0u, info.imageId.find("sha256:"));

    // The record's root folder is the one the main process sees as "/".
    struct stat fromHost {};
    struct stat fromProcess {};
    ASSERT_EQ(0, stat((info.rootfs + "/bin/busybox").c_str(), &fromHost)) << info.rootfs;
    ASSERT_EQ(0, stat(("/proc/" + std::to_string(appPid_) + "/root/bin/busybox").c_str(), &fromProcess));
    // Device and inode together name one file, so a copy of busybox with the same content
    // elsewhere would not pass.
    EXPECT_EQ(fromHost.st_dev, fromProcess.st_dev);
    EXPECT_EQ(fromHost.st_ino, fromProcess.st_ino);

    // Its processes carry the kubelet-style cgroup with its id.
    std::ifstream cgroupFile("/proc/" + std::to_string(appPid_) + "/cgroup");
    std::stringstream cgroup;
    cgroup << cgroupFile.rdbuf();
    SDK::ProcessUtils::CgroupContainer match;
    ASSERT_TRUE(SDK::ProcessUtils::ParseContainerFromCgroup(cgroup.str(), match));
    EXPECT_EQ(SDK::ProcessUtils::CgroupEngine::Containerd, match.engine);
    EXPECT_EQ(app_, match.id);
    EXPECT_EQ(kUid, match.podUid);
}

TEST(ContainerdClientRealEngineTest, GoneObjectsAreNotFound)
{
    REQUIRE_PRIVATE_CONTAINERD();
    const Containerd::Client client = MakeClient();
    const std::string id = PrivateContainerd::UniqueId("created");
    CtrContainerGuard guard;
    guard.Add(id);
    // Creating without running gives a container that has no task, so the task lookup must report
    // NotFound although the container exists.
    ASSERT_EQ(0, PrivateContainerd::CtrNs({"containers", "create", PrivateContainerd::kImage, id, "sleep", "1"}));
    Containerd::Task task;
    EXPECT_EQ(Containerd::CallResult::Code::NotFound, client.GetTask(kNs, id, task).code);
    Containerd::Container container;
    EXPECT_EQ(Containerd::CallResult::Code::NotFound, client.GetContainer(kNs, id + "-none", container).code);
    std::string digest;
    EXPECT_EQ(Containerd::CallResult::Code::NotFound, client.GetImageTarget(kNs, "no/such:image", digest).code);
    Containerd::Version version;
    ASSERT_TRUE(client.GetVersion(version).Ok());
    std::string ctrVersion;
    ASSERT_EQ(0, PrivateContainerd::Ctr({"version"}, &ctrVersion));
    // ctr prints more than the bare version, so the client's value is searched for in its output.
    EXPECT_NE(std::string::npos, ctrVersion.find(version.version)) << version.version;
}

// Events of the subscription, collected on the stream's thread.
class EventLog {
public:
    // Called on the stream's thread while the test thread waits or reads, hence the lock.
    void Add(const Containerd::Event& event)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }
    // Waits (bounded) until an event of topic for id has come; the first one.
    bool WaitFor(const std::string& topic, const std::string& id, Containerd::Event* out = nullptr)
    {
        // The predicate scans the log from its start, so an event that arrived before the call
        // counts too. False means that 20 seconds passed without a match.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const Containerd::Event& event : events_) {
                if (event.topic == topic && event.containerId == id) {
                    if (out != nullptr) {
                        *out = event;
                    }
                    return true;
                }
            }
            return false;
        });
    }
    // A copy of the topics in the order of arrival. It does not wait, so a caller first waits for
    // the last event it expects.
    std::vector<std::string> TopicsOf(const std::string& id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> topics;
        for (const Containerd::Event& event : events_) {
            if (event.containerId == id) {
                topics.push_back(event.topic);
            }
        }
        return topics;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Containerd::Event> events_;
};

TEST(ContainerdClientRealEngineTest, EventStreamFollowsAContainerLife)
{
    REQUIRE_PRIVATE_CONTAINERD();
    const Containerd::Client client = MakeClient();
    Containerd::EventStream stream(client);
    EventLog log;
    // Run blocks for as long as the subscription lasts, so it gets a thread of its own and the
    // test talks to containerd meanwhile.
    std::future<Containerd::CallResult> run =
        std::async(std::launch::async, [&] { return stream.Run([&log](const Containerd::Event& e) { log.Add(e); }); });

    CtrContainerGuard guard;
    // The subscription starts at containerd a moment after Run: containers
    // made and removed until one's creation is seen show that it is live.
    bool live = false;
    // If the subscription starts between a probe's create and delete, the log holds only the
    // delete, the first topic is not the create, and another probe is made. Only a probe seen from
    // its creation on ends the loop.
    for (int attempt = 0; attempt < 50 && !live; ++attempt) {
        const std::string probe = PrivateContainerd::UniqueId("probe");
        PrivateContainerd::CtrNs({"containers", "create", PrivateContainerd::kImage, probe});
        PrivateContainerd::CtrNs({"containers", "delete", probe});
        live = log.WaitFor("/containers/delete", probe) && !log.TopicsOf(probe).empty() &&
               log.TopicsOf(probe).front() == "/containers/create";
    }
    ASSERT_TRUE(live);

    const std::string id = PrivateContainerd::UniqueId("events");
    guard.Add(id);
    ASSERT_EQ(0, PrivateContainerd::CtrNs({"run", "-d", PrivateContainerd::kImage, id, "sleep", "300"}));
    Containerd::Event started;
    ASSERT_TRUE(log.WaitFor("/tasks/start", id, &started));
    EXPECT_EQ(PrivateContainerd::TaskPid(id), started.pid);
    EXPECT_EQ(kNs, started.ns);
    EXPECT_GT(started.timestampNanos, 0);
    // Ends the task and deletes the container, which brings the exit and delete events awaited
    // below.
    CtrContainerGuard::Remove(id);
    Containerd::Event exited;
    ASSERT_TRUE(log.WaitFor("/tasks/exit", id, &exited));
    EXPECT_EQ(started.pid, exited.pid);
    EXPECT_EQ(id, exited.processId);  // the main process, not an exec
    // 137 is 128 plus 9, the status of a process ended by SIGKILL.
    EXPECT_EQ(137u, exited.exitStatus);
    // The delete is the last event of a container's life; once it is in the log, the list compared
    // below is complete.
    ASSERT_TRUE(log.WaitFor("/containers/delete", id));
    // Compares the full list, so a missing, repeated or misplaced event fails the test.
    EXPECT_EQ((std::vector<std::string>{"/containers/create", "/tasks/create", "/tasks/start", "/tasks/exit",
                                        "/tasks/delete", "/containers/delete"}),
              log.TopicsOf(id));

    stream.Cancel();
    // Waiting with a limit first means that the get below finds its result ready.
    ASSERT_EQ(std::future_status::ready, run.wait_for(std::chrono::seconds(20)));
    EXPECT_TRUE(run.get().Ok());
}

}  // namespace
