// The collection task's life and main loop: construction, Init and UnInit,
// the 30-second cycle with its report and refresh, and subscriptions with the
// start of collection.
#include "ContainerTask.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <json/value.h>

#include "Announcement.h"
#include "DockerApiRuntime.h"
#include "ModuleLog.h"
#include "framework/DataMessage.h"
#include "framework/MessageBus.h"
#include "framework/TaskCondition.h"
#include "process_collect/ProcsRegistMessage.h"
#include "sdk/JsonUtils.h"
#include "sdk/TimeUtils.h"

namespace Engine {

namespace {

constexpr const char* kTaskName = "container_collect_task";
constexpr const char* kPostponeTaskName = "container_process_timer_task";
constexpr const char* kFeatureName = "container_collect_feature";
constexpr const char* kReportTask = "data_comm_report_task";
constexpr const char* kReportType = "container_collect_4";
constexpr const char* kProcsRealTask = "procs_real_task";
constexpr unsigned int kQueueLimit = 1024;
// The process event kinds collection registers for, and withdraws at the end.
constexpr unsigned int kEventKinds[] = {kProcsEventExec, kProcsEventFork, kProcsEventExit};

}  // namespace

int32_t ContainerTask::cycleCounter = 10;

ContainerTask::ContainerTask()
    : Framework::Task(kTaskName, kFeatureName, Framework::TaskCondition::TASK_TYPE_COLLECTOR, kQueueLimit),
      // The cache keeps the counters' address only; they are built next.
      cache(ContainerCache::DefaultClientFactory(), &counters),
      processTable(
          [this](bool added, const ProcessTable::Record& proc) {
              return Announcement::ToSubscribers(*this, added, proc, &counters);
          },
          ProcessTable::Liveness(), &counters),
      retries([this](const std::string& containerId) { return AskRetry(nullptr, containerId); },
              [this](const std::string& containerId, const std::shared_ptr<ContainerInfo>& record, bool added,
                     std::vector<InspectionRetries::Process> remembered) {
                  AcceptRetried(containerId, record, added, std::move(remembered));
              },
              &counters),
      runtimes(
          retries, [this](ContainerRuntime& runtime) { return MakeRetrier(runtime); },
          [this](ContainerRuntime& runtime) { QueueEngineCameUp(runtime); },
          [this](ContainerRuntime& runtime) { return MakeWorker(runtime); })
{
    selfPid = static_cast<int>(getpid());
    std::vector<std::unique_ptr<ContainerRuntime>> docker;
    docker.push_back(std::make_unique<DockerApiRuntime>(ContainerRuntime::Kind::Docker, ContainerCache::kDockerSocket));
    UseRuntimes(std::move(docker));
}

ContainerTask::~ContainerTask()
{
    // The reader's hand-off queues to this task: it must end first.
    StopEventReader();
}

int ContainerTask::Init()
{
    CONTAINER_LOG_DEBUG("%s", std::string("container_collect_task init"));
    ApplySettings(ModuleSettings::FromApplication());
    return Framework::Task::Init();
}

int ContainerTask::UnInit()
{
    CONTAINER_LOG_DEBUG("%s", std::string("container_collect_task uninit"));
    StopEventReader();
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
        // The refresh follows the last report: the first cycle reports
        // before anything was refreshed.
        const bool connected = dockerConnected.load();
        if (connected) {
            RefreshEngines();
        }
        if (ReportDue(cycleCounter, connected)) {
            SendContainerHost();
        }
        processTable.SweepEnded();
        lastCycleMs = now;
    }
    TakeInspections();
    if (started) {
        RetryInspections();
    }
    // Nothing is timed before the next due time: the task sleeps until then
    // and wakes earlier only for a message (or the cancel at shutdown).
    if (eventWaiter.WaitAndHandleEvent(PassWaitMs(SDK::TimeUtils::GetCurrentTimestampMS()), kBatch) < 0) {
        eventWaiter.BulkConsumeMsg(kBatch);
    }
    return 0;
}

int64_t ContainerTask::NextDueMs() const
{
    const int64_t cycleDueMs = lastCycleMs + kCycleMs + 1;
    // Retries run only once collection has started.
    const int64_t retryDueMs = started ? runtimes.NextRetryDueMs() : -1;
    return retryDueMs >= 0 ? std::min(cycleDueMs, retryDueMs) : cycleDueMs;
}

