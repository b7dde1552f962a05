#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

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

private:
    using ModeMember = std::string ContainerInfo::*;

    // The one algorithm behind the three Get*Mode operations: mode and parent
    // name the pair of record members to follow. chain holds the references
    // already visited on this walk; a reference met again, or a walk deeper
    // than kMaxModeDepth, yields the empty mode.
    std::string ResolveMode(const std::string& reference, ModeMember mode, ModeMember parent,
                            std::vector<std::string>& chain, int depth);
    // Step 2 of the resolution: the mode of a record found in the cache.
    std::string ModeOfRecord(const ContainerInfo& record, ModeMember mode, ModeMember parent,
                             std::vector<std::string>& chain, int depth);
    // Completes one mode/parent pair of a record about to be stored.
    void CompleteMode(const std::string& containerId, ContainerInfo& record, ModeMember mode, ModeMember parent);
    std::size_t Size();
};

}  // namespace Engine
