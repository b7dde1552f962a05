/*
 * Relays HTTP requests from a Unix socket to another one and spoils the answers for chosen paths.
 * Each accepted connection runs Serve once: it reads one request, counts it under its comparable
 * path and looks up the behaviour under the mutex. It then relays live, holds the client, answers
 * by itself, or fetches the whole upstream answer and sends it back damaged. The mutex covers the
 * maps shared with the test's thread and is never held while bytes move, so a hung connection does
 * not block a change of behaviour.
 */
#include "support/EngineProxy.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sdk/DockerClient.h"
#include "support/UnixHttpServer.h"

namespace TestSupport {

namespace {

// An answer fetched whole before it is broken up: bounded in size and time,
// so that a stream asked for with a misbehaviour cannot hold the proxy.
constexpr std::size_t kMaxFetchedAnswer = 64u * 1024u * 1024u;
// Covers the whole fetch, not each read, so an engine that trickles bytes cannot extend it.
constexpr int kFetchDeadlineMs = 10000;
constexpr int kDripIntervalMs = 100;
const char* const kHeadEnd = "\r\n\r\n";

// The cast to unsigned char matters: tolower is undefined for negative char values other than EOF.
std::string Lowered(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The request target without its query and without a leading "/v<major>.<minor>".
std::string ComparablePath(const std::string& target)
{
    std::string path = target.substr(0, target.find('?'));
    if (path.size() > 2 && path[0] == '/' && path[1] == 'v') {
        std::size_t i = 2;
        while (i < path.size() && (std::isdigit(static_cast<unsigned char>(path[i])) || path[i] == '.')) ++i;
        // "/v1.41/containers/json" stops at i = 6 and becomes "/containers/json". "/version" has
        // no digit after the "v", so i stays 2 and the path is left alone.
        if (i > 2 && i < path.size() && path[i] == '/') path.erase(0, i);
    }
    return path;
}

// The request head with every Connection header replaced by "Connection: close".
std::string CloseAfterAnswer(const std::string& head)
{
    std::string out;
    std::size_t start = 0;
    bool first = true;
    // Expects a head without a trailing line break: one would yield an empty line here, ending the
    // headers before the Connection line is added.
    while (start <= head.size()) {
        std::size_t end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(start, end - start);
        // The first line is the request line and is kept whatever it says.
        if (first || Lowered(line).rfind("connection:", 0) != 0) {
            out += line + "\r\n";
        }
        first = false;
        start = end + 2;
    }
    return out + "Connection: close" + kHeadEnd;
}

// The leading line break in the name keeps it from matching inside another header's name or value.
// A missing header gives 0, meaning no body.
std::size_t ContentLength(const std::string& head)
{
    const std::string lowered = Lowered(head);
    const std::string name = "\r\ncontent-length:";
    const auto at = lowered.find(name);
    if (at == std::string::npos) return 0;
    return static_cast<std::size_t>(std::strtoull(lowered.c_str() + at + name.size(), nullptr, 10));
}

// The message goes into the JSON unescaped, so it must hold no quotes or backslashes.
std::string ErrorAnswer(int status, const std::string& reason, const std::string& message)
{
    const std::string body = "{\"message\":\"" + message + "\"}\n";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           kHeadEnd + body;
}

}  // namespace

// upstream is written before the server starts and only read afterwards, so it needs no lock; the
// three maps do.
struct EngineProxy::Impl {
    std::string upstream;

    mutable std::mutex mutex;
    std::map<std::string, Behaviour> behaviours;
    std::map<std::string, int> counts;
    std::map<std::string, std::vector<Clock::time_point>> misbehaved;

    // Last: its connection threads use the members above until it stops.
    UnixHttpServer server{"/tmp/cm-proxy-XXXXXX", SOMAXCONN};

