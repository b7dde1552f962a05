#include "support/FakeDockerEngine.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <json/writer.h>

#include "sdk/DockerClient.h"

namespace TestSupport {

namespace {

constexpr std::size_t kChunkThreshold = 2048;  // the engine chunks bodies above 2 KB
constexpr std::size_t kChunkSize = 4096;
constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr std::size_t kHugeBodyBytes = 100u * 1024u * 1024u;
constexpr int kDripIntervalMs = 100;
// How often an event stream looks whether its client has gone.
constexpr int kStreamCheckMs = 20;
const char* const kEventsPath = "/events";
const char* const kPingPath = "/_ping";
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

std::string ToText(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value) + "\n";
}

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

std::string Chunk(const std::string& payload)
{
    return Hex(payload.size()) + "\r\n" + payload + "\r\n";
}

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
    if (body.size() <= kChunkThreshold) {
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        return head + body;
    }
    head += "Transfer-Encoding: chunked\r\n\r\n";
    std::string out = head;
    for (std::size_t pos = 0; pos < body.size(); pos += kChunkSize) {
        const std::string piece = body.substr(pos, kChunkSize);
        out += Hex(piece.size()) + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

}  // namespace

struct FakeDockerEngine::Impl {
    struct Answer {
        int status;
        std::string body;
    };
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    std::string directory;
    std::string socketPath;
    int listenFd = -1;
    int wakeRead = -1;  // readable once Stop begins; every wait also watches it
    int wakeWrite = -1;
    std::atomic<bool> stopping{false};
    std::thread acceptThread;

    mutable std::mutex mutex;
    std::map<std::string, Answer> answers;
    std::map<std::string, Fault> faults;
    std::map<std::string, int> delays;
    std::map<std::string, int> counts;
    std::vector<std::string> log;
    int total = 0;

    std::mutex connectionsMutex;
    std::list<Connection> connections;

    // Event streams: every write pushed, in order; a stream sends those pushed
    // after it opened. An empty entry ends the stream.
    mutable std::mutex eventsMutex;
    std::condition_variable eventsCv;
    std::vector<std::string> eventWrites;
    int openStreams = 0;

    void Start();
    void AcceptLoop();
    void Serve(int fd);
    bool ReadHead(int fd, std::string& head, std::string& pending);
    bool WaitFor(int fd, short events, int timeoutMs);
    bool SendAll(int fd, const char* data, std::size_t size);
    bool SendAll(int fd, const std::string& data) { return SendAll(fd, data.data(), data.size()); }
    void Answer1(int fd, const std::string& path);
    void ServeEvents(int fd);
    void PushWrite(std::string bytes);
    // True when the peer closed its side (or the connection failed).
    static bool PeerGone(int fd);
    void ReapFinished(bool all);
    // Sleeps up to ms; false when Stop interrupted the wait.
    bool Pause(int ms) { return !WaitFor(-1, 0, ms); }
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

void FakeDockerEngine::Impl::Start()
{
    char templ[] = "/tmp/fake-engine-XXXXXX";
    if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory = templ;
    socketPath = directory + "/docker.sock";

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    wakeRead = pipeFds[0];
    wakeWrite = pipeFds[1];

    listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listenFd, 64) != 0) {
        throw std::runtime_error("cannot listen on " + socketPath);
    }
    acceptThread = std::thread([this] { AcceptLoop(); });
}

