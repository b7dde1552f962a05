#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <json/value.h>

namespace SDK {

class StopSignal;

// HTTP/1.1 client of the Docker engine's API on a Unix socket. Every request
// has a hard deadline (connect plus the whole response) and a cap on the
// response size; any failure (no engine, non-2xx status, broken, oversized or
// non-JSON body) is a false result with one log line, never an exception.
// A broken body is a failure, never a shorter answer: a chunked body that ends
// before its last chunk or has a bad chunk-size line, a body shorter than its
// length, and bytes after the JSON document (a second document included).
// A client talks to the socket given to its constructor; only a client made
// for Docker's default socket (kDefaultSocket) goes where DOCKER_HOST points
// (unix:///some/path), as the Docker CLI finds its engine. A client made for
// another engine's socket is therefore never redirected to Docker's. Engines
// that speak the same API (Podman's compatible service) are served by the same
// client; their native requests are the Libpod* ones. A client is used by one
// thread at a time; clients are cheap and meant to be built per operation.
//
// Faults are scoped to what failed (process-wide, per socket):
// - Object back-off. The object of a request is the container or image
//   reference in its path (/containers/{ref}/..., /images/{ref}/...), or the
//   endpoint itself for other paths. When a request runs into its deadline
//   while the engine still answers a probe (GET /_ping within
//   kProbeDeadlineMs), later requests for the same object fail at once
//   (Outcome::BackedOff) for kFirstBackOffMs; each further timeout after a
//   back-off ended doubles it, up to kMaxBackOffMs. Requests for other objects
//   go ahead. The first answer for the object ends its back-off.
// - Engine down. When the engine does not answer at all (a connect runs into
//   the deadline, or the probe after a timed-out request times out too),
//   every request fails at once (Outcome::EngineDown) until a probe succeeds.
//   While down, the next request probes first, at most once per
//   kProbeIntervalMs; any answer of the engine brings it back.
// - A refused connect (no engine listening) costs nothing and starts no
//   back-off: each request fails at once with Outcome::Unreachable.
// One log line when a back-off starts (object and length) and one when it
// ends; likewise when the engine goes down and when it is back. A timed-out
// request costs its deadline plus at most the probe's.
class DockerClient {
public:
    // How the last request of this client went.
    enum class Outcome {
        Ok,                // a 2xx answer with the expected JSON document
        NotFound,          // 404: the engine has no such object
        HttpError,         // another status outside 2xx (LastStatus() has it)
        TimedOut,          // no complete answer within the deadline
        Unreachable,       // nobody accepts connections on the socket
        BadBody,           // the answer was broken: cut short, badly framed,
                           // too large, not JSON or not the expected JSON type,
                           // or the connection ended before a complete answer
        BackedOff,         // not sent: the object timed out moments ago
        EngineDown,        // not sent: the engine does not answer at all
        InvalidReference,  // not sent: the reference was empty
    };

    // Why an event stream ended.
    enum class StreamEnd {
        Stopped,        // the stop signal was raised or the handler asked to stop
        EngineClosed,   // the engine ended the stream or the connection broke
        BrokenEvent,    // bytes that are not a JSON object, broken framing, or an
                        // event larger than kMaxResponseBytes
        ConnectFailed,  // nobody accepts connections on the socket
        TimedOut,       // no status and headers within kDeadlineMs
        HttpError,      // a status outside 2xx (LastStatus() has it)
    };

    // Receives one event; returns false to end the stream (StreamEnd::Stopped).
    using EventHandler = std::function<bool(const Json::Value& event)>;
    // Told once that the engine answered the stream (a 2xx status and its
    // headers), before any event; it is not called when the stream never
    // opened.
    using OpenHandler = std::function<void()>;

    explicit DockerClient(const std::string& socketPath);
    DockerClient(const DockerClient&) = delete;
    DockerClient& operator=(const DockerClient&) = delete;
    virtual ~DockerClient();

    // True when something accepts connections on the socket (no request is
    // sent). False at once while the engine is down and no probe is due.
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

