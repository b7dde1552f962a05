/*
 * Answers questions about containers over the Docker engine's API, for Docker and for Podman's
 * compatible service. The methods that go through factory_ make a client, send their requests and
 * drop the client on return, so a failure's outcome has to be read from the same client before
 * that. Inspect fills the record from the engine's documents, and CompleteRecord adds what the
 * engine's kind calls for. The event source wraps an event reader that gets its own copy of the
 * factory, so a factory replaced later does not reach a source already made.
 */
#include "DockerApiRuntime.h"

#include <utility>

#include "ContainerInfo.h"
#include "DockerUtilContainer.h"
#include "PodmanPods.h"
#include "sdk/JsonUtils.h"
#include "sdk/PodmanClient.h"

namespace Engine {

namespace {

// The engine's event reader as an event source.
class ReaderSource : public ContainerRuntime::EventSource {
public:
    ReaderSource(EngineEventReader::ClientFactory factory, EngineEventReader::Handoff handoff)
        : reader_(std::move(factory), std::move(handoff))
    {
    }
    bool Start() override { return reader_.Start(); }
    void Stop() override { reader_.Stop(); }

private:
    EngineEventReader reader_;
};

}  // namespace

DockerApiRuntime::DockerApiRuntime(Kind kind, std::string socket) : DockerApiRuntime(kind, std::move(socket), {})
{
}

DockerApiRuntime::DockerApiRuntime(Kind kind, std::string socket, ClientFactory factory)
    : ContainerRuntime(kind, std::move(socket))
{
    // Runs in the body, after the base is built, because the default factory is made from the
    // base's kind and socket. An empty factory from the shorter constructor becomes the default
    // here.
    SetFactoryForTesting(std::move(factory));
}

DockerApiRuntime::ClientFactory DockerApiRuntime::DefaultFactory(Kind kind, const std::string& socket)
{
    if (kind == Kind::Podman) {
        // The lambda keeps its own copy of the socket path, so the factory stays usable after the
        // caller's string is gone.
        return [socket]() -> std::unique_ptr<SDK::DockerClient> { return std::make_unique<SDK::PodmanClient>(socket); };
    }
    return [socket] { return std::make_unique<SDK::DockerClient>(socket); };
}

void DockerApiRuntime::SetFactoryForTesting(ClientFactory factory)
{
    factory_ = factory ? std::move(factory) : DefaultFactory(GetKind(), Socket());
}

ContainerRuntime::State DockerApiRuntime::AskState()
{
    State probed;
    const std::unique_ptr<SDK::DockerClient> client = factory_ ? factory_() : nullptr;
    Json::Value version;
    // Without a client or a version answer, the State goes back just as it was constructed.
    if (client && client->GetVersionInfo(version)) {
        probed.answers = true;
        probed.version = SDK::JsonUtils::GetStringValue(version, "Version", "");
        probed.apiVersion = SDK::JsonUtils::GetStringValue(version, "ApiVersion", "");
        probed.podmanService = SDK::PodmanClient::IsPodmanVersion(version);
    }
    return probed;
}

bool DockerApiRuntime::Answers()
{
    const std::unique_ptr<SDK::DockerClient> client = factory_();
    if (!client || !client->IsConnected()) {
        return false;
    }
    Json::Value info;
    return client->GetSystemInfo(info);
}

bool DockerApiRuntime::ListRunning(std::vector<std::string>& ids)
{
    const std::unique_ptr<SDK::DockerClient> client = factory_();
    Json::Value list;
    if (!client || !client->ListContainers(list) || !list.isArray()) {
        return false;
    }
    // Reached only with a proper array, so a false return leaves ids as the caller passed it; ids
    // are appended to what is already there.
    for (const Json::Value& entry : list) {
        ids.push_back(SDK::JsonUtils::GetStringValue(entry, "Id", ""));
    }
    return true;
}

bool DockerApiRuntime::Inspect(const std::string& reference, ContainerInfo& record, Outcome& outcome)
{
    const std::unique_ptr<SDK::DockerClient> client = factory_();
    if (!client) {
        outcome = Outcome::Unreachable;
        return false;
    }
    if (DockerUtil::GetContainerInfo(*client, reference, record)) {
        outcome = Outcome::Ok;
        return true;
    }
    // The inspect request is the client's last when it fails: the image step
    // runs only after the container document came.
    outcome = client->LastOutcome();
    return false;
}

bool DockerApiRuntime::CompleteRecord(ContainerInfo& info) const
{
    info.runtime = Name();
    if (GetKind() != Kind::Podman) {
        return true;
    }
    SDK::PodmanClient podman(Socket());
    return PodmanPods::Fill(podman, info);
}

ContainerRuntime::Presence DockerApiRuntime::StateOf(const std::string& containerId)
{
    const std::unique_ptr<SDK::DockerClient> client = factory_();
    Json::Value document;
    if (!client) {
        return Presence::Unknown;
    }
    if (!client->InspectContainer(containerId, document)) {
        // Only the engine's own "not found" counts as Gone. Other failures, such as an engine that
        // does not answer, give Unknown, so that a container is not taken for removed on a mere
        // lost request.
        return client->LastOutcome() == Outcome::NotFound ? Presence::Gone : Presence::Unknown;
    }
    Json::Value state;
    SDK::JsonUtils::GetSubobjectValue(document, "State", state);
    return SDK::JsonUtils::GetBoolValue(state, "Running", true) ? Presence::Running : Presence::Stopped;
}

bool DockerApiRuntime::OwnsCgroup(SDK::ProcessUtils::CgroupEngine engine) const
{
    switch (GetKind()) {
    case Kind::Docker:
        return engine == SDK::ProcessUtils::CgroupEngine::Docker;
    case Kind::Podman:
        return engine == SDK::ProcessUtils::CgroupEngine::Podman;
    case Kind::Containerd:
        // No cgroup belongs to this class under the Containerd kind; it leaves the switch for the
        // final false.
        break;
    }
    return false;
}

std::unique_ptr<ContainerRuntime::EventSource> DockerApiRuntime::MakeEventSource(Handoff handoff)
{
    if (GetKind() == Kind::Docker) {
        // Docker's state is the report's: its stream changes nothing there.
        return std::make_unique<ReaderSource>(factory_, std::move(handoff));
    }
    // The wrapper holds this, so the runtime must outlive the source. Probe comes before the
    // handoff, so that whoever receives the StreamOpen notice finds the engine already asked; the
    // kind is read before the notice is moved away.
    return std::make_unique<ReaderSource>(factory_, [this, handoff = std::move(handoff)](Notice notice) {
        if (notice.kind == Notice::Kind::StreamOpen) {
            Probe();
        }
        handoff(std::move(notice));
    });
}

}  // namespace Engine
