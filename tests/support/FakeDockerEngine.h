#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

namespace TestSupport {

// An in-process stand-in for the Docker engine on a temporary Unix socket.
// It serves canned documents by request path, counts requests, and can be
// told to misbehave on a path (or on every path with the key "*").
class FakeDockerEngine {
public:
    enum class Fault {
        None,
        Status500,         // 500 with a JSON error body
        InvalidJson,       // 200 with a body that is not JSON
        Hang,              // accepts, reads the request, never answers
        HeadersThenStall,  // sends the status line and headers, then nothing
        CloseMidBody,      // announces a length, sends part of the body, closes
        HugeBody,          // 200 with a 100 MB body
        SlowDrip,          // one byte of a valid answer every 100 ms
    };

    FakeDockerEngine();
    ~FakeDockerEngine();
    FakeDockerEngine(const FakeDockerEngine&) = delete;
    FakeDockerEngine& operator=(const FakeDockerEngine&) = delete;

    const std::string& SocketPath() const;

    // Canned answers, keyed by the request path as sent (percent-encoded,
    // without the query). Paths without an answer get 404 with a JSON body.
    void SetResponse(const std::string& path, int status, const std::string& body);
    void SetJson(const std::string& path, const Json::Value& document);
    // Conveniences for the engine's own paths; ref is encoded as the client does.
    void SetContainer(const std::string& ref, const Json::Value& inspectDocument);
    void SetImage(const std::string& ref, const Json::Value& inspectDocument);
    void SetContainerList(const Json::Value& list);
    void RemoveResponse(const std::string& path);

    void SetFault(const std::string& path, Fault fault);
    // Delay before answering path ("*" for all).
    void SetDelayMs(const std::string& path, int delayMs);

    int RequestCount(const std::string& path) const;
    int TotalRequests() const;
    std::vector<std::string> RequestLog() const;  // raw request targets in arrival order
    void ResetCounts();

    // Stops serving and removes the socket; later connects fail.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Points DOCKER_HOST at a socket for the lifetime of the object and restores
// the previous value afterwards.
class ScopedDockerHost {
public:
    explicit ScopedDockerHost(const std::string& socketPath);
    ~ScopedDockerHost();

private:
    bool hadValue_ = false;
    std::string previous_;
};

}  // namespace TestSupport
