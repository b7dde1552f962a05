// The cache's changes that the engine's own events drive (the event stream
// and the reconciliation after a reconnect); the refresh stays the net for
// everything the stream misses.
#include <utility>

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

void ContainerCache::ReplaceContainer(const std::string& containerId, std::shared_ptr<ContainerInfo> record)
{
    Poco::ScopedWriteRWLock guard(containersLock);
    containers[containerId] = std::move(record);
}

}  // namespace Engine
