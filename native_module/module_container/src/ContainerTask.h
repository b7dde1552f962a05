#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <Poco/RWLock.h>

#include "AbstractMessageReceiver.h"
#include "ContainerCache.h"
#include "ContainerMessages.h"
#include "ContainerMetaInfo.h"
#include "ContainerProcInfo.h"
#include "framework/Task.h"
#include "process_collect/ProcsMessage.h"

namespace Engine {

// "container_collect_task": drives the module. Its main loop refreshes the
// cache, reports whether the host runs Docker and sweeps ended processes every
// 30 s; in between it handles subscriptions, process events and hand-backs on
// its own thread, and answers queries from other threads.
class ContainerTask : public Framework::Task,
                      public AbstractMessageReceiver,
                      public AbstructMessage<ContainerRegisterMessage>::Receiver,
                      public AbstructMessage<ContainerProcMessage>::Receiver,
                      public ContainerMetaInfo {
public:
    static constexpr int64_t kCycleMs = 30000;
    static constexpr int kWaitMs = 1000;
    static constexpr int kBatch = 128;
    static constexpr std::size_t kMaxProcs = 64;

    ContainerTask();
    ~ContainerTask() override;

    int Init() override;
    int UnInit() override;
    int Run() override;

    void ProcsMessageAction(int pid, unsigned int kind, std::shared_ptr<ProcsMessage::procInfo> info) override;
    int Receive(const ContainerRegisterMessage& message) override;
    int Receive(const ContainerProcMessage& message) override;

    bool GetContainer(std::string containerId, std::shared_ptr<ContainerInfo>& info) override;
    bool GetContainerProc(int pid, std::shared_ptr<ContainerProcInfo>& proc) override;
    bool GetPathInContainer(std::string path, std::string containerId, std::string& hostPath,
                            std::string& containerName, std::string& imageName, std::string& imageId) override;
    bool IsDockerConnected() override;

    void SendContainerHost();
    void startContainerProcessing();
    void SendAllContainersNotification(Framework::Task* task);
    void SendAllProcessesNotification(Framework::Task* task);

    void CreateProcessRealtime(const ProcsMessage::procInfo* info);
    void GetAllProcesses();
    void CreateProcessInit(const ProcsMessage::procInfo* info);
    void AddProc(const ProcsMessage::procInfo* info, const std::string containerId);
    bool SetContainerProc(std::shared_ptr<ContainerProcInfo> proc, const std::string containerId,
                          const ProcsMessage::procInfo* info);
    void SendToPostponeTask(const ProcsMessage::procInfo* info, const std::string containerId);

    void InsertAndSendProc(std::shared_ptr<ContainerProcInfo> proc);
    void ExitProcess(int pid);

    // The cycle's sweep: every stored process that has ended is announced
    // gone (type 2, added false) and erased; living ones stay.
    void SweepEndedProcesses();
    // Starts collection for subscribers that came while Docker was
    // unreachable, once a report has found it reachable, and announces the
    // cached running containers they missed in their empty snapshot.
    void StartPendingCollection();

    // The four container runtime programs (kernel command names, exact).
    static bool IsRuntimeCommand(const std::string& commName);

    // Process-wide cycle counter; starts at 10.
    static int32_t cycleCounter;

    // Members are owned by the task's thread; procs is guarded by procLock,
    // dockerConnected is read by other threads.
    ContainerCache cache;
    int64_t lastCycleMs = 0;
    Poco::RWLock procLock;
    int selfPid = 0;
    bool started = false;
    std::atomic<bool> dockerConnected{false};
    std::map<int, std::shared_ptr<ContainerProcInfo>> procs;
    // A register message arrived before collection could start: collection
    // then starts in the first cycle that finds Docker reachable.
    bool registerPending = false;
};

}  // namespace Engine
