// The event stream through the whole path, the collection task on its own
// thread and the fake engine behind it: what happens before the first stream
// opens, and a stop while the reader is asking the engine after a reconnect.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ContainerTask.h"
#include "ContainerTaskTestKit.h"
#include "framework/Engine.h"
#include "framework/Module.h"
#include "sdk/DockerClient.h"
#include "support/Eventually.h"
#include "support/FakeDockerEngine.h"
#include "support/Fixtures.h"

namespace {

using TestKit::Id64;
using TestKit::Probe;

// A collection task on its own thread, in an agent whose Docker is the fake
// (the task may find the host's other engines too); the watcher subscribes
// to containers once the engine answers.
class StreamThreadTest : public ::testing::Test {
protected:
    void SetUp() override { SDK::DockerClient::ResetFaultStateForTesting(); }
    void TearDown() override
    {
        agent.StopTasks();
        SDK::DockerClient::ResetFaultStateForTesting();
    }

    // Serves the containers of ids, running, and lists them.
    void Serve(const std::vector<std::string>& ids)
    {
        const Json::Value image = TestSupport::DockerFixture("image-busybox.json");
        Json::Value list(Json::arrayValue);
        for (const std::string& id : ids) {
            Json::Value served = TestSupport::DockerFixture("container-first.json");
            served["Id"] = id;
            served["GraphDriver"]["Data"]["MergedDir"] = "/";
            fake.SetContainer(id, served);
            fake.SetImage(served["Image"].asString(), image);
            list.append(Json::Value(Json::objectValue))["Id"] = id;
        }
        fake.SetContainerList(list);
        fake.SetJson("/info", Json::Value(Json::objectValue));
    }
    void StartAndSubscribe()
    {
        watcher = probes.Add("stream_thread_watcher");
        probes.Add("procs_real_task");
        probes.Add("data_comm_report_task");
        auto* module = new Framework::Module("stream_thread_module");
        task = new Engine::ContainerTask();
        module->RegisterTask(task, false);
        agent.AddModule(module);
        agent.StartTasks();
        ASSERT_TRUE(TestSupport::Eventually([&] { return task->IsDockerConnected(); }));
        auto* subscribe = new Engine::ContainerRegisterMessage();
        subscribe->sender = watcher;
        subscribe->wantContainers = true;
        task->EnqueueMsg(std::shared_ptr<Framework::Message>(subscribe));
    }
    // The watcher's messages of id with this added, so far; the host's
    // other engines (found by the task's discovery) may add their own.
    int Lines(const std::string& id, bool added)
    {
        int count = 0;
        for (const Probe::ContainerEvent& event : watcher->Drain()) {
            count += event.added == added && event.info->containerId == id ? 1 : 0;
        }
        return count;
    }
    int InspectionsOf(const std::vector<std::string>& ids) const
    {
        int count = 0;
        for (const std::string& id : ids) count += fake.RequestCount("/containers/" + id + "/json");
        return count;
    }

    TestSupport::FakeDockerEngine fake;
    TestSupport::ScopedDockerHost host{fake.SocketPath()};
    TestKit::ProbeModule probes;
    Framework::Engine agent;
    Probe* watcher = nullptr;
    Engine::ContainerTask* task = nullptr;
};

// The list is taken when collection starts; the stream opens later. A
// container removed in between is on neither: the first stream's
// reconciliation finds it gone (no refresh would: its root stays).
TEST_F(StreamThreadTest, ARemovalBeforeTheFirstStreamOpensIsAnnounced)
{
    const std::string kept = Id64('1');
    const std::string removed = Id64('2');
    Serve({kept, removed});
    fake.SetDelayMs("/events", 1000);
    StartAndSubscribe();
    ASSERT_TRUE(TestSupport::Eventually([&] { return Lines(kept, true) == 1 && Lines(removed, true) == 1; }))
        << "the snapshot";
    ASSERT_EQ(fake.OpenEventStreams(), 0) << "the stream is still on its way";
    // Gone while no stream was open: no event will tell.
    fake.RemoveResponse("/containers/" + removed + "/json");
    Json::Value list(Json::arrayValue);
    list.append(Json::Value(Json::objectValue))["Id"] = kept;
    fake.SetContainerList(list);

    ASSERT_TRUE(TestSupport::Eventually([&] { return Lines(removed, false) == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(Lines(kept, false), 0);
    std::shared_ptr<Engine::ContainerInfo> info;
    EXPECT_FALSE(task->GetContainer(removed, info));
    EXPECT_TRUE(task->GetContainer(kept, info));
}

// A reconnect asks the engine about every cached container; the stop does
// not wait for that to end.
TEST_F(StreamThreadTest, StopCutsShortTheEngineRequestsOfAReconnect)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 32; ++i) {
        std::string id = Id64('a');
        id.replace(0, 2, (i < 10 ? "0" : "") + std::to_string(i));
        ids.push_back(id);
    }
    Serve(ids);
    StartAndSubscribe();
    ASSERT_TRUE(TestSupport::Eventually([&] {
        int announced = 0;
        for (const std::string& id : ids) announced += Lines(id, true);
        return announced == static_cast<int>(ids.size());
    })) << "the snapshot";
    ASSERT_TRUE(fake.WaitForEventStreams(1, 20000));
    // Let the first stream's reconciliation (a list) end before the engine
    // slows.
    ASSERT_TRUE(TestSupport::Eventually([&] { return fake.RequestCount("/containers/json") >= 2; }));
    for (const std::string& id : ids) fake.SetDelayMs("/containers/" + id + "/json", 300);
    const int before = InspectionsOf(ids);
    fake.EndEventStreams();
    ASSERT_TRUE(TestSupport::Eventually([&] { return InspectionsOf(ids) >= before + 2; }))
        << "the reconnect's requests have begun";

    const auto stopping = std::chrono::steady_clock::now();
    agent.StopTasks();
    const long long stopMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopping).count();
    const int asked = InspectionsOf(ids) - before;
    std::printf("[ figures  ] stop during a reconnect's requests: %lld ms, %d of %zu containers asked\n", stopMs, asked,
                ids.size());
    EXPECT_LE(asked, 8) << "the stop ended the requests (300 ms each) within a few of them";
}

}  // namespace
