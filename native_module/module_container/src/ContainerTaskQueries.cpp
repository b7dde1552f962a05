// The queries other modules make on their own threads. They only read what
// the collection task has gathered: no engine request, no process scan.
#include "ContainerTask.h"

#include "PathRules.h"

namespace Engine {

bool ContainerTask::GetContainer(std::string containerId, std::shared_ptr<ContainerInfo>& info)
{
    return cache.GetContainer(containerId, info);
}

bool ContainerTask::GetContainerProc(int pid, std::shared_ptr<ContainerProcInfo>& proc)
{
    Poco::ScopedReadRWLock guard(procLock);
    auto it = procs.find(pid);
    if (it == procs.end()) {
        return false;
    }
    proc = it->second;
    return true;
}

bool ContainerTask::GetPathInContainer(std::string path, std::string containerId, std::string& hostPath,
                                       std::string& containerName, std::string& imageName, std::string& imageId)
{
    if (containerId.empty()) {
        return false;
    }
    std::shared_ptr<ContainerInfo> record;
    if (!cache.GetContainer(containerId, record)) {
        return false;
    }
    // These members never change once the record is stored.
    containerName = record->name;
    imageName = record->imageName;
    imageId = record->imageId;
    return PathRules::ToHostPath(path, record->mounts, record->rootfs, hostPath);
}

bool ContainerTask::IsDockerConnected()
{
    return dockerConnected.load();
}

}  // namespace Engine
