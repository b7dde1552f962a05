/*
 * Plays a container engine over a Unix socket, with answers, delays and faults that a test sets by
 * path. Each connection runs Serve, which records a request and lets Answer1 choose between a
 * stored answer, a built-in default, a deliberate fault and the event stream. Answer tables and
 * counters sit behind one mutex; event writes and the number of open streams sit behind another,
 * paired with a condition variable. Pushed events go into a shared list that each open stream
 * reads at its own position, so every stream gets the writes made after it opened.
 */
#include "support/FakeDockerEngine.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include <sys/socket.h>

#include <json/writer.h>

#include "sdk/DockerClient.h"
#include "support/Eventually.h"
#include "support/UnixHttpServer.h"

namespace TestSupport {

namespace {

constexpr std::size_t kChunkThreshold = 2048;  // the engine chunks bodies above 2 KB
constexpr std::size_t kChunkSize = 4096;
constexpr std::size_t kHugeBodyBytes = 100u * 1024u * 1024u;
constexpr int kDripIntervalMs = 100;
constexpr int kListenBacklog = 64;
// How often an event stream looks whether its client has gone.
constexpr int kStreamCheckMs = 20;
const char* const kEventsPath = "/events";
const char* const kPingPath = "/_ping";
// A chunk of size zero and an empty line end a chunked body.
const char* const kLastChunk = "0\r\n\r\n";

std::string ReasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// Empty indentation keeps the document on one line, closed by a single newline.
std::string ToText(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value) + "\n";
}

// Builds the digits from the lowest up, inserting each in front: 300 gives "c", "2c", then "12c".
// The do-while makes 0 come out as "0" and not as an empty string.
std::string Hex(std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[n & 0xF]);
        n >>= 4;
    } while (n != 0);
    return out;
}

// The payload must not be empty: an empty one would produce "0" and two line breaks, which is the
// end of the body.
std::string Chunk(const std::string& payload)
{
    return Hex(payload.size()) + "\r\n" + payload + "\r\n";
}

// Gives no length, so a caller can go on sending chunks or leave them broken.
std::string ChunkedHead()
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
}

