#pragma once

#include <cstdint>
#include <string>

#include "SharedApi.h"

namespace Engine {

// One host process inside a container. Filled once on the collection task's
// thread before anyone else sees it, read-only afterwards: holders on any
// thread read it without a lock.
struct ENGINE_SHARED_API ContainerProcInfo {
    std::string containerId;
    int32_t pid = 0;
    uint32_t auxId = 0;
    std::string processPath;
    std::string commName;
    uint64_t auxValue = 0;
    std::string imageName;
};

}  // namespace Engine
