#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "SharedApi.h"

namespace Engine {

struct ENGINE_SHARED_API MountPoint {
    std::string source;       // host path; never empty in a stored entry
    std::string destination;  // path inside the container; never empty in a stored entry
    std::string mode;         // as the engine gives it, may be empty
    bool rw = false;          // "RW"; true when the engine omitted it
};

struct ENGINE_SHARED_API PortMapping {
    uint32_t containerPort = 0;
    int32_t hostPort = -1;  // -1: no usable host port
    std::string protocol;
};

// Guards the members of a stored record that keep changing after the record is
// shared: `running`, `hostsAgent` and `namespaces`. A copy of a record gets a
// fresh, unlocked guard. Writers hold it exclusively; readers on other threads
// must read those three members through ReadContainerState() below (or hold
// the guard shared themselves). Every other member is fixed once the record is
// stored and may be read without it.
class ENGINE_SHARED_API RecordStateLock {
public:
    RecordStateLock() = default;
    RecordStateLock(const RecordStateLock&) {}
    RecordStateLock& operator=(const RecordStateLock&) { return *this; }

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    void lock_shared() { mutex_.lock_shared(); }
    void unlock_shared() { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
};

struct ENGINE_SHARED_API ContainerInfo {
    bool running = false;
    bool privileged = false;
    bool publishAllPorts = false;
    bool hostsAgent = false;
    std::string containerId;
    std::string name;
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> entrypoint;
    std::vector<std::string> imageCmd;
    std::vector<std::string> imageEntrypoint;
    std::string storageDriver;
    std::string imageId;
    std::string imageName;
    std::vector<std::string> capAdd;
    std::string networkMode;
    std::string pidMode;
    std::string ipcMode;
    std::string networkParent;
    std::string pidParent;
    std::string ipcParent;
    std::vector<std::string> securityOpt;
    std::map<std::string, std::string> namespaces;
    std::vector<PortMapping> ports;
    std::string sandboxKey;
    std::vector<MountPoint> mounts;
    std::string rootfs;

    // See RecordStateLock: guards running, hostsAgent and namespaces.
    mutable RecordStateLock stateLock;
};

// A consistent copy of the changing members of a shared record.
struct ENGINE_SHARED_API ContainerState {
    bool running = false;
    bool hostsAgent = false;
    std::map<std::string, std::string> namespaces;
};

// How a thread other than the collection task reads the changing members.
inline ContainerState ReadContainerState(const ContainerInfo& info)
{
    std::shared_lock<RecordStateLock> guard(info.stateLock);
    return ContainerState{info.running, info.hostsAgent, info.namespaces};
}

}  // namespace Engine
