// The cache's walks: the refresh that drops containers whose root file
// system has gone, the snapshot for a new watcher, and the announcement of
// the running containers when collection starts.
#include <sys/stat.h>

#include <mutex>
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

namespace {

// A cache entry as the refresh notes it between its test and its removal.
using KeyedRecord = std::pair<std::string, std::shared_ptr<ContainerInfo>>;

bool PathExists(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

void ContainerCache::RefreshContainerCache(Framework::Task* task)
{
    // The collection thread is the cache's only writer, so the entries stay
    // as they are while it tests them: the stat calls run under the lock for
    // reading, and lookups on other threads go on meanwhile. The lock for
    // writing is taken only when something has vanished, for the removals.
    std::vector<KeyedRecord> vanished;
    {
        Poco::ScopedReadRWLock guard(containersLock);
        for (const auto& entry : containers) {
            if (!PathExists(entry.second->rootfs)) {
                vanished.emplace_back(entry.first, entry.second);
            }
        }
    }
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
    // In key order; the messages' shares keep the records alive for their
    // receivers.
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
