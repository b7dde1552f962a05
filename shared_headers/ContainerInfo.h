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
    // The members below were added later; their "{}" lets the aggregate
    // initialisations that name only the first four stay warning-free.
    std::string type{};         // "Type" ("bind", "volume", ...); empty when missing
    std::string name{};         // "Name": the volume's name; empty for other types
    std::string propagation{};  // "Propagation" ("rprivate", ...); empty when missing
};

// A tmpfs mount: memory, no host source, so kept apart from the mounts that
// path queries resolve through.
struct ENGINE_SHARED_API TmpfsMount {
    std::string destination;  // path inside the container; never empty in a stored entry
    std::string options;      // as the engine gives them ("rw,noexec,size=64k"); may be empty
};

// One network the container is attached to.
struct ENGINE_SHARED_API NetworkAttachment {
    std::string name;         // the network's name (the key of "Networks")
    std::string ipAddress;    // "IPAddress"; empty when none
    std::string ipv6Address;  // "GlobalIPv6Address"; empty when none
    std::string macAddress;   // "MacAddress"; empty when none
};

// A host device given to the container.
struct ENGINE_SHARED_API DeviceMapping {
    std::string pathOnHost;       // "PathOnHost"
    std::string pathInContainer;  // "PathInContainer"
    std::string permissions;      // "CgroupPermissions" ("rwm", "r", ...)
};

// A host file or folder that a container's view of its files rests on (its
// root file system, a mount's source, a file the engine manages), noted when
// the record is stored so that a later answer can tell whether the host path
// still names it.
struct ENGINE_SHARED_API PinnedSource {
    std::string destination;  // where the container sees it ("/" for the root file system)
    std::string path;         // host path: every link resolved when present, else as the engine gave it
    bool present = false;     // false: nothing was there when the record was stored
    uint64_t device = 0;      // st_dev when present
    uint64_t inode = 0;       // st_ino when present
};

struct ENGINE_SHARED_API PortMapping {
    uint32_t containerPort = 0;
    int32_t hostPort = -1;  // -1: no usable host port
    std::string protocol;
    // "HostIp" of the binding ("0.0.0.0", "::", "127.0.0.1", "::1"); empty
    // for a port without binding. One entry per binding the engine lists,
    // so a port published on both address families comes twice.
    std::string hostIp{};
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
    // Host pid of the container's main process ("State"."Pid"); 0 when the
    // engine gave none (a container that does not run).
    int mainPid = 0;

    // What a security user reads beside the members above: labels, the image
    // digest, the security posture and the state. Each is filled by the
    // inspection; the comment gives its source in the inspect document (or
    // the image document) and what it holds when that source is missing or
    // of another type. startedAt, restartCount and healthStatus are the
    // values at inspection: like every member outside stateLock's three they
    // are fixed once the record is stored, and only a new inspection of the
    // container gives newer ones.
    //
    // "Config"."Labels", bounded by DockerUtil::LabelLimits (default: the
    // first 128 keys in byte order, values cut to 1024 bytes without
    // splitting a UTF-8 sequence); labels whose value is not a string are
    // left out. Empty when "Labels" is missing, null or not an object.
    std::map<std::string, std::string> labels;
    // The well-known labels, read from every label before the bounds drop
    // any (values cut like the kept ones); empty when the label is missing or
    // its value is not a string.
    std::string podName;           // "io.kubernetes.pod.name"
    std::string podNamespace;      // "io.kubernetes.pod.namespace"
    std::string podUid;            // "io.kubernetes.pod.uid"
    std::string k8sContainerName;  // "io.kubernetes.container.name"
    bool isPodSandbox = false;     // "io.kubernetes.docker.type" is "podsandbox"; else false
    std::string composeProject;    // "com.docker.compose.project"
    std::string composeService;    // "com.docker.compose.service"
    // First entry of the image document's "RepoDigests"; empty when the image
    // cannot be inspected or has no digest (never pushed or pulled, such as
    // one made with `docker import`). Set even when the image has no tag.
    std::string imageDigest;
    std::string user;                  // "Config"."User"; empty: the image's default user
    bool readonlyRootfs = false;       // "HostConfig"."ReadonlyRootfs"; false when missing
    std::vector<std::string> capDrop;  // "HostConfig"."CapDrop", lower-cased; empty when not an array
    std::string usernsMode;            // "HostConfig"."UsernsMode" as written; empty when missing
    std::string utsMode;               // "HostConfig"."UTSMode" as written; empty when missing
    std::string cgroupnsMode;          // "HostConfig"."CgroupnsMode" as written; empty when missing
    std::string appArmorProfile;       // top-level "AppArmorProfile"; empty when missing
    std::vector<std::string> devices;  // "PathOnHost" of each "HostConfig"."Devices" entry that has one
    std::string startedAt;             // "State"."StartedAt" as the engine writes it; empty when missing
    int restartCount = 0;              // top-level "RestartCount"; 0 when missing or not an int
    std::string healthStatus;          // "State"."Health"."Status"; empty without a health check

