// The cache's walks: the refresh that drops containers their engine no
// longer knows, the snapshot for a new watcher, and the announcement of the
// running containers when collection starts.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "Announcement.h"
#include "ContainerCache.h"
#include "ModuleLog.h"
#include "framework/MessageBus.h"
#include "framework/Task.h"

namespace Engine {

void ContainerCache::RefreshContainerCache(Framework::Task* task)
{
    // The collection thread is the cache's only writer, so the entries noted
    // here stay as they are while the engines are asked, and no lock is held
    // meanwhile: lookups on other threads never wait for an engine. The lock
    // for writing is taken only when something has gone, for the removals.
    std::map<ContainerRuntime*, std::vector<KeyedRecord>> byEngine;
    {
        Poco::ScopedReadRWLock guard(containersLock);
        for (const auto& entry : containers) {
            byEngine[RuntimeOf(*entry.second)].emplace_back(entry.first, entry.second);
        }
    }
    std::vector<KeyedRecord> vanished;
    for (const auto& engine : byEngine) {
        AskVanished(*engine.first, engine.second, vanished);
    }
    // Removed and announced in key order over all the engines.
    std::sort(vanished.begin(), vanished.end(),
              [](const KeyedRecord& a, const KeyedRecord& b) { return a.first < b.first; });
    RemoveVanished(task, vanished);
}

std::vector<ContainerCache::KeyedRecord> ContainerCache::EntriesOf(const ContainerRuntime* runtime)
{
    std::vector<KeyedRecord> entries;
    Poco::ScopedReadRWLock guard(containersLock);
    for (const auto& entry : containers) {
        if (RuntimeOf(*entry.second) == runtime) {
            entries.emplace_back(entry.first, entry.second);
        }
    }
    return entries;
}

bool ContainerCache::AskVanished(ContainerRuntime& runtime, const std::vector<KeyedRecord>& entries,
                                 std::vector<KeyedRecord>& vanished)
{
    if (entries.empty()) {
        return true;
    }
    // An engine that cannot be asked keeps all its entries until it answers
    // again.
    std::vector<std::string> ids;
    if (!runtime.ListRunning(ids)) {
        CONTAINER_LOG_DEBUG("refresh: engine %s not listed; its containers are kept", std::string(runtime.Name()));
        return false;
    }
    const std::set<std::string> listed(ids.begin(), ids.end());
    // A container the engine does not run may still be known to it: stopped,
    // or between the runs of its restart policy. It keeps its record (its
    // running flag follows the engine's events); only one the engine says it
    // does not know has gone.
    for (const KeyedRecord& entry : entries) {
        if (listed.count(entry.first) == 0 && runtime.StateOf(entry.first) == ContainerRuntime::Presence::Gone) {
            vanished.push_back(entry);
        }
    }
    return true;
}

void ContainerCache::RemoveVanished(Framework::Task* task, const std::vector<KeyedRecord>& vanished)
{
    if (vanished.empty()) {
        return;
    }
    std::vector<std::shared_ptr<ContainerInfo>> removed;
    {
        Poco::ScopedWriteRWLock guard(containersLock);
        for (const KeyedRecord& entry : vanished) {
            const auto found = containers.find(entry.first);
            // Only the record that was tested goes; one that another writer
            // stored meanwhile has not been tested.
            if (found == containers.end() || found->second != entry.second) {
                continue;
            }
            removed.push_back(EraseEntry(found));
        }
    }
    // The messages' shares keep the records alive for their receivers.
    if (task != nullptr) {
        for (const auto& record : removed) {
            Announcement::ToSubscribers(*task, false, record, counters_);
        }
    }
}

std::shared_ptr<ContainerInfo> ContainerCache::EraseEntry(
    std::map<std::string, std::shared_ptr<ContainerInfo>>::iterator found)
{
    // The stored record stays as it was sent; the one that tells of the
    // removal is a copy that does not run.
    auto record = std::make_shared<ContainerInfo>(*found->second);
    record->running = false;
    // Stored anew if it turns up again, then like any other container.
    unannounced.erase(found->first);
    byReference_.erase(found->first);
    containers.erase(found);
    ModuleCounters::AddTo(counters_, ModuleCounters::Counter::ContainersRemoved);
    return record;
}

void ContainerCache::SendAllContainers(Framework::Task* watcher)
{
    // The watcher may go away at any time (it lives on another thread): its
    // name is copied while it is registered and the pointer is only handed
    // to the framework, which refuses to send to a task that has gone.
    std::string watcherName;
    if (!Framework::MessageBus::Instance().CopyNameIfRegistered(watcher, watcherName)) {
        return;
    }
    Poco::ScopedReadRWLock guard(containersLock);
    for (const auto& entry : containers) {
        const std::shared_ptr<ContainerInfo>& record = entry.second;
        bool running = false;
        {
            std::shared_lock<RecordStateLock> state(record->stateLock);
            running = record->running;
        }
        if (!running) {
            continue;
        }
        CONTAINER_LOG_DEBUG("send container %s to watcher %s", entry.first, watcherName);
        Framework::MessageBus::Instance().SendTo(watcher, Announcement::Message(true, record));
    }
}

void ContainerCache::AnnounceRunning(Framework::Task& task)
{
    unannounced.clear();
    Poco::ScopedReadRWLock guard(containersLock);
    for (const auto& entry : containers) {
        // running is written on the collection thread, which is this one.
        if (entry.second->running) {
            Announcement::ToSubscribers(task, true, entry.second, counters_);
        }
    }
}

bool ContainerCache::TakeUnannounced(const std::string& containerId)
{
    return unannounced.erase(containerId) > 0;
}

}  // namespace Engine