    // GET /events of containers (create, start, die, destroy, rename, and
    // Podman's died and remove: see kEventFilters), from
    // since on when it is not empty (engine time "seconds[.nanoseconds]", see
    // EventSince; the event at that very time comes again), else only new
    // ones. Calls onEvent with each event, one JSON object at a time, on the
    // calling thread, in the engine's order, and returns when the stream ends,
    // with the reason (one log line unless stopped). Connect, status and
    // headers have the request deadline; after that the stream may stay idle
    // for as long as the engine likes. Raising stop (from any thread) ends the
    // call within a few milliseconds, also while connecting or waiting for
    // headers; a stop raised before the call ends it at once. Each event is
    // capped at kMaxResponseBytes. A stream that is answered brings a down
    // engine back; one that times out is treated like any timed-out request
    // (probe, then engine down). The stream itself is never held back by a
    // down engine: its caller backs off on its own. An exception thrown by
    // onEvent ends the stream and passes on to the caller; the client itself
    // throws nothing.
    StreamEnd StreamContainerEvents(const std::string& since, const EventHandler& onEvent, const StopSignal& stop);
    // The same, and onOpen (when not empty) is called on the calling thread
    // as soon as the engine has answered, so that a caller can tell an idle
    // open stream from one still connecting. An exception thrown by onOpen
    // ends the stream like one thrown by onEvent.
    virtual StreamEnd StreamContainerEvents(const std::string& since, const EventHandler& onEvent,
                                            const StopSignal& stop, const OpenHandler& onOpen);

    // How the last request (or stream) of this client went; Ok before the first.
    Outcome LastOutcome() const { return lastOutcome_; }
    // The HTTP status of the last answer; 0 when no status came (not sent,
    // unreachable, timed out before the headers).
    int LastStatus() const { return lastStatus_; }

    // The socket the client talks to (for kDefaultSocket: after DOCKER_HOST
    // was applied).
    const std::string& GetSocketPath() const { return socketPath_; }

    // Docker's socket as the Docker CLI finds it: the path of DOCKER_HOST when
    // it is a unix:// URL, else kDefaultSocket (another scheme is ignored with
    // one warning per distinct value). Read at each call.
    static std::string DockerSocket();
    // Percent-encodes a reference as exactly one path segment.
    static std::string EncodePathSegment(const std::string& reference);
    // The "since" that resumes a stream at this event: "seconds.nanoseconds"
    // from "timeNano", else "seconds" from "time"; empty when it has neither.
    static std::string EventSince(const Json::Value& event);
    // Short names for logs and counters ("ok", "not found", ...).
    static const char* OutcomeName(Outcome outcome);
    static const char* StreamEndName(StreamEnd end);

    // Docker's rootful default socket.
    static constexpr const char* kDefaultSocket = "/var/run/docker.sock";

    // Limits of every request.
    static constexpr int kDeadlineMs = 2000;
    static constexpr std::size_t kMaxResponseBytes = 16u * 1024u * 1024u;
    // Back-off of one object after a timeout: the first length, doubled after
    // each further timeout, capped (the module's refresh cycle).
    static constexpr int kFirstBackOffMs = 1000;
    static constexpr int kMaxBackOffMs = 30000;
    // The probe that tells a hung object from a hung engine, and how often
    // a down engine is probed at most.
    static constexpr int kProbeDeadlineMs = 300;
    static constexpr int kProbeIntervalMs = 1000;
    // The event actions a stream asks for, as the engine's filter value.
    // Podman's compatible service matches the filter against its own names
    // ("died" for die, "remove" for destroy), Docker against its own; each
    // ignores the other's, so one filter serves both.
    static constexpr const char* kEventFilters =
        R"({"type":["container"],"event":["create","start","die","died","destroy","remove","rename"]})";

    // From now on the requests of the calling thread (not its event streams,
    // which take their own signal) also end within milliseconds once stop is
    // raised, as Unreachable with an information line; null ends that. stop
    // must outlive the thread's requests. For a worker whose owner stops it
    // while the engine hangs.
    static void SetThreadStopSignal(const StopSignal* stop);

    // Test hook: forgets every back-off and every engine marked down.
    static void ResetFaultStateForTesting();

protected:
    // One GET of path (already encoded); true with the parsed body on a 2xx
    // answer carrying valid JSON. Sets the last outcome.
    virtual bool Get(const std::string& path, Json::Value& document);
    // For clients that answer without the engine (tests), so that callers
    // reading LastOutcome() see what they scripted.
    void SetLastOutcome(Outcome outcome, int status = 0)
    {
        lastOutcome_ = outcome;
        lastStatus_ = status;
    }

private:
    // GET /{kind}/{reference}/json; an empty reference is not sent
    // (InvalidReference, one log line).
    bool InspectObject(const char* kind, const std::string& reference, Json::Value& document);
    // Get, and the answer must be a JSON value of type (an object or an
    // array): any other is BadBody with one log line.
    bool GetOfType(const std::string& path, Json::ValueType type, Json::Value& document);

    std::string socketPath_;
    Outcome lastOutcome_ = Outcome::Ok;
    int lastStatus_ = 0;
};

}  // namespace SDK
