// The queries other modules make on their own threads. They only read what
// the collection task has gathered: no engine request, no process scan.
#include "ContainerTask.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "ContainerView.h"
#include "PathRules.h"

namespace Engine {

bool ContainerTask::GetContainer(std::string containerId, std::shared_ptr<ContainerInfo>& info)
{
    return cache.GetContainer(containerId, info);
}

bool ContainerTask::GetContainerProc(int pid, std::shared_ptr<ContainerProcInfo>& proc)
{
    return processTable.Find(pid, proc);
}

bool ContainerTask::GetPathInContainer(std::string path, std::string containerId, std::string& hostPath,
                                       std::string& containerName, std::string& imageName, std::string& imageId)
{
    std::shared_ptr<ContainerInfo> record;
    PathRules::HostLocation location;
    if (!LocatePathInContainer(path, containerId, record, location)) {
        return false;
    }
    // These members never change once the record is stored.
    hostPath = std::move(location.hostPath);
    containerName = record->name;
    imageName = record->imageName;
    imageId = record->imageId;
    return true;
}

bool ContainerTask::GetPathRootInContainer(std::string path, std::string containerId, std::string& root,
                                           std::string& relativePath)
{
    std::shared_ptr<ContainerInfo> record;
    PathRules::HostLocation location;
    if (!LocatePathInContainer(path, containerId, record, location)) {
        return false;
    }
    root = std::move(location.root);
    relativePath = std::move(location.relative);
    return true;
}

bool ContainerTask::LocatePathInContainer(const std::string& path, const std::string& containerId,
                                          std::shared_ptr<ContainerInfo>& record, PathRules::HostLocation& location)
{
    if (containerId.empty() || !cache.GetContainer(containerId, record)) {
        return false;
    }
    // The pins and the main process never change once the record is
    // stored, so the record is read without a lock.
    return ContainerView::Locate(*record, path, location);
}

bool ContainerTask::IsDockerConnected()
{
    return dockerConnected.load();
}

bool ContainerTask::WaitReady(Readiness what, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(readyMutex_);
    return readyChanged_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                                  [&] { return what == Readiness::Reported ? reported_ : collected_; });
}

void ContainerTask::MarkReady(Readiness what)
{
    {
        std::lock_guard<std::mutex> lock(readyMutex_);
        (what == Readiness::Reported ? reported_ : collected_) = true;
    }
    readyChanged_.notify_all();
}

}  // namespace Engine
