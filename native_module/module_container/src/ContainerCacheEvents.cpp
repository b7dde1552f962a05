// The cache's changes that the engine's own events drive (the event stream
// and the reconciliation after a reconnect); the refresh stays the net for
// everything the stream misses.
#include <utility>
#include <vector>

#include "Announcement.h"
#include "ContainerCache.h"
#include "framework/Task.h"

namespace Engine {

bool ContainerCache::RemoveContainer(const std::string& containerId, Framework::Task* task)
{
    std::shared_ptr<ContainerInfo> record;
    {
        Poco::ScopedWriteRWLock guard(containersLock);
        const auto found = containers.find(containerId);
        if (found == containers.end()) {
            return false;
        }
        record = EraseEntry(found);
    }
    if (task != nullptr) {
        Announcement::ToSubscribers(*task, false, record, counters_);
    }
    return true;
}

int ContainerCache::RemoveReferencesTo(const std::string& containerId, const std::string& name, Framework::Task* task)
{
    std::vector<std::shared_ptr<ContainerInfo>> removed;
    {
        Poco::ScopedWriteRWLock guard(containersLock);
        for (auto key = byReference_.begin(); key != byReference_.end();) {
            const std::string reference = *key++;
            const auto found = containers.find(reference);
            if (found == containers.end()) {
                byReference_.erase(reference);
            } else if (reference != containerId &&
                       (found->second->containerId == containerId || (!name.empty() && found->second->name == name))) {
                // Its record is the destroyed container's: by id, or by
                // the name it had when the entry was stored.
                removed.push_back(EraseEntry(found));
            }
        }
    }
    if (task != nullptr) {
        for (const auto& record : removed) {
            Announcement::ToSubscribers(*task, false, record, counters_);
        }
    }
    return static_cast<int>(removed.size());
}

void ContainerCache::ReplaceContainer(const std::string& containerId, std::shared_ptr<ContainerInfo> record)
{
    Poco::ScopedWriteRWLock guard(containersLock);
    containers[containerId] = std::move(record);
}

void ContainerCache::CompleteInspected(const std::string& containerId, ContainerInfo& record, ContainerRuntime* runtime,
                                       const ParentRecords* parents)
{
    FollowModes(containerId, record, runtime, parents);
    ContainerRuntime& engine = Serving(runtime);
    engine.CompleteRecord(record);
    CompleteRecord(containerId, record);
}

void ContainerCache::FollowModes(const std::string& containerId, ContainerInfo& record, ContainerRuntime* runtime,
                                 const ParentRecords* parents)
{
    const ParentRecords* const outerParents = prefetched_;
    prefetched_ = parents;
    ContainerRuntime& engine = Serving(runtime);
    // The outcome of the container's own inspection stays the last, also
    // when parents are inspected here.
    const SDK::DockerClient::Outcome outcome = lastInspection_;
    // Parents are the same engine's containers.
    ContainerRuntime* const outer = inserting_;
    inserting_ = &engine;
    CompleteMode(containerId, record, &ContainerInfo::pidMode, &ContainerInfo::pidParent);
    CompleteMode(containerId, record, &ContainerInfo::ipcMode, &ContainerInfo::ipcParent);
    CompleteMode(containerId, record, &ContainerInfo::networkMode, &ContainerInfo::networkParent);
    inserting_ = outer;
    lastInspection_ = outcome;
    prefetched_ = outerParents;
}

std::shared_ptr<ContainerInfo> ContainerCache::Revise(const std::string& containerId,
                                                      const std::shared_ptr<ContainerInfo>& current,
                                                      const std::function<void(ContainerInfo&)>& change)
{
    // Copied on the collection thread, the records' only writer; the copy
    // gets a guard of its own.
    auto revised = std::make_shared<ContainerInfo>(*current);
    change(*revised);
    Poco::ScopedWriteRWLock guard(containersLock);
    auto found = containers.find(containerId);
    if (found == containers.end() || found->second != current) {
        // A parent stored under a reference other than its id.
        found = containers.begin();
        while (found != containers.end() && found->second != current) {
            ++found;
        }
    }
    if (found != containers.end()) {
        found->second = revised;
    }
    return revised;
}

}  // namespace Engine
