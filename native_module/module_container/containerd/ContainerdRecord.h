#pragma once

#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "ContainerInfo.h"
#include "ContainerdTypes.h"

// Container records from containerd's data: the container (its labels,
// image, snapshotter and OCI runtime configuration), its task, and the image's target
// digest. Pure functions: no socket, no /proc; the engine fetches, these read.
namespace ContainerdRecord {

// What one record is made from.
struct Sources {
    Containerd::Container container;
    // The container's task; hasTask false when it has none (never started,
    // or its task was deleted): the record then does not run.
    bool hasTask = false;
    Containerd::Task task;
    std::string imageTarget;  // the image's target digest; empty when unknown
    // containerd's state folder ("state" of its config), under which each
    // task's bundle lies.
    std::string stateDir = "/run/containerd";
    std::string startedAt;  // when the task started, if the caller knows it (RFC 3339); may be empty
};

struct Record {
    Engine::ContainerInfo info;
    std::string ns;  // the containerd namespace
    // The namespaces the OCI configuration joins by "/proc/<pid>/ns/<kind>" (kind as
    // /proc names it: "net", "pid", "ipc", "uts", "mnt", "user", "cgroup")
    // and the pid of that path: the caller maps each pid to the container
    // whose task owns it (ResolveParents).
    std::map<std::string, int> sharedNamespacePids;
    // Empty when the OCI configuration was read; else why not (the record then holds what
    // the container's other members give).
    std::string specError;
};

// The record of one container. From the container: containerId, name (the
// "io.kubernetes.container.name" label, else the id), imageName,
// storageDriver (the snapshotter), labels and the well-known members (the
// labels' bounds of every record apply; isPodSandbox is
// "io.cri-containerd.kind" = "sandbox"), runtime "containerd" and
// runtimeNamespace (the container's namespace), rootfs (the task bundle's root
// folder). From the OCI configuration: path and args (the process's first argument and the
// rest), user ("uid:gid"), capAdd and capDrop (the bounding set against
// DefaultCapabilities(), lower-cased, sorted), privileged (see IsPrivileged),
// readonlyRootfs, securityOpt ("no-new-privileges", "seccomp=unconfined"),
// appArmorProfile, mounts (bind mounts: source, destination, the options as
// mode, rw unless "ro"), the pid, ipc, network, uts, user and cgroup modes
// (see NamespaceMode) and sandboxKey (a network namespace given by a path
// outside /proc), and what ReadRuntimeConfigExtras reads. From the task: running
// (running or paused), mainPid (also of a created task), status
// (TaskStatusText; empty without a task) and exitCode (the exit status of a
// stopped task). imageRef is the container's image name, as for imageName.
// containerd keeps no networks (the network plug-ins set them up outside
// it), no device mappings with a host path, no OOM flag and no creation or
// end time in these sources: those members stay empty, false or 0. Never
// throws; a configuration that is not a JSON object leaves its members empty.
Record BuildRecord(const Sources& sources);

// The members of an OCI runtime configuration beside the ones BuildRecord
// reads itself: hostname ("hostname"); memoryLimit, memorySwapLimit,
// cpuShares, cpuQuota, cpuPeriod, cpusetCpus and pidsLimit from
// "linux"."resources" ("memory"."limit", "memory"."swap", "cpu"."shares",
// "cpu"."quota", "cpu"."period", "cpu"."cpus", "pids"."limit"; 0 or empty
// when missing or oddly typed); type "bind" and the propagation option
// ("rprivate", "rslave", ...) of each mount already in info.mounts; and
// tmpfsMounts, every "tmpfs" mount (the runtime's own /dev, /dev/shm and /run
// included) with its options joined by ",", within the bounds of the
// inspection (DockerUtilBounds.h).
void ReadRuntimeConfigExtras(const Json::Value& spec, Engine::ContainerInfo& info);

// The task status as a text: "created", "running", "stopped", "paused",
// "pausing", "unknown".
std::string TaskStatusText(Containerd::TaskStatus status);

// Sets the parents of the namespaces the record shares with another
// container: for each sharedNamespacePids entry of "net", "pid" or "ipc"
// whose pid containerOfPid maps to a container id, that id becomes the
// parent and the mode is cleared; an unknown pid leaves the mode as
// BuildRecord wrote it.
void ResolveParents(Record& record, const std::map<int, std::string>& containerOfPid);

// The mode BuildRecord writes for one namespace kind of the OCI configuration: "host"
// when the configuration lists no namespace of that kind, ownMode when it lists one
// without a path, "ns:<path>" when it joins one by path.
std::string NamespaceMode(bool listed, const std::string& path, const std::string& ownMode);

// The pid of a "/proc/<pid>/ns/<kind>" path of that kind; 0 for any other path.
int PidOfNamespacePath(const std::string& path, const std::string& kind);

// The capabilities a container has when none are added or dropped
// ("CAP_CHOWN", ...; the default set of containerd and Docker alike).
const std::vector<std::string>& DefaultCapabilities();

// A container made privileged: its bounding set holds CAP_SYS_ADMIN and the
// configuration masks no path and makes none read-only (what a privileged container
// gets from containerd and from Kubernetes).
bool IsPrivileged(const std::vector<std::string>& boundingCapabilities, bool masksPaths);

// The root folder of a task's bundle: <stateDir>/io.containerd.runtime.v2.task/<ns>/<id>/<root>,
// or root itself when it is absolute; root "" stands for "rootfs".
std::string RootFsPath(const std::string& stateDir, const std::string& ns, const std::string& id,
                       const std::string& root);

}  // namespace ContainerdRecord
