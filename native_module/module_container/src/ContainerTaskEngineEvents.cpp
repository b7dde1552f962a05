// The engine's event stream on the collection task's side: the reader's life,
// its notices handled on this thread, the events' effects on the cache, and
// the reconciliation with the engine's list after the stream was lost.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "Announcement.h"
#include "ContainerTask.h"
#include "EngineActions.h"
#include "EngineEventMessage.h"
#include "ModuleLog.h"
#include "sdk/DockerClient.h"
#include "sdk/JsonUtils.h"

namespace Engine {

namespace {

// The event actions that change the cache (the stream asks for these and
// "create", which needs nothing: a container is of interest once it runs).
constexpr const char* kActionStart = "start";
constexpr const char* kActionRename = "rename";
constexpr const char* kActionDie = "die";
constexpr const char* kActionDestroy = "destroy";

// The container an event is about: "id", else the actor's "ID".
std::string EventContainerId(const Json::Value& event)
{
    std::string id = SDK::JsonUtils::GetStringValue(event, "id", "");
    if (id.empty()) {
        Json::Value actor;
        if (SDK::JsonUtils::GetSubobjectValue(event, "Actor", actor)) {
            id = SDK::JsonUtils::GetStringValue(actor, "ID", "");
        }
    }
    return id;
}

// "Action", else the older "status".
std::string EventAction(const Json::Value& event)
{
    std::string action = SDK::JsonUtils::GetStringValue(event, "Action", "");
    return action.empty() ? SDK::JsonUtils::GetStringValue(event, "status", "") : action;
}

// Only container events change the cache; the stream asks for nothing else,
// but an event without a type is taken for one.
bool IsContainerEvent(const Json::Value& event)
{
    const std::string type = SDK::JsonUtils::GetStringValue(event, "Type", "container");
    return type == "container";
}

}  // namespace

void ContainerTask::StartEventReader()
{
    if (eventReadersStarted_ || eventReaderStopped_) {
        return;
    }
    eventReadersStarted_ = true;
    for (TaskRuntimes::Slot& slot : runtimes.Slots()) {
        // The reader's thread only queues; every notice is handled here.
        const std::string name = slot.runtime->Name();
        slot.events = slot.runtime->MakeEventSource([this, name](EngineEventReader::Notice notice) {
            notice.runtime = name;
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
        if (started && IsContainerEvent(notice.event)) {
            HandleContainerEvent(notice.event, runtime);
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
    // A collection started just now filled the cache from the engine's list.
    if (notice.afterLoss && wasStarted) {
        ReconcileWithEngine(runtime);
    }
}

void ContainerTask::HandleContainerEvent(const Json::Value& event, ContainerRuntime* runtime)
{
    const std::string id = EventContainerId(event);
    if (id.empty()) {
        return;
    }
    const std::string action = EngineActions::Canonical(EventAction(event));
    if (action == kActionStart || action == kActionRename) {
        RenewStartedContainer(id, action == kActionRename, runtime);
    } else if (action == kActionDie) {
        std::shared_ptr<ContainerInfo> record;
        if (cache.GetContainer(id, record)) {
            CONTAINER_LOG_DEBUG("engine event: container %s died", id);
            MarkNotRunning(id, record);
        }
    } else if (action == kActionDestroy) {
        if (cache.RemoveContainer(id, this)) {
            CONTAINER_LOG_DEBUG("engine event: container %s destroyed", id);
        }
        // A parent stored by mode resolution is keyed by the reference it
        // was named by; only entries stored so, and holding this container,
        // go with it. Any user of the engine can name a container after
        // another's id, so a key equal to the name proves nothing.
        cache.RemoveReferencesTo(id, this);
    }
}

void ContainerTask::ReconcileWithEngine(ContainerRuntime* runtime)
{
    ContainerRuntime* engine = runtime != nullptr ? runtime : cache.Primary();
    std::vector<std::string> ids;
    if (!engine->ListRunning(ids)) {
        CONTAINER_LOG_DEBUG("%s",
                            std::string("reconcile: no container list from the engine; the refresh stays the net"));
        return;
    }
    std::vector<std::string> running;
    std::set<std::string> listed;
    for (const std::string& id : ids) {
        if (!id.empty() && listed.insert(id).second) {
            running.push_back(id);
        }
    }

    // This engine's cached entries it did not list as running: ask for
    // each, since a stopped container is not listed and a parent may be
    // cached by name.
    std::vector<std::string> unlisted;
    {
        Poco::ScopedReadRWLock guard(cache.containersLock);
        for (const auto& entry : cache.containers) {
            if (listed.count(entry.first) == 0 && cache.RuntimeOf(*entry.second) == engine) {
                unlisted.push_back(entry.first);
            }
        }
    }
    for (const std::string& key : unlisted) {
        const ContainerRuntime::Presence presence = engine->StateOf(key);
        std::shared_ptr<ContainerInfo> record;
        if (presence == ContainerRuntime::Presence::Stopped && cache.GetContainer(key, record)) {
            MarkNotRunning(key, record);
        } else if (presence == ContainerRuntime::Presence::Gone) {
            CONTAINER_LOG_DEBUG("reconcile: container %s is gone", key);
            cache.RemoveContainer(key, this);
        }
    }

    for (const std::string& id : running) {
        RenewStartedContainer(id, false, engine);
    }
}

void ContainerTask::MarkNotRunning(const std::string& key, const std::shared_ptr<ContainerInfo>& record)
{
    if (record->running) {
        cache.Revise(key, record, [](ContainerInfo& revised) { revised.running = false; });
    }
}

void ContainerTask::RenewStartedContainer(const std::string& containerId, bool renamed, ContainerRuntime* runtime)
{
    std::shared_ptr<ContainerInfo> cached;
    if (!cache.GetContainer(containerId, cached)) {
        if (!renamed) {
            AdmitContainer(containerId, 0, nullptr, runtime);
        }
        return;
    }
    bool engineRunning = false;
    if (const std::shared_ptr<ContainerInfo> fresh = RenewedRecord(containerId, cached, renamed, engineRunning)) {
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

std::shared_ptr<ContainerInfo> ContainerTask::RenewedRecord(const std::string& containerId,
                                                            const std::shared_ptr<ContainerInfo>& cached, bool renamed,
                                                            bool& engineRunning)
{
    // The id is cached: this inspects and completes a record as every
    // stored record is completed (namespaces from its main process
    // included), and stores nothing.
    std::shared_ptr<ContainerInfo> fresh;
    if (!cache.InsertContainer(containerId, fresh, cache.RuntimeOf(*cached)) || !fresh || fresh == cached) {
        return nullptr;
    }
    // Both records are read on the collection thread, their only writer;
    // fresh is not shared yet.
    engineRunning = fresh->running;
    const bool restarted = fresh->startedAt != cached->startedAt;
    const bool newName = fresh->name != cached->name;
    if (!restarted && !(renamed && newName)) {
        return nullptr;
    }
    if (!restarted) {
        // Renamed only: the same processes run on.
        fresh->hostsAgent = cached->hostsAgent;
        if (fresh->namespaces.empty()) {
            fresh->namespaces = cached->namespaces;
        }
    }
    CONTAINER_LOG_DEBUG("engine event: container %s %s; its record is renewed", containerId,
                        std::string(restarted ? "restarted" : "renamed"));
    cache.ReplaceContainer(containerId, fresh);
    return fresh;
}

}  // namespace Engine
