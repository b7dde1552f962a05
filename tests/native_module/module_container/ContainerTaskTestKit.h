#pragma once

// Helpers shared by the collection-task and process-task tests: process
// records, records put straight into a task's cache, the report's kind, a
// scripted full-scan task, and the fixtures that drive a collection task
// against a scripted engine.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <Poco/RWLock.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include "ContainerInfo.h"
#include "ContainerTask.h"
#include "HandBackMessage.h"
#include "process_collect/ProcsFullTask.h"
#include "process_collect/ProcsMessage.h"
#include "sdk/JsonUtils.h"
#include "sdk/ProcessUtils.h"
#include "sdk/TimeUtils.h"
#include "support/ChildProcess.h"
#include "support/Fixtures.h"
#include "support/ModuleProbe.h"
#include "support/ScriptedDockerClient.h"
#include "support/TestIds.h"

namespace TestKit {

// The doubles and id makers of tests/support, under the names these tests
// use.
using TestSupport::DeadPid;
using TestSupport::Id64;
using TestSupport::Probe;
using TestSupport::ProbeModule;

// A probe that stands for the collection task: it also takes the
// postponed-process task's hand-backs, each record as one ProcEvent (added
// true) in the message's order, and counts the messages.
class HandBackProbe : public Probe, public Engine::AbstructMessage<Engine::HandBackMessage>::Receiver {
public:
    using Probe::Probe;
    using Probe::Receive;
    int Receive(const Engine::HandBackMessage& message) override
    {
        ++handBacks;
        for (const auto& proc : message.procs) {
            procs.push_back(ProcEvent{true, proc});
        }
        return 0;
    }
    int handBacks = 0;
};

// Registers a HandBackProbe named "container_collect_task" with probes.
inline HandBackProbe* AddCollector(ProbeModule& probes)
{
    auto* probe = new HandBackProbe("container_collect_task");
    probes.RegisterTask(probe, false);
    return probe;
}

// A process record as the process collection module delivers it, with aux
// values that are easy to recognise.
inline std::shared_ptr<Engine::ProcsMessage::procInfo> MakeProc(int pid, const std::string& containerId,
                                                                const std::string& commName,
                                                                const std::string& processPath)
{
    auto info = std::make_shared<Engine::ProcsMessage::procInfo>();
    info->pid = pid;
    info->auxId = 0xfedcba98u;
    info->processPath = processPath;
    info->auxValue = 0x0123456789abcdefull;
    info->commName = commName;
    info->containerId = containerId;
    return info;
}

// The start time of pid, as the process collection module reports it in
// auxValue; 0 when it cannot be read.
inline uint64_t StartTime(int pid)
{
    uint64_t ticks = 0;
    SDK::ProcessUtils::GetProcessStartTime(pid, ticks);
    return ticks;
}

// Takes the results of the task's inspection workers until none is under
// way, as the task's own passes would; a test fails when they do not all
// come within 10 s.
inline void SettleInspections(Engine::ContainerTask& task)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        task.TakeInspections();
        if (task.InspectionsUnderWay() == 0) {
            return;
        }
        if (std::chrono::steady_clock::now() > giveUp) {
            ADD_FAILURE() << task.InspectionsUnderWay() << " inspections still under way";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The command name pid has now (/proc/<pid>/comm without its line end);
// empty when it cannot be read.
inline std::string CommOf(int pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(file, comm);
    return comm;
}

// Stores a ready record in the task's cache, as the cache would hold it.
inline std::shared_ptr<Engine::ContainerInfo> PutContainer(Engine::ContainerTask& task, const std::string& id,
                                                           bool running, const std::string& rootfs = "/")
{
    auto info = std::make_shared<Engine::ContainerInfo>();
    info->containerId = id;
    info->name = "name-" + id.substr(0, 6);
    info->imageName = "image-of-" + id.substr(0, 6);
    info->imageId = "sha256:image";
    info->running = running;
    info->rootfs = rootfs;
    Poco::ScopedWriteRWLock guard(task.cache.containersLock);
    task.cache.containers[id] = info;
    return info;
}

// The "container_type" of a report's payload; "<not json>" or "<missing>"
// when the payload has none.
inline std::string ReportKind(const std::string& payload)
{
    Json::Value document;
    if (!SDK::JsonUtils::ParseJson(payload, document) || !document.isObject()) {
        return "<not json>";
    }
    return document.get("container_type", "<missing>").asString();
}

// The full-scan task of the process collection module, with a scripted map.
class ScriptedFullTask : public Engine::ProcsFullTask {
public:
    int GetProcsMap(std::map<int, std::shared_ptr<Engine::ProcsMessage::procInfo>>& map) override
    {
        map = processes;
        return static_cast<int>(map.size());
    }
    std::map<int, std::shared_ptr<Engine::ProcsMessage::procInfo>> processes;
};

// A collection task driven on the test thread, whose cache asks a scripted
// engine that answers the host query, and the module that owns the probes
// each fixture adds for the tasks the collection task sends to.
class TaskTest : public ::testing::Test {
protected:
    TaskTest()
    {
        engine.SetSystemInfo(Json::Value(Json::objectValue));
        // An engine that lists nothing: a record it was not given is one it
        // does not know, and the refresh drops it.
        engine.SetContainerList(Json::Value(Json::arrayValue));
        task.cache.SetClientFactory(engine.ClientFactory());
    }

    // Loads the first container fixture into document and serves its image
    // under the image id the document names and under the image's name.
    void LoadFirstContainer()
    {
        document = TestSupport::DockerFixture("container-first.json");
        const Json::Value image = TestSupport::DockerFixture("image-busybox.json");
        engine.SetImage(document["Image"].asString(), image);
        engine.SetImage("velmora-test/busybox:latest", image);
    }
    // document as the inspection of id, running or not, with a root file
    // system that exists here so that refreshes keep the record.
    Json::Value Served(const std::string& id, bool running) const
    {
        Json::Value served = document;
        served["Id"] = id;
        served["State"]["Running"] = running;
        served["GraphDriver"]["Data"]["MergedDir"] = "/";
        return served;
    }
    // Serves Served(id, running); returns the request path the engine counts.
    std::string Serve(const std::string& id, bool running = true)
    {
        engine.SetContainer(id, Served(id, running));
        return "/containers/" + id + "/json";
    }
    // Makes ids the engine's container list, in this order.
    void List(const std::vector<std::string>& ids)
    {
        Json::Value list(Json::arrayValue);
        for (const std::string& id : ids) {
            list.append(Json::Value(Json::objectValue))["Id"] = id;
        }
        engine.SetContainerList(list);
    }

    TestSupport::ScriptedDockerEngine engine;
    Json::Value document;  // set by LoadFirstContainer
    ProbeModule probes;
    Engine::ContainerTask task;
};

// The test clock's time when a cycling fixture starts.
constexpr int64_t kStartMs = 1700000000000;

// A TaskTest that runs cycles: the test clock starts at kStartMs and the
// cycle counter at 10; the clock is let go when the fixture ends.
class CyclingTaskTest : public TaskTest {
protected:
    CyclingTaskTest()
    {
        Engine::ContainerTask::cycleCounter = 10;
        SDK::TimeUtils::SetTestTimestampMS(kStartMs);
    }
    ~CyclingTaskTest() override { SDK::TimeUtils::ClearTestTimestamp(); }
};

}  // namespace TestKit