std::string SizedAnswer(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A full HTTP answer, framed like the engine frames it.
std::string BuildAnswer(int status, const std::string& body)
{
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
    head += "Content-Type: application/json\r\nApi-Version: 1.41\r\nServer: fake-engine\r\n";
    // A body of exactly 2048 bytes still gets a Content-Length; from 2049 bytes on it is chunked.
    if (body.size() <= kChunkThreshold) {
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        return head + body;
    }
    head += "Transfer-Encoding: chunked\r\n\r\n";
    std::string out = head;
    // A body of 10000 bytes becomes pieces of 4096, 4096 and 1808 bytes, with the sizes written as
    // 1000, 1000 and 710. substr shortens the last piece by itself.
    for (std::size_t pos = 0; pos < body.size(); pos += kChunkSize) {
        const std::string piece = body.substr(pos, kChunkSize);
        out += Hex(piece.size()) + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

}  // namespace

// mutex guards the tables, the log and the counters; eventsMutex guards the stream state. No code
// here holds both at once, so there is no lock order to keep.
struct FakeDockerEngine::Impl {
    // An answer with its HTTP framing, built once when it is set: a request
    // for a large body (tens of MB) then costs only its sending, not copies
    // of the body inside the client's deadline.
    struct Answer {
        // framed is built from the member body, since the parameter has been moved from by then.
        // This relies on body being declared before framed, as members are initialised in
        // declaration order.
        Answer(int answerStatus, std::string answerBody)
            : status(answerStatus),
              body(std::move(answerBody)),
              framed(answerStatus == 0 ? std::string() : BuildAnswer(answerStatus, body))
        {
        }
        int status;  // 0: the event stream
        std::string body;
        std::string framed;
    };

    mutable std::mutex mutex;
    // Shared and constant, so a request copies only a pointer under the lock and can finish
    // sending an answer that a test replaces or removes meanwhile.
    std::map<std::string, std::shared_ptr<const Answer>> answers;
    std::map<std::string, Fault> faults;
    std::map<std::string, int> delays;
    std::map<std::string, int> counts;
    std::vector<std::string> log;
    int total = 0;

    // Event streams: every write pushed, in order; a stream sends those pushed
    // after it opened. An empty entry ends the stream.
    mutable std::mutex eventsMutex;
    std::condition_variable eventsCv;
    // Only ever grows: open streams hold indexes into it, so removing entries would make them skip
    // writes.
    std::vector<std::string> eventWrites;
    int openStreams = 0;

    // Last: its connection threads use the members above until it stops.
    UnixHttpServer server{"/tmp/fake-engine-XXXXXX", kListenBacklog};

    void Serve(int fd);
    void Answer1(int fd, const std::string& path);
    void ServeEvents(int fd);
    void PushWrite(std::string bytes);
    // True when the peer closed its side (or the connection failed).
    static bool PeerGone(int fd);
    // An entry for the exact path wins over the "*" entry. When neither exists, out is left
    // untouched, so callers must set a default first. The caller must hold mutex.
    template <typename T>
    bool Lookup(const std::map<std::string, T>& table, const std::string& path, T& out) const
    {
        auto it = table.find(path);
        if (it == table.end()) it = table.find("*");
        if (it == table.end()) return false;
        out = it->second;
        return true;
    }
};

void FakeDockerEngine::Impl::Serve(int fd)
{
    // Carries bytes read beyond one head over to the next ReadHead on the same connection.
    std::string pending;
    std::string head;
    while (!server.Stopping() && server.ReadHead(fd, head, pending)) {
        // GET requests carry no body.
        std::string target;
        if (!UnixHttpServer::RequestTarget(head, target)) return;
        const std::string path = target.substr(0, target.find('?'));
        {
            // Recorded before the answer is sent, so a test can see a request that is still
            // delayed or hanging. The log keeps the query; the counts do not.
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back(target);
            ++counts[path];
            ++total;
        }
        Answer1(fd, path);
        std::string lowered = head;
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Without this header the connection stays open for another request.
        if (lowered.find("connection: close") != std::string::npos) return;
    }
}

// Takes what it needs under the lock and sends without it, so a slow or hanging answer does not
// block other requests or the test's setters.
void FakeDockerEngine::Impl::Answer1(int fd, const std::string& path)
{
    Fault fault = Fault::None;
    int delayMs = 0;
    std::shared_ptr<const Answer> answer;
    {
        std::lock_guard<std::mutex> lock(mutex);
        Lookup(faults, path, fault);
        Lookup(delays, path, delayMs);
        // Stored answers match the exact path only; "*" works for faults and delays.
        auto it = answers.find(path);
        if (it != answers.end()) answer = it->second;
    }
    // Defaults for paths without an answer. Status 0 for the events path is never sent; it leads
    // to ServeEvents below.
    if (!answer) {
        if (path.rfind("/containers/", 0) == 0)
            answer = std::make_shared<const Answer>(404, "{\"message\":\"No such container\"}\n");
        else if (path.rfind("/images/", 0) == 0)
            answer = std::make_shared<const Answer>(404, "{\"message\":\"No such image\"}\n");
        else if (path == kPingPath)
            answer = std::make_shared<const Answer>(200, "OK");
        else if (path == kEventsPath)
            answer = std::make_shared<const Answer>(0, "");
        else
            answer = std::make_shared<const Answer>(404, "{\"message\":\"page not found\"}\n");
    }
    // The delay comes before faults as well as before ordinary answers.
    if (delayMs > 0 && !server.Pause(delayMs)) return;

    static const std::string kStandInDocument = "{\"Id\":\"" + std::string(64, 'c') + "\"}";
    const std::string& document = answer->status == 200 ? answer->body : kStandInDocument;
    switch (fault) {
    case Fault::None:
        if (answer->status == 0) {
            ServeEvents(fd);
        } else {
            server.SendAll(fd, answer->framed);
        }
        return;
    case Fault::CloseAtOnce:
        return;
    // Each of these sends the whole document, so only the framing tells
    // that the answer is broken.
    case Fault::ChunkedTruncated:
        // The closing zero-size chunk is left out.
        server.SendAll(fd, ChunkedHead() + Chunk(document));
        return;
    case Fault::BadChunkSize:
        // "zz" stands where a hexadecimal size is due.
        server.SendAll(fd, ChunkedHead() + Chunk(document) + "zz\r\n\r\n");
        return;
    case Fault::ChunkOverrun:
        // The stated size covers the document alone, so "XX" sits where the line break after the
        // chunk is due.
        server.SendAll(fd, ChunkedHead() + Hex(document.size()) + "\r\n" + document + "XX\r\n" + kLastChunk);
        return;
    case Fault::TrailingBytes:
        // The length includes the extra text, so here the framing is right and the body itself has
        // too much in it.
        server.SendAll(fd, SizedAnswer(document + "\ngarbage"));
        return;
    case Fault::SecondDocument:
        server.SendAll(fd, SizedAnswer(document + document));
        return;
    case Fault::NulThenDocument:
        // The NUL is built by count because a literal "\0" would be taken as an empty C string.
        server.SendAll(fd, SizedAnswer(document + std::string(1, '\0') + document));
        return;
    case Fault::Status500:
        server.SendAll(fd, BuildAnswer(500, "{\"message\":\"fake engine failure\"}\n"));
        return;
    case Fault::InvalidJson:
        server.SendAll(fd, BuildAnswer(200, "{\"Id\": this is not json"));
        return;
    case Fault::Hang:
        // No descriptor and no time limit are passed, so this wait is not tied to what the client
        // does.
        server.WaitFor(-1, 0, -1);
        return;
    case Fault::HeadersThenStall:
        if (server.SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n")) {
            server.WaitFor(-1, 0, -1);
        }
        return;
    case Fault::CloseMidBody: {
        // The body has 209 bytes: 7 before the letters, 200 letters and 2 after. The header
        // promises 209 and only 104 are sent.
        const std::string body = "{\"Id\":\"" + std::string(200, 'a') + "\"}";
        server.SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
        return;
    }
    case Fault::HugeBody: {
        // A valid JSON string of 100 MB, streamed until the client gives up.
        if (!server.SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(kHugeBodyBytes) + "\r\n\r\n\"")) {
            return;
        }
        const std::string block(64 * 1024, 'x');
        // Counts the opening quote already sent with the head.
        std::size_t sent = 1;
        while (sent + block.size() < kHugeBodyBytes - 1) {
            if (!server.SendAll(fd, block)) return;
            sent += block.size();
        }
        // Fills up to the promised length exactly. Of 104857600 bytes, the quote and 1599 blocks
        // of 65536 are out by now, leaving 65534 letters and the closing quote.
        server.SendAll(fd, std::string(kHugeBodyBytes - 1 - sent, 'x') + "\"");
        return;
    }
    case Fault::SlowDrip: {
        // Head and body both drip, so a 200-byte answer takes about 20 seconds. An event-stream
        // answer has no framed bytes and sends nothing.
        for (char c : answer->framed) {
            if (!server.SendAll(fd, &c, 1) || !server.Pause(kDripIntervalMs)) return;
        }
        return;
    }
    }
}

// Peeks without waiting, so a byte the client did send stays in the socket for a later read.
// Having nothing to read means the client is silent but still there.
bool FakeDockerEngine::Impl::PeerGone(int fd)
{
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void FakeDockerEngine::Impl::ServeEvents(int fd)
{
    std::size_t next = 0;
    {
        // The start position and the open count change under one lock: once a test sees the stream
        // counted, whatever it pushes next is sure to reach it.
        std::lock_guard<std::mutex> lock(eventsMutex);
        next = eventWrites.size();
        ++openStreams;
    }
    // Lowers the count on every way out, failed sends included.
    struct Closing {
        Impl& impl;
        ~Closing()
        {
            std::lock_guard<std::mutex> lock(impl.eventsMutex);
            --impl.openStreams;
        }
    } closing{*this};
    if (!server.SendAll(fd, ChunkedHead())) return;
    for (;;) {
        std::vector<std::string> pending;
        {
            std::unique_lock<std::mutex> lock(eventsMutex);
            // Wakes for a new write or a stop; the time limit is there so that an idle stream
            // still gets to check its client.
            eventsCv.wait_for(lock, std::chrono::milliseconds(kStreamCheckMs),
                              [&] { return server.Stopping() || eventWrites.size() > next; });
            if (server.Stopping()) return;
            // Copied so that sending happens without the lock and a slow client cannot hold up
            // pushes. With 5 writes and next at 3, entries 3 and 4 are sent and next becomes 5.
            pending.assign(eventWrites.begin() + static_cast<std::ptrdiff_t>(next), eventWrites.end());
            next = eventWrites.size();
        }
        for (const std::string& bytes : pending) {
            if (bytes.empty()) {
                server.SendAll(fd, kLastChunk);
                return;
            }
            if (!server.SendAll(fd, bytes)) return;
        }
        // Checked only when idle; otherwise a failed send reveals that the client has gone.
        if (pending.empty() && PeerGone(fd)) return;
    }
}

void FakeDockerEngine::Impl::PushWrite(std::string bytes)
{
    {
        std::lock_guard<std::mutex> lock(eventsMutex);
        eventWrites.push_back(std::move(bytes));
    }
    // Wakes all streams, as each has to send its own copy.
    eventsCv.notify_all();
}

void FakeDockerEngine::PushEvent(const Json::Value& event)
{
    PushEventChunk(ToText(event));
}

void FakeDockerEngine::PushEventChunk(const std::string& payload)
{
    // An empty entry would end the streams, so an empty payload is dropped; EndEventStreams is the
    // way to do that.
    if (!payload.empty()) impl_->PushWrite(Chunk(payload));
}

// Sent without chunk framing, so the caller supplies it, or leaves it broken on purpose.
void FakeDockerEngine::PushStreamBytes(const std::string& raw)
{
    if (!raw.empty()) impl_->PushWrite(raw);
}

void FakeDockerEngine::EndEventStreams()
{
    // Ends the streams open now; one opened later starts behind this entry and is not affected.
    impl_->PushWrite(std::string());
}

int FakeDockerEngine::OpenEventStreams() const
{
    std::lock_guard<std::mutex> lock(impl_->eventsMutex);
    return impl_->openStreams;
}

bool FakeDockerEngine::WaitForEventStreams(int count, int timeoutMs) const
{
    return Eventually([&] { return OpenEventStreams() >= count; }, std::chrono::milliseconds(timeoutMs));
}

FakeDockerEngine::FakeDockerEngine() : impl_(new Impl)
{
    impl_->server.Start([impl = impl_.get()](int fd) { impl->Serve(fd); });
}

FakeDockerEngine::~FakeDockerEngine()
{
    Stop();
}

const std::string& FakeDockerEngine::SocketPath() const
{
    return impl_->server.SocketPath();
}

void FakeDockerEngine::Stop()
{
    impl_->server.Stop([impl = impl_.get()] {
        // A stream between its check and its wait still sees the stop.
        {
            std::lock_guard<std::mutex> lock(impl->eventsMutex);
        }
        impl->eventsCv.notify_all();
    });
}

void FakeDockerEngine::SetResponse(const std::string& path, int status, const std::string& body)
{
    // Framed before the lock is taken, so a large body does not hold up requests.
    auto answer = std::make_shared<const Impl::Answer>(status, body);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->answers[path] = std::move(answer);
}

void FakeDockerEngine::SetJson(const std::string& path, const Json::Value& document)
{
    SetResponse(path, 200, ToText(document));
}

void FakeDockerEngine::SetContainer(const std::string& ref, const Json::Value& inspectDocument)
{
    // Encoded as the client encodes it, since answers are found by the exact path.
    SetJson("/containers/" + SDK::DockerClient::EncodePathSegment(ref) + "/json", inspectDocument);
}

void FakeDockerEngine::SetImage(const std::string& ref, const Json::Value& inspectDocument)
{
    SetJson("/images/" + SDK::DockerClient::EncodePathSegment(ref) + "/json", inspectDocument);
}

void FakeDockerEngine::SetContainerList(const Json::Value& list)
{
    SetJson("/containers/json", list);
}

void FakeDockerEngine::RemoveResponse(const std::string& path)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // The path falls back to the defaults in Answer1.
    impl_->answers.erase(path);
}

void FakeDockerEngine::SetFault(const std::string& path, Fault fault)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // None removes the path's own entry, so a fault set for "*" applies to it again.
    if (fault == Fault::None)
        impl_->faults.erase(path);
    else
        impl_->faults[path] = fault;
}