bool FakeDockerEngine::Impl::WaitFor(int fd, short events, int timeoutMs)
{
    pollfd fds[2] = {{wakeRead, POLLIN, 0}, {fd, events, 0}};
    const nfds_t count = fd >= 0 ? 2 : 1;
    for (;;) {
        const int rc = poll(fds, count, timeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        if (fds[0].revents != 0) return false;  // stopping
        return true;
    }
}

void FakeDockerEngine::Impl::AcceptLoop()
{
    while (!stopping.load()) {
        if (!WaitFor(listenFd, POLLIN, -1)) break;
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ReapFinished(false);
        std::lock_guard<std::mutex> lock(connectionsMutex);
        connections.emplace_back();
        Connection& connection = connections.back();
        connection.fd = fd;
        connection.thread = std::thread([this, &connection] {
            Serve(connection.fd);
            close(connection.fd);
            connection.done.store(true);
        });
    }
}

void FakeDockerEngine::Impl::ReapFinished(bool all)
{
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (auto it = connections.begin(); it != connections.end();) {
        if (all || it->done.load()) {
            if (it->thread.joinable()) it->thread.join();
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

bool FakeDockerEngine::Impl::ReadHead(int fd, std::string& head, std::string& pending)
{
    for (;;) {
        const auto end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = pending.substr(0, end);
            pending.erase(0, end + 4);
            return true;
        }
        if (pending.size() > kMaxRequestHead || !WaitFor(fd, POLLIN, -1)) return false;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

bool FakeDockerEngine::Impl::SendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        if (!WaitFor(fd, POLLOUT, -1)) return false;
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void FakeDockerEngine::Impl::Serve(int fd)
{
    std::string pending;
    std::string head;
    while (!stopping.load() && ReadHead(fd, head, pending)) {
        // Request line: METHOD SP target SP version. GET requests carry no body.
        const auto lineEnd = head.find("\r\n");
        const std::string line = head.substr(0, lineEnd);
        const auto first = line.find(' ');
        const auto last = line.rfind(' ');
        if (first == std::string::npos || last == first) return;
        const std::string target = line.substr(first + 1, last - first - 1);
        const std::string path = target.substr(0, target.find('?'));
        {
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back(target);
            ++counts[path];
            ++total;
        }
        Answer1(fd, path);
        std::string lowered = head;
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lowered.find("connection: close") != std::string::npos) return;
    }
}

void FakeDockerEngine::Impl::Answer1(int fd, const std::string& path)
{
    Fault fault = Fault::None;
    int delayMs = 0;
    Answer answer{404, "{\"message\":\"page not found\"}\n"};
    {
        std::lock_guard<std::mutex> lock(mutex);
        Lookup(faults, path, fault);
        Lookup(delays, path, delayMs);
        auto it = answers.find(path);
        if (it != answers.end())
            answer = it->second;
        else if (path.rfind("/containers/", 0) == 0)
            answer.body = "{\"message\":\"No such container\"}\n";
        else if (path.rfind("/images/", 0) == 0)
            answer.body = "{\"message\":\"No such image\"}\n";
        else if (path == kPingPath)
            answer = Answer{200, "OK"};
        else if (path == kEventsPath)
            answer.status = 0;  // the stream
    }
    if (delayMs > 0 && !Pause(delayMs)) return;

    const std::string document = answer.status == 200 ? answer.body : "{\"Id\":\"" + std::string(64, 'c') + "\"}";
    switch (fault) {
    case Fault::None:
        if (answer.status == 0) {
            ServeEvents(fd);
        } else {
            SendAll(fd, BuildAnswer(answer.status, answer.body));
        }
        return;
    case Fault::CloseAtOnce:
        return;
    // Each of these sends the whole document, so only the framing tells
    // that the answer is broken.
    case Fault::ChunkedTruncated:
        SendAll(fd, ChunkedHead() + Chunk(document));
        return;
    case Fault::BadChunkSize:
        SendAll(fd, ChunkedHead() + Chunk(document) + "zz\r\n\r\n");
        return;
    case Fault::ChunkOverrun:
        SendAll(fd, ChunkedHead() + Hex(document.size()) + "\r\n" + document + "XX\r\n" + kLastChunk);
        return;
    case Fault::TrailingBytes:
        SendAll(fd, SizedAnswer(document + "\ngarbage"));
        return;
    case Fault::SecondDocument:
        SendAll(fd, SizedAnswer(document + document));
        return;
    case Fault::NulThenDocument:
        SendAll(fd, SizedAnswer(document + std::string(1, '\0') + document));
        return;
    case Fault::Status500:
        SendAll(fd, BuildAnswer(500, "{\"message\":\"fake engine failure\"}\n"));
        return;
    case Fault::InvalidJson:
        SendAll(fd, BuildAnswer(200, "{\"Id\": this is not json"));
        return;
    case Fault::Hang:
        WaitFor(-1, 0, -1);
        return;
    case Fault::HeadersThenStall:
        if (SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n")) {
            WaitFor(-1, 0, -1);
        }
        return;
    case Fault::CloseMidBody: {
        const std::string body = "{\"Id\":\"" + std::string(200, 'a') + "\"}";
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2));
        return;
    }
    case Fault::HugeBody: {
        // A valid JSON string of 100 MB, streamed until the client gives up.
        if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(kHugeBodyBytes) + "\r\n\r\n\"")) {
            return;
        }
        const std::string block(64 * 1024, 'x');
        std::size_t sent = 1;
        while (sent + block.size() < kHugeBodyBytes - 1) {
            if (!SendAll(fd, block)) return;
            sent += block.size();
        }
        SendAll(fd, std::string(kHugeBodyBytes - 1 - sent, 'x') + "\"");
        return;
    }
    case Fault::SlowDrip: {
        const std::string whole = BuildAnswer(answer.status, answer.body);
        for (char c : whole) {
            if (!SendAll(fd, &c, 1) || !Pause(kDripIntervalMs)) return;
        }
        return;
    }
    }
}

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
        std::lock_guard<std::mutex> lock(eventsMutex);
        next = eventWrites.size();
        ++openStreams;
    }
    struct Closing {
        Impl& impl;
        ~Closing()
        {
            std::lock_guard<std::mutex> lock(impl.eventsMutex);
            --impl.openStreams;
        }
    } closing{*this};
    if (!SendAll(fd, ChunkedHead())) return;
    for (;;) {
        std::vector<std::string> pending;
        {
            std::unique_lock<std::mutex> lock(eventsMutex);
            eventsCv.wait_for(lock, std::chrono::milliseconds(kStreamCheckMs),
                              [&] { return stopping.load() || eventWrites.size() > next; });
            if (stopping.load()) return;
            pending.assign(eventWrites.begin() + static_cast<std::ptrdiff_t>(next), eventWrites.end());
            next = eventWrites.size();
        }
        for (const std::string& bytes : pending) {
            if (bytes.empty()) {
                SendAll(fd, kLastChunk);
                return;
            }
            if (!SendAll(fd, bytes)) return;
        }
        if (pending.empty() && PeerGone(fd)) return;
    }
}

