#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/Message.h"
#include "sdk/ProcessUtils.h"

namespace Engine {

// Process event kinds delivered to registered tasks.
constexpr unsigned int kProcsEventExec = 1;  // a process executed a program
constexpr unsigned int kProcsEventFork = 2;  // a new process that did not execute a program within the hold
constexpr unsigned int kProcsEventExit = 3;  // a process (not a thread) exited
// A known process changed its command name (prctl or a write to its comm);
// info carries the new commName beside the pid and start time.
constexpr unsigned int kProcsEventComm = 4;

// One process event. MessageHandle hands it to the receiving task's
// Engine::AbstractMessageReceiver::ProcsMessageAction.
class ProcsMessage : public Framework::Message {
public:
    struct procInfo {
        int32_t pid = 0;
        uint32_t auxId = 0;       // parent process id
        std::string processPath;  // /proc/<pid>/exe
        uint64_t auxValue = 0;    // start time in clock ticks since boot (tells a reused pid apart)
        std::string commName;     // /proc/<pid>/comm
        std::string containerId;  // full container id, empty outside containers
        // The engine whose cgroup form named containerId. Docker unless the
        // reader found another engine's form: containerId once named Docker
        // containers only, and a record made without this member still does.
        SDK::ProcessUtils::CgroupEngine containerEngine = SDK::ProcessUtils::CgroupEngine::Docker;
        // containerd's "/<namespace>/<id>" form: the namespace it names;
        // empty for every other form.
        std::string containerNamespace;
        uint32_t uid = 0;
        std::string cmdline;  // arguments joined by blanks
    };

    ProcsMessage(int pid, unsigned int kind, std::shared_ptr<procInfo> info);

    int MessageHandle(void* receiver) override;

    const int pid;
    const unsigned int kind;
    const std::shared_ptr<procInfo> info;
};

}  // namespace Engine
