// What the event stream needs of the engine, asked on the stream's reader
// thread before a notice is queued (so that a slow or hung engine holds up
// only its own stream, never the collection task, and each engine's events
// stay in order), and the collection task's side of it: the reconciliation
// with the engine's containers and the renewal of a cached record.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "Announcement.h"
#include "ContainerTask.h"
#include "EngineActions.h"
#include "EngineEventFields.h"
#include "EngineTimes.h"
#include "ModuleLog.h"

namespace Engine {

namespace {

// The engine's record of a container, inspected anew and counted as every
// inspection is (the module's counters and the engine's own); null when it
// failed. Any thread.
std::shared_ptr<ContainerInfo> InspectAnew(ContainerRuntime& runtime, const std::string& id, ModuleCounters& counters)
{
    using Counter = ModuleCounters::Counter;
    counters.Add(Counter::Inspections);
    runtime.Counters().Add(Counter::Inspections);
    auto record = std::make_shared<ContainerInfo>();
    ContainerRuntime::Outcome outcome = ContainerRuntime::Outcome::Ok;
    if (runtime.Inspect(id, *record, outcome)) {
        return record;
    }
    counters.Add(Counter::InspectionsFailed);
    runtime.Counters().Add(Counter::InspectionsFailed);
    if (outcome == ContainerRuntime::Outcome::TimedOut) {
        counters.Add(Counter::InspectionsTimedOut);
        runtime.Counters().Add(Counter::InspectionsTimedOut);
    }
    return nullptr;
}

}  // namespace

void ContainerTask::InspectWithParents(ContainerRuntime& runtime, const std::string& id, EngineAnswers& answers)
{
    std::shared_ptr<ContainerInfo> record = InspectAnew(runtime, id, counters);
    if (record) {
        // Its parents come with it, so that completing it asks the engine
        // for none on the collection thread.
        cache.FetchParents(runtime, id, *record, answers.parents);
    }
    answers.inspected[id] = std::move(record);
}

std::shared_ptr<const EngineAnswers> ContainerTask::AskEngine(const EngineEventReader::Notice& notice,
                                                              ContainerRuntime& runtime,
                                                              const std::function<bool()>& stopping)
{
    auto answers = std::make_shared<EngineAnswers>();
    if (notice.kind == EngineEventReader::Notice::Kind::Event) {
        // A start or rename of a cached container renews its record from a
        // new inspection; a replay older than the record needs none.
        const std::string action = EngineActions::Canonical(EngineEventFields::Action(notice.event));
        const std::string id = EngineEventFields::ContainerId(notice.event);
        std::shared_ptr<ContainerInfo> cached;
        if ((action != "start" && action != "rename") || id.empty() ||
            !EngineEventFields::IsContainerEvent(notice.event) || !cache.GetContainer(id, cached) ||
            EngineTimes::EventBeforeStart(notice.event, cached->startedAt) || stopping()) {
            return nullptr;
        }
        InspectWithParents(runtime, id, *answers);
        return answers;
    }

    std::vector<std::string> ids;
    if (stopping() || !runtime.ListRunning(ids)) {
        return answers;
    }
    answers->listed = true;
    std::set<std::string> listed;
    for (const std::string& id : ids) {
        if (!id.empty() && listed.insert(id).second) {
            answers->running.push_back(id);
        }
    }
    // This engine's cached entries it did not list as running are asked
    // for each, since a stopped container is not listed and a parent may
    // be cached by name; the listed ones it has cached are inspected anew.
    std::vector<std::string> unlisted;
    std::vector<std::string> cachedListed;
    {
        Poco::ScopedReadRWLock guard(cache.containersLock);
        for (const auto& entry : cache.containers) {
            if (cache.RuntimeOf(*entry.second) != &runtime) {
                continue;
            }
            (listed.count(entry.first) == 0 ? unlisted : cachedListed).push_back(entry.first);
        }
    }
    for (const std::string& key : unlisted) {
        if (stopping()) {
            answers->cancelled = true;
            return answers;
        }
        const ContainerRuntime::Presence presence = runtime.StateOf(key);
        if (presence == ContainerRuntime::Presence::Stopped) {
            answers->stopped.push_back(key);
        } else if (presence == ContainerRuntime::Presence::Gone) {
            answers->gone.push_back(key);
        }
    }
    // The first stream follows the start's own fill by moments: its list
    // and states catch what that fill missed (a container gone or stopped,
    // or one started, in between) without inspecting every container anew.
    if (notice.firstOpen && !notice.afterLoss) {
        cachedListed.clear();
    }
    for (const std::string& id : cachedListed) {
        if (stopping()) {
            answers->cancelled = true;
            return answers;
        }
        InspectWithParents(runtime, id, *answers);
    }
    return answers;
}

void ContainerTask::ReconcileWithEngine(ContainerRuntime* runtime, const EngineAnswers* answers)
{
    ContainerRuntime* engine = runtime != nullptr ? runtime : cache.Primary();
    std::shared_ptr<const EngineAnswers> askedHere;
    if (answers == nullptr) {
        // Nobody asked the engine for this notice (one queued without the
        // reader, as a direct call does): asked here.
        EngineEventReader::Notice open;
        open.kind = EngineEventReader::Notice::Kind::StreamOpen;
        askedHere = AskEngine(open, *engine, [this] { return eventsStopping_.load(); });
        answers = askedHere.get();
    }
    if (!answers->listed || answers->cancelled) {
        CONTAINER_LOG_DEBUG("%s",
                            std::string("reconcile: no container list from the engine; the refresh stays the net"));
        return;
    }
    for (const std::string& key : answers->gone) {
        CONTAINER_LOG_DEBUG("reconcile: container %s is gone", key);
        cache.RemoveContainer(key, this);
    }
    for (const std::string& key : answers->stopped) {
        std::shared_ptr<ContainerInfo> record;
        if (cache.GetContainer(key, record)) {
            MarkNotRunning(key, record);
        }
    }
    TaskRuntimes::Slot* slot = runtimes.Named(engine->Name());
    for (const std::string& id : answers->running) {
        std::shared_ptr<ContainerInfo> cached;
        if (!cache.GetContainer(id, cached)) {
            // One whose inspection is retried keeps to its back-off.
            if (slot == nullptr || !slot->retries->Contains(id)) {
                AdmitContainer(id, 0, nullptr, engine);
            }
        } else if (answers->inspected.count(id) != 0) {
            // A rename whose event the engine no longer replays shows only
            // here: names count as well as start times. One cached since
            // the engine was asked has a record newer than the answers.
            RenewCached(id, cached, true, answers);
        }
    }
}

std::shared_ptr<ContainerInfo> ContainerTask::RenewedRecord(const std::string& containerId,
                                                            const std::shared_ptr<ContainerInfo>& cached, bool renamed,
                                                            bool& engineRunning, const EngineAnswers* answers)
{
    std::shared_ptr<ContainerInfo> fresh;
    bool wasAsked = false;
    if (answers != nullptr) {
        const auto asked = answers->inspected.find(containerId);
        if (asked != answers->inspected.end()) {
            // Inspected on the reader's thread (null: that failed); completed
            // below once it is known to replace the cached record.
            if (!asked->second) {
                return nullptr;
            }
            wasAsked = true;
            fresh = std::make_shared<ContainerInfo>(*asked->second);
        }
    }
    if (!wasAsked &&
        (!cache.InsertContainer(containerId, fresh, cache.RuntimeOf(*cached)) || !fresh || fresh == cached)) {
        // The id is cached: this inspects and completes a record as every
        // stored record is completed (namespaces from its main process
        // included), and stores nothing.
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
    if (wasAsked) {
        cache.CompleteInspected(containerId, *fresh, cache.RuntimeOf(*cached), &answers->parents);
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
