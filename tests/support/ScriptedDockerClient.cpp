/*
 * Plays a Docker engine for tests: clients answer from a DockerScript in memory and record the
 * paths asked for. ScriptedDockerEngine owns the script and gives out a factory whose clients
 * share it, so a change made through the engine reaches clients that already exist. Requests and
 * setters that touch the documents or the records take the script's mutex. A real listening socket
 * stands behind the clients' connection test, while the answers never pass through it.
 */
#include "support/ScriptedDockerClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>

#include "sdk/StopSignal.h"
#include "support/UnixHttpServer.h"
#include "support/UnlistenedSocket.h"

namespace TestSupport {

namespace {

// An unanswered stream waits on its stop signal in slices this long.
constexpr int kIdleSliceMs = 60000;

// RequestCount compares whole paths, so a test must ask for the reference in the encoded form made
// here.
std::string InspectPath(const char* kind, const std::string& reference)
{
    return std::string("/") + kind + "/" + SDK::DockerClient::EncodePathSegment(reference) + "/json";
}

// The reference must equal the stored key: a container set under its id is not found by its name.
// On a miss, document is left as it was.
bool Answer(const std::map<std::string, Json::Value>& documents, const std::string& reference, Json::Value& document)
{
    const auto found = documents.find(reference);
    if (found == documents.end()) {
        return false;
    }
    document = found->second;
    return true;
}

constexpr int kNotFoundStatus = 404;
constexpr int kScriptedErrorStatus = 500;

}  // namespace

ScriptedDockerClient::ScriptedDockerClient() : ScriptedDockerClient(std::make_shared<DockerScript>(), kMissingSocket)
{
}

// The later initialisers read through script, because shared has been moved from by then. For
// that, script must be declared before those members in the class.
ScriptedDockerClient::ScriptedDockerClient(std::shared_ptr<DockerScript> shared, const std::string& socketPath)
    : SDK::DockerClient(socketPath),
      script(std::move(shared)),
      containers(script->containers),
      images(script->images),
      containerList(script->containerList),
      versionDocument(script->versionDocument),
      imageRequests(script->imageRequests)
{
}

// Called with script->mutex held. True means that the outcome is already set and the caller
// returns false without adding to requests. An unreachable engine is reported ahead of an empty
// reference.
bool ScriptedDockerClient::Refused(const std::string& reference)
{
    if (!script->reachable) {
        SetLastOutcome(Outcome::Unreachable);
        return true;
    }
    if (reference.empty()) {
        SetLastOutcome(Outcome::InvalidReference);
        return true;
    }
    return false;
}

bool ScriptedDockerClient::Answered(bool found)
{
    SetLastOutcome(found ? Outcome::Ok : Outcome::NotFound, found ? 200 : kNotFoundStatus);
    return found;
}

bool ScriptedDockerClient::InspectContainer(const std::string& reference, Json::Value& document)
{
    std::lock_guard<std::mutex> lock(script->mutex);
    if (Refused(reference)) {
        return false;
    }
    // Recorded before the failures are looked at, so an inspection scripted to fail counts as
    // well.
    script->requests.push_back(InspectPath("containers", reference));
    auto failures = script->inspectFailures.find(reference);
    // Each inspection uses up one failure, oldest first: with two queued, the third inspection
    // gets the document. A used-up queue stays in the map, hence the test for empty.
    if (failures != script->inspectFailures.end() && !failures->second.empty()) {
        const Outcome outcome = failures->second.front();
        failures->second.pop_front();
        SetLastOutcome(outcome, outcome == Outcome::HttpError ? kScriptedErrorStatus : 0);
        return false;
    }
    return Answered(Answer(script->containers, reference, document));
}

bool ScriptedDockerClient::InspectImage(const std::string& reference, Json::Value& document)
{
    std::lock_guard<std::mutex> lock(script->mutex);
    // Noted before the Refused check, so imageRequests also holds attempts that were refused, as
    // plain references instead of paths.
    script->imageRequests.push_back(reference);
    if (Refused(reference)) {
        return false;
    }
    script->requests.push_back(InspectPath("images", reference));
    return Answered(Answer(script->images, reference, document));
}

bool ScriptedDockerClient::ListContainers(Json::Value& list)
{
    return AnswerWith("/containers/json", script->containerList, list);
}

bool ScriptedDockerClient::GetVersionInfo(Json::Value& version)
{
    return AnswerWith("/version", script->versionDocument, version);
}

bool ScriptedDockerClient::AnswerWith(const std::string& path, const Json::Value& answer, Json::Value& document)
{
    std::lock_guard<std::mutex> lock(script->mutex);
    // The path is never empty here, so only an unreachable engine refuses. answer may refer into
    // the script and is therefore copied under the lock.
    if (Refused(path)) {
        return false;
    }
    script->requests.push_back(path);
    document = answer;
    return Answered(true);
}

SDK::DockerClient::StreamEnd ScriptedDockerClient::StreamContainerEvents(const std::string&, const EventHandler&,
                                                                         const SDK::StopSignal& stop,
                                                                         const OpenHandler&)
{
    // Delivers no events and calls neither handler; only the stop signal ends the loop. The mutex
    // is not taken, so other requests go on meanwhile.
    while (!stop.WaitMs(kIdleSliceMs)) {
    }
    return StreamEnd::Stopped;
}

bool ScriptedDockerClient::Get(const std::string& path, Json::Value& document)
{
    std::lock_guard<std::mutex> lock(script->mutex);
    if (Refused(path)) {
        return false;
    }
    script->requests.push_back(path);
    // Only /info can be answered, and only once the script has a document for it; other paths are
    // recorded and end as 404.
    if (path != "/info" || script->systemInfo.isNull()) {
        return Answered(false);
    }
    document = script->systemInfo;
    return Answered(true);
}

// A socket that accepts connections into its backlog and never answers. The
// clients only connect and close (their connection test); the backlog is
// emptied whenever a client is made, so it never fills.
struct ScriptedDockerEngine::Listener {
    Listener()
    {
        char pattern[] = "/tmp/cm-scripted-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        dir = made != nullptr ? made : "/tmp";
        path = dir + "/docker.sock";
        // SOCK_NONBLOCK is what lets Drain finish: accept4 on an empty backlog returns -1 at once
        // instead of waiting.
        fd = ListenOnUnixSocket(path, SOMAXCONN, SOCK_NONBLOCK);
        EXPECT_GE(fd, 0) << "cannot listen on " << path;
    }
    ~Listener()
    {
        close(fd);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    void Drain() const
    {
        for (int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); connection >= 0;
             connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) {
            close(connection);
        }
    }

