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
    // GetPathInContainer answers the host path of the file the container
    // itself sees at path (a process of the container opening it in its own
    // mount namespace): its root file system, a mount's source, one of the
    // engine's files (/etc/hosts, /etc/hostname, /etc/resolv.conf), or, for
    // a file no host path outside the container's namespace holds (a tmpfs),
    // /proc/<pid>/root/<path> through its main process. It guarantees that at
    // the moment of the answer that host path, opened without following
    // links, is the same file (device and inode) as the container's. It does
    // not guarantee anything later: the container may swap a link or move a
    // folder right after, and the path then names another file; use
    // GetPathRootInContainer to open it safely. hostPath may name a file that
    // does not exist yet (the part from the first missing component on).
    //
    // Where to open that file from: a directory and the path below it ("."
    // for the directory itself) to open with openat2 and RESOLVE_IN_ROOT.
    // For a running container root is its root as its main process sees it
    // (/proc/<pid>/root), so the kernel resolves every step in the
    // container's own view whatever the container changes; for one that does
    // not run, the pinned root file system or mount source. False, nothing
    // touched, when GetPathInContainer would answer false. Appended after the
    // destructor so that the slots above keep their places; the default
    // answers false.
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
    // What the answers rest on, which a module that has just started may not
    // have yet. Reported: the first report of whether the host runs Docker
    // (IsDockerConnected answers false before it). Collected: collection has
    // taken its first list of the engines' containers and scan of the
    // processes (GetContainer, GetContainerProc and the path queries miss
    // before it).
    enum class Readiness { Reported, Collected };
    // Waits at most timeoutMs for what; true as soon as it holds (at once
    // when it held already), false when the time ran out first. Any thread.
    // Appended last like the slots above; the default is ready at once (an
    // implementation whose answers never wait for anything).
    virtual bool WaitReady(Readiness /*what*/, int /*timeoutMs*/) { return true; }
};

}  // namespace Engine
