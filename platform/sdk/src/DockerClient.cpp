#include "sdk/DockerClient.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <json/reader.h>

#include "DockerDeadlineSocket.h"

namespace SDK {

namespace {

using Clock = std::chrono::steady_clock;

const char* const kLoggerName = "sdk";
const char* const kUnixScheme = "unix://";

Poco::Logger& Log()
{
    return Poco::Logger::get(kLoggerName);
}

bool LogEnabled(Poco::Message::Priority priority)
{
    try {
        return Log().getLevel() >= priority;
    } catch (...) {
        return false;
    }
}

void LogAt(Poco::Message::Priority priority, const std::string& text)
{
    try {
        Poco::Logger& logger = Log();
        if (logger.getLevel() >= priority) logger.log(Poco::Message(kLoggerName, text, priority));
    } catch (...) {
        // Logging must never break a request.
    }
}

// Sockets whose engine recently let a request run into the deadline, with the
// time until which requests to them fail at once.
class Cooldowns {
public:
    // Never destroyed: clients may still run on other threads while the
    // process exits.
    static Cooldowns& Instance()
    {
        static Cooldowns* instance = new Cooldowns;
        return *instance;
    }

    bool Active(const std::string& socketPath)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = until_.find(socketPath);
        if (it == until_.end()) return false;
        if (Clock::now() < it->second) return true;
        until_.erase(it);
        return false;
    }

    // True when this call started the cooldown (so exactly one line is logged).
    bool Start(const std::string& socketPath)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        auto it = until_.find(socketPath);
        const bool fresh = it == until_.end() || it->second <= now;
        if (fresh) until_[socketPath] = now + std::chrono::milliseconds(DockerClient::kCooldownMs);
        return fresh;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        until_.clear();
    }

private:
    std::mutex mutex_;
    std::map<std::string, Clock::time_point> until_;
};

// DOCKER_HOST of another scheme is reported once per distinct value; clients
// are built per operation and would otherwise repeat the line endlessly.
void ReportIgnoredDockerHost(const std::string& value)
{
    struct Reported {
        std::mutex mutex;
        std::string value;
    };
    static Reported* reported = new Reported;  // never destroyed, as the cooldowns
    std::lock_guard<std::mutex> lock(reported->mutex);
    if (reported->value == value) return;
    reported->value = value;
    LogAt(Poco::Message::PRIO_WARNING,
          "DOCKER_HOST ignored: only unix:// sockets are supported, using the default socket");
}

std::string ResolveSocketPath(const std::string& given)
{
    const char* value = std::getenv("DOCKER_HOST");
    if (value == nullptr || *value == '\0') return given;
    const std::string host(value);
    if (host.rfind(kUnixScheme, 0) == 0 && host.size() > std::char_traits<char>::length(kUnixScheme)) {
        return host.substr(std::char_traits<char>::length(kUnixScheme));
    }
    ReportIgnoredDockerHost(host);
    return given;
}

// Outcome of one exchange, for the single log line of a failure.
struct Failure {
    bool timedOut = false;
    std::string reason;
    Poco::Message::Priority priority = Poco::Message::PRIO_WARNING;

    void MarkTimedOut()
    {
        timedOut = true;
        reason = "no complete answer within " + std::to_string(DockerClient::kDeadlineMs) + " ms";
    }
};

// The deadline socket stays referenced by the caller, so that its verdict can
// be read after the session (and with it the socket) is gone.
using DeadlineSocketPtr = Poco::AutoPtr<DockerDeadlineSocket>;

DeadlineSocketPtr NewDeadlineSocket()
{
    return DeadlineSocketPtr(
        new DockerDeadlineSocket(Clock::now() + std::chrono::milliseconds(DockerClient::kDeadlineMs)));
}

Poco::Net::StreamSocket Connect(const std::string& socketPath, DeadlineSocketPtr impl)
{
    impl->duplicate();
    Poco::Net::StreamSocket socket(impl.get());  // takes over the reference just added
    impl->ConnectUnix(socketPath);
    return socket;
}

std::string TooLarge()
{
    return "response larger than " + std::to_string(DockerClient::kMaxResponseBytes) + " bytes";
}

