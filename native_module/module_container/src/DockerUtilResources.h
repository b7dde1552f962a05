#pragma once

#include <json/value.h>

#include "ContainerInfo.h"

// The resource limits of the host configuration: memory and swap, CPU
// shares, quota, period and set, and the pids limit.
namespace DockerUtil {

// Fills memoryLimit, memorySwapLimit, cpuShares, cpuQuota, cpuPeriod and
// pidsLimit from "Memory", "MemorySwap", "CpuShares", "CpuQuota",
// "CpuPeriod" and "PidsLimit" of hostConfig (the document's "HostConfig" as
// it stands), each 0 when missing, null or not an integer; cpusetCpus from
// "CpusetCpus", cut to kMaxShortTextBytes. Never throws.
void GetContainerResources(const Json::Value& hostConfig, Engine::ContainerInfo& info);

}  // namespace DockerUtil
