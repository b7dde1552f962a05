/*
 * Looks up one container's pod membership through the client and copies it into the record.
 */
#include "PodmanPods.h"

#include "ContainerInfo.h"
#include "sdk/PodmanClient.h"

namespace Engine::PodmanPods {

bool Fill(SDK::PodmanClient& client, ContainerInfo& info)
{
    // Filled apart from info, so a failed request cannot leave the record half written.
    SDK::PodmanClient::PodMembership membership;
    if (!client.GetPodMembership(info.containerId, membership)) {
        return false;
    }
    // No pod still counts as success; returning here keeps empty values from overwriting info.
    if (membership.podId.empty()) {
        return true;
    }
    info.podUid = membership.podId;
    info.podName = membership.podName;
    info.isPodSandbox = membership.isInfra;
    return true;
}

}  // namespace Engine::PodmanPods
