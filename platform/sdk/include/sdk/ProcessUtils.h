#pragma once

#include <cstdint>
#include <string>

namespace SDK {

class ProcessUtils {
public:
    // True while the process exists and has not ended: while any of its
    // threads runs, so a process whose main thread has exited (it shows as a
    // zombie) while other threads go on is alive. A zombie process (every
    // thread gone, not yet reaped) has ended. False for pid 0 and negative
    // values.
    static bool IsProcessAlive(int pid);
    // The process's start time in clock ticks since boot (field 22 of
    // /proc/<pid>/stat). False, ticks untouched, when the file cannot be read
    // or parsed; a zombie still has its start time.
    static bool GetProcessStartTime(int pid, uint64_t& ticks);
    // True when the pid is alive (as IsProcessAlive) and its start time is
    // startTime: the same process, not another one that was given the pid
    // after the first ended. False when the start time cannot be read.
    static bool IsSameProcessAlive(int pid, uint64_t startTime);
    // The engine whose cgroup form names a container. Forms of further
    // engines add their kinds here.
    enum class CgroupEngine {
        None,    // no container form: a host process, or a file not understood
        Docker,  // "/docker/<id>", "docker-<id>.scope"
        Podman,  // "libpod-<id>" (cgroupfs, also "/libpod_parent/<pod id>/libpod-<id>"), "libpod-<id>.scope"
        // "/<namespace>/<id>", "…/kubepods[/<qos>]/pod<uid>/<id>",
        // "…/cri-containerd-<id>.scope": only a candidate, since any
        // two-level cgroup looks like the first and any runtime may use the
        // others; the process is attributed once containerd confirms the id.
        Containerd,
    };
    // The container a cgroup file names and the engine whose form named it.
    struct CgroupContainer {
        CgroupEngine engine = CgroupEngine::None;
        // Docker and Podman: 64 lower-case hex digits; Containerd: a
        // containerd identifier (see ParseContainerFromCgroup); empty with
        // CgroupEngine::None.
        std::string id;
        // Containerd's "/<namespace>/<id>": the namespace; empty otherwise
        // (any namespace may hold the id).
        std::string ns;
        // Containerd's kubelet-style forms: the pod's uid the path names
        // ("pod<uid>", or a systemd slice's "-pod<uid>.slice" with its "_"
        // given back as "-"); empty otherwise.
        std::string podUid;
    };

    // The full 64-hex Docker container id of the process, from
    // /proc/<pid>/cgroup. 0 with the id (empty when the process is in no
    // Docker container); non-zero when the file cannot be read.
    static int GetContainerID(int pid, std::string& containerId);
    // The container of the process and its engine, from /proc/<pid>/cgroup
    // (see ParseContainerFromCgroup). 0 with the result (engine None when
    // the process is in no container); non-zero, engine None, when the file
    // cannot be read.
    static int GetContainer(int pid, CgroupContainer& container);
    // The same from the text of a cgroup file: true with the id when a line
    // names a Docker container (cgroup v1, v2 cgroupfs and systemd drivers,
    // rootless and nested paths), false with an empty id otherwise.
    // Recognised path segments, compared whole: "docker" followed by a
    // segment of exactly 64 lower-case hex digits, and "docker-<id>.scope".
    // In nested paths ("/docker/<outer>/docker/<inner>") the innermost id
    // wins: it is the container the process itself runs in. The first line
    // that names a container decides. Bare ids without either marker (other
    // runtimes use those too) are not taken, and neither are other engines'
    // forms.
    static bool ParseContainerIdFromCgroup(const std::string& cgroupText, std::string& containerId);
    // The container a cgroup file names, of any engine whose form is known:
    // Docker's forms as ParseContainerIdFromCgroup takes them, and Podman's
    // segments "libpod-<id>" (cgroupfs manager, under "/libpod_parent" or in
    // a pod's "/libpod_parent/<pod id>") and "libpod-<id>.scope" (systemd
    // manager, such as "machine.slice"), <id> exactly 64 lower-case hex
    // digits, compared whole. Podman's monitor ("/libpod_parent/conmon",
    // "libpod-conmon-<id>.scope") and a pod's own folder name no container.
    // In nested paths the innermost form wins, whatever its engine.
    // A path that names no Docker or Podman container may name a containerd
    // candidate (engine Containerd), the id ending the path: exactly
    // "/<namespace>/<id>", "…/kubepods[/<qos>]/pod<uid>/<id>" (qos
    // "besteffort" or "burstable") or "…/cri-containerd-<id>.scope", ids and
    // namespaces being containerd identifiers (letters and digits, single
    // ".", "_" or "-" between them, at most 76 characters) and no systemd
    // unit; "/docker/…" and "/libpod_parent/…" stay their engines' (or
    // nothing). A candidate inside a Docker or Podman container's cgroup is
    // not taken: it belongs to an engine inside that container, and the
    // process is that container's. The first line that names a container or
    // a candidate decides. True with the result; false with engine None and
    // empty members.
    static bool ParseContainerFromCgroup(const std::string& cgroupText, CgroupContainer& container);
    // "docker", "podman", "containerd"; "" for None.
    static const char* CgroupEngineName(CgroupEngine engine);
};

}  // namespace SDK
