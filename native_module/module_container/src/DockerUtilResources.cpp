/*
 * Overwrites the resource limits in info, each read on its own, so one malformed member leaves the
 * others intact.
 */
#include "DockerUtilResources.h"

#include "DockerUtilBounds.h"

namespace DockerUtil {

void GetContainerResources(const Json::Value& hostConfig, Engine::ContainerInfo& info)
{
    // A stored 0 does not tell a missing member from a 0 in the document.
    info.memoryLimit = Int64Member(hostConfig, "Memory");
    info.memorySwapLimit = Int64Member(hostConfig, "MemorySwap");
    info.cpuShares = Int64Member(hostConfig, "CpuShares");
    info.cpuQuota = Int64Member(hostConfig, "CpuQuota");
    info.cpuPeriod = Int64Member(hostConfig, "CpuPeriod");
    info.pidsLimit = Int64Member(hostConfig, "PidsLimit");
    info.cpusetCpus = BoundedMember(hostConfig, "CpusetCpus", kMaxShortTextBytes);
}

}  // namespace DockerUtil
