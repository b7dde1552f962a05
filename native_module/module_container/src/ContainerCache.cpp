#include "ContainerCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <Poco/ScopedLock.h>
#include <json/value.h>

#include "Announcement.h"
#include "ContainerView.h"
#include "DockerUtilContainer.h"
#include "DockerUtilRootFs.h"
#include "ModuleLog.h"
#include "ModuleSettings.h"
#include "framework/MessageBus.h"
#include "framework/Task.h"
#include "sdk/DockerClient.h"
#include "sdk/NamespaceUtils.h"
#include "sdk/StrUtils.h"

namespace Engine {

namespace {

// Pause before each id of the initial fill, so that a host with many
// containers does not see a burst of inspections.
constexpr useconds_t kInitPauseUs = 5000;

// A cache entry as the refresh notes it between its test and its removal.
using KeyedRecord = std::pair<std::string, std::shared_ptr<ContainerInfo>>;

bool PathExists(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

ContainerCache::ClientFactory ContainerCache::DefaultClientFactory()
{
    return [] { return std::make_unique<SDK::DockerClient>(kDockerSocket); };
}

ContainerCache::ContainerCache(ClientFactory factory, ModuleCounters* counters) : counters_(counters)
{
    SetClientFactory(std::move(factory));
}

void ContainerCache::SetClientFactory(ClientFactory factory)
{
    clientFactory_ = factory ? std::move(factory) : DefaultClientFactory();
}

void ContainerCache::SetCapacity(std::size_t capacity)
{
    capacity_ = std::max<std::size_t>(capacity, 1);
}

bool ContainerCache::Init(std::vector<std::string>* uninspected)
{
    const std::unique_ptr<SDK::DockerClient> client = clientFactory_();
    if (!client) {
        return true;
    }
    std::vector<std::string> ids;
    DockerUtil::GetContainerList(*client, ids);

    std::shared_ptr<ContainerInfo> info;
    auto next = ids.begin();
    for (; next != ids.end(); ++next) {
        usleep(kInitPauseUs);
        if (Size() >= capacity_) {
            break;
        }
        // A failed inspection has logged its line; the next id goes on.
        if (!InsertContainer(*next, info) && uninspected != nullptr &&
            lastInspection_ != SDK::DockerClient::Outcome::NotFound) {
            uninspected->push_back(*next);
        }
    }
    // What the full cache leaves out is said, not inspected.
    for (; next != ids.end(); ++next) {
        std::shared_ptr<ContainerInfo> cached;
        if (!GetContainer(*next, cached)) {
            RefuseForCapacity(*next);
        }
    }
    return true;
}

bool ContainerCache::GetContainer(const std::string& containerId, std::shared_ptr<ContainerInfo>& info)
{
    Poco::ScopedReadRWLock guard(containersLock);
    const auto found = containers.find(containerId);
    if (found == containers.end()) {
        return false;
    }
    info = found->second;
    return true;
}

bool ContainerCache::AddContainer(const std::string& containerId, std::shared_ptr<ContainerInfo>& info)
{
    if (GetContainer(containerId, info)) {
        return false;
    }
    // Only the collection thread writes, so nothing can be inserted between
    // this test and the insertion below.
    if (Size() >= capacity_) {
        RefuseForCapacity(containerId);
        return true;
    }
    CONTAINER_LOG_DEBUG("try to insert container %s", containerId);
    return InsertContainer(containerId, info);
}

bool ContainerCache::InsertContainer(std::string containerId, std::shared_ptr<ContainerInfo>& info)
{
    auto record = std::make_shared<ContainerInfo>();
    const std::unique_ptr<SDK::DockerClient> client = clientFactory_();
    if (!Inspect(client.get(), containerId, *record)) {
        // The container document comes first, so the client's last outcome
        // is the one of the container's own inspection.
        lastInspection_ = client ? client->LastOutcome() : SDK::DockerClient::Outcome::Unreachable;
        CONTAINER_LOG_DEBUG("insert container %s get container info failed", containerId);
        return false;
    }
    lastInspection_ = SDK::DockerClient::Outcome::Ok;

    CompleteMode(containerId, *record, &ContainerInfo::pidMode, &ContainerInfo::pidParent);
    CompleteMode(containerId, *record, &ContainerInfo::ipcMode, &ContainerInfo::ipcParent);
    CompleteMode(containerId, *record, &ContainerInfo::networkMode, &ContainerInfo::networkParent);
    CompleteRecord(containerId, *record);

    bool stored = false;
    {
        Poco::ScopedWriteRWLock guard(containersLock);
        // emplace keeps a present entry: stored records are never replaced.
        stored = containers.emplace(containerId, record).second;
    }
    if (stored) {
        ModuleCounters::AddTo(counters_, ModuleCounters::Counter::ContainersStored);
        // Refused earlier, stored now: a later refusal is news again.
        refused_.erase(containerId);
    }
    info = record;
    return true;
}

void ContainerCache::CompleteMode(const std::string& containerId, ContainerInfo& record, ModeMember mode,
                                  ModeMember parent)
{
    if ((record.*mode).empty() && !(record.*parent).empty()) {
        // The container itself starts the chain: a parent chain that leads
        // back to it is a cycle, and it must not be stored half-done as a
        // parent before its own completion.
        std::vector<std::string> chain{containerId};
        record.*mode = ResolveMode(record.*parent, mode, parent, chain, 0);
    }
    SDK::StrUtils::MakeLower(record.*mode);
}

void ContainerCache::CompleteRecord(const std::string& containerId, ContainerInfo& record)
{
    // Without a root file system path the record is stored all the same; the
    // next refresh then drops it.
    DockerUtil::GetRootfsPath(containerId, record.storageDriver, record.rootfs);
    // What path queries check their answers against, noted while the
    // container's view is as the engine made it.
    ContainerView::PinSources(record);

    // The engine names the main process of a running container, so a
    // container found at the start has its namespaces before any process
    // event comes. The record is not shared yet: no lock is needed.
    if (record.mainPid <= 0 || !record.namespaces.empty()) {
        return;
    }
    std::map<std::string, std::string> namespaces;
    if (SDK::NamespaceUtils::GetProcessNamespace(record.mainPid, namespaces) < 0) {
        CONTAINER_LOG_WARNING("get container namespace failed. pid:%d, container:%s", record.mainPid, record.name);
        return;
    }
    record.namespaces = std::move(namespaces);
}

std::string ContainerCache::GetRealPidMode(std::string& reference)
{
    std::vector<std::string> chain;
    return ResolveMode(reference, &ContainerInfo::pidMode, &ContainerInfo::pidParent, chain, 0);
}

std::string ContainerCache::GetRealIpcMode(std::string& reference)
{
    std::vector<std::string> chain;
    return ResolveMode(reference, &ContainerInfo::ipcMode, &ContainerInfo::ipcParent, chain, 0);
}

std::string ContainerCache::GetRealNetworkMode(std::string& reference)
{
    std::vector<std::string> chain;
    return ResolveMode(reference, &ContainerInfo::networkMode, &ContainerInfo::networkParent, chain, 0);
}

std::string ContainerCache::ResolveMode(const std::string& reference, ModeMember mode, ModeMember parent,
                                        std::vector<std::string>& chain, int depth)
{
    if (depth >= kMaxModeDepth || std::find(chain.begin(), chain.end(), reference) != chain.end()) {
        return std::string();
    }
    chain.push_back(reference);

    std::shared_ptr<ContainerInfo> record;
    if (GetContainer(reference, record)) {
        return ModeOfRecord(*record, mode, parent, chain, depth);
    }

    auto inspected = std::make_shared<ContainerInfo>();
    const std::unique_ptr<SDK::DockerClient> client = clientFactory_();
    if (!Inspect(client.get(), reference, *inspected)) {
        return std::string();
    }
    // Its modes stay as inspected, but without a root file system the next
    // refresh would announce a live parent gone and drop it.
    CompleteRecord(reference, *inspected);
    bool stored = false;
    {
        // Stored beyond the capacity; nobody is told until one of its own
        // processes turns up (TakeUnannounced).
        Poco::ScopedWriteRWLock guard(containersLock);
        stored = containers.emplace(reference, inspected).second;
        if (stored) {
            unannounced.insert(reference);
        }
    }
    if (stored) {
        ModuleCounters::AddTo(counters_, ModuleCounters::Counter::ContainersStored);
    }
    // The lookup again finds the stored entry; the reference is already on
    // the chain, so this step does not count as a level of its own.
    if (!GetContainer(reference, record)) {
        return std::string();
    }
    return ModeOfRecord(*record, mode, parent, chain, depth);
}

std::string ContainerCache::ModeOfRecord(const ContainerInfo& record, ModeMember mode, ModeMember parent,
                                         std::vector<std::string>& chain, int depth)
{
    if (!(record.*mode).empty()) {
        return record.*mode;
    }
    if (!(record.*parent).empty()) {
        return ResolveMode(record.*parent, mode, parent, chain, depth + 1);
    }
    return std::string();
}

std::size_t ContainerCache::Size()
{
    Poco::ScopedReadRWLock guard(containersLock);
    return containers.size();
}

bool ContainerCache::Inspect(SDK::DockerClient* client, const std::string& reference, ContainerInfo& record)
{
    using Counter = ModuleCounters::Counter;
    ModuleCounters::AddTo(counters_, Counter::Inspections);
    if (client != nullptr && DockerUtil::GetContainerInfo(*client, reference, record)) {
        return true;
    }
    ModuleCounters::AddTo(counters_, Counter::InspectionsFailed);
    // The inspect request is the client's last when it fails: the image step
    // runs only after the container document came.
    if (client != nullptr && client->LastOutcome() == SDK::DockerClient::Outcome::TimedOut) {
        ModuleCounters::AddTo(counters_, Counter::InspectionsTimedOut);
    }
    return false;
}

void ContainerCache::RefuseForCapacity(const std::string& containerId)
{
    if (refused_.count(containerId) != 0) {
        return;
    }
    if (refused_.size() >= kMaxRefusedRemembered) {
        // Bounded memory: on a host with this many refused containers, one
        // may be logged and counted again, never without end.
        refused_.clear();
    }
    refused_.insert(containerId);
    ModuleCounters::AddTo(counters_, ModuleCounters::Counter::ContainersRefusedCapacity);
    CONTAINER_LOG_INFO("container %s not stored: the cache is full (%s containers; %s raises it)", containerId,
                       std::to_string(capacity_), std::string(ModuleSettings::kCacheCapacityKey));
}

bool ContainerCache::TestDockerConnected()
{
    CONTAINER_LOG_DEBUG("test docker connected called");
    const std::unique_ptr<SDK::DockerClient> client = clientFactory_();
    if (!client || !client->IsConnected()) {
        return false;
    }
    Json::Value info;
    return client->GetSystemInfo(info);
}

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
    std::shared_ptr<ContainerInfo> record = std::move(found->second);
    {
        // Receivers and query callers may be reading the record now.
        std::unique_lock<RecordStateLock> state(record->stateLock);
        record->running = false;
    }
    // Stored anew if it turns up again, then like any other container.
    unannounced.erase(found->first);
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
