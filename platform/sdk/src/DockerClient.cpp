#include "sdk/DockerClient.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>

#include "DockerDeadlineSocket.h"
#include "DockerExchange.h"
#include "DockerFaultState.h"
#include "DockerJson.h"
#include "DockerProbe.h"
#include "SdkLog.h"

namespace SDK {

namespace {

using Clock = std::chrono::steady_clock;
using Outcome = DockerClient::Outcome;

const char* const kUnixScheme = "unix://";

// The stop signal that also ends the requests of this thread (a worker whose
// owner must be able to stop it while the engine hangs); null: none.
thread_local const StopSignal* threadStop = nullptr;

// DOCKER_HOST of another scheme is reported once per distinct value; clients
// are built per operation and would otherwise repeat the line endlessly.
void ReportIgnoredDockerHost(const std::string& value)
{
    struct Reported {
        std::mutex mutex;
        std::string value;
    };
    static Reported* reported = new Reported;  // never destroyed, as the fault state
    std::lock_guard<std::mutex> lock(reported->mutex);
    if (reported->value == value) return;
    reported->value = value;
    SdkLog::Write(Poco::Message::PRIO_WARNING,
                  "DOCKER_HOST ignored: only unix:// sockets are supported, using the default socket");
}

// Only Docker's own default socket follows DOCKER_HOST: a client made for any
// other socket (another engine's, a test's) talks to exactly that one.
std::string ResolveSocketPath(const std::string& given)
{
    return given == DockerClient::kDefaultSocket ? DockerClient::DockerSocket() : given;
}

// The object a request's path names, as the back-off keys and logs it:
// "container <ref>" or "image <ref>" (the reference as encoded in the path),
// otherwise the endpoint itself ("GET /info").
std::string ObjectOfPath(const std::string& path)
{
    static const struct {
        const char* prefix;
        const char* kind;
    } kObjects[] = {{"/containers/", "container "}, {"/images/", "image "}};
    for (const auto& entry : kObjects) {
        const std::size_t length = std::char_traits<char>::length(entry.prefix);
        if (path.compare(0, length, entry.prefix) != 0) continue;
        const std::size_t end = path.find('/', length);
        if (end != std::string::npos && end > length) return entry.kind + path.substr(length, end - length);
    }
    return "GET " + path.substr(0, path.find('?'));
}

// Whether a request may go to the engine under the fault rule: Ok, or the
// outcome of failing at once (with its debug line). what names the request
// in that line; object is its back-off key (empty: only the engine matters).
Outcome Gate(const std::string& socket, const std::string& object, const std::string& what)
{
    DockerFaultState& faults = DockerFaultState::Instance();
    // A successful probe lets the request go on to the object's own check.
    for (int round = 0; round < 2; ++round) {
        int backOffMs = 0;
        switch (faults.Admit(socket, object, backOffMs)) {
        case DockerFaultState::Admission::Go:
            return Outcome::Ok;
        case DockerFaultState::Admission::ProbeFirst: {
            const bool answered = DockerProbe::EngineAnswers(socket);
            faults.ProbeDone(socket, answered);
            if (answered) continue;
            break;
        }
        case DockerFaultState::Admission::EngineDown:
            break;
        case DockerFaultState::Admission::ObjectBackedOff:
            SdkLog::WriteLazy(Poco::Message::PRIO_DEBUG, [&] {
                return "docker " + what + " skipped: " + object + " timed out moments ago (back-off of " +
                       std::to_string(backOffMs) + " ms)";
            });
            return Outcome::BackedOff;
        }
        SdkLog::WriteLazy(Poco::Message::PRIO_DEBUG, [&] {
            return "docker " + what + " skipped: the engine timed out moments ago and has not answered a probe since";
        });
        return Outcome::EngineDown;
    }
    return Outcome::Ok;
}

// Outcomes that prove the engine answered the request.
bool EngineAnswered(Outcome outcome)
{
    return outcome == Outcome::Ok || outcome == Outcome::NotFound || outcome == Outcome::HttpError ||
           outcome == Outcome::BadBody;
}

// What went wrong in one exchange, for the single log line of a failure.
struct Failure {
    Outcome outcome = Outcome::BadBody;
    int status = 0;
    bool connectTimedOut = false;
    std::string reason;
    Poco::Message::Priority priority = Poco::Message::PRIO_WARNING;