// A body with a length header: read straight into a string of that size.
bool ReadSizedBody(std::istream& stream, std::size_t announced, std::string& body, Failure& failure)
{
    body.resize(announced);
    stream.read(&body[0], static_cast<std::streamsize>(announced));
    const auto got = static_cast<std::size_t>(stream.gcount());
    if (stream.bad()) {
        failure.reason = "connection failed while reading the body";
        return false;
    }
    if (got != announced) {
        failure.reason =
            "body ended after " + std::to_string(got) + " of " + std::to_string(announced) + " announced bytes";
        return false;
    }
    return true;
}

// A body whose end only the framing tells (chunked or up to the close).
bool ReadOpenBody(std::istream& stream, std::string& body, Failure& failure)
{
    char buffer[16 * 1024];
    while (stream) {
        stream.read(buffer, sizeof(buffer));
        const auto got = static_cast<std::size_t>(stream.gcount());
        if (body.size() + got > DockerClient::kMaxResponseBytes) {
            failure.reason = TooLarge();
            return false;
        }
        body.append(buffer, got);
    }
    if (stream.bad()) {
        failure.reason = "connection failed while reading the body";
        return false;
    }
    return true;
}

// Reads the whole body within the size cap; false with a reason otherwise.
bool ReadBody(std::istream& stream, const Poco::Net::HTTPResponse& response, std::string& body, Failure& failure)
{
    // With chunked framing the length header has no meaning; the chunk stream
    // itself tells where the body ends.
    if (response.getChunkedTransferEncoding() || !response.hasContentLength()) {
        return ReadOpenBody(stream, body, failure);
    }
    const auto announced = response.getContentLength64();
    if (announced < 0 || static_cast<std::uint64_t>(announced) > DockerClient::kMaxResponseBytes) {
        failure.reason = TooLarge();
        return false;
    }
    return ReadSizedBody(stream, static_cast<std::size_t>(announced), body, failure);
}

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

// One reader per thread: building a reader means building its settings
// document, which costs a fair share of parsing a whole answer.
Json::CharReader& Reader()
{
    thread_local const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    return *reader;
}

bool ParseDocument(const std::string& body, Json::Value& document, Failure& failure)
{
    std::string errors;  // not logged: it may quote parts of the body
    if (!Reader().parse(body.data(), body.data() + body.size(), &document, &errors)) {
        failure.reason = "invalid JSON in the response";
        return false;
    }
    return true;
}

// The numeric status of a response. HTTPResponse keeps any three digits the
// peer sent in an enumeration whose range ends at 511, so reading it back
// through getStatus() is undefined for a status such as 800; the status line
// POCO writes out carries the number as sent.
int StatusCode(const Poco::Net::HTTPResponse& response)
{
    std::ostringstream line;
    response.write(line);
    const std::string text = line.str();
    const std::size_t space = text.find(' ');
    if (space == std::string::npos || space + 4 > text.size()) return -1;
    int code = 0;
    for (std::size_t i = space + 1; i < space + 4; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        code = code * 10 + (text[i] - '0');
    }
    return code;
}

// One GET over a fresh connection; transport errors become a failure reason.
bool Exchange(const std::string& socketPath, const std::string& path, Json::Value& document, Failure& failure)
{
    DeadlineSocketPtr impl = NewDeadlineSocket();
    try {
        Poco::Net::HTTPClientSession session(Connect(socketPath, impl));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
        request.setHost("localhost");
        request.setKeepAlive(false);
        request.set("Accept", "application/json");
        session.sendRequest(request);

        Poco::Net::HTTPResponse response;
        std::istream& stream = session.receiveResponse(response);
        const int status = StatusCode(response);
        if (status < 200 || status > 299) {
            failure.reason = "status " + std::to_string(status);
            failure.priority = Poco::Message::PRIO_INFORMATION;
            return false;
        }
        BodyBuffer lease;
        std::string& body = lease.Text();
        if (!ReadBody(stream, response, body, failure)) {
            if (impl->DeadlineHit()) failure.MarkTimedOut();
            return false;
        }
        return ParseDocument(body, document, failure);
    } catch (const Poco::Exception& e) {
        failure.reason = e.displayText();
        if (impl->DeadlineHit()) failure.MarkTimedOut();
        return false;
    }
}

}  // namespace

DockerClient::DockerClient(const std::string& socketPath) : socketPath_(ResolveSocketPath(socketPath))
{
}