int ContainerTask::PassWaitMs(int64_t nowMs) const
{
    return static_cast<int>(std::clamp<int64_t>(NextDueMs() - nowMs, 0, kLongestWaitMs));
}

bool ContainerTask::ReportDue(int32_t cycle, bool connected)
{
    return cycle % kReportEvery == 0 || (!connected && cycle <= kLastEagerReportCycle);
}

void ContainerTask::SendContainerHost()
{
    TaskRuntimes::Slot* docker = runtimes.OfKind(ContainerRuntime::Kind::Docker);
    const bool connected = docker != nullptr && docker->runtime->Check();
    // The other engines are tested off this thread: a hung one never holds
    // up the report; one found coming up is taken in by its notice.
    runtimes.TestEngines(docker);
    Json::Value report(Json::objectValue);
    report["container_type"] = connected ? "docker" : "nodocker";
    dockerConnected.store(connected);
    MarkReady(Readiness::Reported);

    const std::string text = SDK::JsonUtils::JsonToString(report);
    CONTAINER_LOG_DEBUG("%s", text);
    SendDirectMsg(kReportTask, new Framework::DataMessage(kReportType, text));
    SendCounters();

    if (registerPending && !started) {
        startContainerProcessing();
    }
    // Another engine that came up late is listed now; Docker's own stream,
    // open again after its loss, reconciles a Docker that came up late.
    if (started) {
        for (TaskRuntimes::Slot& slot : runtimes.Slots()) {
            if (&slot != docker) {
                ListEngine(slot);
            }
        }
    }
}

int ContainerTask::Receive(const ContainerRegisterMessage& message)
{
    Framework::Task* sender = message.sender;
    // The sender may have been destroyed while its message waited: its name
    // is copied only while it is registered, and the pointer is never
    // dereferenced here. Should it go away after this, the framework refuses
    // to add it as a consumer or to send it anything.
    std::string senderName;
    if (!Framework::MessageBus::Instance().CopyNameIfRegistered(sender, senderName)) {
        CONTAINER_LOG_DEBUG("%s", std::string("register msg from a task that is not registered, ignored"));
        return 0;
    }
    if (IsOwnTask(sender, senderName)) {
        CONTAINER_LOG_DEBUG("register msg from the module's own task %s, refused", senderName);
        return 0;
    }
    CONTAINER_LOG_DEBUG("got register msg from %s", senderName);
    registerPending = true;
    startContainerProcessing();
    StartEventReader();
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

bool ContainerTask::IsOwnTask(const Framework::Task* task, const std::string& name) const
{
    return task == this || name == kTaskName || name == kPostponeTaskName;
}

void ContainerTask::startContainerProcessing()
{
    if (started || !AnyEngineAnswers()) {
        return;
    }
    CONTAINER_LOG_DEBUG("%s", std::string("got subscribe msg and docker is running, start container task."));
    for (unsigned int kind : kEventKinds) {
        // Attribution needs neither the uid nor the command line. A process
        // started outside every container is kept only when it runs one of
        // the runtime's own programs (it may exec before its cgroup is set
        // up), so the others' starts are not delivered at all; every exit
        // still is, as a process the scan stored may end.
        const bool start = kind == kProcsEventExec || kind == kProcsEventFork;
        SendDirectMsg(
            kProcsRealTask,
            new ProcsRegistMessage(kind, this, false,
                                   start ? std::optional<std::vector<std::string>>(RuntimeCommands()) : std::nullopt));
    }
    for (TaskRuntimes::Slot& slot : runtimes.Slots()) {
        ListEngine(slot);
    }
    // Subscribers that came while Docker was unreachable were given an empty
    // snapshot: they hear of the containers now, before the scan announces
    // the first process. A subscriber whose message starts collection is
    // added after this and gets them in its own snapshot.
    cache.AnnounceRunning(*this);
    GetAllProcesses();
    started = true;
    MarkReady(Readiness::Collected);
}

void ContainerTask::SendAllContainersNotification(Framework::Task* task)
{
    cache.SendAllContainers(task);
}

}  // namespace Engine
