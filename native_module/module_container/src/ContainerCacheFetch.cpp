// The cache's side of inspections made off the collection thread: the fetch
// an engine's worker runs, and the store of what it brought back.
#include "ContainerCache.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ModuleLog.h"

namespace Engine {

bool ContainerCache::FetchRecord(ContainerRuntime& runtime, const std::string& containerId, ContainerInfo& record,
                                 SDK::DockerClient::Outcome& outcome) const
{
    if (!CountedInspect(runtime, containerId, record, outcome)) {
        CONTAINER_LOG_DEBUG("fetch container %s: get container info failed", containerId);
        return false;
    }
    runtime.CompleteRecord(record);
    CompleteRecord(containerId, record);
    return true;
}

void ContainerCache::FetchParents(ContainerRuntime& runtime, const std::string& containerId,
                                  const ContainerInfo& record, ParentRecords& parents)
{
    static const std::pair<ModeMember, ModeMember> kModes[] = {
        {&ContainerInfo::pidMode, &ContainerInfo::pidParent},
        {&ContainerInfo::ipcMode, &ContainerInfo::ipcParent},
        {&ContainerInfo::networkMode, &ContainerInfo::networkParent},
    };
    for (const auto& members : kModes) {
        const ModeMember mode = members.first;
        const ModeMember parent = members.second;
        // The walk mode resolution makes, with the same bounds: a reference
        // met again or a chain deeper than kMaxModeDepth ends it.
        std::vector<std::string> chain{containerId};
        const ContainerInfo* step = &record;
        std::shared_ptr<ContainerInfo> holder;
        for (int depth = 0; depth < kMaxModeDepth && (step->*mode).empty() && !(step->*parent).empty(); ++depth) {
            const std::string reference = step->*parent;
            if (std::find(chain.begin(), chain.end(), reference) != chain.end()) {
                break;
            }
            chain.push_back(reference);
            const auto known = parents.find(reference);
            if (known != parents.end()) {
                holder = known->second;
            } else if (!GetContainer(reference, holder)) {
                // Stored records never change, so a cached one is read here
                // without further locks.
                auto inspected = std::make_shared<ContainerInfo>();
                SDK::DockerClient::Outcome outcome = SDK::DockerClient::Outcome::Ok;
                if (!CountedInspect(runtime, reference, *inspected, outcome)) {
                    CONTAINER_LOG_DEBUG("fetch container %s: its parent %s cannot be inspected", containerId,
                                        reference);
                    break;
                }
                runtime.CompleteRecord(*inspected);
                CompleteRecord(reference, *inspected);
                parents.emplace(reference, inspected);
                holder = std::move(inspected);
            }
            step = holder.get();
        }
    }
}

bool ContainerCache::StoreFetched(const std::string& containerId, std::shared_ptr<ContainerInfo> fetched,
                                  std::shared_ptr<ContainerInfo>& info, ContainerRuntime* runtime,
                                  const ParentRecords* parents)
{
    if (GetContainer(containerId, info)) {
        return false;
    }
    if (RefuseIfFull(containerId)) {
        return true;
    }
    const ParentRecords* const outer = prefetched_;
    prefetched_ = parents;
    Store(containerId, std::move(fetched), Serving(runtime), info);
    prefetched_ = outer;
    return true;
}

bool ContainerCache::RefuseIfFull(const std::string& containerId)
{
    // Only the collection thread writes, so nothing can be inserted between
    // this test and the caller's store.
    if (Size() < capacity_) {
        return false;
    }
    RefuseForCapacity(containerId);
    return true;
}

}  // namespace Engine