DockerClient::~DockerClient() = default;

void DockerClient::ResetCooldownForTesting()
{
    Cooldowns::Instance().Clear();
}

bool DockerClient::IsConnected()
{
    try {
        if (Cooldowns::Instance().Active(socketPath_)) return false;
        Poco::Net::StreamSocket socket = Connect(socketPath_, NewDeadlineSocket());
        socket.close();
        return true;
    } catch (const Poco::TimeoutException&) {
        if (Cooldowns::Instance().Start(socketPath_)) {
            LogAt(Poco::Message::PRIO_WARNING, "docker engine on " + socketPath_ + " did not accept within " +
                                                   std::to_string(kDeadlineMs) + " ms; requests fail for " +
                                                   std::to_string(kCooldownMs) + " ms");
        }
        return false;
    } catch (const Poco::Exception& e) {
        if (LogEnabled(Poco::Message::PRIO_DEBUG)) {
            LogAt(Poco::Message::PRIO_DEBUG, "docker engine on " + socketPath_ + " not reachable: " + e.displayText());
        }
        return false;
    } catch (...) {
        return false;
    }
}

bool DockerClient::GetSystemInfo(Json::Value& info)
{
    return Get("/info", info);
}

bool DockerClient::GetVersionInfo(Json::Value& version)
{
    Json::Value document;
    if (!Get("/version", document)) return false;
    if (!document.isObject()) {
        LogAt(Poco::Message::PRIO_WARNING, "docker request GET /version failed: answer is not a JSON object");
        return false;
    }
    version.swap(document);
    return true;
}

bool DockerClient::ListContainers(Json::Value& containers)
{
    Json::Value document;
    if (!Get("/containers/json", document)) return false;
    if (!document.isArray()) {
        LogAt(Poco::Message::PRIO_WARNING, "docker request GET /containers/json failed: answer is not a JSON array");
        return false;
    }
    containers.swap(document);
    return true;
}

namespace {

bool InspectObject(const char* kind, const std::string& reference, Json::Value& out,
                   const std::function<bool(const std::string&, Json::Value&)>& get)
{
    const std::string path = std::string("/") + kind + "/" + DockerClient::EncodePathSegment(reference) + "/json";
    if (reference.empty()) {
        LogAt(Poco::Message::PRIO_WARNING, std::string("docker inspect of ") + kind + " skipped: empty reference");
        return false;
    }
    Json::Value document;
    if (!get(path, document)) return false;
    if (!document.isObject()) {
        LogAt(Poco::Message::PRIO_WARNING, "docker request GET " + path + " failed: answer is not a JSON object");
        return false;
    }
    out.swap(document);
    return true;
}

}  // namespace

bool DockerClient::InspectImage(const std::string& reference, Json::Value& document)
{
    return InspectObject("images", reference, document,
                         [this](const std::string& path, Json::Value& doc) { return Get(path, doc); });
}

bool DockerClient::InspectContainer(const std::string& reference, Json::Value& document)
{
    return InspectObject("containers", reference, document,
                         [this](const std::string& path, Json::Value& doc) { return Get(path, doc); });
}

bool DockerClient::Get(const std::string& path, Json::Value& document)
{
    try {
        if (Cooldowns::Instance().Active(socketPath_)) {
            if (LogEnabled(Poco::Message::PRIO_DEBUG)) {
                LogAt(Poco::Message::PRIO_DEBUG,
                      "docker request GET " + path + " skipped: the engine timed out moments ago");
            }
            return false;
        }
        Failure failure;
        Json::Value parsed;
        if (Exchange(socketPath_, path, parsed, failure)) {
            document.swap(parsed);
            return true;
        }
        LogAt(failure.priority, "docker request GET " + path + " failed: " + failure.reason);
        if (failure.timedOut && Cooldowns::Instance().Start(socketPath_)) {
            LogAt(Poco::Message::PRIO_WARNING, "docker engine on " + socketPath_ + " timed out; requests fail for " +
                                                   std::to_string(kCooldownMs) + " ms");
        }
        return false;
    } catch (...) {
        LogAt(Poco::Message::PRIO_WARNING, "docker request GET " + path + " failed: unexpected error");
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

}  // namespace SDK
