// The cache's side of inspections made off the collection thread: the fetch
// an engine's worker runs, and the store of what it brought back.
#include "ContainerCache.h"

#include <utility>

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

bool ContainerCache::StoreFetched(const std::string& containerId, std::shared_ptr<ContainerInfo> fetched,
                                  std::shared_ptr<ContainerInfo>& info, ContainerRuntime* runtime)
{
    if (GetContainer(containerId, info)) {
        return false;
    }
    if (RefuseIfFull(containerId)) {
        return true;
    }
    Store(containerId, std::move(fetched), Serving(runtime), info);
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