void FakeDockerEngine::SetDelayMs(const std::string& path, int delayMs)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (delayMs <= 0)
        impl_->delays.erase(path);
    else
        impl_->delays[path] = delayMs;
}

int FakeDockerEngine::RequestCount(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = impl_->counts.find(path);
    return it == impl_->counts.end() ? 0 : it->second;
}

int FakeDockerEngine::TotalRequests() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->total;
}

std::vector<std::string> FakeDockerEngine::RequestLog() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->log;
}

void FakeDockerEngine::ResetCounts()
{
    // Cleared together, so no request is left in one figure and missing from another. Answers,
    // faults and delays stay.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->counts.clear();
    impl_->log.clear();
    impl_->total = 0;
}

ScopedDockerHost::ScopedDockerHost(const std::string& socketPath)
{
    if (const char* value = std::getenv("DOCKER_HOST")) {
        // Tells a variable that was set but empty from one that was not set, so the destructor can
        // restore either state.
        hadValue_ = true;
        // Copied, because the setenv below may invalidate the pointer from getenv.
        previous_ = value;
    }
    setenv("DOCKER_HOST", ("unix://" + socketPath).c_str(), 1);
}

// The environment belongs to the whole process, so overlapping objects must end in reverse order
// to bring back the first value.
ScopedDockerHost::~ScopedDockerHost()
{
    if (hadValue_)
        setenv("DOCKER_HOST", previous_.c_str(), 1);
    else
        unsetenv("DOCKER_HOST");
}

}  // namespace TestSupport