    // What peers' records hold beside: the image reference, network, time
    // and state, resources, tmpfs mounts and device mappings. Texts are cut
    // like label values, to DockerUtil::kMaxShortTextBytes (names, addresses,
    // times, modes) or kMaxLongTextBytes (paths, options, references);
    // lists keep their first entries up to the bound given. A missing or
    // oddly typed source leaves a member empty, false or 0.
    std::string imageRef;                       // "Config"."Image": the reference the container was made from
    std::string hostname;                       // "Config"."Hostname"
    std::vector<NetworkAttachment> networks;    // "NetworkSettings"."Networks", name order, at most kMaxNetworks
    std::string createdAt;                      // top-level "Created"
    std::string finishedAt;                     // "State"."FinishedAt" ("0001-01-01T00:00:00Z": never finished)
    int exitCode = 0;                           // "State"."ExitCode"; 0 when missing or not an int
    bool oomKilled = false;                     // "State"."OOMKilled"
    std::string status;                         // "State"."Status" ("running", "exited", ...)
    int64_t memoryLimit = 0;                    // "HostConfig"."Memory", bytes; 0: no limit
    int64_t memorySwapLimit = 0;                // "HostConfig"."MemorySwap", bytes; 0: unset, -1: unlimited
    int64_t cpuShares = 0;                      // "HostConfig"."CpuShares"; 0: the default
    int64_t cpuQuota = 0;                       // "HostConfig"."CpuQuota", microseconds per period; 0: none
    int64_t cpuPeriod = 0;                      // "HostConfig"."CpuPeriod", microseconds; 0: the default
    std::string cpusetCpus;                     // "HostConfig"."CpusetCpus"; empty: every CPU
    int64_t pidsLimit = 0;                      // "HostConfig"."PidsLimit"; 0 (or null): none, -1: unlimited
    std::vector<TmpfsMount> tmpfsMounts;        // tmpfs "Mounts", then "HostConfig"."Tmpfs"; at most kMaxTmpfsMounts
    std::vector<DeviceMapping> deviceMappings;  // "HostConfig"."Devices", at most kMaxDeviceMappings

    // The files the engine keeps for the container and mounts over the
    // root file system's copies; empty when missing or not a string.
    std::string hostsPath;       // top-level "HostsPath" (mounted on /etc/hosts)
    std::string hostnamePath;    // top-level "HostnamePath" (mounted on /etc/hostname)
    std::string resolvConfPath;  // top-level "ResolvConfPath" (mounted on /etc/resolv.conf)
    // Noted when the record is stored, for path queries: the start time of
    // mainPid (clock ticks since boot; 0: not read), so that a pid given to
    // another process is never taken for the container's; the root file
    // system (rootfsPin, destination "/") and, in this order, the sources of
    // mounts and the three engine files (mountPins). sourcesPinned is false
    // for a record that was never pinned: its sources are not used.
    uint64_t mainPidStartTime = 0;
    bool sourcesPinned = false;
    PinnedSource rootfsPin;
    std::vector<PinnedSource> mountPins;

    // See RecordStateLock: guards running, hostsAgent and namespaces.
    mutable RecordStateLock stateLock;

    // The engine the record came from, as its runtime object names it
    // ("docker", "podman"); set by the engine that inspected the container,
    // empty until then. Fixed once the record is stored.
    std::string runtime;
    // The engine's own namespace of the container where the engine has
    // namespaces (containerd's "k8s.io", "default"); empty for the others.
    // Fixed once the record is stored.
    std::string runtimeNamespace;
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
