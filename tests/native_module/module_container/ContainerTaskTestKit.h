#pragma once

// Helpers shared by the collection-task and process-task tests: a probe task
// that records everything the module sends it, and process records.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <Poco/RWLock.h>
#include <json/value.h>

#include "ContainerInfo.h"
#include "ContainerMessages.h"
#include "ContainerProcInfo.h"
#include "ContainerTask.h"
#include "framework/DataMessage.h"
#include "framework/Module.h"
#include "framework/Task.h"
#include "framework/TaskCondition.h"
#include "process_collect/ProcsMessage.h"
#include "process_collect/ProcsRegistMessage.h"
#include "sdk/JsonUtils.h"

namespace TestKit {

// A task that records what reaches it: container and process messages (it is
// a receiver of both), data messages (reports), and the process-event
// registrations addressed to it. Its queue is drained on the test thread.
class Probe : public Framework::Task,
              public Engine::AbstructMessage<Engine::ContainerMessage>::Receiver,
              public Engine::AbstructMessage<Engine::ContainerProcMessage>::Receiver {
public:
    struct ContainerEvent {
        bool added;
        std::shared_ptr<Engine::ContainerInfo> info;
    };
    struct ProcEvent {
        bool added;
        std::shared_ptr<Engine::ContainerProcInfo> proc;
    };
    struct Report {
        std::string type;
        std::string payload;
    };

    explicit Probe(const std::string& name)
        : Framework::Task(name, "test_feature", Framework::TaskCondition::TASK_TYPE_WORKER, 1u << 20)
    {
    }

    int Receive(const Engine::ContainerMessage& message) override
    {
        containers.push_back(ContainerEvent{message.added, message.containerInfo});
        return 0;
    }
    int Receive(const Engine::ContainerProcMessage& message) override
    {
        procs.push_back(ProcEvent{message.added, message.containerProc});
        return 0;
    }
    int HandleMsg(Framework::Message* message) override
    {
        if (auto* data = dynamic_cast<Framework::DataMessage*>(message)) {
            reports.push_back(Report{data->type, data->payload});
        }
        return 0;
    }
    int InterceptMsg(Framework::Message* message) override
    {
        if (auto* regist = dynamic_cast<Engine::ProcsRegistMessage*>(message)) {
            registrations.push_back(static_cast<int>(regist->kind));
            registrationTasks.push_back(regist->task);
            return 1;
        }
        if (auto* unregist = dynamic_cast<Engine::ProcsUnRegistMessage*>(message)) {
            withdrawals.push_back(static_cast<int>(unregist->kind));
            return 1;
        }
        return 0;
    }

    // Handles everything queued so far on the calling thread.
    void Drain()
    {
        while (eventWaiter.Pending() > 0) {
            eventWaiter.BulkConsumeMsg(1 << 20);
        }
    }
    void Clear()
    {
        containers.clear();
        procs.clear();
        reports.clear();
        registrations.clear();
        registrationTasks.clear();
        withdrawals.clear();
    }

    std::vector<ContainerEvent> containers;
    std::vector<ProcEvent> procs;
    std::vector<Report> reports;
    std::vector<int> registrations;
    std::vector<Framework::Task*> registrationTasks;
    std::vector<int> withdrawals;
};

// Owns probes and makes them addressable by name (RegisterTask).
class ProbeModule : public Framework::Module {
public:
    ProbeModule() : Framework::Module("test_probe_module") {}

    Probe* Add(const std::string& name)
    {
        auto* probe = new Probe(name);
        RegisterTask(probe, false);
        return probe;
    }
};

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

// A process id that belonged to a process which has ended and been reaped.
inline int DeadPid()
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return static_cast<int>(child);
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

inline std::string Id64(char fill)
{
    return std::string(64, fill);
}

inline std::string ReportKind(const std::string& payload)
{
    Json::Value document;
    if (!SDK::JsonUtils::ParseJson(payload, document) || !document.isObject()) {
        return "<not json>";
    }
    return document.get("container_type", "<missing>").asString();
}

}  // namespace TestKit
