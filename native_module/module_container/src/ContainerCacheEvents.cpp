// The cache's changes that the engine's own events drive (the event stream
// and the reconciliation after a reconnect); the refresh stays the net for
// everything the stream misses.
#include <mutex>
#include <utility>

#include "Announcement.h"
#include "ContainerCache.h"
#include "framework/Task.h"

namespace Engine {

bool ContainerCache::RemoveContainer(const std::string& containerId, Framework::Task* task)
{
    Poco::ScopedWriteRWLock guard(containersLock);
    const auto found = containers.find(containerId);
    if (found == containers.end()) {
        return false;
    }
    const std::shared_ptr<ContainerInfo> record = found->second;
    {
        // Receivers and query callers may be reading the record now.
        std::unique_lock<RecordStateLock> state(record->stateLock);
        record->running = false;
    }
    if (task != nullptr) {
        Announcement::ToSubscribers(*task, false, record, counters_);
    }
    ModuleCounters::AddTo(counters_, ModuleCounters::Counter::ContainersRemoved);
    // Stored anew if it turns up again, then like any other container.
    unannounced.erase(containerId);
    containers.erase(found);
    return true;
}

void ContainerCache::ReplaceContainer(const std::string& containerId, std::shared_ptr<ContainerInfo> record)
{
    Poco::ScopedWriteRWLock guard(containersLock);
    containers[containerId] = std::move(record);
}

}  // namespace Engine
