#pragma once

#include <string>

#include <json/value.h>

#include "sdk/DockerClient.h"

namespace SDK {

// Client of a Podman service. Podman serves the Docker engine's API (version
// 1.41) beside its own, so everything DockerClient asks works here too, with
// the same deadlines, caps and fault rules; this class adds the native
// requests that only Podman answers (under kNativeApi) for what the
// compatible answers leave out: a container's pod. A client made for a socket
// uses exactly that socket (DOCKER_HOST never applies).
class PodmanClient : public DockerClient {
public:
    // What Podman's native inspect says of a container's pod.
    struct PodMembership {
        std::string podId;     // "Pod"; empty when the container is in no pod
        std::string podName;   // the pod's "Name"; empty when in no pod
        bool isInfra = false;  // "IsInfra": the pod's own infra container
    };

    explicit PodmanClient(const std::string& socketPath);

    // GET {kNativeApi}/containers/{reference}/json: Podman's own inspect
    // document (it has "Pod", "IsInfra", "State"."CgroupPath").
    virtual bool InspectNativeContainer(const std::string& reference, Json::Value& document);
    // GET {kNativeApi}/pods/{reference}/json.
    virtual bool InspectPod(const std::string& reference, Json::Value& document);
    // The pod of a container: "Pod" and "IsInfra" of the native inspect and,
    // when it is in a pod, the pod's "Name". True when every request needed
    // succeeded; false (LastOutcome() tells why, one log line) when one
    // failed, with what was learned before kept in membership. Values of
    // another type than expected stay empty (false).
    bool GetPodMembership(const std::string& reference, PodMembership& membership);

    // True when a /version document is a Podman service's: one of its
    // "Components" is named "Podman Engine".
    static bool IsPodmanVersion(const Json::Value& version);

    // Podman's rootful default socket.
    static constexpr const char* kDefaultPodmanSocket = "/run/podman/podman.sock";
    // The native API's path prefix; Podman 4 answers under its own version.
    static constexpr const char* kNativeApi = "/v4.0.0/libpod";

private:
    // GET {kNativeApi}/{kind}/{reference}/json, an object answer required;
    // an empty reference is not sent (InvalidReference).
    bool InspectNative(const char* kind, const std::string& reference, Json::Value& document);
};

}  // namespace SDK
