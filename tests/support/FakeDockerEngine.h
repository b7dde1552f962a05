#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

namespace TestSupport {

// An in-process stand-in for the Docker engine on a temporary Unix socket.
// It serves canned documents by request path, counts requests, and can be
// told to misbehave on a path (or on every path with the key "*"). GET /_ping
// answers "OK" unless told otherwise. GET /events (without a canned answer)
// is a stream: status and headers at once, then whatever the test pushes,
// one chunk per push, until the test ends the streams or the engine stops.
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
        CloseAtOnce,       // reads the request and closes without a byte
        ChunkedTruncated,  // the whole document chunked, then closed without the last chunk
        BadChunkSize,      // the whole document chunked, then a size line that is not hex
        ChunkOverrun,      // the whole document in a chunk that carries more than its size says
        TrailingBytes,     // a valid document followed by stray bytes
        SecondDocument,    // two JSON documents in one body
        NulThenDocument,   // a valid document, a NUL byte, another document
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

    // Event streams (GET /events without a canned answer or fault). Every
    // push goes to each stream open at that moment, as one chunk.
    void PushEvent(const Json::Value& event);         // the event's JSON text and a newline
    void PushEventChunk(const std::string& payload);  // any bytes, as one chunk
    void PushStreamBytes(const std::string& raw);     // any bytes, without chunk framing
    void EndEventStreams();                           // the last chunk, then close
    int OpenEventStreams() const;
    // Polls until at least count streams are open; false after timeoutMs.
    bool WaitForEventStreams(int count, int timeoutMs) const;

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
