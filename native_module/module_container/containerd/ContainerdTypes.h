#pragma once

#include <cstdint>
#include <map>
#include <string>

// What the containerd client hands out: plain copies of containerd's
// messages, so that the code that reads them (the records, the engine)
// needs neither gRPC nor protobuf.
namespace Containerd {

// One container of a containerd namespace (containers.v1.Container).
struct Container {
    std::string ns;  // the containerd namespace it was listed in
    std::string id;
    std::map<std::string, std::string> labels;
    std::string image;    // the image's name, as the container was made from it
    std::string runtime;  // the runtime's name ("io.containerd.runc.v2")
    std::string snapshotter;
    std::string snapshotKey;
    // The OCI runtime spec, the JSON bytes containerd keeps; empty when the
    // container has none.
    std::string specJson;
    int64_t createdAtNanos = 0;  // since the epoch; 0 when containerd gave none
};

// The state of a task's process, as containerd's task.Status numbers it.
enum class TaskStatus { Unknown = 0, Created = 1, Running = 2, Stopped = 3, Paused = 4, Pausing = 5 };

// The task (the main process) of a container (task.Process).
struct Task {
    std::string containerId;
    int pid = 0;  // host pid; 0 when it has none (created, not started)
    TaskStatus status = TaskStatus::Unknown;
    uint32_t exitStatus = 0;
    int64_t exitedAtNanos = 0;  // 0 while it runs
};

// containerd's own version (version.v1.VersionResponse).
struct Version {
    std::string version;
    std::string revision;
};

// What one event of containerd's stream says, for the topics the client
// subscribes to. Members an event does not carry stay empty or 0.
struct Event {
    std::string ns;     // the namespace the event happened in
    std::string topic;  // "/tasks/start", "/containers/delete", ...
    std::string containerId;
    // The exec id of /tasks/exit and /tasks/delete: equal to containerId (or
    // empty) for the main process, another id for a process started with exec.
    std::string processId;
    int pid = 0;
    uint32_t exitStatus = 0;
    int64_t timestampNanos = 0;  // when containerd published it, since the epoch
    // True when the envelope's payload could not be read as the topic's
    // message; the topic, namespace and time are still given.
    bool undecoded = false;
};

}  // namespace Containerd