    void Serve(int client);
    int ConnectUpstream();
    // Passes request on and both directions through until either side closes.
    void Forward(int client, const std::string& request);
    // The engine's whole answer to request (it closes after it).
    bool Fetch(const std::string& request, std::string& answer);
    // Waits until the client closes (or the proxy stops), reading what it sends.
    void HoldUntilClientCloses(int client);
};

// Returns a connected descriptor that the caller must close, or -1.
int EngineProxy::Impl::ConnectUpstream()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and its last byte is never written, so the path stays terminated.
    std::strncpy(address.sun_path, upstream.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void EngineProxy::Impl::Serve(int client)
{
    std::string head;
    std::string rest;
    if (server.Stopping() || !server.ReadHead(client, head, rest)) return;
    // A request body (none for the engine's GETs) follows the head.
    const std::size_t length = ContentLength(head);
    // rest may already hold the start of the body, read together with the head; only what is
    // lacking is received.
    while (rest.size() < length) {
        if (!server.WaitFor(client, POLLIN, -1)) return;
        char buffer[4096];
        const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0) return;
        rest.append(buffer, static_cast<std::size_t>(n));
    }

    std::string target;
    if (!UnixHttpServer::RequestTarget(head, target)) return;
    const std::string path = ComparablePath(target);

    Behaviour behaviour = Behaviour::Forward;
    {
        // Counting, choosing the behaviour and noting the time share one lock, so the figures
        // agree even if the behaviour changes at the same moment.
        std::lock_guard<std::mutex> lock(mutex);
        ++counts[path];
        auto found = behaviours.find(path);
        if (found != behaviours.end()) behaviour = found->second;
        if (behaviour != Behaviour::Forward) misbehaved[path].push_back(Clock::now());
    }

    const std::string request = CloseAfterAnswer(head) + rest;
    std::string answer;
    switch (behaviour) {
    case Behaviour::Forward:
        Forward(client, request);
        return;
    case Behaviour::Hang:
        HoldUntilClientCloses(client);
        return;
    case Behaviour::Status500:
        server.SendAll(client, ErrorAnswer(500, "Internal Server Error", "injected by the test proxy"));
        return;
    // These three need the engine's real answer and go on below the switch.
    case Behaviour::StallMidBody:
    case Behaviour::CloseMidBody:
    case Behaviour::Drip:
        break;
    }
    // Nothing has been sent to the client yet, so a failed fetch can still become a proper 502.
    if (!Fetch(request, answer)) {
        server.SendAll(client, ErrorAnswer(502, "Bad Gateway", "the engine did not answer the test proxy"));
        return;
    }
    if (behaviour == Behaviour::Drip) {
        // The head is dripped too: a 300-byte answer takes about 30 seconds.
        for (char c : answer) {
            if (!server.SendAll(client, &c, 1) || !server.Pause(kDripIntervalMs)) return;
        }
        return;
    }
    const auto bodyAt = answer.find(kHeadEnd);
    // With a 200-byte head and a 100-byte body, 250 bytes are sent. If no end of head is found,
    // the first half counts as the head, so 30 bytes of 40 go out.
    const std::size_t headSize = bodyAt == std::string::npos ? answer.size() / 2 : bodyAt + 4;
    const std::size_t halfBody = (answer.size() - headSize) / 2;
    if (!server.SendAll(client, answer.substr(0, headSize + halfBody))) return;
    if (behaviour == Behaviour::StallMidBody) HoldUntilClientCloses(client);
}

void EngineProxy::Impl::Forward(int client, const std::string& request)
{
    const int engine = ConnectUpstream();
    if (engine < 0) {
        server.SendAll(client, ErrorAnswer(502, "Bad Gateway", "the test proxy cannot reach the engine"));
        return;
    }
    if (server.SendAll(engine, request)) {
        char buffer[16384];
        for (;;) {
            // The wake descriptor comes first so that stopping the proxy ends a relay that would
            // otherwise wait without limit.
            pollfd fds[3] = {{server.WakeFd(), POLLIN, 0}, {engine, POLLIN, 0}, {client, POLLIN, 0}};
            const int rc = poll(fds, 3, -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0 || fds[0].revents != 0) break;
            // Any event counts, hang-ups and errors included, because recv then reports them as n
            // <= 0. The engine is served before the client, so answer bytes that are ready go out
            // before a client's close ends the loop.
            if (fds[1].revents != 0) {
                const ssize_t n = recv(engine, buffer, sizeof(buffer), 0);
                if (n <= 0 || !server.SendAll(client, buffer, static_cast<std::size_t>(n))) break;
            }
            if (fds[2].revents != 0) {
                const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
                if (n <= 0 || !server.SendAll(engine, buffer, static_cast<std::size_t>(n))) break;
            }
        }
    }
    close(engine);
}

// Only the engine closing its side marks the answer as complete, which is why the request must
// carry "Connection: close". A timeout, an error, an empty answer or one reaching the size cap
// gives false.
bool EngineProxy::Impl::Fetch(const std::string& request, std::string& answer)
{
    const int engine = ConnectUpstream();
    if (engine < 0) return false;
    bool complete = false;
    if (server.SendAll(engine, request)) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kFetchDeadlineMs);
        char buffer[16384];
        while (answer.size() < kMaxFetchedAnswer) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || !server.WaitFor(engine, POLLIN, static_cast<int>(left))) break;
            const ssize_t n = recv(engine, buffer, sizeof(buffer), 0);
            if (n == 0) {
                complete = true;
                break;
            }
            if (n < 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(engine);
    return complete && !answer.empty();
}

void EngineProxy::Impl::HoldUntilClientCloses(int client)
{
    char buffer[4096];
    while (server.WaitFor(client, POLLIN, -1)) {
        // What arrives must be read and dropped, or it would keep the socket readable and hide the
        // close behind it.
        if (recv(client, buffer, sizeof(buffer), 0) <= 0) return;
    }
}

EngineProxy::EngineProxy(const std::string& upstreamSocket) : impl_(new Impl)
{
    // Must be set before Start, since a connection may be served at once.
    impl_->upstream = upstreamSocket;
    impl_->server.Start([impl = impl_.get()](int client) { impl->Serve(client); });
}

EngineProxy::~EngineProxy()
{
    Stop();
}

const std::string& EngineProxy::SocketPath() const
{
    return impl_->server.SocketPath();
}

// The path is stored as given, so it must already lack query and version prefix or no request will
// match it.
void EngineProxy::SetBehaviour(const std::string& path, Behaviour behaviour)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (behaviour == Behaviour::Forward) {
        impl_->behaviours.erase(path);
    } else {
        impl_->behaviours[path] = behaviour;
    }
}

void EngineProxy::BehaveWell()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Counts and recorded times are kept.
    impl_->behaviours.clear();
}

int EngineProxy::RequestCount(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->counts.find(path);
    return found == impl_->counts.end() ? 0 : found->second;
}

std::vector<EngineProxy::Clock::time_point> EngineProxy::MisbehavedAt(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->misbehaved.find(path);
    return found == impl_->misbehaved.end() ? std::vector<Clock::time_point>() : found->second;
}

void EngineProxy::Stop()
{
    impl_->server.Stop();
}

// Uses the client's own encoding, so the result equals the path Serve extracts from the request.
std::string EngineProxy::ContainerInspectPath(const std::string& reference)
{
    return "/containers/" + SDK::DockerClient::EncodePathSegment(reference) + "/json";
}

}  // namespace TestSupport
