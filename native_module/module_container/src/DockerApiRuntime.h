#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ContainerRuntime.h"

namespace Engine {

// An engine that speaks the Docker engine's API over a Unix socket: Docker
// itself, and Podman through its compatible service. Every request goes
// through clients that the factory makes for this engine's socket alone
// (an SDK::PodmanClient for Podman), so the client's fault state and back-off
// are this engine's. Inspection is DockerUtil's; Podman's pod comes from its
// native endpoints (PodmanPods).
class DockerApiRuntime : public ContainerRuntime {
public:
    using ClientFactory = std::function<std::unique_ptr<SDK::DockerClient>()>;

    // An engine of that kind on socket (a path; a client for Docker's
    // default socket follows DOCKER_HOST, see SDK::DockerClient). Makes no
    // request.
    DockerApiRuntime(Kind kind, std::string socket);
    // The same with clients from factory (an empty one: the default).
    DockerApiRuntime(Kind kind, std::string socket, ClientFactory factory);

    // Clients for this engine's socket. Cheap; one per operation, as the
    // client wants. Copy it on the collection thread.
    const ClientFactory& Factory() const { return factory_; }
    // Replaces the factory (an empty one restores the default); only while
    // no other operation runs (tests: scripted clients, fake engines).
    void SetFactoryForTesting(ClientFactory factory);

    // GET /_ping accepted and GET /info answered.
    bool Answers() override;
    bool ListRunning(std::vector<std::string>& ids) override;
    bool Inspect(const std::string& reference, ContainerInfo& record, Outcome& outcome) override;
    // Sets the runtime and, for Podman, the pod from the native endpoints
    // (with a Podman client on Socket(), whatever the factory makes).
    bool CompleteRecord(ContainerInfo& info) const override;
    Presence StateOf(const std::string& containerId) override;
    bool OwnsCgroup(SDK::ProcessUtils::CgroupEngine engine) const override;
    // An EngineEventReader with this engine's clients. An engine other than
    // Docker is probed on the reader's thread when its stream opens, so the
    // reports know its version without the collection task asking.
    std::unique_ptr<EventSource> MakeEventSource(Handoff handoff) override;

    // The default factory of an engine of that kind on socket.
    static ClientFactory DefaultFactory(Kind kind, const std::string& socket);

protected:
    // GET /version.
    State AskState() override;

private:
    ClientFactory factory_;
};

}  // namespace Engine
