#include "ContainerTask.h"

#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include <json/value.h>

#include "ModuleLog.h"
#include "framework/DataMessage.h"
#include "framework/Engine.h"
#include "framework/TaskCondition.h"
#include "process_collect/ProcsFullTask.h"
#include "process_collect/ProcsRegistMessage.h"
#include "sdk/InnerCpuCtrlUtils.h"
#include "sdk/JsonUtils.h"
#include "sdk/NamespaceUtils.h"
#include "sdk/ProcessUtils.h"
#include "sdk/StrUtils.h"
#include "sdk/TimeUtils.h"

namespace Engine {

namespace {

constexpr const char* kTaskName = "container_collect_task";
constexpr const char* kFeatureName = "container_collect_feature";
constexpr const char* kReportTask = "data_comm_report_task";
constexpr const char* kReportType = "container_collect_4";
constexpr const char* kProcsRealTask = "procs_real_task";
constexpr const char* kProcsFullTask = "procs_full_task";
constexpr const char* kPostponeTask = "container_process_timer_task";
constexpr unsigned int kEventKinds[] = {1, 2, 3};

// Throttle points of this file; one process-wide last tick per call site.
std::atomic<uint64_t> intakeLastAdjustTick{0};
std::atomic<uint64_t> scanLastAdjustTick{0};

// True when a mount destination covers path at a component boundary: the path
// is the destination itself or continues with "/" after it. Trailing "/" of
// the destination is ignored, so "/" (empty once trimmed) covers every path.
// On success, prefixLength is the number of leading characters of path that
// the mount's source replaces.
bool MountCovers(const std::string& path, const std::string& destination, std::size_t& prefixLength)
{
    std::size_t length = destination.size();
    while (length > 0 && destination[length - 1] == '/') {
        --length;
    }
    if (path.size() < length || path.compare(0, length, destination, 0, length) != 0) {
        return false;
    }
    if (length > 0 && path.size() > length && path[length] != '/') {
        return false;
    }
    prefixLength = length;
    return true;
}

// Resolves ".", ".." and repeated "/" of an absolute path without touching
// the file system (symbolic links inside the container are not followed). ".." at the root stays at the root, as inside the
// container, so no path can climb out of the container's root or out of a
// mount's source. Relative paths are returned unchanged.
std::string NormalizeContainerPath(const std::string& path)
{
    if (path.empty() || path[0] != '/') {
        return path;
    }
    std::vector<std::string> components;
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string component = path.substr(start, end - start);
        if (component == "..") {
            if (!components.empty()) {
                components.pop_back();
            }
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        start = end + 1;
    }
    if (components.empty()) {
        return "/";
    }
    std::string normalized;
    for (const std::string& component : components) {
        normalized += '/';
        normalized += component;
    }
    // A directory keeps its trailing "/".
    if (path.back() == '/') {
        normalized += '/';
    }
    return normalized;
}

}  // namespace

int32_t ContainerTask::cycleCounter = 10;

ContainerTask::ContainerTask()
    : Framework::Task(kTaskName, kFeatureName, static_cast<Framework::TaskCondition::TaskType>(4), 1024)
{
    selfPid = static_cast<int>(getpid());
}

ContainerTask::~ContainerTask() = default;

int ContainerTask::Init()
{
    CONTAINER_LOG_DEBUG("%s", std::string("container_collect_task init"));
    return Framework::Task::Init();
}

int ContainerTask::UnInit()
{
    CONTAINER_LOG_DEBUG("%s", std::string("container_collect_task uninit"));
    // Withdrawn whether or not collection ever registered them.
    for (unsigned int kind : kEventKinds) {
        SendDirectMsg(kProcsRealTask, new ProcsUnRegistMessage(kind, this));
    }
    return Framework::Task::UnInit();
}

int ContainerTask::Run()
{
    const int64_t now = SDK::TimeUtils::GetCurrentTimestampMS();
    if (now > lastCycleMs + kCycleMs) {
        ++cycleCounter;
        if (dockerConnected.load()) {
            cache.RefreshContainerCache(this);
            if (cycleCounter % 20 == 0) {
                SendContainerHost();
            }
        } else if (cycleCounter <= 19 || cycleCounter % 20 == 0) {
            SendContainerHost();
        }
        SweepEndedProcesses();
        lastCycleMs = now;
    }
    if (eventWaiter.WaitAndHandleEvent(kWaitMs, kBatch) < 0) {
        eventWaiter.BulkConsumeMsg(kBatch);
    }
    return 0;
}

void ContainerTask::SendContainerHost()
{
    const bool connected = cache.TestDockerConnected();
    Json::Value report(Json::objectValue);
    report["container_type"] = connected ? "docker" : "nodocker";
    dockerConnected.store(connected);

    const std::string text = SDK::JsonUtils::JsonToString(report);
    CONTAINER_LOG_DEBUG("%s", text);
    SendDirectMsg(kReportTask, new Framework::DataMessage(kReportType, text));

    if (connected && registerPending && !started) {
        StartPendingCollection();
    }
}

void ContainerTask::SweepEndedProcesses()
{
    Poco::ScopedWriteRWLock guard(procLock);
    for (auto it = procs.begin(); it != procs.end();) {
        if (SDK::ProcessUtils::IsProcessAlive(it->second->pid)) {
            ++it;
            continue;
        }
        auto* message = new ContainerProcMessage();
        message->added = false;
        message->containerProc = it->second;
        SendMsg(kContainerProcMessageType, "", message);
        it = procs.erase(it);
    }
}

void ContainerTask::StartPendingCollection()
{
    startContainerProcessing();
    if (!started) {
        return;
    }
    // The earlier subscribers were given an empty snapshot; give every
    // container subscriber what a snapshot would have held now. The stored
    // processes reach them through the table's own announcements.
    Poco::ScopedReadRWLock guard(cache.containersLock);
    for (const auto& entry : cache.containers) {
        // running is written only on this thread, so reading it here needs
        // no record lock.
        if (!entry.second->running) {
            continue;
        }
        auto* message = new ContainerMessage();
        message->added = true;
        message->containerInfo = entry.second;
        SendMsg(kContainerMessageType, "", message);
    }
}

int ContainerTask::Receive(const ContainerRegisterMessage& message)
{
    Framework::Task* sender = message.sender;
    CONTAINER_LOG_DEBUG("got register msg from %s", sender != nullptr ? sender->GetName() : std::string());
    registerPending = true;
    startContainerProcessing();
    if (sender == nullptr) {
        // Nobody to subscribe or to send a snapshot to.
        return 0;
    }
    if (message.wantContainers) {
        AddConsumer(kContainerMessageType, "", sender);
        SendAllContainersNotification(sender);
    } else {
        DelConsumer(kContainerMessageType, "", sender);
    }
    if (message.wantProcesses) {
        AddConsumer(kContainerProcMessageType, "", sender);
        SendAllProcessesNotification(sender);
    } else {
        DelConsumer(kContainerProcMessageType, "", sender);
    }
    return 0;
}

void ContainerTask::startContainerProcessing()
{
    if (started || !dockerConnected.load()) {
        return;
    }
    CONTAINER_LOG_DEBUG("%s", std::string("got subscribe msg and docker is running, start container task."));
    for (unsigned int kind : kEventKinds) {
        SendDirectMsg(kProcsRealTask, new ProcsRegistMessage(kind, this));
    }
    (void)cache.Init();
    GetAllProcesses();
    started = true;
}

void ContainerTask::SendAllContainersNotification(Framework::Task* task)
{
    cache.SendAllContainers(task);
}

void ContainerTask::SendAllProcessesNotification(Framework::Task* task)
{
    Poco::ScopedReadRWLock guard(procLock);
    for (const auto& entry : procs) {
        auto* message = new ContainerProcMessage();
        message->added = true;
        message->containerProc = entry.second;
        const int result = SendAgileMsg(task, message);
        CONTAINER_LOG_DEBUG("send process %d %s audit notification to %s, return %d.",
                            static_cast<int>(entry.second->pid), entry.second->processPath, task->GetName(), result);
    }
}

bool ContainerTask::IsRuntimeCommand(const std::string& commName)
{
    return commName == "docker-containe" || commName == "containerd-shim" || commName == "docker-runc" ||
           commName == "runc";
}

void ContainerTask::ThrottleCpu(std::atomic<uint64_t>& lastAdjustTick, const char* sourceFile, int line,
                                const std::string& taskName)
{
    if (!SDK::InnerCpuCtrlUtils::IsEnabled()) {
        return;
    }
    const uint64_t now = SDK::TimeUtils::GetCurrentSystemTickUsed();
    const uint64_t last = lastAdjustTick.load(std::memory_order_relaxed);
    const uint64_t elapsed = now > last ? now - last : last - now;
    if (elapsed > SDK::InnerCpuCtrlUtils::GetSuggestedRunTick()) {
        SDK::InnerCpuCtrlUtils::AdjustThreadCpu(sourceFile, line, taskName, now, elapsed);
        lastAdjustTick.store(now, std::memory_order_relaxed);
    }
}

void ContainerTask::ProcsMessageAction(int pid, unsigned int kind, std::shared_ptr<ProcsMessage::procInfo> info)
{
    ThrottleCpu(intakeLastAdjustTick, __FILE__, __LINE__, GetName());
    switch (kind) {
    case 1:
    case 2:
        if (info) {
            CreateProcessRealtime(info.get());
        }
        break;
    case 3:
        ExitProcess(pid);
        break;
    default:
        break;
    }
}

void ContainerTask::CreateProcessRealtime(const ProcsMessage::procInfo* info)
{
    // The record is shared and never changes, so its texts are read in place;
    // most events are host processes that leave at the first test.
    const std::string& processPath = info->processPath;
    const std::string& commName = info->commName;
    const bool direct = IsRuntimeCommand(commName);
    if (info->containerId.empty() && (!direct || processPath.empty())) {
        return;
    }

    std::string containerId = info->containerId;
    if (containerId.empty()) {
        // The runtime's own programs may be asked before their cgroup is
        // set up: ask exactly once more.
        usleep(2);
        if (SDK::ProcessUtils::GetContainerID(info->pid, containerId) == 0) {
            CONTAINER_LOG_DEBUG("try again, then got container process %d %s", static_cast<int>(info->pid),
                                containerId);
        } else {
            CONTAINER_LOG_DEBUG("got containerID failed for %s %s.", processPath, commName);
        }
        if (containerId.empty()) {
            return;
        }
    }

    CONTAINER_LOG_DEBUG("got container process %d %s", static_cast<int>(info->pid), processPath);
    std::shared_ptr<ContainerInfo> record;
    const bool added = cache.AddContainer(containerId, record);
    if (!record) {
        CONTAINER_LOG_DEBUG("%s", std::string("add container failed"));
        return;
    }

    // running and namespaces are written only on this thread, so they are
    // read here without the record's lock; writes take it exclusively so that
    // readers on other threads never see a map in the middle of an update.
    if (!record->running || added) {
        // The query replaces the whole map; on failure the old one stays.
        std::map<std::string, std::string> namespaces;
        const int result = SDK::NamespaceUtils::GetProcessNamespace(info->pid, namespaces);
        if (result < 0) {
            CONTAINER_LOG_WARNING("get container namespace failed. pid:%d, container:%s", static_cast<int>(info->pid),
                                  record->name);
        }
        {
            std::lock_guard<RecordStateLock> guard(record->stateLock);
            record->running = true;
            if (result >= 0) {
                record->namespaces = std::move(namespaces);
            }
        }
        auto* message = new ContainerMessage();
        message->added = added;
        message->containerInfo = record;
        SendMsg(kContainerMessageType, "", message);
    }

    if (direct) {
        AddProc(info, containerId);
    } else {
        SendToPostponeTask(info, containerId);
    }
}

void ContainerTask::GetAllProcesses()
{
    Framework::Engine* engine = Framework::Engine::Instance();
    if (engine == nullptr) {
        return;
    }
    // Any module may register a task under this name; only the process
    // collection module's full-scan task can answer.
    auto* fullTask = dynamic_cast<ProcsFullTask*>(engine->FindTask(kProcsFullTask));
    if (fullTask == nullptr) {
        return;
    }
    std::map<int, std::shared_ptr<ProcsMessage::procInfo>> processes;
    fullTask->GetProcsMap(processes);
    for (const auto& entry : processes) {
        ThrottleCpu(scanLastAdjustTick, __FILE__, __LINE__, GetName());
        if (entry.second) {
            CreateProcessInit(entry.second.get());
        }
    }
}

void ContainerTask::CreateProcessInit(const ProcsMessage::procInfo* info)
{
    const std::string& commName = info->commName;
    const std::string& containerId = info->containerId;
    if (containerId.empty()) {
        return;
    }
    std::shared_ptr<ContainerInfo> record;
    if (!cache.GetContainer(containerId, record)) {
        return;
    }
    if (info->pid == selfPid) {
        std::lock_guard<RecordStateLock> guard(record->stateLock);
        record->hostsAgent = true;
    }
    if (!IsRuntimeCommand(commName)) {
        SendToPostponeTask(info, containerId);
        return;
    }
    AddProc(info, containerId);
    std::map<std::string, std::string> namespaces;
    if (SDK::NamespaceUtils::GetProcessNamespace(info->pid, namespaces) < 0) {
        CONTAINER_LOG_WARNING("get container namespace failed. pid:%d", static_cast<int>(info->pid));
        return;
    }
    std::lock_guard<RecordStateLock> guard(record->stateLock);
    record->namespaces = std::move(namespaces);
}

void ContainerTask::AddProc(const ProcsMessage::procInfo* info, const std::string containerId)
{
    // procs changes only on this thread, so its size is read without the lock.
    if (procs.size() > kMaxProcs) {
        return;
    }
    auto proc = std::make_shared<ContainerProcInfo>();
    if (!SetContainerProc(proc, containerId, info)) {
        return;
    }
    InsertAndSendProc(proc);
}

bool ContainerTask::SetContainerProc(std::shared_ptr<ContainerProcInfo> proc, const std::string containerId,
                                     const ProcsMessage::procInfo* info)
{
    std::shared_ptr<ContainerInfo> record;
    if (cache.GetContainer(containerId, record)) {
        proc->imageName = record->imageName;
        // hostsAgent is written only on this thread.
        if (record->hostsAgent) {
            return false;
        }
    }
    proc->containerId = containerId;
    proc->processPath = info->processPath;
    proc->pid = info->pid;
    proc->auxId = info->auxId;
    proc->commName = info->commName;
    proc->auxValue = info->auxValue;
    return true;
}

void ContainerTask::SendToPostponeTask(const ProcsMessage::procInfo* info, const std::string containerId)
{
    if (procs.size() > kMaxProcs) {
        return;
    }
    auto proc = std::make_shared<ContainerProcInfo>();
    if (!SetContainerProc(proc, containerId, info)) {
        return;
    }
    auto* message = new ContainerProcMessage();
    message->added = true;
    message->containerProc = proc;
    SendDirectMsg(kPostponeTask, message);
}

void ContainerTask::InsertAndSendProc(std::shared_ptr<ContainerProcInfo> proc)
{
    if (SDK::StrUtils::EndWith(proc->processPath, "pause") || SDK::StrUtils::EndWith(proc->processPath, "sleep")) {
        return;
    }
    {
        Poco::ScopedWriteRWLock guard(procLock);
        procs.emplace(proc->pid, proc);
    }
    auto* message = new ContainerProcMessage();
    message->added = true;
    message->containerProc = proc;
    const int receivers = SendMsg(kContainerProcMessageType, "", message);
    CONTAINER_LOG_DEBUG("send process %d %s audit notification to %d receivers.", static_cast<int>(proc->pid),
                        proc->processPath, receivers);
}

int ContainerTask::Receive(const ContainerProcMessage& message)
{
    if (message.containerProc) {
        InsertAndSendProc(message.containerProc);
    }
    return 0;
}

void ContainerTask::ExitProcess(int pid)
{
    Poco::ScopedWriteRWLock guard(procLock);
    auto it = procs.find(pid);
    if (it == procs.end()) {
        return;
    }
    CONTAINER_LOG_DEBUG("remove audit for pid %d", pid);
    auto* message = new ContainerProcMessage();
    message->added = false;
    message->containerProc = it->second;
    SendMsg(kContainerProcMessageType, "", message);
    procs.erase(it);
}

bool ContainerTask::GetContainer(std::string containerId, std::shared_ptr<ContainerInfo>& info)
{
    return cache.GetContainer(containerId, info);
}

bool ContainerTask::GetContainerProc(int pid, std::shared_ptr<ContainerProcInfo>& proc)
{
    Poco::ScopedReadRWLock guard(procLock);
    auto it = procs.find(pid);
    if (it == procs.end()) {
        return false;
    }
    proc = it->second;
    return true;
}

bool ContainerTask::GetPathInContainer(std::string path, std::string containerId, std::string& hostPath,
                                       std::string& containerName, std::string& imageName, std::string& imageId)
{
    if (containerId.empty()) {
        return false;
    }
    std::shared_ptr<ContainerInfo> record;
    if (!cache.GetContainer(containerId, record)) {
        return false;
    }
    // These members never change once the record is stored.
    containerName = record->name;
    imageName = record->imageName;
    imageId = record->imageId;
    path = NormalizeContainerPath(path);

    // The engine lists mounts in no useful order: the deepest destination
    // that covers the path wins; among equal ones the first listed.
    const MountPoint* best = nullptr;
    std::size_t bestLength = 0;
    for (const MountPoint& mount : record->mounts) {
        std::size_t length = 0;
        if (MountCovers(path, mount.destination, length) && (best == nullptr || length > bestLength)) {
            best = &mount;
            bestLength = length;
        }
    }
    if (best != nullptr) {
        hostPath = best->source + path.substr(bestLength);
        return true;
    }
    if (record->rootfs.empty()) {
        // Without a root file system the path would name the host's own file.
        return false;
    }
    hostPath = record->rootfs + path;
    return true;
}

bool ContainerTask::IsDockerConnected()
{
    return dockerConnected.load();
}

}  // namespace Engine
