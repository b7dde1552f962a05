// The engine's event stream on the collection task's side: the reader's life,
// its notices handled on this thread and the events' effects on the cache.
// What a notice needs of the engine was asked on the reader's thread
// (ContainerTaskReconcile.cpp); this thread only applies it.
#include <memory>
#include <string>
#include <utility>

#include <json/value.h>

#include "Announcement.h"
#include "ContainerTask.h"
#include "EngineActions.h"
#include "EngineEventFields.h"
#include "EngineEventMessage.h"
#include "EngineTimes.h"
#include "ModuleLog.h"

namespace Engine {

namespace {

// The event actions that change the cache (the stream asks for these and
// "create", which needs nothing: a container is of interest once it runs).
constexpr const char* kActionStart = "start";
constexpr const char* kActionRename = "rename";
constexpr const char* kActionDie = "die";
constexpr const char* kActionDestroy = "destroy";

}  // namespace

void ContainerTask::StartEventReader()
{
    if (eventReadersStarted_ || eventReaderStopped_) {
        return;
    }
    eventReadersStarted_ = true;
    for (TaskRuntimes::Slot& slot : runtimes.Slots()) {
        // On the reader's thread: what the notice needs of the engine is
        // asked there, so that this task's thread never waits for it, and
        // the notice is queued; it is applied on this task's thread.
        const std::string name = slot.runtime->Name();
        ContainerRuntime* runtime = slot.runtime.get();
        slot.events = slot.runtime->MakeEventSource([this, name, runtime](EngineEventReader::Notice notice) {
            notice.runtime = name;
            notice.answers = AskEngine(notice, *runtime, [this] { return eventsStopping_.load(); });
            EnqueueMsg(std::make_shared<EngineEventMessage>(std::move(notice)));
        });
        if (slot.events) {
            slot.events->Start();
        }
    }
}

void ContainerTask::StopEventReader()
{
    eventReaderStopped_ = true;
    // A reader that is asking the engine gives up at its next request.
    eventsStopping_.store(true);
    runtimes.StopEvents();
}

void ContainerTask::HandleEngineNotice(const EngineEventReader::Notice& notice)
{
    TaskRuntimes::Slot* slot = runtimes.Named(notice.runtime);
    if (slot == nullptr) {
        return;
    }
    ContainerRuntime* runtime = slot->runtime.get();
    if (notice.kind == EngineEventReader::Notice::Kind::Event) {
        if (started && EngineEventFields::IsContainerEvent(notice.event)) {
            HandleContainerEvent(notice.event, runtime, notice.answers.get());
        }
        return;
    }
    if (notice.afterLoss) {
        counters.Add(ModuleCounters::Counter::EventStreamReconnects);
        runtime->Counters().Add(ModuleCounters::Counter::EventStreamReconnects);
    }
    const bool wasStarted = started;
    if (runtime->GetKind() != ContainerRuntime::Kind::Docker) {
        // Its source probed it before the notice was queued: an engine that
        // came up late is taken in now.
        if (registerPending && !started) {
            startContainerProcessing();
        } else if (started) {
            ListEngine(*slot);
        }
    } else if (!dockerConnected.load()) {
        // The engine answers while the last report said it does not: report
        // now, which also starts collection for waiting subscribers, instead
        // of waiting for the next cycle.
        SendContainerHost();
    } else if (registerPending && !started) {
        startContainerProcessing();
    }
    // A collection started just now filled the cache from the engine's list,
    // after the stream opened. One that ran before took its list before the
    // first stream opened (what changed in between came on no stream) or
    // before a loss: either way the engine is asked again, after the open.
    if ((notice.afterLoss || notice.firstOpen) && wasStarted) {
        ReconcileWithEngine(runtime, notice.answers.get());
    }
}

void ContainerTask::HandleContainerEvent(const Json::Value& event, ContainerRuntime* runtime,
                                         const EngineAnswers* answers)
{
    const std::string id = EngineEventFields::ContainerId(event);
    if (id.empty()) {
        return;
    }
    const std::string action = EngineActions::Canonical(EngineEventFields::Action(event));
    std::shared_ptr<ContainerInfo> cached;
    const bool known = cache.GetContainer(id, cached);
    if (known && (action == kActionStart || action == kActionRename || action == kActionDie) &&
        EngineTimes::EventBeforeStart(event, cached->startedAt)) {
        // A replay after a reconnect, of an earlier run: the cached record
        // was inspected after this event and already holds its outcome.
        CONTAINER_LOG_DEBUG("engine event: %s of container %s is older than its record; skipped", action, id);
        return;
    }
    if (action == kActionStart || action == kActionRename) {
        RenewStartedContainer(id, action == kActionRename, runtime, answers);
    } else if (action == kActionDie) {
        if (known) {
            CONTAINER_LOG_DEBUG("engine event: container %s died", id);
            MarkNotRunning(id, cached);
        }
    } else if (action == kActionDestroy) {
        if (cache.RemoveContainer(id, this)) {
            CONTAINER_LOG_DEBUG("engine event: container %s destroyed", id);
        }
        // A parent stored by mode resolution is keyed by the reference it
        // was named by; only entries stored so, and holding this container,
        // go with it. Any user of the engine can name a container after
        // another's id, so a key equal to the name proves nothing.
        cache.RemoveReferencesTo(id, EngineEventFields::ContainerName(event), this);
    }
}

void ContainerTask::MarkNotRunning(const std::string& key, const std::shared_ptr<ContainerInfo>& record)
{
    if (record->running) {
        cache.Revise(key, record, [](ContainerInfo& revised) { revised.running = false; });
    }
}

void ContainerTask::RenewStartedContainer(const std::string& containerId, bool renamed, ContainerRuntime* runtime,
                                          const EngineAnswers* answers)
{
    std::shared_ptr<ContainerInfo> cached;
    if (!cache.GetContainer(containerId, cached)) {
        if (!renamed) {
            AdmitContainer(containerId, 0, nullptr, runtime);
        }
        return;
    }
    RenewCached(containerId, cached, renamed, answers);
}

void ContainerTask::RenewCached(const std::string& containerId, const std::shared_ptr<ContainerInfo>& cached,
                                bool namesCount, const EngineAnswers* answers)
{
    bool engineRunning = false;
    if (const std::shared_ptr<ContainerInfo> fresh =
            RenewedRecord(containerId, cached, namesCount, engineRunning, answers)) {
        // One that stopped again before it was inspected is not announced:
        // a record with added and running false would read as gone.
        if (fresh->running) {
            Announcement::ToSubscribers(*this, cache.TakeUnannounced(containerId), fresh, &counters);
        }
        return;
    }
    // running is written only on this thread.
    if (!cached->running && engineRunning) {
        MarkRunning(cached, 0, false, cache.TakeUnannounced(containerId));
    }
}

}  // namespace Engine
