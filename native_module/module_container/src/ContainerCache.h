#pragma once

#include <map>
#include <memory>
#include <string>

#include <Poco/RWLock.h>

#include "ContainerInfo.h"

namespace Framework {
class Task;
}

namespace Engine {

// The id-keyed store of container records. Writers run on the collection
// task's thread; GetContainer runs on any thread. containersLock is held only
// for map operations, except during the two walks (refresh, snapshot).
class ContainerCache {
public:
    static constexpr std::size_t kCapacity = 32;
    // Mode resolution gives up on chains deeper than this (and on cycles).
    static constexpr int kMaxModeDepth = 16;
    static constexpr const char* kDockerSocket = "/var/run/docker.sock";

    bool Init();
    bool GetContainer(const std::string& containerId, std::shared_ptr<ContainerInfo>& info);
    bool AddContainer(const std::string& containerId, std::shared_ptr<ContainerInfo>& info);
    bool InsertContainer(std::string containerId, std::shared_ptr<ContainerInfo>& info);

    std::string GetRealPidMode(std::string& reference);
    std::string GetRealIpcMode(std::string& reference);
    std::string GetRealNetworkMode(std::string& reference);

    bool TestDockerConnected();
    void RefreshContainerCache(Framework::Task* task);
    void SendAllContainers(Framework::Task* watcher);

    std::map<std::string, std::shared_ptr<ContainerInfo>> containers;
    Poco::RWLock containersLock;
};

}  // namespace Engine
