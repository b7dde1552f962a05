#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "sdk/DockerClient.h"

namespace TestSupport {

// What a scripted engine answers and what it was asked. Every client made by
// one ScriptedDockerEngine shares one script; a ScriptedDockerClient built
// on its own has a script of its own. The clients and the engine's own
// operations lock it, since the module's workers ask it on threads of their
// own while the test thread asks and scripts it.
struct DockerScript {
    std::mutex mutex;
    std::map<std::string, Json::Value> containers;  // inspect documents, by reference as asked
    std::map<std::string, Json::Value> images;      // image documents, by reference as asked
    Json::Value containerList;                      // the answer to the list request
    Json::Value versionDocument;                    // the answer to the version request
    Json::Value systemInfo;                         // the answer to GET /info; null: that request fails
    // false: every request fails, as with no engine. Atomic, since the
    // module's event reader makes clients on a thread of its own.
    std::atomic<bool> reachable{true};
    // The next inspections of a container reference fail with these
    // outcomes, one per inspection, in order (HttpError as status 500); each
    // counts as a request that reached the engine.
    std::map<std::string, std::deque<SDK::DockerClient::Outcome>> inspectFailures;
    // Every request that reached the engine, as the path the engine would
    // see (a reference percent-encoded as the real client does; an empty
    // reference never reaches it).
    std::vector<std::string> requests;
    // The reference of every image inspection, as asked (the empty one too).
    std::vector<std::string> imageRequests;
};

// A Docker client answering from a script in memory instead of a socket. The
// engine's operations are answered from the script, with the outcome the real
// client would report (a container or image the script lacks is NotFound, an
// unreachable script Unreachable); IsConnected, which the client does not let
// a subclass replace, still connects to the socket the client was built on.
class ScriptedDockerClient : public SDK::DockerClient {
public:
    // A client with a script of its own, on a socket nobody serves.
    ScriptedDockerClient();
    // A client answering from script, connecting to socketPath.
    ScriptedDockerClient(std::shared_ptr<DockerScript> script, const std::string& socketPath);

    // The scripted document; LastOutcome() then says NotFound (404) for a
    // reference the script has no document for, as the engine would.
    bool InspectContainer(const std::string& reference, Json::Value& document) override;
    bool InspectImage(const std::string& reference, Json::Value& document) override;
    bool ListContainers(Json::Value& list) override;
    bool GetVersionInfo(Json::Value& version) override;
    // A scripted engine serves no event stream: the stream stays unanswered
    // (never open, no event, no failure) until it is stopped, so that code
    // reading it changes nothing in tests that script requests.
    using SDK::DockerClient::StreamContainerEvents;
    StreamEnd StreamContainerEvents(const std::string& since, const EventHandler& onEvent, const SDK::StopSignal& stop,
                                    const OpenHandler& onOpen) override;

    std::shared_ptr<DockerScript> script;
    // The script's members, for tests that drive one client directly.
    std::map<std::string, Json::Value>& containers;
    std::map<std::string, Json::Value>& images;
    Json::Value& containerList;
    Json::Value& versionDocument;
    std::vector<std::string>& imageRequests;

protected:
    // Reached only by GetSystemInfo ("/info"): the script's system document.
    bool Get(const std::string& path, Json::Value& document) override;

private:
    // True, with the outcome set, when the request cannot be made: the
    // script is unreachable or the reference (or path) is empty.
    bool Refused(const std::string& reference);
    // Sets Ok or NotFound for an answer that found its document or not.
    bool Answered(bool found);
    // A request for path that the script always answers with answer.
    bool AnswerWith(const std::string& path, const Json::Value& answer, Json::Value& document);
};

// A scripted engine for code that makes its own clients, one per operation
// (the container cache): its client factory makes clients that all answer
// from one script. The engine listens on a socket of its own (never
// answering on it), so that the clients' connection test succeeds while it
// is reachable; while it is not, its clients are built on a socket that does
// not exist.
class ScriptedDockerEngine {
public:
    using Factory = std::function<std::unique_ptr<SDK::DockerClient>()>;

    ScriptedDockerEngine();
    ~ScriptedDockerEngine();
    ScriptedDockerEngine(const ScriptedDockerEngine&) = delete;
    ScriptedDockerEngine& operator=(const ScriptedDockerEngine&) = delete;

    // Makes a client per call; stays usable after the engine is gone (its
    // clients then fail to connect).
    Factory ClientFactory();
    DockerScript& Script();

    void SetContainer(const std::string& reference, const Json::Value& document);
    void RemoveContainer(const std::string& reference);
    void SetImage(const std::string& reference, const Json::Value& document);
    void SetContainerList(const Json::Value& list);
    void SetSystemInfo(const Json::Value& info);
    void SetReachable(bool reachable);
    // The next inspection of reference fails with outcome (after any failures
    // scripted before it).
    void FailNextInspection(const std::string& reference, SDK::DockerClient::Outcome outcome);

    // Requests for path that reached the engine (paths as the real client
    // sends them, without the query).
    int RequestCount(const std::string& path) const;
    int TotalRequests() const;
    void ResetCounts();

    // The engine is unreachable for the lifetime of the guard.
    class ScopedOutage {
    public:
        explicit ScopedOutage(ScriptedDockerEngine& engine) : engine_(engine) { engine_.SetReachable(false); }
        ~ScopedOutage() { engine_.SetReachable(true); }
        ScopedOutage(const ScopedOutage&) = delete;
        ScopedOutage& operator=(const ScopedOutage&) = delete;

    private:
        ScriptedDockerEngine& engine_;
    };

private:
    struct Listener;
    std::shared_ptr<DockerScript> script_;
    std::shared_ptr<Listener> listener_;
};

}  // namespace TestSupport
