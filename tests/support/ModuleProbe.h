#pragma once

// The recording double of the module's tests: a task that keeps everything
// the module sends it, drained on the test's own thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ContainerInfo.h"
#include "ContainerMessages.h"
#include "ContainerProcInfo.h"
#include "framework/DataMessage.h"
#include "framework/Module.h"
#include "framework/Task.h"
#include "framework/TaskCondition.h"
#include "process_collect/ProcsRegistMessage.h"

namespace TestSupport {

// A task that records what reaches it: container and process messages (it is
// a receiver of both), data messages (the module's reports, and apart from
// them its counters, "container_collect_stats"), and the process-event
// registrations addressed to it. Its queue is drained by the test (Drain, or
// its event waiter), on the thread that drains it; nothing here is locked.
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
    // A counters message, with the number of reports recorded before it.
    struct Stats {
        std::string payload;
        std::size_t afterReports;
    };
    static constexpr const char* kStatsType = "container_collect_stats";

    explicit Probe(const std::string& name)
        : Framework::Task(name, "test_feature", Framework::TaskCondition::TASK_TYPE_WORKER, 1u << 20)
    {
    }

    int Receive(const Engine::ContainerMessage& message) override
    {
        if (onContainer) {
            onContainer(message);
        }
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
            if (data->type == kStatsType) {
                stats.push_back(Stats{data->payload, reports.size()});
            } else {
                reports.push_back(Report{data->type, data->payload});
            }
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

    // Handles everything queued so far on the calling thread; the container
    // events recorded so far.
    std::vector<ContainerEvent>& Drain()
    {
        while (eventWaiter.Pending() > 0) {
            eventWaiter.BulkConsumeMsg(1 << 20);
        }
        return containers;
    }
    void Clear()
    {
        containers.clear();
        procs.clear();
        reports.clear();
        stats.clear();
        registrations.clear();
        registrationTasks.clear();
        withdrawals.clear();
    }

    // Called with each container message as it arrives, before it is
    // recorded (to read the record at that moment, as a watcher would).
    std::function<void(const Engine::ContainerMessage&)> onContainer;

    std::vector<ContainerEvent> containers;
    std::vector<ProcEvent> procs;
    std::vector<Report> reports;
    std::vector<Stats> stats;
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

}  // namespace TestSupport
