/*
 * Runs a Unix socket listener that gives each accepted connection a thread of its own, with the
 * waits, reads and writes those threads use. The constructor makes the folder, the wake pipe and
 * the listening socket; Start then launches the accept loop, and Stop takes it all down. The pipe
 * ties them together: WaitFor polls it beside the caller's descriptor, and the accept loop,
 * ReadHead and SendAll block through WaitFor, so one byte in the pipe releases them all.
 */
#include "support/UnixHttpServer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace TestSupport {

namespace {

const char* const kHeadEnd = "\r\n\r\n";
constexpr std::size_t kHeadEndSize = 4;
constexpr std::size_t kReadBlock = 4096;

}  // namespace

int ListenOnUnixSocket(const std::string& path, int backlog, int socketFlags)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | socketFlags, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, backlog) != 0) {
        // close() may overwrite errno, which has to keep the reason bind or listen failed.
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

UnixHttpServer::UnixHttpServer(const std::string& folderPattern, int backlog)
{
    std::string pattern = folderPattern;
    if (mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    socketPath_ = directory_ + "/docker.sock";

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];

    listenFd_ = ListenOnUnixSocket(socketPath_, backlog);
    if (listenFd_ < 0) throw std::runtime_error("cannot listen on " + socketPath_);
}

UnixHttpServer::~UnixHttpServer()
{
    Stop();
    if (wakeRead_ >= 0) close(wakeRead_);
    if (wakeWrite_ >= 0) close(wakeWrite_);
}

void UnixHttpServer::Start(ServeFunction serve)
{
    serve_ = std::move(serve);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

void UnixHttpServer::Stop(const std::function<void()>& onStopping)
{
    // Only the first caller does the teardown, so the destructor does nothing here after an
    // explicit Stop.
    if (stopping_.exchange(true)) return;
    if (onStopping) onStopping();
    const char byte = 1;
    // The byte stays unread, so every present and future wait sees it.
    if (write(wakeWrite_, &byte, 1) != 1) {
        // Nothing else wakes the threads; they still end when their peers close.
    }
    // The accept thread polls listenFd_ and adds to connections_, so it must end before the
    // descriptor is closed and before the last reap, which then finds every connection.
    if (acceptThread_.joinable()) acceptThread_.join();
    close(listenFd_);
    listenFd_ = -1;
    unlink(socketPath_.c_str());
    rmdir(directory_.c_str());
    ReapFinished(true);
}

bool UnixHttpServer::WaitFor(int fd, short events, int timeoutMs) const
{
    pollfd fds[2] = {{wakeRead_, POLLIN, 0}, {fd, events, 0}};
    const nfds_t count = fd >= 0 ? 2 : 1;
    for (;;) {
        const int rc = poll(fds, count, timeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        // The stop wins even when fd is ready as well.
        return fds[0].revents == 0;  // readable wake descriptor: stopping
    }
}

void UnixHttpServer::AcceptLoop()
{
    while (!stopping_.load()) {
        if (!WaitFor(listenFd_, POLLIN, -1)) break;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ReapFinished(false);
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        // A list never moves its elements, so the reference the thread captures holds until that
        // thread is joined and its entry erased.
        connections_.emplace_back();
        Connection& connection = connections_.back();
        connection.fd = fd;
        connection.thread = std::thread([this, &connection] {
            serve_(connection.fd);
            close(connection.fd);
            connection.done.store(true);
        });
    }
}

void UnixHttpServer::ReapFinished(bool all)
{
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (all || it->done.load()) {
            if (it->thread.joinable()) it->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

// With pending "GET /a HTTP/1.1\r\n\r\nGET /b", head becomes "GET /a HTTP/1.1" and "GET /b" stays,
// so pass the same pending to the next call.
bool UnixHttpServer::ReadHead(int fd, std::string& head, std::string& pending) const
{
    for (;;) {
        const auto end = pending.find(kHeadEnd);
        if (end != std::string::npos) {
            head = pending.substr(0, end);
            pending.erase(0, end + kHeadEndSize);
            return true;
        }
        if (pending.size() > kMaxRequestHead || !WaitFor(fd, POLLIN, -1)) return false;
        char buffer[kReadBlock];
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

bool UnixHttpServer::SendAll(int fd, const char* data, std::size_t size) const
{
    while (size > 0) {
        if (!WaitFor(fd, POLLOUT, -1)) return false;
        // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE, and MSG_DONTWAIT
        // keeps send from blocking where a stop would go unnoticed.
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

bool UnixHttpServer::RequestTarget(const std::string& head, std::string& target)
{
    const std::string line = head.substr(0, head.find("\r\n"));
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    // "GET /info HTTP/1.1" has its spaces at 3 and 9, giving the five characters from 4, "/info".
    // "GET /info" has a single space, so first equals last and it is refused.
    if (first == std::string::npos || last == first) return false;
    target = line.substr(first + 1, last - first - 1);
    return true;
}

}  // namespace TestSupport
