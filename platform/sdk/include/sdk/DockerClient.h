#pragma once

#include <string>

#include <json/value.h>

namespace SDK {

// HTTP/1.1 client of the Docker engine's API on a Unix socket. Every request
// has a hard deadline (connect plus the whole response) and a cap on the
// response size; any failure (no engine, non-2xx status, broken, oversized or
// non-JSON body) is a false result with one log line, never an exception.
// When DOCKER_HOST is set to unix:///some/path, that socket is used instead
// of the one given to the constructor.
class DockerClient {
public:
    explicit DockerClient(const std::string& socketPath);
    DockerClient(const DockerClient&) = delete;
    DockerClient& operator=(const DockerClient&) = delete;
    virtual ~DockerClient();

    // True when something accepts connections on the socket.
    bool IsConnected();
    // GET /info; true when the engine answered with a JSON document.
    bool GetSystemInfo(Json::Value& info);

    // GET /version.
    virtual bool GetVersionInfo(Json::Value& version);
    // GET /containers/json: the array of running containers.
    virtual bool ListContainers(Json::Value& containers);
    // GET /images/{reference}/json.
    virtual bool InspectImage(const std::string& reference, Json::Value& document);
    // GET /containers/{reference}/json (an id or a name).
    virtual bool InspectContainer(const std::string& reference, Json::Value& document);

    // The socket the client talks to (after DOCKER_HOST was applied).
    const std::string& GetSocketPath() const { return socketPath_; }

    // Percent-encodes a reference as exactly one path segment.
    static std::string EncodePathSegment(const std::string& reference);

    // Limits of every request.
    static constexpr int kDeadlineMs = 2000;
    static constexpr std::size_t kMaxResponseBytes = 16u * 1024u * 1024u;
    // After a request ran into the deadline, every request to the same socket
    // fails at once for this long (process-wide), so that a hung engine costs
    // one deadline per cooldown instead of one per caller.
    static constexpr int kCooldownMs = 1000;

    // Test hook: forgets every cooldown.
    static void ResetCooldownForTesting();

protected:
    // One GET of path (already encoded); true with the parsed body on a 2xx
    // answer carrying valid JSON.
    virtual bool Get(const std::string& path, Json::Value& document);

private:
    std::string socketPath_;
};

}  // namespace SDK