    void MarkTimedOut(bool beforeConnect)
    {
        outcome = Outcome::TimedOut;
        connectTimedOut = beforeConnect;
        reason = "no complete answer within " + std::to_string(DockerClient::kDeadlineMs) + " ms";
    }
};

// The body of the answer in a buffer kept per thread: a fresh multi-kilobyte
// string per request makes the allocator sweep up the small blocks the
// previous document freed, which costs as much as reading the answer.
class BodyBuffer {
public:
    BodyBuffer() { Storage().clear(); }
    ~BodyBuffer()
    {
        std::string& text = Storage();
        // An unusually large answer does not stay allocated for the thread's life.
        if (text.capacity() > kKeptCapacity) std::string().swap(text);
        text.clear();
    }
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;

    std::string& Text() { return Storage(); }

private:
    static constexpr std::size_t kKeptCapacity = 256u * 1024u;
    static std::string& Storage()
    {
        thread_local std::string text;
        return text;
    }
};

// One GET over a fresh connection; every failure becomes an outcome and a reason.
bool Exchange(const std::string& socketPath, const std::string& path, Json::Value& document, Failure& failure)
{
    DockerExchange exchange(socketPath, Clock::now() + std::chrono::milliseconds(DockerClient::kDeadlineMs),
                            threadStop);
    try {
        exchange.Open(path);
        failure.status = exchange.Status();
        if (failure.status < 200 || failure.status > 299) {
            failure.outcome = failure.status == 404 ? Outcome::NotFound : Outcome::HttpError;
            failure.reason = "status " + std::to_string(failure.status);
            failure.priority = Poco::Message::PRIO_INFORMATION;
            return false;
        }
        BodyBuffer lease;
        std::string& body = lease.Text();
        if (!exchange.ReadBody(body, DockerClient::kMaxResponseBytes, failure.reason)) return false;
        return DockerJson::Parse(body.data(), body.data() + body.size(), document, failure.reason);
    } catch (const Poco::Exception& e) {
        failure.reason = e.displayText();
        if (exchange.Stopped()) {
            // Given up by its own side: nothing is known about the engine.
            failure.outcome = Outcome::Unreachable;
            failure.reason = "stopped before the answer";
            failure.priority = Poco::Message::PRIO_INFORMATION;
        } else if (exchange.DeadlineHit()) {
            failure.MarkTimedOut(!exchange.Connected());
        } else if (!exchange.Connected()) {
            failure.outcome = Outcome::Unreachable;
        }
        return false;
    }
}

}  // namespace

std::string DockerClient::DockerSocket()
{
    const char* value = std::getenv("DOCKER_HOST");
    if (value == nullptr || *value == '\0') return kDefaultSocket;
    const std::string host(value);
    if (host.rfind(kUnixScheme, 0) == 0 && host.size() > std::char_traits<char>::length(kUnixScheme)) {
        return host.substr(std::char_traits<char>::length(kUnixScheme));
    }
    ReportIgnoredDockerHost(host);
    return kDefaultSocket;
}

DockerClient::DockerClient(const std::string& socketPath) : socketPath_(ResolveSocketPath(socketPath))
{
}

DockerClient::~DockerClient() = default;

void DockerClient::SetThreadStopSignal(const StopSignal* stop)
{
    threadStop = stop;
}

void DockerClient::ResetFaultStateForTesting()
{
    DockerFaultState::Instance().Reset();
}

bool DockerClient::IsConnected()
{
    try {
        if (DockerFaultState::Instance().AnyActive()) {
            const Outcome gate = Gate(socketPath_, std::string(), "connect to " + socketPath_);
            if (gate != Outcome::Ok) {
                SetLastOutcome(gate);
                return false;
            }
        }
        Poco::AutoPtr<DockerDeadlineSocket> socket(
            new DockerDeadlineSocket(Clock::now() + std::chrono::milliseconds(kDeadlineMs)));
        socket->ConnectUnix(socketPath_);  // closed when the last reference goes
        SetLastOutcome(Outcome::Ok);
        return true;
    } catch (const Poco::TimeoutException&) {
        SetLastOutcome(Outcome::TimedOut);
        DockerFaultState::Instance().EngineNotAnswering(
            socketPath_, "did not accept a connection within " + std::to_string(kDeadlineMs) + " ms");
        return false;
    } catch (const Poco::Exception& e) {
        SetLastOutcome(Outcome::Unreachable);
        SdkLog::WriteLazy(Poco::Message::PRIO_DEBUG,
                          [&] { return "docker engine on " + socketPath_ + " not reachable: " + e.displayText(); });
        return false;
    } catch (...) {
        SetLastOutcome(Outcome::Unreachable);
        return false;
    }
}

bool DockerClient::GetSystemInfo(Json::Value& info)
{
    return Get("/info", info);
}

bool DockerClient::GetVersionInfo(Json::Value& version)
{
    return GetOfType("/version", Json::objectValue, version);
}

bool DockerClient::ListContainers(Json::Value& containers)
{
    return GetOfType("/containers/json", Json::arrayValue, containers);
}

bool DockerClient::InspectImage(const std::string& reference, Json::Value& document)
{
    return InspectObject("images", reference, document);
}

bool DockerClient::InspectContainer(const std::string& reference, Json::Value& document)
{
    return InspectObject("containers", reference, document);
}

bool DockerClient::InspectObject(const char* kind, const std::string& reference, Json::Value& document)
{
    if (reference.empty()) {
        SetLastOutcome(Outcome::InvalidReference);
        SdkLog::Write(Poco::Message::PRIO_WARNING,
                      std::string("docker inspect of ") + kind + " skipped: empty reference");
        return false;
    }
    return GetOfType(std::string("/") + kind + "/" + EncodePathSegment(reference) + "/json", Json::objectValue,
                     document);
}

bool DockerClient::GetOfType(const std::string& path, Json::ValueType type, Json::Value& document)
{
    Json::Value parsed;
    if (!Get(path, parsed)) return false;
    const bool array = type == Json::arrayValue;
    if (array ? !parsed.isArray() : !parsed.isObject()) {
        SetLastOutcome(Outcome::BadBody, lastStatus_);
        SdkLog::Write(Poco::Message::PRIO_WARNING,
                      "docker request GET " + path + " failed: answer is not a JSON " + (array ? "array" : "object"));
        return false;
    }
    document.swap(parsed);
    return true;
}

bool DockerClient::Get(const std::string& path, Json::Value& document)
{
    try {
        DockerFaultState& faults = DockerFaultState::Instance();
        // Nothing known about any engine (the usual case): no key is built.
        if (faults.AnyActive()) {
            const Outcome gate = Gate(socketPath_, ObjectOfPath(path), "request GET " + path);
            if (gate != Outcome::Ok) {
                SetLastOutcome(gate);
                return false;
            }
        }
        Failure failure;
        Json::Value parsed;
        const bool ok = Exchange(socketPath_, path, parsed, failure);
        SetLastOutcome(ok ? Outcome::Ok : failure.outcome, failure.status);
        if (!ok) SdkLog::Write(failure.priority, "docker request GET " + path + " failed: " + failure.reason);
        if (failure.outcome == Outcome::TimedOut && !ok) {
            DockerProbe::AfterTimeout(socketPath_, ObjectOfPath(path), failure.connectTimedOut, true);
        } else if ((ok || EngineAnswered(failure.outcome)) && faults.AnyActive()) {
            faults.Answered(socketPath_, ObjectOfPath(path));
        }
        if (ok) document.swap(parsed);
        return ok;
    } catch (...) {
        SetLastOutcome(Outcome::BadBody);
        SdkLog::Write(Poco::Message::PRIO_WARNING, "docker request GET " + path + " failed: unexpected error");
        return false;
    }
}

std::string DockerClient::EncodePathSegment(const std::string& reference)
{
    static const char kHex[] = "0123456789ABCDEF";
    // "." and ".." would be dot segments that a server resolves against the
    // path; encoded they stay a plain name.
    const bool dotsOnly = reference == "." || reference == "..";
    std::string out;
    out.reserve(reference.size() * 3);
    for (unsigned char c : reference) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '~' || (c == '.' && !dotsOnly);
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

const char* DockerClient::OutcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Ok:
        return "ok";
    case Outcome::NotFound:
        return "not found";
    case Outcome::HttpError:
        return "http error";
    case Outcome::TimedOut:
        return "timed out";
    case Outcome::Unreachable:
        return "unreachable";
    case Outcome::BadBody:
        return "bad body";
    case Outcome::BackedOff:
        return "backed off";
    case Outcome::EngineDown:
        return "engine down";
    case Outcome::InvalidReference:
        return "invalid reference";
    }
    return "unknown";
}

}  // namespace SDK
