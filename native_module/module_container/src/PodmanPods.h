#pragma once

namespace SDK {
class PodmanClient;
}

namespace Engine {

struct ContainerInfo;

// The pod of a Podman container, which only Podman's native inspect knows.
namespace PodmanPods {

// Fills podName (the pod's "Name"), podUid (the pod's id) and isPodSandbox
// (the container is the pod's infra container) of a record of Podman's
// compatible inspect, from the native endpoints. A container in no pod keeps
// those members as the labels gave them; nothing is guessed. True when
// Podman answered every request needed; false (one log line from the
// client, the record left as it was) otherwise.
bool Fill(SDK::PodmanClient& client, ContainerInfo& info);

}  // namespace PodmanPods

}  // namespace Engine