void FakeDockerEngine::Impl::PushWrite(std::string bytes)
{
    {
        std::lock_guard<std::mutex> lock(eventsMutex);
        eventWrites.push_back(std::move(bytes));
    }
    eventsCv.notify_all();
}

void FakeDockerEngine::PushEvent(const Json::Value& event)
{
    PushEventChunk(ToText(event));
}

void FakeDockerEngine::PushEventChunk(const std::string& payload)
{
    if (!payload.empty()) impl_->PushWrite(Chunk(payload));
}

void FakeDockerEngine::PushStreamBytes(const std::string& raw)
{
    if (!raw.empty()) impl_->PushWrite(raw);
}

void FakeDockerEngine::EndEventStreams()
{
    impl_->PushWrite(std::string());
}

int FakeDockerEngine::OpenEventStreams() const
{
    std::lock_guard<std::mutex> lock(impl_->eventsMutex);
    return impl_->openStreams;
}

bool FakeDockerEngine::WaitForEventStreams(int count, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (OpenEventStreams() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

FakeDockerEngine::FakeDockerEngine() : impl_(new Impl)
{
    impl_->Start();
}

FakeDockerEngine::~FakeDockerEngine()
{
    Stop();
    if (impl_->wakeRead >= 0) close(impl_->wakeRead);
    if (impl_->wakeWrite >= 0) close(impl_->wakeWrite);
}

const std::string& FakeDockerEngine::SocketPath() const
{
    return impl_->socketPath;
}

void FakeDockerEngine::Stop()
{
    if (impl_->stopping.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(impl_->eventsMutex);  // a stream between its check and its wait
    }
    impl_->eventsCv.notify_all();
    const char byte = 1;
    // The byte stays unread, so every present and future wait sees it.
    if (write(impl_->wakeWrite, &byte, 1) != 1) {
        // Nothing else can wake the threads; they still end when their peers close.
    }
    if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
    close(impl_->listenFd);
    impl_->listenFd = -1;
    unlink(impl_->socketPath.c_str());
    rmdir(impl_->directory.c_str());
    impl_->ReapFinished(true);
}

void FakeDockerEngine::SetResponse(const std::string& path, int status, const std::string& body)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->answers[path] = Impl::Answer{status, body};
}

void FakeDockerEngine::SetJson(const std::string& path, const Json::Value& document)
{
    SetResponse(path, 200, ToText(document));
}

void FakeDockerEngine::SetContainer(const std::string& ref, const Json::Value& inspectDocument)
{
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
    impl_->answers.erase(path);
}

void FakeDockerEngine::SetFault(const std::string& path, Fault fault)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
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
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->counts.clear();
    impl_->log.clear();
    impl_->total = 0;
}

ScopedDockerHost::ScopedDockerHost(const std::string& socketPath)
{
    if (const char* value = std::getenv("DOCKER_HOST")) {
        hadValue_ = true;
        previous_ = value;
    }
    setenv("DOCKER_HOST", ("unix://" + socketPath).c_str(), 1);
}

ScopedDockerHost::~ScopedDockerHost()
{
    if (hadValue_)
        setenv("DOCKER_HOST", previous_.c_str(), 1);
    else
        unsetenv("DOCKER_HOST");
}

}  // namespace TestSupport
