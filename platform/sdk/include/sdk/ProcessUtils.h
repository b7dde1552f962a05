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
    // The full 64-hex Docker container id of the process, from
    // /proc/<pid>/cgroup. 0 with the id (empty when the process is in no
    // container); non-zero when the file cannot be read.
    static int GetContainerID(int pid, std::string& containerId);
    // The same from the text of a cgroup file: true with the id when a line
    // names a Docker container (cgroup v1, v2 cgroupfs and systemd drivers,
    // rootless and nested paths), false with an empty id otherwise.
    // Recognised path segments, compared whole: "docker" followed by a
    // segment of exactly 64 lower-case hex digits, and "docker-<id>.scope".
    // In nested paths ("/docker/<outer>/docker/<inner>") the innermost id
    // wins: it is the container the process itself runs in. The first line
    // that names a container decides. Bare ids without either marker (other
    // runtimes use those too) are not taken.
    static bool ParseContainerIdFromCgroup(const std::string& cgroupText, std::string& containerId);
};

}  // namespace SDK
