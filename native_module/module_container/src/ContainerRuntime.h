#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "sdk/ProcessUtils.h"

namespace SDK {
class DockerClient;
}

namespace Engine {

struct ContainerInfo;

// One container engine of the host that speaks the Docker engine's API
// (Docker itself, Podman's compatible service): its kind, its socket, the
// clients for that socket alone, and whether it answers. The collection task
// owns one per engine and hands it to what inspects, refreshes and streams
// that engine's containers, so that no request of one engine goes to
// another and each engine's back-off is its own (the client's fault state is
// kept per socket).
//
// Threads: kind, socket and the factory are fixed at construction and may be
// used anywhere; Probe() is for one thread (the task's cycle); Status() and
// Describe() may be called from any thread.
class ContainerRuntime {
public:
    enum class Kind { Docker, Podman };
    using ClientFactory = std::function<std::unique_ptr<SDK::DockerClient>()>;

    // What the last probe learned.
    struct State {
        bool answers = false;  // the engine answered GET /version
        bool everAnswered = false;
        std::string version;         // "Version" of that answer; empty when none
        std::string apiVersion;      // "ApiVersion"
        bool podmanService = false;  // the answer was a Podman service's
    };

    // An engine of that kind on socket (a path; a client for Docker's
    // default socket follows DOCKER_HOST, see SDK::DockerClient). Makes no
    // request.
    ContainerRuntime(Kind kind, std::string socket);
    ContainerRuntime(const ContainerRuntime&) = delete;
    ContainerRuntime& operator=(const ContainerRuntime&) = delete;

    Kind GetKind() const { return kind_; }
    // "docker" or "podman": the record's runtime and the reports' name.
    const char* Name() const { return KindName(kind_); }
    const std::string& Socket() const { return socket_; }
    // Clients for this engine's socket: an SDK::PodmanClient for Podman.
    // Cheap; one per operation, as the client wants.
    const ClientFactory& Factory() const { return factory_; }
    // Replaces the factory (tests: scripted clients, fake engines).
    void SetFactoryForTesting(ClientFactory factory);

    // Asks the engine for its version (one request, the client's deadline
    // and fault rules) and keeps the answer. True when the engine answers
    // now and did not at the previous probe: an engine that came up late or
    // came back, which the owner then lists and subscribes to. One
    // information line when it starts and when it stops answering, and one
    // warning when the service on the socket is not of this kind (Docker's
    // socket answered by Podman or the other way round).
    bool Probe();
    State Status() const;
    // {"kind","socket","answers","version","apiVersion"} for the stats
    // report and the runtimes query.
    Json::Value Describe() const;

    // Completes a record inspected through this engine: sets its runtime
    // and, for Podman, its pod from the native endpoints (PodmanPods, with a
    // Podman client on Socket(), whatever the factory makes). True
    // when everything needed was answered; a false result leaves a record
    // that is still valid, its pod members as the labels gave them.
    bool CompleteRecord(ContainerInfo& info) const;
    // True when a process whose cgroup names this engine's form belongs to
    // this engine's containers.
    bool OwnsCgroup(SDK::ProcessUtils::CgroupEngine engine) const;

    static const char* KindName(Kind kind);

private:
    const Kind kind_;
    const std::string socket_;
    ClientFactory factory_;
    mutable std::mutex mutex_;
    State state_;  // guarded by mutex_
};

}  // namespace Engine
