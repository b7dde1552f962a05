#include "ContainerRuntime.h"

#include <utility>

#include "ContainerInfo.h"
#include "ModuleLog.h"
#include "PodmanPods.h"
#include "sdk/DockerClient.h"
#include "sdk/JsonUtils.h"
#include "sdk/PodmanClient.h"

namespace Engine {

namespace {

ContainerRuntime::ClientFactory FactoryFor(ContainerRuntime::Kind kind, const std::string& socket)
{
    if (kind == ContainerRuntime::Kind::Podman) {
        return [socket]() -> std::unique_ptr<SDK::DockerClient> { return std::make_unique<SDK::PodmanClient>(socket); };
    }
    return [socket] { return std::make_unique<SDK::DockerClient>(socket); };
}

}  // namespace

ContainerRuntime::ContainerRuntime(Kind kind, std::string socket)
    : kind_(kind), socket_(std::move(socket)), factory_(FactoryFor(kind_, socket_))
{
}

void ContainerRuntime::SetFactoryForTesting(ClientFactory factory)
{
    factory_ = factory ? std::move(factory) : FactoryFor(kind_, socket_);
}

bool ContainerRuntime::Probe()
{
    State probed;
    const std::unique_ptr<SDK::DockerClient> client = factory_ ? factory_() : nullptr;
    Json::Value version;
    if (client && client->GetVersionInfo(version)) {
        probed.answers = true;
        probed.version = SDK::JsonUtils::GetStringValue(version, "Version", "");
        probed.apiVersion = SDK::JsonUtils::GetStringValue(version, "ApiVersion", "");
        probed.podmanService = SDK::PodmanClient::IsPodmanVersion(version);
    }
    bool cameUp = false;
    bool wentDown = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cameUp = probed.answers && !state_.answers;
        wentDown = !probed.answers && state_.answers;
        probed.everAnswered = state_.everAnswered || probed.answers;
        state_ = probed;
    }
    if (cameUp) {
        CONTAINER_LOG_INFO("%s engine answers on %s (version %s, API %s)", std::string(Name()), socket_, probed.version,
                           probed.apiVersion);
        if (probed.podmanService != (kind_ == Kind::Podman)) {
            CONTAINER_LOG_WARNING(
                "the %s socket %s is served by %s", std::string(Name()), socket_,
                std::string(probed.podmanService ? "a Podman service" : "an engine that is not Podman"));
        }
    } else if (wentDown) {
        CONTAINER_LOG_INFO("%s engine on %s stopped answering", std::string(Name()), socket_);
    }
    return cameUp;
}

ContainerRuntime::State ContainerRuntime::Status() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

Json::Value ContainerRuntime::Describe() const
{
    const State state = Status();
    Json::Value out(Json::objectValue);
    out["kind"] = Name();
    out["socket"] = socket_;
    out["answers"] = state.answers;
    out["version"] = state.version;
    out["apiVersion"] = state.apiVersion;
    return out;
}

bool ContainerRuntime::CompleteRecord(ContainerInfo& info) const
{
    info.runtime = Name();
    if (kind_ != Kind::Podman) {
        return true;
    }
    SDK::PodmanClient podman(socket_);
    return PodmanPods::Fill(podman, info);
}

bool ContainerRuntime::OwnsCgroup(SDK::ProcessUtils::CgroupEngine engine) const
{
    switch (kind_) {
    case Kind::Docker:
        return engine == SDK::ProcessUtils::CgroupEngine::Docker;
    case Kind::Podman:
        return engine == SDK::ProcessUtils::CgroupEngine::Podman;
    }
    return false;
}

const char* ContainerRuntime::KindName(Kind kind)
{
    switch (kind) {
    case Kind::Docker:
        return "docker";
    case Kind::Podman:
        return "podman";
    }
    return "";
}

}  // namespace Engine
