#pragma once

#include <string>

namespace SDK {

class ProcessUtils {
public:
    // True while the process exists and has not ended (a zombie has ended).
    // False for pid 0 and negative values.
    static bool IsProcessAlive(int pid);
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
