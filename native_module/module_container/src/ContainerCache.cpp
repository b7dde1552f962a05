// The cache's store: its clients, the initial fill from the engine's list,
// lookups, and the inspection and capacity rule of every new entry.
#include "ContainerCache.h"

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <json/value.h>

#include "ContainerView.h"
#include "DockerUtilRootFs.h"
#include "ModuleLog.h"
#include "ModuleSettings.h"
#include "sdk/DockerClient.h"
#include "sdk/NamespaceUtils.h"
#include "sdk/StrUtils.h"

namespace Engine {

namespace {

// Pause before each id of the initial fill, so that a host with many
// containers does not see a burst of inspections.
constexpr useconds_t kInitPauseUs = 5000;

}  // namespace

ContainerCache::ClientFactory ContainerCache::DefaultClientFactory()
{
    return [] { return std::make_unique<SDK::DockerClient>(kDockerSocket); };
}

ContainerCache::ContainerCache(ClientFactory factory, ModuleCounters* counters)
    : own_(std::make_unique<DockerApiRuntime>(ContainerRuntime::Kind::Docker, kDockerSocket,
                                              factory ? std::move(factory) : DefaultClientFactory())),
      counters_(counters)
{
    runtimes_.push_back(own_.get());
}

ContainerCache::~ContainerCache() = default;

void ContainerCache::SetClientFactory(ClientFactory factory)
{
    if (auto* docker = dynamic_cast<DockerApiRuntime*>(DockerRuntime())) {
        docker->SetFactoryForTesting(factory ? std::move(factory) : DefaultClientFactory());
    }
}

void ContainerCache::SetRuntimes(std::vector<ContainerRuntime*> runtimes)
{
    runtimes.erase(std::remove(runtimes.begin(), runtimes.end(), nullptr), runtimes.end());
    runtimes_ = runtimes.empty() ? std::vector<ContainerRuntime*>{own_.get()} : std::move(runtimes);
}

ContainerRuntime* ContainerCache::RuntimeOf(const ContainerInfo& record) const
{
    for (ContainerRuntime* runtime : runtimes_) {
        if (record.runtime == runtime->Name()) {
            return runtime;
        }
    }
    return Primary();
}

ContainerRuntime* ContainerCache::DockerRuntime() const
{
    for (ContainerRuntime* runtime : runtimes_) {
        if (runtime->GetKind() == ContainerRuntime::Kind::Docker) {
            return runtime;
        }
    }
    return nullptr;
}

ContainerRuntime& ContainerCache::Serving(ContainerRuntime* runtime) const
{
    if (runtime != nullptr) {
        return *runtime;
    }
    return inserting_ != nullptr ? *inserting_ : *Primary();
}

void ContainerCache::SetCapacity(std::size_t capacity)
{
    capacity_ = std::max<std::size_t>(capacity, 1);
}

bool ContainerCache::Init(std::vector<std::string>* uninspected, ContainerRuntime* runtime)
{
    ContainerRuntime& engine = Serving(runtime);
    std::vector<std::string> ids;
    if (!engine.ListRunning(ids)) {
        return true;
    }

    std::shared_ptr<ContainerInfo> info;
    auto next = ids.begin();
    for (; next != ids.end(); ++next) {
        usleep(kInitPauseUs);
        if (Size() >= capacity_) {
            break;
        }
        // A failed inspection has logged its line; the next id goes on.
        if (!InsertContainer(*next, info, &engine) && uninspected != nullptr &&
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

bool ContainerCache::AddContainer(const std::string& containerId, std::shared_ptr<ContainerInfo>& info,
                                  ContainerRuntime* runtime)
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
    return InsertContainer(containerId, info, runtime);
}

bool ContainerCache::InsertContainer(std::string containerId, std::shared_ptr<ContainerInfo>& info,
                                     ContainerRuntime* runtime)
{
    ContainerRuntime& engine = Serving(runtime);
    auto record = std::make_shared<ContainerInfo>();
    // Inspect sets lastInspection_: the outcome of the container's own
    // inspection, which comes before its parents'.
    if (!Inspect(engine, containerId, *record)) {
        CONTAINER_LOG_DEBUG("insert container %s get container info failed", containerId);
        return false;
    }
    engine.CompleteRecord(*record);
    CompleteRecord(containerId, *record);
    Store(containerId, std::move(record), engine, info);
    return true;
}

void ContainerCache::Store(const std::string& containerId, std::shared_ptr<ContainerInfo> record,
                           ContainerRuntime& engine, std::shared_ptr<ContainerInfo>& info)
{
    const SDK::DockerClient::Outcome outcome = lastInspection_;
    // Parents are the same engine's containers.
    ContainerRuntime* const outer = inserting_;
    inserting_ = &engine;
    CompleteMode(containerId, *record, &ContainerInfo::pidMode, &ContainerInfo::pidParent);
    CompleteMode(containerId, *record, &ContainerInfo::ipcMode, &ContainerInfo::ipcParent);
    CompleteMode(containerId, *record, &ContainerInfo::networkMode, &ContainerInfo::networkParent);
    inserting_ = outer;
    lastInspection_ = outcome;

    bool stored = false;
    {
        Poco::ScopedWriteRWLock guard(containersLock);
        // emplace keeps a present entry: stored records are never replaced.
        stored = containers.emplace(containerId, record).second;
    }
    if (stored) {
        ModuleCounters::AddTo(counters_, ModuleCounters::Counter::ContainersStored);
        engine.Counters().Add(ModuleCounters::Counter::ContainersStored);
        // Refused earlier, stored now: a later refusal is news again.
        refused_.erase(containerId);
    }
    info = std::move(record);
}

void ContainerCache::CompleteRecord(const std::string& containerId, ContainerInfo& record)
{
    // Without a root file system path (a container that does not run has
    // its merged folder unmounted) the record is stored all the same.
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

std::size_t ContainerCache::Size()
{
    Poco::ScopedReadRWLock guard(containersLock);
    return containers.size();
}

bool ContainerCache::Inspect(ContainerRuntime& runtime, const std::string& reference, ContainerInfo& record)
{
    return CountedInspect(runtime, reference, record, lastInspection_);
}

bool ContainerCache::CountedInspect(ContainerRuntime& runtime, const std::string& reference, ContainerInfo& record,
                                    SDK::DockerClient::Outcome& outcome) const
{
    using Counter = ModuleCounters::Counter;
    ModuleCounters& own = runtime.Counters();
    ModuleCounters::AddTo(counters_, Counter::Inspections);
    own.Add(Counter::Inspections);
    if (runtime.Inspect(reference, record, outcome)) {
        return true;
    }
    ModuleCounters::AddTo(counters_, Counter::InspectionsFailed);
    own.Add(Counter::InspectionsFailed);
    if (outcome == SDK::DockerClient::Outcome::TimedOut) {
        ModuleCounters::AddTo(counters_, Counter::InspectionsTimedOut);
        own.Add(Counter::InspectionsTimedOut);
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
    ContainerRuntime* docker = DockerRuntime();
    return docker != nullptr && docker->Answers();
}

}  // namespace Engine
