// Mode resolution: a container that shares the pid, ipc or network
// namespace of another ("container:<ref>") takes its mode from the chain of
// its parents, storing a parent the cache does not hold yet.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ContainerCache.h"
#include "ModuleCounters.h"
#include "ModuleLog.h"
#include "sdk/DockerClient.h"
#include "sdk/StrUtils.h"

namespace Engine {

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

    ContainerRuntime& engine = Serving(nullptr);
    std::shared_ptr<ContainerInfo> inspected;
    if (prefetched_ != nullptr) {
        // The record's worker fetched its parents with it: the engine is
        // not asked on this thread.
        const auto fetched = prefetched_->find(reference);
        if (fetched == prefetched_->end()) {
            CONTAINER_LOG_DEBUG("mode resolution: parent %s was not fetched; its mode stays unresolved", reference);
            return std::string();
        }
        inspected = fetched->second;
    } else {
        inspected = std::make_shared<ContainerInfo>();
        if (!Inspect(engine, reference, *inspected)) {
            return std::string();
        }
        // Its modes stay as inspected, but without a root file system the
        // next refresh would announce a live parent gone and drop it.
        engine.CompleteRecord(*inspected);
        CompleteRecord(reference, *inspected);
    }
    bool stored = false;
    {
        // Stored beyond the capacity; nobody is told until one of its own
        // processes turns up (TakeUnannounced).
        Poco::ScopedWriteRWLock guard(containersLock);
        stored = containers.emplace(reference, inspected).second;
        if (stored) {
            unannounced.insert(reference);
            byReference_.insert(reference);
        }
    }
    if (stored) {
        ModuleCounters::AddTo(counters_, ModuleCounters::Counter::ContainersStored);
        engine.Counters().Add(ModuleCounters::Counter::ContainersStored);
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

}  // namespace Engine
