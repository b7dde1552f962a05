#pragma once

#include <memory>
#include <string>

#include "ContainerInfo.h"
#include "ContainerProcInfo.h"
#include "SharedApi.h"

namespace Engine {

// Synchronous queries other modules make on "container_collect_task". Answers
// come from what the collection task has gathered; none of them asks the
// engine or scans processes.
class ENGINE_SHARED_API ContainerMetaInfo {
public:
    virtual bool GetContainer(std::string containerId, std::shared_ptr<ContainerInfo>& info) = 0;
    virtual bool GetContainerProc(int pid, std::shared_ptr<ContainerProcInfo>& proc) = 0;
    virtual bool GetPathInContainer(std::string path, std::string containerId, std::string& hostPath,
                                    std::string& containerName, std::string& imageName, std::string& imageId) = 0;
    virtual bool IsDockerConnected() = 0;
    virtual ~ContainerMetaInfo() = default;
    // Where GetPathInContainer's answer lies: the host directory (the
    // container's root file system or one mount's source) and the path below
    // it ("." for the directory itself). The answer of GetPathInContainer is
    // a snapshot; a caller that must stay inside the container even if the
    // container changes its links meanwhile opens relativePath from root with
    // openat2 and RESOLVE_IN_ROOT. False, nothing touched, when
    // GetPathInContainer would answer false. Appended after the destructor
    // so that the slots above keep their places; the default answers false.
    virtual bool GetPathRootInContainer(std::string /*path*/, std::string /*containerId*/, std::string& /*root*/,
                                        std::string& /*relativePath*/)
    {
        return false;
    }
    // The module's own counters (how its enrichment goes) as the text of one
    // JSON object, the payload of its "container_collect_stats" reports.
    // Text rather than a JSON type keeps this interface free of any JSON
    // library. Appended last like the slot above; the default answers false
    // and leaves countersJson untouched (an implementation that keeps no
    // counters).
    virtual bool GetModuleCounters(std::string& /*countersJson*/) { return false; }
};

}  // namespace Engine