    std::string dir;
    std::string path;
    int fd = -1;
};

ScriptedDockerEngine::ScriptedDockerEngine()
    : script_(std::make_shared<DockerScript>()), listener_(std::make_shared<Listener>())
{
}

ScriptedDockerEngine::~ScriptedDockerEngine() = default;

ScriptedDockerEngine::Factory ScriptedDockerEngine::ClientFactory()
{
    // The factory may outlive the engine. It keeps the script alive but holds the listener weakly,
    // so the socket goes away with the engine and later clients get kMissingSocket.
    std::shared_ptr<DockerScript> script = script_;
    std::weak_ptr<Listener> weakListener = listener_;
    return [script, weakListener]() -> std::unique_ptr<SDK::DockerClient> {
        // Keeps the listener alive until the client has been built.
        const std::shared_ptr<Listener> listener = weakListener.lock();
        if (listener == nullptr || !script->reachable) {
            return std::make_unique<ScriptedDockerClient>(script, kMissingSocket);
        }
        listener->Drain();
        return std::make_unique<ScriptedDockerClient>(script, listener->path);
    };
}

// Takes no lock: a caller that uses the script while clients run on other threads must hold its
// mutex.
DockerScript& ScriptedDockerEngine::Script()
{
    return *script_;
}

void ScriptedDockerEngine::SetContainer(const std::string& reference, const Json::Value& document)
{
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->containers[reference] = document;
}

// Failures still queued for the reference stay and come first; after them the outcome is NotFound.
void ScriptedDockerEngine::RemoveContainer(const std::string& reference)
{
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->containers.erase(reference);
}

void ScriptedDockerEngine::SetImage(const std::string& reference, const Json::Value& document)
{
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->images[reference] = document;
}

void ScriptedDockerEngine::SetContainerList(const Json::Value& list)
{
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->containerList = list;
}

void ScriptedDockerEngine::SetSystemInfo(const Json::Value& info)
{
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->systemInfo = info;
}

// Existing clients notice at their next request. New ones are given kMissingSocket for as long as
// this is false.
void ScriptedDockerEngine::SetReachable(bool reachable)
{
    script_->reachable = reachable;
}

void ScriptedDockerEngine::FailNextInspection(const std::string& reference, SDK::DockerClient::Outcome outcome)
{
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->inspectFailures[reference].push_back(outcome);
}

// Counts exact matches such as /containers/json; refused requests were not recorded and do not
// count.
int ScriptedDockerEngine::RequestCount(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(script_->mutex);
    return static_cast<int>(std::count(script_->requests.begin(), script_->requests.end(), path));
}

int ScriptedDockerEngine::TotalRequests() const
{
    std::lock_guard<std::mutex> lock(script_->mutex);
    return static_cast<int>(script_->requests.size());
}

// Only the records go; documents and queued failures stay.
void ScriptedDockerEngine::ResetCounts()
{
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->requests.clear();
    script_->imageRequests.clear();
}

}  // namespace TestSupport
