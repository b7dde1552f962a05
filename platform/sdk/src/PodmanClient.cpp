/*
 * Inspects containers and pods through Podman's native API, on top of DockerClient. Both kinds of
 * inspection go through InspectNative, which replaces the caller's document only on success.
 * GetPodMembership chains the two: the container's document gives the pod id, and the pod's
 * document gives the name.
 */
#include "sdk/PodmanClient.h"

#include "SdkLog.h"

namespace SDK {

PodmanClient::PodmanClient(const std::string& socketPath) : DockerClient(socketPath)
{
}

bool PodmanClient::InspectNativeContainer(const std::string& reference, Json::Value& document)
{
    return InspectNative("containers", reference, document);
}

bool PodmanClient::InspectPod(const std::string& reference, Json::Value& document)
{
    return InspectNative("pods", reference, document);
}

bool PodmanClient::InspectNative(const char* kind, const std::string& reference, Json::Value& document)
{
    // Refused before any request goes out, with an outcome of its own.
    if (reference.empty()) {
        SetLastOutcome(Outcome::InvalidReference);
        SdkLog::Write(Poco::Message::PRIO_WARNING,
                      std::string("podman inspect of ") + kind + " skipped: empty reference");
        return false;
    }
    const std::string path = std::string(kNativeApi) + "/" + kind + "/" + EncodePathSegment(reference) + "/json";
    Json::Value parsed;
    if (!Get(path, parsed)) {
        return false;
    }
    // Callers look members up by name, and jsoncpp throws when that is done on an array or a
    // scalar. The request itself succeeded, so its status is kept beside the new outcome.
    if (!parsed.isObject()) {
        SetLastOutcome(Outcome::BadBody, LastStatus());
        SdkLog::Write(Poco::Message::PRIO_WARNING,
                      "podman request GET " + path + " failed: answer is not a JSON object");
        return false;
    }
    document.swap(parsed);
    return true;
}

bool PodmanClient::GetPodMembership(const std::string& reference, PodMembership& membership)
{
    membership = PodMembership();
    Json::Value document;
    if (!InspectNativeContainer(reference, document)) {
        return false;
    }
    const Json::Value& container = document;  // const look-ups add no members
    const Json::Value& pod = container["Pod"];
    const Json::Value& infra = container["IsInfra"];
    membership.isInfra = infra.isBool() && infra.asBool();
    if (!pod.isString() || pod.asString().empty()) {
        return true;  // in no pod
    }
    // Set before the second request: if that one fails, the result is false but podId and isInfra
    // stay filled in and podName is empty.
    membership.podId = pod.asString();
    Json::Value podDocument;
    if (!InspectPod(membership.podId, podDocument)) {
        return false;
    }
    const Json::Value& name = static_cast<const Json::Value&>(podDocument)["Name"];
    // A pod document without a string name still counts as success, with podName left empty.
    if (name.isString()) {
        membership.podName = name.asString();
    }
    return true;
}

bool PodmanClient::IsPodmanVersion(const Json::Value& version)
{
    if (!version.isObject()) {
        return false;
    }
    // A missing member reads as null here, which the array check turns into false.
    const Json::Value& components = version["Components"];  // version is const: nothing is added
    if (!components.isArray()) {
        return false;
    }
    for (const Json::Value& component : components) {
        if (component.isObject() && component["Name"].isString() && component["Name"].asString() == "Podman Engine") {
            return true;
        }
    }
    return false;
}

}  // namespace SDK
