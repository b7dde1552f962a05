#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

// An HTTP proxy on a temporary Unix socket in front of an engine's socket
// (the real engine's, or a fake one): every request is passed on and its
// answer passed back, except requests for paths told to misbehave, which get
// the misbehaviour instead. Behaviours can be changed at any time; a request
// gets the behaviour its path has when it arrives, so a connection hung
// before the change stays hung until its client gives up.
//
// Paths are compared without the query and without an API version prefix
// ("/v1.41"), as the request's client sent them otherwise (percent-encoded).
// Passed-on requests are sent with "Connection: close", so each connection
// carries one exchange; event streams are passed on for as long as both
// sides keep them open.
class EngineProxy {
public:
    using Clock = std::chrono::steady_clock;

    enum class Behaviour {
        Forward,       // passed on, the answer passed back
        Hang,          // the request is read and never answered
        StallMidBody,  // the engine's answer up to the middle of its body, then nothing
        Drip,          // the engine's answer, one byte every 100 ms
        Status500,     // 500 with a JSON error body; the engine is not asked
        CloseMidBody,  // the engine's answer up to the middle of its body, then the connection closes
    };

    // Listens at once; throws std::runtime_error when it cannot.
    explicit EngineProxy(const std::string& upstreamSocket);
    // Stop().
    ~EngineProxy();
    EngineProxy(const EngineProxy&) = delete;
    EngineProxy& operator=(const EngineProxy&) = delete;

    // The proxy's socket (for DOCKER_HOST=unix://...).
    const std::string& SocketPath() const;

    // Requests for path get behaviour from now on; Forward ends a
    // misbehaviour.
    void SetBehaviour(const std::string& path, Behaviour behaviour);
    // Every path is passed on again.
    void BehaveWell();

    // Requests for path that arrived so far, passed on or not.
    int RequestCount(const std::string& path) const;
    // When each request for path that got a misbehaviour arrived.
    std::vector<Clock::time_point> MisbehavedAt(const std::string& path) const;

    // Stops listening, ends every connection and removes the socket; later
    // connects fail. Idempotent.
    void Stop();

    // The path of a container's inspection, as the engine client sends it.
    static std::string ContainerInspectPath(const std::string& reference);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace TestSupport
